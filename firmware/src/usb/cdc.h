// USB CDC 1.1 constants (abstract control model) and the line coding record.
#ifndef CDC_H
#define CDC_H

#include <stdint.h>
#include "usb.h"

// Interface classes, subclasses and protocols.
#define CDC_COMMUNICATION_INTERFACE_CLASS 0x02
#define CDC_DATA_INTERFACE_CLASS 0x0A
#define CDC_DIRECT_LINE_CONTROL_MODEL 0x01
#define CDC_ABSTRACT_CONTROL_MODEL 0x02
#define CDC_PROTOCOL_COMMON_AT_COMMANDS 0x01

// Release of the CDC class definition the device follows (bcdCDC).
#define CDC_V1_10 0x0110

// Functional descriptor type and subtypes.
#define CDC_CS_INTERFACE 0x24
#define CDC_CS_ENDPOINT 0x25
#define CDC_HEADER 0x00
#define CDC_CALL_MANAGEMENT 0x01
#define CDC_ABSTRACT_CONTROL_MANAGEMENT 0x02
#define CDC_DIRECT_LINE_MANAGEMENT 0x03
#define CDC_TELEPHONE_RINGER 0x04
#define CDC_REPORTING_CAPABILITIES 0x05
#define CDC_UNION 0x06
#define CDC_COUNTRY_SELECTION 0x07

// Class request codes.
#define CDC_SEND_ENCAPSULATED_COMMAND 0x00
#define CDC_GET_ENCAPSULATED_RESPONSE 0x01
#define CDC_SET_COMM_FEATURE 0x02
#define CDC_GET_COMM_FEATURE 0x03
#define CDC_CLEAR_COMM_FEATURE 0x04
#define CDC_SET_LINE_CODING 0x20
#define CDC_GET_LINE_CODING 0x21
#define CDC_SET_CONTROL_LINE_STATE 0x22
#define CDC_SEND_BREAK 0x23

// Notification codes.
#define CDC_NOTIFICATION_NETWORK_CONNECTION 0x00
#define CDC_RESPONSE_AVAILABLE 0x01
#define CDC_NOTIFICATION_SERIAL_STATE 0x20

// Serial state bits of the SERIAL_STATE notification.
#define CDC_SERIAL_STATE_RX_CARRIER 0x0001
#define CDC_SERIAL_STATE_TX_CARRIER 0x0002
#define CDC_SERIAL_STATE_BREAK 0x0004
#define CDC_SERIAL_STATE_RING 0x0008
#define CDC_SERIAL_STATE_FRAMING 0x0010
#define CDC_SERIAL_STATE_PARITY 0x0020
#define CDC_SERIAL_STATE_OVERRUN 0x0040

#ifdef __cplusplus
extern "C" {
#endif

// Line coding: byte for byte the data stage of GET/SET_LINE_CODING.
typedef struct USB_PACKED {
    uint32_t dwDTERate;  // bit/s
    uint8_t bCharFormat; // 0: 1 stop bit, 1: 1.5, 2: 2
    uint8_t bParityType; // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t bDataBits;   // 5, 6, 7, 8 or 16
} CDC_LINE_CODING;

#define CDC_LINE_CODING_SIZE 7

#ifdef __cplusplus
}
static_assert(sizeof(CDC_LINE_CODING) == CDC_LINE_CODING_SIZE,
              "line coding is the 7-byte data stage");
#endif

#endif
