/*
 * Composes a full terminal screen on a canvas from the model and a ScreenState, keeping nothing
 * between calls. ScreenRenderer::Render writes the status, notice and help rows, asks
 * ScreenLayout::Fit for room for the chosen plots, and passes each layout to its own renderer.
 * When nothing fits, a note takes the plots' place.
 */
#include "screen_renderer.h"

#include <algorithm>

namespace tonvista::term {

namespace {

// Distance between bin centres, so bin 16 lies at 4000 Hz.
constexpr int kHzPerBin = 250;

void DrawStatus(Canvas& canvas, const ScreenState& state)
{
    // Fills the row first so that the heading style spans the full width, not just the text.
    for (int x = 0; x < canvas.Width(); ++x)
        canvas.Put(x, 0, U' ', Style::Heading);
    canvas.Text(0, 0, state.heading, Style::Heading);
    // The flags (paused, peaks) stay in view; a long heading gives way to them.
    const std::string flags = "  " + state.flags + " ";
    // On 80 columns the flags "PAUSED" make nine characters with their padding and start at column
    // 71. The count is in bytes, so it matches columns only for ASCII flags.
    const int flagsX = canvas.Width() - static_cast<int>(flags.size());
    if (!state.flags.empty() && flagsX > 0) canvas.Text(flagsX, 0, flags, Style::Heading);
}

} // namespace

ViewMode NextMode(ViewMode mode)
{
    switch (mode) {
    case ViewMode::Bars: return ViewMode::Waterfall;
    case ViewMode::Waterfall: return ViewMode::Both;
    case ViewMode::Both: return ViewMode::Bars;
    }
    return ViewMode::Bars;
}

// The bin must be a valid index into the frame; it is not checked here. Before the first frame the
// value reads "-".
std::string CursorReading(int bin, const SpectrumModel& model, const Marks& marks)
{
    const int centre = bin * kHzPerBin;
    // Bin 0 would start at -125 Hz, so its band is cut to 0 to 125 Hz.
    const int low = std::max(0, centre - kHzPerBin / 2);
    std::string text =
        "bin " + std::to_string(bin) + "  " + std::to_string(centre) + " Hz (" +
        std::to_string(low) + " to " + std::to_string(centre + kHzPerBin / 2) + " Hz)  value " +
        (model.HasFrame() ? std::to_string(model.Latest()[static_cast<std::size_t>(bin)])
                          : std::string("-"));
    if (marks.peaks)
        text += "  peak " + std::to_string(model.Peaks().Level(bin, marks.now, marks.decay));
    return text;
}

ScreenLayout ScreenLayout::Fit(ViewMode mode, int columns, int rows)
{
    ScreenLayout s;
    const int top = kRowsAbove;
    // A screen of 24 rows leaves 21 for the plots.
    const int available = rows - kRowsAbove - kRowsBelow;
    switch (mode) {
    case ViewMode::Bars: s.bars = PlotLayout::Fit(columns, top, available); break;
    case ViewMode::Waterfall: s.waterfall = WaterfallLayout::Fit(columns, top, available); break;
    case ViewMode::Both: {
        // The bars take a little over half, in whole grid rows; the waterfall all the rest.
        s.bars = PlotLayout::Fit(columns, top, std::max(PlotLayout::kMinRows, available * 11 / 20));
        // Of 21 rows the bars are offered 11 (21 * 11 / 20, rounded down), or kMinRows if that is
        // more. The waterfall's share is counted from the rows the bars really use, so rows they
        // leave over go to it.
        const int barRows = s.bars ? s.bars->PlotRows() + PlotLayout::kRowsBelow : 0;
        // Puts the bars at the top row whatever Fit chose, because the waterfall's start is
        // counted from there.
        if (s.bars) s.bars->top = top;
        s.waterfall = WaterfallLayout::Fit(columns, top + barRows, available - barRows);
        // Both or neither: one plot alone is discarded, so Render shows the size note.
        if (!s.bars || !s.waterfall) s = ScreenLayout{};
        break;
    }
    }
    return s;
}

void ScreenRenderer::Render(Canvas& canvas, const SpectrumModel& model, const ScreenState& state)
{
    // A new canvas of the same size keeps the last draw's text from showing where this one writes
    // nothing.
    canvas = Canvas(canvas.Width(), canvas.Height());
    DrawStatus(canvas, state);
    std::string line = state.notice;
    // The notice and the cursor reading share row 1, with four spaces between them when both are
    // present.
    if (state.marks.cursor) {
        if (!line.empty()) line += "    ";
        line += CursorReading(*state.marks.cursor, model, state.marks);
    }
    if (!line.empty()) canvas.Text(1, 1, line, Style::Notice);
    // With two rows or fewer the help would overwrite the status or notice, so it is left out.
    if (canvas.Height() > ScreenLayout::kRowsAbove)
        canvas.Text(1, canvas.Height() - 1, state.help, Style::Label);

    const ScreenLayout layout = ScreenLayout::Fit(state.mode, canvas.Width(), canvas.Height());
    if (!layout.bars && !layout.waterfall) {
        canvas.Text(
            0, 2,
            "The terminal is too small for this view: it needs " +
                std::to_string(ColumnLayout::kMinColumns) + " x " +
                std::to_string(ScreenLayout::kRowsAbove + ScreenLayout::kRowsBelow +
                               (state.mode == ViewMode::Both
                                    ? PlotLayout::kMinRows + WaterfallLayout::kMinRows
                                : state.mode == ViewMode::Bars ? PlotLayout::kMinRows
                                                               : WaterfallLayout::kMinRows)) +
                ".",
            Style::Notice);
        return;
    }
    if (layout.bars) BarRenderer::Render(canvas, *layout.bars, model, state.marks);
    if (layout.waterfall) WaterfallRenderer::Render(canvas, *layout.waterfall, model, state.marks);
}

} // namespace tonvista::term
