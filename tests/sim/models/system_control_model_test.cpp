// The system control model on its own: oscillator and PLL start-up times, the clock-source
// update handshake, the dividers, the PLLs' inputs, and the misuse it reports.
#include "fake_machine.h"
#include "sim/models/system_control.h"

#include <gtest/gtest.h>

namespace {

using sim::SystemControl;
using sim::testing::FakeMachine;

// Each test gets a fresh model on a fake machine whose time moves only when the test advances it.
// Registers are written and read as 32-bit words, results are seen through core_hz(), uart_hz(),
// usb_hz() and machine.faults, and the callback counts how often the model announces a clock
// change.
class SystemControlModel : public ::testing::Test {
protected:
    void write(std::uint32_t offset, std::uint32_t value) { sysctl.write(offset, value, 4); }
    std::uint32_t read(std::uint32_t offset) { return sysctl.read(offset, 4); }
    // The last two writes make a 0 -> 1 edge whatever the register held before, so callers need
    // not know its state.
    void handshake(std::uint32_t uen)
    {
        write(uen, 1);
        write(uen, 0);
        write(uen, 1);
    }
    // The system PLL fed by the crystal, 4 x 12 MHz, powered.
    void start_pll()
    {
        // Clearing one bit of the value just read leaves the power state of the other blocks
        // alone.
        write(SystemControl::PDRUNCFG, read(SystemControl::PDRUNCFG) & ~SystemControl::SYSOSC_PD);
        machine.advance_ns(SystemControl::kOscillatorStartNs);
        write(SystemControl::SYSPLLCLKSEL, 1);
        handshake(SystemControl::SYSPLLCLKUEN);
        write(SystemControl::SYSPLLCTRL, 0x23);
        // Powered last, once input and multiplier are set. No time passes after this write, so the
        // PLL is still unlocked on return and the caller has to advance the lock time.
        write(SystemControl::PDRUNCFG, read(SystemControl::PDRUNCFG) & ~SystemControl::SYSPLL_PD);
    }

    FakeMachine machine;
    int clock_changes = 0;
    // Declared after machine and clock_changes, because members are built in this order and the
    // model is handed both.
    SystemControl sysctl{machine, sim::testing::test_block("system control"),
                         [this] { ++clock_changes; }};
};

TEST_F(SystemControlModel, PllLocksOnlyAfterItsLockTime)
{
    start_pll();
    EXPECT_EQ(read(SystemControl::SYSPLLSTAT), 0u);
    // Stops 1000 ns short of the lock time; the next step of 2000 ns ends 1000 ns past it.
    machine.advance_ns(SystemControl::kPllLockNs - 1000);
    EXPECT_EQ(read(SystemControl::SYSPLLSTAT), 0u);
    machine.advance_ns(2000);
    EXPECT_EQ(read(SystemControl::SYSPLLSTAT), 1u);
    // Powering it down loses the lock.
    write(SystemControl::PDRUNCFG, read(SystemControl::PDRUNCFG) | SystemControl::SYSPLL_PD);
    EXPECT_EQ(read(SystemControl::SYSPLLSTAT), 0u);
}

TEST_F(SystemControlModel, MainClockSelectionTakesEffectOnTheUpdateEdgeOnly)
{
    start_pll();
    machine.advance_ns(SystemControl::kPllLockNs + 1000);
    write(SystemControl::MAINCLKSEL, 3);
    EXPECT_EQ(sysctl.core_hz(), 12'000'000u);
    write(SystemControl::MAINCLKUEN, 1); // no 0 -> 1 edge yet: the update register starts at 0
    EXPECT_EQ(sysctl.core_hz(), 48'000'000u);
    // Neither the PLL start nor the write to MAINCLKSEL alone has called back.
    EXPECT_EQ(clock_changes, 1);
    write(SystemControl::MAINCLKSEL, 0);
    write(SystemControl::MAINCLKUEN, 1); // still 1: no edge, no change
    EXPECT_EQ(sysctl.core_hz(), 48'000'000u);
    handshake(SystemControl::MAINCLKUEN);
    EXPECT_EQ(sysctl.core_hz(), 12'000'000u);
    EXPECT_TRUE(machine.faults.empty());
}

TEST_F(SystemControlModel, DividersScaleCoreUartAndUsbClocks)
{
    write(SystemControl::SYSAHBCLKDIV, 2);
    EXPECT_EQ(sysctl.core_hz(), 6'000'000u);
    EXPECT_EQ(sysctl.uart_hz(), 0u) << "UART clock divider 0 stops the UART clock";
    // 12 MHz / 3 = 4 MHz: this divider takes the undivided main clock, as the halved core clock
    // would give 2 MHz.
    write(SystemControl::UARTCLKDIV, 3);
    EXPECT_EQ(sysctl.uart_hz(), 4'000'000u);
    EXPECT_EQ(sysctl.usb_hz(), 0u) << "USB PLL not running";
}

TEST_F(SystemControlModel, SwitchingToAnUnlockedPllIsReported)
{
    start_pll();
    write(SystemControl::MAINCLKSEL, 3);
    handshake(SystemControl::MAINCLKUEN);
    // Fatal on failure, since the next line reads the first fault.
    ASSERT_FALSE(machine.faults.empty());
    EXPECT_NE(machine.faults[0].find("before it locked"), std::string::npos);
}

TEST_F(SystemControlModel, UnknownRegisterIsReported)
{
    read(0x3F0);
    ASSERT_EQ(machine.faults.size(), 1u);
    EXPECT_NE(machine.faults[0].find("0x400003f0"), std::string::npos);
}

TEST(SystemControlInputs, PllOnTheInternalOscillatorKeepsItsLockWhenTheCrystalStarts)
{
    FakeMachine machine;
    SystemControl sysctl{machine, sim::testing::test_block("system control"), [] {}};
    auto write = [&](std::uint32_t offset, std::uint32_t value) { sysctl.write(offset, value, 4); };
    write(SystemControl::SYSPLLCTRL, 0x23); // input select 0: the internal oscillator
    // Starting from the reset value keeps the crystal powered down while the PLL locks.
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
    // The message is evaluated only on failure, when there is a first fault to show.
    EXPECT_TRUE(machine.faults.empty()) << machine.faults.front();
}

} // namespace
