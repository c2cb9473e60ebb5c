// `korvana-sim run --usbip` against peers that try to exhaust it: each case attacks a running
// server from outside, then a fresh client must still be served, the process's peak memory
// (from the kernel's accounting) must stay small, and the board's speed is printed.
#include "run_harness.h"
#include "usbip_peer.h"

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
using usbip_test::Clock;
using usbip_test::kDevid;
using usbip_test::Peer;

namespace {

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
    {"UnlinksAndCloseAtTheLimitOverUnix", false, 0,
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
