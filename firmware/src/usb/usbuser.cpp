// Endpoint handler table and bus-event callbacks; the start-of-frame handler that moves
// each isochronous audio packet into the sample ring; the CDC endpoint handlers.

#include "usbuser.h"

#include "cdcuser.h"
#include "usbaudio.h"
#include "usbcore.h"
#include "usbdmain.h"
#include "usbhw.h"

#define P_EP(n) ((USB_EP_EVENT & (1 << (n))) ? &USB_EndPoint##n : nullptr)

static_assert((USB_EP_EVENT & (1 << 4)) == 0, "logical endpoint 4 has no handler");

namespace {

constexpr uint32_t kRingMask = B_S - 1;
constexpr uint32_t kRunLevel = B_S / 2; // playout starts at half a ring

} // namespace

extern "C" {

const USB_EP_HANDLER USB_P_EP[USB_LOGIC_EP_NUM] = {
    P_EP(0), P_EP(1), P_EP(2), P_EP(3), nullptr,
};

// Every transfer was dropped with the endpoint list, including one pending on 0x83 whose
// completion would have handed the endpoint back: it is idle now.
void USB_Reset_Event(void)
{
    USB_ResetCore();
    CDC_DepInEmpty = 1;
}

void USB_Suspend_Event(void) {}
void USB_Resume_Event(void) {}
void USB_Configure_Event(void) {}

// Collect the packet of the previous frame into the next 32-sample slot. A frame without
// one stops playout and empties the ring.
void USB_SOF_Event(void)
{
    const uint32_t slot = DataIn;
    const uint32_t n = USB_ReadEP(USB_AUDIO_EP, reinterpret_cast<uint8_t*>(&DataBuf[slot]));
    if (n != 0) {
        DataIn = static_cast<uint16_t>((slot + P_S) & kRingMask);
        if (((DataIn - DataOut) & kRingMask) == kRunLevel) DataRun = 1;
    } else {
        DataRun = 0;
        DataOut = DataIn;
    }
}

// Isochronous packets are fetched at start of frame.
void USB_EndPoint1(uint32_t event)
{
    (void)event;
}

// Notification endpoint: send the serial state when it changed since the last one.
void USB_EndPoint2(uint32_t event)
{
    static uint16_t serialState = 0;
    if (event != USB_EVT_IN) return;
    const uint16_t temp = CDC_GetSerialState();
    if (temp != serialState) {
        serialState = temp;
        CDC_NotificationIn();
    }
}

void USB_EndPoint3(uint32_t event)
{
    switch (event) {
    case USB_EVT_OUT: CDC_BulkOut(); break;
    case USB_EVT_IN: CDC_BulkIn(); break;
    default: break;
    }
}

} // extern "C"
