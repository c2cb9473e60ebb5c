/*
 * Keeps the received frames, newest at the front, and for each bin a peak stored as a value and
 * the time it was reached. The fall of a peak is worked out from the caller's time and decay when
 * asked for, so no timer is needed and drawing leaves the state as it was.
 */
#include "spectrum_model.h"

#include <algorithm>
#include <cmath>

namespace tonvista::term {

void PeakHold::Feed(const tonvista::FrameValues& values, double at, int decay)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Compared with the fallen level, not the stored peak; an equal value counts too and
        // starts the hold time again.
        if (values[i] >= Level(static_cast<int>(i), at, decay)) {
            m_peak[i] = values[i];
            m_since[i] = at;
        }
    }
}

int PeakHold::Level(int bin, double at, int decay) const
{
    const auto i = static_cast<std::size_t>(bin);
    const double falling = at - m_since[i] - kHoldSeconds;
    if (falling <= 0 || decay == 0) return m_peak[i];
    // With peak 100 and decay 32, 2.1 s after the peak: 1.1 s of falling takes off 35.2, and 64.8
    // rounds up to 65.
    const double level = m_peak[i] - falling * decay;
    return level <= 0 ? 0 : static_cast<int>(std::ceil(level));
}

void PeakHold::Clear()
{
    m_peak.fill(0);
    m_since.fill(0);
}

int StepDecay(int decay, int direction)
{
    const auto& rates = PeakHold::kDecayRates;
    const auto* at = std::find(rates.begin(), rates.end(), decay);
    if (at == rates.end()) return PeakHold::kDefaultDecay;
    const auto index =
        std::clamp<std::ptrdiff_t>((at - rates.begin()) + direction, 0, std::ssize(rates) - 1);
    return rates[static_cast<std::size_t>(index)];
}

void SpectrumModel::Feed(const tonvista::FrameValues& values, double at, int decay)
{
    m_history.push_front(HistoryRow{at, values});
    if (m_history.size() > kHistoryRows) m_history.pop_back();
    m_peaks.Feed(values, at, decay);
}

void SpectrumModel::Clear()
{
    m_history.clear();
    m_peaks.Clear();
}

const tonvista::FrameValues& SpectrumModel::Latest() const
{
    static const tonvista::FrameValues kNone{};
    return m_history.empty() ? kNone : m_history.front().values;
}

} // namespace tonvista::term
