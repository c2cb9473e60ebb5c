// System clock set-up against a modelled system control block.
#include <gtest/gtest.h>

#include "device.h"
#include "fake_board.h"

namespace {

constexpr std::uint32_t kPdRunCfgAtReset = 0x0000EDF0;
constexpr std::uint32_t kAhbClkCtrlAtReset = 0x0000485F;

class ClockInit : public ::testing::Test {
protected:
    // The board has to be declared before the reference that is taken from it, since members are
    // initialised in that order. GoogleTest builds a new fixture per test, so each one starts with
    // zeroed registers and an empty write log.
    fake::Board board;
    fake::Block& syscon = board.block(SYSCON_BASE);
};

TEST_F(ClockInit, CoreClockStartsAt48MHz)
{
    EXPECT_EQ(SystemCoreClock, 48000000u);
}

TEST_F(ClockInit, SystemInitWritesTheClockRegistersInOrder)
{
    // Setting a register through reg() bypasses the log, so these presets do not show up in
    // writes().
    syscon.reg(0x238) = kPdRunCfgAtReset;
    syscon.reg(0x080) = kAhbClkCtrlAtReset;
    // The model just stores values and raises no status bit by itself. The lock bits must be set
    // beforehand, or code that waits for them would not get past the wait.
    syscon.reg(0x00C) = 1; // system PLL locked
    syscon.reg(0x014) = 1; // USB PLL locked

    SystemInit();

    // The vectors are compared element by element, so an extra, missing or swapped write fails
    // too. In register 0x238 a unit is powered by clearing its bit: 0xEDF0 loses 0x20, 0x80, 0x400
    // and 0x100 in turn and ends as 0xE850.
    std::vector<fake::Write> const expected = {
        {0x238, 0xEDD0}, // system oscillator powered
        {0x020, 0x00},   // SYSOSCCTRL
        {0x040, 0x01},   // PLL input: system oscillator
        {0x044, 1},
        {0x044, 0},
        {0x044, 1},      // update handshake
        {0x008, 0x23},   // PLL x4
        {0x238, 0xED50}, // system PLL powered
        {0x070, 0x03},   // main clock: PLL output
        {0x074, 1},
        {0x074, 0},
        {0x074, 1},
        {0x078, 0x01},   // AHB divider 1
        {0x238, 0xE950}, // USB transceiver powered
        {0x238, 0xE850}, // USB PLL powered
        {0x048, 0x01},   // USB PLL input: system oscillator
        {0x04C, 1},
        {0x04C, 0},
        {0x04C, 1},
        {0x010, 0x23},                            // USB PLL x4
        {0x0C0, 0x00},                            // USB clock: USB PLL output
        {0x0C8, 0x01},                            // USB clock divider 1
        {0x080, kAhbClkCtrlAtReset | (1u << 16)}, // pin configuration block clock
    };
    EXPECT_EQ(syscon.writes(), expected);

    // Cleared first so that the 48 MHz must come from the registers and not from the variable's
    // initial value.
    SystemCoreClock = 0;
    SystemCoreClockUpdate();
    EXPECT_EQ(SystemCoreClock, 48000000u) << "the registers SystemInit leaves give 48 MHz";
}

struct ClockCase {
    const char* name;
    std::uint32_t mainclksel, syspllclksel, syspllctrl, wdtoscctrl, sysahbclkdiv;
    std::uint32_t expected_hz;
};

void PrintTo(ClockCase const& c, std::ostream* os)
{
    *os << c.name;
}

// Packs the frequency select above the five divider bits. wdt(15, 31) is 0x1FF, and its divider
// works out as 2 * (31 + 1) = 64, as in the expected 3400000 / 64.
constexpr std::uint32_t wdt(std::uint32_t freqsel, std::uint32_t divsel)
{
    return (freqsel << 5) | divsel;
}

// ClockInit already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClockUpdate : public ClockInit, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockUpdate, ComputesTheCoreClock)
{
    ClockCase const& c = GetParam();
    syscon.reg(0x070) = c.mainclksel;
    syscon.reg(0x040) = c.syspllclksel;
    syscon.reg(0x008) = c.syspllctrl;
    syscon.reg(0x024) = c.wdtoscctrl;
    syscon.reg(0x078) = c.sysahbclkdiv;
    // A value that no case expects, so the cases whose result is 0 also prove that the variable
    // was written.
    SystemCoreClock = 0xDEADBEEF;
    SystemCoreClockUpdate();
    EXPECT_EQ(SystemCoreClock, c.expected_hz);
}

// The PLL multiplies its 12 MHz input by the low bits of syspllctrl plus one: 0x23 gives 4 and 48
// MHz, 0x21 gives 2 and 24 MHz. With bit 7 or 8 set the input passes through at 12 MHz, whatever
// the multiplier. Unusable selections and a zero AHB divider must give 0, and only the low two
// bits of mainclksel count, so 0xFC acts as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockUpdate,
    ::testing::Values(ClockCase{"IrcDividedBy2", 0, 1, 0x23, 0, 2, 6000000},
                      ClockCase{"PllInputIrc", 1, 0, 0x23, 0, 1, 12000000},
                      ClockCase{"PllInputSysOsc", 1, 1, 0x23, 0, 1, 12000000},
                      ClockCase{"PllInputSelect2", 1, 2, 0x23, 0, 1, 0},
                      ClockCase{"WdtFreqsel1Div0", 2, 1, 0x23, wdt(1, 0), 1, 250000},
                      ClockCase{"WdtFreqsel0", 2, 1, 0x23, wdt(0, 0), 1, 0},
                      ClockCase{"WdtFreqsel15Div31", 2, 1, 0x23, wdt(15, 31), 1, 3400000 / 64},
                      ClockCase{"PllFromSysOsc", 3, 1, 0x23, 0, 1, 48000000},
                      ClockCase{"PllFromIrcTimes2", 3, 0, 0x21, 0, 1, 24000000},
                      ClockCase{"PllBit7Bypass", 3, 1, 0x80 | 0x1F, 0, 1, 12000000},
                      ClockCase{"PllBit8Bypass", 3, 1, 0x100 | 0x03, 0, 1, 12000000},
                      ClockCase{"PllInputSelect3", 3, 3, 0x23, 0, 1, 0},
                      ClockCase{"AhbDivider3", 3, 1, 0x23, 0, 3, 16000000},
                      ClockCase{"AhbDivider0GivesZero", 3, 1, 0x23, 0, 0, 0},
                      ClockCase{"UpperBitsOfSelectIgnored", 0xFC, 1, 0x23, 0, 1, 12000000}),
    [](const ::testing::TestParamInfo<ClockCase>& p) { return std::string(p.param.name); });

} // namespace
