/*
 * Works out the main, core and USB clock rates from the oscillator, PLL and divider settings, and
 * announces a new core rate through clock_changed_. Writes that affect the main or core clock lead
 * to update_clocks(), directly or by way of update_pll(). PLL and main clock selections have two
 * stages, written and applied, and handshake() decides when the first becomes the second. Starting
 * the oscillator and locking a PLL take simulated time, so both end in scheduled events,
 * on_oscillator_started() and on_locked().
 */
#include "sim/models/system_control.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include "sim/core/hex.h"

namespace sim {
namespace {

std::string reg_name(std::uint32_t address)
{
    return "system control register " + hex(address);
}

} // namespace

SystemControl::SystemControl(Machine& machine, const Block& block,
                             std::function<void()> clock_changed)
    : Peripheral(block), machine_(machine), clock_changed_(std::move(clock_changed))
{
}

std::uint32_t SystemControl::oscillator_hz(std::uint32_t select) const
{
    switch (select & 3) {
    case 0: return kIrcHz;
    case 1: return sysosc_running_ ? kCrystalHz : 0;
    // Selections 2 and 3 give no input, so a PLL that applies them never locks.
    default: return 0;
    }
}

std::uint32_t SystemControl::pll_input_hz(const Pll& pll) const
{
    return oscillator_hz(pll.applied_clksel);
}

std::uint32_t SystemControl::pll_output_hz(const Pll& pll) const
{
    if (!pll.locked) {
        return 0;
    }
    // The low five bits hold the multiplier less one: ctrl 0x23 gives 3 + 1 = 4 times the input.
    return pll_input_hz(pll) * ((pll.ctrl & 0x1F) + 1);
}

std::uint32_t SystemControl::usb_hz() const
{
    if (usbclkdiv_ == 0) {
        return 0;
    }
    // Uses usbclksel_ as written, with no handshake. The rate is computed on each call, so it
    // follows a lost PLL lock or a new main clock by itself.
    const std::uint32_t source = (usbclksel_ & 3) == 0   ? pll_output_hz(usbpll_)
                                 : (usbclksel_ & 3) == 1 ? main_hz_
                                                         : 0;
    return source / usbclkdiv_;
}

// A PLL locks a while after it is powered with a running input; any change starts it again.
void SystemControl::update_pll(Pll& pll, std::uint32_t power_bit)
{
    // An older lock event must go first: left in place, it would mark the PLL as locked before the
    // new lock time had run.
    if (pll.lock_event) {
        machine_.cancel(*pll.lock_event);
        pll.lock_event.reset();
    }
    pll.locked = false;
    // A set bit in pdruncfg_ means powered down. Without power or input no event is scheduled, and
    // the PLL stays unlocked until a later call.
    if ((pdruncfg_ & power_bit) == 0 && pll_input_hz(pll) != 0) {
        // The event holds a reference to pll, so callers must pass a member of this object and not
        // a local copy, which would be gone when it fires.
        pll.lock_event = machine_.schedule(machine_.now() + machine_.cycles_in_ns(kPllLockNs),
                                           [this, &pll] { on_locked(pll); });
    }
    // Needed for the loss of lock too: a main clock taken from this PLL drops to 0 here, and
    // on_locked() brings it back.
    update_clocks();
}

void SystemControl::on_locked(Pll& pll)
{
    pll.lock_event.reset();
    pll.locked = true;
    update_clocks();
}

void SystemControl::on_oscillator_started()
{
    sysosc_event_.reset();
    sysosc_running_ = true;
    relock_if_fed_by_oscillator();
}

// The system oscillator started or stopped: only a PLL that takes its input from it notices.
void SystemControl::relock_if_fed_by_oscillator()
{
    if ((syspll_.applied_clksel & 3) == 1) {
        update_pll(syspll_, SYSPLL_PD);
    }
    if ((usbpll_.applied_clksel & 3) == 1) {
        update_pll(usbpll_, USBPLL_PD);
    }
}

// Clock-source update: the selection is taken when the update register goes from 0 to 1.
void SystemControl::handshake(std::uint32_t& uen, std::uint32_t value,
                              const std::function<void()>& apply)
{
    // Writing 1 twice applies once; to have a later selection taken, software must write 0 and
    // then 1 again.
    const bool rising = (uen & 1) == 0 && (value & 1) != 0;
    uen = value & 1;
    if (rising) {
        apply();
    }
}

void SystemControl::update_clocks()
{
    std::uint32_t main = 0;
    switch (applied_mainclksel_ & 3) {
    case 0: main = kIrcHz; break;
    // This is the clock ahead of the PLL, so it needs no lock.
    case 1: main = pll_input_hz(syspll_); break;
    case 2: main = 0; break; // the watchdog oscillator is not modelled
    case 3: main = pll_output_hz(syspll_); break;
    }
    main_hz_ = main;
    const std::uint32_t core = ahbclkdiv_ == 0 ? 0 : main / ahbclkdiv_;
    // core_hz_ keeps the last running rate, so if the same rate comes back afterwards,
    // clock_changed_ is not called.
    if (core == 0) {
        machine_.report_fault("the core clock stopped (main clock source off or AHB divider 0)");
        return;
    }
    if (core != core_hz_) {
        core_hz_ = core;
        clock_changed_();
    }
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned width)
{
    switch (offset) {
    case SYSMEMREMAP: return sysmemremap_;
    case PRESETCTRL: return presetctrl_;
    case SYSPLLCTRL: return syspll_.ctrl;
    case SYSPLLSTAT: return syspll_.locked ? 1 : 0;
    case USBPLLCTRL: return usbpll_.ctrl;
    case USBPLLSTAT: return usbpll_.locked ? 1 : 0;
    case SYSOSCCTRL: return sysoscctrl_;
    case WDTOSCCTRL: return wdtoscctrl_;
    case SYSRSTSTAT: return 1; // power-on reset
    // Selections read back as last written, which may not be the ones in force yet.
    case SYSPLLCLKSEL: return syspll_.clksel;
    case SYSPLLCLKUEN: return syspll_.uen;
    case USBPLLCLKSEL: return usbpll_.clksel;
    case USBPLLCLKUEN: return usbpll_.uen;
    case MAINCLKSEL: return mainclksel_;
    case MAINCLKUEN: return mainclkuen_;
    case SYSAHBCLKDIV: return ahbclkdiv_;
    case SYSAHBCLKCTRL: return ahbclkctrl_;
    case SSP0CLKDIV: return ssp0clkdiv_;
    case UARTCLKDIV: return uartclkdiv_;
    case SSP1CLKDIV: return ssp1clkdiv_;
    case USBCLKSEL: return usbclksel_;
    case USBCLKUEN: return usbclkuen_;
    case USBCLKDIV: return usbclkdiv_;
    case PDSLEEPCFG: return pdsleepcfg_;
    case PDAWAKECFG: return pdawakecfg_;
    case PDRUNCFG: return pdruncfg_;
    case DEVICE_ID: return 0x0000'4B56;
    default:
        report_no_register(machine_, *this, Access::Read, offset, width,
                           "a register this board models");
        return 0;
    }
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    switch (offset) {
    case SYSMEMREMAP: sysmemremap_ = value & 3; return;
    case PRESETCTRL: presetctrl_ = value & 0xF; return;
    case SYSPLLCTRL:
        syspll_.ctrl = value & 0x7F;
        update_pll(syspll_, SYSPLL_PD);
        return;
    case USBPLLCTRL:
        usbpll_.ctrl = value & 0x7F;
        update_pll(usbpll_, USBPLL_PD);
        return;
    case SYSOSCCTRL: sysoscctrl_ = value & 3; return;
    case WDTOSCCTRL: wdtoscctrl_ = value & 0x1FF; return;
    case SYSPLLCLKSEL: syspll_.clksel = value & 3; return;
    case SYSPLLCLKUEN:
        handshake(syspll_.uen, value, [this] {
            syspll_.applied_clksel = syspll_.clksel;
            update_pll(syspll_, SYSPLL_PD);
        });
        return;
    case USBPLLCLKSEL: usbpll_.clksel = value & 3; return;
    case USBPLLCLKUEN:
        handshake(usbpll_.uen, value, [this] {
            usbpll_.applied_clksel = usbpll_.clksel;
            update_pll(usbpll_, USBPLL_PD);
        });
        return;
    case MAINCLKSEL: mainclksel_ = value & 3; return;
    case MAINCLKUEN:
        handshake(mainclkuen_, value, [this] {
            // Checks the moment of switching only; a PLL that loses lock while in use shows up in
            // update_clocks() as a stopped core clock.
            if ((mainclksel_ & 3) == 3 && !syspll_.locked) {
                machine_.report_fault("main clock switched to the system PLL before it locked");
            }
            applied_mainclksel_ = mainclksel_;
            update_clocks();
        });
        return;
    case SYSAHBCLKDIV:
        ahbclkdiv_ = value & 0xFF;
        update_clocks();
        return;
    case SYSAHBCLKCTRL:
        ahbclkctrl_ = value | 1u;
        return; // the core's own clock cannot be turned off
    case SSP0CLKDIV: ssp0clkdiv_ = value & 0xFF; return;
    case UARTCLKDIV: uartclkdiv_ = value & 0xFF; return;
    case SSP1CLKDIV: ssp1clkdiv_ = value & 0xFF; return;
    case USBCLKSEL: usbclksel_ = value & 3; return; // taken at once
    case USBCLKUEN: usbclkuen_ = value & 1; return;
    case USBCLKDIV: usbclkdiv_ = value & 0xFF; return;
    case PDSLEEPCFG: pdsleepcfg_ = value; return;
    case PDAWAKECFG: pdawakecfg_ = value; return;
    case PDRUNCFG: {
        const std::uint32_t before = pdruncfg_;
        // Must be stored before the update_pll() calls below, which read the power bits from it.
        pdruncfg_ = value;
        if ((before ^ value) & SYSOSC_PD) {
            // Drops a start still under way, so that an oscillator turned off before it is up is
            // not marked as running later.
            if (sysosc_event_) {
                machine_.cancel(*sysosc_event_);
                sysosc_event_.reset();
            }
            if (value & SYSOSC_PD) {
                sysosc_running_ = false;
            } else {
                sysosc_event_ =
                    machine_.schedule(machine_.now() + machine_.cycles_in_ns(kOscillatorStartNs),
                                      [this] { on_oscillator_started(); });
            }
        }
        if ((before ^ value) & SYSOSC_PD) {
            // Acts in both directions. On power-up the oscillator is not running yet, so PLLs fed
            // by it stay unlocked until on_oscillator_started() relocks them.
            relock_if_fed_by_oscillator();
        }
        // May be the second update of this PLL in one write; update_pll() cancels the earlier lock
        // event, so at most one is pending.
        if ((before ^ value) & SYSPLL_PD) {
            update_pll(syspll_, SYSPLL_PD);
        }
        if ((before ^ value) & USBPLL_PD) {
            update_pll(usbpll_, USBPLL_PD);
        }
        return;
    }
    case SYSPLLSTAT:
    case USBPLLSTAT:
    case SYSRSTSTAT:
    case DEVICE_ID:
        machine_.report_fault("write to the read-only " + reg_name(base() + offset));
        return;
    default:
        report_no_register(machine_, *this, Access::Write, offset, width,
                           "a register this board models");
        return;
    }
}

void SystemControl::describe(Archive& a)
{
    a.section(name());
    for (Pll* pll : {&syspll_, &usbpll_}) {
        a.all(pll->ctrl, pll->clksel, pll->applied_clksel, pll->uen, pll->locked);
        // The callback is supplied here for a restored event. It captures the pointer by value,
        // because pll changes with each turn of the loop.
        a.event(machine_, pll->lock_event, [this, pll] { on_locked(*pll); });
    }
    // The computed rates are stored as well, so loading here runs no update_clocks() and makes no
    // call to clock_changed_.
    a.all(pdruncfg_, ahbclkctrl_, sysoscctrl_, wdtoscctrl_, mainclksel_, applied_mainclksel_,
          mainclkuen_, ahbclkdiv_, uartclkdiv_, usbclksel_, usbclkuen_, usbclkdiv_, sysmemremap_,
          presetctrl_, ssp0clkdiv_, ssp1clkdiv_, pdsleepcfg_, pdawakecfg_, sysosc_running_,
          main_hz_, core_hz_);
    a.event(machine_, sysosc_event_, [this] { on_oscillator_started(); });
}

} // namespace sim
