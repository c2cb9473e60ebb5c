// Audio and CDC class requests through endpoint 0, and what a misbehaving host cannot do
// with a control OUT data stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "audioreq.h"
#include "cdcuser.h"
#include "control_host.h"
#include "usbcore.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

namespace usb = sim::usb;
constexpr uint8_t SET_CUR = usb::kSetCur, GET_CUR = usb::kGetCur, GET_MIN = usb::kGetMin,
                  GET_MAX = usb::kGetMax, GET_RES = usb::kGetRes;
constexpr uint16_t kMute = 0x0100, kVolume = 0x0200; // control selector, master channel
constexpr uint16_t kFeatureUnit = 0x0200;            // entity 2 on interface 0
constexpr uint8_t SEND_ENCAPSULATED_COMMAND = usb::kSendEncapsulatedCommand,
                  GET_ENCAPSULATED_RESPONSE = usb::kGetEncapsulatedResponse,
                  SET_COMM_FEATURE = usb::kSetCommFeature, GET_COMM_FEATURE = usb::kGetCommFeature,
                  CLEAR_COMM_FEATURE = usb::kClearCommFeature,
                  SET_LINE_CODING = usb::kSetLineCoding, GET_LINE_CODING = usb::kGetLineCoding,
                  SET_CONTROL_LINE_STATE = usb::kSetControlLineState, SEND_BREAK = usb::kSendBreak;
constexpr uint16_t kCdcComm = 2, kCdcData = 3;

class ClassRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetStack();
        Configure(host);
    }
    Transfer Get(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 uint16_t length = 64)
    {
        return host.Read({type, request, value, index, length});
    }
    Transfer Set(uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& data)
    {
        return host.Write({type, request, value, index, static_cast<uint16_t>(data.size())}, data);
    }
    ControlHost host;
};

const Bytes kDefaultLineCoding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};

TEST_F(ClassRequests, AudioGetRequestsAnswerOnlyTheirBytes)
{
    struct Case {
        uint8_t type, request;
        uint16_t wValue, wIndex;
        bool stalled;
        Bytes answer;
    };
    const Case cases[] = {
        {kClassInterfaceIn, GET_CUR, kVolume, kFeatureUnit, false, {0x00, 0x01}},
        {kClassInterfaceIn, GET_MIN, kVolume, kFeatureUnit, false, {0x00, 0x00}},
        {kClassInterfaceIn, GET_MAX, kVolume, kFeatureUnit, false, {0x00, 0x01}},
        {kClassInterfaceIn, GET_RES, kVolume, kFeatureUnit, false, {0x04, 0x00}},
        {kClassInterfaceIn, GET_CUR, kMute, kFeatureUnit, false, {0x00}},
        {kClassInterfaceIn, GET_MIN, kMute, kFeatureUnit, true, {}},
        {kClassInterfaceIn, GET_CUR, kVolume | 1, kFeatureUnit, true, {}}, // channel 1
        {kClassInterfaceIn, GET_CUR, 0x0300, kFeatureUnit, true, {}},      // bass: not offered
        {kClassInterfaceIn, GET_CUR, kVolume, 0x0300, true, {}},           // entity 3
        {kClassInterfaceIn, GET_CUR, kVolume, 0x0201, true, {}},           // streaming interface
        {kClassInterfaceIn, 0x85, kVolume, kFeatureUnit, true, {}},        // GET_MEM
        {kClassInterfaceIn, GET_CUR, kVolume, 0x0205, true, {}},           // no interface 5
        {kClassEndpointIn, GET_CUR, 0x0100, 0x0001, true, {}},             // no endpoint controls
        {kClassEndpointIn, 0x85, 0x0100, 0x0001, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.request) << " value " << c.wValue
                                        << " index " << c.wIndex);
        const Transfer t = Get(c.type, c.request, c.wValue, c.wIndex);
        EXPECT_EQ(t.stalled, c.stalled);
        EXPECT_EQ(t.data, c.answer);
    }
    EXPECT_EQ(Get(kClassInterfaceIn, GET_CUR, kVolume, kFeatureUnit, 1).data,
              Bytes{0x00}); // wLength rules too
}

TEST_F(ClassRequests, AudioSetCurStoresWhatTheHostSent)
{
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_CUR, kVolume, kFeatureUnit, {0x34, 0x12}).stalled);
    EXPECT_EQ(Get(kClassInterfaceIn, GET_CUR, kVolume, kFeatureUnit).data, (Bytes{0x34, 0x12}));
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_CUR, kVolume, kFeatureUnit, {0x00, 0x80}).stalled);
    EXPECT_EQ(VolCur, 0x8000);
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_CUR, kMute, kFeatureUnit, {0x01}).stalled);
    EXPECT_EQ(Get(kClassInterfaceIn, GET_CUR, kMute, kFeatureUnit).data, Bytes{0x01});
}

TEST_F(ClassRequests, AudioSetRefusals)
{
    EXPECT_TRUE(
        Set(kClassInterfaceOut, SET_CUR, kVolume, 0x0201, {1, 2}).stalled); // after the data
    EXPECT_TRUE(Set(kClassInterfaceOut, SET_CUR, kVolume | 1, kFeatureUnit, {1, 2}).stalled);
    EXPECT_TRUE(Set(kClassInterfaceOut, 0x02, kVolume, kFeatureUnit, {1, 2}).stalled); // SET_MIN
    EXPECT_TRUE(Set(kClassEndpointOut, SET_CUR, 0x0100, 0x0001, {0x00, 0x7D, 0x00}).stalled);
    EXPECT_TRUE(Set(kClassEndpointOut, 0x02, 0x0100, 0x0001, {0, 0, 0}).stalled);
    EXPECT_EQ(VolCur, 0x0100);
}

TEST_F(ClassRequests, LineCodingRoundTripAndUartReprogramming)
{
    EXPECT_EQ(Get(kClassInterfaceIn, GET_LINE_CODING, 0, kCdcComm).data, kDefaultLineCoding);
    const Bytes fast = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200 8N1
    const Transfer t = Set(kClassInterfaceOut, SET_LINE_CODING, 0, kCdcComm, fast);
    EXPECT_FALSE(t.stalled);
    EXPECT_EQ(t.packets, std::vector<size_t>{0}); // one OUT packet, then the status packet
    EXPECT_THAT(Fake().uart_calls, ElementsAre("close", "open", "init 115200 8 0 0"));
    EXPECT_EQ(Get(kClassInterfaceIn, GET_LINE_CODING, 0, kCdcComm).data, fast);

    const Bytes odd = {0x10, 0x0E, 0x00, 0x00,
                       0x02, 0x01, 16}; // 3600 bit/s, 16 data bits, odd, 2 stop
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_LINE_CODING, 0, kCdcData, odd).stalled);
    EXPECT_EQ(Fake().uart_calls.back(), "init 3600 16 1 2");
    EXPECT_EQ(Get(kClassInterfaceIn, GET_LINE_CODING, 0, kCdcData).data, odd); // stored as sent
}

TEST_F(ClassRequests, CdcRequestsWithoutAnswerAreAcceptedAndChangeNothing)
{
    const Request accepted[] = {
        {kClassInterfaceOut, SET_CONTROL_LINE_STATE, 0x0003, kCdcComm, 0},
        {kClassInterfaceOut, SEND_BREAK, 0xFFFF, kCdcComm, 0},
        {kClassInterfaceOut, CLEAR_COMM_FEATURE, 0x0001, kCdcData, 0},
    };
    for (const Request& s : accepted) {
        SCOPED_TRACE(int(s.bRequest));
        const Transfer t = host.Write(s);
        EXPECT_FALSE(t.stalled);
        EXPECT_EQ(t.packets, std::vector<size_t>{0});
    }
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_COMM_FEATURE, 1, kCdcComm, {0x02, 0x00}).stalled);
    EXPECT_FALSE(
        Set(kClassInterfaceOut, SEND_ENCAPSULATED_COMMAND, 0, kCdcComm, {'A', 'T', '\r'}).stalled);
    EXPECT_THAT(Fake().uart_calls, IsEmpty());
    EXPECT_EQ(Get(kClassInterfaceIn, GET_LINE_CODING, 0, kCdcComm).data, kDefaultLineCoding);
}

TEST_F(ClassRequests, CdcGetRequestsWithoutAnswerSendAZeroLengthDataStage)
{
    std::memset(EP0Buf, 0xA5, sizeof EP0Buf); // nothing of an earlier answer may leak out
    for (const uint8_t request : {GET_COMM_FEATURE, GET_ENCAPSULATED_RESPONSE}) {
        SCOPED_TRACE(int(request));
        const Transfer t = Get(kClassInterfaceIn, request, 1, kCdcComm, 64);
        EXPECT_FALSE(t.stalled);
        EXPECT_THAT(t.data, IsEmpty());
        EXPECT_EQ(t.packets, (std::vector<size_t>{0, 0}));
    }
}

TEST_F(ClassRequests, UnknownCdcRequestStallsAtSetup)
{
    for (const uint16_t itf : {kCdcComm, kCdcData}) {
        Fake().calls.clear();
        host.SendSetup({kClassInterfaceOut, 0x30, 0, itf, 0});
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));
    }
}

// A GET sent host-to-device has no IN data stage: the IN that follows is the status stage, so
// the request is refused at its SETUP, never answered with data there.
TEST_F(ClassRequests, GetSentHostToDeviceStallsAtSetup)
{
    const Request gets[] = {
        {kClassInterfaceOut, GET_LINE_CODING, 0, kCdcComm, 7},
        {kClassInterfaceOut, GET_CUR, kVolume, kFeatureUnit, 2},
        {kClassInterfaceOut, GET_LINE_CODING, 0, kCdcComm, 0},
    };
    for (const Request& r : gets) {
        Fake().calls.clear();
        host.SendSetup(r);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 80")) << int(r.bRequest);
    }
}

// A host that announces more than EP0Buf holds is refused before any data arrives.
TEST_F(ClassRequests, OutDataStageLongerThanTheControlBufferIsRefusedAtSetup)
{
    const Request oversized[] = {
        {kClassInterfaceOut, SET_LINE_CODING, 0, kCdcComm, 65},
        {kClassInterfaceOut, SET_CUR, kVolume, kFeatureUnit, 100},
        {kClassInterfaceOut, SEND_ENCAPSULATED_COMMAND, 0, kCdcComm, 0xFFFF},
        {kClassEndpointOut, SET_CUR, 0x0100, 0x0001, 0x1000},
    };
    for (const Request& s : oversized) {
        SCOPED_TRACE(s.wLength);
        Fake().calls.clear();
        host.SendSetup(s);
        EXPECT_THAT(Fake().calls, ElementsAre("stall 00", "stall 80"));
        EXPECT_EQ(EP0Data.Count, 0);
        host.SendOut(Bytes(64, 0x11)); // sent anyway: ignored, not even read
        EXPECT_EQ(Fake().arriving[0x00].size(), 1u);
        Fake().arriving[0x00].clear();
    }
    EXPECT_THAT(Fake().uart_calls, IsEmpty());
    EXPECT_EQ(VolCur, 0x0100);
}

// The data stage of a refused request stays unread in EP0 OUT; the next request's SETUP arms
// EP0 OUT afresh, so that packet is neither taken for the next data stage nor left in its way.
TEST_F(ClassRequests, DataLeftUnreadByARefusedRequestIsNotTakenForTheNext)
{
    constexpr uint8_t SET_RES = usb::kSetRes;
    for (int i = 0; i < 2; ++i) {
        host.SendSetup({kClassInterfaceOut, SET_RES, kVolume, kFeatureUnit, 2});
        EXPECT_TRUE(host.InStalled());
        host.SendOut({0x04, 0x00}); // the host sends its data stage anyway: ignored
    }
    const Bytes coding = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200 8N1
    EXPECT_FALSE(Set(kClassInterfaceOut, SET_LINE_CODING, 0, kCdcComm, coding).stalled);
    EXPECT_EQ(CDC_LineCoding.dwDTERate, 115200u);
    EXPECT_THAT(Fake().arriving[0x00], IsEmpty());
}

// More bytes than wLength announced: the surplus is dropped, the count stops at zero.
TEST_F(ClassRequests, SurplusOutBytesAreDroppedAndTheCountNeverWraps)
{
    std::memset(EP0Buf, 0x5A, sizeof EP0Buf);
    Bytes packet(64);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i);
    host.SendSetup({kClassInterfaceOut, SET_LINE_CODING, 0, kCdcComm, 7});
    host.SendOut(packet);
    EXPECT_EQ(EP0Data.Count, 0);
    EXPECT_EQ(CDC_LineCoding.dwDTERate, 0x03020100u);
    EXPECT_EQ(CDC_LineCoding.bDataBits, 6);
    EXPECT_EQ(Bytes(EP0Buf + 7, EP0Buf + 64), Bytes(57, 0x5A));
    EXPECT_EQ(Fake().written[0x80].back(), Bytes{}); // status stage
    host.SendOut(packet);                            // yet more: not read
    EXPECT_EQ(Fake().arriving[0x00].size(), 1u);
    EXPECT_EQ(EP0Data.Count, 0);
}

// Short packets land one after another in EP0Buf; the 4-byte copies never run past its end.
TEST_F(ClassRequests, ManySmallPacketsFillTheControlBufferExactly)
{
    struct Case {
        uint16_t wLength;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {64, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}, // the tenth packet brings one byte too many
        {62, {61, 3}},
        {64, {63, 5}},
        {10, {7, 7}},
        {64, {1, 1, 1, 61, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wLength);
        ResetStack();
        Configure(host);
        std::memset(EP0Buf, 0x5A, sizeof EP0Buf);
        host.SendSetup({kClassInterfaceOut, SEND_ENCAPSULATED_COMMAND, 0, kCdcComm, c.wLength});
        uint8_t next = 0;
        for (const size_t n : c.sizes) {
            Bytes packet(n);
            for (uint8_t& b : packet)
                b = next++;
            host.SendOut(packet);
        }
        EXPECT_EQ(EP0Data.Count, 0);
        for (size_t i = 0; i < sizeof EP0Buf; ++i)
            EXPECT_EQ(EP0Buf[i], i < c.wLength ? i : 0x5A) << i;
        EXPECT_EQ(Fake().written[0x80], std::vector<Bytes>(1)); // one status packet
        EXPECT_EQ(EP0Data.pData, EP0Buf + c.wLength);
    }
}

// No OUT packet follows a zero wLength: the handler runs at once and the status stage follows.
TEST_F(ClassRequests, OutRequestWithZeroLengthRunsItsHandlerAtOnce)
{
    // Handlers that need no data accept at once; those whose value did not arrive refuse at once,
    // so stale bytes of EP0Buf never become a setting.
    EP0Buf[0] = 0x01;
    const uint8_t mute_before = Mute;
    Fake().calls.clear();
    host.SendSetup({kClassInterfaceOut, SET_CUR, kMute, kFeatureUnit, 0});
    EXPECT_EQ(Mute, mute_before);
    EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));

    const auto uart_calls = Fake().uart_calls.size();
    Fake().calls.clear();
    host.SendSetup({kClassInterfaceOut, SET_LINE_CODING, 0, kCdcComm, 0});
    EXPECT_EQ(Fake().uart_calls.size(), uart_calls);
    EXPECT_EQ(CDC_LineCoding.dwDTERate, 9600u);
    EXPECT_THAT(Fake().calls, ElementsAre("stall 80"));

    EXPECT_TRUE(host.Write({kClassInterfaceOut, SET_COMM_FEATURE, 1, kCdcComm, 0}).stalled ==
                false);
    Fake().calls.clear();
    host.SendSetup({kClassEndpointOut, SET_CUR, 0x0100, 0x0001, 0});
    EXPECT_THAT(Fake().calls, ElementsAre("stall 80")); // the endpoint handler refuses
}

} // namespace
