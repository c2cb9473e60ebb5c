// The one frame rule: the header 0xFF 0xFF, then 64 values; over USB a full 64-byte packet that
// opens with the header and a 2-byte packet after it.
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

TEST(FrameFinder, CountsWholeFramesBackToBack)
{
    const Bytes s = cat({Bytes{'x'}, frame(1), frame(2), Bytes{'y'}, frame(3)});
    EXPECT_EQ(back_to_back(s, 0), 0u);
    EXPECT_EQ(back_to_back(s, 1), 2u);
    EXPECT_EQ(back_to_back(s, 1 + 2 * kBytes + 1), 1u);
}

} // namespace
