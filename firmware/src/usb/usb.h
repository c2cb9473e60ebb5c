// USB 2.0 protocol types and constants: setup packet, request codes, descriptor overlays.
#ifndef USB_H
#define USB_H

#include <stdint.h>

#if defined(__GNUC__)
#define USB_PACKED __attribute__((packed))
#else
#error "packed layouts need GCC-compatible attributes"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A 16-bit little-endian field, whole or by byte.
typedef union USB_PACKED {
    uint16_t W;
    struct USB_PACKED {
        uint8_t L;
        uint8_t H;
    } WB;
} WORD_BYTE;

// bmRequestType, whole or by field.
typedef union USB_PACKED {
    uint8_t B;
    struct USB_PACKED {
        uint8_t Recipient : 5;
        uint8_t Type : 2;
        uint8_t Dir : 1;
    } BM;
} REQUEST_TYPE;

// Recipient (BM.Recipient).
#define REQUEST_TO_DEVICE 0
#define REQUEST_TO_INTERFACE 1
#define REQUEST_TO_ENDPOINT 2
#define REQUEST_TO_OTHER 3

// Type (BM.Type).
#define REQUEST_STANDARD 0
#define REQUEST_CLASS 1
#define REQUEST_VENDOR 2
#define REQUEST_RESERVED 3

// Direction (BM.Dir).
#define REQUEST_HOST_TO_DEVICE 0
#define REQUEST_DEVICE_TO_HOST 1

// The 8-byte setup packet exactly as it arrives on the bus.
typedef struct USB_PACKED {
    REQUEST_TYPE bmRequestType;
    uint8_t bRequest;
    WORD_BYTE wValue;
    WORD_BYTE wIndex;
    uint16_t wLength;
} USB_SETUP_PACKET;

#define USB_SETUP_PACKET_SIZE 8

// Standard request codes.
#define USB_REQUEST_GET_STATUS 0
#define USB_REQUEST_CLEAR_FEATURE 1
#define USB_REQUEST_SET_FEATURE 3
#define USB_REQUEST_SET_ADDRESS 5
#define USB_REQUEST_GET_DESCRIPTOR 6
#define USB_REQUEST_SET_DESCRIPTOR 7
#define USB_REQUEST_GET_CONFIGURATION 8
#define USB_REQUEST_SET_CONFIGURATION 9
#define USB_REQUEST_GET_INTERFACE 10
#define USB_REQUEST_SET_INTERFACE 11
#define USB_REQUEST_SYNC_FRAME 12

// GET_STATUS answer bits.
#define USB_GETSTATUS_SELF_POWERED 0x01
#define USB_GETSTATUS_REMOTE_WAKEUP 0x02
#define USB_GETSTATUS_ENDPOINT_STALL 0x01

// Feature selectors.
#define USB_FEATURE_ENDPOINT_STALL 0
#define USB_FEATURE_REMOTE_WAKEUP 1

// Descriptor types.
#define USB_DEVICE_DESCRIPTOR_TYPE 1
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 2
#define USB_STRING_DESCRIPTOR_TYPE 3
#define USB_INTERFACE_DESCRIPTOR_TYPE 4
#define USB_ENDPOINT_DESCRIPTOR_TYPE 5
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 6
#define USB_OTHER_SPEED_CONFIG_DESCRIPTOR_TYPE 7
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 8
#define USB_OTG_DESCRIPTOR_TYPE 9
#define USB_DEBUG_DESCRIPTOR_TYPE 10
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 11

// Device and interface classes.
#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_COMMUNICATIONS 0x02
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_STORAGE 0x08
#define USB_DEVICE_CLASS_HUB 0x09
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_APPLICATION 0xFE
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// Configuration bmAttributes.
#define USB_CONFIG_POWERED_MASK 0x40
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0xC0
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// bMaxPower in 2 mA units.
#define USB_CONFIG_POWER_MA(mA) ((mA) / 2)

// Endpoint address and attributes.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_OUT(addr) ((addr) | 0x00)
#define USB_ENDPOINT_IN(addr) ((addr) | 0x80)
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_SYNC_NO_SYNCHRONIZATION 0x00
#define USB_ENDPOINT_SYNC_ASYNCHRONOUS 0x04
#define USB_ENDPOINT_SYNC_ADAPTIVE 0x08
#define USB_ENDPOINT_SYNC_SYNCHRONOUS 0x0C

// Descriptor overlays. The descriptors follow each other without alignment, so every
// overlay is packed and its fields are read byte-wise.
typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
} USB_COMMON_DESCRIPTOR;

typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} USB_DEVICE_DESCRIPTOR;

typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
} USB_CONFIGURATION_DESCRIPTOR;

typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bFirstInterface;
    uint8_t bInterfaceCount;
    uint8_t bFunctionClass;
    uint8_t bFunctionSubClass;
    uint8_t bFunctionProtocol;
    uint8_t iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR;

typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
} USB_INTERFACE_DESCRIPTOR;

// The 7-byte standard form; the audio class appends bRefresh and bSynchAddress.
typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
} USB_ENDPOINT_DESCRIPTOR;

typedef struct USB_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bString[1];
} USB_STRING_DESCRIPTOR;

#define USB_DEVICE_DESC_SIZE 18
#define USB_CONFIGURATION_DESC_SIZE 9
#define USB_INTERFACE_ASSOCIATION_DESC_SIZE 8
#define USB_INTERFACE_DESC_SIZE 9
#define USB_ENDPOINT_DESC_SIZE 7

#ifdef __cplusplus
}

// The records are the bytes on the bus: the setup packet is copied into SetupPacket whole, and
// the overlays are laid over descriptors as they stand in the arrays.
static_assert(sizeof(USB_SETUP_PACKET) == USB_SETUP_PACKET_SIZE, "setup packet layout");
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "common descriptor layout");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == USB_DEVICE_DESC_SIZE, "device descriptor layout");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == USB_CONFIGURATION_DESC_SIZE,
              "configuration descriptor layout");
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == USB_INTERFACE_ASSOCIATION_DESC_SIZE,
              "interface association descriptor layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == USB_INTERFACE_DESC_SIZE,
              "interface descriptor layout");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == USB_ENDPOINT_DESC_SIZE,
              "endpoint descriptor layout");
#endif

#endif
