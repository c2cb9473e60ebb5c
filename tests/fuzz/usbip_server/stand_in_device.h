// A small USB device on the cable in place of the board, so the USB/IP server, its transfer
// engine and the host controller run at full speed: the firmware's own descriptors, the
// standard requests, any class request answered with zeros, a bulk IN endpoint 0x83 that
// sends a spectrum frame every other poll, 0x82 that NAKs, and OUT endpoints that take all.
#pragma once

#include "sim/models/usb_bus.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace fuzz {

class StandInDevice final : public sim::usb::Port {
public:
    bool attached() const override { return true; }
    void on_attach_change(std::function<void(bool)>) override {}
    void bus_reset() override;
    void start_of_frame(std::uint16_t) override {}
    void resume() override {}
    sim::usb::Handshake setup(std::uint8_t address, std::uint8_t endpoint,
                              const sim::usb::SetupBytes& packet) override;
    sim::usb::Handshake out(std::uint8_t address, std::uint8_t endpoint, sim::usb::Toggle toggle,
                            std::span<const std::uint8_t> data) override;
    sim::usb::InAnswer in(std::uint8_t address, std::uint8_t endpoint, bool host_acks) override;

private:
    enum class Stage { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled };

    void answer(const sim::usb::SetupBytes& s);
    sim::usb::InAnswer data(std::uint8_t endpoint, std::vector<std::uint8_t> bytes, bool host_acks);

    std::uint8_t address_ = 0, pending_address_ = 0, configuration_ = 0;
    Stage stage_ = Stage::Idle;
    std::vector<std::uint8_t> in_; // what is left of the IN data stage
    std::size_t out_left_ = 0;     // OUT data stage bytes still expected
    sim::usb::Toggle toggles_[16] = {};
    bool frame_ready_ = false;
};

} // namespace fuzz
