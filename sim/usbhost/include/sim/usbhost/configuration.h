// A configuration descriptor block read as a host's drivers read it: the interfaces with their
// alternate settings, endpoints and class-specific descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim::usb {

struct EndpointInfo {
    std::uint8_t address = 0;    // bEndpointAddress, bit 7 set for IN
    std::uint8_t attributes = 0; // bmAttributes, transfer type in bits 0-1
    std::uint16_t max_packet = 0;
    std::uint8_t interval = 0;

    bool in() const { return (address & 0x80) != 0; }
    unsigned type() const { return attributes & 3u; } // 0 control, 1 iso, 2 bulk, 3 interrupt
};

struct InterfaceInfo {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interface_class = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
    std::vector<std::vector<std::uint8_t>> class_descriptors; // in the order they come
};

// Every interface descriptor of `block` with what follows it; a descriptor that runs past the
// block, or one too short for its type, ends the walk.
std::vector<InterfaceInfo> parse_configuration(std::span<const std::uint8_t> block);

// The endpoints of every alternate setting of `interface`.
std::vector<std::uint8_t> endpoints_of(const std::vector<InterfaceInfo>& interfaces,
                                       std::uint8_t interface);

} // namespace sim::usb
