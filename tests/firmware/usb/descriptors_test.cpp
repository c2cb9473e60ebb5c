// The three descriptor arrays as a host reads them: the walk of the configuration, the
// relations between its descriptors and the firmware's settings, and the strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cdcuser.h"
#include "usbcfg.h"
#include "usbdesc.h"
#include "usbuser.h"

namespace {

// Descriptor fields are little-endian and may sit at odd offsets, so the value is built byte by
// byte: 0xB7, 0x00 gives 183.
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

// Follows the bLength chain from offset 0 and compares each stop with the table, so a wrong length
// shows at the descriptor after it. The last entry starts at 176 and is 7 bytes long, which gives
// the total of 183.
TEST(Descriptors, ConfigurationWalkMatchesLayoutAndEndsOnTerminator)
{
    size_t at = 0;
    for (const Expected& e : kConfigLayout) {
        SCOPED_TRACE(e.what);
        // Fatal, because once the walk is out of step every later comparison would read from the
        // middle of a descriptor.
        ASSERT_EQ(at, e.offset);
        EXPECT_EQ(USB_ConfigDescriptor[at], e.bLength);
        EXPECT_EQ(USB_ConfigDescriptor[at + 1], e.bDescriptorType);
        at += USB_ConfigDescriptor[at];
    }
    EXPECT_EQ(at, 183u);
    EXPECT_EQ(Word(USB_ConfigDescriptor + 2), 183u);
    // The block is followed by one zero byte, a descriptor of length 0, which wTotalLength leaves
    // out; hence an array of 184 bytes.
    EXPECT_EQ(USB_ConfigDescriptor[183], 0);
    EXPECT_EQ(sizeof USB_ConfigDescriptor, 184u);
    // The audio control header's wTotalLength covers itself and the three units after it.
    EXPECT_EQ(Word(USB_ConfigDescriptor + 26 + 5), 9u + 12u + 9u + 9u);
}

// The configuration block walked into its descriptors; what a host checks of them, as the
// relations between them and the firmware's own settings (usbcfg.h), not byte for byte.
struct Descriptor {
    // Points into USB_ConfigDescriptor itself, so it stays usable after the vector that held it is
    // gone.
    const uint8_t* p;
    uint8_t type() const { return p[1]; }
    uint8_t subtype() const { return p[2]; }
};

// Splits the block by bLength alone, without looking at the types, so the order of the result is
// the order a host reads.
std::vector<Descriptor> Walk()
{
    std::vector<Descriptor> all;
    // The bound has to leave out the terminator, since a bLength of zero would not advance the
    // offset.
    for (size_t at = 0; at < USB_CONFIG_TOTAL_LENGTH; at += USB_ConfigDescriptor[at])
        all.push_back({USB_ConfigDescriptor + at});
    return all;
}

// The first class-specific descriptor (type 0x24) with this subtype after interface `iface`.
const uint8_t* ClassSpecific(unsigned iface, uint8_t subtype)
{
    // No interface seen yet; -1 matches none of the interface numbers asked for.
    int current = -1;
    for (const Descriptor& d : Walk()) {
        // Class-specific descriptors carry no interface number, so each belongs to the last
        // interface descriptor before it. The filter is needed because subtypes repeat: 0x02 is
        // the input terminal under interface 0, the format type under interface 1 and abstract
        // control management under interface 2.
        if (d.type() == 0x04) current = d.p[2];
        if (current == int(iface) && d.type() == 0x24 && d.subtype() == subtype) return d.p;
    }
    return nullptr;
}

struct Endpoint {
    unsigned iface, address, attributes, max_packet;
};

// Tags each endpoint with the interface descriptor before it, as an endpoint descriptor does not
// name its interface. Both alternate settings of interface 1 yield the same number.
std::vector<Endpoint> Endpoints()
{
    std::vector<Endpoint> all;
    unsigned iface = 0;
    for (const Descriptor& d : Walk()) {
        if (d.type() == 0x04) iface = d.p[2];
        if (d.type() == 0x05) all.push_back({iface, d.p[2], d.p[3], Word(d.p + 4)});
    }
    return all;
}

// Index 0, which in a descriptor means "no string", passes too; where a string is required the
// caller has to check for nonzero itself.
bool StringExists(unsigned index)
{
    return index < USB_STRINGS;
}

TEST(Descriptors, InterfacesAreTheOnesTheFirmwareNumbersAndCountTheirEndpoints)
{
    const auto all = Walk();
    std::vector<unsigned> numbers;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type() != 0x04) continue;
        const uint8_t* d = all[i].p;
        numbers.push_back(d[2]);
        unsigned endpoints = 0;
        // Endpoints up to the next interface descriptor belong to this setting, so interface 1
        // counts none under alternate 0 and one under alternate 1.
        for (size_t j = i + 1; j < all.size() && all[j].type() != 0x04; ++j)
            endpoints += all[j].type() == 0x05;
        EXPECT_EQ(d[4], endpoints) << "interface " << int(d[2]) << " alt " << int(d[3]);
        EXPECT_TRUE(StringExists(d[8]));
        // Maps each class and subclass pair to the number the firmware uses for that interface.
        // Adding an interface of another kind needs a row here, or the check on known fails.
        const struct {
            uint8_t cls, subclass;
            unsigned number;
        } kinds[] = {{0x01, 0x01, USB_ADC_CIF_NUM},
                     {0x01, 0x02, USB_ADC_SIF1_NUM},
                     {0x02, 0x02, USB_CDC_CIF_NUM},
                     {0x0A, 0x00, USB_CDC_DIF_NUM}};
        bool known = false;
        for (const auto& k : kinds)
            if (d[5] == k.cls && d[6] == k.subclass) {
                known = true;
                EXPECT_EQ(d[2], k.number) << "class " << int(d[5]) << "/" << int(d[6]);
            }
        EXPECT_TRUE(known) << "interface " << int(d[2]) << " of class " << int(d[5]);
    }
    EXPECT_THAT(numbers, ::testing::ElementsAre(0u, 1u, 1u, 2u, 3u)) << "1 has two settings";
    // The configuration: every interface counted, value 1, bus-powered at 100 mA.
    EXPECT_EQ(USB_ConfigDescriptor[4], USB_IF_NUM);
    EXPECT_EQ(USB_ConfigDescriptor[5], 1);
    EXPECT_TRUE(StringExists(USB_ConfigDescriptor[6]));
    // Bit 7 is reserved and set to one; bit 6 marks a self-powered device and has to follow
    // USB_POWER.
    EXPECT_EQ(USB_ConfigDescriptor[7], USB_POWER ? 0xC0 : 0x80);
    // The field counts in units of 2 mA, so 100 mA is stored as 50.
    EXPECT_EQ(USB_ConfigDescriptor[8] * 2, 100);
}

TEST(Descriptors, AssociationsCoverTheirFunctionsInterfaces)
{
    const auto all = Walk();
    int associations = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type() != 0x0B) continue;
        ++associations;
        const uint8_t* iad = all[i].p;
        // Guards the access to the next descriptor in case an association came last in the block.
        ASSERT_LT(i + 1, all.size());
        const uint8_t* first = all[i + 1].p; // the function's first interface follows it
        EXPECT_EQ(first[1], 0x04);
        EXPECT_EQ(first[2], iad[2]);
        EXPECT_EQ(first[5], iad[4]) << "function class";
        EXPECT_TRUE(StringExists(iad[7]));
        // The interfaces it names exist.
        EXPECT_LE(iad[2] + iad[3], USB_IF_NUM);
    }
    EXPECT_EQ(associations, 2);
}

// Follows the audio path by the IDs the units use to refer to each other: stream to input
// terminal, to feature unit, to output terminal. Changing one unit's ID means changing the source
// field of the unit after it.
TEST(Descriptors, TheSpeakersUnitsFormOneChainFromTheStreamToTheSpeaker)
{
    const uint8_t* header = ClassSpecific(USB_ADC_CIF_NUM, 0x01);
    const uint8_t* input = ClassSpecific(USB_ADC_CIF_NUM, 0x02);
    const uint8_t* feature = ClassSpecific(USB_ADC_CIF_NUM, 0x06);
    const uint8_t* output = ClassSpecific(USB_ADC_CIF_NUM, 0x03);
    const uint8_t* general = ClassSpecific(USB_ADC_SIF1_NUM, 0x01);
    const uint8_t* format = ClassSpecific(USB_ADC_SIF1_NUM, 0x02);
    // The lookups return null for a missing descriptor, so the test has to stop here before the
    // pointers are read.
    ASSERT_TRUE(header && input && feature && output && general && format);
    EXPECT_EQ(Word(header + 3), 0x0100u) << "audio class 1.0";
    // The sum is taken from the actual lengths, 9 + 12 + 9 + 9 = 39, so a resized unit without a
    // matching total is caught.
    EXPECT_EQ(Word(header + 5), unsigned(header[0] + input[0] + feature[0] + output[0]));
    EXPECT_EQ(header[7], 1) << "one streaming interface";
    EXPECT_EQ(header[8], USB_ADC_SIF1_NUM);
    EXPECT_EQ(Word(input + 4), 0x0101u) << "input from the USB stream";
    EXPECT_EQ(feature[4], input[3]) << "the feature unit takes the input terminal";
    EXPECT_EQ(feature[3], 2) << "unit 2, the one the class requests name";
    // Bit 0 is mute and bit 1 is volume in the master channel's control map; other bits may be set
    // without failing.
    EXPECT_EQ(feature[6] & 0x03, 0x03) << "master mute and volume";
    EXPECT_EQ(Word(output + 4), 0x0301u) << "a speaker";
    EXPECT_EQ(output[7], feature[3]) << "the speaker takes the feature unit";
    EXPECT_EQ(general[3], input[3]) << "the stream feeds the input terminal";
    EXPECT_EQ(Word(general + 5), 0x0001u) << "PCM";
    // One channel, as the input terminal says, of 16-bit samples at 32 kHz only.
    EXPECT_EQ(format[4], input[7]);
    EXPECT_EQ(format[4], 1);
    EXPECT_EQ(format[5], 2);
    EXPECT_EQ(format[6], 16);
    ASSERT_EQ(format[7], 1);
    // The sampling rate is a 24-bit little-endian field: 0x00, 0x7D, 0x00 gives 32000.
    const unsigned rate = format[8] | format[9] << 8 | format[10] << 16;
    EXPECT_EQ(rate, 32000u);
    // Its isochronous OUT endpoint holds one millisecond of them.
    const auto eps = Endpoints();
    const auto iso = std::find_if(eps.begin(), eps.end(),
                                  [](const Endpoint& e) { return e.iface == USB_ADC_SIF1_NUM; });
    ASSERT_NE(iso, eps.end());
    EXPECT_EQ(iso->attributes & 0x03, 0x01u);
    EXPECT_EQ(iso->address & 0x80, 0u);
    // One full-speed frame lasts a millisecond, so 32000 / 1000 = 32 samples of 2 bytes need 64
    // bytes. The next check keeps the endpoint within the firmware's own limit.
    EXPECT_GE(iso->max_packet, rate / 1000 * format[5]);
    EXPECT_LE(iso->max_packet, unsigned(USB_MAX_ISO_SIZE));
}

// Call management and union both name interfaces by number, so renumbering the serial port's
// interfaces has to reach these fields as well as the interface descriptors.
TEST(Descriptors, TheSerialPortsFunctionsNameItsDataInterface)
{
    const uint8_t* call = ClassSpecific(USB_CDC_CIF_NUM, 0x01);
    const uint8_t* acm = ClassSpecific(USB_CDC_CIF_NUM, 0x02);
    const uint8_t* unite = ClassSpecific(USB_CDC_CIF_NUM, 0x06);
    ASSERT_TRUE(call && acm && unite);
    EXPECT_EQ(call[4], USB_CDC_DIF_NUM);
    EXPECT_EQ(unite[3], USB_CDC_CIF_NUM);
    EXPECT_EQ(unite[4], USB_CDC_DIF_NUM);
    EXPECT_EQ(acm[3] & 0x02, 0x02) << "line coding and serial state requests";
    // Notifications on an interrupt IN endpoint of the communication interface, the data on a
    // bulk pair of the data interface.
    std::vector<std::pair<unsigned, unsigned>> seen; // address, attributes
    for (const Endpoint& e : Endpoints()) {
        if (e.iface == USB_CDC_CIF_NUM) {
            EXPECT_EQ(e.attributes, 0x03u);
            EXPECT_EQ(e.address, unsigned(CDC_CEP_IN));
        }
        if (e.iface == USB_CDC_DIF_NUM) {
            EXPECT_EQ(e.attributes, 0x02u);
            EXPECT_EQ(e.max_packet, unsigned(USB_MAX_NON_ISO_SIZE));
            seen.push_back({e.address, e.attributes});
        }
    }
    // The order of the two data endpoints is free, but a missing, extra or repeated one fails.
    EXPECT_THAT(seen,
                ::testing::UnorderedElementsAre(std::pair<unsigned, unsigned>{CDC_DEP_OUT, 2},
                                                std::pair<unsigned, unsigned>{CDC_DEP_IN, 2}));
}

// Compares the handler table with the descriptors in both directions: a declared endpoint without
// a handler fails, and so does a handler for an endpoint that is not declared.
TEST(Descriptors, EveryEndpointHasAHandlerAndNoOtherEndpointHasOne)
{
    std::vector<bool> declared(USB_LOGIC_EP_NUM, false);
    // Endpoint 0 has no endpoint descriptor, so it is marked by hand.
    declared[0] = true;
    for (const Endpoint& e : Endpoints()) {
        ASSERT_LT(e.address & 0x0F, unsigned(USB_LOGIC_EP_NUM));
        // The direction bit is dropped because one handler serves both directions: 0x03 and 0x83
        // both mark entry 3.
        declared[e.address & 0x0F] = true;
    }
    for (unsigned n = 0; n < USB_LOGIC_EP_NUM; ++n)
        EXPECT_EQ(USB_P_EP[n] != nullptr, declared[n]) << "logical endpoint " << n;
}

// What matters of the device descriptor: USB 2.0, the class triple that tells the host to read
// interface associations, the control endpoint's size and the identity the build sets.
TEST(Descriptors, DeviceDescriptor)
{
    const uint8_t* d = USB_DeviceDescriptor;
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 0x01);
    EXPECT_EQ(Word(d + 2), 0x0200u);
    EXPECT_EQ(d[4], 0xEF);
    EXPECT_EQ(d[5], 0x02);
    EXPECT_EQ(d[6], 0x01);
    EXPECT_EQ(d[7], USB_MAX_PACKET0);
    EXPECT_EQ(Word(d + 8), unsigned(USB_VENDOR_ID));
    EXPECT_EQ(Word(d + 10), unsigned(USB_PROD_ID));
    EXPECT_EQ(Word(d + 12), unsigned(USB_DEVICE));
    // Manufacturer, product and serial number. Nonzero is checked apart, since StringExists
    // accepts index 0.
    for (int i : {14, 15, 16}) {
        EXPECT_NE(d[i], 0) << "string index at " << i;
        EXPECT_TRUE(StringExists(d[i]));
    }
    EXPECT_EQ(d[17], USB_CONFIGURATIONS);
}

// Decodes the UTF-16LE units after the two header bytes; a bLength of 16 gives 7 characters.
std::u16string Text(const uint8_t* d)
{
    std::u16string s;
    for (size_t i = 2; i < d[0]; i += 2)
        s.push_back(static_cast<char16_t>(Word(d + i)));
    return s;
}

// Walks the string table by bLength as a host's index would count it. Entry 0 is no text but the
// language ID 0x0409, which decodes as a single character and so fits the same loop.
TEST(Descriptors, StringTableWalkReachesTerminatorAfterIndexSix)
{
    const std::u16string expected[] = {
        u"\u0409", u"ZYQ Semicond ", u"ZYQ KT073Rxx_Speaker/VCOM ", u"COMPOSITE DEV   ", u"Speaker",
        u"VCOM",   u"COM/DATA"};
    size_t at = 0;
    for (const std::u16string& text : expected) {
        const uint8_t* d = USB_StringDescriptor + at;
        // Two header bytes plus two per character: the 13 characters of the manufacturer string
        // make 28.
        EXPECT_EQ(d[0], 2 + 2 * text.size());
        EXPECT_EQ(d[1], 3);
        EXPECT_EQ(Text(d), text); // trailing blanks included
        at += d[0];
    }
    // The seven lengths add up as 4 + 28 + 54 + 34 + 16 + 10 + 18 = 164, and a single zero byte
    // follows. Editing a string shifts this total.
    EXPECT_EQ(at, 164u);
    EXPECT_EQ(USB_StringDescriptor[164], 0);
    EXPECT_EQ(sizeof USB_StringDescriptor, 165u);
}

} // namespace
