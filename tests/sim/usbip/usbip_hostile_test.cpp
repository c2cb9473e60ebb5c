// `korvana-sim run --usbip` against peers that try to exhaust it: each case attacks a running
// server from outside, then a fresh client must still be served, the process's peak memory
// (from the kernel's accounting) must stay small, and the board's speed is printed.
#include "desk_harness.h"
#include "sim/usbip/usbip_protocol.h"

#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

using namespace sim::usbip;
using namespace std::chrono_literals;
using desk_test::SimProcess;
using desk_test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kDevid = 1u << 16 | 2;

// A client socket, non-blocking; every wait has a deadline.
class Peer {
public:
    static Peer unix_socket(const std::filesystem::path& path)
    {
        Peer p(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (::connect(p.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) p.close();
        return p;
    }
    static Peer tcp(std::uint16_t port, std::chrono::milliseconds limit = 2s)
    {
        Peer p(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
            (errno != EINPROGRESS || !p.wait(POLLOUT, Clock::now() + limit)))
            p.close();
        return p;
    }
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Peer() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }

    // Writes what the socket takes until `bytes` are all gone, the peer stops reading for
    // `stall`, or `limit` has passed; returns how many it took.
    std::size_t push(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit = 5s,
                     std::chrono::milliseconds stall = 1s)
    {
        std::size_t done = 0;
        const auto until = Clock::now() + limit;
        while (ok() && done < bytes.size() && Clock::now() < until) {
            const ssize_t n =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            if (!wait(POLLOUT, std::min(until, Clock::now() + stall))) break;
        }
        return done;
    }
    // The next reply, or nothing once `limit` has passed or the server closed.
    std::optional<Reply> reply(std::chrono::milliseconds limit = 5s)
    {
        const auto until = Clock::now() + limit;
        for (;;) {
            Reply r;
            const std::size_t n = decode_reply(
                in_, [this](std::uint32_t s) { return in_dir_[s]; }, r);
            if (n > 0) {
                in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
                return r;
            }
            if (!fill(until)) return std::nullopt;
        }
    }
    std::vector<std::uint8_t> read(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        const auto until = Clock::now() + limit;
        while (in_.size() < count && fill(until)) {}
        std::vector<std::uint8_t> out(
            in_.begin(),
            in_.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count),
                                                   static_cast<std::ptrdiff_t>(in_.size())));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    std::uint32_t submit(CmdSubmit c)
    {
        c.seqnum = next_seq_++;
        c.devid = kDevid;
        in_dir_[c.seqnum] = c.direction == kDirIn;
        push(encode(c));
        return c.seqnum;
    }
    std::uint32_t seq() { return next_seq_++; }
    void expect_in(std::uint32_t seqnum) { in_dir_[seqnum] = true; }

    bool import(const std::string& busid = "1-1")
    {
        push(encode(OpRequest{kVersion, kOpReqImport, 0, busid}));
        const auto r = read(8, 10s);
        if (r.size() < 8 || r[7] != 0) return false;
        return read(kDeviceRecordSize).size() == kDeviceRecordSize;
    }
    // SET_CONFIGURATION(1), then SET_INTERFACE(1, 1) when `streaming`.
    bool configure(bool streaming = false)
    {
        if (status_of(submit(control({0x00, 9, 1, 0, 0, 0, 0, 0}))) != kStatusOk) return false;
        return !streaming || status_of(submit(control({0x01, 11, 1, 0, 1, 0, 0, 0}))) == kStatusOk;
    }
    // The status of the RET_SUBMIT for `seqnum` (999 when none comes).
    std::int32_t status_of(std::uint32_t seqnum, std::chrono::milliseconds limit = 5s)
    {
        const auto r = reply(limit);
        if (!r || !std::holds_alternative<RetSubmit>(*r)) return 999;
        const auto& ret = std::get<RetSubmit>(*r);
        last_ = ret;
        return ret.seqnum == seqnum ? ret.status : 998;
    }
    const RetSubmit& last() const { return last_; }

    static CmdSubmit control(std::array<std::uint8_t, 8> setup)
    {
        CmdSubmit c;
        c.direction = (setup[0] & 0x80) ? kDirIn : kDirOut;
        std::copy(setup.begin(), setup.end(), c.setup);
        c.transfer_buffer_length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
        return c;
    }

private:
    explicit Peer(int fd) : fd_(fd) {}
    bool wait(short events, Clock::time_point until)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd_, events, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
               (p.revents & events);
    }
    bool fill(Clock::time_point until)
    {
        if (!ok() || !wait(POLLIN, until)) return false;
        std::uint8_t buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.insert(in_.end(), buf, buf + n);
        return true;
    }

    int fd_ = -1;
    std::vector<std::uint8_t> in_;
    std::map<std::uint32_t, bool> in_dir_;
    std::uint32_t next_seq_ = 1;
    RetSubmit last_;
};

// The server as a user starts it; Ctrl-C ends it.
class Server {
public:
    Server(bool tcp = false, unsigned fd_limit = 0)
        : socket_(dir_ / "usbip.sock"),
          process_(dir_,
                   {"run", "--firmware", desk_test::firmware_image(), "--usbip",
                    tcp ? std::string("127.0.0.1:0") : "unix:" + socket_.string(), "--duration",
                    "120"},
                   "", fd_limit)
    {
    }
    // Waits until something listens (true), or gives up after 10 s.
    bool listening()
    {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            if (tcp_port() || Peer::unix_socket(socket_).ok()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The port of a TCP server, from its first line.
    std::uint16_t tcp_port() const
    {
        const std::string text = process_.error_output();
        const auto at = text.find("on 127.0.0.1:");
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 13));
    }
    Peer connect() const { return tcp_port() ? Peer::tcp(tcp_port()) : Peer::unix_socket(socket_); }
    // A new client imports the device and reads its descriptor, retrying for up to 20 s
    // while the server refuses or is still busy; returns the seconds that took.
    std::optional<double> serves_a_fresh_client()
    {
        const auto start = Clock::now();
        while (Clock::now() - start < 20s) {
            Peer p = connect();
            if (p.ok() && p.import()) {
                const std::uint32_t s = p.submit(Peer::control({0x80, 6, 0, 1, 0, 0, 18, 0}));
                if (p.status_of(s) == kStatusOk && p.last().actual_length == 18)
                    return std::chrono::duration<double>(Clock::now() - start).count();
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    SimProcess& process() { return process_; }

private:
    TempDir dir_;
    std::filesystem::path socket_;
    SimProcess process_;
};

std::vector<std::uint8_t> repeat(const std::vector<std::uint8_t>& one, std::size_t times)
{
    std::vector<std::uint8_t> all;
    all.reserve(one.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

CmdSubmit iso_out(std::uint32_t length, std::vector<IsoPacket> packets)
{
    CmdSubmit c;
    c.direction = kDirOut;
    c.ep = 1;
    c.transfer_flags = 0x0002;
    c.transfer_buffer_length = length;
    c.data.assign(length, 0);
    c.number_of_packets = static_cast<std::int32_t>(packets.size());
    c.iso = std::move(packets);
    return c;
}

// Interrupt IN URBs on the notification endpoint, which never sends, so that every one stays
// queued: `count` of `length` bytes take the server to its limit and past it. Then the first
// URB (outstanding) and the last (held back) are unlinked, each answered within 5 s, and the
// client goes away, which frees the device for the next one.
void unlinks_and_close_at_the_limit(Server& s, int count, std::uint32_t length)
{
    Peer p = s.connect();
    ASSERT_TRUE(p.import() && p.configure());
    CmdSubmit c;
    c.direction = kDirIn;
    c.ep = 2;
    c.transfer_buffer_length = length;
    std::uint32_t first = 0, last = 0;
    for (int i = 0; i < count; ++i) {
        last = p.submit(c);
        if (i == 0) first = last;
    }
    for (const std::uint32_t target : {first, last}) {
        const std::uint32_t seq = p.seq();
        ASSERT_EQ(p.push(encode(CmdUnlink{seq, kDevid, kDirOut, 0, target})), kUrbHeaderSize);
        const auto r = p.reply(5s);
        ASSERT_TRUE(r && std::holds_alternative<RetUnlink>(*r))
            << "no RET_UNLINK for URB " << target << " of " << count;
        EXPECT_EQ(std::get<RetUnlink>(*r).seqnum, seq);
        EXPECT_EQ(std::get<RetUnlink>(*r).status, kStatusConnReset);
    }
}

struct Case {
    const char* name;
    bool tcp = false; // else a Unix socket
    unsigned fd_limit = 0;
    // The attack, with its own checks; the fixture checks memory and the fresh client.
    std::function<void(Server&)> attack;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"IsoDescriptorsPastTheBuffer", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         ASSERT_TRUE(p.import() && p.configure(true));
         const std::uint32_t seq =
             p.submit(iso_out(1u << 20, std::vector<IsoPacket>(1024, {0, 0xFFFFFFFF, 0, 0})));
         EXPECT_LT(p.status_of(seq), 0) << "accepted; actual_length " << p.last().actual_length;
     }},
    {"OverlappingIsoDescriptors", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         ASSERT_TRUE(p.import() && p.configure(true));
         const std::uint32_t seq =
             p.submit(iso_out(64, std::vector<IsoPacket>(1024, {0, 64, 0, 0})));
         EXPECT_LT(p.status_of(seq), 0) << "accepted; actual_length " << p.last().actual_length;
         // A sound packet as a host sends it still plays.
         const std::uint32_t good = p.submit(iso_out(128, {{0, 64, 0, 0}, {64, 64, 0, 0}}));
         EXPECT_EQ(p.status_of(good), kStatusOk);
         EXPECT_EQ(p.last().actual_length, 128u);
     }},
    {"ThousandBulkOutUrbsOfOneMiB", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         ASSERT_TRUE(p.import() && p.configure());
         CmdSubmit c;
         c.direction = kDirOut;
         c.ep = 3;
         c.transfer_buffer_length = 1u << 20;
         c.data.assign(1u << 20, 'x');
         c.devid = kDevid;
         // Sent in pieces, each URB encoded once with its own seqnum.
         std::size_t taken = 0, offered = 0;
         for (std::uint32_t i = 0; i < 1000; ++i) {
             c.seqnum = p.seq();
             const auto bytes = encode(c);
             offered += bytes.size();
             const std::size_t n = p.push(bytes, 3s);
             taken += n;
             if (n < bytes.size()) break;
         }
         std::printf("[ figures  ] bulk OUT flood: the server took %.1f MiB of %.1f MiB offered\n",
                     taken / 1048576.0, offered / 1048576.0);
         EXPECT_LT(taken, std::size_t{64} << 20) << "no back-pressure";
     }},
    {"UnlinkFloodWithRepliesUnread", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         ASSERT_TRUE(p.import());
         const auto flood = repeat(encode(CmdUnlink{7, kDevid, kDirOut, 0, 1}), 2'000'000);
         const std::size_t taken = p.push(flood, 4s);
         std::printf("[ figures  ] unlink flood: the server took %.1f MiB of %.1f MiB\n",
                     taken / 1048576.0, flood.size() / 1048576.0);
         EXPECT_LT(taken, std::size_t{64} << 20) << "the replies piled up unread";
     }},
    {"BytesBeforeTheBoardEnumerates", false, 0,
     [](Server& s) {
         // Right away: the import request and a stream of commands behind it.
         Peer p = s.connect();
         ASSERT_TRUE(p.ok());
         auto flood = encode(OpRequest{kVersion, kOpReqImport, 0, "1-1"});
         const auto unlinks = repeat(encode(CmdUnlink{7, kDevid, kDirOut, 0, 1}), 4'000'000);
         flood.insert(flood.end(), unlinks.begin(), unlinks.end());
         const std::size_t taken = p.push(flood, 6s);
         std::printf("[ figures  ] early flood: the server took %.1f MiB of %.1f MiB\n",
                     taken / 1048576.0, flood.size() / 1048576.0);
         EXPECT_LT(taken, std::size_t{64} << 20);
     }},
    {"IdleConnectionsUpToTheFileLimit", false, 64,
     [](Server& s) {
         std::this_thread::sleep_for(200ms); // the probe of listening() has gone
         std::vector<Peer> idle;
         for (const auto start = Clock::now(); idle.size() < 80 && Clock::now() - start < 3s;) {
             Peer p = s.connect(); // fails while the listen queue is full
             if (p.ok())
                 idle.push_back(std::move(p));
             else
                 std::this_thread::sleep_for(5ms);
         }
         const auto took = s.serves_a_fresh_client();
         ASSERT_TRUE(took) << "80 idle connections lock new clients out";
         std::printf("[ figures  ] with 80 idle connections a new client was served after %.1f s\n",
                     *took);
         EXPECT_TRUE(test_support::wait_until([&] {
             return s.process().error_output().find("refused a connection") != std::string::npos;
         })) << s.process().error_output();
     }},
    {"ThousandQuickConnectionsOverTcp", true, 0,
     [](Server& s) {
         const auto start = Clock::now();
         int connected = 0;
         for (int i = 0; i < 1000 && Clock::now() - start < 20s; ++i)
             connected += Peer::tcp(s.tcp_port(), 20s).ok();
         const double took = std::chrono::duration<double>(Clock::now() - start).count();
         std::printf("[ figures  ] %d of 1000 connect/close pairs in %.2f s\n", connected, took);
         EXPECT_EQ(connected, 1000);
     }},
    {"BusidWithTerminalControls", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         EXPECT_FALSE(p.import("\x1b]2;owned\x07\x1b[2J"));
         p.close();
         std::string err;
         EXPECT_TRUE(test_support::wait_until([&] {
             err = s.process().error_output();
             return err.find("\\x1b]2;owned\\x07\\x1b[2J") != std::string::npos;
         })) << err;
         EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << "printed raw";
     }},
    {"UnlinksAndCloseAt256InterruptUrbs", true, 0,
     [](Server& s) { unlinks_and_close_at_the_limit(s, 300, 16); }},
    {"UnlinksAndCloseAt64UrbsOf64KiB", true, 0,
     [](Server& s) { unlinks_and_close_at_the_limit(s, 80, 65536); }},
    {"UnlinksAndCloseAtTheLimitOnAUnixSocket", false, 0,
     [](Server& s) { unlinks_and_close_at_the_limit(s, 300, 16); }},
    {"FiftyThousandInterruptUrbs", false, 0,
     [](Server& s) {
         Peer p = s.connect();
         ASSERT_TRUE(p.import() && p.configure());
         CmdSubmit c;
         c.direction = kDirIn;
         c.ep = 2; // the notification endpoint: it never sends, so every URB stays queued
         c.transfer_buffer_length = 16;
         c.devid = kDevid;
         std::vector<std::uint8_t> all;
         for (int i = 0; i < 50'000; ++i) {
             c.seqnum = p.seq();
             const auto bytes = encode(c);
             all.insert(all.end(), bytes.begin(), bytes.end());
         }
         const std::size_t taken = p.push(all, 4s);
         std::printf("[ figures  ] interrupt URBs: the server took %zu of 50000\n",
                     taken / kUrbHeaderSize);
         EXPECT_LT(taken, all.size()) << "no limit on outstanding URBs";
         std::this_thread::sleep_for(2s); // the board runs with the queue full
     }},
};

class UsbipHostile : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(UsbipHostile, ServerStaysBoundedAndServesTheNextClient)
{
    const Case& c = GetParam();
    Server server(c.tcp, c.fd_limit);
    ASSERT_TRUE(server.listening()) << server.process().error_output();
    c.attack(server);
    EXPECT_TRUE(server.serves_a_fresh_client()) << "a fresh client was not served";
    const double peak = server.process().peak_rss_mb();
    server.process().signal(SIGINT);
    const auto status = server.process().wait(10s);
    EXPECT_EQ(status, 0) << server.process().error_output();
    const double speed = server.process().summary_speed().value_or(0);
    std::printf("[ figures  ] %s: peak RSS %.1f MB, board speed %.2fx\n", c.name, peak, speed);
    EXPECT_LT(peak, 100.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbipHostile, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
