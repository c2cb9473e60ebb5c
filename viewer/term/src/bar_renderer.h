// Draws the spectrum as the dialog shows it: 64 bars over an 8 x 8 grid, 2 kHz and 32 per
// division, 0 to 16 kHz, scaled to a region of the terminal, with the peaks held above the
// bars and the cursor's bin marked.
#pragma once

#include "canvas.h"
#include "frame_sync.h"
#include "spectrum_model.h"

#include <optional>
#include <string>

namespace tonvista::term {

// A frame rate as the status line shows it, one decimal ("29.4").
std::string FormatRate(double framesPerSecond);

// Where the 64 bins lie across the screen, the same for bars and waterfall. Each division is
// eight slots and one grid column.
struct ColumnLayout {
    static constexpr int kGutter = 4; // labels left of the plot
    static constexpr int kMinColumns = kGutter + 8 * (8 + 1);

    int left = 0;       // first column of bin 0's slot
    int slotWidth = 1;  // columns per bin
    int barColumns = 1; // columns a bar fills in its slot (the rest is a gap)

    // Nothing when the screen is too narrow for slots of one column.
    static std::optional<ColumnLayout> Fit(int columns);

    int BarColumn(int bar) const; // bin 0..63, leftmost column of its slot
    int GridColumn(int k) const;  // vertical line k = 1..8; the eighth is the right edge
};

// The rows of a region, top to bottom: the plot (a whole number of text rows per grid row),
// the axis, the kHz labels and a legend.
struct PlotLayout : ColumnLayout {
    static constexpr int kRowsBelow = 3; // axis, kHz labels, legend
    static constexpr int kMinRows = 8 + kRowsBelow;

    int top = 0; // first row of the plot
    int rowsPerDivision = 1;

    // Nothing when the region is too small for a division of one row.
    static std::optional<PlotLayout> Fit(int columns, int regionTop, int regionRows);

    int PlotRows() const;
    int BaselineRow() const;  // the axis below the bars: the line of value 0
    int GridRow(int k) const; // horizontal line of value 32k, k = 1..7
};

// Height of a bar of this value in eighths of a text row, on a plot this many rows high
// that spans the dialog's 256 pixels: 128, the largest value, reaches half way.
int BarEighths(int value, int plotRows);

// The axis line under a plot or waterfall, the kHz labels under it and a legend line; the
// cursor's bin gets a mark on the axis.
void DrawFrequencyAxis(Canvas& canvas, const ColumnLayout& l, int axisRow, std::string_view legend,
                       std::optional<int> cursor);
// Marks the cursor's slot on rows [top, bottom).
void HighlightBin(Canvas& canvas, const ColumnLayout& l, int bin, int top, int bottom);

// What a region draws besides the frames: the time the peaks are read at, and the cursor.
struct Marks {
    double now = 0.0;
    bool peaks = false;
    int decay = PeakHold::kDefaultDecay;
    std::optional<int> cursor;
};

class BarRenderer {
public:
    static void Render(Canvas& canvas, const PlotLayout& layout, const SpectrumModel& model,
                       const Marks& marks);

private:
    static void DrawGrid(Canvas& canvas, const PlotLayout& layout);
    static void DrawBars(Canvas& canvas, const PlotLayout& layout,
                         const tonvista::FrameValues& values);
    static void DrawPeaks(Canvas& canvas, const PlotLayout& layout, const SpectrumModel& model,
                          const Marks& marks);
    static void DrawValueLabels(Canvas& canvas, const PlotLayout& layout);
};

} // namespace tonvista::term
