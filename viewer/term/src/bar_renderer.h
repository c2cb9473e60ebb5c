// Draws the spectrum as the dialog shows it: 64 bars over an 8 x 8 grid, 2 kHz and 32 per
// division, 0 to 16 kHz, scaled to the terminal's size, with a status line on top.
#pragma once

#include "canvas.h"
#include "frame_sync.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tvterm {

// What the status lines show besides the graph.
struct ViewStatus {
    std::string port;
    std::uint64_t frames = 0;
    double framesPerSecond = 0.0;
    std::string notice; // empty, or a line such as "... went away; waiting for it to come back"
};

// A frame rate as the status line shows it, one decimal ("29.4").
std::string FormatRate(double framesPerSecond);

// Where the graph lies on a screen of a given size. Each division is eight bar slots and one
// grid column; every grid row is a whole number of text rows high.
struct PlotLayout {
    static constexpr int kGutter = 4;    // y labels left of the plot
    static constexpr int kRowsAbove = 2; // status and notice
    static constexpr int kRowsBelow = 3; // axis, kHz labels, legend
    static constexpr int kMinColumns = kGutter + 8 * (8 + 1);
    static constexpr int kMinRows = kRowsAbove + 8 + kRowsBelow;

    int left = 0;       // first column of bar 0's slot
    int top = 0;        // first row of the plot
    int slotWidth = 1;  // columns per bar slot
    int barColumns = 1; // columns a bar fills in its slot (the rest is a gap)
    int rowsPerDivision = 1;

    // Nothing when the screen is too small for a division of one row and slots of one column.
    static std::optional<PlotLayout> Fit(int columns, int rows);

    int PlotRows() const;
    int BarColumn(int bar) const; // bar 0..63, leftmost column of its slot
    int GridColumn(int k) const;  // vertical line k = 1..8; the eighth is the right edge
    int BaselineRow() const;      // the axis below the bars: the line of value 0
    int GridRow(int k) const;     // horizontal line of value 32k, k = 1..7
};

// Height of a bar of this value in eighths of a text row, on a plot this many rows high
// that spans the dialog's 256 pixels: 128, the largest value, reaches half way.
int BarEighths(int value, int plotRows);

class BarRenderer {
public:
    // Draws the whole screen; a screen too small for the graph gets the status and a note.
    void Render(Canvas& canvas, const tonvista::FrameValues& values,
                const ViewStatus& status) const;

private:
    static void DrawStatus(Canvas& canvas, const ViewStatus& status);
    static void DrawGrid(Canvas& canvas, const PlotLayout& layout);
    static void DrawBars(Canvas& canvas, const PlotLayout& layout,
                         const tonvista::FrameValues& values);
    static void DrawLabels(Canvas& canvas, const PlotLayout& layout);
};

} // namespace tvterm
