// Audio class control requests: mute and volume on the master channel of feature unit 2.
// The values are kept for the host to read back; they do not touch the samples.

#include "audioreq.h"

#include "audio.h"
#include "usbcfg.h"
#include "usbcore.h"

extern "C" {

uint8_t Mute = 0;
uint16_t VolCur = 0x0100;
const uint16_t VolMin = 0x0000;
const uint16_t VolMax = 0x0100;
const uint16_t VolRes = 0x0004;

} // extern "C"

namespace {

constexpr uint32_t kFeatureUnitId = 2;
constexpr uint32_t kMasterChannel = 0;

// The feature unit's master channel, mute or volume; 0 for anything else.
uint32_t AddressedControl()
{
    if (SetupPacket.wIndex.W != ((kFeatureUnitId << 8) | USB_ADC_CIF_NUM)) return 0;
    if (SetupPacket.wValue.WB.L != kMasterChannel) return 0;
    const uint32_t control = SetupPacket.wValue.WB.H;
    return (control == AUDIO_MUTE_CONTROL || control == AUDIO_VOLUME_CONTROL) ? control : 0;
}

// A GET answer at the start of EP0Buf; its length tells the control endpoint what to send.
uint32_t Answer16(uint16_t value)
{
    EP0Buf[0] = static_cast<uint8_t>(value);
    EP0Buf[1] = static_cast<uint8_t>(value >> 8);
    EP0Data.Count = 2;
    return TRUE;
}

} // namespace

extern "C" {

uint32_t ADC_IF_GetRequest(void)
{
    switch (AddressedControl()) {
    case AUDIO_MUTE_CONTROL:
        if (SetupPacket.bRequest != AUDIO_REQUEST_GET_CUR) return FALSE;
        EP0Buf[0] = Mute;
        EP0Data.Count = 1;
        return TRUE;
    case AUDIO_VOLUME_CONTROL:
        switch (SetupPacket.bRequest) {
        case AUDIO_REQUEST_GET_CUR: return Answer16(VolCur);
        case AUDIO_REQUEST_GET_MIN: return Answer16(VolMin);
        case AUDIO_REQUEST_GET_MAX: return Answer16(VolMax);
        case AUDIO_REQUEST_GET_RES: return Answer16(VolRes);
        default: return FALSE;
        }
    default: return FALSE;
    }
}

// Values are stored exactly as sent; a data stage too short to hold the value is refused, so
// that stale bytes of EP0Buf never become a setting.
uint32_t ADC_IF_SetRequest(void)
{
    if (SetupPacket.bRequest != AUDIO_REQUEST_SET_CUR) return FALSE;
    switch (AddressedControl()) {
    case AUDIO_MUTE_CONTROL:
        if (SetupPacket.wLength < 1) return FALSE;
        Mute = EP0Buf[0];
        return TRUE;
    case AUDIO_VOLUME_CONTROL:
        if (SetupPacket.wLength < 2) return FALSE;
        VolCur = static_cast<uint16_t>(EP0Buf[0] | (EP0Buf[1] << 8));
        return TRUE;
    default: return FALSE;
    }
}

// The device has no endpoint controls.
uint32_t ADC_EP_GetRequest(void)
{
    return FALSE;
}
uint32_t ADC_EP_SetRequest(void)
{
    return FALSE;
}

} // extern "C"
