/*
 * Draws the frame history into a region of the canvas, with the ages at the left and the frequency
 * axis below. WaterfallLayout::Fit comes first and tells whether the region is large enough.
 * Render then paints background and grid, the shades, the labels and axis, and last the cursor,
 * each over what came before. Rows stand for frames and not for equal times, so DrawAges works
 * from the recorded times.
 */
#include "waterfall_renderer.h"

#include "graph_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace tonvista::term {

namespace {

using tonvista::kFrameValues;

// Rows between two labels of the time axis, at least.
constexpr int kLabelSpacing = 5;
// Label steps in seconds; the smallest that keeps the labels apart is used.
constexpr std::array<double, 12> kAgeSteps{0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60, 300, 600, 3600};

} // namespace

std::optional<WaterfallLayout> WaterfallLayout::Fit(int columns, int regionTop, int regionRows)
{
    const auto across = ColumnLayout::Fit(columns);
    // The region needs at least 5 rows, which leaves 2 for frames; one of 20 rows leaves 17.
    if (!across || regionRows < kMinRows) return std::nullopt;
    WaterfallLayout l;
    // ColumnLayout::Fit knows only the columns, so its result is copied into the base part and the
    // row fields are set here.
    static_cast<ColumnLayout&>(l) = *across;
    l.top = regionTop;
    l.rows = regionRows - kRowsBelow;
    return l;
}

char32_t ShadeOf(int value)
{
    constexpr std::array<char32_t, 5> kShades{U' ', U'░', U'▒', U'▓', U'█'};
    // Below 8 is left blank, so the transform's small leakage does not cover the picture.
    if (value < 8) return kShades[0];
    // 8 to 31 give index 1, 32 gives 2 and 96 gives 4; 128 would give 5, hence the cap.
    return kShades[static_cast<std::size_t>(std::min(4, value / 32 + 1))];
}

std::string FormatAge(double seconds)
{
    if (seconds < 1 && seconds > 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%.1fs", seconds);
        return text;
    }
    // The small addition keeps an age such as 2.9999999999, a rounding error below 3, from showing
    // as "2s".
    const auto whole = static_cast<long long>(std::floor(seconds + 1e-9));
    // Units change at 100, not 60, to keep labels short: 99 gives "99s", 100 gives "1m", 5999
    // gives "99m" and 6000 gives "1h".
    if (whole < 100) return std::to_string(whole) + "s";
    if (whole < 100 * 60) return std::to_string(whole / 60) + "m";
    return std::to_string(whole / 3600) + "h";
}

void WaterfallRenderer::Render(Canvas& canvas, const WaterfallLayout& l, const SpectrumModel& model,
                               const Marks& marks)
{
    const auto& history = model.History();
    const int right = l.GridColumn(tonvista::kGridDivisions);
    for (int r = 0; r < l.rows; ++r) {
        const int y = l.top + r;
        for (int x = l.left; x <= right; ++x)
            canvas.Put(x, y, U' ', Style::Plot);
        for (int k = 1; k <= tonvista::kGridDivisions; ++k)
            canvas.Put(l.GridColumn(k), y, U'│', Style::Grid);
        // Rows with no frame yet keep the empty background and grid drawn above.
        if (static_cast<std::size_t>(r) >= history.size()) continue;
        const tonvista::FrameValues& values = history[static_cast<std::size_t>(r)].values;
        for (int i = 0; i < kFrameValues; ++i) {
            const int v = values[static_cast<std::size_t>(i)];
            const int x0 = l.BarColumn(i);
            // A bin fills its whole slot, grid lines included. The value goes along as the cell's
            // level, from which the 256-colour mode takes its colour.
            for (int x = x0; x < x0 + l.slotWidth; ++x)
                canvas.Put(x, y, ShadeOf(v), Style::Heat, static_cast<std::uint8_t>(v));
        }
    }
    DrawAges(canvas, l, model);
    DrawFrequencyAxis(canvas, l, l.BaselineRow(),
                      "Waterfall: a row per frame, newest on top, seconds ago at the left",
                      marks.cursor);
    if (marks.cursor) HighlightBin(canvas, l, *marks.cursor, l.top, l.BaselineRow());
}

void WaterfallRenderer::DrawAges(Canvas& canvas, const WaterfallLayout& l,
                                 const SpectrumModel& model)
{
    const auto& history = model.History();
    const int shown = std::min<int>(l.rows, static_cast<int>(history.size()));
    if (shown == 0) return;
    const double newest = history.front().time;
    const double span = newest - history[static_cast<std::size_t>(shown - 1)].time;
    // The step that gives labels at least kLabelSpacing rows apart on average.
    double step = kAgeSteps.back();
    for (const double s : kAgeSteps) {
        // shown * s / span is the average number of rows per step. With 40 rows over 4 s, 0.2
        // gives 2 rows and 0.5 gives 5, so 0.5 is used. A span of 0, as with a single frame, takes
        // the smallest step and avoids the division.
        if (span <= 0 || shown * s / span >= kLabelSpacing) {
            step = s;
            break;
        }
    }
    auto label = [&](int r, double age) {
        const std::string text = FormatAge(age);
        // Aligned to the right, with one column left free before the plot.
        canvas.Text(l.left - 1 - static_cast<int>(text.size()), l.top + r, text, Style::Label);
    };
    label(0, 0);
    int lastLabel = 0;
    double next = step;
    for (int r = 1; r < shown; ++r) {
        const double age = newest - history[static_cast<std::size_t>(r)].time;
        if (age < next) continue;
        // The first row at least this old gets the label; rows that crowd it get none.
        if (r - lastLabel >= kLabelSpacing) {
            // The label names the step that was passed, not the row's exact age: with a step of 5,
            // a row 5.3 s old reads "5s".
            label(r, std::floor(age / step + 1e-9) * step);
            lastLabel = r;
        }
        // Moves on even when the label was left out, and past the steps skipped by a pause: with a
        // step of 5, an age of 17 makes 20 the next.
        next = (std::floor(age / step + 1e-9) + 1) * step;
    }
}

} // namespace tonvista::term
