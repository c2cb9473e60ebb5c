// The USB/IP server and its transfer engine fed one client's byte stream over a real socket,
// with a stand-in device on the cable so that each input takes milliseconds.
//
// Checks: no sanitizer report and no unbounded growth (libFuzzer's memory limits); the
// answers are well formed: one operation reply of the kind asked for, then only whole
// RET_SUBMIT and RET_UNLINK messages, each answering a command the client sent and not yet
// answered, with no more IN data than the client's buffer and the isochronous packets it
// asked for; a URB an unlink reports as taken back is not answered afterwards; the import
// ends with the connection.
#include "fake_machine.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/usbip_transfers.h"
#include "stand_in_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

using namespace sim::usbip;

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "usbip_server: %s\n", what.c_str());
    std::abort();
}

void Check(bool ok, const std::string& what)
{
    if (!ok) Fail(what);
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
}

// The server, its engine and the stand-in device, made once for the whole run.
class Fixture {
public:
    // Loopback TCP on a port of the system's choosing: nothing is left behind on disk when a
    // run ends with a fault or at its time limit, where no destructor runs.
    Fixture() : server_(engine_, ListenAddress::parse("127.0.0.1:0"))
    {
        for (int ms = 0; ms < 2000 && !engine_.enumerated(); ++ms)
            Step();
        Check(engine_.enumerated(), "the stand-in device did not enumerate");
    }

    // One millisecond of the bus, then whatever the socket has.
    void Step()
    {
        machine_.advance_ns(1'000'000);
        server_.poll(0);
    }
    std::uint16_t Port() const { return server_.bound_port(); }
    Server& server() { return server_; }
    const TransferEngine& engine() const { return engine_; }

private:
    sim::testing::FakeMachine machine_;
    fuzz::StandInDevice device_;
    TransferEngine engine_{machine_, device_, 2, 1};
    Server server_;
};

// The client's side: sends the input, collects the answers until the server has been quiet
// for a while or has closed the connection.
struct Exchange {
    std::vector<std::uint8_t> answers;
    bool closed_by_server = false;
};

Exchange Talk(Fixture& f, const std::uint8_t* data, std::size_t size)
{
    Exchange x;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(f.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        Fail("cannot connect to the server");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // every piece goes at once
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Quiet long enough for an isochronous URB of a few packets, one a frame, to come back.
    constexpr int kQuietSteps = 12, kMaxSteps = 300;
    std::size_t sent = 0;
    int quiet = 0;
    for (int step = 0; step < kMaxSteps && quiet < kQuietSteps; ++step) {
        if (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        f.Step();
        std::uint8_t buf[65536];
        ssize_t n;
        bool got = false;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            x.answers.insert(x.answers.end(), buf, buf + n);
            got = true;
        }
        if (n == 0) {
            x.closed_by_server = true;
            break;
        }
        quiet = (got || sent < size) ? 0 : quiet + 1;
    }
    ::close(fd);
    for (int step = 0; step < 5 && f.server().imported(); ++step)
        f.Step();
    Check(!f.server().imported(), "the import outlived its connection");
    Check(f.engine().outstanding() == 0 && f.engine().outstanding_bytes() == 0,
          "URBs left pending after their client went");
    return x;
}

// Whether the client's stream goes wrong after its operation request.
bool BrokenAfter(const OpRequest& op, const std::uint8_t* data, std::size_t size)
{
    Decoder d;
    d.feed({data, size});
    d.next_op();
    if (op.code != kOpReqImport) return d.buffered() != 0;
    d.start_commands();
    while (d.next_command()) {}
    return d.error().has_value();
}

struct Sent {
    CmdSubmit cmd;
    bool answered = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    static const bool trace = std::getenv("USBIP_FUZZ_TRACE") != nullptr; // to look into a find
    const Exchange x = Talk(fixture, data, size);
    if (trace)
        std::fprintf(stderr, "%zu bytes in, %zu bytes of answers%s\n", size, x.answers.size(),
                     x.closed_by_server ? ", closed by the server" : "");

    // What the client asked, cut as the server's own decoder cuts it.
    Decoder client;
    client.feed({data, size});
    const std::optional<OpRequest> op = client.next_op();
    if (!op) {
        Check(x.answers.empty(), "an answer to no complete request");
        return 0;
    }
    // A protocol error later in the stream drops the connection, and with it the answers not
    // yet sent; only a clean stream must get its reply.
    if (!x.closed_by_server || !BrokenAfter(*op, data, size))
        Check(x.answers.size() >= kOpHeaderSize, "no reply to a complete operation request");
    if (x.answers.size() < kOpHeaderSize) return 0;
    const std::uint32_t head = Get32(x.answers, 0);
    const std::uint16_t code = static_cast<std::uint16_t>(head & 0xFFFF);
    Check(head >> 16 == kVersion, "the reply's version");
    Check(code == (op->code == kOpReqDevlist ? kOpRepDevlist : kOpRepImport),
          "a reply of another kind than the request");
    const std::uint32_t status = Get32(x.answers, 4);
    if (code == kOpRepDevlist || status != 0) {
        Check(x.closed_by_server, "the connection left open after a device list or a refusal");
        return 0;
    }
    Check(x.answers.size() >= kOpHeaderSize + kDeviceRecordSize,
          "an import reply without its record");

    client.start_commands();
    std::multimap<std::uint32_t, Sent> submits;          // by seqnum, in order
    std::multimap<std::uint32_t, std::uint32_t> unlinks; // seqnum -> the seqnum it takes back
    while (std::optional<Command> c = client.next_command()) {
        if (auto* s = std::get_if<CmdSubmit>(&*c); s && trace)
            std::fprintf(stderr,
                         "CMD_SUBMIT %u ep %u dir %u length %u packets %d setup %02X %02X\n",
                         s->seqnum, s->ep, s->direction, s->transfer_buffer_length,
                         s->number_of_packets, s->setup[0], s->setup[1]);
        if (auto* s = std::get_if<CmdSubmit>(&*c))
            submits.emplace(s->seqnum, Sent{*s});
        else
            unlinks.emplace(std::get<CmdUnlink>(*c).seqnum, std::get<CmdUnlink>(*c).unlink_seqnum);
    }
    // With a seqnum used twice, which submission an answer belongs to (and so whether IN data
    // follows it) is anyone's guess, the client's too: only the operation reply is checked.
    for (auto it = submits.begin(); it != submits.end(); ++it)
        if (submits.count(it->first) > 1) return 0;
    auto oldest_open = [&](std::uint32_t seqnum) -> Sent* {
        auto [begin, end] = submits.equal_range(seqnum);
        for (auto it = begin; it != end; ++it)
            if (!it->second.answered) return &it->second;
        return nullptr;
    };

    std::span<const std::uint8_t> rest(x.answers);
    rest = rest.subspan(kOpHeaderSize + kDeviceRecordSize);
    while (!rest.empty()) {
        const std::uint32_t command =
            rest.size() >= 4 ? Get32({rest.begin(), rest.begin() + 4}, 0) : 0;
        Check(rest.size() < 4 || command == kRetSubmit || command == kRetUnlink,
              "an answer that is neither RET_SUBMIT nor RET_UNLINK: " + std::to_string(command));
        Reply reply;
        const std::size_t used = decode_reply(
            rest,
            [&](std::uint32_t seqnum) {
                const Sent* s = oldest_open(seqnum);
                return s && s->cmd.direction == kDirIn;
            },
            reply);
        if (used == 0) {
            Check(x.closed_by_server, "a cut-off answer on a live connection");
            break;
        }
        rest = rest.subspan(used);
        if (trace) {
            if (auto* r = std::get_if<RetSubmit>(&reply))
                std::fprintf(stderr, "RET_SUBMIT %u status %d length %u packets %d\n", r->seqnum,
                             r->status, r->actual_length, r->number_of_packets);
            else
                std::fprintf(stderr, "RET_UNLINK %u\n", std::get<RetUnlink>(reply).seqnum);
        }
        if (auto* r = std::get_if<RetSubmit>(&reply)) {
            Sent* s = oldest_open(r->seqnum);
            Check(s != nullptr, "RET_SUBMIT for no open submission " + std::to_string(r->seqnum));
            s->answered = true;
            const CmdSubmit& cmd = s->cmd;
            if (r->status == kStatusOk && cmd.direction == kDirIn && cmd.number_of_packets <= 0)
                Check(r->actual_length <= cmd.transfer_buffer_length,
                      "more IN data than asked for");
            if (r->number_of_packets > 0) {
                Check(r->number_of_packets == cmd.number_of_packets, "other isochronous packets");
                std::uint64_t sum = 0;
                for (const IsoPacket& p : r->iso) {
                    sum += p.actual_length;
                    Check(p.actual_length <= p.length, "an isochronous packet longer than asked");
                }
                Check(sum == r->actual_length, "isochronous lengths that do not add up");
            }
        } else {
            const RetUnlink& u = std::get<RetUnlink>(reply);
            const auto it = unlinks.find(u.seqnum);
            Check(it != unlinks.end(), "RET_UNLINK for no unlink " + std::to_string(u.seqnum));
            Check(u.status == kStatusOk || u.status == kStatusConnReset, "an unlink's status");
            if (u.status == kStatusConnReset) {
                // Taken back: no RET_SUBMIT may follow for it.
                Sent* target = oldest_open(it->second);
                Check(target != nullptr, "an unlink took back what was answered");
                target->answered = true;
            }
            unlinks.erase(it);
        }
    }
    return 0;
}
