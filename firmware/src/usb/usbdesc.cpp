// Descriptors of the composite device: a USB Audio Class 1.0 speaker and a CDC-ACM
// virtual COM port, each announced by an interface association descriptor.
//
// Every descriptor is written with its bLength, and DESC() makes the compiler check that
// bLength equals the bytes written; the static_asserts at the end walk the arrays the way
// the control endpoint does and check every total.

#include "usbdesc.h"

#include <stddef.h>

#include "audio.h"
#include "cdc.h"
#include "usb.h"
#include "usbaudio.h"
#include "usbcfg.h"

static_assert(USB_VENDOR_ID >= 0 && USB_VENDOR_ID <= 0xFFFF, "USB_VENDOR_ID is a 16-bit number");
static_assert(USB_PROD_ID >= 0 && USB_PROD_ID <= 0xFFFF, "USB_PROD_ID is a 16-bit number");

namespace {

template <typename... T>
constexpr size_t ArgCount(T...)
{
    return sizeof...(T);
}

template <int Length, size_t Following>
constexpr uint8_t CheckedLength()
{
    static_assert(Length == static_cast<int>(Following) + 1,
                  "bLength does not match the bytes written");
    return static_cast<uint8_t>(Length);
}

} // namespace

// One descriptor: its bLength, then its bytes from bDescriptorType on.
#define DESC(len, ...) CheckedLength<(len), ArgCount(__VA_ARGS__)>(), __VA_ARGS__
// Little-endian multi-byte fields.
#define WBVAL(x) static_cast<uint8_t>((x)&0xFF), static_cast<uint8_t>(((x) >> 8) & 0xFF)
#define B3VAL(x)                                                                                   \
    static_cast<uint8_t>((x)&0xFF), static_cast<uint8_t>(((x) >> 8) & 0xFF),                       \
        static_cast<uint8_t>(((x) >> 16) & 0xFF)
// One UTF-16LE code unit of a string descriptor.
#define U(c) static_cast<uint8_t>(c), 0

#define AUDIO_CONTROL_TOTAL_LENGTH 39 // header, input terminal, feature unit, output terminal

extern "C" constexpr uint8_t USB_DeviceDescriptor[USB_DEVICE_DESC_SIZE] = {
    DESC(USB_DEVICE_DESC_SIZE, USB_DEVICE_DESCRIPTOR_TYPE,
         WBVAL(0x0200),                  // bcdUSB 2.0
         USB_DEVICE_CLASS_MISCELLANEOUS, // bDeviceClass
         0x02,                           // bDeviceSubClass: common class
         0x01,                           // bDeviceProtocol: interface association
         USB_MAX_PACKET0,                // bMaxPacketSize0
         WBVAL(USB_VENDOR_ID),           // idVendor
         WBVAL(USB_PROD_ID),             // idProduct
         WBVAL(USB_DEVICE),              // bcdDevice
         1,                              // iManufacturer
         2,                              // iProduct
         3,                              // iSerialNumber
         1),                             // bNumConfigurations
};

extern "C" constexpr uint8_t USB_ConfigDescriptor[USB_CONFIG_BLOCK_SIZE] = {
    // Configuration 1.
    DESC(USB_CONFIGURATION_DESC_SIZE, USB_CONFIGURATION_DESCRIPTOR_TYPE,
         WBVAL(USB_CONFIG_TOTAL_LENGTH), // wTotalLength
         USB_IF_NUM,                     // bNumInterfaces
         1,                              // bConfigurationValue
         0,                              // iConfiguration
         USB_CONFIG_BUS_POWERED,         // bmAttributes
         USB_CONFIG_POWER_MA(100)),      // bMaxPower

    // Audio function: interfaces 0 and 1.
    DESC(USB_INTERFACE_ASSOCIATION_DESC_SIZE, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
         USB_ADC_CIF_NUM,        // bFirstInterface
         2,                      // bInterfaceCount
         USB_DEVICE_CLASS_AUDIO, // bFunctionClass
         0x00, 0x00,             // bFunctionSubClass, bFunctionProtocol
         4),                     // iFunction

    // Interface 0, alternate 0: audio control.
    DESC(USB_INTERFACE_DESC_SIZE, USB_INTERFACE_DESCRIPTOR_TYPE, USB_ADC_CIF_NUM,
         0, // bInterfaceNumber, bAlternateSetting
         0, // bNumEndpoints
         USB_DEVICE_CLASS_AUDIO, AUDIO_SUBCLASS_AUDIOCONTROL, AUDIO_PROTOCOL_UNDEFINED,
         4), // iInterface
    DESC(AUDIO_CONTROL_INTERFACE_DESC_SZ(1), AUDIO_INTERFACE_DESCRIPTOR_TYPE, AUDIO_CONTROL_HEADER,
         WBVAL(0x0100),                     // bcdADC 1.0
         WBVAL(AUDIO_CONTROL_TOTAL_LENGTH), // wTotalLength
         1,                                 // bInCollection
         USB_ADC_SIF1_NUM),                 // baInterfaceNr(1)
    DESC(AUDIO_INPUT_TERMINAL_DESC_SIZE, AUDIO_INTERFACE_DESCRIPTOR_TYPE,
         AUDIO_CONTROL_INPUT_TERMINAL,
         1,                                   // bTerminalID
         WBVAL(AUDIO_TERMINAL_USB_STREAMING), // wTerminalType
         0,                                   // bAssocTerminal
         P_C,                                 // bNrChannels
         WBVAL(0x0000),                       // wChannelConfig: mono
         0, 0),                               // iChannelNames, iTerminal
    DESC(AUDIO_FEATURE_UNIT_DESC_SZ(1, 1), AUDIO_INTERFACE_DESCRIPTOR_TYPE,
         AUDIO_CONTROL_FEATURE_UNIT,
         2,                                         // bUnitID
         1,                                         // bSourceID: the input terminal
         1,                                         // bControlSize
         AUDIO_CONTROL_MUTE | AUDIO_CONTROL_VOLUME, // bmaControls(0): master
         0x00,                                      // bmaControls(1)
         0),                                        // iFeature
    DESC(AUDIO_OUTPUT_TERMINAL_DESC_SIZE, AUDIO_INTERFACE_DESCRIPTOR_TYPE,
         AUDIO_CONTROL_OUTPUT_TERMINAL,
         3,                             // bTerminalID
         WBVAL(AUDIO_TERMINAL_SPEAKER), // wTerminalType
         0,                             // bAssocTerminal
         2,                             // bSourceID: the feature unit
         0),                            // iTerminal

    // Interface 1, alternate 0: audio streaming, zero bandwidth.
    DESC(USB_INTERFACE_DESC_SIZE, USB_INTERFACE_DESCRIPTOR_TYPE, USB_ADC_SIF1_NUM, 0, 0,
         USB_DEVICE_CLASS_AUDIO, AUDIO_SUBCLASS_AUDIOSTREAMING, AUDIO_PROTOCOL_UNDEFINED, 4),
    // Interface 1, alternate 1: audio streaming, operational.
    DESC(USB_INTERFACE_DESC_SIZE, USB_INTERFACE_DESCRIPTOR_TYPE, USB_ADC_SIF1_NUM, 1, 1,
         USB_DEVICE_CLASS_AUDIO, AUDIO_SUBCLASS_AUDIOSTREAMING, AUDIO_PROTOCOL_UNDEFINED, 4),
    DESC(AUDIO_STREAMING_INTERFACE_DESC_SIZE, AUDIO_INTERFACE_DESCRIPTOR_TYPE,
         AUDIO_STREAMING_GENERAL,
         1,                        // bTerminalLink: the input terminal
         1,                        // bDelay
         WBVAL(AUDIO_FORMAT_PCM)), // wFormatTag
    DESC(AUDIO_FORMAT_TYPE_I_DESC_SZ(1), AUDIO_INTERFACE_DESCRIPTOR_TYPE,
         AUDIO_STREAMING_FORMAT_TYPE, AUDIO_FORMAT_TYPE_I,
         P_C,               // bNrChannels
         2,                 // bSubFrameSize
         16,                // bBitResolution
         1,                 // bSamFreqType: one frequency
         B3VAL(DATA_FREQ)), // tSamFreq
    DESC(AUDIO_STANDARD_ENDPOINT_DESC_SIZE, USB_ENDPOINT_DESCRIPTOR_TYPE,
         USB_ENDPOINT_OUT(USB_AUDIO_EP), // bEndpointAddress
         USB_ENDPOINT_TYPE_ISOCHRONOUS,  // bmAttributes
         WBVAL(P_S* P_C * 2),            // wMaxPacketSize: one frame of samples
         1,                              // bInterval
         0, 0),                          // bRefresh, bSynchAddress
    DESC(AUDIO_STREAMING_ENDPOINT_DESC_SIZE, AUDIO_ENDPOINT_DESCRIPTOR_TYPE, AUDIO_ENDPOINT_GENERAL,
         0x00,           // bmAttributes
         0,              // bLockDelayUnits
         WBVAL(0x0000)), // wLockDelay

    // CDC function: interfaces 2 and 3.
    DESC(USB_INTERFACE_ASSOCIATION_DESC_SIZE, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
         USB_CDC_CIF_NUM, 2, CDC_COMMUNICATION_INTERFACE_CLASS, CDC_ABSTRACT_CONTROL_MODEL, 0x00,
         6),
    // Interface 2, alternate 0: CDC communication.
    DESC(USB_INTERFACE_DESC_SIZE, USB_INTERFACE_DESCRIPTOR_TYPE, USB_CDC_CIF_NUM, 0, 1,
         CDC_COMMUNICATION_INTERFACE_CLASS, CDC_ABSTRACT_CONTROL_MODEL, 0x00, 5),
    DESC(5, CDC_CS_INTERFACE, CDC_HEADER,
         WBVAL(CDC_V1_10)), // bcdCDC
    DESC(5, CDC_CS_INTERFACE, CDC_CALL_MANAGEMENT,
         0x01,             // bmCapabilities: handled by the device
         USB_CDC_DIF_NUM), // bDataInterface
    DESC(4, CDC_CS_INTERFACE, CDC_ABSTRACT_CONTROL_MANAGEMENT,
         0x02), // bmCapabilities: line coding and serial state
    DESC(5, CDC_CS_INTERFACE, CDC_UNION,
         USB_CDC_CIF_NUM,  // bMasterInterface
         USB_CDC_DIF_NUM), // bSlaveInterface0
    DESC(USB_ENDPOINT_DESC_SIZE, USB_ENDPOINT_DESCRIPTOR_TYPE, USB_ENDPOINT_IN(USB_CDC_EP),
         USB_ENDPOINT_TYPE_INTERRUPT,
         WBVAL(0x0010), // wMaxPacketSize
         2),            // bInterval (ms)
    // Interface 3, alternate 0: CDC data.
    DESC(USB_INTERFACE_DESC_SIZE, USB_INTERFACE_DESCRIPTOR_TYPE, USB_CDC_DIF_NUM, 0, 2,
         CDC_DATA_INTERFACE_CLASS, 0x00, 0x00, 5),
    DESC(USB_ENDPOINT_DESC_SIZE, USB_ENDPOINT_DESCRIPTOR_TYPE, USB_ENDPOINT_OUT(USB_CDC_BULK_EP),
         USB_ENDPOINT_TYPE_BULK, WBVAL(USB_CDC_BUFSIZE), 0),
    DESC(USB_ENDPOINT_DESC_SIZE, USB_ENDPOINT_DESCRIPTOR_TYPE, USB_ENDPOINT_IN(USB_CDC_BULK_EP),
         USB_ENDPOINT_TYPE_BULK, WBVAL(USB_CDC_BUFSIZE), 0),

    // End of the block for the descriptor walks.
    0,
};

extern "C" constexpr uint8_t USB_StringDescriptor[USB_STRING_TABLE_SIZE] = {
    // Index 0: language ID, English (United States).
    DESC(4, USB_STRING_DESCRIPTOR_TYPE, WBVAL(0x0409)),
    // Index 1: "ZYQ Semicond "
    DESC(28, USB_STRING_DESCRIPTOR_TYPE, U('Z'), U('Y'), U('Q'), U(' '), U('S'), U('e'), U('m'),
         U('i'), U('c'), U('o'), U('n'), U('d'), U(' ')),
    // Index 2: "ZYQ KT073Rxx_Speaker/VCOM "
    DESC(54, USB_STRING_DESCRIPTOR_TYPE, U('Z'), U('Y'), U('Q'), U(' '), U('K'), U('T'), U('0'),
         U('7'), U('3'), U('R'), U('x'), U('x'), U('_'), U('S'), U('p'), U('e'), U('a'), U('k'),
         U('e'), U('r'), U('/'), U('V'), U('C'), U('O'), U('M'), U(' ')),
    // Index 3: "COMPOSITE DEV   "
    DESC(34, USB_STRING_DESCRIPTOR_TYPE, U('C'), U('O'), U('M'), U('P'), U('O'), U('S'), U('I'),
         U('T'), U('E'), U(' '), U('D'), U('E'), U('V'), U(' '), U(' '), U(' ')),
    // Index 4: "Speaker"
    DESC(16, USB_STRING_DESCRIPTOR_TYPE, U('S'), U('p'), U('e'), U('a'), U('k'), U('e'), U('r')),
    // Index 5: "VCOM"
    DESC(10, USB_STRING_DESCRIPTOR_TYPE, U('V'), U('C'), U('O'), U('M')),
    // Index 6: "COM/DATA"
    DESC(18, USB_STRING_DESCRIPTOR_TYPE, U('C'), U('O'), U('M'), U('/'), U('D'), U('A'), U('T'),
         U('A')),
    // End of the table: an index past the last string is refused.
    0,
};

namespace {

constexpr unsigned Word(const uint8_t* p)
{
    return p[0] | (p[1] << 8);
}

// Offset where a walk by bLength from `start` meets a zero byte (or runs off the end).
constexpr size_t WalkEnd(const uint8_t* block, size_t size, size_t start)
{
    size_t at = start;
    while (at < size && block[at] != 0)
        at += block[at];
    return at;
}

// Offset of the k-th descriptor of a block.
constexpr size_t Nth(const uint8_t* block, size_t k)
{
    size_t at = 0;
    for (size_t i = 0; i < k; ++i)
        at += block[at];
    return at;
}

// Bytes of the class-specific descriptors that follow the one at `at` (itself included).
constexpr size_t ClassSpecificRun(const uint8_t* block, size_t at)
{
    size_t end = at;
    do
        end += block[end];
    while (block[end + 1] == AUDIO_INTERFACE_DESCRIPTOR_TYPE &&
           block[end + 2] != AUDIO_CONTROL_HEADER);
    return end - at;
}

// Descriptors of a block up to its zero byte.
constexpr size_t Count(const uint8_t* block, size_t size)
{
    size_t n = 0;
    for (size_t at = 0; at < size && block[at] != 0; at += block[at])
        ++n;
    return n;
}

// Every interface descriptor announces as many endpoints as follow it.
constexpr bool EndpointCountsMatch(const uint8_t* block, size_t size)
{
    size_t at = 0;
    int announced = 0;
    while (at < size && block[at] != 0) {
        const uint8_t type = block[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE ||
            type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            if (announced != 0) return false;
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE) announced = block[at + 4];
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (--announced < 0) return false;
        }
        at += block[at];
    }
    return announced == 0;
}

// String descriptor `index` holds exactly the UTF-16 text `text`.
template <size_t N>
constexpr bool StringIs(size_t index, const char16_t (&text)[N])
{
    const uint8_t* d = USB_StringDescriptor + Nth(USB_StringDescriptor, index);
    if (d[0] != 2 + 2 * (N - 1) || d[1] != USB_STRING_DESCRIPTOR_TYPE) return false;
    for (size_t i = 0; i + 1 < N; ++i)
        if (Word(d + 2 + 2 * i) != text[i]) return false;
    return true;
}

constexpr const uint8_t* kCfg = USB_ConfigDescriptor;
constexpr size_t kAudioHeader = Nth(kCfg, 3);

static_assert(Word(kCfg + 2) == USB_CONFIG_TOTAL_LENGTH, "wTotalLength field");
static_assert(WalkEnd(kCfg, sizeof USB_ConfigDescriptor, 0) == USB_CONFIG_TOTAL_LENGTH,
              "the descriptors add up to wTotalLength, with the zero byte right after them");
static_assert(sizeof USB_ConfigDescriptor == USB_CONFIG_TOTAL_LENGTH + 1, "one terminator byte");
static_assert(kAudioHeader == 26 && kCfg[kAudioHeader + 2] == AUDIO_CONTROL_HEADER,
              "audio control header");
static_assert(
    Word(kCfg + kAudioHeader + 5) == ClassSpecificRun(kCfg, kAudioHeader),
    "the audio control header's wTotalLength covers exactly its class-specific descriptors");
static_assert(ClassSpecificRun(kCfg, kAudioHeader) == AUDIO_CONTROL_TOTAL_LENGTH, "39 bytes");
static_assert(EndpointCountsMatch(kCfg, sizeof USB_ConfigDescriptor), "bNumEndpoints");
static_assert(WalkEnd(USB_DeviceDescriptor, sizeof USB_DeviceDescriptor, 0) ==
                  sizeof USB_DeviceDescriptor,
              "device descriptor length");
static_assert(WalkEnd(USB_StringDescriptor, sizeof USB_StringDescriptor, 0) ==
                      USB_STRING_TABLE_SIZE - 1 &&
                  USB_StringDescriptor[USB_STRING_TABLE_SIZE - 1] == 0,
              "the string table walk ends on its zero byte");
static_assert(Nth(USB_StringDescriptor, 7) == USB_STRING_TABLE_SIZE - 1, "seven strings");
static_assert(Count(USB_StringDescriptor, sizeof USB_StringDescriptor) == USB_STRINGS, "strings");
static_assert(Count(kCfg, sizeof USB_ConfigDescriptor) == USB_CONFIG_DESCRIPTORS,
              "descriptors of the configuration");
static_assert(Word(kCfg + 2) + 1 == sizeof USB_ConfigDescriptor, "one configuration");
static_assert(Word(USB_StringDescriptor + 2) == 0x0409, "language ID");
static_assert(StringIs(1, u"ZYQ Semicond "), "manufacturer string");
static_assert(StringIs(2, u"ZYQ KT073Rxx_Speaker/VCOM "), "product string");
static_assert(StringIs(3, u"COMPOSITE DEV   "), "serial number string");
static_assert(StringIs(4, u"Speaker"), "audio function string");
static_assert(StringIs(5, u"VCOM"), "CDC interface string");
static_assert(StringIs(6, u"COM/DATA"), "CDC function string");

} // namespace
