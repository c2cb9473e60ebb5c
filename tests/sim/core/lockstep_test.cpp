// The image on the board's core and on the emulator library in lockstep, from reset through
// enumeration and a stretch of streaming: each interrupt taken by both at the same instruction,
// both compared at every exception entry and return. KORVANA_DIFFERENTIAL_SCALE multiplies the
// streaming time (`make differential` runs it at length).
#include "sim/board/board.h"
#include "sim/board/memory_map.h"
#include "sim/core/lockstep.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

unsigned scale()
{
    const char* s = std::getenv("KORVANA_DIFFERENTIAL_SCALE");
    return s != nullptr && std::atoi(s) > 0 ? static_cast<unsigned>(std::atoi(s)) : 1;
}

// A 1 kHz tone at half scale, ramped so that no two packets are alike.
class Tone final : public sim::SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples) {
            const unsigned p = phase_++;
            s = static_cast<std::int16_t>((p % 48 < 24 ? 16000 : -16000) + (p / 48) % 997);
        }
    }

private:
    unsigned phase_ = 0;
};

TEST(Lockstep, TheImageEnumeratingAndStreamingMatchesTheLibraryAtEveryException)
{
    namespace map = sim::memory_map;
    sim::Board board(KORVANA_ELF, sim::BoardOptions{false});
    sim::Lockstep lockstep(
        board.executor(),
        {{map::kSram.base, map::kSram.size}, {map::kUsbRam.base, map::kUsbRam.size}},
        {{0x40000000, 0x84000},
         {map::kGpio.base, map::kGpio.size},
         {map::kSystemControlSpace.base, map::kSystemControlSpace.size}});
    sim::UsbHost host(board, board.usb());
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                    5'000'000'000ull);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << board.halt_report();
    ASSERT_EQ(lockstep.difference(), "");
    host.open_port();
    Tone tone;
    host.start_audio(tone);
    const unsigned ms = 150 * scale();
    for (unsigned i = 0; i < ms / 10 && lockstep.difference().empty(); ++i) {
        board.run_for_ms(10);
    }
    ASSERT_FALSE(board.halted()) << board.halt_report();
    EXPECT_EQ(lockstep.difference(), "");
    const auto& c = lockstep.counts();
    EXPECT_GT(c.entries, 1000u);
    EXPECT_GT(c.memory_writes, 10u);
    using ull = unsigned long long;
    std::printf("lockstep: %.3f s of board time, %llu instructions, %llu register accesses, "
                "%llu writes of the models into RAM\n",
                board.seconds(), ull{c.instructions}, ull{c.bus_accesses}, ull{c.memory_writes});
    std::printf("lockstep: compared at %llu exception entries (%llu tail-chained), %llu returns\n",
                ull{c.entries}, ull{c.tail_chains}, ull{c.returns});
}

} // namespace
