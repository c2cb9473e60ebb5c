// Packet sequences of a faulty or hostile host on the control endpoint. Whatever it sends, the
// firmware writes nothing beyond its 64-byte control buffer, sends nothing beyond an answer, and
// serves the next request.
#include "usb_bench.h"

namespace korvana_test {
namespace {

using namespace sim::usb;

class HostileHost : public UsbBench {
protected:
    void SetUp() override { configure(); }

    // A control transfer whose OUT data stage goes in packets of `packet` bytes.
    TransferResult control_in_packets(const Request& setup, Bytes out, std::uint16_t packet)
    {
        Transfer t;
        t.address = host().address();
        t.type = TransferType::Control;
        t.max_packet = packet;
        t.setup = setup.bytes();
        t.out = std::move(out);
        std::optional<TransferResult> result;
        const auto id =
            host().controller().submit(std::move(t), [&](const TransferResult& r) { result = r; });
        run_until([&] { return result.has_value(); }, 300);
        if (!result) host().controller().cancel(id);
        return result.value_or(TransferResult{TransferStatus::Cancelled, {}, {}, 0, 0});
    }

    // The firmware's own copy of the setup packet lies right after the control buffer, so a
    // write past the buffer shows there.
    Bytes setup_packet_copy() { return board().read_bytes(board().address_of("SetupPacket"), 8); }
    std::uint16_t bytes_to_go() { return board().read16(board().address_of("EP0Data") + 4); }

    void expect(const Request& setup, const Bytes& out)
    {
        EXPECT_EQ(control(setup, out).status, TransferStatus::Completed);
    }

    void expect_still_serving()
    {
        const auto r = control(get_configuration());
        EXPECT_EQ(r.status, TransferStatus::Completed);
        EXPECT_EQ(r.data, Bytes{0x01});
        EXPECT_EQ(control(get_line_coding()).status, TransferStatus::Completed);
    }
};

TEST_F(HostileHost, OutDataStagesNeverWritePastTheControlBuffer)
{
    const Request command{kClassOutInterface, 0x00, 0, 2, 0}; // SEND_ENCAPSULATED_COMMAND
    struct Case {
        const char* what;
        std::uint16_t length;
        std::size_t bytes;
        std::uint16_t packet;
        bool accepted;
    };
    const Case cases[] = {
        {"wLength above the buffer is refused at once", 200, 200, 64, false},
        {"wLength 65", 65, 65, 64, false},
        {"wLength 64 in full packets", 64, 64, 64, true},
        {"61 then 2 bytes: the second copy would reach past the end", 63, 63, 61, true},
        {"63 then 1 byte", 64, 64, 63, true},
        {"1 then 63 bytes", 64, 64, 1, true},
        {"7 announced, 200 sent", 7, 200, 64, false},
        {"7 announced, 64 sent in one packet", 7, 64, 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request setup = command;
        setup.length = c.length;
        Bytes data(c.bytes);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(0xA0 + i);
        const auto r = control_in_packets(setup, data, c.packet);
        if (c.accepted) {
            EXPECT_EQ(r.status, TransferStatus::Completed);
        } else {
            EXPECT_NE(r.status, TransferStatus::Completed);
        }
        if (r.status !=
            TransferStatus::Cancelled) { // a transfer the host gave up on is not checked
            const auto sent = setup.bytes();
            EXPECT_EQ(setup_packet_copy(), Bytes(sent.begin(), sent.end()))
                << "bytes landed beyond the control buffer";
        }
        EXPECT_LE(bytes_to_go(), c.length) << "the count of bytes to go wrapped";
        expect_still_serving();
    }
    expect_no_problems();
}

TEST_F(HostileHost, MoreLineCodingBytesThanAnnouncedKeepOnlyTheAnnouncedOnes)
{
    Bytes data = LineCoding{57600, 0, 0, 8}.bytes();
    data.resize(40, 0xEE);
    control_in_packets(set_line_coding(), data, 64);
    EXPECT_EQ(control(get_line_coding()).data, LineCoding({57600, 0, 0, 8}).bytes());
    EXPECT_LE(bytes_to_go(), 7);
}

// Requests that announce an OUT data stage but carry none: the status stage follows at once
// (a request that needs its data may instead be refused, but never left waiting).
TEST_F(HostileHost, ClassOutRequestsWithoutDataGetTheirStatusStageAtOnce)
{
    const struct {
        Request setup;
        bool needs_data;
    } cases[] = {
        {{kClassOutInterface, 0x20, 0, 2, 0}, true},  // SET_LINE_CODING
        {{kClassOutInterface, 0x02, 1, 2, 0}, false}, // SET_COMM_FEATURE
        {{kClassOutInterface, 0x00, 0, 2, 0}, false}, // SEND_ENCAPSULATED_COMMAND
        {audio_set(kVolume, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bRequest " << int(c.setup.request));
        const auto start = machine().now();
        const auto r = control(c.setup);
        if (c.needs_data) {
            EXPECT_TRUE(r.status == TransferStatus::Completed ||
                        r.status == TransferStatus::Stalled);
        } else {
            EXPECT_EQ(r.status, TransferStatus::Completed);
        }
        EXPECT_LT(machine().now() - start, ms(5))
            << "the status stage waited for data that never comes";
    }
    expect(set_line_coding(), LineCoding{}.bytes());
    expect_still_serving();
}

// A SETUP in the middle of a transfer abandons it; the new request is answered in full.
TEST_F(HostileHost, ANewSetupAbandonsATransferUnderWay)
{
    const auto a = host().address();
    ASSERT_EQ(raw_setup(get_descriptor(kConfigurationDescriptor, 0, 255), a), Handshake::Ack);
    const auto first = raw_in(a, 0);
    ASSERT_EQ(first.handshake, Handshake::Ack);
    EXPECT_EQ(first.data.size(), 64u);
    ASSERT_EQ(raw_setup(get_status(kInDevice, 0), a), Handshake::Ack);
    const auto status = raw_in(a, 0);
    EXPECT_EQ(status.handshake, Handshake::Ack);
    EXPECT_EQ(status.toggle, Toggle::Data1);
    EXPECT_EQ(status.data, (Bytes{0x00, 0x00}));
    EXPECT_EQ(raw_out(a, 0, Toggle::Data1, {}), Handshake::Ack);
    // A SET_LINE_CODING data stage left hanging, then another request.
    ASSERT_EQ(raw_setup(set_line_coding(), a), Handshake::Ack);
    ASSERT_EQ(raw_out(a, 0, Toggle::Data1, {0x00, 0xC2, 0x01}), Handshake::Ack);
    run_ms(1);
    expect_still_serving();
    expect_no_problems();
}

// A SETUP that comes while the interrupt still serves the one before (stopped where it answers
// a GET_DESCRIPTOR it has read) is the one the device serves next: acknowledging the first must
// not swallow it, whether its data stage comes from the host or from the device.
TEST_F(HostileHost, ASetupArrivingWhileTheLastOneIsServedIsServed)
{
    const Bytes coding{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}; // 115200 bit/s 8N1
    struct Case {
        const char* name;
        Request second;
        Bytes out;    // its OUT data stage
        Bytes answer; // its IN data stage
    };
    for (const Case& c : {Case{"SET_LINE_CODING", set_line_coding(), coding, {}},
                          Case{"GET_STATUS", get_status(kInDevice, 0), {}, {0x00, 0x00}}}) {
        SCOPED_TRACE(c.name);
        const auto a = host().address();
        ASSERT_EQ(raw_setup(get_descriptor(kDeviceDescriptor, 0, 18), a), Handshake::Ack);
        ASSERT_EQ(board().run_to("USB_ReqGetDescriptor", 2'000'000), sim::Stop::Condition);
        ASSERT_EQ(device().setup(a, 0, c.second.bytes()), Handshake::Ack);
        if (c.second.device_to_host()) {
            const auto data = raw_in(a, 0);
            EXPECT_EQ(data.handshake, Handshake::Ack);
            EXPECT_EQ(data.data, c.answer) << "the first request's answer, or none";
            EXPECT_EQ(raw_out(a, 0, Toggle::Data1, {}), Handshake::Ack);
        } else {
            EXPECT_EQ(raw_out(a, 0, Toggle::Data1, c.out), Handshake::Ack);
            const auto status = raw_in(a, 0);
            EXPECT_EQ(status.handshake, Handshake::Ack) << "the status stage never came";
            EXPECT_TRUE(status.data.empty());
            EXPECT_EQ(status.toggle, Toggle::Data1);
            EXPECT_EQ(control(get_line_coding()).data, c.out);
        }
        run_ms(1);
        expect_still_serving();
    }
    expect_no_problems();
}

// A bus reset while the interrupt serves a SETUP is still seen as one: the device is back at
// its default state (address 0, not configured) and enumerates again.
TEST_F(HostileHost, ABusResetWhileASetupIsServedResetsTheDevice)
{
    ASSERT_EQ(raw_setup(get_descriptor(kDeviceDescriptor, 0, 18), host().address()),
              Handshake::Ack);
    ASSERT_EQ(board().run_to("USB_ReqGetDescriptor", 2'000'000), sim::Stop::Condition);
    bool reset_done = false;
    host().bus_reset([&] { reset_done = true; });
    ASSERT_TRUE(run_until([&] { return reset_done; }, 50));
    const auto r = control(get_configuration());
    EXPECT_EQ(r.status, TransferStatus::Completed);
    EXPECT_EQ(r.data, Bytes{0x00}) << "still configured after the reset";
    host().enumerate();
    configure();
}

// The status stage of a control read is always a zero-length DATA1 OUT; a host that sends data
// there, or repeats a data packet whose ACK it lost, does not confuse the device.
TEST_F(HostileHost, RepeatedAndOddPacketsOnTheControlEndpoint)
{
    const auto a = host().address();
    ASSERT_EQ(raw_setup(get_descriptor(kDeviceDescriptor, 0, 18), a), Handshake::Ack);
    run_ms(1.5);                                // served in the next frame's run at the latest
    const auto lost = device().in(a, 0, false); // the host's ACK is lost
    ASSERT_EQ(lost.handshake, Handshake::Ack);
    const auto again = device().in(a, 0, true);
    EXPECT_EQ(again.data, lost.data)
        << "a lost ACK did not make the device send the same data again";
    EXPECT_EQ(again.toggle, lost.toggle);
    EXPECT_EQ(raw_out(a, 0, Toggle::Data1, {1, 2, 3, 4}), Handshake::Ack);
    run_ms(1);
    expect_still_serving();
}

} // namespace
} // namespace korvana_test
