// Draws the frames as a waterfall: one text row per frame, newest on top, each bin's value
// as a shade (and, on terminals with 256 colours, a colour), the age of the rows in seconds
// at the left.
#pragma once

#include "bar_renderer.h"
#include "canvas.h"
#include "spectrum_model.h"

#include <optional>
#include <string>

namespace tonvista::term {

// The rows of a region, top to bottom: one per frame, then the axis, the kHz labels and a
// legend.
struct WaterfallLayout : ColumnLayout {
    static constexpr int kRowsBelow = 3;
    static constexpr int kMinRows = 2 + kRowsBelow;

    int top = 0;
    int rows = 0; // rows of frames

    static std::optional<WaterfallLayout> Fit(int columns, int regionTop, int regionRows);
    int BaselineRow() const { return top + rows; }
};

// The shade of a value: blank below 8, then ░ up to 31, ▒ to 63, ▓ to 95 and █ from 96.
char32_t ShadeOf(int value);

// "0s", "0.4s", "12s", "3m", "2h": an age as short as the gutter needs.
std::string FormatAge(double seconds);

class WaterfallRenderer {
public:
    static void Render(Canvas& canvas, const WaterfallLayout& layout, const SpectrumModel& model,
                       const Marks& marks);

private:
    static void DrawAges(Canvas& canvas, const WaterfallLayout& layout, const SpectrumModel& model);
};

} // namespace tonvista::term
