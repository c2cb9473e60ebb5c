// The USB/IP server on the real firmware, driven by a client that speaks as vhci-hcd does:
// device list and import over TCP, then URBs mapped onto the board's USB transactions.
// The client runs in the same thread and steps the board while it waits. Its deadlines count
// board time; only the bytes on their way through the kernel are waited for on the wall clock.
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_protocol.h"
#include "sim/usbip/usbip_served_board.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

using namespace sim::usbip;

namespace {

constexpr std::uint32_t kDevid = ServedBoard::kBusnum << 16 | ServedBoard::kAddress;

using Clock = std::chrono::steady_clock;
// How long the kernel may take to hand bytes across the loopback on a loaded machine (a
// wait that expects nothing pays it once).
constexpr auto kDelivery = std::chrono::seconds(1);

// Serves the socket without running the board until `done`, or until kDelivery has passed.
template <typename Done>
bool serve_until(ServedBoard& session, Done done)
{
    const auto until = Clock::now() + kDelivery;
    while (!done() && Clock::now() < until)
        session.server().poll(10);
    return done();
}

class Client {
public:
    Client(ServedBoard& session, std::uint16_t port) : session_(session)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("connect failed");
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        // Each command leaves at once, as an importer's socket sends it: held back for the
        // server's delayed acknowledgement, an unlink would come tens of milliseconds late.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes `bytes` and waits until the server has read them, so that a wait's board time
    // starts with the command on the server's side.
    void send(const std::vector<std::uint8_t>& bytes)
    {
        const std::uint64_t taken = session_.server().stats().bytes_in + bytes.size();
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_TRUE(serve_until(session_, [&] {
            return session_.server().stats().bytes_in >= taken;
        })) << "the server did not read what was sent";
    }

    // Steps the board until `n` bytes have arrived (or the peer closed); returns what came.
    std::vector<std::uint8_t> read(std::size_t n, double max_seconds = 2.0)
    {
        pump_until([&] { return in_.size() >= n || closed_; }, max_seconds);
        const std::size_t take = std::min(n, in_.size());
        std::vector<std::uint8_t> out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
        return out;
    }
    bool closed_by_server(double max_seconds = 0.5)
    {
        pump_until([&] { return closed_; }, max_seconds);
        return closed_;
    }

    std::uint32_t submit(CmdSubmit cmd)
    {
        cmd.seqnum = next_seqnum_++;
        cmd.devid = cmd.devid ? cmd.devid : kDevid;
        in_direction_[cmd.seqnum] = cmd.direction == kDirIn;
        send(encode(cmd));
        return cmd.seqnum;
    }
    std::uint32_t unlink(std::uint32_t seqnum)
    {
        const std::uint32_t own = next_seqnum_++;
        send(encode(CmdUnlink{own, kDevid, kDirOut, 0, seqnum}));
        return own;
    }
    // The next reply, stepping the board up to `max_seconds` of board time.
    std::optional<Reply> reply(double max_seconds = 2.0)
    {
        std::optional<Reply> got;
        pump_until([&] { return (got = parse()).has_value() || closed_; }, max_seconds);
        return got;
    }
    double board_seconds() const { return session_.board().seconds(); }

private:
    std::optional<Reply> parse()
    {
        Reply r;
        const std::size_t n = decode_reply(
            in_, [this](std::uint32_t s) { return in_direction_[s]; }, r);
        if (n == 0) return std::nullopt;
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        return r;
    }
    // Steps the board until `done`, for up to `max_seconds` of board time; then waits up to
    // kDelivery for what the server sent by then and the kernel has not yet handed over.
    template <typename Done>
    void pump_until(Done done, double max_seconds)
    {
        const double end = session_.board().seconds() + max_seconds;
        bool finished = done(); // asked once per step: a reply it finds is taken
        while (!finished && session_.board().seconds() < end && !session_.board().halted()) {
            session_.advance(0.0005);
            take();
            finished = done();
        }
        const auto until = Clock::now() + kDelivery;
        while (!finished && !closed_ && arrives(until)) {
            take();
            finished = done();
        }
    }
    void take()
    {
        std::uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            in_.insert(in_.end(), buf, buf + n);
        if (n == 0) closed_ = true;
    }
    bool arrives(Clock::time_point until)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    ServedBoard& session_;
    int fd_ = -1;
    std::vector<std::uint8_t> in_;
    bool closed_ = false;
    std::uint32_t next_seqnum_ = 1;
    std::map<std::uint32_t, bool> in_direction_;
};

CmdSubmit control(std::array<std::uint8_t, 8> setup, std::vector<std::uint8_t> out = {})
{
    CmdSubmit c;
    c.direction = (setup[0] & 0x80) ? kDirIn : kDirOut;
    std::copy(setup.begin(), setup.end(), c.setup);
    c.transfer_buffer_length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
    c.data = std::move(out);
    return c;
}

CmdSubmit bulk(std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
               std::uint32_t flags = 0)
{
    CmdSubmit c;
    c.direction = direction;
    c.ep = ep;
    c.transfer_buffer_length = length;
    c.transfer_flags = flags;
    if (direction == kDirOut) c.data.assign(length, 0x5A);
    return c;
}

const auto kGetDevice = sim::usb::get_descriptor(sim::usb::kDeviceDescriptor, 0, 18).bytes();
const auto kGetConfiguration =
    sim::usb::get_descriptor(sim::usb::kConfigurationDescriptor, 0, 0xFF).bytes();
const auto kSetConfiguration = sim::usb::set_configuration(1).bytes();

class UsbipServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        session_ = std::make_unique<ServedBoard>(std::make_unique<sim::Board>(KORVANA_ELF),
                                                 ListenAddress::parse("127.0.0.1:0"));
        ASSERT_EQ(session_->server().address().host, "127.0.0.1");
        for (int i = 0; i < 2000 && !session_->engine().enumerated(); ++i)
            session_->advance(0.001);
        ASSERT_TRUE(session_->engine().enumerated()) << "the board did not enumerate";
    }
    std::unique_ptr<Client> connect()
    {
        return std::make_unique<Client>(*session_, session_->server().bound_port());
    }
    std::unique_ptr<Client> import()
    {
        auto c = connect();
        c->send(encode(OpRequest{kVersion, kOpReqImport, 0, "1-1"}));
        const auto reply = c->read(8 + kDeviceRecordSize);
        EXPECT_EQ(reply.size(), 8 + kDeviceRecordSize);
        EXPECT_EQ(reply.size() > 7 ? reply[7] : 0xFF, 0) << "import status";
        return c;
    }
    static RetSubmit ret(const std::optional<Reply>& r)
    {
        EXPECT_TRUE(r && std::holds_alternative<RetSubmit>(*r)) << "expected a RET_SUBMIT";
        return r && std::holds_alternative<RetSubmit>(*r) ? std::get<RetSubmit>(*r)
                                                          : RetSubmit{0, 999, 0, 0, 0, 0, {}, {}};
    }

    std::unique_ptr<ServedBoard> session_;
};

} // namespace

TEST_F(UsbipServer, DeviceListShowsTheBoardAndClosesTheConnection)
{
    auto c = connect();
    c->send(encode(OpRequest{kVersion, kOpReqDevlist, 0, {}}));
    const auto r = c->read(12 + kDeviceRecordSize + 16);
    ASSERT_EQ(r.size(), 12 + kDeviceRecordSize + 16);
    EXPECT_EQ(r[11], 1); // one device
    const std::uint8_t* d = r.data() + 12;
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 256), "1-1");
    EXPECT_EQ(d[295], ServedBoard::kAddress);
    EXPECT_EQ(d[299], kSpeedFull);
    const auto& device = session_->engine().host().descriptors().device;
    EXPECT_EQ(d[300] << 8 | d[301], device[9] << 8 | device[8]); // idVendor, big-endian here
    EXPECT_EQ(d[306], 0xEF);
    EXPECT_EQ(d[311], 4);
    EXPECT_EQ(std::vector<std::uint8_t>(r.end() - 16, r.end()),
              (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 0, 10, 0, 0, 0}));
    EXPECT_TRUE(c->closed_by_server());
}

TEST_F(UsbipServer, ImportIsRefusedForAnotherBusidAndWhileAttached)
{
    auto wrong = connect();
    wrong->send(encode(OpRequest{kVersion, kOpReqImport, 0, "2-1"}));
    auto r = wrong->read(8);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_NE(r[7], 0);
    EXPECT_TRUE(wrong->closed_by_server());

    auto first = import();
    auto second = connect();
    second->send(encode(OpRequest{kVersion, kOpReqImport, 0, "1-1"}));
    r = second->read(8);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_NE(r[7], 0);

    // Once the first client has gone, the device can be imported again.
    first->close();
    EXPECT_TRUE(serve_until(*session_, [&] { return !session_->server().imported(); }))
        << "the server did not see the client go";
    auto third = import();
    third->submit(control(kGetDevice));
    EXPECT_EQ(ret(third->reply()).actual_length, 18u);
}

TEST_F(UsbipServer, ControlTransfersRunWithTheirStages)
{
    auto c = import();
    c->submit(control(kGetDevice));
    RetSubmit r = ret(c->reply());
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.data, session_->engine().host().descriptors().device);

    // wLength 255: the 183 bytes come as 64 + 64 + 55, the short packet ends the stage.
    c->submit(control(kGetConfiguration));
    r = ret(c->reply());
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.actual_length, 183u);

    // SET_ADDRESS is the client's own business: answered here, the device keeps its address.
    c->submit(control(sim::usb::set_address(9).bytes()));
    EXPECT_EQ(ret(c->reply()).status, kStatusOk);
    EXPECT_EQ(session_->board().usb().address(), ServedBoard::kAddress);

    // A vendor request stalls; the next SETUP clears the stall.
    c->submit(control({0xC0, 0x01, 0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(ret(c->reply()).status, kStatusStall);
    c->submit(control(kSetConfiguration));
    EXPECT_EQ(ret(c->reply()).status, kStatusOk);
    EXPECT_EQ(session_->status().configured, true);

    // A URB for another device number is refused.
    CmdSubmit stray = control(kGetDevice);
    stray.devid = 0x10007;
    c->submit(stray);
    EXPECT_EQ(ret(c->reply()).status, kStatusNoDevice);
}

TEST_F(UsbipServer, BulkInEndsAtTheShortPacketOfASpectrumFrame)
{
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);
    c->submit(bulk(kDirIn, 3, 128));
    const RetSubmit r = ret(c->reply(1.0));
    EXPECT_EQ(r.status, kStatusOk);
    ASSERT_EQ(r.actual_length, 66u); // 64 + 2: the 2-byte packet ends the transfer
    EXPECT_EQ(r.data[0], 0xFF);
    EXPECT_EQ(r.data[1], 0xFF);
}

TEST_F(UsbipServer, BulkOutSendsAZeroLengthPacketOnlyWhenAsked)
{
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);
    struct Case {
        std::uint32_t length, flags, packets;
    } cases[] = {
        {64, 0, 1}, {64, kUrbZeroPacket, 2}, {100, kUrbZeroPacket, 2}, {0, 0, 1}, {128, 0, 2}};
    for (const Case& k : cases) {
        const auto before = session_->board().usb().stats().packets_out;
        c->submit(bulk(kDirOut, 3, k.length, k.flags));
        const RetSubmit r = ret(c->reply());
        EXPECT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.actual_length, k.length);
        EXPECT_EQ(session_->board().usb().stats().packets_out - before, k.packets)
            << k.length << " bytes, flags " << k.flags;
    }
}

TEST_F(UsbipServer, UnlinksAreAnsweredAsTheKernelExpects)
{
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);

    // Pending: the notification endpoint never sends, so the URB is still queued.
    const std::uint32_t pending = c->submit(bulk(kDirIn, 2, 16));
    session_->advance(0.01);
    const std::uint32_t u1 = c->unlink(pending);
    auto r = c->reply();
    ASSERT_TRUE(r && std::holds_alternative<RetUnlink>(*r));
    EXPECT_EQ(std::get<RetUnlink>(*r).seqnum, u1);
    EXPECT_EQ(std::get<RetUnlink>(*r).status, kStatusConnReset);
    EXPECT_FALSE(c->reply(0.05)) << "no RET_SUBMIT may follow an unlinked URB";

    // Completed: its RET_SUBMIT went out first; the unlink is answered with 0.
    const std::uint32_t done = c->submit(control(kGetDevice));
    r = c->reply();
    EXPECT_EQ(ret(r).seqnum, done);
    const std::uint32_t u2 = c->unlink(done);
    r = c->reply();
    ASSERT_TRUE(r && std::holds_alternative<RetUnlink>(*r));
    EXPECT_EQ(std::get<RetUnlink>(*r).seqnum, u2);
    EXPECT_EQ(std::get<RetUnlink>(*r).status, kStatusOk);
    EXPECT_EQ(session_->status().unlinked, 1u);
}

TEST_F(UsbipServer, IsochronousOutGoesOnePacketPerFrame)
{
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);
    c->submit(control({0x01, 11, 1, 0, 1, 0, 0, 0})); // SET_INTERFACE(1, 1)
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);

    CmdSubmit iso;
    iso.direction = kDirOut;
    iso.ep = 1;
    iso.transfer_flags = 0x0002; // as soon as possible
    iso.number_of_packets = 6;
    iso.transfer_buffer_length = 6 * 64;
    iso.data.assign(6 * 64, 0);
    for (std::uint32_t i = 0; i < 6; ++i)
        iso.iso.push_back({i * 64, 64, 0, 0});
    const auto stored_before = session_->board().usb().stats().iso_stored;
    const double start = c->board_seconds();
    c->submit(iso);
    const RetSubmit r = ret(c->reply());
    const double took = c->board_seconds() - start;
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.number_of_packets, 6);
    EXPECT_EQ(r.actual_length, 6 * 64u);
    ASSERT_EQ(r.iso.size(), 6u);
    for (const IsoPacket& p : r.iso) {
        EXPECT_EQ(p.actual_length, 64u);
        EXPECT_EQ(p.status, 0);
    }
    EXPECT_GE(took, 0.005); // six frames, the completion paced by the device side
    EXPECT_LT(took, 0.009);
    EXPECT_EQ(session_->board().usb().stats().iso_stored - stored_before, 6u);
}

TEST_F(UsbipServer, RefusedClassOutRequestsLeaveTheControlPipeUsable)
{
    // What snd-usb-audio sends while it probes the volume control: SET_RES, which the device
    // does not serve, twice; then the CDC driver's SET_LINE_CODING.
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);
    for (int i = 0; i < 2; ++i) {
        c->submit(control({0x21, 0x04, 0x00, 0x02, 0x00, 0x02, 2, 0}, {0x04, 0x00}));
        const auto r = c->reply(0.1);
        ASSERT_TRUE(r) << "SET_RES " << i + 1 << " never completed";
        EXPECT_EQ(ret(r).status, kStatusStall);
    }
    c->submit(
        control({0x21, 0x20, 0, 0, 2, 0, 7, 0}, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8})); // 115200 8N1
    const auto r = c->reply(0.1);
    ASSERT_TRUE(r) << "SET_LINE_CODING never completed";
    EXPECT_EQ(ret(r).status, kStatusOk);
    EXPECT_EQ(session_->board().uart().divisor(), 26u);
}

TEST_F(UsbipServer, AControlWriteWhoseBufferIsNotItsWLengthIsRefused)
{
    // As a host's USB stack refuses such a URB before it reaches the bus; each gets its
    // answer at once, and the pipe serves the request made properly afterwards.
    auto c = import();
    c->submit(control(kSetConfiguration));
    ASSERT_EQ(ret(c->reply()).status, kStatusOk);
    struct Case {
        const char* what;
        std::uint32_t buffer; // bytes in the URB; its setup says 7 (SET_LINE_CODING)
        std::uint32_t direction;
    } cases[] = {{"no data", 0, kDirOut},
                 {"3 of 7 bytes", 3, kDirOut},
                 {"9 bytes", 9, kDirOut},
                 {"an IN pipe", 7, kDirIn}};
    for (const Case& k : cases) {
        CmdSubmit bad = control({0x21, 0x20, 0, 0, 2, 0, 7, 0}, {});
        bad.direction = k.direction;
        bad.transfer_buffer_length = k.buffer;
        if (k.direction == kDirOut) bad.data.assign(k.buffer, 0);
        const std::uint32_t seq = c->submit(bad);
        const auto r = c->reply(0.1);
        ASSERT_TRUE(r) << k.what << ": no answer";
        EXPECT_EQ(ret(r).seqnum, seq) << k.what;
        EXPECT_EQ(ret(r).status, kStatusBadRequest) << k.what;
    }
    c->submit(control({0x21, 0x20, 0, 0, 2, 0, 7, 0}, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}));
    const auto r = c->reply(0.1);
    ASSERT_TRUE(r) << "SET_LINE_CODING never completed";
    EXPECT_EQ(ret(r).status, kStatusOk);
    EXPECT_EQ(session_->board().uart().divisor(), 26u);
}
