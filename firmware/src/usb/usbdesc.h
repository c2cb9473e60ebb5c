// The device's descriptors: device, the one configuration block, the string table.
#ifndef USBDESC_H
#define USBDESC_H

#include <stdint.h>
#include "usb.h"

#define USB_CONFIG_TOTAL_LENGTH 183 // wTotalLength of the configuration
#define USB_CONFIG_BLOCK_SIZE 184   // the configuration and its 0 terminator
#define USB_STRING_TABLE_SIZE 165   // seven strings and the 0 terminator
#define USB_CONFIG_DESCRIPTORS 23   // descriptors in the configuration, itself included
#define USB_CONFIGURATIONS 1
#define USB_STRINGS 7

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t USB_DeviceDescriptor[USB_DEVICE_DESC_SIZE];
extern const uint8_t USB_ConfigDescriptor[USB_CONFIG_BLOCK_SIZE];
extern const uint8_t USB_StringDescriptor[USB_STRING_TABLE_SIZE];

#ifdef __cplusplus
}
#endif

#endif
