// The three descriptor arrays as a host reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "usbdesc.h"

namespace {

unsigned Word(const uint8_t* p)
{
    return p[0] | (p[1] << 8);
}

struct Expected {
    size_t offset;
    uint8_t bLength;
    uint8_t bDescriptorType;
    const char* what;
};

// Every descriptor of the configuration block, in order.
const Expected kConfigLayout[] = {
    {0, 9, 0x02, "configuration"},
    {9, 8, 0x0B, "audio association"},
    {17, 9, 0x04, "interface 0 audio control"},
    {26, 9, 0x24, "audio control header"},
    {35, 12, 0x24, "input terminal"},
    {47, 9, 0x24, "feature unit"},
    {56, 9, 0x24, "output terminal"},
    {65, 9, 0x04, "interface 1 alt 0"},
    {74, 9, 0x04, "interface 1 alt 1"},
    {83, 7, 0x24, "streaming general"},
    {90, 11, 0x24, "format type I"},
    {101, 9, 0x05, "endpoint 0x01"},
    {110, 7, 0x25, "iso endpoint general"},
    {117, 8, 0x0B, "CDC association"},
    {125, 9, 0x04, "interface 2 CDC comm"},
    {134, 5, 0x24, "CDC header"},
    {139, 5, 0x24, "call management"},
    {144, 4, 0x24, "abstract control management"},
    {148, 5, 0x24, "union"},
    {153, 7, 0x05, "endpoint 0x82"},
    {160, 9, 0x04, "interface 3 CDC data"},
    {169, 7, 0x05, "endpoint 0x03"},
    {176, 7, 0x05, "endpoint 0x83"},
};

TEST(Descriptors, ConfigurationWalkMatchesLayoutAndEndsOnTerminator)
{
    size_t at = 0;
    for (const Expected& e : kConfigLayout) {
        SCOPED_TRACE(e.what);
        ASSERT_EQ(at, e.offset);
        EXPECT_EQ(USB_ConfigDescriptor[at], e.bLength);
        EXPECT_EQ(USB_ConfigDescriptor[at + 1], e.bDescriptorType);
        at += USB_ConfigDescriptor[at];
    }
    EXPECT_EQ(at, 183u);
    EXPECT_EQ(Word(USB_ConfigDescriptor + 2), 183u);
    EXPECT_EQ(USB_ConfigDescriptor[183], 0);
    EXPECT_EQ(sizeof USB_ConfigDescriptor, 184u);
    // The audio control header's wTotalLength covers itself and the three units after it.
    EXPECT_EQ(Word(USB_ConfigDescriptor + 26 + 5), 9u + 12u + 9u + 9u);
}

struct Field {
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* what;
};

const Field kConfigFields[] = {
    {4, {4, 1, 0, 0x80, 0x32}, "interfaces, value, string, bus-powered, 100 mA"},
    {11, {0, 2, 0x01, 0x00, 0x00, 4}, "audio association: interfaces 0-1, audio, string 4"},
    {19, {0, 0, 0, 0x01, 0x01, 0x00, 4}, "audio control interface"},
    {28, {0x01, 0x00, 0x01, 39, 0, 1, 1}, "header: ADC 1.0, 39 bytes, streaming interface 1"},
    {37, {0x02, 1, 0x01, 0x01, 0, 1, 0, 0, 0, 0}, "input terminal 1: USB streaming, mono"},
    {49, {0x06, 2, 1, 1, 0x03, 0x00, 0}, "feature unit 2: master mute and volume"},
    {58, {0x03, 3, 0x01, 0x03, 0, 2, 0}, "output terminal 3: speaker"},
    {67, {1, 0, 0, 0x01, 0x02, 0x00, 4}, "streaming alt 0, no endpoint"},
    {76, {1, 1, 1, 0x01, 0x02, 0x00, 4}, "streaming alt 1, one endpoint"},
    {85, {0x01, 1, 1, 0x01, 0x00}, "general: terminal 1, delay 1, PCM"},
    {92, {0x02, 0x01, 1, 2, 16, 1, 0x00, 0x7D, 0x00}, "type I, mono, 16 bit, 32000 Hz"},
    {103, {0x01, 0x01, 64, 0, 1, 0, 0}, "endpoint 0x01: isochronous, 64 bytes, every frame"},
    {112, {0x01, 0x00, 0, 0, 0}, "iso endpoint general"},
    {119, {2, 2, 0x02, 0x02, 0x00, 6}, "CDC association: interfaces 2-3, ACM, string 6"},
    {127, {2, 0, 1, 0x02, 0x02, 0x00, 5}, "CDC communication interface"},
    {136, {0x00, 0x10, 0x01}, "CDC 1.10"},
    {141, {0x01, 0x01, 3}, "call management, data interface 3"},
    {146, {0x02, 0x02}, "ACM capabilities"},
    {150, {0x06, 2, 3}, "union 2 -> 3"},
    {155, {0x82, 0x03, 16, 0, 2}, "endpoint 0x82: interrupt, 16 bytes, 2 ms"},
    {162, {3, 0, 2, 0x0A, 0x00, 0x00, 5}, "CDC data interface"},
    {171, {0x03, 0x02, 64, 0, 0}, "endpoint 0x03: bulk 64"},
    {178, {0x83, 0x02, 64, 0, 0}, "endpoint 0x83: bulk 64"},
};

TEST(Descriptors, ConfigurationFields)
{
    for (const Field& f : kConfigFields) {
        SCOPED_TRACE(f.what);
        const std::vector<uint8_t> actual(USB_ConfigDescriptor + f.offset,
                                          USB_ConfigDescriptor + f.offset + f.bytes.size());
        EXPECT_EQ(actual, f.bytes);
    }
}

TEST(Descriptors, DeviceDescriptor)
{
    const std::vector<uint8_t> expected = {18,   1,    0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x09,
                                           0x12, 0x01, 0x00, 0x00, 0x01, 1,    2,    3,  1};
    EXPECT_EQ(std::vector<uint8_t>(USB_DeviceDescriptor, USB_DeviceDescriptor + 18), expected);
}

std::u16string Text(const uint8_t* d)
{
    std::u16string s;
    for (size_t i = 2; i < d[0]; i += 2)
        s.push_back(static_cast<char16_t>(Word(d + i)));
    return s;
}

TEST(Descriptors, StringTableWalkReachesTerminatorAfterIndexSix)
{
    const std::u16string expected[] = {
        u"\u0409", u"ZYQ Semicond ", u"ZYQ KT073Rxx_Speaker/VCOM ", u"COMPOSITE DEV   ", u"Speaker",
        u"VCOM",   u"COM/DATA"};
    size_t at = 0;
    for (const std::u16string& text : expected) {
        const uint8_t* d = USB_StringDescriptor + at;
        EXPECT_EQ(d[0], 2 + 2 * text.size());
        EXPECT_EQ(d[1], 3);
        EXPECT_EQ(Text(d), text); // trailing blanks included
        at += d[0];
    }
    EXPECT_EQ(at, 164u);
    EXPECT_EQ(USB_StringDescriptor[164], 0);
    EXPECT_EQ(sizeof USB_StringDescriptor, 165u);
}

} // namespace
