// The keys both full-screen views share: the view (bars, waterfall, both), the peaks and
// their decay, and the cursor.
#pragma once

#include "key_decoder.h"
#include "screen_renderer.h"

#include <chrono>
#include <optional>
#include <string>

namespace tonvista::term {

// Peaks fall while no frame comes, so a view showing them redraws at least this often.
inline constexpr auto kPeakRedraw = std::chrono::milliseconds(100);

class ViewControls {
public:
    explicit ViewControls(ViewMode mode) : m_mode(mode) {}

    // True when the key was one of these (and the picture changes).
    bool Handle(const Key& key);

    ViewMode Mode() const { return m_mode; }
    int Decay() const { return m_decay; }
    // The marks at time `now`.
    Marks MarksAt(double now) const;
    // "peaks -32/s" (falling 32 a second), "peaks held", "peaks off"
    std::string PeakFlag() const;
    // The keys these controls take, for the help line.
    static std::string_view Help();
    // q, Q or Ctrl-C.
    static bool IsQuit(const Key& key);

private:
    ViewMode m_mode;
    bool m_peaks = true;
    int m_decay = PeakHold::kDefaultDecay;
    std::optional<int> m_cursor;
};

} // namespace tonvista::term
