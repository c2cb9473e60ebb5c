// Peripheral models against the register behaviour the firmware relies on: the interrupt
// controller's pending latch, the GPIO block's write-only registers, the PLLs' inputs, and the
// UART's holding register and overrun without its FIFO, and the counter holding its match value.
#include "fake_machine.h"
#include "sim/models/counter_timer.h"
#include "sim/models/gpio.h"
#include "sim/core/nvic.h"
#include "sim/models/system_control.h"
#include "sim/models/uart.h"
#include "sim/models/uart_line.h"

#include <gtest/gtest.h>

namespace {

using sim::testing::FakeMachine;

constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280;

class InterruptControllerModel : public ::testing::Test {
protected:
    FakeMachine machine;
    sim::InterruptController nvic{machine, sim::memory_map::kSystemControlSpace, [] {}};
};

TEST_F(InterruptControllerModel, EnableRegistersReadBackTheEnabledSet)
{
    nvic.write(ISER, 1u << 16 | 1u << 17, 4);
    nvic.write(ISER, 1u << 22, 4);
    EXPECT_EQ(nvic.read(ISER, 4), 1u << 16 | 1u << 17 | 1u << 22);
    nvic.write(ICER, 1u << 17, 4); // 0 bits leave the others enabled
    EXPECT_EQ(nvic.read(ICER, 4), 1u << 16 | 1u << 22);
    EXPECT_TRUE(machine.faults.empty());
}

TEST_F(InterruptControllerModel, RequestThatDropsBeforeItIsTakenStaysPending)
{
    nvic.set_line(21, true);
    nvic.set_line(21, false); // e.g. the UART source cleared while its interrupt was masked
    EXPECT_EQ(nvic.read(ISPR, 4), 1u << 21);
    nvic.write(ISER, 1u << 21, 4);
    EXPECT_EQ(nvic.next(), 21);
    nvic.take(21);
    EXPECT_EQ(nvic.read(ISPR, 4), 0u);
}

TEST_F(InterruptControllerModel, RequestRisingWhileItsHandlerRunsIsTakenAgain)
{
    nvic.write(ISER, 1u << 16, 4);
    nvic.set_line(16, true);
    nvic.take(16);
    nvic.set_line(16, false); // the handler clears the flag...
    nvic.set_line(16, true);  // ...the next match sets it...
    nvic.set_line(16, false); // ...and the same handler run clears it again
    nvic.finish(16);
    EXPECT_EQ(nvic.next(), 16);
}

TEST_F(InterruptControllerModel, ClearPendingLeavesAHeldLinePending)
{
    nvic.set_line(22, true);
    nvic.set_line(17, true);
    nvic.set_line(17, false);
    nvic.write(ICPR, 1u << 22 | 1u << 17, 4);
    EXPECT_EQ(nvic.read(ICPR, 4), 1u << 22) << "line 22 is still held up, line 17 was only latched";
}

class GpioModel : public ::testing::Test {
protected:
    FakeMachine machine;
    sim::Gpio gpio{machine, sim::memory_map::kGpio, 0, 7};
};

TEST_F(GpioModel, SetAndClearDriveOnlyTheOneBitsAndCannotBeRead)
{
    gpio.write(0x2000, 0x83, 4);
    gpio.write(0x2200, 0x81, 4);
    gpio.write(0x2280, 0x80, 4);
    EXPECT_EQ(gpio.latch(0), 0x01u);
    EXPECT_EQ(gpio.read(0x2000, 4), 0x83u);
    EXPECT_TRUE(machine.faults.empty());
    for (const std::uint32_t write_only : {0x2200u, 0x2280u, 0x2204u}) {
        machine.faults.clear();
        gpio.read(write_only, 4);
        EXPECT_EQ(machine.faults.size(), 1u) << std::hex << write_only;
    }
}

TEST(SystemControlInputs, PllOnTheInternalOscillatorKeepsItsLockWhenTheCrystalStarts)
{
    using sim::SystemControl;
    FakeMachine machine;
    SystemControl sysctl{machine, sim::memory_map::kSystemControl, [] {}};
    auto write = [&](std::uint32_t offset, std::uint32_t value) { sysctl.write(offset, value, 4); };
    write(SystemControl::SYSPLLCTRL, 0x23); // input select 0: the internal oscillator
    write(SystemControl::PDRUNCFG, SystemControl::kPdrunReset & ~SystemControl::SYSPLL_PD);
    machine.advance_ns(SystemControl::kPllLockNs + 1000);
    write(SystemControl::MAINCLKSEL, 3);
    write(SystemControl::MAINCLKUEN, 1);
    ASSERT_EQ(sysctl.core_hz(), 48'000'000u);

    write(SystemControl::PDRUNCFG,
          sysctl.read(SystemControl::PDRUNCFG, 4) & ~SystemControl::SYSOSC_PD);
    machine.advance_ns(SystemControl::kOscillatorStartNs + 1000);
    EXPECT_EQ(sysctl.read(SystemControl::SYSPLLSTAT, 4), 1u);
    EXPECT_EQ(sysctl.core_hz(), 48'000'000u);
    EXPECT_TRUE(machine.faults.empty()) << machine.faults.front();
}

// With a prescaler of 9 one counter tick is 10 cycles, so the tick that holds the match value
// before the reset is visible.
TEST(CounterTimerMatch, CounterHoldsTheMatchValueForOneTickThenRestartsAtZero)
{
    using sim::CounterTimer;
    FakeMachine machine;
    CounterTimer timer{machine, sim::memory_map::kTimer0};
    auto cycles = [&](std::uint64_t n) {
        machine.advance_ns((n * 1000 + 47) / 48);
    }; // 48 cycles per us
    timer.write(CounterTimer::PR, 9, 4);
    timer.write(CounterTimer::MR0, 5, 4);
    timer.write(CounterTimer::MCR, 3, 4);
    timer.write(CounterTimer::TCR, 1, 4);
    cycles(55);
    ASSERT_EQ(machine.now(), 55u);
    EXPECT_EQ(timer.read(CounterTimer::TC, 4), 5u);
    EXPECT_EQ(timer.read(CounterTimer::PC, 4), 5u);
    EXPECT_EQ(timer.read(CounterTimer::IR, 4), 1u);
    cycles(10);
    EXPECT_EQ(timer.read(CounterTimer::TC, 4), 0u);
    EXPECT_EQ(timer.read(CounterTimer::PC, 4), 5u);
    cycles(45); // (MR0 + 1) x (PR + 1) = 60 cycles after the first match
    EXPECT_EQ(timer.matches(0), 2u);
    EXPECT_TRUE(machine.faults.empty());
}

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
    sim::Uart uart{machine, sim::memory_map::kUart, line, [] { return true; },
                   [] { return 48'000'000u; }};
};

TEST_F(UartRegisters, HoldingRegisterEmptiesAsItsByteStartsShiftingOut)
{
    program(0x07);
    uart.write(sim::Uart::IER, 0x02, 4);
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
    line.send(chars, sim::UartFormat{115200}, 0);
    uart.line_changed();
    machine.advance_ns(line.busy_until() + 1000);
    EXPECT_EQ(uart.read(sim::Uart::LSR, 4) & (sim::Uart::OE | sim::Uart::RDR),
              sim::Uart::OE | sim::Uart::RDR);
    EXPECT_EQ(uart.read(sim::Uart::RBR, 4), static_cast<std::uint32_t>('b'));
    EXPECT_EQ(uart.read(sim::Uart::LSR, 4) & sim::Uart::RDR, 0u);
}

} // namespace
