// Peripheral models against the register behaviour the firmware relies on: the interrupt
// controller's pending latch, the GPIO block's write-only registers, and the PLLs' inputs.
#include "fake_machine.h"
#include "sim/gpio.h"
#include "sim/nvic.h"
#include "sim/system_control.h"

#include <gtest/gtest.h>

namespace {

using sim::testing::FakeMachine;

// The first of each pair sets the bits written as 1 and the second clears them; both read back the
// same state, so the tests read through either.
constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280;

class InterruptControllerModel : public ::testing::Test {
protected:
    FakeMachine machine;
    // Declared after machine because members are built in order and the controller takes machine
    // when it is constructed. The callback is empty: the tests ask next() directly.
    sim::InterruptController nvic{machine, [] {}};
};

TEST_F(InterruptControllerModel, EnableRegistersReadBackTheEnabledSet) {
    nvic.write(ISER, 1u << 16 | 1u << 17, 4);
    nvic.write(ISER, 1u << 22, 4);
    // A write that replaced the register would leave only bit 22 here.
    EXPECT_EQ(nvic.read(ISER, 4), 1u << 16 | 1u << 17 | 1u << 22);
    nvic.write(ICER, 1u << 17, 4); // 0 bits leave the others enabled
    EXPECT_EQ(nvic.read(ICER, 4), 1u << 16 | 1u << 22);
    EXPECT_TRUE(machine.faults.empty());
}

TEST_F(InterruptControllerModel, RequestThatDropsBeforeItIsTakenStaysPending) {
    nvic.set_line(21, true);
    nvic.set_line(21, false); // e.g. the UART source cleared while its interrupt was masked
    EXPECT_EQ(nvic.read(ISPR, 4), 1u << 21);
    nvic.write(ISER, 1u << 21, 4);
    EXPECT_EQ(nvic.next(), 21);
    nvic.take(21);
    // Taking the interrupt clears the latch, and the line is already low, so nothing sets it
    // again.
    EXPECT_EQ(nvic.read(ISPR, 4), 0u);
}

TEST_F(InterruptControllerModel, RequestRisingWhileItsHandlerRunsIsTakenAgain) {
    nvic.write(ISER, 1u << 16, 4);
    nvic.set_line(16, true);
    nvic.take(16);
    nvic.set_line(16, false); // the handler clears the flag...
    nvic.set_line(16, true);  // ...the next match sets it...
    nvic.set_line(16, false); // ...and the same handler run clears it again
    // The line is low by now, so a model that looked only at its level here would lose the second
    // request.
    nvic.finish(16);
    EXPECT_EQ(nvic.next(), 16);
}

TEST_F(InterruptControllerModel, ClearPendingLeavesAHeldLinePending) {
    nvic.set_line(22, true);
    nvic.set_line(17, true);
    nvic.set_line(17, false);
    nvic.write(ICPR, 1u << 22 | 1u << 17, 4);
    EXPECT_EQ(nvic.read(ICPR, 4), 1u << 22) << "line 22 is still held up, line 17 was only latched";
}

class GpioModel : public ::testing::Test {
protected:
    FakeMachine machine;
    sim::Gpio gpio{machine, 0, 7};
};

TEST_F(GpioModel, SetAndClearDriveOnlyTheOneBitsAndCannotBeRead) {
    gpio.write(0x2000, 0x83, 4);
    gpio.write(0x2200, 0x81, 4);
    // 0x81 set bits 0 and 7; this clears bit 7 alone, which leaves 0x01.
    gpio.write(0x2280, 0x80, 4);
    EXPECT_EQ(gpio.latch(0), 0x01u);
    EXPECT_EQ(gpio.read(0x2000, 4), 0x83u);
    EXPECT_TRUE(machine.faults.empty());
    for (const std::uint32_t write_only : {0x2200u, 0x2280u, 0x2204u}) {
        // Emptied on each pass so that the count of 1 belongs to this address alone.
        machine.faults.clear();
        gpio.read(write_only, 4);
        EXPECT_EQ(machine.faults.size(), 1u) << std::hex << write_only;
    }
}

TEST(SystemControlInputs, PllOnTheInternalOscillatorKeepsItsLockWhenTheCrystalStarts) {
    using sim::SystemControl;
    FakeMachine machine;
    SystemControl sysctl{machine, [] {}};
    auto write = [&](std::uint32_t offset, std::uint32_t value) { sysctl.write(offset, value, 4); };
    write(SystemControl::SYSPLLCTRL, 0x23); // input select 0: the internal oscillator
    // A cleared bit powers its block, so starting from the reset value changes the PLL alone.
    write(SystemControl::PDRUNCFG, SystemControl::kPdrunReset & ~SystemControl::SYSPLL_PD);
    machine.advance_ns(SystemControl::kPllLockNs + 1000);
    write(SystemControl::MAINCLKSEL, 3);
    write(SystemControl::MAINCLKUEN, 1);
    ASSERT_EQ(sysctl.core_hz(), 48'000'000u);

    // Read, then written back, so the PLL's own power bit stays clear while the crystal is
    // started.
    write(SystemControl::PDRUNCFG, sysctl.read(SystemControl::PDRUNCFG, 4) & ~SystemControl::SYSOSC_PD);
    machine.advance_ns(SystemControl::kOscillatorStartNs + 1000);
    EXPECT_EQ(sysctl.read(SystemControl::SYSPLLSTAT, 4), 1u);
    EXPECT_EQ(sysctl.core_hz(), 48'000'000u);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(machine.faults.empty()) << machine.faults.front();
}

} // namespace
