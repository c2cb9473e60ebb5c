// Driver of the full-speed USB device controller.
//
// The controller is list-driven: each endpoint buffer has one word in the command/status list
// at the start of USB RAM, giving the buffer's offset, its byte count and whether it is armed,
// stalled or disabled. The controller moves an armed buffer on its own, clears its active bit
// and raises the endpoint's interrupt flag. The driver only copies between the caller's memory
// and the endpoint buffers, rewrites list words and arms them. Only buffer 0 of each endpoint
// is ever armed; buffer 1's area is the overflow room of IN writes longer than 64 bytes.

#include "usbhw.h"

#include "bounds.h"
#include "device.h"
#include "usbcore.h"
#include "usbuser.h"

#include <utility>

extern "C" {

volatile EP_LIST EPList[USB_EPLIST_WORDS];
volatile uint32_t EPActiveFlag;
volatile uint32_t BufferUsed;
volatile int count;

} // extern "C"

namespace {

constexpr uint32_t kBufferSize = 64;
constexpr uint32_t kKeepFlags = 0xFC000000u; // bits 31..26 survive a rewrite
constexpr uint32_t kEndpointInts = 0x000003FFu;
constexpr uint32_t kAllInts = DEV_STAT_INT | FRAME_INT | kEndpointInts;
constexpr uint32_t kControlInts = DEV_STAT_INT | FRAME_INT | EP0_INT | EP1_INT;
static_assert(kAllInts == 0xC00003FFu && kControlInts == 0xC0000003u, "interrupt enable masks");

// The interrupts the bus state asks for (USB_Reset, USB_Configure). Beyond the run a start of
// frame brings, a frame gets one more run: after it only the start-of-frame interrupt stays
// enabled, and the next frame's run serves what came meanwhile (the flags stay set). The host's
// transactions could otherwise bring a run every few microseconds and keep the core busy.
uint32_t g_enabled = kAllInts;

void Enable(uint32_t ints)
{
    g_enabled = ints;
    USB->INTEN = ints;
}

// DEVCMDSTAT's event flags, cleared by writing 1: every write leaves them 0 except the ones it
// acknowledges, so a change of settings never acknowledges an event nobody has served.
constexpr uint32_t kDevEvents = USB_SETUP_RCVD | USB_DCON_C | USB_DSUS_C | USB_DRESET_C;

void WriteDevCmdStat(uint32_t settings, uint32_t acknowledge = 0)
{
    USB->DEVCMDSTAT = (settings & ~kDevEvents) | (acknowledge & kDevEvents);
}

constexpr uint32_t kSetupWord = 1;     // list word holding the SETUP buffer
constexpr uint32_t kReservedWord = 3;  // second word of EP0 IN, never written
constexpr uint32_t kFirstDataPhys = 2; // physical endpoints 0 and 1 are EP0 OUT and IN

uint32_t Logical(uint32_t EPNum)
{
    return EPNum & 0x0F;
}
bool IsIn(uint32_t EPNum)
{
    return (EPNum & 0x80) != 0;
}

volatile uint32_t* ListWord(uint32_t index)
{
    return reinterpret_cast<volatile uint32_t*>(USB_EPLIST_ADDR) + index;
}

uint32_t Offset(uintptr_t address)
{
    return static_cast<uint32_t>(address >> 6) & ADDR_OFFSET_MASK;
}
uint32_t ByteCount(uint32_t length)
{
    return (length & PKT_LNGTH_MASK) << PKT_LNGTH_SHIFT;
}

// The list word of the buffer the controller uses next (buffer 1 when EPINUSE says so).
volatile uint32_t* InUseWord(uint32_t phys)
{
    return ListWord(2 * phys + ((USB->EPINUSE >> phys) & 1u));
}

// Copies in 4-byte groups with byte accesses, so neither side needs alignment; the
// destination receives the count rounded up to a multiple of 4.
void CopyGroups(volatile uint8_t* to, const volatile uint8_t* from, uint32_t cnt)
{
    const uint32_t rounded = (cnt + 3u) & ~3u;
    for (uint32_t i = 0; i < rounded; i += 4) {
        KORVANA_LOOP_BOUND(kBufferSize / 4u); // a buffer holds at most 64 bytes
        to[i] = from[i];
        to[i + 1] = from[i + 1];
        to[i + 2] = from[i + 2];
        to[i + 3] = from[i + 3];
    }
}

// Loads an IN buffer with exactly cnt bytes, so nothing past the caller's data is read: whole
// 4-byte groups (byte accesses, so the caller's data needs no alignment), then the last 0 to 3.
// Out of line, so that a caller's constant count still decides its loops.
__attribute__((noinline)) void CopyExact(volatile uint8_t* to, const uint8_t* from, uint32_t cnt)
{
    const uint32_t whole = cnt & ~3u;
    uint32_t i = 0;
    for (; i < whole; i += 4) {
        KORVANA_LOOP_BOUND(2u * kBufferSize / 4u); // the two buffer areas of an endpoint
        to[i] = from[i];
        to[i + 1] = from[i + 1];
        to[i + 2] = from[i + 2];
        to[i + 3] = from[i + 3];
    }
    for (; i < cnt; ++i) {
        KORVANA_LOOP_BOUND(3u);
        to[i] = from[i];
    }
}

// Inlined at each endpoint's call site, so each site reads one entry of the table.
template <uint32_t Logical>
__attribute__((always_inline)) inline void Dispatch(uint32_t event)
{
    const USB_EP_HANDLER handler = USB_P_EP[Logical];
    if (handler != nullptr) handler(event);
}

// Physical endpoint N's interrupt, if flagged. One call site per endpoint, each with its own
// handler from the table, so the worst case is each handler once and not the worst one ten times.
template <uint32_t N>
inline void ServeEndpoint(uint32_t disr)
{
    if (!(disr & (1u << N))) return;
    constexpr uint32_t logical = N / 2;
    if constexpr ((N & 1u) != 0) {
        Dispatch<logical>(USB_EVT_IN);
    } else if (N == 0 && (USB->DEVCMDSTAT & USB_SETUP_RCVD)) {
        USB_P_EP[0](USB_EVT_SETUP); // reading the SETUP acknowledges it (USB_ReadSetupEP)
    } else {
        Dispatch<logical>(USB_EVT_OUT);
    }
}

// In endpoint order.
template <uint32_t... N>
inline void ServeEndpoints(uint32_t disr, std::integer_sequence<uint32_t, N...>)
{
    (ServeEndpoint<N>(disr), ...);
}

// One run: the flags of one snapshot.
void ServeInterrupt(uint32_t disr)
{
    if (disr & DEV_STAT_INT) {
        const uint32_t val = USB->DEVCMDSTAT;
        // Exactly the changes read: one that comes later keeps its flag for its own run.
        WriteDevCmdStat(val, val & (USB_DCON_C | USB_DSUS_C | USB_DRESET_C));
        if (val & USB_DRESET_C) {
            USB_Reset();
#if USB_RESET_EVENT
            USB_Reset_Event();
#endif
        }
        if (val & USB_DSUS_C) {
            if (val & USB_DSUS) {
                USB_Suspend();
#if USB_SUSPEND_EVENT
                USB_Suspend_Event();
#endif
            } else {
                USB_Resume();
#if USB_RESUME_EVENT
                USB_Resume_Event();
#endif
            }
        }
        return; // this snapshot's start of frame is dropped
    }

#if USB_SOF_EVENT
    if (disr & FRAME_INT) USB_SOF_Event();
#endif

    if (disr & kEndpointInts) {
        // The controller holds EP0's data and status stages off until a SETUP is acknowledged,
        // so an EP0 IN completion beside a SETUP belongs to the transfer that SETUP ended.
        const uint32_t serve =
            (disr & EP0_INT) && (USB->DEVCMDSTAT & USB_SETUP_RCVD) ? disr & ~EP1_INT : disr;
        ServeEndpoints(serve, std::make_integer_sequence<uint32_t, USB_EP_NUM>{});
    }
}

} // namespace

extern "C" {

uint32_t EPAdr(uint32_t EPNum)
{
    return 2 * Logical(EPNum) + (IsIn(EPNum) ? 1u : 0u);
}

volatile uint32_t* USB_GetEPCmdStatusPtr(uint32_t EPNum)
{
    return ListWord(2 * EPAdr(EPNum));
}

void USBIOClkConfig(void)
{
    SYSCON->SYSAHBCLKCTRL |= (1u << 6);                                // GPIO
    SYSCON->SYSAHBCLKCTRL |= SYSAHBCLKCTRL_USB | SYSAHBCLKCTRL_USBRAM; // controller, USB RAM
    IOCON->PIO0_3 &= ~0x1Fu;
    IOCON->PIO0_3 |= 0x09u; // function 1: bus-power sense, pull-down
    IOCON->PIO0_6 &= ~0x07u;
    IOCON->PIO0_6 |= 0x01u; // function 1: soft-connect output
}

void USB_Init(void)
{
    USBIOClkConfig();
    NVIC_EnableIRQ(USB_IRQn);
    USB_Reset();
}

void USB_Connect(uint32_t con)
{
    const uint32_t stat = USB->DEVCMDSTAT;
    WriteDevCmdStat(con ? stat | USB_DCON : stat & ~USB_DCON);
}

void USB_Reset(void)
{
    BufferUsed = 0;
    EPActiveFlag = 0;
    USB_EPInit();
    WriteDevCmdStat(USB->DEVCMDSTAT | USB_EN);
    USB->INTSTAT = kAllInts; // drop whatever was pending
    Enable(kAllInts);
}

// Buffers are handed out in list order, 64 bytes each, from USB_EPDATA_ADDR on. Every
// endpoint but EP0 starts disabled; the audio endpoint's words are marked isochronous.
void USB_EPInit(void)
{
    static_assert(0x100 + USB_EPLIST_WORDS * 64 <= USB_RAM_LIMIT, "the buffers fit in USB RAM");
    KORVANA_USB_RAM(0x100 + USB_EPLIST_WORDS * 64);
    USB->EPLISTSTART = static_cast<uint32_t>(USB_EPLIST_ADDR);
    USB->DATABUFSTART = static_cast<uint32_t>(USB_EPDATA_PAGE);
    uintptr_t address = USB_EPDATA_ADDR;
    for (uint32_t index = 0; index < USB_EPLIST_WORDS; ++index, address += kBufferSize) {
        KORVANA_LOOP_BOUND(USB_EPLIST_WORDS);
        const uint32_t phys = index / 2;
        EPList[index].buf_ptr = address;
        EPList[index].buf_length = index == kSetupWord ? USB_SETUP_PACKET_SIZE : kBufferSize;
        if (index == kReservedWord) continue;
        uint32_t word = Offset(address);
        if (index != kSetupWord) word |= ByteCount(kBufferSize);
        if (phys >= kFirstDataPhys) word |= EP_DISABLED;
        if (phys == EPAdr(USB_AUDIO_EP)) word |= EP_ISO_TYPE;
        *ListWord(index) = word;
    }
}

void USB_Suspend(void) {}
void USB_Resume(void) {}
void USB_WakeUpCfg(uint32_t cfg)
{
    (void)cfg;
}

void USB_SetAddress(uint32_t adr)
{
    WriteDevCmdStat((USB->DEVCMDSTAT & ~USB_DEV_ADDR_MASK) | (adr & USB_DEV_ADDR_MASK) | USB_EN);
}

void USB_Configure(uint32_t cfg)
{
    Enable(cfg ? kAllInts : kControlInts);
}

// The list layout is fixed at reset.
void USB_ConfigEP(const USB_ENDPOINT_DESCRIPTOR* pEPD)
{
    (void)pEPD;
}

void USB_DirCtrlEP(uint32_t dir)
{
    (void)dir;
}

void USB_EnableEP(uint32_t EPNum)
{
    volatile uint32_t* word = USB_GetEPCmdStatusPtr(EPNum);
    *word &= ~EP_DISABLED;
    if (Logical(EPNum) == 0) return;
    if (!IsIn(EPNum)) *word |= BUF_ACTIVE; // ready to receive with the count it holds
}

void USB_DisableEP(uint32_t EPNum)
{
    if (Logical(EPNum) == 0) return;
    *USB_GetEPCmdStatusPtr(EPNum) |= EP_DISABLED;
}

// Also lifts a halt, so an IN buffer written or cut off while the halt held is armed now: its
// completion then hands the endpoint back to the writer waiting for it.
void USB_ResetEP(uint32_t EPNum)
{
    volatile uint32_t* word = USB_GetEPCmdStatusPtr(EPNum);
    word[0] &= ~EP_STALL;
    word[1] &= ~EP_STALL;
    const uint32_t phys = EPAdr(EPNum);
    volatile uint32_t* in_use = InUseWord(phys);
    *in_use |= EP_RESET;
    if (IsIn(EPNum) && (EPActiveFlag & (1u << phys))) {
        *in_use |= BUF_ACTIVE;
        EPActiveFlag &= ~(1u << phys);
    }
}

void USB_SetStallEP(uint32_t EPNum)
{
    if (Logical(EPNum) != 0) {
        // An IN transfer cut off by the halt is armed again when the halt is lifted.
        if (IsIn(EPNum) && (*USB_GetEPCmdStatusPtr(EPNum) & BUF_ACTIVE))
            EPActiveFlag |= 1u << EPAdr(EPNum);
        USB_DeactivateEP(EPNum);
    }
    volatile uint32_t* word = USB_GetEPCmdStatusPtr(EPNum);
    if (*word & BUF_ACTIVE) *word &= ~BUF_ACTIVE;
    *word |= EP_STALL;
}

// Lifts the halt as USB_ResetEP does; an OUT endpoint is armed again with its full room.
void USB_ClrStallEP(uint32_t EPNum)
{
    if (Logical(EPNum) == 0) {
        *USB_GetEPCmdStatusPtr(EPNum) &= ~EP_STALL;
        return;
    }
    USB_ResetEP(EPNum);
    if (!IsIn(EPNum)) {
        volatile uint32_t* in_use = InUseWord(EPAdr(EPNum));
        *in_use = (*in_use & ~(PKT_LNGTH_MASK << PKT_LNGTH_SHIFT)) | ByteCount(kBufferSize);
        *in_use |= BUF_ACTIVE;
    }
}

// Give up an armed buffer and drop the completion it would raise.
void USB_DeactivateEP(uint32_t EPNum)
{
    const uint32_t bit = 1u << EPAdr(EPNum);
    USB->EPSKIP = bit; // a 1 requests the skip, a 0 changes nothing
    while (USB->EPSKIP & bit) {
        KORVANA_LOOP_BOUND(4u); // the controller clears the bit within a few cycles
    }
    USB->INTSTAT = bit;
}

// While the SETUP flag is set the controller holds EP0's data and status stages off, so EP0 is
// made ready for the new transfer first: stalls lifted, nothing left armed on EP0 IN, EP0 OUT
// armed afresh with its full room (a packet an earlier transfer left there unread would keep
// the data stage NAKed for ever). Then the flag is acknowledged and only then the buffer read:
// a SETUP that comes meanwhile sets the flag again and is read on another pass, so none is
// lost and none is used half overwritten.
uint32_t USB_ReadSetupEP(uint32_t EPNum, uint8_t* pData)
{
    (void)EPNum; // the SETUP buffer belongs to EP0 OUT
    volatile uint32_t* out = ListWord(0);
    volatile uint32_t* in = ListWord(2);
    const uintptr_t out_buffer = EPList[0].buf_ptr;
    const volatile uint8_t* setup =
        reinterpret_cast<const volatile uint8_t*>(EPList[kSetupWord].buf_ptr);
    do {
        KORVANA_LOOP_BOUND(2); // a SETUP takes far longer on the bus than a pass
        *in &= ~(EP_STALL | BUF_ACTIVE);
        *out = (*out & kKeepFlags & ~EP_STALL) | ByteCount(kBufferSize) | Offset(out_buffer) |
               BUF_ACTIVE;
        WriteDevCmdStat(USB->DEVCMDSTAT, USB_SETUP_RCVD);
        for (uint32_t i = 0; i < USB_SETUP_PACKET_SIZE; ++i)
            pData[i] = setup[i];
    } while (USB->DEVCMDSTAT & USB_SETUP_RCVD);
    volatile uint32_t* word = ListWord(kSetupWord);
    *word = (*word & kKeepFlags) | Offset(EPList[kSetupWord].buf_ptr);
    return USB_SETUP_PACKET_SIZE;
}

// Bytes received = programmed length - the room the controller left in the count field.
uint32_t USB_ReadEP(uint32_t EPNum, uint8_t* pData)
{
    const uint32_t index = 2 * EPAdr(EPNum);
    volatile uint32_t* word = ListWord(index);
    const uint32_t length = EPList[index].buf_length;
    const uintptr_t buffer = EPList[index].buf_ptr;
    const uint32_t room = (*word >> PKT_LNGTH_SHIFT) & PKT_LNGTH_MASK;
    const uint32_t cnt = room <= length ? length - room : 0;
    CopyGroups(pData, reinterpret_cast<const volatile uint8_t*>(buffer), cnt);
    *word = (*word & kKeepFlags) | ByteCount(length) | Offset(buffer) | BUF_ACTIVE;
    return cnt;
}

uint32_t USB_WriteEP(uint32_t EPNum, const uint8_t* pData, uint32_t cnt)
{
    const uint32_t phys = EPAdr(EPNum);
    const uint32_t index = 2 * phys;
    volatile uint32_t* word = ListWord(index);
    const uintptr_t buffer = EPList[index].buf_ptr;
    // Whatever the host sends next on the control endpoint (data or status) can be received.
    if (Logical(EPNum) == 0) *ListWord(0) |= BUF_ACTIVE;
    cnt &= PKT_LNGTH_MASK;
    *word = (*word & kKeepFlags) | ByteCount(cnt) | Offset(buffer);
    CopyExact(reinterpret_cast<volatile uint8_t*>(buffer), pData, cnt);
    if ((*word & EP_STALL) && Logical(EPNum) != 0) {
        EPActiveFlag |= 1u << phys; // armed when the halt is lifted
    } else {
        *word |= BUF_ACTIVE;
    }
    return cnt;
}

// Each request must be served within the 1 ms frame. Start-of-frame requests come a frame
// apart, and from one to the next at most one other (Enable).
void USB_IRQHandler(void)
{
    KORVANA_DEADLINE(48000u);
    KORVANA_INTERVAL(USB_FRAME_CYCLES_MIN);
    KORVANA_PER_INTERVAL(USB_IRQS_PER_FRAME);
    int next = count + 1;
    if (next == USB_COUNT_CYCLE) next = 0;
    count = next;

    const uint32_t disr = USB->INTSTAT;
    // A bus event's run clears only its own flag and the start of frame (which it does not
    // serve): the endpoint flags stay set for a later run, so no completion is lost.
    USB->INTSTAT = (disr & DEV_STAT_INT) ? disr & (DEV_STAT_INT | FRAME_INT) : disr;
    ServeInterrupt(disr);
    USB->INTEN = (disr & FRAME_INT) ? g_enabled : FRAME_INT;
    // A flag raised during the run and then cleared (a skipped buffer) or masked above left a
    // request behind; one still enabled holds the line, which pends it again.
    NVIC_ClearPendingIRQ(USB_IRQn);
}

} // extern "C"
