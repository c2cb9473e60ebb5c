// The pieces behind the full-screen views: peaks that hold and fall, the waterfall's rows
// and time axis, the cursor's reading, the keys, the terminal's colours, and the frames file
// written and read back.
#include "frame_file.h"
#include "frame_reader.h"
#include "key_decoder.h"
#include "screen_renderer.h"
#include "spectrum_model.h"
#include "terminal_colours.h"
#include "terminal_screen.h"
#include "waterfall_renderer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tonvista::term {
namespace {

// A frame that is silent except for one bin, which makes peaks, rows and columns easy to follow.
// The bin must be 0 to 63; it is not checked.
tonvista::FrameValues OneBin(int bin, int value)
{
    tonvista::FrameValues v{};
    v[static_cast<std::size_t>(bin)] = value;
    return v;
}

TEST(PeakHold, HoldsForASecondThenFallsAtTheRateGiven)
{
    // After one second of hold the level is 100 - decay * (at - 11), never below 0. With 32 a
    // second, t = 11.5 gives 100 - 16 = 84 and t = 13 gives 36; at 14.2 the peak would be at -2.4
    // and reads 0. A decay of 0 keeps it for good.
    struct Case {
        int decay;
        double at;
        int level;
    };
    // A peak of 100 at t = 10.
    const Case cases[] = {
        {32, 10.0, 100}, {32, 10.99, 100}, {32, 11.5, 84},  {32, 13.0, 36},
        {32, 14.2, 0},   {256, 11.5, 0},   {0, 500.0, 100}, {8, 12.0, 92},
    };
    for (const Case& c : cases) {
        PeakHold peaks;
        peaks.Feed(OneBin(5, 100), 10.0, c.decay);
        // The 20 must neither restart the hold nor be remembered: at 14.2 s the level is 0 and not
        // 20.
        peaks.Feed(OneBin(5, 20), 10.5, c.decay); // lower values leave the peak alone
        EXPECT_EQ(peaks.Level(5, c.at, c.decay), c.level) << c.decay << "/s at " << c.at;
        // The neighbouring bin was only ever fed 0, so peaks must not spread from one bin to the
        // next.
        EXPECT_EQ(peaks.Level(6, c.at, c.decay), 0);
    }
    // A value above the falling peak starts a new one.
    PeakHold peaks;
    // By 2.5 s the peak has fallen for 1.5 s, to 100 - 48 = 52. The 60 is above that and starts a
    // hold of its own, so 0.9 s later it has not begun to fall.
    peaks.Feed(OneBin(1, 100), 0.0, 32);
    peaks.Feed(OneBin(1, 60), 2.5, 32); // the peak has fallen to 52 by then
    EXPECT_EQ(peaks.Level(1, 3.4, 32), 60);
}

TEST(PeakHold, DecayStepsThroughTheRatesAndStopsAtTheEnds)
{
    EXPECT_EQ(StepDecay(32, +1), 64);
    EXPECT_EQ(StepDecay(32, -1), 16);
    EXPECT_EQ(StepDecay(0, -1), 0);
    EXPECT_EQ(StepDecay(256, +1), 256);
    // 33 is none of the rates, so there is no neighbour to step to and the default is taken.
    EXPECT_EQ(StepDecay(33, +1), PeakHold::kDefaultDecay);
}

TEST(Waterfall, OneRowPerFrameNewestOnTopWithShadesAndAges)
{
    SpectrumModel model;
    // 60 frames 0.1 s apart, a tone moving up one bin per frame: a diagonal.
    for (int n = 0; n < 60; ++n)
        model.Feed(OneBin(n, 100 - n), n * 0.1, 32);
    Canvas canvas(80, 30);
    ScreenState state;
    state.mode = ViewMode::Waterfall;
    ScreenRenderer::Render(canvas, model, state);
    const auto l = *ScreenLayout::Fit(ViewMode::Waterfall, 80, 30).waterfall;
    // Six of the 30 rows go to the text lines and the axis. Of the 60 frames only the newest 24
    // can be seen, with their tones in bins 59 down to 36.
    EXPECT_EQ(l.rows, 30 - 3 - 3);
    for (int r = 0; r < l.rows; ++r) {
        // Frame n has its tone in bin n, and row r shows the frame r before the newest, which is
        // number 59. Row 10 therefore has its tone in bin 49, with the value 51.
        const int bin = 59 - r;
        EXPECT_EQ(canvas.At(l.BarColumn(bin), l.top + r).ch, ShadeOf(100 - bin)) << r;
        EXPECT_EQ(canvas.At(l.BarColumn(bin), l.top + r).style, Style::Heat);
        // The cell keeps the value beside the shade, because the encoder needs it to choose a
        // colour and the shades are far coarser.
        EXPECT_EQ(canvas.At(l.BarColumn(bin), l.top + r).level, 100 - bin);
        // The bin to the left had the tone one frame earlier. A mark here would mean that two
        // frames share a row or that the order is wrong.
        EXPECT_EQ(canvas.At(l.BarColumn(bin - 1), l.top + r).ch, U' ') << r;
    }
    // Ages at the left: 10 rows a second, labels at least five rows apart.
    EXPECT_EQ(canvas.RowText(l.top).substr(0, static_cast<std::size_t>(l.left)), "   0s ");
    // Row r is r * 0.1 s older than the top one, so row 5 reads 0.5 s and row 10 reads 1 s. Row 3
    // is too close to the label at the top, so its gutter stays blank.
    EXPECT_EQ(canvas.RowText(l.top + 5).substr(0, static_cast<std::size_t>(l.left)), " 0.5s ");
    EXPECT_EQ(canvas.RowText(l.top + 10).substr(0, static_cast<std::size_t>(l.left)), "   1s ");
    EXPECT_EQ(canvas.RowText(l.top + 3).substr(0, static_cast<std::size_t>(l.left)), "      ");
    EXPECT_NE(canvas.RowText(l.BaselineRow() + 1).find("kHz 0       2"), std::string::npos);
}

TEST(Waterfall, ShadesAndAgeLabels)
{
    // The pairs 7 and 8, and 63 and 64, stand on either side of a step, so a limit moved by one
    // fails here.
    EXPECT_EQ(ShadeOf(0), U' ');
    EXPECT_EQ(ShadeOf(7), U' ');
    EXPECT_EQ(ShadeOf(8), U'░');
    EXPECT_EQ(ShadeOf(63), U'▒');
    EXPECT_EQ(ShadeOf(64), U'▓');
    EXPECT_EQ(ShadeOf(128), U'█');
    EXPECT_EQ(FormatAge(0.4), "0.4s");
    EXPECT_EQ(FormatAge(12), "12s");
    // Minutes and hours are cut down, not rounded: 150 s is two and a half minutes and reads 2m,
    // and 8000 s is about 2.2 hours and reads 2h.
    EXPECT_EQ(FormatAge(150), "2m");
    EXPECT_EQ(FormatAge(8000), "2h");
}

TEST(ScreenLayout, BothViewsShareTheColumnsAndFillTheScreen)
{
    for (const auto& [columns, rows] : {std::pair{80, 24}, {80, 40}, {150, 60}}) {
        const ScreenLayout s = ScreenLayout::Fit(ViewMode::Both, columns, rows);
        ASSERT_TRUE(s.bars && s.waterfall) << columns << "x" << rows;
        // A bin has the same column in both views, so a bar stands straight above its own trace in
        // the waterfall.
        EXPECT_EQ(s.bars->BarColumn(17), s.waterfall->BarColumn(17));
        EXPECT_EQ(s.bars->top, ScreenLayout::kRowsAbove);
        EXPECT_EQ(s.waterfall->top, s.bars->BaselineRow() + PlotLayout::kRowsBelow);
        // Exactly one row is left below the waterfall's axis, the last of the screen, where the
        // help line goes.
        EXPECT_EQ(s.waterfall->BaselineRow() + WaterfallLayout::kRowsBelow + 1, rows);
    }
    // 18 rows would hold the bars alone, which need 14, but not both views. The waterfall alone
    // manages with 8.
    EXPECT_FALSE(ScreenLayout::Fit(ViewMode::Both, 80, 18).bars);
    EXPECT_TRUE(ScreenLayout::Fit(ViewMode::Waterfall, 80, 8).waterfall);
}

TEST(Cursor, ReadsTheBinsBandValueAndPeak)
{
    SpectrumModel model;
    model.Feed(OneBin(16, 63), 0.0, 32);
    // Half a second later the first value is still held as the peak. On the 16 rows of the plot
    // the bar of 40 reaches two and a half, so the mark for 63, nearly four rows up, is clear of
    // it.
    model.Feed(OneBin(16, 40), 0.5, 32);
    // A bin covers 125 Hz on each side of its centre: 16 * 250 = 4000 Hz, so 3875 to 4125.
    EXPECT_EQ(CursorReading(16, model, Marks{0.5, true, 32, 16}),
              "bin 16  4000 Hz (3875 to 4125 Hz)  value 40  peak 63");
    // There is nothing below 0 Hz, so the first bin's band is only half as wide. The peak is left
    // out because the marks have peaks switched off.
    EXPECT_EQ(CursorReading(0, model, Marks{0.5, false, 32, 0}),
              "bin 0  0 Hz (0 to 125 Hz)  value 0");
    Canvas canvas(80, 24);
    ScreenState state;
    state.marks = Marks{0.5, true, 32, 16};
    ScreenRenderer::Render(canvas, model, state);
    const auto l = *ScreenLayout::Fit(ViewMode::Bars, 80, 24).bars;
    EXPECT_EQ(canvas.At(l.BarColumn(16), l.BaselineRow()).ch, U'▲');
    // The top row is far above the bar, so the highlight there shows that the cursor marks the
    // column and not just the bar.
    EXPECT_TRUE(canvas.At(l.BarColumn(16), l.top).highlight);
    EXPECT_FALSE(canvas.At(l.BarColumn(15), l.top).highlight);
    EXPECT_NE(canvas.RowText(1).find("bin 16  4000 Hz"), std::string::npos);
    // The held peak above the lower bar: 63 of 256 on 16 rows is four rows up.
    EXPECT_EQ(canvas.At(l.BarColumn(16), l.BaselineRow() - 4).ch, U'▔');
}

TEST(KeyDecoder, TakesKeysAndSequencesCutAnywhere)
{
    // The right arrow comes in three forms: the plain one, the one with 'O' in place of '[', and
    // one with parameters for a modifier key. The ESC before the final q starts no known sequence;
    // it is dropped and the q still counts as a key.
    const std::string bytes = "v\x1b[C\x1b[D\x1bOC\x1b[5~\x1b[6~\x1b[H\x1b[4~\x1b[1;5C\x1bq";
    const std::vector<Key> expected{
        {KeyKind::Char, 'v'}, {KeyKind::Right},     {KeyKind::Left}, {KeyKind::Right},
        {KeyKind::PageUp},    {KeyKind::PageDown},  {KeyKind::Home}, {KeyKind::End},
        {KeyKind::Right},     {KeyKind::Char, 'q'},
    };
    // The cut goes through each position, both ends included, where one of the two calls gets no
    // bytes. A sequence cut in half must wait in the decoder for its rest and must not come out as
    // single characters.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        KeyDecoder decoder;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        auto keys = decoder.Feed({data, cut});
        const auto rest = decoder.Feed({data + cut, bytes.size() - cut});
        keys.insert(keys.end(), rest.begin(), rest.end());
        EXPECT_EQ(keys, expected) << "cut at " << cut;
    }
}

TEST(TerminalColours, ReadsTheColoursOfTerminfoEntries)
{
    // The first directory does not exist, which must not end the search through the others.
    const std::vector<std::string> system{"/nonexistent", "/lib/terminfo", "/usr/share/terminfo"};
    // Systems can lack terminfo entries altogether, and that says nothing about the reader, so the
    // test is skipped there.
    if (!TerminfoColours("xterm", system)) GTEST_SKIP() << "no terminfo entry for xterm here";
    EXPECT_EQ(TerminfoColours("xterm", system), 8);
    EXPECT_EQ(TerminfoColours("xterm-256color", system), 256);
    EXPECT_EQ(TerminfoColours("no-such-terminal", system), std::nullopt);
    // A name with a slash is not looked up, even where the path would lead to a real entry.
    EXPECT_EQ(TerminfoColours("../x/xterm", system), std::nullopt);

    // A planted entry: a short file and a wrong magic read as nothing.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tvterm-terminfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "z");
    // Entries lie in a directory named after their first letter, hence "z". This file has the
    // right magic number but ends straight after it; the next is long enough but starts with the
    // wrong bytes.
    std::ofstream(dir / "z" / "zshort") << "\x1a\x01";
    std::ofstream(dir / "z" / "zmagic") << std::string(64, 'x');
    EXPECT_EQ(TerminfoColours("zshort", {dir.string()}), std::nullopt);
    EXPECT_EQ(TerminfoColours("zmagic", {dir.string()}), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(TerminalColours, TheEnvironmentDecidesBeforeTerminfo)
{
    struct Case {
        const char *noColour, *term, *colourTerm;
        ColourMode mode;
    };
    // NO_COLOR comes first and beats even a terminal that claims full colour, but an empty value
    // counts as not set. A missing TERM or "dumb" means no colours, COLORTERM can raise what TERM
    // promises, and a terminal without an entry gets the basic colours.
    const Case cases[] = {
        {"1", "xterm-256color", "truecolor", ColourMode::None},
        {nullptr, "dumb", nullptr, ColourMode::None},
        {nullptr, nullptr, nullptr, ColourMode::None},
        {nullptr, "xterm-256color", nullptr, ColourMode::Palette256},
        {nullptr, "screen", "truecolor", ColourMode::Palette256},
        {"", "no-such-terminal", nullptr, ColourMode::Basic},
    };
    // A null pointer removes the variable while "" sets it to nothing. The cases need both, since
    // a NO_COLOR that is set but empty is one of them.
    auto set = [](const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        set("NO_COLOR", c.noColour);
        set("TERM", c.term);
        set("COLORTERM", c.colourTerm);
        EXPECT_EQ(DetectColourMode(), c.mode) << (c.term ? c.term : "(no TERM)");
    }
}

TEST(EncodeCanvas, TheWaterfallIsColouredOnlyWith256Colours)
{
    SpectrumModel model;
    model.Feed(OneBin(3, 128), 0.0, 32);
    Canvas canvas(80, 24);
    ScreenState state;
    state.mode = ViewMode::Waterfall;
    ScreenRenderer::Render(canvas, model, state);
    std::string palette, basic;
    // One canvas is encoded in both modes, so the differences below come from the mode alone.
    EncodeCanvas(canvas, ColourMode::Palette256, palette);
    EncodeCanvas(canvas, ColourMode::Basic, basic);
    // Text and background get the same colour, so the cell looks solid whatever character it
    // holds.
    EXPECT_NE(palette.find("\x1b[0;38;5;196;48;5;196m█"), std::string::npos); // 128: red
    EXPECT_EQ(basic.find("38;5;"), std::string::npos);
    EXPECT_NE(basic.find("█"), std::string::npos); // shades alone
}

// Frames with bytes between them, read as the live view reads them and saved as rows.
std::string Saved(const std::vector<std::uint8_t>& stream, std::size_t chunk)
{
    FrameReader reader;
    std::string text = FrameFileHeader();
    double t = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        // The first function is called for each frame, the second for bytes that pile up without
        // one.
        reader.Feed(
            std::span<const std::uint8_t>(stream.data() + at, n),
            [&](const tonvista::FrameValues&) {
                // Between and RawBytes belong to the frame being delivered, so they are read here,
                // inside the call. The step of 1/32 s is exact in binary and in six decimals, so
                // times can be compared after the round trip.
                text +=
                    FormatFrameRow(reader.FrameCount(), t += 0.03125, "2026-12-21T18:00:00.000Z",
                                   reader.Between(), &reader.RawBytes());
            },
            [&](std::span<const std::uint8_t> between) {
                // Bytes without a frame get a row with the number 0, no clock time and no values.
                // The time is that of the last frame, since only frames move it on.
                text += FormatFrameRow(0, t, "", between, nullptr);
            });
    }
    return text;
}

TEST(FrameFile, SavedFramesComeBackWithTheBytesBetweenThemAndTheirValuesAsSent)
{
    std::vector<std::uint8_t> stream = {'h', 'i'};
    for (int f = 0; f < 3; ++f) {
        stream.insert(stream.end(), {0xFF, 0xFF});
        // The values run from 20 to 83, 84 to 147 and 148 to 211. The whole third frame is above
        // 128, which a view reads as 0, so it shows whether the file keeps the bytes as sent.
        for (int i = 0; i < 64; ++i)
            stream.push_back(static_cast<std::uint8_t>(f * 64 + i + 20));
        // The digit after a frame is saved with the next one: '0' appears as hex 30 in row 2. The
        // last digit has no frame after it and is not saved.
        stream.push_back(static_cast<std::uint8_t>('0' + f));
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        const std::string text = Saved(stream, chunk);
        EXPECT_NE(text.find("\n1,0.031250,2026-12-21T18:00:00.000Z,6869,20,21,"),
                  std::string::npos);
        EXPECT_NE(text.find("\n2,0.062500,2026-12-21T18:00:00.000Z,30,84,85,"), std::string::npos);
        const Recording r = ParseRecording(text);
        EXPECT_EQ(r.problem, "");
        ASSERT_EQ(r.frames.size(), 3u);
        EXPECT_EQ(r.frames[2].bytes[63], 2 * 64 + 63 + 20); // 211: kept as sent
        EXPECT_DOUBLE_EQ(r.frames[1].time, 0.0625);
    }
    EXPECT_EQ(FrameFileHeader().substr(0, 44), "frame,time_s,utc,uart_hex,0 Hz,250 Hz,500 Hz");
    // The last of the 64 columns is bin 63, at 63 * 250 = 15750 Hz.
    EXPECT_NE(FrameFileHeader().find(",15750 Hz\n"), std::string::npos);

    // Bytes without frames are saved in rows of their own, never piling up.
    const std::vector<std::uint8_t> chatter(3 * FrameReader::kBetweenLimit, 'u');
    const std::string rows = Saved(chatter, 1000);
    // The header and two rows. The stream is three times the limit, but the last part is still
    // held in the reader when it ends, and Saved does not write it out.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1 + 2);
    // Rows of bytes alone are no error by themselves, but a file with nothing else has nothing to
    // show.
    EXPECT_EQ(ParseRecording(rows).problem, "holds no frames");
}

TEST(FrameReader, AFrameCutOffByALostPortCountsAsBytesBetweenFrames)
{
    FrameReader reader;
    // The 'b' between the two 0xFF does not spoil the header; it is kept as a byte between frames.
    // 1, 2 and 3 are then the first values of a frame that never ends.
    const std::vector<std::uint8_t> partial{'a', 0xFF, 'b', 0xFF, 1, 2, 3};
    reader.Feed(partial, [](const tonvista::FrameValues&) {});
    // Restart hands the started frame back as bytes between frames, its header as 0xFF 0xFF. The
    // 'b' was put there before that, so it stands ahead of both in the result.
    reader.Restart();
    std::vector<std::uint8_t> next{'c', 0xFF, 0xFF};
    next.insert(next.end(), 64, 9);
    std::vector<std::uint8_t> between;
    int frames = 0;
    reader.Feed(next, [&](const tonvista::FrameValues& v) {
        ++frames;
        EXPECT_EQ(v[0], 9);
        // Copied inside the call, because the reader empties these bytes once the frame has been
        // delivered.
        between.assign(reader.Between().begin(), reader.Between().end());
    });
    EXPECT_EQ(frames, 1);
    // The header's two 0xFF are not among them; the 0xFF of the cut frame's header are.
    EXPECT_EQ(between, (std::vector<std::uint8_t>{'a', 'b', 0xFF, 0xFF, 1, 2, 3, 'c'}));
    EXPECT_TRUE(reader.Between().empty());
}

TEST(FrameFile, ABadLineIsNamedAndTheFramesBeforeItStay)
{
    const std::string header = FrameFileHeader();
    // Builds a row of 4 + 64 = 68 fields. The text for bin 5, the column 1250 Hz, goes in
    // unchecked, so "7,8" makes a row of 69.
    auto row = [](int n, const std::string& time, const std::string& hex, const std::string& bin5) {
        std::string r = std::to_string(n) + "," + time + ",2026-12-21T18:00:00.000Z," + hex;
        for (int i = 0; i < 64; ++i)
            r += "," + (i == 5 ? bin5 : std::string("1"));
        return r + "\n";
    };
    const std::string good = header + row(1, "0.1", "", "7") + row(2, "0.2", "41", "9");
    struct Case {
        std::string text, problem;
        std::size_t frames;
    };
    // The cut row keeps 60 characters: 31 up to the comma before the empty uart_hex, 14 times ",1"
    // and a last comma. That makes 4 + 14 fields and an empty one, hence 19. A bad row ends the
    // reading but the two frames before it stay, while a wrong header leaves none.
    const Case cases[] = {
        {good, "", 2},
        {good + row(3, "0.3", "", "7").substr(0, 60), "line 4: is cut short (19 of 68 fields)", 2},
        {good + row(3, "0.3", "", "300"),
         "line 4: column 1250 Hz: \"300\" is not a value byte (0 to 255)", 2},
        {good + row(3, "0.3", "", "-1"),
         "line 4: column 1250 Hz: \"-1\" is not a value byte (0 to 255)", 2},
        {good + row(3, "0.3", "", ""),
         "line 4: column 1250 Hz: \"\" is empty; a frame has all 64 values", 2},
        {good + row(3, "0.1", "", "7"),
         "line 4: column time_s: \"0.1\" is earlier than the frame before (0.200000)", 2},
        {good + row(3, "soon", "", "7"), "line 4: column time_s: \"soon\" is not a time in seconds",
         2},
        {good + row(3, "0.3", "4g", "7"), "line 4: column uart_hex: \"4g\" is not bytes in hex", 2},
        {good + row(3, "0.3", "", "7,8"), "line 4: has 69 of 68 fields", 2},
        {header + row(1, "0.1", "", "7") + "\n" + row(2, "0.2", "", "7"), "",
         2}, // blank lines pass
        {"frame,time,whatever\n" + row(1, "0.1", "", "7"),
         "line 1: not the header of a frames file (frame,time_s,utc,uart_hex,0 Hz,...)", 0},
        {"", "empty, not a frames file", 0},
        {header, "holds no frames", 0},
    };
    for (const Case& c : cases) {
        const Recording r = ParseRecording(c.text);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.frames.size(), c.frames) << c.problem;
    }
    // What a spreadsheet may do when it saves the file again: quotes, CRLF, a byte order mark.
    std::string resaved;
    for (char ch : good) {
        if (ch == '\n') resaved += "\r";
        resaved += ch;
    }
    // The first "0 Hz" in the text is the heading of bin 0, the field right after uart_hex.
    const auto quote = resaved.find("0 Hz");
    resaved.replace(quote, 4, "\"0 Hz\"");
    // Goes in last, because bytes put in front would shift the position found above.
    resaved.insert(0, "\xEF\xBB\xBF"); // and a byte order mark
    EXPECT_EQ(ParseRecording(resaved).problem, "");
    EXPECT_EQ(ParseRecording(resaved).frames.size(), 2u);
}

TEST(FrameRecorder, NeverWritesOverAnInputAndEmptiesOnlyAfterTheChecks)
{
    const auto dir =
        std::filesystem::temp_directory_path() / ("tvterm-recorder-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "input.csv").string();
    // The unnamed stream is closed at the end of the statement, so the eight bytes are in the file
    // before it is opened again.
    std::ofstream(input) << "precious";
    posix::UniqueFd fd(::open(input.c_str(), O_RDONLY));
    // The input is passed as an open descriptor with the words that the message uses for it. A
    // descriptor stands for the file itself, whatever name leads to it.
    const FrameRecorder::Input inputs[] = {{fd.get(), "the input"}};
    auto refused = FrameRecorder::Create(input, inputs);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused),
              input + " is the input; frames are saved to a file of their own");
    // Through a link it is still the same file.
    std::filesystem::create_symlink(input, dir / "link");
    EXPECT_TRUE(std::holds_alternative<std::string>(
        FrameRecorder::Create((dir / "link").string(), inputs)));
    // Still the eight bytes of "precious": both refusals came before the file was emptied.
    EXPECT_EQ(std::filesystem::file_size(input), 8u);

    ::mkfifo((dir / "fifo").c_str(), 0600);
    // Nobody reads from this pipe, and an ordinary open for writing would wait for a reader, so
    // the refusal has to come without such a wait.
    auto fifo = FrameRecorder::Create((dir / "fifo").string(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(fifo));
    EXPECT_NE(std::get<std::string>(fifo).find("is a pipe or socket"), std::string::npos)
        << std::get<std::string>(fifo);

    // An ordinary file is written afresh, the header with the first row.
    const std::string out = (dir / "out.csv").string();
    std::ofstream(out) << "an older recording that is longer than the new one";
    auto made = FrameRecorder::Create(out, inputs);
    ASSERT_TRUE(std::holds_alternative<FrameRecorder>(made));
    auto& recorder = std::get<FrameRecorder>(made);
    const std::uint8_t between[] = {0x41};
    recorder.Frame(1, FrameRecorder::Clock::now(), between, FrameBytes{});
    // Finish comes before the look at Failed and before the file is read back, so both see the
    // finished recording. The empty list means that no bytes are left over after the last frame.
    recorder.Finish(FrameRecorder::Clock::now(), {});
    EXPECT_FALSE(recorder.Failed());
    const Recording r = LoadRecording(out);
    EXPECT_EQ(r.problem, "");
    // One frame went in and one comes back: neither the older text nor Finish has added another.
    EXPECT_EQ(r.frames.size(), 1u);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tonvista::term
