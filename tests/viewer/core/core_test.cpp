// The viewer's portable core: frame synchroniser, value mapping, plot geometry, number field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame_sync.h"
#include "graph_geometry.h"
#include "int_field.h"
#include "port_watch.h"

namespace {

using tonvista::FrameSynchroniser;
using tonvista::FrameValues;
using Bytes = std::vector<std::uint8_t>;

// Feeds the stream and returns every frame it completed, in order.
std::vector<FrameValues> Frames(const Bytes& stream)
{
    FrameSynchroniser sync;
    std::vector<FrameValues> frames;
    for (std::uint8_t b : stream) {
        // Feed returns true only on the byte that completes a frame, so the values are collected
        // right then; the vector keeps its own copy, which later frames cannot change.
        if (sync.Feed(b)) frames.push_back(sync.Values());
    }
    return frames;
}

// Makes one frame's 64 values, counting up from first. The streams here start at 7 or lower, so
// the highest value is 70: none is zeroed by the mapping and none can pass for a 0xFF header byte.
Bytes Ramp(int first)
{
    Bytes values;
    for (int i = 0; i < 64; ++i)
        values.push_back(static_cast<std::uint8_t>(first + i));
    return values;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Turns the raw bytes of an expected frame into the values the synchroniser should deliver. It
// needs at least as many bytes as a frame has values, since the index is not checked. It uses the
// viewer's own mapping, whose limits the ValueMapping test pins with literal numbers.
FrameValues Mapped(const Bytes& values)
{
    FrameValues v{};
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = tonvista::MapValueByte(values[i]);
    return v;
}

TEST(ValueMapping, KeepsUpTo128AndZeroesTheRest)
{
    EXPECT_EQ(tonvista::MapValueByte(0x00), 0);
    EXPECT_EQ(tonvista::MapValueByte(0x7F), 127);
    EXPECT_EQ(tonvista::MapValueByte(0x80), 128);
    EXPECT_EQ(tonvista::MapValueByte(0x81), 0);
    EXPECT_EQ(tonvista::MapValueByte(0xFE), 0);
    EXPECT_EQ(tonvista::MapValueByte(0xFF), 0);
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expectedValueBytes; // one entry per delivered frame
    // Bytes taken into the current frame, header included: 0 after a whole frame, and 2 + 40 = 42
    // for a stream that stops after 40 values.
    int positionAfter;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of StreamCase; a
// parameter is then printed by its name and not as a dump of its bytes.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class Synchroniser : public testing::TestWithParam<StreamCase> {};

TEST_P(Synchroniser, DeliversTheExpectedFrames)
{
    const StreamCase& c = GetParam();
    const auto frames = Frames(c.stream);
    // Fatal on a mismatch, because the loop below indexes the expected frames by the delivered
    // ones.
    ASSERT_EQ(frames.size(), c.expectedValueBytes.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(frames[f], Mapped(c.expectedValueBytes[f])) << "frame " << f;
    }
    // Frames keeps its synchroniser to itself, so the stream is fed again to a new one to see
    // where it ends up.
    FrameSynchroniser sync;
    for (std::uint8_t b : c.stream)
        sync.Feed(b);
    EXPECT_EQ(sync.Position(), c.positionAfter);
}

const Bytes kHeader{0xFF, 0xFF};
const Bytes kSilence(64, 0x00);

Bytes Head(const Bytes& b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Takes its bytes by value, so the caller's frame is left as it was.
Bytes WithFF(Bytes values, std::size_t at)
{
    values[at] = 0xFF;
    return values;
}

// LostSyncRegained in numbers: the first frame has 30 values when the next header comes, takes its
// two 0xFF as values 31 and 32, and fills up with 32 of the 64 bytes of 0x30. The other 32 are
// skipped as noise until the last header. In ThreeFF the extra 0xFF pushes the ramp along by one,
// so its 64th byte falls outside the frame and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Streams, Synchroniser,
    testing::Values(
        StreamCase{"OneFrameInOrder", Cat({kHeader, Ramp(1)}), {Ramp(1)}, 0},
        StreamCase{"SilenceFrame", Cat({kHeader, kSilence}), {kSilence}, 0},
        // 0xFF inside a frame is a value (drawn 0); the next header synchronises again.
        StreamCase{"FFInsideFrameKeepsAlignment",
                   Cat({kHeader, WithFF(Ramp(0), 10), kHeader, Ramp(5)}),
                   {WithFF(Ramp(0), 10), Ramp(5)},
                   0},
        StreamCase{"Bytes128And129",
                   Cat({kHeader, Bytes{0x80, 0x81}, Bytes(62, 0x10)}),
                   {Cat({Bytes{0x80, 0x81}, Bytes(62, 0x10)})},
                   0},
        // A single other byte between the two 0xFF is skipped.
        StreamCase{"SplitHeader", Cat({Bytes{0xFF, 0x10, 0xFF}, Ramp(2)}), {Ramp(2)}, 0},
        // The third 0xFF is the first value.
        StreamCase{"ThreeFF",
                   Cat({Bytes{0xFF, 0xFF, 0xFF}, Ramp(1)}),
                   {Cat({Bytes{0xFF}, Head(Ramp(1), 63)})},
                   0},
        StreamCase{"NoiseBeforeHeaderIgnored",
                   Cat({Bytes{1, 2, 3, 0x7F}, kHeader, Ramp(3)}),
                   {Ramp(3)},
                   0},
        // Lost sync: a frame cut short swallows the next header as values, then the stream
        // realigns on a later header.
        StreamCase{"LostSyncRegained",
                   Cat({kHeader, Bytes(30, 0x20), kHeader, Bytes(64, 0x30), kHeader, Ramp(7)}),
                   {Cat({Bytes(30, 0x20), kHeader, Bytes(32, 0x30)}), Ramp(7)},
                   0},
        StreamCase{"StopsMidFrame", Cat({kHeader, Bytes(40, 0x05)}), {}, 42}),
    [](const testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

TEST(Synchroniser, CompletedFrameStaysUntilTheNextIsWhole)
{
    FrameSynchroniser sync;
    for (std::uint8_t b : Cat({kHeader, Ramp(1)}))
        sync.Feed(b);
    // The second frame stops 20 values in. Its zeros differ from the ramp, so values published
    // early would show in the check below.
    for (std::uint8_t b : Cat({kHeader, Bytes(20, 0x00)}))
        EXPECT_FALSE(sync.Feed(b));
    EXPECT_EQ(sync.Values(), Mapped(Ramp(1)));
}

TEST(PlotGeometry, GridAndBarsLieWhereThePlotNeedsThem)
{
    const auto& r = tonvista::kPlotRect;
    std::vector<int> ys, xs;
    for (int k = 1; k <= 8; ++k) {
        ys.push_back(tonvista::HorizontalGridY(r, k));
        xs.push_back(tonvista::VerticalGridX(r, k));
    }
    // Grid line k lies at 3 + 32k, both across and down.
    const std::vector<int> lines{35, 67, 99, 131, 163, 195, 227, 259};
    EXPECT_EQ(ys, lines);
    EXPECT_EQ(xs, lines);
    EXPECT_EQ(tonvista::BarX(r, 0), 5);
    EXPECT_EQ(tonvista::BarX(r, 1), 9);
    // Bars are 4 pixels apart: 5 + 63 x 4 = 257.
    EXPECT_EQ(tonvista::BarX(r, 63), 257);
    EXPECT_EQ(tonvista::BarTopY(r, 64), 195);
    // The top is 259 less the value, so 64 and 128 meet the sixth and fourth grid lines, and 0
    // lies on the eighth, the base.
    EXPECT_EQ(tonvista::BarTopY(r, 128), 131);
    EXPECT_EQ(tonvista::BarTopY(r, 0), 259);
}

// Leading spaces and one sign are accepted and reading stops at the first character that is not a
// digit. Without a digit there is no value, which keeps an empty field distinct from "0"; a number
// too large for an int is held at the largest one.
TEST(IntField, ReadsLikeScanningAnInteger)
{
    struct Case {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"5", 5},
        {"7abc", 7},
        {"  12", 12},
        {"-3", -3},
        {"+4", 4},
        {"0", 0},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"99999999999", 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tonvista::ParseIntField(c.text), c.value) << c.text;
}

TEST(IntField, LooksOnlyAtTheFirst63Characters)
{
    // The digit is the 63rd character here and still counts; one more space makes it the 64th, and
    // only spaces are left to read.
    EXPECT_EQ(tonvista::ParseIntField(std::string(62, ' ') + "9"), 9);
    EXPECT_EQ(tonvista::ParseIntField(std::string(63, ' ') + "9"), std::nullopt);
}

// One read: did a byte come, was the flush before it refused, microseconds since the one
// before.
struct Read {
    bool byte = false, refused = false;
    // The default makes Read{} an empty read that came back almost at once.
    std::uint64_t us = 10;
};

// The index of the read that declares the port gone, or -1.
int GoneAt(const std::vector<Read>& reads)
{
    tonvista::EmptyReadWatch watch;
    std::uint64_t now = 1'000'000;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // The clock moves before the call, so a read's us is the time that passed between the
        // previous read and this one.
        now += reads[i].us;
        if (watch.Gone(reads[i].byte, reads[i].refused, now)) return static_cast<int>(i);
    }
    return -1;
}

// Spells out runs of equal reads, so that {50, instant} becomes fifty entries. Counts must not be
// negative, as they are cast to an unsigned size.
std::vector<Read> Reads(std::initializer_list<std::pair<int, Read>> runs)
{
    std::vector<Read> all;
    for (const auto& [count, read] : runs)
        all.insert(all.end(), static_cast<std::size_t>(count), read);
    return all;
}

// Two rules are tried: fifty empty reads in a row within 10 ms, and three refused flushes in a
// row. A byte starts both counts again, and an empty read whose flush was accepted ends a run of
// refusals.
TEST(EmptyReadWatch, EmptyReadsAtOnceOrOnARefusingPortAreAPortThatHasGone)
{
    const Read instant{}, byte{true, false, 100};
    // A quiet port: each empty read waits out the read time-out (100 ms).
    const Read quiet{false, false, 100'000}, refused{false, true, 100'000};
    struct Case {
        const char* what;
        std::vector<Read> reads;
        // Counted from 0, so the fiftieth read is 49; after 500 bytes it is 500 + 49 = 549. The
        // two cases at the limit differ by 1 us a step: 49 x 204 = 9,996 us is inside 10 ms, 49 x
        // 205 = 10,045 us is not.
        int gone_at;
    } cases[] = {
        {"50 empty reads within 0.5 ms", Reads({{50, instant}}), 49},
        {"49 of them, then a byte", Reads({{49, instant}, {1, byte}, {49, instant}}), -1},
        {"after bytes, a port that goes", Reads({{500, byte}, {60, instant}}), 549},
        {"empty reads 1 ms apart", Reads({{1000, {false, false, 1000}}}), -1},
        {"50 within 10 ms exactly", Reads({{1, instant}, {49, {false, false, 204}}}), 49},
        {"50 within just over 10 ms", Reads({{1, instant}, {49, {false, false, 205}}}), -1},
        // The last 50 alone count, from when the first of them began.
        {"quiet, then gone", Reads({{30, quiet}, {50, instant}}), 79},
        {"a quiet port for minutes", Reads({{3000, quiet}}), -1},
        {"three empty reads after refused flushes", Reads({{10, quiet}, {3, refused}}), 12},
        {"a refused flush now and then", Reads({{2, refused}, {1, quiet}, {2, refused}}), -1},
        {"a refused flush, then a byte", Reads({{2, refused}, {1, byte}, {2, refused}}), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GoneAt(c.reads), c.gone_at) << c.what;
}

} // namespace
