/*
 * Scales the dialog's 256-pixel plot to text rows and paints it into a canvas. A layout is fitted
 * first and gives nothing when the space is too small; the drawing functions take their columns
 * and rows from it. Render then paints in layers, each over the last: grid, bars, peaks, labels
 * and axis, with the cursor highlight on top. Heights are counted in eighths of a row, so block
 * characters can show partly filled rows.
 */
#include "bar_renderer.h"

#include "graph_geometry.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tonvista::term {

namespace {

using tonvista::kFrameValues;
using tonvista::kGridDivisions;
using tonvista::kPlotRect;

constexpr int kBarsPerDivision = kFrameValues / kGridDivisions;
constexpr int kPlotPixels = kPlotRect.bottom - kPlotRect.top;
constexpr int kValuePerDivision = tonvista::GridStepY(kPlotRect);
constexpr int kHzPerBar = 250;
constexpr int kKhzPerDivision = kBarsPerDivision * kHzPerBar / 1000;
// The legend in Render spells out 32 and 2 kHz per division, so a change to the geometry that
// alters either (256 / 8 = 32, 8 * 250 / 1000 = 2) stops the build here.
static_assert(kBarsPerDivision * kGridDivisions == kFrameValues);
static_assert(kValuePerDivision == 32 && kKhzPerDivision == 2);

// Partial bar tops, one to seven eighths of a row.
constexpr std::array<char32_t, 7> kEighthBlocks{U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇'};
constexpr char32_t kFullBlock = U'█';
constexpr char32_t kPeakMark = U'▔';
constexpr char32_t kCursorMark = U'▲';

// Rows a bar of this many eighths reaches into, the partly filled top one included.
int RowsReached(int eighths)
{
    // Rounds up: 0 eighths reach no row, 8 reach one and 9 reach two.
    return (eighths + 7) / 8;
}

} // namespace

std::string FormatRate(double framesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", framesPerSecond);
    return text;
}

std::optional<ColumnLayout> ColumnLayout::Fit(int columns)
{
    if (columns < kMinColumns) return std::nullopt;
    ColumnLayout l;
    // Whole columns per bin, after the gutter and the eight grid columns are taken off. With 80
    // columns, (80 - 4 - 8) / 64 gives slots of 1; slots of 2 need 140.
    l.slotWidth = (columns - kGutter - kGridDivisions) / kFrameValues;
    // Slots of two or more columns leave their last one free as a gap; a slot of one has no room
    // for it.
    l.barColumns = l.slotWidth >= 2 ? l.slotWidth - 1 : 1;
    const int width = kGutter + kGridDivisions * (kBarsPerDivision * l.slotWidth + 1);
    // Centres gutter and plot together: 80 columns and a width of 76 leave 2 on each side, so left
    // is 6.
    l.left = (columns - width) / 2 + kGutter;
    return l;
}

int ColumnLayout::BarColumn(int bar) const
{
    return left + (bar / kBarsPerDivision) * (kBarsPerDivision * slotWidth + 1) +
           (bar % kBarsPerDivision) * slotWidth;
}

int ColumnLayout::GridColumn(int k) const
{
    return left + k * (kBarsPerDivision * slotWidth + 1) - 1;
}

std::optional<PlotLayout> PlotLayout::Fit(int columns, int regionTop, int regionRows)
{
    const auto across = ColumnLayout::Fit(columns);
    if (!across || regionRows < kMinRows) return std::nullopt;
    PlotLayout l;
    static_cast<ColumnLayout&>(l) = *across;
    l.rowsPerDivision = (regionRows - kRowsBelow) / kGridDivisions;
    // Rows that don't divide by 8 are left empty above the plot, which keeps the axis and labels
    // at the region's bottom. A region of 24 rows gives 2 rows per division, 16 plot rows and 5
    // spare ones.
    l.top = regionTop + regionRows - kRowsBelow - l.PlotRows();
    return l;
}

int PlotLayout::PlotRows() const
{
    return kGridDivisions * rowsPerDivision;
}

int PlotLayout::BaselineRow() const
{
    return top + PlotRows();
}

int PlotLayout::GridRow(int k) const
{
    return BaselineRow() - k * rowsPerDivision;
}

int BarEighths(int value, int plotRows)
{
    // Pixels the dialog's bar covers, scaled from its plot height to the text rows.
    const int pixels = kPlotRect.bottom - tonvista::BarTopY(kPlotRect, value);
    // Adding half the divisor rounds to the nearest eighth. On 16 rows, value 128 gives (128 * 128
    // + 128) / 256 = 64 eighths, which is 8 rows. On 8 rows, value 1 rounds to 0 and doesn't show.
    const int eighths = (pixels * plotRows * 8 + kPlotPixels / 2) / kPlotPixels;
    return std::clamp(eighths, 0, plotRows * 8);
}

// Uses three rows from axisRow down, which is what PlotLayout sets aside as kRowsBelow.
void DrawFrequencyAxis(Canvas& canvas, const ColumnLayout& l, int axisRow, std::string_view legend,
                       std::optional<int> cursor)
{
    const int right = l.GridColumn(kGridDivisions);
    for (int x = l.left; x <= right; ++x)
        canvas.Put(x, axisRow, U'─', Style::Grid);
    for (int k = 1; k <= kGridDivisions; ++k)
        canvas.Put(l.GridColumn(k), axisRow, k == kGridDivisions ? U'┘' : U'┴', Style::Grid);
    // Drawn after the line it replaces; a bar's column is never a grid column, so no tick is lost.
    if (cursor) canvas.Put(l.BarColumn(*cursor), axisRow, kCursorMark, Style::Peak);

    const int gutter = l.left - ColumnLayout::kGutter;
    const int labels = axisRow + 1;
    canvas.Text(gutter, labels, "kHz", Style::Label);
    canvas.Text(l.left, labels, "0", Style::Label);
    for (int k = 1; k <= kGridDivisions; ++k) {
        const std::string text = std::to_string(k * kKhzPerDivision);
        // Numbers end on their grid line, so "16" stays inside the plot's width.
        canvas.Text(l.GridColumn(k) + 1 - static_cast<int>(text.size()), labels, text,
                    Style::Label);
    }
    canvas.Text(gutter, labels + 1, legend, Style::Label);
}

void HighlightBin(Canvas& canvas, const ColumnLayout& l, int bin, int top, int bottom)
{
    const int x0 = l.BarColumn(bin);
    for (int y = top; y < bottom; ++y) {
        // Covers the whole slot, gap included, so the mark is wider than the bar when slots have
        // two or more columns.
        for (int x = x0; x < x0 + l.slotWidth; ++x)
            canvas.Highlight(x, y);
    }
}

void BarRenderer::Render(Canvas& canvas, const PlotLayout& layout, const SpectrumModel& model,
                         const Marks& marks)
{
    DrawGrid(canvas, layout);
    DrawBars(canvas, layout, model.Latest());
    if (marks.peaks) DrawPeaks(canvas, layout, model, marks);
    DrawValueLabels(canvas, layout);
    DrawFrequencyAxis(canvas, layout, layout.BaselineRow(),
                      "Horizontal 2 kHz/div, 0 to 16 kHz    Vertical 32/div, 0-255", marks.cursor);
    if (marks.cursor) HighlightBin(canvas, layout, *marks.cursor, layout.top, layout.BaselineRow());
}

void BarRenderer::DrawGrid(Canvas& canvas, const PlotLayout& l)
{
    const int right = l.GridColumn(kGridDivisions);
    for (int y = l.top; y < l.BaselineRow(); ++y) {
        // Gives every plot cell the Plot style and wipes what was there, so the bars of an earlier
        // frame can't show through.
        for (int x = l.left; x <= right; ++x)
            canvas.Put(x, y, U' ', Style::Plot);
    }
    for (int k = 1; k < kGridDivisions; ++k) {
        for (int x = l.left; x <= right; ++x)
            canvas.Put(x, l.GridRow(k), U'─', Style::Grid);
    }
    for (int k = 1; k <= kGridDivisions; ++k) {
        const int x = l.GridColumn(k);
        const bool edge = k == kGridDivisions;
        for (int y = l.top; y < l.BaselineRow(); ++y)
            canvas.Put(x, y, U'│', Style::Grid);
        // Crossings come last, because the vertical line has just overwritten the horizontal ones
        // in this column.
        for (int row = 1; row < kGridDivisions; ++row) {
            canvas.Put(x, l.GridRow(row), edge ? U'┤' : U'┼', Style::Grid);
        }
    }
}

void BarRenderer::DrawBars(Canvas& canvas, const PlotLayout& l, const tonvista::FrameValues& values)
{
    for (int i = 0; i < kFrameValues; ++i) {
        const int eighths = BarEighths(values[static_cast<std::size_t>(i)], l.PlotRows());
        const int x0 = l.BarColumn(i);
        for (int x = x0; x < x0 + l.barColumns; ++x) {
            // Fills upwards from the row above the axis. After the full rows y is the next free
            // one: 20 eighths fill two rows, and the remaining 4 pick the half block for the
            // third.
            int y = l.BaselineRow() - 1;
            for (int full = eighths / 8; full > 0; --full)
                canvas.Put(x, y--, kFullBlock, Style::Bar);
            if (eighths % 8 != 0) {
                canvas.Put(x, y, kEighthBlocks[static_cast<std::size_t>(eighths % 8 - 1)],
                           Style::Bar);
            }
        }
    }
}

void BarRenderer::DrawPeaks(Canvas& canvas, const PlotLayout& l, const SpectrumModel& model,
                            const Marks& marks)
{
    const tonvista::FrameValues& values = model.Latest();
    for (int i = 0; i < kFrameValues; ++i) {
        // Compared in whole rows, as the mark takes a full cell. A peak of 20 eighths over a bar
        // of 16 is in row 3 against 2 and is drawn; over a bar of 17 it is hidden. A peak of no
        // rows is skipped too, which keeps marks off the axis.
        const int peakRows =
            RowsReached(BarEighths(model.Peaks().Level(i, marks.now, marks.decay), l.PlotRows()));
        const int barRows =
            RowsReached(BarEighths(values[static_cast<std::size_t>(i)], l.PlotRows()));
        // Shown above the bar only: a bar that reaches the peak's row covers it.
        if (peakRows <= barRows) continue;
        const int x0 = l.BarColumn(i);
        for (int x = x0; x < x0 + l.barColumns; ++x)
            canvas.Put(x, l.BaselineRow() - peakRows, kPeakMark, Style::Peak);
    }
}

void BarRenderer::DrawValueLabels(Canvas& canvas, const PlotLayout& l)
{
    canvas.Text(l.left - 2, l.BaselineRow(), "0", Style::Label);
    for (int k = 1; k < kGridDivisions; ++k) {
        const std::string text = std::to_string(k * kValuePerDivision);
        // Right-aligned with one blank column before the plot: "224" takes left - 4 to left - 2,
        // the full gutter but one.
        canvas.Text(l.left - 1 - static_cast<int>(text.size()), l.GridRow(k), text, Style::Label);
    }
}

} // namespace tonvista::term
