/*
 * Keeps board time in step with the wall clock. pace() sleeps while the board is ahead; once it
 * lags by more than kAllowedLag, offset_ absorbs the lag so that it is not made up later. hold()
 * and release() keep paused stretches out of the reckoning.
 */
#include "sim/desk/pacer.h"

#include <cstdio>
#include <thread>

namespace sim::desk {

WallClock::TimePoint SteadyWallClock::now() const
{
    return std::chrono::steady_clock::now();
}

void SteadyWallClock::sleep_until(TimePoint when)
{
    std::this_thread::sleep_until(when);
}

Pacer::Pacer(WallClock& clock, bool fast)
    : clock_(clock), fast_(fast), start_(clock.now()), behind_window_wall_(start_)
{
}

double Pacer::wall_seconds() const
{
    // While held, this stands still at the moment of hold().
    return std::chrono::duration<double>(held_since_.value_or(clock_.now()) - start_).count();
}

double Pacer::held_seconds() const
{
    const auto now = clock_.now();
    return std::chrono::duration<double>(held_before_ + (now - held_since_.value_or(now))).count();
}

double Pacer::speed(double board_seconds) const
{
    double wall = wall_seconds();
    return wall > 0 ? board_seconds / wall : 0.0;
}

void Pacer::hold()
{
    if (!held_since_) held_since_ = clock_.now();
}

void Pacer::release()
{
    if (!held_since_) return;
    const auto held = clock_.now() - *held_since_;
    // Shifting start_ by the pause lets wall_seconds() go on from its value at hold().
    start_ += held;
    held_before_ += held;
    behind_window_wall_ += held;
    held_since_.reset();
}

std::optional<std::string> Pacer::pace(double board_seconds)
{
    if (fast_) return std::nullopt;
    double wall = wall_seconds();
    // Board 10 s, wall 12 s and offset_ 0 give -2; if that is too much lag, offset_ becomes -2 and
    // the same times then give 0.
    double ahead = board_seconds - offset_ - wall;
    if (ahead > 0) {
        clock_.sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(board_seconds - offset_)));
        return std::nullopt;
    }
    if (-ahead <= kAllowedLag) return std::nullopt;
    // Too far behind: give up the lost time and say so now and then.
    offset_ = board_seconds - wall;
    double window_wall = std::chrono::duration<double>(clock_.now() - behind_window_wall_).count();
    double rate = window_wall > 0 ? (board_seconds - behind_window_board_) / window_wall : 0.0;
    // A muted warning leaves the window open, so the next one shown covers the whole time since
    // the last.
    if (last_warning_ && wall - *last_warning_ < kWarningInterval) return std::nullopt;
    last_warning_ = wall;
    behind_window_board_ = board_seconds;
    behind_window_wall_ = clock_.now();
    char text[128];
    std::snprintf(text, sizeof text,
                  "warning: this machine cannot keep up with real time (the board runs at %.2fx)",
                  rate);
    return std::string(text);
}

} // namespace sim::desk
