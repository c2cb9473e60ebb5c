// The full-speed USB cable at packet level: what a host can do to a device and what the
// device answers. One call is one complete transaction (token, data, handshake).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::usb {

// The handshake phase of a transaction as the host sees it.
enum class Handshake : std::uint8_t {
    Ack,
    Nak,
    Stall,
    None,    // isochronous: no handshake phase
    Timeout, // the device did not answer at all
};

enum class Toggle : std::uint8_t { Data0 = 0, Data1 = 1 };

constexpr Toggle flipped(Toggle t)
{
    return t == Toggle::Data0 ? Toggle::Data1 : Toggle::Data0;
}
std::string_view name(Handshake h);
std::string_view name(Toggle t);

// Answer to an IN token: data (with its PID) or a handshake instead of data.
struct InAnswer {
    Handshake handshake = Handshake::Timeout; // Ack: data was sent (the host acknowledged it)
    Toggle toggle = Toggle::Data0;
    std::vector<std::uint8_t> data;
};

using SetupBytes = std::array<std::uint8_t, 8>;

// The device end of the cable. `endpoint` is the endpoint number 0..15 (direction comes from
// the token). Addresses are 7-bit device addresses.
class Port {
public:
    virtual ~Port() = default;

    // True while the device's pull-up is on (soft-connect), so a host sees it attached.
    virtual bool attached() const = 0;
    // Called with the new state whenever the pull-up changes.
    virtual void on_attach_change(std::function<void(bool)> listener) = 0;

    // The host drives a bus reset (SE0 for at least 10 ms; the call is its start).
    virtual void bus_reset() = 0;
    // Start-of-frame token with the 11-bit frame number.
    virtual void start_of_frame(std::uint16_t frame) = 0;
    // The host signals resume (K state) after the bus was idle.
    virtual void resume() = 0;

    virtual Handshake setup(std::uint8_t address, std::uint8_t endpoint,
                            const SetupBytes& packet) = 0;
    virtual Handshake out(std::uint8_t address, std::uint8_t endpoint, Toggle toggle,
                          std::span<const std::uint8_t> data) = 0;
    // `host_acks` false models a host whose ACK got lost: the device must send the same data
    // again with the same PID at the next IN token.
    virtual InAnswer in(std::uint8_t address, std::uint8_t endpoint, bool host_acks = true) = 0;
};

} // namespace sim::usb
