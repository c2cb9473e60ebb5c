// CDC-ACM virtual COM port: class requests, line coding, bulk and notification endpoints.
#ifndef CDCUSER_H
#define CDCUSER_H

#include <stdint.h>
#include "cdc.h"
#include "usbcfg.h"

#define CDC_DEP_IN 0x83  // bulk IN: spectrum frames and UART bytes
#define CDC_DEP_OUT 0x03 // bulk OUT: host bytes, kept in CDC_OutBuf
#define CDC_CEP_IN 0x82  // interrupt IN: SERIAL_STATE notifications
#define CDC_BUF_SIZE 64  // a power of two
#define CDC_BUF_MASK (CDC_BUF_SIZE - 1)
#define CDC_NOTIFICATION_SIZE 10

#ifdef __cplusplus
static_assert((CDC_BUF_SIZE & CDC_BUF_MASK) == 0, "the ring size is a power of two");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Host-to-device ring: free-running indices, position = index & CDC_BUF_MASK.
typedef struct {
    uint8_t data[CDC_BUF_SIZE];
    uint32_t wrIdx;
    uint32_t rdIdx;
} CDC_BUF_T;

extern CDC_LINE_CODING CDC_LineCoding;
extern CDC_BUF_T CDC_OutBuf;
extern uint8_t BulkBufOut[USB_CDC_BUFSIZE];
extern uint8_t BulkBufIn[USB_CDC_BUFSIZE];
extern uint8_t NotificationBuf[CDC_NOTIFICATION_SIZE];
// Nonzero while bulk IN 0x83 has no transfer in flight; the main loop clears it before
// it writes a frame, the USB interrupt sets it when a completion finds no UART bytes.
extern volatile uint16_t CDC_DepInEmpty;
extern uint16_t CDC_SerialState;

void CDC_Init(void);

uint32_t CDC_SendEncapsulatedCommand(void);
uint32_t CDC_GetEncapsulatedResponse(void);
uint32_t CDC_SetCommFeature(uint16_t wFeatureSelector);
uint32_t CDC_GetCommFeature(uint16_t wFeatureSelector);
uint32_t CDC_ClearCommFeature(uint16_t wFeatureSelector);
uint32_t CDC_SetLineCoding(void);
uint32_t CDC_GetLineCoding(void);
uint32_t CDC_SetControlLineState(uint16_t wControlSignalBitmap);
uint32_t CDC_SendBreak(uint16_t wDurationOfBreak);

void CDC_BulkOut(void);
void CDC_BulkIn(void);
int CDC_WrOutBuf(const char* buffer, int* length);
uint16_t CDC_GetSerialState(void);
void CDC_NotificationIn(void);

#ifdef __cplusplus
}
#endif

#endif
