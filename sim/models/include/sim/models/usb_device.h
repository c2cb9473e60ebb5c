// The microcontroller's full-speed USB device controller: its registers, the
// endpoint command/status list and the endpoint buffers in USB RAM, its interrupt line.
// The bus side is usb::Port, driven by a host model one transaction at a time.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/models/usb_bus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim {

class UsbDevice final : public Peripheral, public usb::Port {
public:
    static constexpr unsigned kPhysicalEndpoints = 10;

    // Register offsets.
    enum Register : std::uint32_t {
        DEVCMDSTAT = 0x00,
        INFO = 0x04,
        EPLISTSTART = 0x08,
        DATABUFSTART = 0x0C,
        LPM = 0x10,
        EPSKIP = 0x14,
        EPINUSE = 0x18,
        EPBUFCFG = 0x1C,
        INTSTAT = 0x20,
        INTEN = 0x24,
        INTSETSTAT = 0x28,
        INTROUTING = 0x2C,
        EPTOGGLE = 0x34,
    };

    // DEVCMDSTAT bits.
    static constexpr std::uint32_t DEV_ADDR = 0x7F;
    static constexpr std::uint32_t DEV_EN = 1u << 7;
    static constexpr std::uint32_t SETUP = 1u << 8;
    static constexpr std::uint32_t INTONNAK_AO = 1u << 12;
    static constexpr std::uint32_t INTONNAK_AI = 1u << 13;
    static constexpr std::uint32_t INTONNAK_CO = 1u << 14;
    static constexpr std::uint32_t INTONNAK_CI = 1u << 15;
    static constexpr std::uint32_t DCON = 1u << 16;
    static constexpr std::uint32_t DSUS = 1u << 17;
    static constexpr std::uint32_t DCON_C = 1u << 24;
    static constexpr std::uint32_t DSUS_C = 1u << 25;
    static constexpr std::uint32_t DRES_C = 1u << 26;
    static constexpr std::uint32_t VBUSDEBOUNCED = 1u << 28;

    // INTSTAT / INTEN bits beyond the ten endpoint bits.
    static constexpr std::uint32_t FRAME_INT = 1u << 30;
    static constexpr std::uint32_t DEV_STAT_INT = 1u << 31;

    // Endpoint command/status list word.
    static constexpr std::uint32_t BUF_ACTIVE = 1u << 31;
    static constexpr std::uint32_t EP_DISABLED = 1u << 30;
    static constexpr std::uint32_t EP_STALL = 1u << 29;
    static constexpr std::uint32_t EP_RESET = 1u << 28;
    static constexpr std::uint32_t EP_RESET_VALUE = 1u << 27;
    static constexpr std::uint32_t EP_ISO_TYPE = 1u << 26;

    // What the controller did, for tests and status lines (nothing here steers behaviour).
    struct Stats {
        std::uint64_t setups = 0;
        std::uint64_t packets_in = 0;  // data packets sent, zero-length ones included
        std::uint64_t packets_out = 0; // data packets stored
        std::uint64_t naks = 0;
        std::uint64_t stalls = 0;
        std::uint64_t iso_stored = 0;
        std::uint64_t iso_dropped = 0;    // isochronous packets that found no armed buffer
        std::uint64_t out_overruns = 0;   // OUT packets longer than the buffer's room
        std::uint64_t toggle_repeats = 0; // OUT packets ignored as repeats (wrong PID)
        std::uint64_t bus_resets = 0;
        std::uint64_t frames = 0;
    };

    // `registers` is the controller's block, `ram` the USB RAM's (for its clock bit).
    UsbDevice(Machine& machine, const Block& registers, const Block& ram);
    ~UsbDevice() override;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // Peripheral
    std::uint32_t size() const override { return 0x40; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
    void describe(Archive& a) override;

    // usb::Port
    bool attached() const override;
    void on_attach_change(std::function<void(bool)> listener) override;
    const std::function<void(bool)>& attach_listener() const { return attach_listener_; }
    void bus_reset() override;
    void start_of_frame(std::uint16_t frame) override;
    void resume() override;
    usb::Handshake setup(std::uint8_t address, std::uint8_t endpoint,
                         const usb::SetupBytes& packet) override;
    usb::Handshake out(std::uint8_t address, std::uint8_t endpoint, usb::Toggle toggle,
                       std::span<const std::uint8_t> data) override;
    usb::InAnswer in(std::uint8_t address, std::uint8_t endpoint, bool host_acks = true) override;

    // A register's value as the firmware would read it, without side effects or checks
    // (empty for an offset that holds no register); for tests and status lines.
    std::optional<std::uint32_t> peek(std::uint32_t offset) const;
    const Stats& stats() const { return stats_; }
    bool suspended() const { return (devcmdstat_ & DSUS) != 0; }
    std::uint8_t address() const { return static_cast<std::uint8_t>(devcmdstat_ & DEV_ADDR); }
    // The controller's data toggle of a physical endpoint, for tests.
    usb::Toggle toggle(unsigned physical) const { return toggles_.at(physical); }

private:
    struct Buffer { // one list word and where it lives
        std::uint32_t word_address;
        std::uint32_t word;
    };

    bool running() const;
    bool answers(std::uint8_t address) const;
    std::uint32_t list_word_address(unsigned physical, unsigned buffer) const;
    unsigned buffer_in_use(unsigned physical) const;
    Buffer load(unsigned physical);
    void store(const Buffer& b);
    std::uint32_t buffer_address(std::uint32_t word) const;
    void apply_toggle_reset(unsigned physical, Buffer& b);
    void complete(unsigned physical, Buffer& b);
    void nak(unsigned physical);
    void raise(std::uint32_t intstat_bits);
    void update_irq();
    void device_status_change(std::uint32_t change_bits);
    void note_bus_activity();
    bool woken_by_token();
    void check_idle();
    void skip(std::uint32_t bits);

    Machine& machine_;
    unsigned clock_registers_; // SYSAHBCLKCTRL bits: controller registers, USB RAM
    unsigned clock_ram_;
    std::uint32_t devcmdstat_ = VBUSDEBOUNCED;
    std::uint32_t eplist_ = 0;
    std::uint32_t databuf_ = 0;
    std::uint32_t lpm_ = 0;
    std::uint32_t epinuse_ = 0;
    std::uint32_t epbufcfg_ = 0;
    std::uint32_t intstat_ = 0;
    std::uint32_t inten_ = 0;
    std::uint32_t introuting_ = 0;
    std::uint16_t frame_ = 0;
    std::array<usb::Toggle, kPhysicalEndpoints> toggles_{};
    bool irq_ = false;
    Cycles last_activity_ = 0;
    bool in_reset_ = false;
    std::optional<Machine::EventId> idle_check_;
    std::function<void(bool)> attach_listener_;
    Stats stats_;
};

} // namespace sim
