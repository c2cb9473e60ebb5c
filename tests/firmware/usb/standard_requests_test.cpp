// Enumeration: the standard requests of endpoint 0 and the device state they keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "control_host.h"
#include "standard_request_cases.h"
#include "usbcore.h"
#include "usbdesc.h"
#include "usbuser.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace sim::usb;
constexpr uint8_t GET_STATUS = kGetStatus, CLEAR_FEATURE = kClearFeature, SET_FEATURE = kSetFeature,
                  SET_ADDRESS = kSetAddress, GET_DESCRIPTOR = kGetDescriptor,
                  SET_DESCRIPTOR = kSetDescriptor, GET_CONFIGURATION = kGetConfiguration,
                  SET_CONFIGURATION = kSetConfiguration, GET_INTERFACE = kGetInterface,
                  SET_INTERFACE = kSetInterface;
constexpr uint16_t kHalt = kEndpointHalt;

class StandardRequests : public ::testing::Test {
protected:
    // The stack keeps its state in globals, so each test has to start from a full reset.
    void SetUp() override { ResetStack(); }
    ControlHost host;
};

Bytes Slice(const uint8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

// Strings differ in length, so the offset is found by stepping over the ones before it: index 2
// starts at 4 + 28 = 32. The index must lie within the table.
size_t StringOffset(int index)
{
    size_t at = 0;
    for (int i = 0; i < index; ++i)
        at += USB_StringDescriptor[at];
    return at;
}

// Covers answers that end because the descriptor is used up and answers cut off by wLength. The
// closing zero-length packet appears in packets but not in data, since Read stops collecting on a
// short packet or at wLength.
TEST_F(StandardRequests, GetDescriptorSendsTheSmallerOfWLengthAndTheDescriptorThenAZeroLengthPacket)
{
    struct Case {
        uint16_t wValue, wLength;
        Bytes data;
        std::vector<size_t> packets;
    };
    // The high byte of wValue is the descriptor type and the low byte its index. The 183-byte
    // configuration splits into 64 + 64 + 55; cut to 128 it fills two packets exactly.
    const Case cases[] = {
        {0x0100, 64, Slice(USB_DeviceDescriptor, 18), {18, 0}},
        {0x0100, 8, Slice(USB_DeviceDescriptor, 8), {8, 0}},
        {0x0200, 9, Slice(USB_ConfigDescriptor, 9), {9, 0}},
        {0x0200, 255, Slice(USB_ConfigDescriptor, 183), {64, 64, 55, 0}},
        {0x0200, 128, Slice(USB_ConfigDescriptor, 128), {64, 64, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.wValue << " wLength " << std::dec << c.wLength);
        const Transfer t = host.Read({kStdDeviceIn, GET_DESCRIPTOR, c.wValue, 0, c.wLength});
        EXPECT_FALSE(t.stalled);
        EXPECT_EQ(t.data, c.data);
        EXPECT_EQ(t.packets, c.packets);
    }
}

TEST_F(StandardRequests, GetDescriptorServesStringsZeroToSix)
{
    for (int index = 0; index <= 6; ++index) {
        SCOPED_TRACE(index);
        const uint8_t* d = USB_StringDescriptor + StringOffset(index);
        // A wLength of 255 is more than the longest string needs, so each one is expected back
        // whole.
        const Transfer t = host.Read(
            {kStdDeviceIn, GET_DESCRIPTOR, static_cast<uint16_t>(0x0300 | index), 0x0409, 255});
        EXPECT_FALSE(t.stalled);
        EXPECT_EQ(t.data, Slice(d, d[0]));
    }
}

TEST_F(StandardRequests, SetAddressTakesEffectOnlyAfterTheStatusStage)
{
    // Sent as single steps because Write would complete the status stage itself and hide the
    // moment between the two.
    host.SendSetup({kStdDeviceOut, SET_ADDRESS, 5, 0, 0});
    EXPECT_EQ(Fake().address, -1);
    // Exactly one packet, of length zero; a second write or a stray byte would fail.
    ASSERT_THAT(Fake().written[0x80], ElementsAre(Bytes{})); // status packet, still at address 0
    host.CompleteIn();
    EXPECT_EQ(Fake().address, 5);
    EXPECT_EQ(USB_DeviceAddress, 5);
}

// Endpoint 0x01 is absent from the list because it belongs to alternate setting 1 of interface 1,
// while a new configuration starts with alternate 0.
TEST_F(StandardRequests, SetConfigurationOneEnablesTheEndpointsOfAlternateSettingZero)
{
    const Transfer t = host.Write({kStdDeviceOut, SET_CONFIGURATION, 1, 0, 0});
    EXPECT_FALSE(t.stalled);
    // Every endpoint is configured while the descriptors are walked, then enabled and reset.
    EXPECT_THAT(Fake().calls, ElementsAre("configure 01", "configep 82", "configep 03",
                                          "configep 83", "enable 82", "reset 82", "enable 03",
                                          "reset 03", "enable 83", "reset 83"));
    EXPECT_EQ(USB_Configuration, 1);
    EXPECT_EQ(USB_NumInterfaces, 4);
    // The low half holds OUT endpoints and the high half IN endpoints: bits 0 and 3 are OUT 0 and
    // 3, bits 16, 18 and 19 are IN 0, 2 and 3.
    EXPECT_EQ(USB_EndPointMask, 0x000D0009u);
    EXPECT_EQ(USB_DeviceStatus & 1, 0); // bus-powered
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_CONFIGURATION, 0, 0, 64}).data,
              Bytes{1}); // one byte only
}

TEST_F(StandardRequests, SetConfigurationAgainOrZeroFirstDisablesWhatWasEnabled)
{
    Configure(host);
    host.Write({kStdDeviceOut, SET_CONFIGURATION, 0, 0, 0});
    // Endpoints are disabled before the device is told it is unconfigured; the list is compared in
    // order.
    EXPECT_THAT(Fake().calls,
                ElementsAre("disable 82", "disable 03", "disable 83", "configure 00"));
    EXPECT_EQ(USB_Configuration, 0);
    // What remains is the control endpoint in both directions, bits 0 and 16.
    EXPECT_EQ(USB_EndPointMask, 0x00010001u);
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_CONFIGURATION, 0, 0, 1}).data, Bytes{0});
}

// wIndex carries the full endpoint address, direction bit included, so 0x83 is IN endpoint 3.
// GET_STATUS answers two bytes, low byte first, with the halt flag in bit 0.
TEST_F(StandardRequests, EndpointHaltSetReportedAndCleared)
{
    Configure(host);
    EXPECT_FALSE(host.Write({kStdEndpointOut, SET_FEATURE, kHalt, 0x83, 0}).stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("stall 83"));
    EXPECT_EQ(host.Read({kStdEndpointIn, GET_STATUS, 0, 0x83, 2}).data, (Bytes{1, 0}));
    Fake().calls.clear();
    EXPECT_FALSE(host.Write({kStdEndpointOut, CLEAR_FEATURE, kHalt, 0x83, 0}).stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("clrstall 83"));
    EXPECT_EQ(host.Read({kStdEndpointIn, GET_STATUS, 0, 0x83, 2}).data, (Bytes{0, 0}));
}

TEST_F(StandardRequests, ClearFeatureLeavesAStallTheDeviceHolds)
{
    Configure(host);
    host.Write({kStdEndpointOut, SET_FEATURE, kHalt, 0x83, 0});
    // Bit 16 + 3 = 19 is IN endpoint 3 in the same layout as the endpoint mask. Setting it
    // directly stands for a stall raised by the device rather than the host.
    USB_EndPointStall = (1u << 16) << 3;
    Fake().calls.clear();
    EXPECT_FALSE(host.Write({kStdEndpointOut, CLEAR_FEATURE, kHalt, 0x83, 0}).stalled);
    // The request is accepted, yet the driver is not asked to lift the stall, and the status read
    // below still reports the halt.
    EXPECT_THAT(Fake().calls, IsEmpty());
    EXPECT_EQ(host.Read({kStdEndpointIn, GET_STATUS, 0, 0x83, 2}).data, (Bytes{1, 0}));
}

TEST_F(StandardRequests, RemoteWakeupShowsInDeviceStatus)
{
    EXPECT_FALSE(host.Write({kStdDeviceOut, SET_FEATURE, kRemoteWakeup, 0, 0}).stalled);
    // Remote wakeup is bit 1 of the device status, hence 2; bit 0, self-powered, stays clear.
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_STATUS, 0, 0, 2}).data, (Bytes{2, 0}));
    EXPECT_FALSE(host.Write({kStdDeviceOut, CLEAR_FEATURE, kRemoteWakeup, 0, 0}).stalled);
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_STATUS, 0, 0, 2}).data, (Bytes{0, 0}));
    EXPECT_THAT(Fake().calls, ElementsAre("wakeup 01", "wakeup 00"));
}

// Requests of no standard type, or of a class but to no interface or endpoint.
TEST_F(StandardRequests, UnsupportedRequestsStall)
{
    const Request refused[] = {
        {0xC0, 0x01, 0, 0, 4}, // vendor, IN
        {0x40, 0x01, 0, 0, 0}, // vendor, OUT
        {0xE0, 0x00, 0, 0, 2}, // reserved type
        {0xA0, 0x81, 0, 0, 2}, // class request to the device
        {0xA3, 0x81, 0, 0, 2}, // class request to "other"
    };
    for (const Request& s : refused) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(s.bmRequestType) << " " << int(s.bRequest));
        // Each case needs a clean start, because the call list is compared as a whole and would
        // otherwise hold the stalls of the cases before.
        ResetStack();
        host.SendSetup(s);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
        // Nothing may be left queued, or a later IN event could still send data for a refused
        // request.
        EXPECT_EQ(EP0Data.Count, 0);
    }
}

// With or without a data stage: the host gets a STALL, not silence. Sent device-to-host it
// has no OUT stage to refuse.
TEST_F(StandardRequests, SetDescriptorIsRefusedInEveryStage)
{
    const struct {
        Request setup;
        std::vector<std::string> calls;
    } cases[] = {
        {{kStdDeviceOut, SET_DESCRIPTOR, 0x0100, 0, 18}, {"stall 00", "stall 80"}},
        {{kStdDeviceOut, SET_DESCRIPTOR, 0x0100, 0, 0}, {"stall 00", "stall 80"}},
        {{kStdDeviceIn, SET_DESCRIPTOR, 0x0100, 0, 18}, {"stall 80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.setup.bmRequestType) << " " << c.setup.wLength);
        ResetStack();
        // No data stage follows, so the refusal is shown to come from the SETUP alone. In the two
        // host-to-device cases the OUT side has to be stalled before the IN side.
        host.SendSetup(c.setup);
        EXPECT_EQ(Fake().calls, c.calls);
        EXPECT_EQ(EP0Data.Count, 0);
    }
}

// The device state a standard request may change: status, address, configuration, the
// endpoint masks and the alternate settings.
using DeviceState =
    std::tuple<uint16_t, uint8_t, uint8_t, uint32_t, uint32_t, std::vector<uint8_t>>;

// Takes a snapshot by value; the alternate settings are copied into a vector so that a later
// change to the array does not alter the state saved earlier.
DeviceState State()
{
    return {USB_DeviceStatus,
            USB_DeviceAddress,
            USB_Configuration,
            USB_EndPointMask,
            USB_EndPointHalt,
            std::vector<uint8_t>(std::begin(USB_AltSetting), std::end(USB_AltSetting))};
}

// The table both the stack here and the image on the board are held to. A refused request
// writes nothing to EP0 IN, not even a status packet, and changes nothing; an answer is its
// own bytes and then the zero-length packet.
TEST_F(StandardRequests, EachStandardRequestAsSentIsAnsweredOrStalled)
{
    for (const standard_cases::Case& c : standard_cases::Cases()) {
        SCOPED_TRACE(c.what);
        ResetStack();
        if (c.configured) Configure(host);
        // Taken after Configure, so the configuring itself does not count as a change made by the
        // request.
        const DeviceState before = State();
        const Request setup{c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
        // Bit 7 of bmRequestType is the direction: set means the device sends, so the case's OUT
        // bytes go unused.
        const Transfer t = (c.bmRequestType & 0x80) ? host.Read(setup) : host.Write(setup, c.out);
        EXPECT_EQ(t.stalled, c.stalled);
        if (c.stalled) {
            EXPECT_THAT(t.packets, IsEmpty());
            // Any other call, such as enabling or disabling an endpoint, would mean the request
            // was partly carried out before it was refused.
            for (const std::string& call : Fake().calls)
                EXPECT_THAT(call, testing::AnyOf("stall 00", "stall 80"));
            EXPECT_EQ(State(), before);
        } else if (c.bmRequestType & 0x80) {
            EXPECT_EQ(t.data, c.answer);
            // Holds for answers that fit in one packet: two status bytes give 2, 0. A longer
            // answer in the table would need its sizes split at 64.
            EXPECT_EQ(t.packets, (std::vector<size_t>{c.answer.size(), 0}));
        }
    }
}

TEST_F(StandardRequests, SetInterfaceSwitchesTheAudioStream)
{
    Configure(host);
    EXPECT_EQ(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 1, 64}).data,
              Bytes{0}); // one byte only
    EXPECT_FALSE(host.Write({kStdInterfaceOut, SET_INTERFACE, 1, 1, 0}).stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("configep 01", "enable 01", "reset 01"));
    // Bit 1, OUT endpoint 1, joins the mask of the configured device: 0x0009 becomes 0x000B in the
    // low half.
    EXPECT_EQ(USB_EndPointMask, 0x000D000Bu);
    EXPECT_EQ(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 1, 1}).data, Bytes{1});
    Fake().calls.clear();
    EXPECT_FALSE(host.Write({kStdInterfaceOut, SET_INTERFACE, 0, 1, 0}).stalled);
    // Alternate 0 of the audio interface has no endpoints, so switching back is a single disable.
    EXPECT_THAT(Fake().calls, ElementsAre("disable 01"));
    EXPECT_EQ(USB_EndPointMask, 0x000D0009u);
}

TEST_F(StandardRequests, SetInterfaceToAnAlternateThatDoesNotExistChangesNothing)
{
    Configure(host);
    // Alternate 1 is selected first so that a refused request which fell back to alternate 0 or
    // dropped endpoint 1 would show in the mask and the settings below.
    host.Write({kStdInterfaceOut, SET_INTERFACE, 1, 1, 0});
    Fake().calls.clear();
    const Request refused[] = {
        {kStdInterfaceOut, SET_INTERFACE, 1, 3, 0}, // the CDC data interface has alternate 0 only
        {kStdInterfaceOut, SET_INTERFACE, 2, 1, 0},
        {kStdInterfaceOut, SET_INTERFACE, 0, 7, 0}, // no such interface
        {kStdDeviceOut, SET_INTERFACE, 0, 1, 0},    // not to an interface
    };
    for (const Request& s : refused) {
        SCOPED_TRACE(testing::Message() << "interface " << s.wIndex << " alternate " << s.wValue);
        EXPECT_TRUE(host.Write(s).stalled);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
        EXPECT_EQ(USB_EndPointMask, 0x000D000Bu);
        EXPECT_THAT(USB_AltSetting, ElementsAre(0, 1, 0, 0));
        // The stack is not reset between cases, so the selected alternate has to survive all four
        // refusals; only the log starts afresh.
        Fake().calls.clear();
    }
}

TEST_F(StandardRequests, BusResetReturnsToTheDefaultState)
{
    Configure(host);
    // Wakeup and halt are set first so that the zeros expected after the reset are real changes
    // and not values left from the start.
    host.Write({kStdDeviceOut, SET_FEATURE, kRemoteWakeup, 0, 0});
    host.Write({kStdEndpointOut, SET_FEATURE, kHalt, 0x83, 0});
    USB_Reset_Event();
    EXPECT_EQ(USB_Configuration, 0);
    EXPECT_EQ(USB_DeviceAddress, 0);
    EXPECT_EQ(USB_DeviceStatus, 0);
    // The mask falls back to the control endpoint's two bits, the same value as after
    // configuration 0.
    EXPECT_EQ(USB_EndPointMask, 0x00010001u);
    EXPECT_EQ(USB_EndPointHalt, 0u);
}

} // namespace

// A request with nothing to send, in a device-to-host SETUP with a large wLength: any IN
// the host keeps asking for is empty, never bytes from EP0Buf or what lies after it.
TEST_F(StandardRequests, RequestsWithNothingToSendNeverSendFromTheControlBuffer)
{
    const Request cases[] = {
        {kStdDeviceIn, SET_ADDRESS, 2, 0, 183},
        {kStdDeviceIn, SET_CONFIGURATION, 1, 0, 200},
        {kClassInterfaceIn, 0x01, 0x0200, 0x0200, 255}, // audio SET_CUR
        {kClassInterfaceIn, 0x20, 0, 2, 255},           // SET_LINE_CODING
    };
    for (const Request& r : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(r.bmRequestType) << " " << int(r.bRequest));
        ResetStack();
        host.SendSetup(r);
        // Read would stop at the first short packet, so the IN events are sent by hand. Four are
        // enough to drain the largest wLength here: 255 bytes would take 64 + 64 + 64 + 63.
        for (int i = 0; i < 4; ++i)
            host.CompleteIn();
        // Passes with no packets at all as well, so a request may be refused or answered with
        // empty packets, but may not send data.
        for (const Bytes& packet : Fake().written[0x80])
            EXPECT_THAT(packet, IsEmpty());
    }
}
