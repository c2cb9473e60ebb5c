// The one vocabulary of USB request codes: bmRequestType, bRequest of the standard, CDC and
// audio requests, descriptor types, features. Shared by the host side and every test that
// plays a host, the firmware's own unit tests included (so it stays C++17 and header only).
#pragma once

#include <cstdint>

namespace sim::usb {

// bmRequestType values: direction, type and recipient.
enum RequestType : std::uint8_t {
    kOutDevice = 0x00,
    kOutInterface = 0x01,
    kOutEndpoint = 0x02,
    kInDevice = 0x80,
    kInInterface = 0x81,
    kInEndpoint = 0x82,
    kClassOutInterface = 0x21,
    kClassOutEndpoint = 0x22,
    kClassInInterface = 0xA1,
    kClassInEndpoint = 0xA2,
    kVendorOutDevice = 0x40,
    kVendorInDevice = 0xC0,
};

enum DescriptorType : std::uint8_t {
    kDeviceDescriptor = 1,
    kConfigurationDescriptor = 2,
    kStringDescriptor = 3,
    kInterfaceDescriptor = 4,
    kEndpointDescriptor = 5,
    kDeviceQualifierDescriptor = 6,
};

// bRequest of the standard requests.
enum StandardRequest : std::uint8_t {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kSetAddress = 5,
    kGetDescriptor = 6,
    kSetDescriptor = 7,
    kGetConfiguration = 8,
    kSetConfiguration = 9,
    kGetInterface = 10,
    kSetInterface = 11,
    kSynchFrame = 12,
};

// bRequest of the CDC ACM class requests.
enum CdcRequest : std::uint8_t {
    kSendEncapsulatedCommand = 0x00,
    kGetEncapsulatedResponse = 0x01,
    kSetCommFeature = 0x02,
    kGetCommFeature = 0x03,
    kClearCommFeature = 0x04,
    kSetLineCoding = 0x20,
    kGetLineCoding = 0x21,
    kSetControlLineState = 0x22,
    kSendBreak = 0x23,
};

// Interface classes and subclasses the host's drivers bind to.
enum InterfaceClass : std::uint8_t {
    kAudioClass = 0x01,
    kCdcCommunicationClass = 0x02,
    kCdcDataClass = 0x0A,
};
enum AudioSubclass : std::uint8_t { kAudioControl = 1, kAudioStreaming = 2 };
constexpr std::uint8_t kClassSpecificInterface = 0x24; // bDescriptorType of CS_INTERFACE
constexpr std::uint8_t kAudioFormatType = 0x02;        // its subtype FORMAT_TYPE in streaming

enum Feature : std::uint16_t { kEndpointHalt = 0, kRemoteWakeup = 1 };

constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

// Audio class feature unit requests and controls.
enum AudioRequest : std::uint8_t {
    kSetCur = 0x01,
    kSetRes = 0x04,
    kGetCur = 0x81,
    kGetMin = 0x82,
    kGetMax = 0x83,
    kGetRes = 0x84
};
enum AudioControl : std::uint8_t { kMute = 1, kVolume = 2 };

} // namespace sim::usb
