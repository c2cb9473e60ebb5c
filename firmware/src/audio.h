// USB Audio Class 1.0 constants: subclasses, class-specific descriptors, requests, controls.
#ifndef AUDIO_H
#define AUDIO_H

// Interface subclasses.
#define AUDIO_SUBCLASS_UNDEFINED            0x00
#define AUDIO_SUBCLASS_AUDIOCONTROL         0x01
#define AUDIO_SUBCLASS_AUDIOSTREAMING       0x02
#define AUDIO_SUBCLASS_MIDISTREAMING        0x03
#define AUDIO_PROTOCOL_UNDEFINED            0x00

// Class-specific descriptor types.
#define AUDIO_UNDEFINED_DESCRIPTOR_TYPE     0x20
#define AUDIO_DEVICE_DESCRIPTOR_TYPE        0x21
#define AUDIO_CONFIGURATION_DESCRIPTOR_TYPE 0x22
#define AUDIO_STRING_DESCRIPTOR_TYPE        0x23
// The class-specific types are the standard descriptor types with 0x20 added: interface 0x04
// becomes 0x24, endpoint 0x05 becomes 0x25.
#define AUDIO_INTERFACE_DESCRIPTOR_TYPE     0x24
#define AUDIO_ENDPOINT_DESCRIPTOR_TYPE      0x25

// Audio control interface descriptor subtypes.
#define AUDIO_CONTROL_HEADER                0x01
#define AUDIO_CONTROL_INPUT_TERMINAL        0x02
#define AUDIO_CONTROL_OUTPUT_TERMINAL       0x03
#define AUDIO_CONTROL_MIXER_UNIT            0x04
#define AUDIO_CONTROL_SELECTOR_UNIT         0x05
#define AUDIO_CONTROL_FEATURE_UNIT          0x06
#define AUDIO_CONTROL_PROCESSING_UNIT       0x07
#define AUDIO_CONTROL_EXTENSION_UNIT        0x08

// Audio streaming interface descriptor subtypes.
#define AUDIO_STREAMING_GENERAL             0x01
// These subtypes reuse the numbers of the control ones, so 0x02 is a format type here but an input
// terminal there; the subclass of the enclosing interface decides.
#define AUDIO_STREAMING_FORMAT_TYPE         0x02
#define AUDIO_STREAMING_FORMAT_SPECIFIC     0x03

// Class-specific endpoint descriptor subtype.
#define AUDIO_ENDPOINT_GENERAL              0x01

// Terminal types.
#define AUDIO_TERMINAL_USB_UNDEFINED        0x0100
// Terminal types are 16-bit fields sent low byte first, so the speaker's 0x0301 goes out as 0x01,
// 0x03.
#define AUDIO_TERMINAL_USB_STREAMING        0x0101
#define AUDIO_TERMINAL_USB_VENDOR_SPECIFIC  0x01FF
#define AUDIO_TERMINAL_OUTPUT_UNDEFINED     0x0300
#define AUDIO_TERMINAL_SPEAKER              0x0301
#define AUDIO_TERMINAL_HEADPHONES           0x0302

// Format tags and types.
#define AUDIO_FORMAT_TYPE_UNDEFINED         0x00
#define AUDIO_FORMAT_TYPE_I                 0x01
#define AUDIO_FORMAT_PCM                    0x0001

// Feature unit bmaControls bits.
#define AUDIO_CONTROL_MUTE                  0x0001
// These are masks to be ORed: mute with volume is 0x0003. Each bit position is the control's
// selector minus one, so volume, selector 2, is bit 1.
#define AUDIO_CONTROL_VOLUME                0x0002
#define AUDIO_CONTROL_BASS                  0x0004
#define AUDIO_CONTROL_MID                   0x0008
#define AUDIO_CONTROL_TREBLE                0x0010

// Feature unit control selectors (high byte of wValue).
#define AUDIO_MUTE_CONTROL                  0x01
// A bare byte, to be compared with wValue >> 8, whereas AUDIO_CONTROL_SAMPLING_FREQ is already
// shifted into the high byte and compares with the whole wValue.
#define AUDIO_VOLUME_CONTROL                0x02

// Endpoint control selectors.
#define AUDIO_CONTROL_SAMPLING_FREQ         0x0100

// Class-specific request codes.
#define AUDIO_REQUEST_UNDEFINED             0x00
#define AUDIO_REQUEST_SET_CUR               0x01
// Bit 7 marks the reading direction: SET_CUR 0x01 pairs with GET_CUR 0x81, and so on down to MEM.
// GET_STAT has no SET partner.
#define AUDIO_REQUEST_GET_CUR               0x81
#define AUDIO_REQUEST_SET_MIN               0x02
#define AUDIO_REQUEST_GET_MIN               0x82
#define AUDIO_REQUEST_SET_MAX               0x03
#define AUDIO_REQUEST_GET_MAX               0x83
#define AUDIO_REQUEST_SET_RES               0x04
#define AUDIO_REQUEST_GET_RES               0x84
#define AUDIO_REQUEST_SET_MEM               0x05
#define AUDIO_REQUEST_GET_MEM               0x85
#define AUDIO_REQUEST_GET_STAT              0xFF

// Descriptor sizes.
#define AUDIO_CONTROL_INTERFACE_DESC_SZ(n)  (0x08 + (n))
#define AUDIO_INPUT_TERMINAL_DESC_SIZE      0x0C
#define AUDIO_OUTPUT_TERMINAL_DESC_SIZE     0x09
// ch leaves out the master channel, which the + 1 adds; n is the bytes per control mask. Two
// channels with one-byte masks take 7 + 3 * 1 = 10 bytes.
#define AUDIO_FEATURE_UNIT_DESC_SZ(ch, n)   (0x07 + ((ch) + 1) * (n))
#define AUDIO_STREAMING_INTERFACE_DESC_SIZE 0x07
// n counts 3-byte sampling frequencies, so a single rate gives 8 + 3 = 11 bytes. A continuous
// range stores a lower and an upper bound and needs n = 2, giving 14.
#define AUDIO_FORMAT_TYPE_I_DESC_SZ(n)      (0x08 + (n) * 3)
// Two bytes longer than the usual 7-byte endpoint descriptor, because audio endpoints add the
// refresh and synch address fields.
#define AUDIO_STANDARD_ENDPOINT_DESC_SIZE   0x09
#define AUDIO_STREAMING_ENDPOINT_DESC_SIZE  0x07

#endif
