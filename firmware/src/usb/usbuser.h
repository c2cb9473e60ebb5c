// Endpoint handler table, endpoint event codes and bus-event callbacks.
#ifndef USBUSER_H
#define USBUSER_H

#include <stdint.h>
#include "usbcfg.h"

// Endpoint events passed to the handlers (the dispatcher raises the first three).
#define USB_EVT_SETUP 1
#define USB_EVT_OUT 2
#define USB_EVT_IN 3
#define USB_EVT_OUT_NAK 4
#define USB_EVT_IN_NAK 5
#define USB_EVT_OUT_STALL 6
#define USB_EVT_IN_STALL 7

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*USB_EP_HANDLER)(uint32_t event);

// One handler per logical endpoint; null where no handler exists.
extern const USB_EP_HANDLER USB_P_EP[USB_LOGIC_EP_NUM];

void USB_Reset_Event(void);
void USB_Suspend_Event(void);
void USB_Resume_Event(void);
void USB_SOF_Event(void);
void USB_Configure_Event(void);

void USB_EndPoint1(uint32_t event);
void USB_EndPoint2(uint32_t event);
void USB_EndPoint3(uint32_t event);

#ifdef __cplusplus
}
#endif

#endif
