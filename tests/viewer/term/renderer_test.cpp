// Scaling and drawing of the terminal graph.
#include "bar_renderer.h"
#include "live_view.h"
#include "screen_renderer.h"
#include "terminal_screen.h"
#include "view_controls.h"

#include <gtest/gtest.h>

#include <random>

namespace tonvista::term {
namespace {

// Reads a bar's height back from the picture, in eighths of a row, from the axis upwards.
int DrawnEighths(const Canvas& canvas, const PlotLayout& layout, int x)
{
    // The entry at index n stands for n + 1 eighths; the full block is handled apart because the
    // bar may go on above it.
    static constexpr char32_t kTops[] = {U'▁', U'▂', U'▃', U'▄', U'▅', U'▆', U'▇'};
    int eighths = 0;
    // Climbs from the row above the axis. Each full block adds 8, and the first other cell ends
    // the bar, adding 1 to 7 for a partial block and nothing for a blank or a grid line. Two full
    // rows and a '▃' give 8 + 8 + 3 = 19.
    for (int y = layout.BaselineRow() - 1; y >= layout.top; --y) {
        const char32_t ch = canvas.At(x, y).ch;
        if (ch == U'█') {
            eighths += 8;
            continue;
        }
        for (int part = 0; part < 7; ++part) {
            if (ch == kTops[part]) eighths += part + 1;
        }
        break;
    }
    return eighths;
}

TEST(BarEighths, ScalesTheDialogsPlotHeightToTheRows)
{
    struct Case {
        int value, plotRows, eighths;
    };
    // The plot's whole height stands for 256, so the result is value * plotRows * 8 / 256,
    // rounded: 64 on 40 rows gives 80. 255 on 8 rows gives 63.75 and so 64, the full height; 400
    // is held at that height and -5 at 0.
    const Case cases[] = {
        {0, 16, 0},    // nothing drawn
        {128, 16, 64}, // the largest value reaches half way, as in the dialog
        {32, 16, 16},  // one division: two rows when a division is two rows
        {1, 16, 1},    // half an eighth rounds up, so small values still show
        {128, 8, 32},  {64, 40, 80}, {255, 8, 64}, // nothing drawn above the plot
        {400, 8, 64},  {-5, 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BarEighths(c.value, c.plotRows), c.eighths)
            << c.value << " on " << c.plotRows << " rows";
    }
}

// The bars alone on a screen of this size.
std::optional<PlotLayout> BarsOn(int columns, int rows)
{
    // The result is empty when the graph does not fit the size, so callers either check it or pass
    // a size known to fit.
    return ScreenLayout::Fit(ViewMode::Bars, columns, rows).bars;
}

// The whole screen with the bars alone and the status given.
void RenderBars(Canvas& canvas, const tonvista::FrameValues& values, const std::string& heading,
                const std::string& notice = "")
{
    // A new model for each call: when a canvas is drawn twice, anything left of the first frame
    // can only come from the canvas itself.
    SpectrumModel model;
    model.Feed(values, 0.0, 0);
    ScreenState state;
    state.heading = heading;
    state.notice = notice;
    ScreenRenderer::Render(canvas, model, state);
}

TEST(PlotLayout, FitsTheSizesAroundTheMinimum)
{
    struct Case {
        int columns, rows;
        bool fits;
        int slotWidth, barColumns, rowsPerDivision;
    };
    // Slots and divisions grow in whole steps. 64 slots of five columns would need 320, so 300
    // columns get slots of four. The eight divisions share one height: on 24 rows two rows each
    // make a plot of 16, while three each would take all 24 and leave none for the axis and the
    // text lines.
    const Case cases[] = {
        {80, 24, true, 1, 1, 2},  {76, 14, true, 1, 1, 1},  {75, 24, false, 0, 0, 0},
        {80, 13, false, 0, 0, 0}, {144, 40, true, 2, 1, 4}, {300, 60, true, 4, 3, 6},
        {0, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto layout = BarsOn(c.columns, c.rows);
        ASSERT_EQ(layout.has_value(), c.fits) << c.columns << "x" << c.rows;
        // The check above has already made sure that no graph was expected here, so there is
        // nothing more to compare.
        if (!layout) continue;
        EXPECT_EQ(layout->slotWidth, c.slotWidth) << c.columns << "x" << c.rows;
        EXPECT_EQ(layout->barColumns, c.barColumns) << c.columns << "x" << c.rows;
        EXPECT_EQ(layout->rowsPerDivision, c.rowsPerDivision) << c.columns << "x" << c.rows;
    }
}

TEST(PlotLayout, EverySizeKeepsTheGraphOnScreenAndTheBarsBetweenTheLines)
{
    for (int columns = PlotLayout::kMinColumns; columns <= 260; ++columns) {
        // BarsOn lays out a whole screen, with lines for heading, notice and help, so it needs
        // more rows than the graph's own minimum.
        for (int rows = PlotLayout::kMinRows + 3; rows <= 90; ++rows) {
            const auto l = BarsOn(columns, rows);
            ASSERT_TRUE(l.has_value());
            ASSERT_GE(l->left, PlotLayout::kGutter);
            ASSERT_LT(l->GridColumn(8), columns) << columns << "x" << rows;
            ASSERT_GE(l->top, ScreenLayout::kRowsAbove) << columns << "x" << rows;
            // The help line stays below the legend.
            ASSERT_EQ(l->BaselineRow() + PlotLayout::kRowsBelow + 1, rows)
                << columns << "x" << rows;
            for (int bar = 0; bar < 64; ++bar) {
                const int division = bar / 8 + 1;
                ASSERT_LT(l->BarColumn(bar) + l->barColumns - 1, l->GridColumn(division));
                // The first division has no grid line on its left, so there is nothing to compare
                // its bars with.
                if (division > 1) {
                    ASSERT_GT(l->BarColumn(bar), l->GridColumn(division - 1));
                }
            }
        }
    }
}

TEST(BarRenderer, DrawsEveryBarAtItsScaledHeight)
{
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(0, 128);
    // The sizes run from the smallest that fits to ones with slots wider than one column, where
    // bars have gaps between them.
    for (const auto& [columns, rows] : {std::pair{80, 24}, {76, 14}, {150, 45}, {211, 67}}) {
        tonvista::FrameValues values{};
        for (int& v : values)
            v = value(random);
        // Random values may miss both ends of the range, so they are set by hand. The full bar
        // stands right beside the empty one, where a bar drawn too wide would show.
        values[5] = 128;
        values[6] = 0;
        Canvas canvas(columns, rows);
        RenderBars(canvas, values, " port /dev/ttyACM0");
        const PlotLayout l = *BarsOn(columns, rows);
        for (int bar = 0; bar < 64; ++bar) {
            // A wide bar must have the same height in each of its columns, not just in the first.
            for (int dx = 0; dx < l.barColumns; ++dx) {
                ASSERT_EQ(DrawnEighths(canvas, l, l.BarColumn(bar) + dx),
                          BarEighths(values[static_cast<std::size_t>(bar)], l.PlotRows()))
                    << "bar " << bar << " at " << columns << "x" << rows;
            }
            // The gap of a wide slot stays empty.
            for (int dx = l.barColumns; dx < l.slotWidth; ++dx) {
                ASSERT_EQ(DrawnEighths(canvas, l, l.BarColumn(bar) + dx), 0);
            }
        }
    }
}

TEST(BarRenderer, DrawsTheGridAroundTheBarsAndTheLabels)
{
    tonvista::FrameValues values{};
    values[0] = 128;
    Canvas canvas(80, 24);
    // Only bar 0 has a height, so the grid lines can be read in the columns of the others.
    RenderBars(canvas, values, " port /tmp/port");
    const PlotLayout l = *BarsOn(80, 24);
    // Lines of 32 .. 224 with their labels; the value-0 line is the axis.
    for (int k = 1; k < 8; ++k) {
        // At this width a slot is one column, so left + 3 is the column of bar 3, whose value is
        // 0.
        EXPECT_EQ(canvas.At(l.left + 3, l.GridRow(k)).ch, U'─') << k;
        EXPECT_EQ(canvas.At(l.GridColumn(1), l.GridRow(k)).ch, U'┼') << k;
        // The label and one blank end right before the plot: "32 " takes the three columns left of
        // it, "224 " takes four.
        const std::string label = std::to_string(32 * k) + " ";
        EXPECT_EQ(canvas.RowText(l.GridRow(k))
                      .substr(static_cast<std::size_t>(l.left) - label.size(), label.size()),
                  label);
    }
    EXPECT_EQ(canvas.At(l.GridColumn(8), l.GridRow(1)).ch, U'┤');
    EXPECT_EQ(canvas.At(l.GridColumn(8), l.BaselineRow()).ch, U'┘');
    EXPECT_EQ(canvas.At(l.GridColumn(3), l.BaselineRow()).ch, U'┴');
    // No line on the top edge or the left edge, as in the dialog.
    EXPECT_EQ(canvas.At(l.left + 3, l.top).ch, U' ');
    EXPECT_EQ(canvas.At(l.left - 1, l.top + 1).ch, U' ');
    // A full bar covers the grid lines it crosses.
    EXPECT_EQ(canvas.At(l.BarColumn(0), l.GridRow(1)).ch, U'█');
    // One label for each division: eight bins of 250 Hz make 2 kHz. The 0 stands under the first
    // bar and the others under their grid lines.
    EXPECT_EQ(canvas.RowText(l.BaselineRow() + 1),
              "  kHz 0       2        4        6        8       10       12       14       16  ");
}

TEST(BarRenderer, ARedrawWithLowerValuesLeavesNothingOfTheOldBars)
{
    tonvista::FrameValues high{};
    high.fill(128);
    const tonvista::FrameValues low{};
    Canvas canvas(80, 24);
    // Both calls draw on the same canvas and nothing is cleared in between, so Render itself has
    // to remove the tall bars.
    RenderBars(canvas, high, "p");
    RenderBars(canvas, low, "p");
    const PlotLayout l = *BarsOn(80, 24);
    for (int bar = 0; bar < 64; ++bar)
        EXPECT_EQ(DrawnEighths(canvas, l, l.BarColumn(bar)), 0) << bar;
}

TEST(ScreenRenderer, StatusLineShowsPortFramesRateFlagsNoticeAndKeys)
{
    Canvas canvas(80, 24);
    // The model has been fed no frame, so this also shows that the screen can be drawn before the
    // first one arrives.
    SpectrumModel model;
    ScreenState state;
    // The rate is shown with one decimal, so 29.46 reads 29.5 in the heading.
    state.heading = LiveHeading("/tmp/ttyKorvana", 1234, 29.46);
    state.flags = "PAUSED  peaks -32/s";
    state.notice = "it went away";
    state.help = "q quit";
    ScreenRenderer::Render(canvas, model, state);
    // The heading stands at the left and the flags at the right end, one blank before the edge.
    // The blanks between them fill the row to its 80 columns.
    EXPECT_EQ(canvas.RowText(0),
              " port /tmp/ttyKorvana   frames 1234   29.5 frames/s         PAUSED  peaks -32/s ");
    // The notice and the help are set without a leading blank and drawn with one. The help takes
    // the last row, 23 on a screen of 24.
    EXPECT_EQ(canvas.RowText(1).substr(0, 13), " it went away");
    EXPECT_EQ(canvas.RowText(23).substr(0, 7), " q quit");
    EXPECT_EQ(canvas.At(0, 0).style, Style::Heading);
}

TEST(ScreenRenderer, ASmallTerminalGetsANoteAndNoGraph)
{
    // The first two sizes miss the minimum by one column and by one row. The rest go down to an
    // empty canvas, which must be drawn without harm as well.
    for (const auto& [columns, rows] : {std::pair{75, 30}, {100, 13}, {10, 3}, {1, 1}, {0, 0}}) {
        Canvas canvas(columns, rows);
        RenderBars(canvas, {}, " port /dev/ttyACM0");
        // The note stands in row 2, so a canvas with fewer than three rows has no place for it;
        // there the test is that Render returns. Ten columns cut the note to "The termin".
        if (rows >= 3) {
            EXPECT_EQ(canvas.RowText(2).substr(0, std::min(columns, 12)),
                      std::string("The terminal")
                          .substr(0, static_cast<std::size_t>(std::min(columns, 12))));
        }
    }
}

TEST(EncodeCanvas, PaintsInPlaceWithoutScrolling)
{
    Canvas canvas(80, 24);
    tonvista::FrameValues values{};
    values[10] = 100;
    RenderBars(canvas, values, "p");
    std::string out;
    EncodeCanvas(canvas, ColourMode::Basic, out);
    // A line feed on the last row would scroll the picture up, so rows are reached by cursor
    // positions instead.
    EXPECT_EQ(out.find('\n'), std::string::npos);
    // rfind with position 0 can only match at the very start, so this asks whether the output
    // begins with the sequence.
    EXPECT_EQ(out.rfind("\x1b[?2026h", 0),
              0u); // the terminal may hold the picture until it is whole
    // Cursor positions count from 1: canvas row 0 is "1;1H" and row 23 is "24;1H".
    EXPECT_NE(out.find("\x1b[1;1H"), std::string::npos);
    EXPECT_NE(out.find("\x1b[24;1H"), std::string::npos);
    EXPECT_NE(out.find("█"), std::string::npos);
    std::string plain;
    EncodeCanvas(canvas, ColourMode::None, plain);
    EXPECT_EQ(plain.find("\x1b[0;93"), std::string::npos); // no colours when they are not wanted
}

} // namespace
} // namespace tonvista::term
