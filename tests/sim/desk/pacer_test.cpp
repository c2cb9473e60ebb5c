#include "sim/desk/pacer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class FakeClock final : public sim::desk::WallClock {
public:
    TimePoint now() const override { return t; }
    void sleep_until(TimePoint when) override
    {
        ++sleeps;
        if (when > t) t = when;
    }
    void advance(std::chrono::duration<double> d)
    {
        t += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }
    TimePoint t{};
    int sleeps = 0;
};

double seconds(const FakeClock& c, sim::desk::WallClock::TimePoint from)
{
    return std::chrono::duration<double>(c.t - from).count();
}

TEST(Pacer, WaitsForTheWallClockUnlessFast)
{
    FakeClock clock;
    auto start = clock.t;
    sim::desk::Pacer fast(clock, true);
    EXPECT_FALSE(fast.pace(10.0));
    EXPECT_EQ(clock.sleeps, 0);

    sim::desk::Pacer real(clock, false);
    EXPECT_FALSE(real.pace(0.5));
    EXPECT_NEAR(seconds(clock, start), 0.5, 1e-6);
    EXPECT_FALSE(real.pace(0.5)); // already there
    EXPECT_NEAR(seconds(clock, start), 0.5, 1e-6);
}

TEST(Pacer, WarnsWhenBehindThenDoesNotRaceToCatchUp)
{
    FakeClock clock;
    auto start = clock.t;
    sim::desk::Pacer pacer(clock, false);
    clock.advance(0.2s);
    EXPECT_FALSE(pacer.pace(0.1)); // 0.1 s behind: within the allowed lag
    clock.advance(1.8s);
    auto warning = pacer.pace(1.0); // 1 s behind after 2 s: half speed
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("0.50x"), std::string::npos) << *warning;

    // From here board time keeps pace with the wall again; nothing is made up by running fast.
    EXPECT_FALSE(pacer.pace(1.5));
    EXPECT_NEAR(seconds(clock, start), 2.5, 1e-6);

    clock.advance(1.0s);
    EXPECT_FALSE(pacer.pace(1.6)); // behind again, but warned only seconds ago
    clock.advance(6.0s);
    EXPECT_TRUE(pacer.pace(1.7));
}

TEST(Pacer, TimeHeldCountsApartFromTheRunEvenWhenTheRunEndsHeld)
{
    FakeClock clock;
    sim::desk::Pacer pacer(clock, false);
    EXPECT_FALSE(pacer.pace(1.0));
    pacer.hold();
    clock.advance(3.5s);
    pacer.release(); // the debugger continues
    EXPECT_FALSE(pacer.pace(2.0));
    pacer.hold(); // and stops the board again until the run ends
    clock.advance(1.5s);
    EXPECT_NEAR(pacer.wall_seconds(), 2.0, 1e-6);
    EXPECT_NEAR(pacer.held_seconds(), 5.0, 1e-6);
    EXPECT_NEAR(pacer.speed(2.0), 1.0, 1e-6);
}

} // namespace
