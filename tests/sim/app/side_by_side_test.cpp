// The bench's side-by-side run, short: the image streaming on the board's own core and on the
// emulator library's engine in alternating slices, each board sending whole spectrum frames.
#include "side_by_side.h"

#include "sim/frames/frame_finder.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// The port's bytes from packet `from` on, checked to be frames only: each opened by a 64-byte
// packet with the header and ended by the 2-byte packet after it.
std::vector<sim::frames::Frame> frames_since(const sim::UsbHost& host, std::size_t from)
{
    const auto& bytes = host.port_bytes();
    const auto& packets = host.port_packets();
    std::size_t k = from;
    while (k + 1 < packets.size() &&
           !sim::frames::opens_frame(std::span(bytes).subspan(packets[k].offset, packets[k].length),
                                     packets[k + 1].length)) {
        ++k;
    }
    EXPECT_LT(k, packets.size()) << "no frame since packet " << from;
    if (k >= packets.size()) return {};
    const std::size_t begin = packets[k].offset;
    const std::size_t whole = (bytes.size() - begin) / sim::frames::kBytes;
    EXPECT_EQ(sim::frames::back_to_back(bytes, begin), whole)
        << "bytes other than frames on the port";
    for (; k < packets.size(); k += 2) {
        EXPECT_EQ(packets[k].length, sim::frames::kFirstPacket) << "packet " << k;
        if (k + 1 < packets.size()) {
            EXPECT_EQ(packets[k + 1].length, sim::frames::kSecondPacket) << "packet " << k + 1;
        }
    }
    sim::frames::FrameFinder finder;
    finder.feed(std::span(bytes).subspan(begin, whole * sim::frames::kBytes));
    return finder.frames();
}

TEST(SideBySide, BothCoresStreamTheToneInAlternatingSlices)
{
    sim::app::StreamingBoard own(KORVANA_ELF);
    sim::app::StreamingBoard library(KORVANA_ELF, sim::app::library_engine());
    const std::size_t own_from = own.host().port_packets().size();
    const std::size_t library_from = library.host().port_packets().size();
    const sim::app::Run runs[] = {sim::app::board_run(own.board()),
                                  sim::app::board_run(library.board())};
    const auto laps = sim::app::alternate(runs, 0.1, 3);
    ASSERT_FALSE(own.board().halted()) << own.board().halt_report();
    ASSERT_FALSE(library.board().halted()) << library.board().halt_report();
    ASSERT_EQ(laps.size(), 3u);
    for (const auto& lap : laps) {
        EXPECT_NEAR(lap[0].simulated, 0.1, 1e-3);
        // The library's board keeps pace, to within a translated block.
        EXPECT_NEAR(lap[1].simulated, lap[0].simulated, 1e-4);
    }
    // About 30 frames a second on both, and the same spectrum of the steady tone.
    const auto own_frames = frames_since(own.host(), own_from);
    const auto library_frames = frames_since(library.host(), library_from);
    EXPECT_GE(own_frames.size(), 7u);
    EXPECT_GE(library_frames.size(), 7u);
    const std::set<sim::frames::Frame> own_seen(own_frames.begin(), own_frames.end());
    for (const auto& f : library_frames) {
        EXPECT_TRUE(own_seen.count(f)) << "a frame the board's own core never sent";
    }
}

} // namespace
