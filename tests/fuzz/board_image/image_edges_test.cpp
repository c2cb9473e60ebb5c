// The image's flow as the fuzz target counts it, on the board: the counters say what code ran,
// not when the interrupts came.
#include "image_edges.h"

#include "sim/board/board.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/reference_tone.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The flow by (from, to) as well, as a map of the interrupted addresses would count it.
class EdgePairs final : public sim::TraceSink {
public:
    void branch(std::uint32_t, bool) override {}
    void edge(std::uint32_t from, std::uint32_t to) override
    {
        pairs.insert(std::uint64_t{from} << 32 | to);
    }
    std::set<std::uint64_t> pairs;
};

TEST(ImageEdges, InterruptsAtOtherPlacesAreNoNewCode)
{
    sim::Board board(KORVANA_ELF);
    sim::ReferenceTone tone;
    sim::UsbHost host(board, board.usb());
    std::vector<std::uint8_t> map(8192);
    boardfuzz::ImageEdges edges(board.image(), board.executor(), map);
    EdgePairs pairs;
    boardfuzz::TraceTee both(edges, pairs);
    board.executor().set_trace(&both);
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2'000'000'000);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    host.open_port();
    host.start_audio(tone);
    EXPECT_LT(edges.slots(), map.size());

    // The serial bridge busy both ways, each burst at another phase of the frames and timers,
    // as the gaps of fuzzed inputs put it: the interrupts come in the middle of other work.
    unsigned phase = 0;
    auto bursts = [&](int n) {
        for (int i = 0; i < n; ++i) {
            board.run_for_ns(1'000 + 37'000 * (++phase % 27));
            host.write_port(std::vector<std::uint8_t>(48, 0x55));
            board.uart_send(std::string(8, 'x'), sim::UartFormat{115200, 8, sim::Parity::None, 1});
            board.run_for_ms(2);
        }
    };
    bursts(100);
    edges.tally();
    const std::size_t settled = edges.reached();
    const std::size_t pairs_settled = pairs.pairs.size();
    bursts(100);
    edges.tally();
    ASSERT_FALSE(board.halted()) << board.halt_report();
    // Where the interrupts landed kept growing; the code that ran hardly did.
    const std::size_t new_pairs = pairs.pairs.size() - pairs_settled;
    const std::size_t new_counters = edges.reached() - settled;
    EXPECT_GT(new_pairs, 20u);
    EXPECT_LT(new_counters * 4, new_pairs);
}

} // namespace
