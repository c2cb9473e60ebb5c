// The system control block at 0x40048000: clock enables, power-down bits, the system and USB
// PLLs (locking some microseconds after they are powered and configured), the clock-source
// selections with their update handshakes, and the clock dividers.
#pragma once

#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

class Archive;

class SystemControl final : public Peripheral {
public:
    static constexpr std::uint32_t kIrcHz = 12'000'000;
    static constexpr std::uint32_t kCrystalHz = 12'000'000;
    static constexpr std::uint64_t kPllLockNs = 100'000; // PLL lock time
    static constexpr std::uint64_t kOscillatorStartNs = 10'000;

    enum Register : std::uint32_t {
        SYSMEMREMAP = 0x000,
        PRESETCTRL = 0x004,
        SYSPLLCTRL = 0x008,
        SYSPLLSTAT = 0x00C,
        USBPLLCTRL = 0x010,
        USBPLLSTAT = 0x014,
        SYSOSCCTRL = 0x020,
        WDTOSCCTRL = 0x024,
        SYSRSTSTAT = 0x030,
        SYSPLLCLKSEL = 0x040,
        SYSPLLCLKUEN = 0x044,
        USBPLLCLKSEL = 0x048,
        USBPLLCLKUEN = 0x04C,
        MAINCLKSEL = 0x070,
        MAINCLKUEN = 0x074,
        SYSAHBCLKDIV = 0x078,
        SYSAHBCLKCTRL = 0x080,
        SSP0CLKDIV = 0x094,
        UARTCLKDIV = 0x098,
        SSP1CLKDIV = 0x09C,
        USBCLKSEL = 0x0C0,
        USBCLKUEN = 0x0C4,
        USBCLKDIV = 0x0C8,
        PDSLEEPCFG = 0x230,
        PDAWAKECFG = 0x234,
        PDRUNCFG = 0x238,
        DEVICE_ID = 0x3F4,
    };
    // PDRUNCFG bits (1 = powered down).
    static constexpr std::uint32_t SYSOSC_PD = 1u << 5;
    static constexpr std::uint32_t SYSPLL_PD = 1u << 7;
    static constexpr std::uint32_t USBPLL_PD = 1u << 8;
    static constexpr std::uint32_t USBPAD_PD = 1u << 10;
    static constexpr std::uint32_t kPdrunReset =
        0x0000'05F0; // only the internal oscillator and flash run
    static constexpr std::uint32_t kAhbReset = 0x0000'001F; // core, ROM, RAM and flash blocks

    // `clock_changed` runs after every change of the core clock frequency.
    SystemControl(Machine& machine, const Block& block, std::function<void()> clock_changed);

    std::uint32_t size() const override { return 0x400; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void describe(Archive& a) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    bool clock_enabled(unsigned bit) const { return (ahbclkctrl_ >> bit) & 1u; }
    std::uint32_t main_hz() const { return main_hz_; }
    std::uint32_t core_hz() const { return core_hz_; }
    // The UART's clock: the main clock through UARTCLKDIV, 0 while that divider is 0.
    std::uint32_t uart_hz() const { return uartclkdiv_ == 0 ? 0 : main_hz_ / uartclkdiv_; }
    std::uint32_t usb_hz() const;
    bool usb_phy_powered() const { return (pdruncfg_ & USBPAD_PD) == 0; }

private:
    struct Pll {
        std::uint32_t ctrl = 0;
        std::uint32_t clksel = 0;         // as written
        std::uint32_t applied_clksel = 0; // as taken by the last update
        std::uint32_t uen = 0;
        bool locked = false;
        std::optional<Machine::EventId> lock_event;
    };

    std::uint32_t oscillator_hz(std::uint32_t select) const;
    std::uint32_t pll_input_hz(const Pll& pll) const;
    std::uint32_t pll_output_hz(const Pll& pll) const;
    void update_pll(Pll& pll, std::uint32_t power_bit);
    void relock_if_fed_by_oscillator();
    void handshake(std::uint32_t& uen, std::uint32_t value, const std::function<void()>& apply);
    void update_clocks();
    void on_locked(Pll& pll);
    void on_oscillator_started();

    Machine& machine_;
    std::function<void()> clock_changed_;
    Pll syspll_;
    Pll usbpll_;
    std::uint32_t pdruncfg_ = kPdrunReset;
    std::uint32_t ahbclkctrl_ = kAhbReset;
    std::uint32_t sysoscctrl_ = 0;
    std::uint32_t wdtoscctrl_ = 0;
    std::uint32_t mainclksel_ = 0;
    std::uint32_t applied_mainclksel_ = 0;
    std::uint32_t mainclkuen_ = 0;
    std::uint32_t ahbclkdiv_ = 1;
    std::uint32_t uartclkdiv_ = 0;
    std::uint32_t usbclksel_ = 0;
    std::uint32_t usbclkuen_ = 0;
    std::uint32_t usbclkdiv_ = 1;
    std::uint32_t sysmemremap_ = 2;
    std::uint32_t presetctrl_ = 0;
    std::uint32_t ssp0clkdiv_ = 0;
    std::uint32_t ssp1clkdiv_ = 0;
    std::uint32_t pdsleepcfg_ = 0;
    std::uint32_t pdawakecfg_ = kPdrunReset;
    bool sysosc_running_ = false;
    std::optional<Machine::EventId> sysosc_event_;
    std::uint32_t main_hz_ = kIrcHz;
    std::uint32_t core_hz_ = kIrcHz;
};

} // namespace sim
