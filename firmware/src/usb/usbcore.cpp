// Control endpoint 0: reads every SETUP packet, answers the standard requests, keeps the
// enumeration state and routes class requests to the audio and CDC handlers by interface.
//
// A USB host is outside input, so every data stage is bounded by what this side holds:
// OUT data is stored only inside EP0Buf and never beyond wLength, and an IN answer sends no
// more than its own bytes (and no more than wLength).

#include "usbcore.h"

#include "bounds.h"

#include "audio.h"
#include "audioreq.h"
#include "cdc.h"
#include "cdcuser.h"
#include "usbdesc.h"
#include "usbhw.h"
#include "usbuser.h"

extern "C" {

USB_SETUP_PACKET SetupPacket;
alignas(4) uint8_t EP0Buf[USB_MAX_PACKET0];
USB_EP_DATA EP0Data;

uint16_t USB_DeviceStatus;
uint8_t USB_DeviceAddress;
volatile uint8_t USB_Configuration;
uint8_t USB_NumInterfaces;
uint8_t USB_AltSetting[USB_IF_NUM];
uint32_t USB_EndPointMask;
uint32_t USB_EndPointHalt;
uint32_t USB_EndPointStall;

} // extern "C"

namespace {

constexpr uint32_t kEP0Out = 0x00;
constexpr uint32_t kEP0In = 0x80;
constexpr uint32_t kControlEndpoints = 0x00010001; // EP0 OUT and EP0 IN
constexpr uint8_t kAddressPending = 0x80;

// The controller copies whole 4-byte groups, so an OUT packet lands here first and only the
// bytes the data stage still expects move on into EP0Buf.
alignas(4) uint8_t EP0OutPacket[USB_MAX_PACKET0];

auto Bm()
{
    return SetupPacket.bmRequestType.BM;
}

uint8_t InterfaceIndex()
{
    return SetupPacket.wIndex.WB.L;
}

// Mask bit of an endpoint address: OUT n is bit n, IN n is bit 16 + n.
uint32_t EndpointBit(uint32_t n)
{
    return (n & 0x80) ? ((1u << 16) << (n & 0x0F)) : (1u << n);
}

// Refuse the request: EP0 IN answers STALL until the next SETUP.
void Stall()
{
    USB_SetStallEP(kEP0In);
    EP0Data.Count = 0;
}

// Send at most `length` bytes: the answer's own, or fewer when wLength asks for fewer.
void LimitAnswer(uint32_t length)
{
    if (EP0Data.Count > length) EP0Data.Count = static_cast<uint16_t>(length);
}

// Answer a GET from EP0Buf with `length` bytes.
void AnswerFromBuffer(uint32_t length)
{
    EP0Data.pData = EP0Buf;
    LimitAnswer(length);
}

// Enables and resets the endpoints of `enable` and disables those of `disable` (EndpointBit
// masks). A descriptor walk only gathers the masks, so the endpoint work is bounded by the
// endpoints there are and not by the descriptors walked.
void ApplyEndpoint(uint32_t n, uint32_t enable, uint32_t disable)
{
    const uint32_t m = EndpointBit(n);
    if (enable & m) {
        USB_EnableEP(n);
        USB_ResetEP(n);
    } else if (disable & m) {
        USB_DisableEP(n);
    }
}

void ApplyEndpoints(uint32_t enable, uint32_t disable)
{
    for (uint32_t n = 1; n < USB_LOGIC_EP_NUM; ++n) {
        ApplyEndpoint(n, enable, disable);
        ApplyEndpoint(n | 0x80, enable, disable);
    }
}

// Cheaper than ApplyEndpoints(0, USB_EndPointMask): its pass has no enable path to count.
void DisableConfiguredEndpoints()
{
    for (uint32_t n = 1; n < USB_LOGIC_EP_NUM; ++n) {
        if (USB_EndPointMask & (1u << n)) USB_DisableEP(n);
        if (USB_EndPointMask & ((1u << 16) << n)) USB_DisableEP(n | 0x80);
    }
    USB_EndPointMask = kControlEndpoints;
    USB_EndPointHalt = 0;
    USB_EndPointStall = 0;
}

// The configuration descriptor of configuration `value`, or null when there is none.
const USB_CONFIGURATION_DESCRIPTOR* FindConfiguration(uint32_t value)
{
    for (const uint8_t* p = USB_ConfigDescriptor; *p != 0;) {
        KORVANA_LOOP_BOUND(USB_CONFIGURATIONS);
        const auto* cfg = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(p);
        if (cfg->bConfigurationValue == value) return cfg;
        p += cfg->wTotalLength;
    }
    return nullptr;
}

// Visit every descriptor that configuration `value` holds after its own. The configuration
// descriptor itself is handled apart, so a pass of the walk costs no more than an endpoint's.
template <typename Visit>
void ForEachDescriptor(uint32_t value, Visit visit)
{
    const USB_CONFIGURATION_DESCRIPTOR* cfg = FindConfiguration(value);
    if (cfg == nullptr) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(cfg);
    const uint8_t* const end = p + cfg->wTotalLength;
    for (p += cfg->bLength; p < end;
         p += reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p)->bLength) {
        KORVANA_LOOP_BOUND(USB_CONFIG_DESCRIPTORS - 1);
        visit(p);
    }
}

bool AlternateExists(uint32_t ifn, uint32_t alt)
{
    bool found = false;
    ForEachDescriptor(USB_Configuration, [&](const uint8_t* p) {
        if (p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) return;
        const auto* itf = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
        if (itf->bInterfaceNumber == ifn && itf->bAlternateSetting == alt) found = true;
    });
    return found;
}

// A class GET: the handler reports its answer's length in EP0Data.Count.
bool ClassGet(uint32_t (*handler)())
{
    // A GET sent host-to-device has no IN data stage: the host's next IN is its status stage,
    // which an answer would fill with data.
    if (Bm().Dir != REQUEST_DEVICE_TO_HOST) return false;
    EP0Data.pData = EP0Buf;
    EP0Data.Count = 0;
    if (!handler()) return false;
    uint32_t length = EP0Data.Count;
    if (length > sizeof EP0Buf) length = sizeof EP0Buf;
    EP0Data.Count = SetupPacket.wLength;
    LimitAnswer(length);
    USB_DataInStage();
    return true;
}

void ClassGetOrStall(uint32_t (*handler)())
{
    if (!ClassGet(handler)) Stall();
}

void StatusOrStall(uint32_t accepted)
{
    if (accepted) {
        USB_StatusInStage();
    } else {
        Stall();
    }
}

// The whole OUT data stage of a class request is in EP0Buf: run its handler.
void ClassOutComplete()
{
    if (Bm().Type != REQUEST_CLASS) {
        Stall();
        return;
    }
    if (Bm().Recipient == REQUEST_TO_INTERFACE) {
        const uint32_t ifn = InterfaceIndex();
        if ((ifn == USB_ADC_CIF_NUM || ifn == USB_ADC_SIF1_NUM || ifn == USB_ADC_SIF2_NUM) &&
            SetupPacket.bRequest == AUDIO_REQUEST_SET_CUR && ADC_IF_SetRequest()) {
            USB_StatusInStage();
            return;
        }
        if (ifn == USB_CDC_CIF_NUM || ifn == USB_CDC_DIF_NUM) {
            switch (SetupPacket.bRequest) {
            case CDC_SET_COMM_FEATURE:
                StatusOrStall(CDC_SetCommFeature(SetupPacket.wValue.W));
                return;
            case CDC_SET_LINE_CODING: StatusOrStall(CDC_SetLineCoding()); return;
            case CDC_SEND_ENCAPSULATED_COMMAND:
                StatusOrStall(CDC_SendEncapsulatedCommand());
                return;
            default: break;
            }
        }
        Stall();
        return;
    }
    if (Bm().Recipient == REQUEST_TO_ENDPOINT) {
        StatusOrStall(SetupPacket.bRequest == AUDIO_REQUEST_SET_CUR && ADC_EP_SetRequest());
        return;
    }
    Stall();
}

// A class SET with an OUT data stage: its data goes to EP0Buf. Without data (wLength 0)
// no OUT packet will come, so the handler runs at once.
void AwaitOutData()
{
    // Set with a device-to-host direction, no OUT data stage would ever come.
    if (Bm().Dir == REQUEST_DEVICE_TO_HOST) {
        Stall();
        return;
    }
    EP0Data.pData = EP0Buf;
    if (EP0Data.Count == 0) ClassOutComplete();
}

bool IsGetRange(uint32_t request)
{
    return request >= AUDIO_REQUEST_GET_CUR && request <= AUDIO_REQUEST_GET_RES;
}

void ClassInterfaceSetup()
{
    const uint32_t ifn = InterfaceIndex();
    const uint32_t request = SetupPacket.bRequest;
    if (ifn == USB_ADC_CIF_NUM || ifn == USB_ADC_SIF1_NUM || ifn == USB_ADC_SIF2_NUM) {
        if (request == AUDIO_REQUEST_SET_CUR) {
            AwaitOutData();
            return;
        }
        if (IsGetRange(request) && ClassGet(ADC_IF_GetRequest)) return;
    }
    if (ifn == USB_CDC_CIF_NUM || ifn == USB_CDC_DIF_NUM) {
        switch (request) {
        case CDC_SEND_ENCAPSULATED_COMMAND:
        case CDC_SET_COMM_FEATURE:
        case CDC_SET_LINE_CODING: AwaitOutData(); return;
        case CDC_GET_ENCAPSULATED_RESPONSE: ClassGetOrStall(CDC_GetEncapsulatedResponse); return;
        case CDC_GET_COMM_FEATURE:
            ClassGetOrStall([] { return CDC_GetCommFeature(SetupPacket.wValue.W); });
            return;
        case CDC_GET_LINE_CODING: ClassGetOrStall(CDC_GetLineCoding); return;
        case CDC_CLEAR_COMM_FEATURE:
            StatusOrStall(CDC_ClearCommFeature(SetupPacket.wValue.W));
            return;
        case CDC_SET_CONTROL_LINE_STATE:
            StatusOrStall(CDC_SetControlLineState(SetupPacket.wValue.W));
            return;
        case CDC_SEND_BREAK: StatusOrStall(CDC_SendBreak(SetupPacket.wValue.W)); return;
        default: break;
        }
    }
    Stall();
}

// The endpoint number in wIndex is not looked at: the audio handlers decide.
void ClassEndpointSetup()
{
    const uint32_t request = SetupPacket.bRequest;
    if (request == AUDIO_REQUEST_SET_CUR) {
        AwaitOutData();
    } else if (IsGetRange(request)) {
        ClassGetOrStall(ADC_EP_GetRequest);
    } else {
        Stall();
    }
}

// How each standard request is sent: its direction and the recipients it may name. Any
// other form, and any code not listed, is refused before a handler sees it.
struct StandardForm {
    uint8_t dir;        // REQUEST_HOST_TO_DEVICE or REQUEST_DEVICE_TO_HOST
    uint8_t recipients; // bit r set: recipient r is allowed; none: not a request we serve
};

constexpr uint8_t kToDevice = 1u << REQUEST_TO_DEVICE;
constexpr uint8_t kToInterface = 1u << REQUEST_TO_INTERFACE;
constexpr uint8_t kToEndpoint = 1u << REQUEST_TO_ENDPOINT;
constexpr uint8_t kToAny = kToDevice | kToInterface | kToEndpoint;

constexpr StandardForm kStandardForms[] = {
    {REQUEST_DEVICE_TO_HOST, kToAny},       // GET_STATUS
    {REQUEST_HOST_TO_DEVICE, kToAny},       // CLEAR_FEATURE
    {REQUEST_HOST_TO_DEVICE, 0},            // reserved
    {REQUEST_HOST_TO_DEVICE, kToAny},       // SET_FEATURE
    {REQUEST_HOST_TO_DEVICE, 0},            // reserved
    {REQUEST_HOST_TO_DEVICE, kToDevice},    // SET_ADDRESS
    {REQUEST_DEVICE_TO_HOST, kToDevice},    // GET_DESCRIPTOR
    {REQUEST_HOST_TO_DEVICE, kToDevice},    // SET_DESCRIPTOR
    {REQUEST_DEVICE_TO_HOST, kToDevice},    // GET_CONFIGURATION
    {REQUEST_HOST_TO_DEVICE, kToDevice},    // SET_CONFIGURATION
    {REQUEST_DEVICE_TO_HOST, kToInterface}, // GET_INTERFACE
    {REQUEST_HOST_TO_DEVICE, kToInterface}, // SET_INTERFACE
    {REQUEST_DEVICE_TO_HOST, kToEndpoint},  // SYNCH_FRAME
};
static_assert(sizeof kStandardForms / sizeof kStandardForms[0] == USB_REQUEST_SYNC_FRAME + 1);
static_assert(kStandardForms[USB_REQUEST_GET_INTERFACE].recipients == kToInterface);

// Kept out of line: inlined, it would hold registers over every handler's stack.
__attribute__((noinline)) bool IsStandardForm()
{
    const uint32_t request = SetupPacket.bRequest;
    if (request >= sizeof kStandardForms / sizeof kStandardForms[0]) return false;
    const StandardForm& form = kStandardForms[request];
    const uint32_t recipient = Bm().Recipient;
    return Bm().Dir == form.dir && recipient < 8 && (form.recipients >> recipient & 1u) != 0;
}

// A GET answered by `handler`, or refused.
void AnswerOrStall(uint32_t (*handler)())
{
    if (handler())
        USB_DataInStage();
    else
        Stall();
}

void StandardSetup()
{
    if (!IsStandardForm()) {
        Stall();
        return;
    }
    switch (SetupPacket.bRequest) {
    case USB_REQUEST_GET_STATUS: AnswerOrStall(USB_ReqGetStatus); break;
    case USB_REQUEST_CLEAR_FEATURE: StatusOrStall(USB_ReqSetClrFeature(0)); break;
    case USB_REQUEST_SET_FEATURE: StatusOrStall(USB_ReqSetClrFeature(1)); break;
    case USB_REQUEST_SET_ADDRESS: StatusOrStall(USB_ReqSetAddress()); break;
    case USB_REQUEST_GET_DESCRIPTOR: AnswerOrStall(USB_ReqGetDescriptor); break;
    case USB_REQUEST_SET_DESCRIPTOR:
        // Refuse the data stage itself, and the IN stage that follows when there is none, so
        // the host is never left waiting.
        USB_SetStallEP(kEP0Out);
        Stall();
        break;
    case USB_REQUEST_GET_CONFIGURATION: AnswerOrStall(USB_ReqGetConfiguration); break;
    case USB_REQUEST_SET_CONFIGURATION:
        if (USB_ReqSetConfiguration()) {
            USB_StatusInStage();
#if USB_CONFIGURE_EVENT
            USB_Configure_Event();
#endif
        } else {
            Stall();
        }
        break;
    case USB_REQUEST_GET_INTERFACE: AnswerOrStall(USB_ReqGetInterface); break;
    case USB_REQUEST_SET_INTERFACE: StatusOrStall(USB_ReqSetInterface()); break;
    default: Stall(); break; // SYNCH_FRAME: no endpoint here synchronises to frames
    }
}

void SetupEvent()
{
    USB_SetupStage();
    USB_DirCtrlEP(Bm().Dir);
    EP0Data.Count = SetupPacket.wLength;
    EP0Data.pData = EP0Buf;

    // The data stage arrives in EP0 OUT, which reading the SETUP armed afresh. It must fit
    // EP0Buf: a longer one is refused before more than a packet of it can arrive.
    if (Bm().Dir == REQUEST_HOST_TO_DEVICE && SetupPacket.wLength > sizeof EP0Buf) {
        USB_SetStallEP(kEP0Out);
        Stall();
        return;
    }

    switch (Bm().Type) {
    case REQUEST_STANDARD: StandardSetup(); break;
    case REQUEST_CLASS:
        switch (Bm().Recipient) {
        case REQUEST_TO_INTERFACE: ClassInterfaceSetup(); break;
        case REQUEST_TO_ENDPOINT: ClassEndpointSetup(); break;
        default: Stall(); break;
        }
        break;
    default: Stall(); break;
    }
}

void OutEvent()
{
    if (Bm().Dir == REQUEST_DEVICE_TO_HOST) {
        USB_StatusOutStage();
        return;
    }
    if (EP0Data.Count == 0) return; // not read: EP0 OUT stays unarmed
    USB_DataOutStage();
    if (EP0Data.Count != 0) return; // more to come
    ClassOutComplete();
}

void InEvent()
{
    if (Bm().Dir == REQUEST_DEVICE_TO_HOST) {
        USB_DataInStage();
    } else if (USB_DeviceAddress & kAddressPending) {
        // The status stage of SET_ADDRESS has gone out under the old address.
        USB_DeviceAddress &= static_cast<uint8_t>(~kAddressPending);
        USB_SetAddress(USB_DeviceAddress);
    }
}

} // namespace

extern "C" {

void USB_ResetCore(void)
{
    USB_DeviceStatus = USB_POWER;
    USB_DeviceAddress = 0;
    USB_Configuration = 0;
    USB_EndPointMask = kControlEndpoints;
    USB_EndPointHalt = 0;
    USB_EndPointStall = 0;
}

void USB_SetupStage(void)
{
    USB_ReadSetupEP(kEP0Out, reinterpret_cast<uint8_t*>(&SetupPacket));
}

void USB_DataInStage(void)
{
    uint32_t cnt = EP0Data.Count;
    if (cnt > USB_MAX_PACKET0) cnt = USB_MAX_PACKET0;
    cnt = USB_WriteEP(kEP0In, EP0Data.pData, cnt);
    EP0Data.pData += cnt;
    EP0Data.Count = static_cast<uint16_t>(EP0Data.Count - cnt);
}

void USB_DataOutStage(void)
{
    const uint32_t received = USB_ReadEP(kEP0Out, EP0OutPacket);
    // Store only what the data stage still expects, and only inside EP0Buf.
    const uintptr_t at = reinterpret_cast<uintptr_t>(EP0Data.pData);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(EP0Buf);
    const uintptr_t room =
        (at >= begin && at <= begin + sizeof EP0Buf) ? begin + sizeof EP0Buf - at : 0;
    uint32_t take = received < EP0Data.Count ? received : EP0Data.Count;
    if (take > room) take = static_cast<uint32_t>(room);
    for (uint32_t i = 0; i < take; ++i) {
        KORVANA_LOOP_BOUND(USB_MAX_PACKET0);
        EP0Data.pData[i] = EP0OutPacket[i];
    }
    EP0Data.pData += take;
    EP0Data.Count = static_cast<uint16_t>(EP0Data.Count - take);
}

// The request is done: nothing of a data stage is left to send, whatever wLength said, so a
// further IN completion never reads on from EP0Buf.
void USB_StatusInStage(void)
{
    EP0Data.Count = 0;
    USB_WriteEP(kEP0In, nullptr, 0);
}

void USB_StatusOutStage(void)
{
    USB_ReadEP(kEP0Out, EP0Buf);
}

uint32_t USB_ReqGetStatus(void)
{
    switch (Bm().Recipient) {
    case REQUEST_TO_DEVICE:
        EP0Buf[0] = static_cast<uint8_t>(USB_DeviceStatus);
        EP0Buf[1] = static_cast<uint8_t>(USB_DeviceStatus >> 8);
        AnswerFromBuffer(2);
        return TRUE;
    case REQUEST_TO_INTERFACE:
        if (USB_Configuration == 0 || InterfaceIndex() >= USB_NumInterfaces) return FALSE;
        EP0Buf[0] = 0;
        EP0Buf[1] = 0;
        AnswerFromBuffer(2);
        return TRUE;
    case REQUEST_TO_ENDPOINT: {
        const uint32_t n = SetupPacket.wIndex.WB.L & 0x8F;
        const uint32_t m = EndpointBit(n);
        if (!((USB_Configuration != 0 || (n & 0x0F) == 0) && (USB_EndPointMask & m))) return FALSE;
        EP0Buf[0] = (USB_EndPointHalt & m) ? USB_GETSTATUS_ENDPOINT_STALL : 0;
        EP0Buf[1] = 0;
        AnswerFromBuffer(2);
        return TRUE;
    }
    default: return FALSE;
    }
}

uint32_t USB_ReqSetClrFeature(uint32_t sc)
{
    switch (Bm().Recipient) {
    case REQUEST_TO_DEVICE:
        if (SetupPacket.wValue.W != USB_FEATURE_REMOTE_WAKEUP) return FALSE;
        USB_WakeUpCfg(sc);
        if (sc) {
            USB_DeviceStatus |= USB_GETSTATUS_REMOTE_WAKEUP;
        } else {
            USB_DeviceStatus &= static_cast<uint16_t>(~USB_GETSTATUS_REMOTE_WAKEUP);
        }
        return TRUE;
    case REQUEST_TO_ENDPOINT: {
        const uint32_t n = SetupPacket.wIndex.WB.L & 0x8F;
        const uint32_t m = EndpointBit(n);
        if (USB_Configuration == 0 || (n & 0x0F) == 0 || !(USB_EndPointMask & m)) return FALSE;
        if (SetupPacket.wValue.W != USB_FEATURE_ENDPOINT_STALL) return FALSE;
        if (sc) {
            USB_SetStallEP(n);
            USB_EndPointHalt |= m;
        } else if (!(USB_EndPointStall & m)) {
            USB_ClrStallEP(n);
            USB_EndPointHalt &= ~m;
        }
        return TRUE;
    }
    default: return FALSE;
    }
}

uint32_t USB_ReqSetAddress(void)
{
    if (Bm().Recipient != REQUEST_TO_DEVICE) return FALSE;
    USB_DeviceAddress = static_cast<uint8_t>(kAddressPending | SetupPacket.wValue.WB.L);
    return TRUE;
}

uint32_t USB_ReqGetDescriptor(void)
{
    if (Bm().Recipient != REQUEST_TO_DEVICE) return FALSE;
    const uint8_t* p = nullptr;
    uint32_t length = 0;
    uint32_t index = SetupPacket.wValue.WB.L;
    switch (SetupPacket.wValue.WB.H) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        p = USB_DeviceDescriptor;
        length = USB_DEVICE_DESC_SIZE;
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        p = USB_ConfigDescriptor;
        for (; index != 0 && *p != 0; --index) {
            KORVANA_LOOP_BOUND(USB_CONFIGURATIONS); // then *p is the terminator
            p += reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(p)->wTotalLength;
        }
        if (*p == 0) return FALSE;
        length = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(p)->wTotalLength;
        break;
    case USB_STRING_DESCRIPTOR_TYPE:
        p = USB_StringDescriptor;
        for (; index != 0 && *p != 0; --index) {
            KORVANA_LOOP_BOUND(USB_STRINGS); // then *p is the terminator
            p += reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p)->bLength;
        }
        if (*p == 0) return FALSE;
        length = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p)->bLength;
        break;
    default: return FALSE;
    }
    // The IN stage only reads through pData.
    EP0Data.pData = const_cast<uint8_t*>(p);
    LimitAnswer(length);
    return TRUE;
}

uint32_t USB_ReqGetConfiguration(void)
{
    if (Bm().Recipient != REQUEST_TO_DEVICE) return FALSE;
    EP0Buf[0] = USB_Configuration;
    AnswerFromBuffer(1);
    return TRUE;
}

uint32_t USB_ReqSetConfiguration(void)
{
    if (Bm().Recipient != REQUEST_TO_DEVICE) return FALSE;
    const uint32_t value = SetupPacket.wValue.WB.L;
    if (value != 0) {
        const USB_CONFIGURATION_DESCRIPTOR* cfg = FindConfiguration(value);
        if (cfg == nullptr) return FALSE;
        USB_Configuration = static_cast<uint8_t>(value);
        USB_NumInterfaces = cfg->bNumInterfaces;
        for (uint8_t& setting : USB_AltSetting) {
            KORVANA_LOOP_BOUND(sizeof USB_AltSetting);
            setting = 0;
        }
        DisableConfiguredEndpoints();
        USB_Configure(1);
        if (cfg->bmAttributes & USB_CONFIG_POWERED_MASK) {
            USB_DeviceStatus |= USB_GETSTATUS_SELF_POWERED;
        } else {
            USB_DeviceStatus &= static_cast<uint16_t>(~USB_GETSTATUS_SELF_POWERED);
        }
        uint32_t alt = 0, enable = 0;
        ForEachDescriptor(value, [&](const uint8_t* p) {
            switch (p[1]) {
            case USB_INTERFACE_DESCRIPTOR_TYPE:
                alt = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p)->bAlternateSetting;
                break;
            case USB_ENDPOINT_DESCRIPTOR_TYPE:
                if (alt == 0) {
                    const auto* ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p);
                    const uint32_t m = EndpointBit(ep->bEndpointAddress & 0x8F);
                    USB_EndPointMask |= m;
                    USB_ConfigEP(ep);
                    enable |= m;
                }
                break;
            default: break;
            }
        });
        ApplyEndpoints(enable, 0);
    } else {
        USB_Configuration = 0;
        DisableConfiguredEndpoints();
        USB_Configure(0);
    }
    return USB_Configuration == value ? TRUE : FALSE;
}

uint32_t USB_ReqGetInterface(void)
{
    if (Bm().Recipient != REQUEST_TO_INTERFACE || USB_Configuration == 0 ||
        InterfaceIndex() >= USB_NumInterfaces)
        return FALSE;
    EP0Buf[0] = USB_AltSetting[InterfaceIndex()];
    AnswerFromBuffer(1);
    return TRUE;
}

uint32_t USB_ReqSetInterface(void)
{
    if (Bm().Recipient != REQUEST_TO_INTERFACE || USB_Configuration == 0) return FALSE;
    const uint32_t wanted_ifn = InterfaceIndex();
    const uint32_t wanted_alt = SetupPacket.wValue.WB.L;
    // An alternate setting the interface does not have changes nothing.
    if (!AlternateExists(wanted_ifn, wanted_alt)) return FALSE;

    bool set = false;
    uint32_t ifn = 0, alt = 0, old = 0, enable = 0, disable = 0;
    ForEachDescriptor(USB_Configuration, [&](const uint8_t* p) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            const auto* itf = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            ifn = itf->bInterfaceNumber;
            alt = itf->bAlternateSetting;
            if (ifn == wanted_ifn && alt == wanted_alt && ifn < USB_IF_NUM) {
                set = true;
                old = USB_AltSetting[ifn];
                USB_AltSetting[ifn] = static_cast<uint8_t>(wanted_alt);
            }
        } else if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && ifn == wanted_ifn) {
            const auto* ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p);
            const uint32_t m = EndpointBit(ep->bEndpointAddress & 0x8F);
            if (alt == wanted_alt) {
                USB_ConfigEP(ep);
                enable |= m;
            } else if (alt == old) {
                disable |= m;
            }
        }
    });
    // An endpoint the new setting shares with the old one stays enabled.
    disable &= ~enable;
    USB_EndPointMask = (USB_EndPointMask | enable) & ~disable;
    USB_EndPointHalt &= ~(enable | disable);
    ApplyEndpoints(enable, disable);
    return set ? TRUE : FALSE;
}

void USB_EndPoint0(uint32_t event)
{
    switch (event) {
    case USB_EVT_SETUP: SetupEvent(); break;
    case USB_EVT_OUT: OutEvent(); break;
    case USB_EVT_IN: InEvent(); break;
    default: break;
    }
}

} // extern "C"
