// The UART model on its own: frame formats, parity, overrun, FIFO reset and interrupt
// identification, driven through its registers with the wire built bit by bit; the holding
// register and overrun without the FIFO.
#include "fake_machine.h"
#include "sim/models/uart.h"
#include "sim/models/uart_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::Uart;
using sim::testing::FakeMachine;

// The tests set the frame format through program(), put characters on the line with send() and
// read the result from the registers or with drain(). The model refers to the machine and the
// line, which are therefore declared before it, and asks the two callbacks for the pin routing and
// the clock, so a test can change routed at any point.
class UartModel : public ::testing::Test {
protected:
    // 48 MHz UART clock; `lcr` without DLAB; divisor for the rate.
    void program(std::uint32_t lcr, std::uint32_t divisor)
    {
        // 0x80 is DLAB: while it is set, the RBR and IER addresses reach the low and high divisor
        // bytes. It has to be cleared again before data or interrupt enables can be accessed.
        uart.write(Uart::LCR, 0x80 | lcr, 4);
        uart.write(Uart::RBR, divisor & 0xFF, 4);
        uart.write(Uart::IER, divisor >> 8, 4);
        uart.write(Uart::LCR, lcr, 4);
        uart.write(Uart::IIR, 0x07, 4); // FCR: FIFOs on and reset
    }
    void send(const std::vector<sim::UartChar>& chars, const sim::UartFormat& f)
    {
        // Frames start at the present machine time, and the model is then told that the line has
        // changed. busy_until() is a point in time, so the present time is subtracted to get the
        // wait; the extra 1000 ns carry it past the last frame.
        line.send(chars, f, machine.ns_at(machine.now()));
        uart.line_changed();
        machine.advance_ns(line.busy_until() - machine.ns_at(machine.now()) + 1000);
    }
    std::string drain()
    {
        std::string bytes;
        // Each pass reads LSR, which also clears its error flags, so a test that wants those must
        // look before draining.
        while (uart.read(Uart::LSR, 4) & Uart::RDR) {
            bytes += static_cast<char>(uart.read(Uart::RBR, 4));
        }
        return bytes;
    }

    FakeMachine machine;
    sim::UartLine line;
    bool routed = true;
    Uart uart{machine, sim::testing::test_block("UART", 21), line, [this] { return routed; },
              [] { return 48'000'000u; }};
};

TEST_F(UartModel, SevenBitsEvenParityFlagsOnlyTheSpoiledCharacter)
{
    // 48 MHz / (16 x 312) = 9615 bit/s, close enough to the 9600 on the wire.
    program(0x1A, 312); // 7 data bits, parity on, even
    const sim::UartFormat f{9600, 7, sim::Parity::Even, 1};
    send({{0x41}}, f);
    EXPECT_EQ(uart.read(Uart::LSR, 4) & (Uart::PE | Uart::FE), 0u);
    EXPECT_EQ(uart.read(Uart::RBR, 4), 0x41u);
    // The second field spoils the parity; the character is still delivered, with PE set.
    send({{0x42, true}}, f);
    EXPECT_EQ(uart.read(Uart::LSR, 4) & (Uart::PE | Uart::FE), Uart::PE);
    EXPECT_EQ(uart.read(Uart::RBR, 4), 0x42u);
    // Reading LSR cleared the error.
    EXPECT_EQ(uart.read(Uart::LSR, 4) & Uart::PE, 0u);
}

TEST_F(UartModel, SeventeenthUnreadCharacterIsAnOverrun)
{
    program(0x03, 26);
    std::vector<sim::UartChar> chars;
    // Seventeen characters, 'a' to 'q', for a FIFO of sixteen: 'q' is the one lost, and the
    // sixteen older ones stay readable.
    for (char c = 'a'; c < 'a' + 17; ++c) {
        chars.push_back({static_cast<std::uint8_t>(c)});
    }
    send(chars, sim::UartFormat{115200});
    EXPECT_NE(uart.read(Uart::LSR, 4) & Uart::OE, 0u);
    EXPECT_EQ(drain(), "abcdefghijklmnop");
}

TEST_F(UartModel, ReceiveFifoResetDropsWhatWasReceived)
{
    program(0x03, 26);
    send({{'x'}, {'y'}}, sim::UartFormat{115200});
    // Bit 0 has to be written along with the reset bit, or the FIFOs would be switched off.
    uart.write(Uart::IIR, 0x03, 4); // FCR: FIFOs on, receive FIFO reset
    EXPECT_EQ(uart.read(Uart::LSR, 4) & Uart::RDR, 0u);
}

TEST_F(UartModel, InterruptIdentificationFollowsDataAndTransmitterEmpty)
{
    program(0x03, 26);
    // Enables both the received-data and the THRE interrupt, so the IIR values below tell which
    // one is pending.
    uart.write(Uart::IER, 0x03, 4);
    // Transmit holding register empty right after the enable.
    EXPECT_TRUE(machine.irq);
    // The two top bits report the FIFOs as on; the low bits are 2 for THRE, 4 for received data
    // and 1 for nothing pending.
    EXPECT_EQ(uart.read(Uart::IIR, 4), 0xC2u);
    EXPECT_FALSE(machine.irq) << "reading IIR clears the THRE interrupt";
    send({{'z'}}, sim::UartFormat{115200});
    EXPECT_TRUE(machine.irq);
    EXPECT_EQ(uart.read(Uart::IIR, 4), 0xC4u);
    EXPECT_EQ(drain(), "z");
    EXPECT_FALSE(machine.irq);
    EXPECT_EQ(uart.read(Uart::IIR, 4), 0xC1u);
}

TEST_F(UartModel, RateErrorOfTheTruncatedDivisorIsTolerated)
{
    // 48 MHz / 16 / 115200 = 26.04, cut to 26. The rate is 0.16 % too high, which adds up to under
    // 2 % of a bit over a ten-bit frame.
    program(0x03, 26); // 115 385 bit/s
    send({{'O'}, {'K'}}, sim::UartFormat{115200});
    EXPECT_EQ(drain(), "OK");
    EXPECT_EQ(uart.errors().framing, 0u);
}

TEST_F(UartModel, NothingArrivesWhileThePinIsNotTheUarts)
{
    program(0x03, 312);
    routed = false;
    send({{'n'}}, sim::UartFormat{9600});
    EXPECT_EQ(drain(), "");
    routed = true;
    send({{'y'}}, sim::UartFormat{9600});
    // Only 'y' comes out: 'n' was lost, not kept until the pin was routed back.
    EXPECT_EQ(drain(), "y");
}

// Like the fixture above, but the FIFO control value is the test's choice, the format is fixed and
// the pin is permanently routed to the UART.
class UartRegisters : public ::testing::Test {
protected:
    // 115 385 bit/s at a 48 MHz UART clock, 8 data bits, FIFOs as `fcr` sets them.
    void program(std::uint32_t fcr)
    {
        uart.write(sim::Uart::LCR, 0x83, 4);
        uart.write(sim::Uart::RBR, 26, 4);
        uart.write(sim::Uart::IER, 0, 4);
        uart.write(sim::Uart::LCR, 0x03, 4);
        uart.write(sim::Uart::IIR, fcr, 4);
    }

    FakeMachine machine;
    sim::UartLine line;
    sim::Uart uart{machine, sim::testing::test_block("UART", 21), line, [] { return true; },
                   [] { return 48'000'000u; }};
};

TEST_F(UartRegisters, HoldingRegisterEmptiesAsItsByteStartsShiftingOut)
{
    program(0x07);
    uart.write(sim::Uart::IER, 0x02, 4);
    // This read clears the interrupt raised by the enable, so the one seen below must come from
    // the byte leaving the holding register.
    EXPECT_EQ(uart.read(sim::Uart::IIR, 4), 0xC2u);
    uart.write(sim::Uart::RBR, 'T', 4); // THR
    const std::uint32_t lsr = uart.read(sim::Uart::LSR, 4);
    EXPECT_EQ(lsr & (sim::Uart::THRE | sim::Uart::TEMT), sim::Uart::THRE)
        << "shift register busy, holding empty";
    EXPECT_TRUE(machine.irq) << "an empty holding register asks for the next byte";
    machine.advance_ns(10 * 8'667 + 1000); // one 10-bit character at 115 385 bit/s
    EXPECT_NE(uart.read(sim::Uart::LSR, 4) & sim::Uart::TEMT, 0u);
    EXPECT_EQ(uart.transmitted(), std::vector<std::uint8_t>{'T'});
}

TEST_F(UartRegisters, WithoutTheFifoAnUnreadCharacterIsOverwritten)
{
    program(0x00);
    const std::vector<sim::UartChar> chars{{'a'}, {'b'}};
    // The frames start at time 0 and the machine has not advanced yet, so busy_until() serves
    // directly as the wait below.
    line.send(chars, sim::UartFormat{115200}, 0);
    uart.line_changed();
    machine.advance_ns(line.busy_until() + 1000);
    EXPECT_EQ(uart.read(sim::Uart::LSR, 4) & (sim::Uart::OE | sim::Uart::RDR),
              sim::Uart::OE | sim::Uart::RDR);
    // The newer character wins here, whereas a full FIFO keeps the old ones and loses the
    // newcomer.
    EXPECT_EQ(uart.read(sim::Uart::RBR, 4), static_cast<std::uint32_t>('b'));
    EXPECT_EQ(uart.read(sim::Uart::LSR, 4) & sim::Uart::RDR, 0u);
}

} // namespace
