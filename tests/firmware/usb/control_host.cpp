/*
 * Plays the host's part of a control transfer by loading the fake driver's SETUP bytes or OUT
 * queue and then calling USB_EndPoint0 with the matching event, so the stack's handler runs inside
 * each step. The device's answers are read back from the fake's log of EP0 IN writes. Read and
 * Write build whole transfers from these single steps, while ResetStack gives a known start and
 * Configure takes the device from there to its configured state.
 */
#include "control_host.h"

#include <algorithm>
#include <cstring>

#include "audioreq.h"
#include "cdcuser.h"
#include "usbcore.h"
#include "usbdmain.h"
#include "usbhw.h"
#include "usbuser.h"

namespace {

constexpr uint32_t kEp0In = 0x80;
constexpr size_t kPacket = 64;

std::vector<Bytes>& InPackets()
{
    return Fake().written[kEp0In];
}

} // namespace

void ControlHost::SendSetup(const Request& s)
{
    uint8_t* p = Fake().setup;
    p[0] = s.bmRequestType;
    p[1] = s.bRequest;
    p[2] = static_cast<uint8_t>(s.wValue);
    p[3] = static_cast<uint8_t>(s.wValue >> 8);
    p[4] = static_cast<uint8_t>(s.wIndex);
    p[5] = static_cast<uint8_t>(s.wIndex >> 8);
    p[6] = static_cast<uint8_t>(s.wLength);
    p[7] = static_cast<uint8_t>(s.wLength >> 8);
    USB_EndPoint0(USB_EVT_SETUP);
}

void ControlHost::SendOut(const Bytes& packet)
{
    Fake().arriving[0x00].push_back(packet);
    USB_EndPoint0(USB_EVT_OUT);
}

void ControlHost::CompleteIn()
{
    USB_EndPoint0(USB_EVT_IN);
}

bool ControlHost::InStalled() const
{
    return Fake().stalled.count(kEp0In) != 0;
}

size_t ControlHost::InWrites() const
{
    return Fake().written[kEp0In].size();
}

Transfer ControlHost::Read(const Request& setup)
{
    Transfer t;
    // The log may already hold packets of earlier transfers; those from this index on belong to
    // this one.
    const size_t first = InWrites();
    SendSetup(setup);
    if (after_setup) after_setup();
    size_t next = first;
    while (!InStalled() && next < InWrites()) {
        // A copy, because CompleteIn can append to the same vector and move its elements while the
        // packet's size is still needed.
        const Bytes packet = InPackets()[next++];
        t.data.insert(t.data.end(), packet.begin(), packet.end());
        CompleteIn();
        // With wLength 128, two full packets end the loop here; the zero-length packet armed after
        // them shows up in packets but adds nothing to data.
        if (packet.size() < kPacket || t.data.size() >= setup.wLength) break;
    }
    t.stalled = InStalled();
    if (!t.stalled) SendOut({}); // status stage
    for (size_t i = first; i < InWrites(); ++i)
        t.packets.push_back(InPackets()[i].size());
    return t;
}

Transfer ControlHost::Write(const Request& setup, const Bytes& data)
{
    Transfer t;
    const size_t first = InWrites();
    SendSetup(setup);
    if (after_setup) after_setup();
    // 100 bytes go out as 64 and 36. Empty data skips the loop, and a stall ends it early.
    for (size_t at = 0; at < data.size() && !InStalled(); at += kPacket) {
        const size_t n = std::min(kPacket, data.size() - at);
        SendOut(
            Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    }
    for (size_t i = first; i < InWrites(); ++i)
        t.packets.push_back(InPackets()[i].size());
    // The status stage: the host collects the zero-length packet the device armed.
    t.stalled = InStalled() || t.packets.empty() || t.packets.back() != 0;
    // Completing the status packet matters to the device: a new address is applied at this event.
    if (!t.stalled) CompleteIn();
    return t;
}

void ResetStack()
{
    ResetFake();
    USB_ResetCore();
    USB_NumInterfaces = 0;
    std::memset(USB_AltSetting, 0, sizeof USB_AltSetting);
    std::memset(EP0Buf, 0, sizeof EP0Buf);
    std::memset(&SetupPacket, 0, sizeof SetupPacket);
    EP0Data = USB_EP_DATA{};
    Mute = 0;
    VolCur = 0x0100;
    CDC_LineCoding = CDC_LINE_CODING{9600, 0, 0, 8};
    CDC_DepInEmpty = 1;
    CDC_SerialState = 0;
    CDC_OutBuf = CDC_BUF_T{};
    // The sample ring and its indices are globals outside FakeDriver, so ResetFake does not touch
    // them.
    std::memset(DataBuf, 0, sizeof DataBuf);
    DataIn = 0;
    DataOut = 0;
    DataRun = 0;
}

void Configure(ControlHost& host)
{
    host.Write({kStdDeviceOut, 5, 1, 0, 0});
    host.Write({kStdDeviceOut, 9, 1, 0, 0});
    Fake().calls.clear();
    Fake().written.clear();
}
