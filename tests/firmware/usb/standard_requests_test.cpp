// Enumeration: the standard requests of endpoint 0 and the device state they keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_host.h"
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
    void SetUp() override { ResetStack(); }
    ControlHost host;
};

Bytes Slice(const uint8_t* p, size_t n)
{
    return Bytes(p, p + n);
}

size_t StringOffset(int index)
{
    size_t at = 0;
    for (int i = 0; i < index; ++i)
        at += USB_StringDescriptor[at];
    return at;
}

TEST_F(StandardRequests, GetDescriptorSendsTheSmallerOfWLengthAndTheDescriptorThenAZeroLengthPacket)
{
    struct Case {
        uint16_t wValue, wLength;
        Bytes data;
        std::vector<size_t> packets;
    };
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
        const Transfer t = host.Read(
            {kStdDeviceIn, GET_DESCRIPTOR, static_cast<uint16_t>(0x0300 | index), 0x0409, 255});
        EXPECT_FALSE(t.stalled);
        EXPECT_EQ(t.data, Slice(d, d[0]));
    }
}

TEST_F(StandardRequests, GetDescriptorRefusals)
{
    const Request refused[] = {
        {kStdDeviceIn, GET_DESCRIPTOR, 0x0201, 0, 255}, // a second configuration
        {kStdDeviceIn, GET_DESCRIPTOR, 0x02FF, 0, 255},
        {kStdDeviceIn, GET_DESCRIPTOR, 0x0307, 0x0409, 255}, // past the last string
        {kStdDeviceIn, GET_DESCRIPTOR, 0x03FF, 0x0409, 255},
        {kStdDeviceIn, GET_DESCRIPTOR, 0x0600, 0, 10},    // device qualifier
        {kStdDeviceIn, GET_DESCRIPTOR, 0x0400, 0, 9},     // interface
        {kStdInterfaceIn, GET_DESCRIPTOR, 0x0100, 0, 18}, // not to the device
    };
    for (const Request& s : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << s.wValue);
        const Transfer t = host.Read(s);
        EXPECT_TRUE(t.stalled);
        EXPECT_THAT(t.packets, IsEmpty());
    }
}

TEST_F(StandardRequests, SetAddressTakesEffectOnlyAfterTheStatusStage)
{
    host.SendSetup({kStdDeviceOut, SET_ADDRESS, 5, 0, 0});
    EXPECT_EQ(Fake().address, -1);
    ASSERT_THAT(Fake().written[0x80], ElementsAre(Bytes{})); // status packet, still at address 0
    host.CompleteIn();
    EXPECT_EQ(Fake().address, 5);
    EXPECT_EQ(USB_DeviceAddress, 5);
}

TEST_F(StandardRequests, SetConfigurationOneEnablesTheEndpointsOfAlternateSettingZero)
{
    const Transfer t = host.Write({kStdDeviceOut, SET_CONFIGURATION, 1, 0, 0});
    EXPECT_FALSE(t.stalled);
    EXPECT_THAT(Fake().calls,
                ElementsAre("configure 01", "configep 82", "enable 82", "reset 82", "configep 03",
                            "enable 03", "reset 03", "configep 83", "enable 83", "reset 83"));
    EXPECT_EQ(USB_Configuration, 1);
    EXPECT_EQ(USB_NumInterfaces, 4);
    EXPECT_EQ(USB_EndPointMask, 0x000D0009u);
    EXPECT_EQ(USB_DeviceStatus & 1, 0); // bus-powered
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_CONFIGURATION, 0, 0, 64}).data,
              Bytes{1}); // one byte only
}

TEST_F(StandardRequests, SetConfigurationAgainOrZeroFirstDisablesWhatWasEnabled)
{
    Configure(host);
    host.Write({kStdDeviceOut, SET_CONFIGURATION, 0, 0, 0});
    EXPECT_THAT(Fake().calls,
                ElementsAre("disable 82", "disable 03", "disable 83", "configure 00"));
    EXPECT_EQ(USB_Configuration, 0);
    EXPECT_EQ(USB_EndPointMask, 0x00010001u);
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_CONFIGURATION, 0, 0, 1}).data, Bytes{0});
}

TEST_F(StandardRequests, SetConfigurationTwoIsRefusedAndChangesNothing)
{
    Configure(host);
    const Transfer t = host.Write({kStdDeviceOut, SET_CONFIGURATION, 2, 0, 0});
    EXPECT_TRUE(t.stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
    EXPECT_EQ(USB_Configuration, 1);
    EXPECT_EQ(USB_EndPointMask, 0x000D0009u);
}

TEST_F(StandardRequests, GetStatusAnswersOnlyItsTwoBytes)
{
    struct Case {
        bool configured;
        uint8_t bmRequestType;
        uint16_t wIndex, wLength;
        bool stalled;
        Bytes answer;
    };
    const Case cases[] = {
        {false, kStdDeviceIn, 0, 2, false, {0, 0}},
        {false, kStdDeviceIn, 0, 64, false, {0, 0}},
        {false, kStdDeviceIn, 0, 1, false, {0}},
        {false, kStdEndpointIn, 0x00, 2, false, {0, 0}},
        {false, kStdEndpointIn, 0x80, 2, false, {0, 0}},
        {false, kStdEndpointIn, 0x83, 2, true, {}},
        {false, kStdInterfaceIn, 0, 2, true, {}},
        {true, kStdInterfaceIn, 3, 64, false, {0, 0}},
        {true, kStdInterfaceIn, 4, 2, true, {}},
        {true, kStdEndpointIn, 0x83, 255, false, {0, 0}},
        {true, kStdEndpointIn, 0x84, 2, true, {}},
        {true, kStdEndpointIn, 0x01, 2, true, {}}, // alternate setting 1 only
        {true, 0x83, 0, 2, true, {}},              // "other" recipient
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "configured " << c.configured << " type " << std::hex
                                        << int(c.bmRequestType) << " index " << c.wIndex << std::dec
                                        << " wLength " << c.wLength);
        ResetStack();
        if (c.configured) Configure(host);
        const Transfer t = host.Read({c.bmRequestType, GET_STATUS, 0, c.wIndex, c.wLength});
        EXPECT_EQ(t.stalled, c.stalled);
        EXPECT_EQ(t.data, c.answer);
        if (!c.stalled) {
            EXPECT_EQ(t.packets, (std::vector<size_t>{c.answer.size(), 0}));
        }
    }
}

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
    USB_EndPointStall = (1u << 16) << 3;
    Fake().calls.clear();
    EXPECT_FALSE(host.Write({kStdEndpointOut, CLEAR_FEATURE, kHalt, 0x83, 0}).stalled);
    EXPECT_THAT(Fake().calls, IsEmpty());
    EXPECT_EQ(host.Read({kStdEndpointIn, GET_STATUS, 0, 0x83, 2}).data, (Bytes{1, 0}));
}

TEST_F(StandardRequests, EndpointHaltRefusals)
{
    struct Case {
        bool configured;
        uint8_t bmRequestType, bRequest;
        uint16_t wValue, wIndex;
    };
    const Case cases[] = {
        {true, kStdEndpointOut, SET_FEATURE, kHalt, 0x00}, // the control endpoint
        {true, kStdEndpointOut, SET_FEATURE, kHalt, 0x80},
        {true, kStdEndpointOut, SET_FEATURE, kHalt, 0x84},   // not in the configuration
        {true, kStdEndpointOut, CLEAR_FEATURE, kHalt, 0x01}, // not at alternate setting 0
        {false, kStdEndpointOut, SET_FEATURE, kHalt, 0x83},  // not configured
        {true, kStdEndpointOut, SET_FEATURE, 1, 0x83},       // not the halt feature
        {true, kStdInterfaceOut, SET_FEATURE, 0, 0},
        {true, kStdDeviceOut, SET_FEATURE, 2, 0}, // test mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.bmRequestType) << " "
                                        << int(c.bRequest) << " " << c.wValue << " " << c.wIndex);
        ResetStack();
        if (c.configured) Configure(host);
        EXPECT_TRUE(host.Write({c.bmRequestType, c.bRequest, c.wValue, c.wIndex, 0}).stalled);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
        EXPECT_EQ(USB_EndPointHalt, 0u);
    }
}

TEST_F(StandardRequests, RemoteWakeupShowsInDeviceStatus)
{
    EXPECT_FALSE(host.Write({kStdDeviceOut, SET_FEATURE, kRemoteWakeup, 0, 0}).stalled);
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_STATUS, 0, 0, 2}).data, (Bytes{2, 0}));
    EXPECT_FALSE(host.Write({kStdDeviceOut, CLEAR_FEATURE, kRemoteWakeup, 0, 0}).stalled);
    EXPECT_EQ(host.Read({kStdDeviceIn, GET_STATUS, 0, 0, 2}).data, (Bytes{0, 0}));
    EXPECT_THAT(Fake().calls, ElementsAre("wakeup 01", "wakeup 00"));
}

TEST_F(StandardRequests, UnsupportedRequestsStall)
{
    const Request refused[] = {
        {0xC0, 0x01, 0, 0, 4},                                         // vendor, IN
        {0x40, 0x01, 0, 0, 0},                                         // vendor, OUT
        {0xE0, 0x00, 0, 0, 2},                                         // reserved type
        {kStdDeviceIn, 2, 0, 0, 2},                                    // reserved codes
        {kStdDeviceOut, 4, 0, 0, 0}, {kStdEndpointIn, 12, 0, 0x81, 2}, // SYNC_FRAME
        {kStdDeviceIn, 13, 0, 0, 2}, {0xA0, 0x81, 0, 0, 2}, // class request to the device
        {0xA3, 0x81, 0, 0, 2},                              // class request to "other"
    };
    for (const Request& s : refused) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(s.bmRequestType) << " " << int(s.bRequest));
        ResetStack();
        host.SendSetup(s);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
        EXPECT_EQ(EP0Data.Count, 0);
    }
}

// With or without a data stage, in either direction: the host gets a STALL, not silence.
TEST_F(StandardRequests, SetDescriptorIsRefusedInEveryStage)
{
    const Request cases[] = {
        {kStdDeviceOut, SET_DESCRIPTOR, 0x0100, 0, 18},
        {kStdDeviceOut, SET_DESCRIPTOR, 0x0100, 0, 0},
        {kStdDeviceIn, SET_DESCRIPTOR, 0x0100, 0, 18},
    };
    for (const Request& r : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.bmRequestType) << " " << r.wLength);
        ResetStack();
        host.SendSetup(r);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 00", "stall 80"));
        EXPECT_EQ(EP0Data.Count, 0);
    }
}

TEST_F(StandardRequests, SetInterfaceSwitchesTheAudioStream)
{
    Configure(host);
    EXPECT_EQ(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 1, 64}).data,
              Bytes{0}); // one byte only
    EXPECT_FALSE(host.Write({kStdInterfaceOut, SET_INTERFACE, 1, 1, 0}).stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("configep 01", "enable 01", "reset 01"));
    EXPECT_EQ(USB_EndPointMask, 0x000D000Bu);
    EXPECT_EQ(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 1, 1}).data, Bytes{1});
    Fake().calls.clear();
    EXPECT_FALSE(host.Write({kStdInterfaceOut, SET_INTERFACE, 0, 1, 0}).stalled);
    EXPECT_THAT(Fake().calls, ElementsAre("disable 01"));
    EXPECT_EQ(USB_EndPointMask, 0x000D0009u);
}

TEST_F(StandardRequests, SetInterfaceToAnAlternateThatDoesNotExistChangesNothing)
{
    Configure(host);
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
        Fake().calls.clear();
    }
}

TEST_F(StandardRequests, InterfaceRequestsNeedAConfiguration)
{
    EXPECT_TRUE(host.Write({kStdInterfaceOut, SET_INTERFACE, 1, 1, 0}).stalled);
    EXPECT_TRUE(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 1, 1}).stalled);
    Configure(host);
    EXPECT_TRUE(host.Read({kStdInterfaceIn, GET_INTERFACE, 0, 4, 1}).stalled);
}

TEST_F(StandardRequests, BusResetReturnsToTheDefaultState)
{
    Configure(host);
    host.Write({kStdDeviceOut, SET_FEATURE, kRemoteWakeup, 0, 0});
    host.Write({kStdEndpointOut, SET_FEATURE, kHalt, 0x83, 0});
    USB_Reset_Event();
    EXPECT_EQ(USB_Configuration, 0);
    EXPECT_EQ(USB_DeviceAddress, 0);
    EXPECT_EQ(USB_DeviceStatus, 0);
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
        for (int i = 0; i < 4; ++i)
            host.CompleteIn();
        for (const Bytes& packet : Fake().written[0x80])
            EXPECT_THAT(packet, IsEmpty());
    }
}
