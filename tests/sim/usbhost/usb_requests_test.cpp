// Standard, audio and CDC requests as a host sends them, answered by the running firmware, and
// the control pipe after a refused request.
#include "usb_bench.h"

#include "standard_request_cases.h"

namespace korvana_test {
namespace {

using namespace sim::usb;

// Each test starts on a device that SetUp() has configured. Most checks go through expect(), which
// runs one whole control transfer; tests that care about single packets or addresses use the raw
// calls instead.
class Requests : public UsbBench {
protected:
    void SetUp() override { configure(); }

    // With `answer` left out, a completed request must return no data at all. For a request that
    // should stall, only the status is compared, so an `answer` given there has no effect.
    void expect(const Request& setup, const Bytes& out, TransferStatus status,
                const Bytes& answer = {})
    {
        SCOPED_TRACE(testing::Message()
                     << "request " << std::hex << int(setup.request_type) << " "
                     << int(setup.request) << " wValue " << setup.value << " wIndex " << setup.index
                     << " wLength " << std::dec << setup.length);
        const auto r = control(setup, out);
        EXPECT_EQ(name(r.status), name(status));
        if (status == TransferStatus::Completed) {
            EXPECT_EQ(r.data, answer);
        }
    }
    // SET_LINE_CODING to 115200 8N1 completes and reaches the UART.
    void expect_line_coding_applies()
    {
        // The request carries a 7-byte OUT data stage, which makes it a probe for a control pipe
        // that lost track of its data. Reading the coding back shows that the bytes were stored,
        // and the UART check shows that they were also applied.
        const LineCoding coding{115200, 0, 0, 8};
        EXPECT_EQ(control(set_line_coding(), coding.bytes()).status, TransferStatus::Completed);
        EXPECT_EQ(control(get_line_coding()).data, coding.bytes());
        // The UART divides its clock by a whole number and need not hit the rate exactly. 3 % of
        // 115200 is 3456, so 111744 to 118656 baud pass.
        EXPECT_NEAR(board().uart().format().baud, 115200, 115200 * 0.03);
        // Back to the default, so the next case shows its own effect.
        EXPECT_EQ(control(set_line_coding(), LineCoding{}.bytes()).status,
                  TransferStatus::Completed);
    }
};

// One request and its expected outcome: `out` is the data stage the host sends, and `answer`
// counts only when `status` is `ok`.
struct Case {
    const char* what;
    Request setup;
    Bytes out;
    TransferStatus status;
    Bytes answer;
};

constexpr auto ok = TransferStatus::Completed;
constexpr auto stall = TransferStatus::Stalled;

// Requests of the classes and of no standard type, each alone on a freshly configured device;
// answers shorter than wLength come back with only their own bytes.
const Case kSingleRequests[] = {
    {"vendor IN", {kVendorInDevice, 1, 0, 0, 4}, {}, stall, {}},
    {"vendor OUT", {kVendorOutDevice, 1, 0, 0, 0}, {}, stall, {}},
    {"class request to the device", {0xA0, 0x81, 0, 0, 2}, {}, stall, {}},
    {"class request to interface 5", {kClassInInterface, 0x81, 0x0200, 5, 2}, {}, stall, {}},
    {"CDC request 0x30", {kClassOutInterface, 0x30, 0, 2, 0}, {}, stall, {}},
    {"line coding at start", get_line_coding(), {}, ok, {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}},
    {"line coding, wLength 64",
     {kClassInInterface, kGetLineCoding, 0, kCdcInterface, 64},
     {},
     ok,
     {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}},
    {"control lines DTR", set_control_line_state(1), {}, ok, {}},
    {"SEND_BREAK", {kClassOutInterface, 0x23, 0xFFFF, 2, 0}, {}, ok, {}},
    {"CLEAR_COMM_FEATURE", {kClassOutInterface, 0x04, 1, 2, 0}, {}, ok, {}},
    {"GET_COMM_FEATURE writes no answer", {kClassInInterface, 0x03, 1, 2, 2}, {}, ok, {}},
    {"GET_ENCAPSULATED_RESPONSE", {kClassInInterface, 0x01, 0, 2, 8}, {}, ok, {}},
    {"SEND_ENCAPSULATED_COMMAND", {kClassOutInterface, 0x00, 0, 2, 3}, {1, 2, 3}, ok, {}},
    {"volume at start", audio_get(kGetCur, kVolume, 2), {}, ok, {0x00, 0x01}},
    {"volume, wLength 64", audio_get(kGetCur, kVolume, 64), {}, ok, {0x00, 0x01}},
    {"volume minimum", audio_get(kGetMin, kVolume, 2), {}, ok, {0x00, 0x00}},
    {"volume maximum", audio_get(kGetMax, kVolume, 2), {}, ok, {0x00, 0x01}},
    {"volume resolution", audio_get(kGetRes, kVolume, 2), {}, ok, {0x04, 0x00}},
    {"mute at start", audio_get(kGetCur, kMute, 1), {}, ok, {0x00}},
    {"mute minimum", audio_get(kGetMin, kMute, 1), {}, stall, {}},
    {"volume of channel 1", audio_get(kGetCur, kVolume, 2, 1), {}, stall, {}},
    {"volume of unit 3", audio_get(kGetCur, kVolume, 2, 0, 3), {}, stall, {}},
    {"control selector 3", {kClassInInterface, kGetCur, 0x0300, 0x0200, 2}, {}, stall, {}},
    {"audio request to the streaming interface",
     {kClassInInterface, kGetCur, 0x0200, 0x0201, 2},
     {},
     stall,
     {}},
    {"audio GET to an endpoint", {kClassInEndpoint, kGetCur, 0x0100, 0x01, 3}, {}, stall, {}},
    {"audio SET to an endpoint",
     {kClassOutEndpoint, kSetCur, 0x0100, 0x01, 3},
     {0x00, 0x7D, 0x00},
     stall,
     {}},
    {"audio GET_MEM", {kClassInInterface, 0x85, 0x0200, 0x0200, 2}, {}, stall, {}},
};

TEST_F(Requests, EachClassAndVendorRequestIsAnsweredOrStalled)
{
    // The rows run in order on one device, configured once in SetUp(). The "at start" rows
    // therefore hold only while no earlier row changes the line coding, volume or mute. Multi-byte
    // values are little-endian: 0x80, 0x25 is 0x2580, or 9600 baud.
    for (const auto& c : kSingleRequests) {
        SCOPED_TRACE(c.what);
        expect(c.setup, c.out, c.status, c.answer);
    }
    expect_no_problems();
}

// The table the stack is held to on the fake controller, here through the cable: a refused
// request is a STALL in its data or status stage, never an answer.
TEST_F(Requests, EachStandardRequestAsSentIsAnsweredOrStalled)
{
    // SetUp() has already configured the device, so tracking starts at true.
    bool configured = true;
    for (const standard_cases::Case& c : standard_cases::Cases()) {
        SCOPED_TRACE(c.what);
        // SET_CONFIGURATION goes out only when a row needs the other state than the row before. A
        // row that changes the configuration itself must leave it as the following rows expect,
        // since this variable does not notice.
        if (c.configured != configured) {
            configured = c.configured;
            expect(set_configuration(configured ? 1 : 0), {}, ok);
        }
        expect({c.bmRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength}, c.out,
               c.stalled ? stall : ok, c.answer);
    }
    // The device must end in the state last asked for, with all status bits clear. A table row
    // that sets remote wakeup thus needs a later one that clears it.
    expect(get_configuration(), {}, ok, {configured ? std::uint8_t{1} : std::uint8_t{0}});
    expect(get_status(kInDevice, 0), {}, ok, {0x00, 0x00});
    expect_no_problems();
}

// A stall lasts only until the next SETUP.
TEST_F(Requests, TheControlEndpointServesTheNextRequestAfterAStall)
{
    // One refusal for each direction: the first request asks the device for 4 bytes, the second
    // brings 18 bytes to it. The answer 0x01 after each shows that data flows again and that the
    // configuration survived.
    expect({kVendorInDevice, 1, 0, 0, 4}, {}, stall);
    expect(get_configuration(), {}, ok, {0x01});
    expect({kOutDevice, 7, 0x0100, 0, 18}, Bytes(18, 0), stall);
    expect(get_configuration(), {}, ok, {0x01});
}

TEST_F(Requests, RemoteWakeupIsSetAndClearedInTheDeviceStatus)
{
    // Remote wakeup is bit 1 of the two-byte device status, hence 0x02 in the low byte. Bit 0,
    // self-powered, stays 0 throughout.
    expect(set_feature(kOutDevice, kRemoteWakeup, 0), {}, ok);
    expect(get_status(kInDevice, 0), {}, ok, {0x02, 0x00});
    expect(clear_feature(kOutDevice, kRemoteWakeup, 0), {}, ok);
    expect(get_status(kInDevice, 0), {}, ok, {0x00, 0x00});
}

TEST_F(Requests, MuteAndVolumeKeepWhatTheHostSet)
{
    // Values are kept as sent, without clamping: 0x1234 and 0x8000 lie above the maximum of 0x0100
    // that the device reports for the volume, and 0x07 is neither on nor off for mute. The second
    // value of each control also shows that a new one replaces the old.
    const struct {
        AudioControl control;
        Bytes value;
    } cases[] = {
        {kVolume, {0x34, 0x12}}, {kVolume, {0x00, 0x80}}, {kMute, {0x01}}, {kMute, {0x07}}};
    for (const auto& c : cases) {
        const auto length = static_cast<std::uint16_t>(c.value.size());
        expect(audio_set(c.control, length), c.value, ok);
        expect(audio_get(kGetCur, c.control, length), {}, ok, c.value);
    }
}

TEST_F(Requests, LineCodingIsStoredAsSentAndReachesTheUart)
{
    // The coding the host sends, beside the format the UART should end up with; the two differ
    // where the UART cannot do what was asked.
    struct LineCase {
        LineCoding coding;
        std::uint32_t divisor_rate; // what the UART runs at
        unsigned data_bits;
        sim::Parity parity;
        unsigned stop_bits;
    };
    // The coding fields are rate, stop bits, parity and data bits. In {9600, 2, 2, 7} the first 2
    // means two stop bits and the second even parity; a stop-bit field of 0 means one stop bit.
    const LineCase cases[] = {
        {{115200, 0, 0, 8}, 115200, 8, sim::Parity::None, 1},
        {{9600, 2, 2, 7}, 9600, 7, sim::Parity::Even, 2},
        {{19200, 0, 1, 5}, 19200, 5, sim::Parity::Odd, 1},
        {{57600, 0, 0, 16},
         57600,
         8,
         sim::Parity::None,
         1}, // 16 data bits are kept, the UART takes 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding.rate);
        expect(set_line_coding(), c.coding.bytes(), ok);
        // The read-back must match byte for byte, even for the 16 data bits that the UART does not
        // use.
        expect(get_line_coding(), {}, ok, c.coding.bytes());
        const auto format = board().uart().format();
        EXPECT_NEAR(format.baud, c.divisor_rate, c.divisor_rate * 0.03);
        EXPECT_EQ(format.data_bits, c.data_bits);
        EXPECT_EQ(int(format.parity), int(c.parity));
        EXPECT_EQ(format.stop_bits, c.stop_bits);
    }
}

TEST_F(Requests, SetAddressTakesEffectOnlyAfterItsStatusStage)
{
    const std::uint8_t old_address = host().address();
    ASSERT_EQ(raw_setup(set_address(5), old_address), Handshake::Ack);
    // Gives the firmware time to handle the SETUP; without it, silence at address 5 would prove
    // nothing.
    run_ms(1);
    EXPECT_EQ(device().in(5, 0).handshake, Handshake::Timeout)
        << "answered at the new address too early";
    // This empty DATA1 packet is the status stage, still fetched at the old address. The device
    // may change its address only once it is through, or the host would never see the request
    // complete.
    const auto status = raw_in(old_address, 0);
    EXPECT_EQ(status.handshake, Handshake::Ack);
    EXPECT_EQ(status.toggle, Toggle::Data1);
    EXPECT_TRUE(status.data.empty());
    run_ms(1);
    // From here on the old address must be silent and the new one must answer. The configuration
    // value 0x01 shows that the move did not unconfigure the device.
    EXPECT_EQ(device().setup(old_address, 0, get_configuration().bytes()), Handshake::Timeout);
    EXPECT_EQ(device().setup(5, 0, get_configuration().bytes()), Handshake::Ack);
    const auto answer = raw_in(5, 0);
    EXPECT_EQ(answer.handshake, Handshake::Ack);
    EXPECT_EQ(answer.data, Bytes{0x01});
}

TEST_F(Requests, ConfigurationZeroDisablesTheFunctionsUntilConfiguredAgain)
{
    expect(set_configuration(0), {}, ok);
    expect(get_configuration(), {}, ok, {0x00});
    // Without a configuration, requests to interfaces and to endpoints other than 0 are refused,
    // while endpoint 0 still reports its status.
    expect(get_interface(1), {}, stall);
    expect(get_status(kInInterface, 0), {}, stall);
    expect(get_status(kInEndpoint, 0x00), {}, ok, {0x00, 0x00});
    expect(get_status(kInEndpoint, 0x83), {}, stall);
    expect(set_feature(kOutEndpoint, kEndpointHalt, 0x83), {}, stall);
    // Endpoint number 3 is 0x83 without its direction bit. An enabled endpoint with nothing to
    // send would answer NAK, so a timeout shows that it is disabled.
    EXPECT_EQ(device().in(host().address(), 3).handshake, Handshake::Timeout)
        << "0x83 still served";
    expect(set_configuration(1), {}, ok);
    expect(get_configuration(), {}, ok, {0x01});
    host().read_port(true);
    EXPECT_TRUE(run_until_frames(1, 200));
    expect_no_problems();
}

// An alternate setting the interface does not have is refused and changes nothing.
TEST_F(Requests, SetInterfaceToAMissingAlternateIsRefusedWithNothingChanged)
{
    expect(set_interface(3, 1), {}, stall);
    expect(set_interface(1, 2), {}, stall);
    expect(set_interface(4, 0), {}, stall);
    // Interface 1 must still be at alternate 0 and 0x83 must not be halted. Two frames are awaited
    // because the first may have been waiting in the endpoint already; the second shows that the
    // stream goes on.
    expect(get_interface(1), {}, ok, {0x00});
    expect(get_status(kInEndpoint, 0x83), {}, ok, {0x00, 0x00});
    host().read_port(true);
    EXPECT_TRUE(run_until_frames(2, 300)) << "bulk endpoints were disabled by the refused request";
    // A valid change is still accepted. Endpoint 0x01 exists only in alternate 1 of interface 1:
    // its status is answered there and stalls once alternate 0 is back.
    expect(set_interface(1, 1), {}, ok);
    expect(get_interface(1), {}, ok, {0x01});
    expect(get_status(kInEndpoint, 0x01), {}, ok, {0x00, 0x00});
    expect(set_interface(1, 0), {}, ok);
    expect(get_status(kInEndpoint, 0x01), {}, stall);
    expect_no_problems();
}

// Requests with an OUT data stage that the device refuses, each sent twice: the request after
// them still gets its data through.
TEST_F(Requests, RefusedOutRequestsLeaveTheControlPipeReadyForData)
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
        // The second round meets whatever state the first refusal left behind, so it must stall in
        // the same way.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(control(c.setup, c.data).status, TransferStatus::Stalled);
        // If bytes of the refused data stage were still expected or held, this transfer would fail
        // or read back wrong. It also restores the default coding, so each case starts alike.
        expect_line_coding_applies();
    }
    expect_no_problems();
}

} // namespace
} // namespace korvana_test
