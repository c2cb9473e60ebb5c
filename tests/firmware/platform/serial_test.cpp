// UART driver against a modelled 16550-style UART, pin configuration block and NVIC.
#include <gtest/gtest.h>

#include <string>

#include "device.h"
#include "fake_board.h"
#include "serial.h"

namespace {

constexpr std::uint32_t kLcr = 0x0C, kFcr = 0x08, kFdr = 0x28;
// Pin n of port 0 has its configuration word at 4 * n: 18 * 4 = 0x48.
constexpr std::uint32_t kPio0_18 = 0x48, kPio0_19 = 0x4C;
constexpr std::uint32_t kUartIrqBit = 1u << 21;

class Serial : public ::testing::Test {
protected:
    // The order matters to the tests: ser_InitPort derives the divisor from SystemCoreClock and
    // the UART clock divider, and ser_OpenPort sets that divider to 1.
    void SetUp() override
    {
        SystemCoreClock = 48000000;
        ser_OpenPort();
    }

    // One UART interrupt that finds `bytes` in the receive FIFO.
    void receive(std::string const& bytes)
    {
        uart.rx.insert(uart.rx.end(), bytes.begin(), bytes.end());
        uart.iir = 0x04; // received data available
        UART_IRQHandler();
    }

    int avail()
    {
        // No test expects -1, so a call that stores nothing makes the comparison fail.
        int n = -1;
        ser_AvailChar(&n);
        return n;
    }

    std::string read(int n)
    {
        // The string is sized beforehand because ser_Read stores straight into its buffer.
        std::string out(static_cast<std::size_t>(n), '\0');
        EXPECT_EQ(ser_Read(out.data(), &n), n);
        return out;
    }

    fake::Board board;
    fake::Uart& uart = board.model<fake::Uart>(UART_BASE);
    fake::Block& iocon = board.block(IOCON_BASE);
    fake::Block& syscon = board.block(SYSCON_BASE);
    fake::Nvic& nvic = board.model<fake::Nvic>(NVIC_BASE);
};

// One line setting and the register values it must produce. Parity codes 0 to 4 are none, odd,
// even, mark and space; stop codes 0, 1 and 2 are 1, 1.5 and 2 stop bits. Seven bits, even, two
// stop gives 0x02 | 0x04 | 0x08 | 0x10 = 0x1E.
struct LineCase {
    const char* name;
    std::uint32_t baud, databits, parity, stopbits;
    std::uint32_t lcr; // with DLAB clear
    // Clock / (16 * baud), rounded down: 48000000 / (16 * 9600) = 312.5 gives 312.
    std::uint32_t divisor;
    std::uint32_t fcr = 7; // FIFOs on and reset, receive trigger at 1 character
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(LineCase const& c, std::ostream* os)
{
    *os << c.name;
}

class InitPort : public Serial, public ::testing::WithParamInterface<LineCase> {};

TEST_P(InitPort, ProgramsFormatAndDivisor)
{
    LineCase const& c = GetParam();
    // Drops what SetUp logged, so that the exact comparison below sees the stores of ser_InitPort
    // alone.
    uart.clear_writes();
    ser_InitPort(c.baud, c.databits, c.parity, c.stopbits);

    // In a 16550 the divisor latches share their addresses with the data and interrupt enable
    // registers, and DLAB selects between them. Leaving it set would send later data accesses to
    // the divisor.
    std::vector<fake::Write> const lcr_writes = {{kLcr, 0x80 | c.lcr}, {kLcr, c.lcr}};
    EXPECT_EQ(uart.writes_to(kLcr), lcr_writes) << "divisor written with DLAB set, then cleared";
    // The divisor is split over two byte registers: 312 is 0x138, so 0x38 goes to the low latch
    // and 0x01 to the high one.
    EXPECT_EQ(uart.dll, c.divisor & 0xFFu);
    EXPECT_EQ(uart.dlm, (c.divisor >> 8) & 0xFFu);
    // With the fractional divider at zero the rate depends on the integer divisor alone.
    EXPECT_EQ(uart.reg(kFdr), 0u);
    // Bit 0 enables the receive interrupt and bit 1 the transmitter-empty interrupt.
    EXPECT_EQ(uart.ier, 3u);
    EXPECT_EQ(uart.reg(kFcr), c.fcr);
    EXPECT_EQ(ser_txRestart, 1u);
    EXPECT_TRUE(nvic.enabled & kUartIrqBit);
}

// The receive trigger follows the character time, divisor * 16 * bits per character. 428571 baud
// gives 7 * 16 * 10 = 1120 cycles, under 1200, so the trigger is 8 (0x87); 375000 baud gives 8 *
// 160 = 1280 and keeps the trigger at 1. At 45 baud the divisor 66666 does not fit in 16 bits, and
// 1130 remains.
INSTANTIATE_TEST_SUITE_P(
    LineCoding, InitPort,
    ::testing::Values(LineCase{"Default9600_8N1", 9600, 8, 0, 0, 0x03, 312},
                      LineCase{"Rate115200", 115200, 8, 0, 0, 0x03, 26},
                      LineCase{"SevenEvenTwoStop", 9600, 7, 2, 2, 0x1E, 312},
                      LineCase{"FiveOddOneAndHalf", 9600, 5, 1, 1, 0x0C, 312},
                      LineCase{"SixMark", 9600, 6, 3, 0, 0x29, 312},
                      LineCase{"SpaceParity", 9600, 8, 4, 0, 0x3B, 312},
                      LineCase{"ParityCode5IsNone", 9600, 8, 5, 0, 0x03, 312},
                      LineCase{"SixteenDataBitsFallBackTo8", 9600, 16, 0, 0, 0x03, 312},
                      LineCase{"StopCode3IsOne", 9600, 8, 0, 3, 0x03, 312},
                      LineCase{"RateZeroGivesDivisorZero", 0, 8, 0, 0, 0x03, 0, 0x87},
                      LineCase{"RateAbove3MGivesZero", 3000001, 8, 0, 0, 0x03, 0, 0x87},
                      // Characters under 1200 cycles: a request for 8 or at the time-out.
                      // Divisor 1 is not run: 3 Mbit/s runs at 1.5 (divisor 2), as 1.5 does.
                      LineCase{"Rate3MRunsAtDivisorTwo", 3000000, 8, 0, 0, 0x03, 2, 0x87},
                      LineCase{"Rate1_5MGivesTwo", 1500000, 8, 0, 0, 0x03, 2, 0x87},
                      LineCase{"Rate3M5BitsTriggersAt8", 3000000, 5, 0, 0, 0x00, 2, 0x87},
                      LineCase{"Rate428K8N1TriggersAt8", 428571, 8, 0, 0, 0x03, 7, 0x87},
                      LineCase{"Rate375K8N1TriggersAt1", 375000, 8, 0, 0, 0x03, 8},
                      LineCase{"Rate45KeepsLow16Bits", 45, 8, 0, 0, 0x03, 66666 & 0xFFFF}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST_F(Serial, ClockDividerZeroGivesDivisorZero)
{
    // Overrides the 1 that ser_OpenPort stored in SetUp. The driver must not divide by this zero.
    syscon.reg(0x098) = 0; // UARTCLKDIV
    ser_InitPort(9600, 8, 0, 0);
    EXPECT_EQ(uart.dll, 0u);
    EXPECT_EQ(uart.dlm, 0u);
}

TEST_F(Serial, OpenSelectsUartPinsAndClockClosedReleasesThem)
{
    // The low three bits select the pin function and the rest must be kept: 0xD2 and 0xD7 both
    // become 0xD1 on opening and 0xD0 on closing.
    iocon.reg(kPio0_18) = 0xD2;
    iocon.reg(kPio0_19) = 0xD7;
    syscon.reg(0x080) = 0x485F;
    // Bit 0 stands for some other interrupt, which opening and closing the port must leave
    // enabled.
    nvic.enabled = kUartIrqBit | 1u;
    ser_OpenPort();
    EXPECT_EQ(iocon.reg(kPio0_18), 0xD1u);
    EXPECT_EQ(iocon.reg(kPio0_19), 0xD1u);
    EXPECT_EQ(syscon.reg(0x080), 0x485Fu | 0x1000u);
    EXPECT_EQ(syscon.reg(0x098), 1u);
    EXPECT_EQ(nvic.enabled, 1u) << "UART interrupt masked while the port is set up";

    // This enables the UART interrupt again, so the NVIC check after closing shows that
    // ser_ClosePort masks it.
    ser_InitPort(9600, 8, 0, 0);
    std::uint32_t const lcr = uart.reg(kLcr);
    ser_ClosePort();
    EXPECT_EQ(iocon.reg(kPio0_18), 0xD0u);
    EXPECT_EQ(iocon.reg(kPio0_19), 0xD0u);
    EXPECT_EQ(uart.ier, 0u);
    EXPECT_EQ(nvic.enabled, 1u);
    EXPECT_EQ(uart.reg(kLcr), lcr) << "line control left as it was";
}

TEST_F(Serial, ReceiveRingCountsModulo128)
{
    ser_InitPort(9600, 8, 0, 0);
    receive(std::string(127, 'a'));
    EXPECT_EQ(avail(), 127);
    // The fill level is the distance between the ring positions modulo 128, so a full ring looks
    // like an empty one.
    receive("b");
    EXPECT_EQ(avail(), 0) << "128 unread bytes read as 0";
    // 130 unread bytes count as 130 - 128 = 2. The two new bytes have overwritten the two oldest
    // slots, which are the next to be read.
    receive("yz");
    EXPECT_EQ(avail(), 2);
    EXPECT_EQ(read(2), "yz") << "the newest bytes";
    EXPECT_EQ(avail(), 0);
}

TEST_F(Serial, InterruptDrainsTheWholeFifoAndReadTakesInOrder)
{
    ser_InitPort(9600, 8, 0, 0);
    receive("hello");
    EXPECT_TRUE(uart.rx.empty());
    EXPECT_EQ(avail(), 5);
    EXPECT_EQ(read(3), "hel");
    EXPECT_EQ(avail(), 2);
    uart.rx.push_back('!');
    // The time-out reports bytes that wait below the trigger level, so it must drain the FIFO just
    // as the data interrupt does.
    uart.iir = 0x0C; // character time-out
    UART_IRQHandler();
    // "lo" is left over from the first interrupt and "!" came with the second: the read position
    // carries on across both.
    EXPECT_EQ(read(3), "lo!");
}

TEST_F(Serial, ReinitialisationDiscardsUnreadBytes)
{
    ser_InitPort(9600, 8, 0, 0);
    receive("abc");
    ser_InitPort(115200, 8, 0, 0);
    EXPECT_EQ(avail(), 0);
    // The new byte must be the first one read, which shows that the read and write positions were
    // reset together.
    receive("d");
    EXPECT_EQ(read(1), "d");
}

TEST_F(Serial, LineStatusIsLatchedByTheInterruptAndClearedByReading)
{
    ser_InitPort(9600, 8, 0, 0);
    // The interrupt's last LSR read latches the error bits (and clears them in the UART).
    uart.line_errors = UART_LSR_BI;
    // No data is waiting on this interrupt, so the break can reach the latch only through the
    // handler's own status read.
    uart.iir = 0x02;
    UART_IRQHandler();
    // Starting from all ones shows that the call stores all 16 bits.
    std::uint16_t state = 0xFFFF;
    ser_LineState(&state);
    EXPECT_EQ(state, 0x10u);
    ser_LineState(&state);
    EXPECT_EQ(state, 0u);

    uart.line_errors = UART_LSR_OE | UART_LSR_FE;
    UART_IRQHandler();
    // Accumulating would give 0x02 | 0x08 | 0x04 = 0x0E; replacing leaves the parity bit, 0x04.
    uart.line_errors = UART_LSR_PE;
    UART_IRQHandler();
    ser_LineState(&state);
    EXPECT_EQ(state, UART_LSR_PE) << "the latch is replaced, not accumulated";
}

TEST_F(Serial, ErrorsOfBytesDrainedInTheSameInterruptReachTheLatch)
{
    // A break arrives with its zero byte: the LSR read that sees the byte also reports (and
    // clears) the break, before the interrupt's last read.
    ser_InitPort(9600, 8, 0, 0);
    uart.line_errors = UART_LSR_BI;
    receive(std::string(1, '\0'));
    std::uint16_t state = 0;
    ser_LineState(&state);
    EXPECT_EQ(state, 0x10u);
    // The zero byte of a break is still delivered as data. The explicit length is needed because a
    // plain literal would end at the zero.
    EXPECT_EQ(read(1), std::string(1, '\0'));

    receive("x"); // the next interrupt replaces the latch
    ser_LineState(&state);
    EXPECT_EQ(state, 0u);
}

TEST_F(Serial, TransmitEmptyWithNothingQueuedSendsNothing)
{
    ser_InitPort(9600, 8, 0, 0);
    uart.iir = 0x02; // transmit holding register empty
    UART_IRQHandler();
    EXPECT_TRUE(uart.tx.empty());
    // The flag must still be 1, the value ser_InitPort gave it, since this interrupt started no
    // transmission.
    EXPECT_EQ(ser_txRestart, 1u);
}

} // namespace
