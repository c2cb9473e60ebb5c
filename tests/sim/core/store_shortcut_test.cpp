// The store shortcut takes effect in a run of the image, and the image runs the same with it
// switched off.
#include "sim/board/board.h"
#include "sim/models/usb_device.h"
#include "sim/core/store_shortcut.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace {

namespace shortcut = sim::store_shortcut;

bool library_matches()
{
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    return major == shortcut::kMajor && minor == shortcut::kMinor;
}

class Ramp final : public sim::SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = static_cast<std::int16_t>((n_++ * 397) & 0x7FFF);
    }

private:
    std::uint32_t n_ = 0;
};

// What a run shows from outside and of the core's own progress.
struct Outcome {
    bool halted = false;
    std::uint64_t instructions = 0;
    sim::Cycles cycles = 0;
    std::vector<std::uint8_t> port;
    std::size_t led_changes = 0;
    bool operator==(const Outcome&) const = default;
};

// The host enumerates, opens the port and plays for a while.
Outcome run_image()
{
    sim::Board board(KORVANA_ELF);
    sim::UsbHost host(board, board.usb());
    Ramp source;
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2'000'000'000);
    host.open_port();
    host.start_audio(source);
    board.run_for_ms(300);
    return {board.halted(), board.instructions(), board.now(), host.port_bytes(),
            board.led_trace().size()};
}

TEST(StoreShortcut, AnswersThePageLocksOfARun)
{
    if (!library_matches())
        GTEST_SKIP() << "libunicorn is not " << shortcut::kMajor << "." << shortcut::kMinor
                     << ": the shortcut passes every call on";
    ASSERT_TRUE(shortcut::active());
    const auto before = shortcut::calls();
    sim::Board board(KORVANA_ELF);
    board.run_for_ms(20);
    ASSERT_FALSE(board.halted()) << board.halt_report();
    EXPECT_GT(shortcut::calls() - before, 1000u)
        << "stores no longer go through the shortcut: the stand-ins are not linked in or the "
           "library stopped calling them";
}

TEST(StoreShortcut, SwitchedOffTheImageRunsTheSame)
{
    const Outcome with = run_image();
    ASSERT_TRUE(shortcut::set_enabled(false)) << "the library's own page locks are not found";
    const auto answered = shortcut::calls();
    const Outcome without = run_image();
    EXPECT_EQ(shortcut::calls(), answered) << "switched off, the shortcut still answered";
    shortcut::set_enabled(true);
    EXPECT_FALSE(with.halted);
    EXPECT_GE(with.port.size(), 66u * 5) << "frames came out of the port";
    EXPECT_TRUE(with == without) << "instructions " << with.instructions << " vs "
                                 << without.instructions << ", cycles " << with.cycles << " vs "
                                 << without.cycles << ", port bytes " << with.port.size() << " vs "
                                 << without.port.size();
}

} // namespace
