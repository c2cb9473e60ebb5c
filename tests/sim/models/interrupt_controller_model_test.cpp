// The interrupt controller model on its own: enable registers and the pending latch.
#include "fake_machine.h"
#include "sim/models/nvic.h"

#include <gtest/gtest.h>

namespace {

using sim::testing::FakeMachine;

constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280;

class InterruptControllerModel : public ::testing::Test {
protected:
    FakeMachine machine;
    sim::InterruptController nvic{machine, sim::testing::test_block("System Control Space"), [] {}};
};

TEST_F(InterruptControllerModel, EnableRegistersReadBackTheEnabledSet)
{
    nvic.write(ISER, 1u << 16 | 1u << 17, 4);
    nvic.write(ISER, 1u << 22, 4);
    EXPECT_EQ(nvic.read(ISER, 4), 1u << 16 | 1u << 17 | 1u << 22);
    nvic.write(ICER, 1u << 17, 4); // 0 bits leave the others enabled
    EXPECT_EQ(nvic.read(ICER, 4), 1u << 16 | 1u << 22);
    EXPECT_TRUE(machine.faults.empty());
}

TEST_F(InterruptControllerModel, RequestThatDropsBeforeItIsTakenStaysPending)
{
    nvic.set_line(21, true);
    nvic.set_line(21, false); // e.g. the UART source cleared while its interrupt was masked
    EXPECT_EQ(nvic.read(ISPR, 4), 1u << 21);
    nvic.write(ISER, 1u << 21, 4);
    EXPECT_EQ(nvic.next(), 21);
    nvic.take(21);
    EXPECT_EQ(nvic.read(ISPR, 4), 0u);
}

TEST_F(InterruptControllerModel, RequestRisingWhileItsHandlerRunsIsTakenAgain)
{
    nvic.write(ISER, 1u << 16, 4);
    nvic.set_line(16, true);
    nvic.take(16);
    nvic.set_line(16, false); // the handler clears the flag...
    nvic.set_line(16, true);  // ...the next match sets it...
    nvic.set_line(16, false); // ...and the same handler run clears it again
    nvic.finish(16);
    EXPECT_EQ(nvic.next(), 16);
}

TEST_F(InterruptControllerModel, ClearPendingLeavesAHeldLinePending)
{
    nvic.set_line(22, true);
    nvic.set_line(17, true);
    nvic.set_line(17, false);
    nvic.write(ICPR, 1u << 22 | 1u << 17, 4);
    EXPECT_EQ(nvic.read(ICPR, 4), 1u << 22) << "line 22 is still held up, line 17 was only latched";
}

} // namespace
