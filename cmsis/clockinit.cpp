// System clock set-up: 12 MHz crystal -> system PLL x4 -> 48 MHz core; USB PLL x4 -> 48 MHz USB.
#include "clockinit.h"

#include "device.h"

// With 0 here SystemInit compiles to an empty function, yet SystemCoreClock would still start at
// 48000000.
#define CLOCK_SETUP 1
#define SYSOSCCTRL_Val 0x00000000u
#define WDTOSCCTRL_Val 0x00000000u
#define SYSPLLCTRL_Val 0x00000023u
#define SYSPLLCLKSEL_Val 0x00000001u
#define MAINCLKSEL_Val 0x00000003u
#define SYSAHBCLKDIV_Val 0x00000001u
#define USBPLLCTRL_Val 0x00000023u
#define USBPLLCLKSEL_Val 0x00000001u
#define USBCLKSEL_Val 0x00000000u
#define USBCLKDIV_Val 0x00000001u

#define __XTAL 12000000u
#define __SYS_OSC_CLK __XTAL
#define __IRC_OSC_CLK 12000000u
// Fixed to the crystal without consulting SYSPLLCLKSEL_Val or MAINCLKSEL_Val, so a change to
// either select value must be matched by hand in these macros.
#define __SYS_PLLCLKIN __SYS_OSC_CLK
#define __SYS_PLLCLKOUT (__SYS_PLLCLKIN * ((SYSPLLCTRL_Val & 0x1Fu) + 1u))
#define __MAIN_CLOCK __SYS_PLLCLKOUT
#define __SYSTEM_CLOCK (__MAIN_CLOCK / SYSAHBCLKDIV_Val)

static_assert(__SYSTEM_CLOCK == 48000000u, "core clock");

namespace {

// Watchdog oscillator frequency in Hz by the frequency-select field (WDTOSCCTRL bits 8:5).
constexpr uint32_t wdt_osc_hz[16] = {
    0,       500000,  800000,  1100000, 1400000, 1600000, 1800000, 2000000,
    2200000, 2400000, 2600000, 2700000, 2900000, 3100000, 3200000, 3400000,
};

// Write 1, 0, 1 to a clock-source update register, then wait until it reads back 1.
template <typename Reg>
inline void update_handshake(Reg& uen)
{
    uen = 1u;
    uen = 0u;
    uen = 1u;
    while ((uen & 1u) == 0u) {}
}

// Works from the live registers, not the _Val constants. SYSPLLCTRL 0x23 has 3 in its low five
// bits, so a 12 MHz input gives 12 * (3 + 1) = 48 MHz; source selects 2 and 3 give 0.
uint32_t pll_output_hz()
{
    switch (SYSCON->SYSPLLCLKSEL & 3u) {
    case 0u:
    case 1u: {
        uint32_t const in = (SYSCON->SYSPLLCLKSEL & 3u) == 0u ? __IRC_OSC_CLK : __SYS_OSC_CLK;
        uint32_t const ctrl = SYSCON->SYSPLLCTRL;
        if ((ctrl & 0x180u) != 0u) {
            return in; // PLL bypassed or powered down: its input passes through
        }
        return in * ((ctrl & 0x1Fu) + 1u);
    }
    default: return 0u;
    }
}

} // namespace

extern "C" {

uint32_t SystemCoreClock = __SYSTEM_CLOCK;

void SystemCoreClockUpdate(void)
{
    uint32_t const wdt = SYSCON->WDTOSCCTRL;
    uint32_t const wdt_osc = wdt_osc_hz[(wdt >> 5) & 0xFu];
    uint32_t main_hz;

    switch (SYSCON->MAINCLKSEL & 3u) {
    case 0u: main_hz = __IRC_OSC_CLK; break;
    case 1u:
        switch (SYSCON->SYSPLLCLKSEL & 3u) {
        case 0u: main_hz = __IRC_OSC_CLK; break;
        case 1u: main_hz = __SYS_OSC_CLK; break;
        default: main_hz = 0u; break;
        }
        break;
    // The divisor runs in even steps from 2 to 64 and so cannot be zero: frequency select 1 with a
    // low field of 0 gives 500000 / 2 = 250000 Hz.
    case 2u: main_hz = wdt_osc / (2u * (wdt & 0x1Fu) + 2u); break;
    default: main_hz = pll_output_hz(); break;
    }

    // A divider register of 0 is reported as 0 Hz instead of dividing by zero.
    SystemCoreClock = __UDIV_OR_ZERO(main_hz, SYSCON->SYSAHBCLKDIV);
}

// Does not write SystemCoreClock, which already holds the 48 MHz result from its initialiser.
void SystemInit(void)
{
#if CLOCK_SETUP
    SYSCON->PDRUNCFG &= ~PDRUNCFG_SYSOSC_PD;
    SYSCON->SYSOSCCTRL = SYSOSCCTRL_Val;
    volatile uint32_t i = 0; // oscillator start-up delay: 200 no-operations
    while (i < 200u) {
        __NOP();
        i = i + 1u;
    }

    SYSCON->SYSPLLCLKSEL = SYSPLLCLKSEL_Val;
    update_handshake(SYSCON->SYSPLLCLKUEN);
    SYSCON->SYSPLLCTRL = SYSPLLCTRL_Val;
    SYSCON->PDRUNCFG &= ~PDRUNCFG_SYSPLL_PD;
    // The PLL must report lock before the main clock moves to it below, or the core would run from
    // an unsettled clock. There is no time-out, so start-up stays here if lock never comes.
    while ((SYSCON->SYSPLLSTAT & 1u) == 0u) {}

    SYSCON->MAINCLKSEL = MAINCLKSEL_Val;
    update_handshake(SYSCON->MAINCLKUEN);
    SYSCON->SYSAHBCLKDIV = SYSAHBCLKDIV_Val;

    SYSCON->PDRUNCFG &= ~PDRUNCFG_USBPAD_PD;
    SYSCON->PDRUNCFG &= ~PDRUNCFG_USBPLL_PD;
    SYSCON->USBPLLCLKSEL = USBPLLCLKSEL_Val;
    update_handshake(SYSCON->USBPLLCLKUEN);
    SYSCON->USBPLLCTRL = USBPLLCTRL_Val;
    while ((SYSCON->USBPLLSTAT & 1u) == 0u) {}
    SYSCON->USBCLKSEL = USBCLKSEL_Val;
    SYSCON->USBCLKDIV = USBCLKDIV_Val;

    // Pin configuration registers need this clock before they can be written; the OR keeps the
    // enables already set.
    SYSCON->SYSAHBCLKCTRL |= SYSAHBCLKCTRL_IOCON;
#endif
}

} // extern "C"
