// The counter/timer model on its own: the counter at its match value.
#include "fake_machine.h"
#include "sim/models/counter_timer.h"

#include <gtest/gtest.h>

namespace {

using sim::testing::FakeMachine;

// With a prescaler of 9 one counter tick is 10 cycles, so the tick that holds the match value
// before the reset is visible.
TEST(CounterTimerMatch, CounterHoldsTheMatchValueForOneTickThenRestartsAtZero)
{
    using sim::CounterTimer;
    FakeMachine machine;
    CounterTimer timer{machine, sim::testing::test_block("counter/timer", 16)};
    auto cycles = [&](std::uint64_t n) {
        machine.advance_ns((n * 1000 + 47) / 48);
    }; // 48 cycles per us
    timer.write(CounterTimer::PR, 9, 4);
    timer.write(CounterTimer::MR0, 5, 4);
    timer.write(CounterTimer::MCR, 3, 4);
    timer.write(CounterTimer::TCR, 1, 4);
    cycles(55);
    ASSERT_EQ(machine.now(), 55u);
    EXPECT_EQ(timer.read(CounterTimer::TC, 4), 5u);
    EXPECT_EQ(timer.read(CounterTimer::PC, 4), 5u);
    EXPECT_EQ(timer.read(CounterTimer::IR, 4), 1u);
    cycles(10);
    EXPECT_EQ(timer.read(CounterTimer::TC, 4), 0u);
    EXPECT_EQ(timer.read(CounterTimer::PC, 4), 5u);
    cycles(45); // (MR0 + 1) x (PR + 1) = 60 cycles after the first match
    EXPECT_EQ(timer.matches(0), 2u);
    EXPECT_TRUE(machine.faults.empty());
}

} // namespace
