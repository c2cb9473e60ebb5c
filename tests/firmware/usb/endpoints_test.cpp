// The non-control endpoints (their handler table is held to the descriptors in
// descriptors_test.cpp): the CDC bulk and notification endpoints with
// the 0x83 hand-over between the main loop and the interrupt, and the start-of-frame intake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "cdcuser.h"
#include "control_host.h"
#include "usbcore.h"
#include "usbdmain.h"
#include "usbhw.h"
#include "usbuser.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Endpoints : public ::testing::Test {
protected:
    void SetUp() override { ResetStack(); }
    static Bytes Sequence(size_t n, uint8_t first = 0)
    {
        Bytes b(n);
        std::iota(b.begin(), b.end(), first);
        return b;
    }
    static std::vector<size_t> Sizes(uint32_t ep)
    {
        std::vector<size_t> sizes;
        for (const Bytes& p : Fake().written[ep])
            sizes.push_back(p.size());
        return sizes;
    }
    // The main loop's side of 0x83: write a frame only while the endpoint is idle.
    static bool MainLoopSendsFrame()
    {
        if (CDC_DepInEmpty == 0) return false;
        CDC_DepInEmpty = 0;
        const Bytes frame(66, 0xFF);
        USB_WriteEP(CDC_DEP_IN, frame.data(), 66);
        return true;
    }
};

TEST_F(Endpoints, CdcInitOpensTheUartWithTheLineCodingAndMarks0x83Idle)
{
    CDC_DepInEmpty = 0;
    Fake().line_state = 0x10; // a break was latched
    CDC_Init();
    EXPECT_THAT(Fake().uart_calls, ElementsAre("open", "init 9600 8 0 0"));
    EXPECT_NE(CDC_DepInEmpty, 0);
    EXPECT_EQ(CDC_SerialState, CDC_SERIAL_STATE_BREAK);
    EXPECT_EQ(Fake().line_state, 0);
    EXPECT_EQ(CDC_OutBuf.wrIdx, 0u);
    EXPECT_EQ(CDC_OutBuf.rdIdx, 0u);
}

TEST_F(Endpoints, SerialStateMapsTheUartLineStatus)
{
    const struct {
        uint16_t line, serial;
    } cases[] = {{0x02, 0x40}, {0x04, 0x20}, {0x08, 0x10},  {0x10, 0x04},
                 {0x1E, 0x74}, {0x01, 0x00}, {0xFFE1, 0x00}};
    for (const auto& c : cases) {
        Fake().line_state = c.line;
        EXPECT_EQ(CDC_GetSerialState(), c.serial) << std::hex << c.line;
        EXPECT_EQ(CDC_GetSerialState(), 0) << "the latch is cleared";
    }
}

TEST_F(Endpoints, BulkOutKeepsTheLast64HostBytes)
{
    const Bytes sent = Sequence(100);
    Fake().arriving[CDC_DEP_OUT] = {Bytes(sent.begin(), sent.begin() + 64),
                                    Bytes(sent.begin() + 64, sent.end())};
    USB_EndPoint3(USB_EVT_OUT);
    USB_EndPoint3(USB_EVT_OUT);
    EXPECT_EQ(CDC_OutBuf.wrIdx, 100u);
    for (uint32_t i = 36; i < 100; ++i)
        EXPECT_EQ(CDC_OutBuf.data[i & CDC_BUF_MASK], sent[i]);
    EXPECT_THAT(Fake().uart_calls, IsEmpty());
    EXPECT_THAT(Fake().written[CDC_DEP_IN], IsEmpty());
}

TEST_F(Endpoints, CompletionWithoutUartBytesHands0x83BackToTheMainLoop)
{
    ASSERT_TRUE(MainLoopSendsFrame());
    EXPECT_FALSE(MainLoopSendsFrame()); // the frame is still in flight: dropped
    USB_EndPoint3(USB_EVT_IN);
    EXPECT_NE(CDC_DepInEmpty, 0);
    EXPECT_EQ(Sizes(CDC_DEP_IN), std::vector<size_t>{66});
}

TEST_F(Endpoints, UartBytesFollowTheFrameBeforeTheEndpointIsIdleAgain)
{
    Fake().uart_rx = Sequence(10, 0x30); // arrived before the first frame: they wait
    ASSERT_TRUE(MainLoopSendsFrame());
    USB_EndPoint3(USB_EVT_IN);
    EXPECT_EQ(CDC_DepInEmpty, 0);
    ASSERT_EQ(Sizes(CDC_DEP_IN), (std::vector<size_t>{66, 10}));
    EXPECT_EQ(Fake().written[CDC_DEP_IN][1], Sequence(10, 0x30));
    USB_EndPoint3(USB_EVT_IN);
    EXPECT_NE(CDC_DepInEmpty, 0);
}

TEST_F(Endpoints, BulkInTakesAtMostOnePacketFromTheUartRing)
{
    Fake().uart_rx = Sequence(100);
    ASSERT_TRUE(MainLoopSendsFrame());
    USB_EndPoint3(USB_EVT_IN);
    USB_EndPoint3(USB_EVT_IN);
    USB_EndPoint3(USB_EVT_IN);
    EXPECT_EQ(Sizes(CDC_DEP_IN), (std::vector<size_t>{66, 64, 36}));
    EXPECT_EQ(Fake().written[CDC_DEP_IN][2], Sequence(36, 64));
    EXPECT_NE(CDC_DepInEmpty, 0);
}

// The reset drops the transfer and its completion: without help 0x83 would stay busy for good.
TEST_F(Endpoints, BusResetWhileAFrameIsPendingLeaves0x83Idle)
{
    ControlHost host;
    Configure(host);
    ASSERT_TRUE(MainLoopSendsFrame());
    USB_Reset_Event();
    EXPECT_NE(CDC_DepInEmpty, 0);
    Configure(host);
    EXPECT_TRUE(MainLoopSendsFrame());
}

TEST_F(Endpoints, NotificationGoesOutOnlyWhenTheSerialStateChanges)
{
    // The handler remembers the last state it sent; bring it to a known one.
    Fake().line_state = 0x02;
    USB_EndPoint2(USB_EVT_IN);
    Fake().line_state = 0;
    USB_EndPoint2(USB_EVT_IN);
    Fake().written.clear();

    USB_EndPoint2(USB_EVT_IN); // still 0: nothing
    EXPECT_THAT(Fake().written[CDC_CEP_IN], IsEmpty());
    Fake().line_state = 0x08;   // framing error
    USB_EndPoint2(USB_EVT_OUT); // not an IN completion: ignored
    USB_EndPoint2(USB_EVT_IN);
    EXPECT_THAT(Fake().written[CDC_CEP_IN],
                ElementsAre(Bytes{0xA1, 0x20, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x10, 0x00}));
}

TEST_F(Endpoints, StartOfFrameFillsTheRingSlotBySlot)
{
    const Bytes packet = Sequence(64);
    for (int i = 0; i < 4; ++i)
        Fake().arriving[0x01].push_back(packet);
    std::vector<int> in, run;
    for (int i = 0; i < 4; ++i) {
        USB_SOF_Event();
        in.push_back(DataIn);
        run.push_back(DataRun);
    }
    EXPECT_THAT(in, ElementsAre(32, 64, 96, 128));
    EXPECT_THAT(run, ElementsAre(0, 0, 0, 1));
    EXPECT_EQ(DataBuf[96], 0x0100); // the fourth packet's first sample, little-endian
    EXPECT_EQ(DataBuf[127], 0x3F3E);
}

TEST_F(Endpoints, StartOfFrameWrapsAndStopsOnAMissingPacket)
{
    DataIn = 224;
    DataOut = 100;
    DataRun = 1;
    Fake().arriving[0x01].push_back(Sequence(64));
    USB_SOF_Event();
    EXPECT_EQ(DataIn, 0);
    EXPECT_EQ(DataBuf[224], 0x0100);
    EXPECT_EQ(DataBuf[255], 0x3F3E);

    DataIn = 64;
    USB_SOF_Event(); // no packet in the last frame
    EXPECT_EQ(DataRun, 0);
    EXPECT_EQ(DataOut, 64);
    EXPECT_EQ(DataIn, 64);
}

TEST_F(Endpoints, ShortAudioPacketStillAdvancesAWholeSlot)
{
    DataBuf[40] = 0x7777;
    Fake().arriving[0x01].push_back(Bytes(6, 0x01));
    USB_SOF_Event();
    EXPECT_EQ(DataIn, 32);
    EXPECT_EQ(DataBuf[2], 0x0101);
    EXPECT_EQ(DataBuf[40], 0x7777); // the older samples of the slot stay
}

} // namespace
