// A host that has had a request refused, or has halted a pipe, goes on with ordinary requests
// and expects them to work: the control pipe takes the next data stage, and the spectrum
// stream comes back once the halt is lifted by any of the requests that lift it.
#include "usb_bench.h"

namespace korvana_test {
namespace {

using namespace sim::usb;

class Recovery : public UsbBench {
protected:
    void SetUp() override { configure(); }

    // SET_LINE_CODING to 115200 8N1 completes and reaches the UART.
    void expect_line_coding_applies()
    {
        const LineCoding coding{115200, 0, 0, 8};
        EXPECT_EQ(control(set_line_coding(), coding.bytes()).status, TransferStatus::Completed);
        EXPECT_EQ(control(get_line_coding()).data, coding.bytes());
        EXPECT_NEAR(board().uart().format().baud, 115200, 115200 * 0.03);
        // Back to the default, so the next case shows its own effect.
        EXPECT_EQ(control(set_line_coding(), LineCoding{}.bytes()).status,
                  TransferStatus::Completed);
    }
};

// Requests with an OUT data stage that the device refuses, each sent twice: the request after
// them still gets its data through.
TEST_F(Recovery, RefusedOutRequestsLeaveTheControlPipeReadyForData)
{
    const struct {
        const char* what;
        Request setup;
        Bytes data;
    } cases[] = {
        {"audio SET_RES, not served", {kClassOutInterface, 0x04, 0x0200, 0x0200, 2}, {0x04, 0x00}},
        {"SET_DESCRIPTOR", {kOutDevice, 7, 0x0100, 0, 18}, Bytes(18, 0x12)},
        {"a data stage longer than the control buffer",
         {kClassOutInterface, 0x00, 0, 2, 65},
         Bytes(65, 0x5A)},
        {"a vendor request", {kVendorOutDevice, 0x01, 0, 0, 4}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(control(c.setup, c.data).status, TransferStatus::Stalled);
        expect_line_coding_applies();
    }
    expect_no_problems();
}

// SET_CONFIGURATION and SET_INTERFACE lift a halt as CLEAR_FEATURE does, so the frame that was
// waiting in 0x83 when the halt came, or was written while it held, goes out afterwards.
TEST_F(Recovery, ReconfiguringAfterAHaltBringsTheStreamBack)
{
    const struct {
        const char* what;
        Request lift;
    } cases[] = {
        {"SET_CONFIGURATION(1)", set_configuration(1)},
        {"SET_INTERFACE(3, 0)", set_interface(3, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host().read_port(true);
        ASSERT_TRUE(run_until_frames(frames().size() + 1, 300));
        host().read_port(false);
        run_ms(100);
        ASSERT_EQ(control(set_feature(kOutEndpoint, kEndpointHalt, 0x83)).status,
                  TransferStatus::Completed);
        run_ms(100);
        ASSERT_EQ(control(c.lift).status, TransferStatus::Completed);
        host().read_port(true);
        const auto before = frames().size();
        EXPECT_TRUE(run_until_frames(before + 2, 500)) << "no frames after the halt was lifted";
    }
    expect_no_problems();
}

} // namespace
} // namespace korvana_test
