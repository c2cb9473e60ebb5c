/*
 * Plays the device side of control transfers as a small state machine and gives canned replies on
 * the other endpoints. A SETUP packet restarts the machine and settles the whole answer at once;
 * the IN and OUT tokens after it only walk through the data and status stages. On IN, stages and
 * toggles advance only when the host acknowledges, so an unacknowledged control packet is repeated
 * unchanged. Tokens for another address get no answer.
 */
#include "stand_in_device.h"

#include "usbdesc.h"

#include <algorithm>
#include <utility>

namespace fuzz {
namespace {

using sim::usb::Handshake;
using sim::usb::InAnswer;
using sim::usb::Toggle;

constexpr std::size_t kMaxPacket = 64;

// An empty result means there is no such descriptor, which answer() turns into a stall.
std::vector<std::uint8_t> Descriptor(std::uint8_t type, std::uint8_t index)
{
    switch (type) {
    case 1: return {USB_DeviceDescriptor, USB_DeviceDescriptor + sizeof USB_DeviceDescriptor};
    case 2:
        if (index != 0) return {};
        return {USB_ConfigDescriptor, USB_ConfigDescriptor + USB_CONFIG_TOTAL_LENGTH};
    case 3: {
        // Strings are packed one after another, each led by its own length, with a zero length
        // ending the table. Index 2 skips two entries; an index past the end stops at the zero.
        const std::uint8_t* p = USB_StringDescriptor;
        for (; index != 0 && *p != 0; --index)
            p += *p;
        if (*p == 0) return {};
        return {p, p + *p};
    }
    default: return {};
    }
}

} // namespace

// Assigning a fresh object puts every field back to its initialiser, address 0 included.
void StandInDevice::bus_reset()
{
    *this = StandInDevice{};
}

void StandInDevice::answer(const sim::usb::SetupBytes& s)
{
    const std::uint8_t type = s[0], request = s[1];
    const std::size_t length = static_cast<std::size_t>(s[6] | s[7] << 8);
    // Refusal is the default, so any early return that sets no other stage leaves the request
    // stalled.
    stage_ = Stage::Stalled;
    in_.clear();
    out_left_ = 0;
    if ((type & 0x60) == 0) { // standard
        switch (request) {
        case 0: in_ = {0, 0}; break; // GET_STATUS
        case 1:
        case 3: // CLEAR_FEATURE, SET_FEATURE
            // Recipient 2 is an endpoint; 0x83 selects slot 3.
            if ((type & 0x1F) == 2) toggles_[s[4] & 0x0F] = Toggle::Data0;
            stage_ = Stage::StatusIn;
            return;
        case 5:
            // Only noted here: the status stage still has to be answered at the old address, and
            // in() switches over afterwards.
            pending_address_ = s[2] & 0x7F;
            stage_ = Stage::StatusIn;
            return;
        case 6:
            in_ = Descriptor(s[3], s[2]);
            if (in_.empty()) return;
            break;
        case 8: in_ = {configuration_}; break;
        case 9:
            if (s[2] > 1) return;
            configuration_ = s[2];
            // Slot 0 is skipped because setup() manages the toggle of endpoint 0.
            std::fill(std::begin(toggles_) + 1, std::end(toggles_), Toggle::Data0);
            stage_ = Stage::StatusIn;
            return;
        case 10: in_ = {0}; break;
        case 11:
            std::fill(std::begin(toggles_) + 1, std::end(toggles_), Toggle::Data0);
            stage_ = Stage::StatusIn;
            return;
        default: return;
        }
    } else if ((type & 0x60) == 0x20) { // class: GETs answer zeros, SETs take their data
        if (type & 0x80) in_.assign(std::min<std::size_t>(length, 7), 0);
    } else {
        return; // vendor and reserved requests are refused
    }
    if (type & 0x80) {
        // Never send more than was asked for: an 18-byte descriptor requested with length 9 is cut
        // to 9. A shorter one stays short.
        if (in_.size() > length) in_.resize(length);
        stage_ = Stage::DataIn;
    } else {
        out_left_ = length;
        stage_ = length ? Stage::DataOut : Stage::StatusIn;
    }
}

sim::usb::Handshake StandInDevice::setup(std::uint8_t address, std::uint8_t endpoint,
                                         const sim::usb::SetupBytes& packet)
{
    if (address != address_ || endpoint != 0) return Handshake::Timeout;
    // The data stage of a control transfer starts with DATA1. The SETUP itself is acknowledged
    // even when refused; the stall appears on the next token.
    toggles_[0] = Toggle::Data1;
    answer(packet);
    return Handshake::Ack;
}

sim::usb::Handshake StandInDevice::out(std::uint8_t address, std::uint8_t endpoint, Toggle,
                                       std::span<const std::uint8_t> data)
{
    if (address != address_) return Handshake::Timeout;
    if (endpoint == 1) return Handshake::None; // isochronous
    if (endpoint != 0) return Handshake::Ack;
    switch (stage_) {
    case Stage::DataOut:
        // The min keeps the unsigned count from wrapping when the host sends more than it
        // announced.
        out_left_ -= std::min(out_left_, data.size());
        if (out_left_ == 0 || data.size() < kMaxPacket) stage_ = Stage::StatusIn;
        return Handshake::Ack;
    // An OUT during DataIn is the host moving on to status, as it does after reading exactly 64
    // bytes, when no short packet has ended the stage.
    case Stage::DataIn:
    case Stage::StatusOut: stage_ = Stage::Idle; return Handshake::Ack;
    case Stage::Stalled: return Handshake::Stall;
    default: return Handshake::Ack;
    }
}

sim::usb::InAnswer StandInDevice::data(std::uint8_t endpoint, std::vector<std::uint8_t> bytes,
                                       bool host_acks)
{
    InAnswer a{Handshake::Ack, toggles_[endpoint], std::move(bytes)};
    // Without an acknowledgement the toggle stays, so the retry carries the same one.
    if (host_acks) toggles_[endpoint] = sim::usb::flipped(toggles_[endpoint]);
    return a;
}

sim::usb::InAnswer StandInDevice::in(std::uint8_t address, std::uint8_t endpoint, bool host_acks)
{
    if (address != address_) return {};
    if (endpoint == 3) {
        // Flips on each poll, acknowledged or not: after a reset the first poll gets a frame and
        // the second a NAK.
        frame_ready_ = !frame_ready_;
        if (!frame_ready_) return {Handshake::Nak, Toggle::Data0, {}};
        std::vector<std::uint8_t> frame(kMaxPacket, 0);
        frame[0] = frame[1] = 0xFF;
        return data(endpoint, std::move(frame), host_acks);
    }
    if (endpoint != 0) return {Handshake::Nak, Toggle::Data0, {}};
    switch (stage_) {
    case Stage::DataIn: {
        const std::size_t n = std::min(kMaxPacket, in_.size());
        std::vector<std::uint8_t> packet(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        if (host_acks) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
            // A packet under 64 bytes ends the stage: 183 bytes go as 64, 64 and 55, while 128
            // would need an empty third packet.
            if (n < kMaxPacket) stage_ = Stage::StatusOut;
        }
        return data(0, std::move(packet), host_acks);
    }
    case Stage::StatusIn:
        if (host_acks) {
            stage_ = Stage::Idle;
            if (pending_address_ != 0) address_ = std::exchange(pending_address_, 0);
        }
        return {Handshake::Ack, Toggle::Data1, {}};
    case Stage::Stalled: return {Handshake::Stall, Toggle::Data0, {}};
    default: return {Handshake::Nak, Toggle::Data0, {}};
    }
}

} // namespace fuzz
