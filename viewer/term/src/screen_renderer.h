// The whole screen: a status line, a line for notices and the cursor's reading, the bars,
// the waterfall or both, and the keys on a help line at the bottom.
#pragma once

#include "bar_renderer.h"
#include "canvas.h"
#include "spectrum_model.h"
#include "waterfall_renderer.h"

#include <optional>
#include <string>

namespace tonvista::term {

enum class ViewMode { Bars, Waterfall, Both };

// Bars, waterfall, both, and round again.
ViewMode NextMode(ViewMode mode);

struct ScreenState {
    std::string heading; // left of the status line
    std::string flags;   // right of it ("paused  peaks fall 32/s")
    std::string notice;  // empty, or a line such as "... went away; waiting for it to come back"
    std::string help;    // the keys
    ViewMode mode = ViewMode::Bars;
    Marks marks;
};

// "bin 16  4000 Hz (3875 to 4125 Hz)  value 63": the cursor's bin, the band it covers and
// its value in the latest frame (with the held peak when peaks are shown).
std::string CursorReading(int bin, const SpectrumModel& model, const Marks& marks);

struct ScreenLayout {
    static constexpr int kRowsAbove = 2; // status, notice
    static constexpr int kRowsBelow = 1; // help
    std::optional<PlotLayout> bars;
    std::optional<WaterfallLayout> waterfall;
    // Nothing fits when both are empty.
    static ScreenLayout Fit(ViewMode mode, int columns, int rows);
};

class ScreenRenderer {
public:
    // Draws the whole screen; a screen too small for the view gets the status and a note.
    static void Render(Canvas& canvas, const SpectrumModel& model, const ScreenState& state);
};

} // namespace tonvista::term
