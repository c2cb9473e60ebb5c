// Control endpoint 0: setup handling, standard requests and class request routing.
#ifndef USBCORE_H
#define USBCORE_H

#include <stdint.h>
#include "usb.h"
#include "usbcfg.h"

#ifndef TRUE
#define TRUE 1u
#endif
#ifndef FALSE
#define FALSE 0u
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Where the data stage stands: next byte to send or store, bytes still to go.
typedef struct {
    uint8_t* pData;
    uint16_t Count;
} USB_EP_DATA;

// Control-transfer state shared with the class handlers.
//
// A class GET handler writes its answer at the start of EP0Buf and reports the answer's
// length in EP0Data.Count (it is 0 on entry, so a handler that writes nothing gives a
// zero-length data stage); the core then sends no more than wLength of it.
// A class SET handler finds the data stage at the start of EP0Buf.
extern USB_SETUP_PACKET SetupPacket;
extern uint8_t EP0Buf[USB_MAX_PACKET0];
extern USB_EP_DATA EP0Data;

// Device state.
extern uint16_t USB_DeviceStatus;
extern uint8_t USB_DeviceAddress;
extern volatile uint8_t USB_Configuration; // nonzero once the host has configured us
extern uint8_t USB_NumInterfaces;
extern uint8_t USB_AltSetting[USB_IF_NUM];
extern uint32_t USB_EndPointMask; // OUT n is bit n, IN n is bit 16 + n
extern uint32_t USB_EndPointHalt;
extern uint32_t USB_EndPointStall;

void USB_ResetCore(void);
void USB_EndPoint0(uint32_t event);

void USB_SetupStage(void);
void USB_DataInStage(void);
void USB_DataOutStage(void);
void USB_StatusInStage(void);
void USB_StatusOutStage(void);

uint32_t USB_ReqGetStatus(void);
uint32_t USB_ReqSetClrFeature(uint32_t sc);
uint32_t USB_ReqSetAddress(void);
uint32_t USB_ReqGetDescriptor(void);
uint32_t USB_ReqGetConfiguration(void);
uint32_t USB_ReqSetConfiguration(void);
uint32_t USB_ReqGetInterface(void);
uint32_t USB_ReqSetInterface(void);

#ifdef __cplusplus
}
#endif

#endif
