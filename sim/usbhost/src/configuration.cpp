/*
 * Turns the raw bytes of a configuration descriptor into a list of interfaces, each alternate
 * setting an entry of its own, and looks up endpoints in it. Endpoint and class descriptors join
 * the interface read last, so their order matters.
 */
#include "sim/usbhost/configuration.h"

#include "sim/usbhost/usb_protocol.h"

namespace sim::usb {

std::vector<InterfaceInfo> parse_configuration(std::span<const std::uint8_t> block)
{
    std::vector<InterfaceInfo> interfaces;
    // A length of 0 would loop forever and 1 cannot hold the type byte; either ends the walk,
    // keeping what was parsed.
    for (std::size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
        const std::size_t length = block[at];
        if (at + length > block.size()) break;
        const auto d = block.subspan(at, length);
        if (d[1] == kInterfaceDescriptor) {
            if (length < 9) break;
            interfaces.push_back({d[2], d[3], d[5], d[6], d[7], {}, {}});
        } else if (interfaces.empty()) {
            continue; // the configuration and association descriptors before the first one
        } else if (d[1] == kEndpointDescriptor) {
            if (length < 7) break;
            interfaces.back().endpoints.push_back(
                {d[2], d[3], std::uint16_t(d[4] | d[5] << 8), d[6]});
        } else {
            interfaces.back().class_descriptors.emplace_back(d.begin(), d.end());
        }
    }
    return interfaces;
}

std::vector<std::uint8_t> endpoints_of(const std::vector<InterfaceInfo>& interfaces,
                                       std::uint8_t interface)
{
    std::vector<std::uint8_t> result;
    // Alternate settings share a number, so an address used in two of them appears twice.
    for (const auto& i : interfaces)
        if (i.number == interface)
            for (const auto& e : i.endpoints)
                result.push_back(e.address);
    return result;
}

} // namespace sim::usb
