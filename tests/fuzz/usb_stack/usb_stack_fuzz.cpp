// The firmware's USB stack (control endpoint, descriptors, audio and CDC classes, endpoint
// handlers) driven natively through the unit tests' fake controller by any sequence of
// controller and UART events. The harness plays the controller's part honestly: an IN
// completion only for a buffer the stack armed, an OUT packet only into an armed, enabled,
// unhalted endpoint, at most one packet per buffer, no packet longer than the buffer.
//
// Checks, besides AddressSanitizer's redzones around every global of the stack:
//  - the stray-write guards: an OUT data stage changes EP0Buf only below wLength, a packet on
//    0x03 changes the host-byte ring only where its bytes go, an isochronous packet changes
//    the sample ring only in its slot; the SETUP packet holds exactly what arrived; the data
//    stage pointer and count stay inside EP0Buf or the descriptor it answers from;
//  - the device state follows a model kept from the requests the stack accepted:
//    configuration, alternate settings, enabled endpoints, and halts (set and lifted only by
//    SET_FEATURE, CLEAR_FEATURE, SET_INTERFACE, SET_CONFIGURATION and bus reset);
//  - the host is never left waiting: a SETUP without OUT data to come, and the end of an OUT
//    data stage, arm the IN stage or stall it;
//  - after the sequence a bus reset and a standard enumeration give the same answers as on a
//    freshly started stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "audioreq.h"
#include "cdcuser.h"
#include "control_host.h"
#include "usb_events.h"
#include "usbcore.h"
#include "usbdesc.h"
#include "usbdmain.h"
#include "usbhw.h"
#include "usbuser.h"

namespace {

using usbfuzz::EventReader;
using usbfuzz::Setup;

[[noreturn]] void Fail(const char* what, unsigned detail = 0)
{
    std::fprintf(stderr, "usb_stack: %s (%u)\n", what, detail);
    std::abort();
}

void Check(bool ok, const char* what, unsigned detail = 0)
{
    if (!ok) Fail(what, detail);
}

constexpr uint32_t kEp0Out = 0x00, kEp0In = 0x80, kIso = 0x01, kNotify = 0x82, kBulkOut = 0x03,
                   kBulkIn = 0x83;
constexpr uint32_t kControlMask = 0x00010001;

uint32_t Bit(uint32_t ep)
{
    return (ep & 0x80) ? (1u << 16) << (ep & 0x0F) : 1u << (ep & 0x0F);
}

// The interfaces and alternate settings the device describes, with their endpoints.
struct Alternate {
    uint8_t interface, setting;
    std::array<uint32_t, 2> endpoints; // 0 where none
};
constexpr Alternate kAlternates[] = {
    {0, 0, {}}, {1, 0, {}}, {1, 1, {kIso, 0}}, {2, 0, {kNotify, 0}}, {3, 0, {kBulkOut, kBulkIn}},
};

const Alternate* FindAlternate(uint32_t interface, uint32_t setting)
{
    for (const Alternate& a : kAlternates)
        if (a.interface == interface && a.setting == setting) return &a;
    return nullptr;
}

// What the accepted requests imply about the device.
struct DeviceModel {
    uint8_t configuration = 0;
    uint8_t alt[USB_IF_NUM] = {};
    uint32_t halted = 0; // mask bits as the stack keeps them

    uint32_t Enabled() const
    {
        uint32_t mask = 0;
        if (configuration == 0) return mask;
        for (uint8_t ifn = 0; ifn < USB_IF_NUM; ++ifn)
            for (uint32_t ep : FindAlternate(ifn, alt[ifn])->endpoints)
                if (ep != 0) mask |= Bit(ep);
        return mask;
    }
    bool IsEnabled(uint32_t ep) const { return (Enabled() & Bit(ep)) != 0; }

    void Reset() { *this = DeviceModel{}; }

    // A standard request the stack did not refuse.
    void Accepted(const Setup& s)
    {
        const uint8_t type = s.bmRequestType() & 0x7F; // the stack does not look at the direction
        const uint32_t low = s.wValue() & 0xFF;
        switch (s.bRequest()) {
        case USB_REQUEST_SET_CONFIGURATION:
            Check(type == 0x00, "SET_CONFIGURATION accepted for a recipient", type);
            Check(low <= 1, "a configuration accepted that the device does not have", low);
            *this = DeviceModel{};
            configuration = static_cast<uint8_t>(low);
            break;
        case USB_REQUEST_SET_INTERFACE: {
            Check(type == 0x01, "SET_INTERFACE accepted for a recipient", type);
            Check(configuration != 0, "SET_INTERFACE accepted while not configured");
            const uint32_t ifn = s.wIndex() & 0xFF;
            Check(FindAlternate(ifn, low) != nullptr, "an alternate setting accepted", ifn);
            for (const Alternate& a : kAlternates)
                if (a.interface == ifn)
                    for (uint32_t ep : a.endpoints)
                        if (ep != 0) halted &= ~Bit(ep);
            alt[ifn] = static_cast<uint8_t>(low);
            break;
        }
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE: {
            if (type != 0x02) break; // device remote wakeup: no endpoint state
            const uint32_t ep = s.wIndex() & 0x8F;
            Check(s.wValue() == USB_FEATURE_ENDPOINT_STALL, "an endpoint feature accepted");
            Check((ep & 0x0F) != 0 && IsEnabled(ep), "a halt accepted on an endpoint", ep);
            if (s.bRequest() == USB_REQUEST_SET_FEATURE)
                halted |= Bit(ep);
            else
                halted &= ~Bit(ep);
            break;
        }
        default: break;
        }
    }
};

// The controller's side of the fake driver: which buffers are armed and which endpoints are
// halted, replayed from the calls the stack made.
class Controller {
public:
    void Reset()
    {
        stalled_.clear();
        in_armed_.clear();
        Fake().arriving.clear();
        Fake().stalled.clear();
    }

    // Takes in what the stack did during one event.
    void Absorb()
    {
        for (const std::string& call : Fake().calls) {
            const uint32_t ep =
                static_cast<uint32_t>(std::strtoul(call.c_str() + call.find(' '), nullptr, 16));
            if (call.rfind("stall ", 0) == 0) stalled_.insert(ep);
            // Lifting a halt and resetting an endpoint both clear the controller's stall bit.
            if (call.rfind("clrstall ", 0) == 0 || call.rfind("reset ", 0) == 0) stalled_.erase(ep);
        }
        for (auto& [ep, packets] : Fake().written) {
            for (const Bytes& p : packets) {
                const size_t limit = ep == kBulkIn ? FFT_FRAME_WORDS : usbfuzz::kMaxPacket;
                Check(p.size() <= limit, "an IN packet longer than the endpoint's buffer", ep);
                if (ep == kNotify)
                    Check(p.size() == CDC_NOTIFICATION_SIZE, "a notification's size");
            }
            if (!packets.empty()) in_armed_.insert(ep);
        }
        Fake().calls.clear();
        Fake().written.clear();
        Check(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(),
              "the fake driver saw a call it cannot serve");
    }

    bool Stalled(uint32_t ep) const
    {
        if ((ep & 0x0F) == 0) return Fake().stalled.count(ep) != 0;
        return stalled_.count(ep) != 0;
    }
    // Takes the armed IN buffer of `ep` if the host can collect it now.
    bool TakeIn(uint32_t ep)
    {
        if (Stalled(ep) || in_armed_.count(ep) == 0) return false;
        in_armed_.erase(ep);
        return true;
    }
    void DropIn(uint32_t ep) { in_armed_.erase(ep); }
    bool OutFree(uint32_t ep) const
    {
        auto it = Fake().arriving.find(ep);
        return !Stalled(ep) && (it == Fake().arriving.end() || it->second.empty());
    }

private:
    std::set<uint32_t> stalled_;
    std::set<uint32_t> in_armed_;
};

bool InsideObject(const uint8_t* p, uint32_t count, const uint8_t* begin, size_t size)
{
    return p >= begin && p <= begin + size && count <= static_cast<size_t>(begin + size - p);
}

void CheckDataStage()
{
    const uint8_t* p = EP0Data.pData;
    const uint32_t n = EP0Data.Count;
    Check(InsideObject(p, n, EP0Buf, sizeof EP0Buf) ||
              InsideObject(p, n, USB_DeviceDescriptor, sizeof USB_DeviceDescriptor) ||
              InsideObject(p, n, USB_ConfigDescriptor, sizeof USB_ConfigDescriptor) ||
              InsideObject(p, n, USB_StringDescriptor, sizeof USB_StringDescriptor) || n == 0,
          "the data stage points outside the stack's buffers", n);
}

class Harness {
public:
    void Start()
    {
        ResetStack();
        controller_.Reset();
        model_.Reset();
        running_ = false;
    }

    void Run(EventReader& in)
    {
        static const bool trace = std::getenv("USB_FUZZ_TRACE") != nullptr; // to look into a find
        while (!in.done()) {
            if (trace) std::fprintf(stderr, "event %u\n", in.peek() % usbfuzz::kOpCount);
            Step(in);
            if (trace)
                std::fprintf(stderr,
                             "  setup %02X %02X %04X %04X %u  configuration %u  halts %08X\n",
                             SetupPacket.bmRequestType.B, SetupPacket.bRequest,
                             SetupPacket.wValue.W, SetupPacket.wIndex.W, SetupPacket.wLength,
                             USB_Configuration, static_cast<unsigned>(USB_EndPointHalt));
            controller_.Absorb();
            CheckState();
        }
    }

    void BusReset()
    {
        controller_.Reset();
        USB_Reset_Event();
        model_.Reset();
    }

    // The answers of a standard enumeration, as a host would see them.
    std::vector<Transfer> Enumerate()
    {
        ControlHost host;
        std::vector<Transfer> answers;
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 64}));
        answers.push_back(host.Write({kStdDeviceOut, USB_REQUEST_SET_ADDRESS, 5, 0, 0}));
        Check(Fake().address == 5, "SET_ADDRESS did not take effect", Fake().address);
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18}));
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9}));
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 255}));
        for (uint16_t i = 0; i < 4; ++i)
            answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR,
                                         static_cast<uint16_t>(0x0300 | i), 0x0409, 255}));
        answers.push_back(host.Write({kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1}));
        answers.push_back(host.Write({kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, 1, 0}));
        answers.push_back(host.Read({kStdInterfaceIn, USB_REQUEST_GET_INTERFACE, 0, 1, 1}));
        answers.push_back(host.Read({kStdDeviceIn, USB_REQUEST_GET_STATUS, 0, 0, 2}));
        answers.push_back(host.Read({kStdEndpointIn, USB_REQUEST_GET_STATUS, 0, 0x83, 2}));
        Check(USB_Configuration == 1, "not configured after enumeration", USB_Configuration);
        return answers;
    }

private:
    void Step(EventReader& in)
    {
        ControlHost host;
        switch (in.op()) {
        case usbfuzz::kSetup: {
            const Setup s = in.setup();
            controller_.DropIn(kEp0In); // a SETUP ends whatever EP0 was doing
            std::copy(std::begin(s.bytes), std::end(s.bytes), Fake().setup);
            USB_EndPoint0(USB_EVT_SETUP);
            Check(std::memcmp(&SetupPacket, s.bytes, sizeof s.bytes) == 0,
                  "the SETUP packet is not what arrived");
            // The host is never left waiting: without OUT data to come, the IN stage that
            // follows is armed or stalled at once.
            if ((s.bmRequestType() & 0x80) != 0 || s.wLength() == 0) CheckAnswered("a SETUP");
            AfterStandard(s);
            break;
        }
        case usbfuzz::kOut0: {
            const Bytes p = in.packet(usbfuzz::kMaxPacket);
            if (!controller_.OutFree(kEp0Out)) break;
            uint8_t before[sizeof EP0Buf];
            std::memcpy(before, EP0Buf, sizeof EP0Buf);
            // A control read's status stage lands in EP0Buf whole (its data is gone by then);
            // an OUT data stage is kept only up to wLength.
            const bool data_stage = SetupPacket.bmRequestType.BM.Dir == REQUEST_HOST_TO_DEVICE;
            const size_t expected =
                data_stage ? std::min<size_t>(SetupPacket.wLength, sizeof EP0Buf) : sizeof EP0Buf;
            const uint16_t to_go = EP0Data.Count;
            host.SendOut(p);
            for (size_t i = expected; i < sizeof EP0Buf; ++i)
                Check(EP0Buf[i] == before[i], "an OUT packet written past wLength", unsigned(i));
            if (data_stage && to_go != 0 && EP0Data.Count == 0) CheckAnswered("an OUT data stage");
            break;
        }
        case usbfuzz::kIn0:
            if (controller_.TakeIn(kEp0In)) host.CompleteIn();
            break;
        case usbfuzz::kBusReset: BusReset(); break;
        case usbfuzz::kSuspend: USB_Suspend_Event(); break;
        case usbfuzz::kResume: USB_Resume_Event(); break;
        case usbfuzz::kFrame: Frame(in.packet(usbfuzz::kMaxPacket)); break;
        case usbfuzz::kIsoEvent:
            if (model_.IsEnabled(kIso)) USB_P_EP[1](USB_EVT_OUT);
            break;
        case usbfuzz::kBulkOut: BulkOut(in.packet(usbfuzz::kMaxPacket)); break;
        case usbfuzz::kBulkIn:
            if (model_.IsEnabled(kBulkIn) && controller_.TakeIn(kBulkIn)) USB_P_EP[3](USB_EVT_IN);
            break;
        case usbfuzz::kNotifyIn:
            // The notification endpoint is polled whether or not a notification waits.
            if (model_.IsEnabled(kNotify) && !controller_.Stalled(kNotify)) {
                controller_.DropIn(kNotify);
                USB_P_EP[2](USB_EVT_IN);
            }
            break;
        case usbfuzz::kUart: {
            const Bytes p = in.packet(usbfuzz::kMaxUartRun);
            Bytes& rx = Fake().uart_rx;
            rx.insert(rx.end(), p.begin(), p.end());
            if (rx.size() > usbfuzz::kMaxUartRun - 1) rx.resize(usbfuzz::kMaxUartRun - 1);
            Fake().line_state = static_cast<uint16_t>(Fake().line_state | in.byte());
            break;
        }
        case usbfuzz::kControlRead: {
            Setup s = in.setup();
            s.bytes[0] |= 0x80;
            controller_.DropIn(kEp0In);
            host.after_setup = [&] { AfterStandard(s); };
            CheckTransfer(host.Read(ToRequest(s)), s);
            break;
        }
        case usbfuzz::kControlWrite: {
            Setup s = in.setup();
            s.bytes[0] &= 0x7F;
            const Bytes data = in.packet(255);
            controller_.DropIn(kEp0In);
            host.after_setup = [&] { AfterStandard(s); };
            CheckTransfer(host.Write(ToRequest(s), data), s);
            break;
        }
        case usbfuzz::kFrameSend:
            if (model_.configuration != 0) running_ = true; // the main loop waits for it
            if (running_ && CDC_DepInEmpty != 0) {
                static const uint8_t frame[FFT_FRAME_WORDS] = {0xFF, 0xFF};
                CDC_DepInEmpty = 0;
                USB_WriteEP(kBulkIn, frame, FFT_FRAME_WORDS);
            }
            break;
        default: break;
        }
    }

    static void CheckAnswered(const char* what)
    {
        Check(!Fake().written[kEp0In].empty() || Fake().stalled.count(kEp0In) != 0,
              (std::string(what) + " left the host waiting").c_str());
    }

    static Request ToRequest(const Setup& s)
    {
        return {s.bmRequestType(), s.bRequest(), s.wValue(), s.wIndex(), s.wLength()};
    }

    static void CheckTransfer(const Transfer& t, const Setup& s)
    {
        for (size_t n : t.packets)
            Check(n <= usbfuzz::kMaxPacket, "an EP0 packet longer than 64 bytes", unsigned(n));
        Check(t.data.size() <= s.wLength(), "more IN data than wLength", unsigned(t.data.size()));
    }

    // A standard request's effect on the model once the stack has taken or refused its SETUP.
    // (One that should have no data stage but has one is carried out at SETUP, and its data
    // stage is refused later: the standard leaves such requests' outcome open.)
    void AfterStandard(const Setup& s)
    {
        controller_.Absorb();
        const bool refused =
            Fake().stalled.count(kEp0In) != 0 || Fake().stalled.count(kEp0Out) != 0;
        if ((s.bmRequestType() & 0x60) == 0 && !refused) model_.Accepted(s);
    }

    void Frame(const Bytes& packet)
    {
        int16_t before[B_S];
        std::memcpy(before, DataBuf, sizeof before);
        const uint32_t slot = DataIn;
        const bool arrives =
            !packet.empty() && model_.IsEnabled(kIso) && !controller_.Stalled(kIso);
        if (arrives) Fake().arriving[kIso].push_back(packet);
        USB_SOF_Event();
        const size_t stored = arrives ? (packet.size() + 3) / 4 * 2 : 0; // whole 4-byte groups
        for (size_t i = 0; i < B_S; ++i) {
            const bool in_slot = i >= slot && i < slot + stored;
            if (!in_slot)
                Check(DataBuf[i] == before[i], "a sample written outside its slot", unsigned(i));
        }
        if (arrives) {
            Check(std::memcmp(&DataBuf[slot], packet.data(), packet.size()) == 0,
                  "an isochronous packet stored wrongly");
            Check(DataIn == ((slot + P_S) & (B_S - 1)), "the ring's write slot", DataIn);
        } else {
            Check(DataIn == slot && DataOut == slot && DataRun == 0, "a lost packet's effect");
        }
    }

    void BulkOut(const Bytes& packet)
    {
        if (!model_.IsEnabled(kBulkOut) || !controller_.OutFree(kBulkOut)) return;
        const CDC_BUF_T before = CDC_OutBuf;
        Fake().arriving[kBulkOut].push_back(packet);
        USB_P_EP[3](USB_EVT_OUT);
        Check(CDC_OutBuf.wrIdx == before.wrIdx + packet.size(), "the host-byte ring's count");
        Check(CDC_OutBuf.rdIdx == before.rdIdx, "the host-byte ring's read index");
        for (uint32_t i = 0; i < CDC_BUF_SIZE; ++i) {
            const uint32_t back = (CDC_OutBuf.wrIdx - 1 - i) & CDC_BUF_MASK; // newest first
            const uint8_t want =
                i < packet.size() ? packet[packet.size() - 1 - i] : before.data[back];
            Check(CDC_OutBuf.data[back] == want, "the host-byte ring's contents", back);
        }
    }

    void CheckState() const
    {
        CheckDataStage();
        Check(USB_Configuration == model_.configuration, "configuration", USB_Configuration);
        if (model_.configuration != 0)
            for (uint32_t i = 0; i < USB_IF_NUM; ++i)
                Check(USB_AltSetting[i] == model_.alt[i], "alternate setting", i);
        Check(USB_EndPointMask == (kControlMask | model_.Enabled()), "enabled endpoints",
              USB_EndPointMask);
        Check(USB_EndPointHalt == model_.halted, "halted endpoints", USB_EndPointHalt);
        for (uint32_t ep : {kIso, kNotify, kBulkOut, kBulkIn})
            if (model_.IsEnabled(ep))
                Check(controller_.Stalled(ep) == ((model_.halted & Bit(ep)) != 0),
                      "an endpoint stalled that is not halted, or the reverse", ep);
        Check(DataIn % P_S == 0 && DataIn < B_S && DataOut < B_S, "sample ring indices");
    }

    Controller controller_;
    DeviceModel model_;
    bool running_ = false;
};

const std::vector<Transfer>& Reference()
{
    static const std::vector<Transfer> reference = [] {
        Harness h;
        h.Start();
        h.BusReset();
        return h.Enumerate();
    }();
    return reference;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<Transfer>& reference = Reference();
    Harness h;
    h.Start();
    EventReader in(data, size);
    h.Run(in);
    h.BusReset();
    const std::vector<Transfer> answers = h.Enumerate();
    for (size_t i = 0; i < reference.size(); ++i) {
        Check(answers[i].stalled == reference[i].stalled, "enumeration: a request refused",
              unsigned(i));
        Check(answers[i].data == reference[i].data, "enumeration: an answer differs", unsigned(i));
        Check(answers[i].packets == reference[i].packets, "enumeration: packets differ",
              unsigned(i));
    }
    return 0;
}
