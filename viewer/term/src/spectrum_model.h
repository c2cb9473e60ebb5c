// What the views draw from: the latest frame, the frames before it for the waterfall, and
// the peak of every bin, which holds for a moment and then falls at a rate the user sets.
// Times are seconds on the view's own clock (the session's, or the recording's).
#pragma once

#include "frame_sync.h"

#include <array>
#include <cstddef>
#include <deque>

namespace tonvista::term {

class PeakHold {
public:
    static constexpr double kHoldSeconds = 1.0;
    // The rates the user steps through, values per second; 0 holds the peaks for good.
    static constexpr std::array<int, 7> kDecayRates{0, 8, 16, 32, 64, 128, 256};
    static constexpr int kDefaultDecay = 32;

    // `decay` in values per second, as for Level.
    void Feed(const tonvista::FrameValues& values, double at, int decay);
    // Where bin's peak stands at time `at`: the peak for kHoldSeconds, then falling by
    // `decay` values a second (0: not falling).
    int Level(int bin, double at, int decay) const;
    void Clear();

private:
    std::array<int, tonvista::kFrameValues> m_peak{};
    std::array<double, tonvista::kFrameValues> m_since{};
};

// The next faster (+1) or slower (-1) rate of PeakHold::kDecayRates, staying at the ends.
int StepDecay(int decay, int direction);

struct HistoryRow {
    double time;
    tonvista::FrameValues values;
};

class SpectrumModel {
public:
    // More rows than any terminal shows.
    static constexpr std::size_t kHistoryRows = 1000;

    void Feed(const tonvista::FrameValues& values, double at, int decay);
    // Forgets the frames and the peaks.
    void Clear();

    bool HasFrame() const { return !m_history.empty(); }
    const tonvista::FrameValues& Latest() const;
    // Newest first.
    const std::deque<HistoryRow>& History() const { return m_history; }
    const PeakHold& Peaks() const { return m_peaks; }

private:
    std::deque<HistoryRow> m_history;
    PeakHold m_peaks;
};

} // namespace tonvista::term
