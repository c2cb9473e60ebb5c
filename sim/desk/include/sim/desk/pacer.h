// Keeps board time in step with the wall clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sim::desk {

class WallClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~WallClock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep_until(TimePoint when) = 0;
};

class SteadyWallClock final : public WallClock {
public:
    TimePoint now() const override;
    void sleep_until(TimePoint when) override;
};

class Pacer {
public:
    // fast: never wait. The clock must outlive the pacer.
    Pacer(WallClock& clock, bool fast);

    // Called with the board time reached so far; waits until the wall clock has caught up.
    // When the board has fallen behind by more than the allowed lag, it stops trying to
    // catch up (the lost time is not made up by running fast later) and returns a warning
    // at most every few seconds.
    std::optional<std::string> pace(double board_seconds);

    // While held (a debugger has stopped the board) the wall clock does not count, so that
    // the board goes on afterwards without catching up.
    void hold();
    void release();

    // Board seconds per wall second since the start, time held not counted.
    double speed(double board_seconds) const;
    double wall_seconds() const;
    // Wall seconds the board was held, the hold still going on included.
    double held_seconds() const;

    static constexpr double kAllowedLag = 0.25;
    static constexpr double kWarningInterval = 5.0;

private:
    WallClock& clock_;
    bool fast_;
    WallClock::TimePoint start_;
    double offset_ = 0.0; // board seconds given up because the machine was too slow
    std::optional<double> last_warning_;
    double behind_window_board_ = 0.0;
    WallClock::TimePoint behind_window_wall_;
    std::optional<WallClock::TimePoint> held_since_;
    WallClock::duration held_before_{}; // holds that have ended
};

} // namespace sim::desk
