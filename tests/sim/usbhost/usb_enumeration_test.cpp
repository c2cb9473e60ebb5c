// Enumeration as a host runs it, and every descriptor exactly as the host receives it.
#include "usb_bench.h"

namespace korvana_test {
namespace {

using namespace sim::usb;

// 18 bytes, with multi-byte fields low byte first: 00 02 is USB 2.0. Class EF 02 01 announces
// interface associations, which the configuration uses to group its audio and CDC interfaces. 0x40
// is the control endpoint's 64-byte packet size.
const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x09,
                       0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

// The total length 0x00B7 = 183 covers every descriptor below, so adding or resizing one means
// changing it, along with the expected log and packet sizes. The audio header has a total of its
// own: 0x0027 = 39, from 9 + 12 + 9 + 9. In the first line, 0x32 counts units of 2 mA, which makes
// 100 mA.
const Bytes kConfiguration = {
    0x09, 0x02, 0xB7, 0x00, 0x04, 0x01, 0x00, 0x80, 0x32,                   // configuration
    0x08, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x04,                         // association: audio
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x04,                   // interface 0: control
    0x09, 0x24, 0x01, 0x00, 0x01, 0x27, 0x00, 0x01, 0x01,                   // header
    0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, // input terminal
    0x09, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00,                   // feature unit
    0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00,                   // output terminal
    0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x04,             // interface 1, alternate 0
    0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x04,             // interface 1, alternate 1
    0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,                         // streaming general
    0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x00, 0x7D, 0x00, // format type I, 32 kHz
    0x09, 0x05, 0x01, 0x01, 0x40, 0x00, 0x01, 0x00, 0x00,             // endpoint 0x01
    0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00,                         // class endpoint
    0x08, 0x0B, 0x02, 0x02, 0x02, 0x02, 0x00, 0x06,                   // association: CDC
    0x09, 0x04, 0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x05,             // interface 2
    0x05, 0x24, 0x00, 0x10, 0x01,                                     // CDC header
    0x05, 0x24, 0x01, 0x01, 0x03,                                     // call management
    0x04, 0x24, 0x02, 0x02,                                           // abstract control
    0x05, 0x24, 0x06, 0x02, 0x03,                                     // union
    0x07, 0x05, 0x82, 0x03, 0x10, 0x00, 0x02,                         // endpoint 0x82
    0x09, 0x04, 0x03, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x05,             // interface 3
    0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,                         // endpoint 0x03
    0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00,                         // endpoint 0x83
};

class Enumeration : public UsbBench {};

TEST_F(Enumeration, FollowsTheHostOrderAndReturnsEveryDescriptorByteForByte)
{
    configure();
    // Each line gives request type, request, wValue, wIndex and wLength in hex, then the outcome.
    // The order matters: the device descriptor is read before and after the address is set to 2,
    // and the 9-byte configuration head supplies the total 0x00B7 asked for next. String 0 gives
    // the language 0409 used for the other strings, and SET_CONFIGURATION comes last.
    const std::vector<std::string> expected = {
        "80 06 0100 0000 0040 -> completed, 18 bytes",
        "00 05 0002 0000 0000 -> completed, 0 bytes",
        "80 06 0100 0000 0012 -> completed, 18 bytes",
        "80 06 0200 0000 0009 -> completed, 9 bytes",
        "80 06 0200 0000 00B7 -> completed, 183 bytes",
        "80 06 0300 0000 00FF -> completed, 4 bytes",
        "80 06 0302 0409 00FF -> completed, 54 bytes",
        "80 06 0301 0409 00FF -> completed, 28 bytes",
        "80 06 0303 0409 00FF -> completed, 34 bytes",
        "00 09 0001 0000 0000 -> completed, 0 bytes",
    };
    EXPECT_EQ(host().log(), expected);
    const auto& d = host().descriptors();
    // The first read asks for 64 bytes and the second for exactly 18; both must deliver the same
    // descriptor.
    EXPECT_EQ(d.first_device, kDevice);
    EXPECT_EQ(d.device, kDevice);
    EXPECT_EQ(d.configuration_head, Bytes(kConfiguration.begin(), kConfiguration.begin() + 9));
    EXPECT_EQ(d.configuration, kConfiguration);
    // Length 4, type 3, then the one language code 0x0409, low byte first.
    EXPECT_EQ(d.strings.at(0), (Bytes{0x04, 0x03, 0x09, 0x04}));
    // The trailing blanks are part of the strings and count in the logged lengths: 13 characters
    // of 2 bytes plus a 2-byte header give the 28 bytes of string 1.
    EXPECT_EQ(string_text(d.strings.at(1)), "ZYQ Semicond ");
    EXPECT_EQ(string_text(d.strings.at(2)), "ZYQ KT073Rxx_Speaker/VCOM ");
    EXPECT_EQ(string_text(d.strings.at(3)), "COMPOSITE DEV   ");
    EXPECT_EQ(device().address(), 2);
    expect_no_problems();
}

TEST_F(Enumeration, DescriptorReadsAreCutIntoPacketsAndLimitedByWLength)
{
    configure();
    struct Case {
        Request setup;
        TransferStatus status;
        // Sizes of the data packets in order; a stalled request must have none.
        std::vector<std::size_t> packets;
        std::string text; // string descriptors only
    };
    // The 183-byte configuration comes as 64 + 64 + 55 when 255 bytes are asked for. A wLength of
    // 128 ends after two full packets, and 100 gives 64 + 36. String sizes are 2 plus 2 per
    // character, so "Speaker" takes 16. The last three ask for descriptors the device does not
    // have and must stall.
    const Case cases[] = {
        {get_descriptor(kConfigurationDescriptor, 0, 255),
         TransferStatus::Completed,
         {64, 64, 55},
         ""},
        {get_descriptor(kConfigurationDescriptor, 0, 128), TransferStatus::Completed, {64, 64}, ""},
        {get_descriptor(kConfigurationDescriptor, 0, 100), TransferStatus::Completed, {64, 36}, ""},
        {get_descriptor(kDeviceDescriptor, 0, 8), TransferStatus::Completed, {8}, ""},
        {get_descriptor(kStringDescriptor, 4, 255, kLanguageEnglishUs),
         TransferStatus::Completed,
         {16},
         "Speaker"},
        {get_descriptor(kStringDescriptor, 5, 255, kLanguageEnglishUs),
         TransferStatus::Completed,
         {10},
         "VCOM"},
        {get_descriptor(kStringDescriptor, 6, 255, kLanguageEnglishUs),
         TransferStatus::Completed,
         {18},
         "COM/DATA"},
        {get_descriptor(kStringDescriptor, 7, 255, kLanguageEnglishUs),
         TransferStatus::Stalled,
         {},
         ""},
        {get_descriptor(kConfigurationDescriptor, 1, 255), TransferStatus::Stalled, {}, ""},
        {get_descriptor(kDeviceQualifierDescriptor, 0, 10), TransferStatus::Stalled, {}, ""},
    };
    for (const auto& c : cases) {
        // The hex setting applies to both numbers, so a wLength of 255 shows as ff.
        SCOPED_TRACE(testing::Message()
                     << "wValue " << std::hex << c.setup.value << " wLength " << c.setup.length);
        const auto r = control(c.setup);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::size_t> sizes;
        for (const auto& p : r.packets)
            sizes.push_back(p.length);
        EXPECT_EQ(sizes, c.packets);
        // An empty text marks a case with no string to compare, including the stalled ones.
        if (!c.text.empty()) {
            EXPECT_EQ(string_text(r.data), c.text);
        }
        // wValue 0x0200 is descriptor type 2, index 0. A shortened read must equal the start of
        // the full block, so its total length field still says 183 even when only 100 bytes were
        // asked for.
        if (c.setup.value == 0x0200 && r.status == TransferStatus::Completed) {
            EXPECT_EQ(r.data,
                      Bytes(kConfiguration.begin(), kConfiguration.begin() + long(r.data.size())));
        }
    }
    // The stalls above are expected answers, so the host must not have listed them as problems.
    expect_no_problems();
}

} // namespace
} // namespace korvana_test
