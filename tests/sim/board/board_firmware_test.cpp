// The Korvana image on the virtual board, seen where the board shows it: memory at reset, the
// clocks, the timers, the LED pin and the UART, with nobody on the cable (the runs with a host
// are in tests/sim/usbhost).
#include "sim/board/board.h"
#include "sim/models/usb_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace {

using sim::Board;
using sim::BoardOptions;
using sim::Stop;

std::unique_ptr<Board> boot()
{
    return std::make_unique<Board>(KORVANA_ELF, BoardOptions{true});
}

constexpr std::uint64_t kMs = 1'000'000;

TEST(FirmwareStart, MemoryIsInitialisedBeforeTheClocks)
{
    auto board = boot();
    ASSERT_EQ(board->run_to("SystemInit"), Stop::Condition) << board->halt_report();
    const std::uint32_t bss = board->address_of("_bss");
    const std::uint32_t ebss = board->address_of("_ebss");
    std::uint32_t nonzero = 0;
    for (std::uint32_t a = bss; a < ebss; a += 4) {
        nonzero += board->read32(a) != 0;
    }
    EXPECT_EQ(nonzero, 0u) << "zero-initialised data not cleared";
    // The initialised data: 9600 bit/s, 1 stop bit, no parity, 8 data bits; endpoint idle; 48 MHz.
    const auto coding = board->read_bytes(board->address_of("CDC_LineCoding"), 7);
    EXPECT_EQ(coding, (std::vector<std::uint8_t>{0x80, 0x25, 0x00, 0x00, 0, 0, 8}));
    EXPECT_EQ(board->read16(board->address_of("CDC_DepInEmpty")), 1u);
    EXPECT_EQ(board->read_symbol32("SystemCoreClock"), 48'000'000u);
    // Nothing beyond bss was touched, and the empty USB RAM entries left USB RAM alone.
    EXPECT_EQ(board->read32(ebss + 4), Board::kUnwritten);
    EXPECT_EQ(board->read32(Board::kUsbRam), Board::kUnwritten);
    EXPECT_EQ(board->core_hz(), 12'000'000u);
}

TEST(FirmwareImage, KeepsSlot7AtZeroAndItsChecksummedCopyAddsUpToZero)
{
    EXPECT_NE(sim::Board(KORVANA_ELF).vector_checksum(), 0u);
    const auto copy =
        std::filesystem::path(KORVANA_ELF).replace_filename("Korvana-checksummed.bin");
    std::ifstream in(copy, std::ios::binary);
    ASSERT_TRUE(in) << copy;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(bytes.size(), 32u);
    std::uint32_t sum = 0;
    for (unsigned slot = 0; slot < 8; ++slot) {
        std::uint32_t word;
        std::memcpy(&word, bytes.data() + 4 * slot, 4);
        sum += word;
    }
    EXPECT_EQ(sum, 0u);
}

TEST(FirmwareStart, ClocksComeUpAt48MHzForCoreAndUsb)
{
    auto board = boot();
    ASSERT_EQ(board->run_to("main"), Stop::Condition) << board->halt_report();
    EXPECT_EQ(board->core_hz(), 48'000'000u);
    EXPECT_EQ(board->usb_clock_hz(), 48'000'000u);
    // The PLL lock and the oscillator start took real time at 12 MHz.
    EXPECT_GT(board->ns_now(), sim::SystemControl::kPllLockNs);
    ASSERT_EQ(board->run_for_ns(kMs), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read_symbol32("SystemCoreClock"), 48'000'000u);
    EXPECT_TRUE(board->faults().empty());
}

TEST(FirmwareTimers, BothTimersInterrupt32000TimesASecond)
{
    auto board = boot();
    ASSERT_EQ(board->run_for_ns(10 * kMs), Stop::Reached) << board->halt_report();
    const auto t0 = board->interrupt_count(16);
    const auto t1 = board->interrupt_count(17);
    ASSERT_EQ(board->run_for_ns(100 * kMs), Stop::Reached) << board->halt_report();
    EXPECT_NEAR(static_cast<double>(board->interrupt_count(16) - t0), 3200.0, 1.0);
    EXPECT_NEAR(static_cast<double>(board->interrupt_count(17) - t1), 3200.0, 1.0);
    // Match value + 1 core cycles per period.
    EXPECT_EQ(board->timer(0).read(sim::CounterTimer::MR0, 4), 1499u);
}

TEST(FirmwareLed, HeldHighWhileNobodyConfiguresTheDevice)
{
    auto board = boot();
    ASSERT_EQ(board->run_for_ns(700 * kMs), Stop::Reached) << board->halt_report();
    EXPECT_TRUE(board->led());
    // Low once as the pin becomes an output, then high for good.
    ASSERT_EQ(board->led_trace().size(), 2u);
    EXPECT_FALSE(board->led_trace()[0].high);
    EXPECT_TRUE(board->led_trace()[1].high);
    EXPECT_LT(board->led_trace()[1].ns, 5 * kMs);
}

// The receive ring of the UART driver, for what the USB side would carry on.
struct ReceiveRing {
    std::vector<std::uint8_t> data;
    std::uint32_t written;
};

ReceiveRing receive_ring(Board& board)
{
    const std::uint32_t ring = board.address_of("ser_in");
    return ReceiveRing{board.read_bytes(ring, 128), board.read32(ring + 128)};
}

TEST(FirmwareUart, DefaultLineCodingProgramsTheDivisorAndFormat)
{
    auto board = boot();
    ASSERT_EQ(board->run_for_ns(5 * kMs), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->uart().divisor(), 312u);
    EXPECT_EQ(board->uart().line_control(), 0x03u);
    EXPECT_EQ(board->uart().fractional_divider(), 0u);
    EXPECT_NEAR(board->uart().baud(), 9615.4, 0.1);
}

TEST(FirmwareUart, BytesAtTheProgrammedRateArriveInTheReceiveRing)
{
    auto board = boot();
    ASSERT_EQ(board->run_for_ns(5 * kMs), Stop::Reached) << board->halt_report();
    board->uart_send("Korvana", sim::UartFormat{9600});
    ASSERT_EQ(board->run_for_ns(10 * kMs), Stop::Reached) << board->halt_report();
    const auto ring = receive_ring(*board);
    ASSERT_EQ(ring.written, 7u);
    EXPECT_EQ(std::string(ring.data.begin(), ring.data.begin() + 7), "Korvana");
    EXPECT_EQ(board->read16(board->address_of("ser_lineState")), 0u);
}

// What the receiver makes of a line that does not match its programming, and what the driver
// latches of it for the serial state.
struct LineFault {
    const char* name;
    const char* what;
    std::function<void(Board&)> send;
    std::uint64_t sim::Uart::Errors::*count;
    std::uint16_t line_state_bit; // LSR bit the driver's latch must hold
};

class FirmwareUartErrors : public ::testing::TestWithParam<LineFault> {};

TEST_P(FirmwareUartErrors, AreSeenByTheReceiverAndTheDataStillFlows)
{
    auto board = boot();
    ASSERT_EQ(board->run_for_ns(5 * kMs), Stop::Reached) << board->halt_report();
    GetParam().send(*board);
    ASSERT_EQ(board->run_for_ns(20 * kMs), Stop::Reached) << board->halt_report();
    EXPECT_GE(board->uart().errors().*GetParam().count, 1u) << GetParam().what;
    EXPECT_NE(board->read16(board->address_of("ser_lineState")) & GetParam().line_state_bit, 0u)
        << GetParam().what;
    // The receiver recovers: a byte at the right rate afterwards arrives intact.
    const std::uint32_t before = receive_ring(*board).written;
    board->uart_send("k", sim::UartFormat{9600});
    ASSERT_EQ(board->run_for_ns(5 * kMs), Stop::Reached) << board->halt_report();
    const auto ring = receive_ring(*board);
    ASSERT_EQ(ring.written, before + 1) << GetParam().what;
    EXPECT_EQ(ring.data[before % 128], 'k') << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Line, FirmwareUartErrors,
    ::testing::Values(LineFault{"HalfRate", "a byte at half the rate",
                                [](Board& b) {
                                    b.uart_send(std::string_view("\x01", 1), sim::UartFormat{4800});
                                },
                                &sim::Uart::Errors::framing, 0x08},
                      LineFault{"LowStopBit", "a stop bit sent low",
                                [](Board& b) {
                                    const sim::UartChar c{0x55, false, true};
                                    b.uart_send(std::span(&c, 1), sim::UartFormat{9600});
                                },
                                &sim::Uart::Errors::framing, 0x08},
                      LineFault{"Break", "a break of 5 ms", [](Board& b) { b.uart_break(5 * kMs); },
                                &sim::Uart::Errors::breaks, 0x10}),
    [](const ::testing::TestParamInfo<LineFault>& p) { return std::string(p.param.name); });

} // namespace
