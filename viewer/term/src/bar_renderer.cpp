#include "bar_renderer.h"

#include "graph_geometry.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tvterm {

namespace {

using tonvista::kFrameValues;
using tonvista::kGridDivisions;
using tonvista::kPlotRect;

constexpr int kBarsPerDivision = kFrameValues / kGridDivisions;
constexpr int kPlotPixels = kPlotRect.bottom - kPlotRect.top;
constexpr int kValuePerDivision = tonvista::GridStepY(kPlotRect);
constexpr int kHzPerBar = 250;
constexpr int kKhzPerDivision = kBarsPerDivision * kHzPerBar / 1000;
static_assert(kBarsPerDivision * kGridDivisions == kFrameValues);
static_assert(kValuePerDivision == 32 && kKhzPerDivision == 2);

// Partial bar tops, one to seven eighths of a row.
constexpr std::array<char32_t, 7> kEighthBlocks{U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇'};
constexpr char32_t kFullBlock = U'█';

std::string FormatStatus(const ViewStatus& s)
{
    return " port " + s.port + "   frames " + std::to_string(s.frames) + "   " +
           FormatRate(s.framesPerSecond) + " frames/s";
}

} // namespace

std::string FormatRate(double framesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", framesPerSecond);
    return text;
}

std::optional<PlotLayout> PlotLayout::Fit(int columns, int rows)
{
    if (columns < kMinColumns || rows < kMinRows) return std::nullopt;
    PlotLayout l;
    l.slotWidth = (columns - kGutter - kGridDivisions) / kFrameValues;
    l.barColumns = l.slotWidth >= 2 ? l.slotWidth - 1 : 1;
    l.rowsPerDivision = (rows - kRowsAbove - kRowsBelow) / kGridDivisions;
    const int width = kGutter + kGridDivisions * (kBarsPerDivision * l.slotWidth + 1);
    l.left = (columns - width) / 2 + kGutter;
    l.top = rows - kRowsBelow - l.PlotRows();
    return l;
}

int PlotLayout::PlotRows() const
{
    return kGridDivisions * rowsPerDivision;
}

int PlotLayout::BarColumn(int bar) const
{
    return left + (bar / kBarsPerDivision) * (kBarsPerDivision * slotWidth + 1) +
           (bar % kBarsPerDivision) * slotWidth;
}

int PlotLayout::GridColumn(int k) const
{
    return left + k * (kBarsPerDivision * slotWidth + 1) - 1;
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
    const int eighths = (pixels * plotRows * 8 + kPlotPixels / 2) / kPlotPixels;
    return std::clamp(eighths, 0, plotRows * 8);
}

void BarRenderer::Render(Canvas& canvas, const tonvista::FrameValues& values,
                         const ViewStatus& status) const
{
    canvas = Canvas(canvas.Width(), canvas.Height());
    DrawStatus(canvas, status);
    const auto layout = PlotLayout::Fit(canvas.Width(), canvas.Height());
    if (!layout) {
        canvas.Text(0, 2,
                    "The terminal is too small for the graph: it needs " +
                        std::to_string(PlotLayout::kMinColumns) + " x " +
                        std::to_string(PlotLayout::kMinRows) + ".",
                    Style::Notice);
        return;
    }
    DrawGrid(canvas, *layout);
    DrawBars(canvas, *layout, values);
    DrawLabels(canvas, *layout);
}

void BarRenderer::DrawStatus(Canvas& canvas, const ViewStatus& status)
{
    for (int x = 0; x < canvas.Width(); ++x)
        canvas.Put(x, 0, U' ', Style::Heading);
    canvas.Text(0, 0, FormatStatus(status), Style::Heading);
    const std::string_view help = "q quits ";
    const int helpX = canvas.Width() - static_cast<int>(help.size());
    if (helpX > static_cast<int>(FormatStatus(status).size()))
        canvas.Text(helpX, 0, help, Style::Heading);
    if (!status.notice.empty()) canvas.Text(1, 1, status.notice, Style::Notice);
}

void BarRenderer::DrawGrid(Canvas& canvas, const PlotLayout& l)
{
    const int right = l.GridColumn(kGridDivisions);
    for (int y = l.top; y < l.BaselineRow(); ++y) {
        for (int x = l.left; x <= right; ++x)
            canvas.Put(x, y, U' ', Style::Plot);
    }
    for (int k = 1; k < kGridDivisions; ++k) {
        for (int x = l.left; x <= right; ++x)
            canvas.Put(x, l.GridRow(k), U'─', Style::Grid);
    }
    for (int x = l.left; x <= right; ++x)
        canvas.Put(x, l.BaselineRow(), U'─', Style::Grid);
    for (int k = 1; k <= kGridDivisions; ++k) {
        const int x = l.GridColumn(k);
        const bool edge = k == kGridDivisions;
        for (int y = l.top; y < l.BaselineRow(); ++y)
            canvas.Put(x, y, U'│', Style::Grid);
        for (int row = 1; row < kGridDivisions; ++row) {
            canvas.Put(x, l.GridRow(row), edge ? U'┤' : U'┼', Style::Grid);
        }
        canvas.Put(x, l.BaselineRow(), edge ? U'┘' : U'┴', Style::Grid);
    }
}

void BarRenderer::DrawBars(Canvas& canvas, const PlotLayout& l, const tonvista::FrameValues& values)
{
    for (int i = 0; i < kFrameValues; ++i) {
        const int eighths = BarEighths(values[static_cast<std::size_t>(i)], l.PlotRows());
        const int x0 = l.BarColumn(i);
        for (int x = x0; x < x0 + l.barColumns; ++x) {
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

void BarRenderer::DrawLabels(Canvas& canvas, const PlotLayout& l)
{
    const int gutter = l.left - PlotLayout::kGutter;
    auto rightAligned = [&](int y, int value) {
        const std::string text = std::to_string(value);
        canvas.Text(l.left - 1 - static_cast<int>(text.size()), y, text, Style::Label);
    };
    for (int k = 1; k < kGridDivisions; ++k)
        rightAligned(l.GridRow(k), k * kValuePerDivision);
    rightAligned(l.BaselineRow(), 0);

    const int labels = l.BaselineRow() + 1;
    canvas.Text(gutter, labels, "kHz", Style::Label);
    canvas.Text(l.left, labels, "0", Style::Label);
    for (int k = 1; k <= kGridDivisions; ++k) {
        const std::string text = std::to_string(k * kKhzPerDivision);
        // Numbers end on their grid line, so "16" stays inside the plot's width.
        canvas.Text(l.GridColumn(k) + 1 - static_cast<int>(text.size()), labels, text,
                    Style::Label);
    }
    canvas.Text(gutter, labels + 1, "Horizontal 2 kHz/div, 0 to 16 kHz    Vertical 32/div, 0-255",
                Style::Label);
}

} // namespace tvterm
