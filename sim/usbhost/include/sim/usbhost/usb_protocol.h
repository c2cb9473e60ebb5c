// Request packets and class data layouts that a USB host sends to this kind of device.
#pragma once

#include "sim/models/usb_bus.h"
#include "sim/usbhost/usb_requests.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::usb {

struct Request {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    // The eight setup bytes in wire order, 16-bit fields low byte first. get_descriptor(2, 0, 9)
    // gives 80 06 00 02 00 00 09 00.
    constexpr SetupBytes bytes() const
    {
        return {request_type,         request,
                std::uint8_t(value),  std::uint8_t(value >> 8),
                std::uint8_t(index),  std::uint8_t(index >> 8),
                std::uint8_t(length), std::uint8_t(length >> 8)};
    }
    // Bit 7 alone gives the direction of the data stage: 0xA1 reads from the device, 0x21 writes
    // to it.
    constexpr bool device_to_host() const { return (request_type & 0x80) != 0; }
};

// The caller's request_type has to be one of the IN values, kInEndpoint for an endpoint, since two
// status bytes come back.
constexpr Request get_status(std::uint8_t request_type, std::uint16_t index)
{
    return {request_type, kGetStatus, 0, index, 2};
}
// For kEndpointHalt the index is the endpoint address with its direction bit, 0x81 for IN 1. This
// only builds the packet; the host's own data toggle is restarted separately, through
// HostController::reset_toggle.
constexpr Request clear_feature(std::uint8_t request_type, std::uint16_t feature,
                                std::uint16_t index)
{
    return {request_type, kClearFeature, feature, index, 0};
}
constexpr Request set_feature(std::uint8_t request_type, std::uint16_t feature, std::uint16_t index)
{
    return {request_type, kSetFeature, feature, index, 0};
}
// A device switches to the new address only after the status stage, so the whole transfer still
// runs at the old one.
constexpr Request set_address(std::uint8_t address)
{
    return {kOutDevice, kSetAddress, address, 0, 0};
}
// The type goes in the high byte of value and the index in the low one: string 1 in US English has
// value 0x0301 and index 0x0409. length is an upper limit, and the device may answer with less.
constexpr Request get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length,
                                 std::uint16_t language = 0)
{
    return {kInDevice, kGetDescriptor, std::uint16_t(type << 8 | index), language, length};
}
constexpr Request get_configuration()
{
    return {kInDevice, kGetConfiguration, 0, 0, 1};
}
constexpr Request set_configuration(std::uint8_t value)
{
    return {kOutDevice, kSetConfiguration, value, 0, 0};
}
constexpr Request get_interface(std::uint8_t interface)
{
    return {kInInterface, kGetInterface, 0, interface, 1};
}
// The alternate setting travels in value and the interface in index, the reverse of the parameter
// order.
constexpr Request set_interface(std::uint8_t interface, std::uint8_t alternate)
{
    return {kOutInterface, kSetInterface, alternate, interface, 0};
}

// CDC ACM on its communication interface (this device's is 2).
constexpr std::uint8_t kCdcInterface = 2;
// The length of 7 has to match what LineCoding::bytes() produces.
constexpr Request set_line_coding(std::uint8_t interface = kCdcInterface)
{
    return {kClassOutInterface, kSetLineCoding, 0, interface, 7};
}
constexpr Request get_line_coding(std::uint8_t interface = kCdcInterface)
{
    return {kClassInInterface, kGetLineCoding, 0, interface, 7};
}
// Bit 0 of lines is DTR and bit 1 is RTS, so 3 raises both and 0 drops both. There is no data
// stage.
constexpr Request set_control_line_state(std::uint16_t lines,
                                         std::uint8_t interface = kCdcInterface)
{
    return {kClassOutInterface, kSetControlLineState, lines, interface, 0};
}

struct LineCoding {
    std::uint32_t rate = 9600;
    std::uint8_t stop_bits = 0; // 0: 1, 1: 1.5, 2: 2
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t data_bits = 8;

    // The rate goes low byte first: 115200 (0x1C200) with the other defaults gives 00 C2 01 00 00
    // 00 08.
    std::vector<std::uint8_t> bytes() const
    {
        return {std::uint8_t(rate),
                std::uint8_t(rate >> 8),
                std::uint8_t(rate >> 16),
                std::uint8_t(rate >> 24),
                stop_bits,
                parity,
                data_bits};
    }
    bool operator==(const LineCoding&) const = default;
};

// Audio class feature unit controls: entity `unit` on audio control interface 0.
constexpr Request audio_get(AudioRequest request, AudioControl control, std::uint16_t length,
                            std::uint8_t channel = 0, std::uint8_t unit = 2)
{
    // The low byte of index is the interface, 0 here. Volume on channel 0 of unit 2 gives value
    // 0x0200 and index 0x0200.
    return {kClassInInterface, request, std::uint16_t(control << 8 | channel),
            std::uint16_t(unit << 8), length};
}
constexpr Request audio_set(AudioControl control, std::uint16_t length, std::uint8_t channel = 0,
                            std::uint8_t unit = 2)
{
    return {kClassOutInterface, kSetCur, std::uint16_t(control << 8 | channel),
            std::uint16_t(unit << 8), length};
}

// The text of a string descriptor (UTF-16LE, characters below 0x80 taken as they are).
inline std::string string_text(const std::vector<std::uint8_t>& descriptor)
{
    std::string text;
    // Starts past the length and type bytes and goes by the vector's size, not the length byte. An
    // odd last byte is dropped, and a descriptor of under four bytes gives an empty text. 06 03 41
    // 00 E9 00 becomes "A?".
    for (std::size_t i = 2; i + 1 < descriptor.size(); i += 2)
        text += descriptor[i + 1] == 0 && descriptor[i] < 0x80 ? char(descriptor[i]) : '?';
    return text;
}

} // namespace sim::usb
