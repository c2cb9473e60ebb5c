// The Korvana image on the virtual board with the host model on its cable, seen where the board
// shows it: the LED once configured, the line coding at the UART, UART bytes between frames,
// and a whole run the same bit for bit.
#include "sim/board/board.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using sim::Board;
using sim::BoardOptions;
using sim::Stop;

std::unique_ptr<Board> boot()
{
    return std::make_unique<Board>(KORVANA_ELF, BoardOptions{true});
}

constexpr std::uint64_t kMs = 1'000'000;

TEST(FirmwareLed, TogglesEvery312_5msOnceConfigured)
{
    auto board = boot();
    sim::UsbHost host(*board, board->usb());
    ASSERT_NE(board->run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                               2000 * kMs, kMs),
              Stop::Halted)
        << board->halt_report();
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    const std::size_t before = board->led_trace().size();
    ASSERT_EQ(board->run_for_ns(1600 * kMs), Stop::Reached) << board->halt_report();
    const auto& trace = board->led_trace();
    ASSERT_GE(trace.size(), before + 4);
    for (std::size_t i = before + 1; i < trace.size(); ++i) {
        EXPECT_NE(trace[i].high, trace[i - 1].high);
        // 10 001 timer periods of 1500 cycles.
        EXPECT_NEAR(static_cast<double>(trace[i].at - trace[i - 1].at), 10'001.0 * 1500.0, 64.0)
            << i;
    }
}

// The device's cable, except that a full packet on bulk IN 0x83 arrives with two bytes more:
// a device that babbles past the endpoint's 64 bytes. With `bad_languages` the list of
// languages (string descriptor 0) also arrives with a wrong bLength.
class Babbling final : public sim::usb::Port {
public:
    explicit Babbling(sim::usb::Port& device, bool bad_languages = false)
        : device_(device), bad_languages_(bad_languages)
    {
    }
    bool attached() const override { return device_.attached(); }
    void on_attach_change(std::function<void(bool)> listener) override
    {
        device_.on_attach_change(std::move(listener));
    }
    void bus_reset() override { device_.bus_reset(); }
    void start_of_frame(std::uint16_t frame) override { device_.start_of_frame(frame); }
    void resume() override { device_.resume(); }
    sim::usb::Handshake setup(std::uint8_t address, std::uint8_t endpoint,
                              const sim::usb::SetupBytes& packet) override
    {
        return device_.setup(address, endpoint, packet);
    }
    sim::usb::Handshake out(std::uint8_t address, std::uint8_t endpoint, sim::usb::Toggle toggle,
                            std::span<const std::uint8_t> data) override
    {
        return device_.out(address, endpoint, toggle, data);
    }
    sim::usb::InAnswer in(std::uint8_t address, std::uint8_t endpoint, bool host_acks) override
    {
        auto answer = device_.in(address, endpoint, host_acks);
        if (endpoint == 3 && answer.data.size() == 64) {
            answer.data.resize(66, 0xFF);
        }
        if (bad_languages_ && endpoint == 0 && answer.data.size() == 4 && answer.data[0] == 4 &&
            answer.data[1] == 3)
            answer.data[0] = 5;
        return answer;
    }

private:
    sim::usb::Port& device_;
    bool bad_languages_;
};

// The image sends a frame as one 66-byte transfer, which the controller puts on the bus as a
// 64-byte packet and a 2-byte one; a 66-byte packet would be babble, and the host says so.
TEST(FirmwareFrames, GoOutIn64And2AndAPacketAboveTheEndpointsSizeIsBabble)
{
    auto board = boot();
    sim::UsbHost host(*board, board->usb());
    board->run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2000 * kMs,
                     kMs);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    host.read_port(true);
    board->run_until([&] { return host.port_packets().size() >= 2; }, 300 * kMs, kMs);
    ASSERT_GE(host.port_packets().size(), 2u);
    EXPECT_EQ(host.port_packets()[0].length, 64u);
    EXPECT_EQ(host.port_packets()[1].length, 2u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();

    auto babbling_board = boot();
    Babbling cable(babbling_board->usb());
    sim::UsbHost babbled_at(*babbling_board, cable);
    babbling_board->run_until([&] { return babbled_at.state() == sim::UsbHost::State::Configured; },
                              2000 * kMs, kMs);
    ASSERT_EQ(babbled_at.state(), sim::UsbHost::State::Configured) << babbled_at.failure();
    babbled_at.read_port(true);
    babbling_board->run_until([&] { return !babbled_at.problems().empty(); }, 300 * kMs, kMs);
    ASSERT_FALSE(babbled_at.problems().empty());
    EXPECT_NE(
        babbled_at.problems().front().find("66-byte packet, above the maximum packet size 64"),
        std::string::npos)
        << babbled_at.problems().front();
}

// A descriptor problem of the host's own comes first, babble seen by the controller later:
// the entries past the count taken in between are the babble alone, as callers that read
// only what is new rely on.
TEST(FirmwareFrames, ProblemsKeepTheOrderTheyHappenedIn)
{
    auto board = boot();
    Babbling cable(board->usb(), true);
    sim::UsbHost host(*board, cable);
    board->run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2000 * kMs,
                     kMs);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    ASSERT_EQ(host.problem_count(), 1u);
    const std::size_t seen = host.problem_count();
    host.read_port(true);
    board->run_until([&] { return host.problem_count() > seen; }, 300 * kMs, kMs);
    const auto& problems = host.problems();
    ASSERT_GT(problems.size(), seen);
    ASSERT_EQ(problems.size(), host.problem_count());
    EXPECT_NE(problems[0].find("string descriptor 0 has a wrong bLength"), std::string::npos)
        << problems[0];
    for (std::size_t i = seen; i < problems.size(); ++i)
        EXPECT_NE(problems[i].find("above the maximum packet size 64"), std::string::npos)
            << i << ": " << problems[i];
}

// A configured device with the virtual COM port opened at `coding`.
struct Configured {
    std::unique_ptr<Board> board;
    std::unique_ptr<sim::UsbHost> host;
};

Configured configure(const sim::usb::LineCoding& coding)
{
    Configured c{boot(), nullptr};
    c.host = std::make_unique<sim::UsbHost>(*c.board, c.board->usb());
    c.board->run_until([&] { return c.host->state() == sim::UsbHost::State::Configured; },
                       2000 * kMs, kMs);
    if (c.host->state() == sim::UsbHost::State::Configured) {
        c.host->open_port(coding);
        c.board->run_for_ns(20 * kMs);
    }
    return c;
}

struct CodingCase {
    sim::usb::LineCoding coding;
    std::uint32_t divisor;
    std::uint32_t lcr;
};

class FirmwareLineCoding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(FirmwareLineCoding, ReachesTheUartDivisorAndFrameFormat)
{
    auto c = configure(GetParam().coding);
    ASSERT_FALSE(c.board->halted()) << c.board->halt_report();
    ASSERT_EQ(c.host->state(), sim::UsbHost::State::Configured) << c.host->failure();
    EXPECT_EQ(c.board->uart().divisor(), GetParam().divisor);
    EXPECT_EQ(c.board->uart().line_control(), GetParam().lcr);
}

INSTANTIATE_TEST_SUITE_P(
    Codings, FirmwareLineCoding,
    ::testing::Values(CodingCase{{9600, 0, 0, 8}, 312, 0x03}, // the default
                      CodingCase{
                          {115200, 2, 2, 7}, 26, 0x1E}, // 7 data bits, even parity, 2 stop bits
                      CodingCase{{19200, 1, 3, 5}, 156, 0x2C}, // 1.5 stop bits, mark parity, 5 bits
                      CodingCase{{38400, 0, 4, 6}, 78, 0x39},  // space parity, 6 bits
                      CodingCase{{9600, 0, 5, 9}, 312, 0x03},  // unknown parity and size fall back
                      CodingCase{{4'000'000, 0, 0, 8}, 0, 0x03}), // above 3 Mbit/s: divisor 0
    [](const ::testing::TestParamInfo<CodingCase>& p) {
        const auto& c = p.param.coding;
        return std::to_string(c.rate) + "_" + std::to_string(c.data_bits) + "bits_parity" +
               std::to_string(c.parity) + "_stop" + std::to_string(c.stop_bits);
    });

TEST(FirmwareUartStream, BytesReachTheHostBetweenFrames)
{
    auto c = configure(sim::usb::LineCoding{115200, 0, 0, 8});
    ASSERT_EQ(c.host->state(), sim::UsbHost::State::Configured) << c.host->failure();
    c.board->uart_send("KORVANA-UART", sim::UartFormat{115200});
    ASSERT_EQ(c.board->run_for_ns(300 * kMs), Stop::Reached) << c.board->halt_report();
    const auto& bytes = c.host->port_bytes();
    const std::string text(bytes.begin(), bytes.end());
    const auto at = text.find("KORVANA-UART");
    ASSERT_NE(at, std::string::npos);
    // Everything before it is whole frames: walk the stream frame by frame up to it.
    std::size_t i = 0;
    while (i < at) {
        ASSERT_EQ(static_cast<std::uint8_t>(text[i]), 0xFF) << "frame header expected at " << i;
        ASSERT_EQ(static_cast<std::uint8_t>(text[i + 1]), 0xFF)
            << "frame header expected at " << i + 1;
        i += 66;
    }
    EXPECT_EQ(i, at) << "the UART bytes landed inside a frame";
}

// A tone for the speaker: 1 kHz, the same every run.
class Tone final : public sim::SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples) {
            s = static_cast<std::int16_t>(((n_++ % 32) < 16 ? 1 : -1) * 8000);
        }
    }

private:
    unsigned n_ = 0;
};

// The fastest line the UART runs, 1.5 Mbit/s with 5-bit characters (one every 224 cycles; a
// host asking for 3 Mbit/s gets it too), running without a gap while the host streams sound:
// the core must still serve the USB and the main loop. Each GET_LINE_CODING the host sends meanwhile is answered in the frames a quiet
// line needs, the UART's FIFO never overflows, the characters reach the host while the line
// runs (the first frame after they came starts them), and frames follow once it is quiet.
TEST(FirmwareUartStream, TheFastestLineLeavesTheUsbAndTheMainLoopTheirTime)
{
    auto c = configure(sim::usb::LineCoding{3'000'000, 0, 0, 5});
    ASSERT_EQ(c.host->state(), sim::UsbHost::State::Configured) << c.host->failure();
    Tone tone;
    c.host->start_audio(tone);
    ASSERT_EQ(c.board->run_for_ns(50 * kMs), Stop::Reached) << c.board->halt_report();

    const sim::usb::Request get_coding{0xA1, 0x21, 0, 2, 7};
    auto answer_frames = [&] {
        const std::uint64_t from = c.host->frames();
        std::optional<sim::usb::TransferResult> result;
        c.host->control(get_coding, {}, [&](const sim::usb::TransferResult& r) { result = r; });
        c.board->run_until([&] { return result.has_value(); }, 100 * kMs, kMs / 10);
        EXPECT_TRUE(result && result->status == sim::usb::TransferStatus::Completed);
        return result ? result->frame - from : std::uint64_t{1000};
    };
    const std::uint64_t quiet = answer_frames();
    const std::size_t before = c.host->port_bytes().size();
    // Characters the host has between two points of the stream, frames left out.
    auto characters = [&](std::size_t from, std::size_t to) {
        const auto& bytes = c.host->port_bytes();
        std::size_t n = 0;
        for (std::size_t i = from; i < to;) {
            const bool frame = i + 1 < to && bytes[i] == 0xFF && bytes[i + 1] == 0xFF;
            i += frame ? 66 : 1;
            n += frame ? 0 : 1;
        }
        return n;
    };

    // 61 ms of line: the first frame after the characters came, up to 33 ms later, starts them.
    constexpr std::size_t kChars = 13000;
    std::string text(kChars, '\0');
    for (std::size_t i = 0; i < kChars; ++i) {
        text[i] = static_cast<char>(i % 31 + 1); // 5 bits, never a frame's 0xFF
    }
    const std::uint64_t start = c.board->ns_now();
    c.board->uart_send(text, sim::UartFormat{1'500'000, 5});
    for (int k = 0; k < 3; ++k) {
        EXPECT_LE(answer_frames(), quiet + 1) << "answer " << k << " while the line runs";
    }
    c.board->run_until([&] { return c.board->ns_now() >= start + 60 * kMs; }, 70 * kMs, kMs / 10);
    const std::size_t during = c.host->port_bytes().size();
    EXPECT_GE(characters(before, during), 1000u) << "characters held back while the line runs";
    EXPECT_EQ(c.board->uart().errors().overruns, 0u) << "the receive FIFO overflowed";

    // Once the line is quiet the main loop's frames come again.
    c.board->run_until([&] { return c.board->ns_now() >= start + 65 * kMs; }, 70 * kMs, kMs);
    const std::size_t quiet_from = c.host->port_bytes().size();
    c.board->run_until(
        [&] {
            const auto& bytes = c.host->port_bytes();
            return bytes.size() >= quiet_from + 66 &&
                   characters(quiet_from, bytes.size()) + 66 <= bytes.size() - quiet_from;
        },
        300 * kMs, kMs);
    EXPECT_GE(c.host->port_bytes().size(), quiet_from + 66) << "no frame after the line went quiet";
}

struct RunRecord {
    std::vector<std::uint8_t> port;
    std::vector<sim::Cycles> led;
    std::uint64_t instructions;
    sim::Cycles now;
    std::uint32_t stack_peak;
};

RunRecord stream_for(std::uint64_t ns)
{
    auto c = configure(sim::usb::LineCoding{});
    RunRecord r{};
    if (!c.board) {
        return r;
    }
    Tone tone;
    c.host->start_audio(tone);
    c.board->uart_send("determinism", sim::UartFormat{9600});
    c.board->run_for_ns(ns);
    r.port = c.host->port_bytes();
    for (const auto& change : c.board->led_trace()) {
        r.led.push_back(change.at);
    }
    r.instructions = c.board->instructions();
    r.now = c.board->now();
    r.stack_peak = c.board->stack_peak_bytes();
    EXPECT_FALSE(c.board->halted()) << c.board->halt_report();
    return r;
}

TEST(FirmwareRun, IsTheSameBitForBitEveryTime)
{
    const RunRecord a = stream_for(700 * kMs);
    const RunRecord b = stream_for(700 * kMs);
    ASSERT_GT(a.port.size(), 66u * 10);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.led, b.led);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.now, b.now);
    // The watchman saw a real stack: at least one exception frame, and within SRAM's free part.
    EXPECT_GE(a.stack_peak, 32u);
    EXPECT_LT(a.stack_peak, Board::kSramSize - 0x834u);
}

TEST(FirmwareReset, TheWholeBoardResetsAndTheHostSeesTheDeviceLeaveAndComeBack)
{
    sim::Board board(KORVANA_ELF);
    sim::UsbHost host(board, board.usb());
    const auto configured = [&] { return host.state() == sim::UsbHost::State::Configured; };
    ASSERT_EQ(board.run_until(configured, 2'000'000'000), sim::Stop::Condition);
    board.reset(); // what SYSRESETREQ does
    EXPECT_EQ(host.state(), sim::UsbHost::State::Detached);
    EXPECT_FALSE(board.usb().attached());
    EXPECT_EQ(board.core_hz(), 12'000'000u) << "the clocks are back at their reset state";
    ASSERT_EQ(board.run_until(configured, 2'000'000'000), sim::Stop::Condition)
        << board.halt_report();
    EXPECT_EQ(board.core_hz(), 48'000'000u);
}

} // namespace
