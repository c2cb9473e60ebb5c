// Driver of the full-speed USB device controller: endpoint command/status list in USB RAM,
// endpoint data operations, and the USB interrupt.
#ifndef USBHW_H
#define USBHW_H

#include <stdint.h>
#include "usb.h"
#include "usbcfg.h"

// USB RAM layout. The list base can be moved for a host build that runs the driver on
// ordinary memory; on the device it is the start of USB RAM.
#ifndef USB_EPLIST_ADDR
#define USB_EPLIST_ADDR 0x20004000u
#endif
#define USB_EPDATA_ADDR (USB_EPLIST_ADDR + 0x100u)
#define USB_EPDATA_PAGE (USB_EPDATA_ADDR & ~(uintptr_t)0x3FFFFFu)
#define USB_RAM_LIMIT 0x800u

// Endpoint command/status list word.
#define BUF_ACTIVE (1u << 31)
#define EP_DISABLED (1u << 30)
#define EP_STALL (1u << 29)
#define EP_RESET (1u << 28)
#define EP_ISO_TYPE (1u << 26)
#define PKT_LNGTH_MASK 0x3FFu
#define PKT_LNGTH_SHIFT 16
#define ADDR_OFFSET_MASK 0xFFFFu

#define USB_EPLIST_WORDS (2 * USB_EP_NUM)

// The shortest frame a host keeps, in cycles of the 48 MHz core clock: 1 ms less 500 ppm.
#define USB_FRAME_CYCLES_MIN (48000u - 48000u / 2000u)
// USB interrupts from one start of frame to the next: its own and at most one more (what comes
// after that one waits for the next frame's).
#define USB_IRQS_PER_FRAME 2u

#ifdef __cplusplus
extern "C" {
#endif

// The driver's own record of each list word's buffer.
typedef struct {
    uintptr_t buf_ptr;   // absolute buffer address
    uint32_t buf_length; // programmed length in bytes
} EP_LIST;

extern volatile EP_LIST EPList[USB_EPLIST_WORDS];
extern volatile uint32_t
    EPActiveFlag;                    // IN buffer written or cut off while halted, armed when lifted
extern volatile uint32_t BufferUsed; // per-endpoint read selector (always 0: single-buffered)

// USB interrupt counter: 1, 2, ..., 65, 0, ... (read by the main loop to pace frames).
#define USB_COUNT_CYCLE 66
extern volatile int count;

uint32_t EPAdr(uint32_t EPNum);
volatile uint32_t* USB_GetEPCmdStatusPtr(uint32_t EPNum);

void USBIOClkConfig(void);
void USB_Init(void);
void USB_Connect(uint32_t con);
void USB_Reset(void);
void USB_EPInit(void);
void USB_Suspend(void);
void USB_Resume(void);
void USB_WakeUpCfg(uint32_t cfg);
void USB_SetAddress(uint32_t adr);
void USB_Configure(uint32_t cfg);
void USB_ConfigEP(const USB_ENDPOINT_DESCRIPTOR* pEPD);
void USB_DirCtrlEP(uint32_t dir);
void USB_EnableEP(uint32_t EPNum);
void USB_DisableEP(uint32_t EPNum);
void USB_ResetEP(uint32_t EPNum);
void USB_SetStallEP(uint32_t EPNum);
void USB_ClrStallEP(uint32_t EPNum);
void USB_DeactivateEP(uint32_t EPNum);
uint32_t USB_ReadSetupEP(uint32_t EPNum, uint8_t* pData);
uint32_t USB_ReadEP(uint32_t EPNum, uint8_t* pData);
uint32_t USB_WriteEP(uint32_t EPNum, const uint8_t* pData, uint32_t cnt);
void USB_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
