// The device's frame rule: the header 0xFF 0xFF, then 64 values; over USB a full 64-byte packet
// that opens with the header and a 2-byte packet after it. Beside it, the viewer's rule.
#include "frame_sync.h"
#include "sim/board/frame_finder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::frames;

Bytes frame(std::uint8_t value)
{
    Bytes f(kBytes, value);
    f[0] = f[1] = kSync;
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FrameFinder, FindsFramesWhereverTheStreamStartsAndSkipsWhatIsNoHeader)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<std::uint8_t> values; // the value each found frame is filled with
    };
    const Case cases[] = {
        {"two frames back to back", cat({frame(1), frame(2)}), {1, 2}},
        {"text before and between", cat({Bytes{'a', 'b'}, frame(3), Bytes{'c'}, frame(4)}), {3, 4}},
        {"a lone 0xFF is no header", cat({Bytes{0xFF, 0x10}, frame(5)}), {5}},
        {"0xFF values inside a frame", cat({frame(0xFF), frame(6)}), {0xFF, 6}},
        {"a cut frame at the end", cat({frame(7), Bytes(kBytes - 1, kSync)}), {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameFinder finder;
        finder.feed(c.stream);
        ASSERT_EQ(finder.frames().size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(finder.frames()[i], Bytes(kValues, c.values[i]));
    }
}

TEST(FrameFinder, APacketOpensAFrameOnlyWhenFullWithTheHeaderAndFollowedByTwoBytes)
{
    const Bytes whole = frame(1);
    const Bytes first(whole.begin(), whole.begin() + kFirstPacket);
    EXPECT_TRUE(opens_frame(first, kSecondPacket));
    EXPECT_FALSE(opens_frame(first, 3)) << "next packet not the 2-byte rest";
    EXPECT_FALSE(opens_frame(Bytes(first.begin(), first.end() - 1), kSecondPacket)) << "short";
    Bytes text = first;
    text[1] = 'x';
    EXPECT_FALSE(opens_frame(text, kSecondPacket)) << "no header";
}

// The two rules agree on every stream the device can send and differ only where a byte that is
// not 0xFF stands between two 0xFF outside a frame: the finder starts over, the viewer keeps its
// place (its synchroniser waits for the second 0xFF however far away it is).
TEST(FrameFinder, TheViewersRuleDiffersOnlyOnASplitHeader)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::size_t device, viewer; // frames each rule finds
    };
    const Case cases[] = {
        {"frames back to back", cat({frame(1), frame(0xFF), frame(2)}), 3, 3},
        {"UART text between frames", cat({Bytes{'a', 'b'}, frame(3), Bytes{'c'}, frame(4)}), 2, 2},
        {"three 0xFF before the values", cat({Bytes{0xFF}, frame(5)}), 1, 1},
        {"FF 41 FF and 64 values", cat({Bytes{0xFF, 0x41, 0xFF}, Bytes(kValues, 6)}), 0, 1},
        // One each, but the viewer's starts a byte early, at the frame's second 0xFF.
        {"FF 41 before a whole frame", cat({Bytes{0xFF, 0x41}, frame(7)}), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameFinder finder;
        finder.feed(c.stream);
        tonvista::FrameSynchroniser viewer;
        std::size_t viewer_frames = 0;
        for (auto b : c.stream)
            viewer_frames += viewer.Feed(b);
        EXPECT_EQ(finder.frames().size(), c.device);
        EXPECT_EQ(viewer_frames, c.viewer);
    }
}

TEST(FrameFinder, CountsWholeFramesBackToBack)
{
    const Bytes s = cat({Bytes{'x'}, frame(1), frame(2), Bytes{'y'}, frame(3)});
    EXPECT_EQ(back_to_back(s, 0), 0u);
    EXPECT_EQ(back_to_back(s, 1), 2u);
    EXPECT_EQ(back_to_back(s, 1 + 2 * kBytes + 1), 1u);
}

} // namespace
