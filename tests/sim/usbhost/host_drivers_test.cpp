// The host's speaker and serial drivers bind to what the configuration descriptor offers: the
// image's own configuration, and the same block with its endpoints and format changed.
#include "usb_bench.h"

#include "sim/usbhost/configuration.h"

#include <algorithm>

namespace korvana_test {
namespace {

using sim::SerialDriver;
using sim::SpeakerDriver;

// `block` with the first run of `from` replaced by `to` (which has the same length).
Bytes with(Bytes block, const Bytes& from, const Bytes& to)
{
    // Only the first match changes, so `from` has to be long enough to hit the intended
    // descriptor. The block arrives by value, which leaves the caller's copy as it was.
    auto at = std::search(block.begin(), block.end(), from.begin(), from.end());
    // A missing run is reported without ending the test, and the block then comes back unchanged.
    EXPECT_NE(at, block.end()) << "no such run in the configuration";
    if (at != block.end()) std::copy(to.begin(), to.end(), at);
    return block;
}

class HostDrivers : public UsbBench {};

TEST_F(HostDrivers, BindToTheImagesEndpointsAndStreamAFramesSamplesPerPacket)
{
    configure();
    const auto speaker = host().speaker().binding();
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->interface, 1);
    EXPECT_EQ(speaker->alternate, 1);
    EXPECT_EQ(speaker->endpoint, 0x01);
    // At 32000 Hz a 1 ms frame carries 32 samples, which at 2 bytes each fill the endpoint's
    // 64-byte packet.
    EXPECT_EQ(speaker->samples_per_packet, 32u);
    const auto serial = host().serial().binding();
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->control_interface, 2);
    EXPECT_EQ(serial->bulk_in, 0x83);
    EXPECT_EQ(serial->bulk_out, 0x03);
    EXPECT_EQ(serial->notify, 0x82);
    EXPECT_EQ(serial->notify_max_packet, 16);
    EXPECT_EQ(serial->notify_interval, 2);
}

TEST_F(HostDrivers, FollowTheDescriptorWhereverItPutsThings)
{
    configure();
    const Bytes image = host().descriptors().configuration;
    // Head of the audio endpoint descriptor: address 0x01, isochronous, packet size 0x0040 = 64
    // with the low byte first.
    const Bytes iso{0x09, 0x05, 0x01, 0x01, 0x40, 0x00};
    // Tail of the format descriptor: one channel, 2 bytes a sample, 16 bits, one rate of 0x007D00
    // = 32000 Hz.
    const Bytes format32k{0x01, 0x02, 0x10, 0x01, 0x00, 0x7D, 0x00};
    // Head of interface 3, whose last byte is the CDC data class 0x0A; the last case changes it to
    // 0xFF.
    const Bytes data_interface{0x09, 0x04, 0x03, 0x00, 0x02, 0x0A};
    struct Case {
        const char* what;
        Bytes block;
        // An empty optional here or in `serial` means that the driver must not bind.
        std::optional<std::pair<std::uint8_t, std::size_t>> speaker; // endpoint, samples
        std::optional<std::pair<std::uint8_t, std::uint8_t>> serial; // bulk IN, bulk OUT
    };
    // Rate 0x00BB80 is 48000 Hz, so a frame's 48 samples need 96 bytes: a 0x60-byte packet holds
    // them, the image's 64-byte packet does not. Where the speaker is refused, the serial driver
    // must still bind, and the other way round.
    const Case cases[] = {
        {"endpoints renumbered",
         with(with(with(image, iso, {0x09, 0x05, 0x05, 0x01, 0x40, 0x00}), {0x07, 0x05, 0x83, 0x02},
                   {0x07, 0x05, 0x84, 0x02}),
              {0x07, 0x05, 0x03, 0x02}, {0x07, 0x05, 0x06, 0x02}),
         std::pair{std::uint8_t{0x05}, std::size_t{32}},
         std::pair{std::uint8_t{0x84}, std::uint8_t{0x06}}},
        {"48 kHz in a 96-byte packet",
         with(with(image, format32k, {0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}), iso,
              {0x09, 0x05, 0x01, 0x01, 0x60, 0x00}),
         std::pair{std::uint8_t{0x01}, std::size_t{48}},
         std::pair{std::uint8_t{0x83}, std::uint8_t{0x03}}},
        {"48 kHz that the packet cannot hold",
         with(image, format32k, {0x01, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}), std::nullopt,
         std::pair{std::uint8_t{0x83}, std::uint8_t{0x03}}},
        {"stereo", with(image, format32k, {0x02, 0x02, 0x10, 0x01, 0x00, 0x7D, 0x00}), std::nullopt,
         std::pair{std::uint8_t{0x83}, std::uint8_t{0x03}}},
        {"no data interface", with(image, data_interface, {0x09, 0x04, 0x03, 0x00, 0x02, 0xFF}),
         std::pair{std::uint8_t{0x01}, std::size_t{32}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The altered block goes straight to the parser and the drivers' find functions; the
        // device keeps its own configuration.
        const auto interfaces = sim::usb::parse_configuration(c.block);
        const auto speaker = SpeakerDriver::find(interfaces);
        // Once both sides agree on having a value, testing `speaker` alone is enough before
        // reading `c.speaker`.
        ASSERT_EQ(speaker.has_value(), c.speaker.has_value());
        if (speaker) {
            EXPECT_EQ(speaker->endpoint, c.speaker->first);
            EXPECT_EQ(speaker->samples_per_packet, c.speaker->second);
        }
        const auto serial = SerialDriver::find(interfaces);
        ASSERT_EQ(serial.has_value(), c.serial.has_value());
        if (serial) {
            EXPECT_EQ(serial->bulk_in, c.serial->first);
            EXPECT_EQ(serial->bulk_out, c.serial->second);
        }
    }
}

TEST(ConfigurationWalk, StopsAtADescriptorThatRunsPastTheBlock)
{
    // The last descriptor claims 9 bytes with only 4 left, so interface 1 must not be reported,
    // while interface 0 keeps its endpoint.
    const Bytes block{0x09, 0x04, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, // interface 0
                      0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,             // endpoint 0x81
                      0x09, 0x04, 0x01, 0x00};                              // cut short
    const auto interfaces = sim::usb::parse_configuration(block);
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_EQ(interfaces[0].endpoints.size(), 1u);
    EXPECT_EQ(interfaces[0].endpoints[0].address, 0x81);
    EXPECT_EQ(interfaces[0].endpoints[0].max_packet, 64);
}

} // namespace
} // namespace korvana_test
