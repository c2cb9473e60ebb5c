// Frames per second over the last couple of seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>

namespace tonvista::term {

class FrameRateMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameRateMeter(Clock::duration window = std::chrono::seconds(2)) : m_window(window) {}

    // Starts measuring afresh (a new connection): nothing counted, the window begins now.
    void Restart(Clock::time_point now)
    {
        m_arrivals.clear();
        m_since = now;
    }

    void Frame(Clock::time_point at) { m_arrivals.push_back(at); }

    // Frames that arrived within the window before `now`, per second of the time measured:
    // shorter than the window just after a restart, but never under a second, so that the
    // first frame or two do not show as a burst.
    double PerSecond(Clock::time_point now)
    {
        while (!m_arrivals.empty() && m_arrivals.front() <= now - m_window)
            m_arrivals.pop_front();
        const Clock::duration shortest =
            std::min<Clock::duration>(m_window, std::chrono::seconds(1));
        const auto measured = std::min(m_window, std::max(shortest, now - m_since));
        if (measured <= Clock::duration::zero()) return 0.0;
        return static_cast<double>(m_arrivals.size()) /
               std::chrono::duration<double>(measured).count();
    }

private:
    Clock::duration m_window;
    Clock::time_point m_since{};
    std::deque<Clock::time_point> m_arrivals;
};

} // namespace tonvista::term
