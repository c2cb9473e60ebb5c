// Records, replays and snapshots of `korvana-sim run --usbip`, from outside: a client streams
// a tone and reads the port over USB/IP while the run is recorded; the replay, without a
// client, gives the same replies byte for byte, the same capture and the same cycle count. A
// snapshot taken with URBs in flight goes on in a new process, where a new client attaches.
#include "run_harness.h"
#include "usbip_peer.h"
#include "wait_until.h"

#include "sim/desk/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <signal.h>

namespace {

using namespace usbip_test;
using desk_test::SimProcess;
using desk_test::TempDir;
namespace fs = std::filesystem;

std::vector<std::uint8_t> file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "board time S s, N cycles, ..." after `lead`.
std::string totals(const std::string& text, const std::string& lead)
{
    std::smatch m;
    const std::regex line(lead + "(board time [0-9.]+ s, [0-9]+ cycles, [^\n]*)");
    return std::regex_search(text, m, line) ? m[1].str() : "";
}

// A client as a sound driver and a serial program are one: isochronous OUT URBs of a 997 Hz
// tone kept queued, a read of the port's bulk IN and the notification endpoint's interrupt
// URB beside them, each resubmitted as it completes.
class Streamer {
public:
    explicit Streamer(Peer& peer) : p_(peer) {}

    // Imports and configures the device, selects the streaming setting and queues the URBs.
    bool start()
    {
        if (!p_.import() || !p_.configure(true)) return false;
        CmdSubmit out;
        out.direction = kDirOut;
        out.ep = 3;
        const std::string text = "bytes for bulk OUT";
        out.data.assign(text.begin(), text.end());
        out.transfer_buffer_length = static_cast<std::uint32_t>(text.size());
        outstanding_.insert(p_.submit(out));
        CmdSubmit notify;
        notify.direction = kDirIn;
        notify.ep = 2; // never answers: it is unlinked at the end
        notify.transfer_buffer_length = 16;
        notify_ = p_.submit(notify);
        read_port();
        for (int i = 0; i < 3; ++i)
            play();
        return true;
    }
    // Serves replies until `urbs` sound URBs have been played (or, with 0, until the server
    // goes away); false when a reply does not come or is not a success.
    bool serve(int urbs)
    {
        while (urbs == 0 || played_ < urbs) {
            const auto r = p_.reply(10s);
            if (!r) return urbs == 0;
            if (!std::holds_alternative<RetSubmit>(*r)) return false;
            const auto& ret = std::get<RetSubmit>(*r);
            if (ret.status != kStatusOk || outstanding_.erase(ret.seqnum) == 0) return false;
            if (ret.seqnum == port_read_)
                read_port();
            else if (ret.number_of_packets > 0)
                ++played_, play();
        }
        return true;
    }
    // Waits for what is outstanding and unlinks the interrupt URB.
    bool drain()
    {
        while (!outstanding_.empty()) {
            const auto r = p_.reply(10s);
            if (!r || !std::holds_alternative<RetSubmit>(*r)) return false;
            outstanding_.erase(std::get<RetSubmit>(*r).seqnum);
        }
        const std::uint32_t seq = p_.seq();
        p_.push(encode(CmdUnlink{seq, kDevid, kDirOut, 0, notify_}));
        const auto r = p_.reply(10s);
        return r && std::holds_alternative<RetUnlink>(*r) &&
               std::get<RetUnlink>(*r).status == kStatusConnReset;
    }
    int played() const { return played_; }
    int port_reads() const { return port_reads_; }

private:
    void play()
    {
        CmdSubmit c;
        c.direction = kDirOut;
        c.ep = 1;
        c.transfer_flags = 0x0002; // as soon as possible
        for (std::uint32_t i = 0; i < 8; ++i) {
            c.iso.push_back({i * 64, 64, 0, 0});
            for (int k = 0; k < 32; ++k, ++sample_) {
                const auto v = static_cast<std::int16_t>(
                    std::lround(8000 * std::sin(2 * M_PI * 997 * sample_ / 32000.0)));
                c.data.push_back(static_cast<std::uint8_t>(v & 0xFF));
                c.data.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
            }
        }
        c.transfer_buffer_length = static_cast<std::uint32_t>(c.data.size());
        c.number_of_packets = 8;
        outstanding_.insert(p_.submit(c));
    }
    void read_port()
    {
        CmdSubmit c;
        c.direction = kDirIn;
        c.ep = 3;
        c.transfer_buffer_length = 64;
        port_read_ = p_.submit(c);
        outstanding_.insert(port_read_);
        ++port_reads_;
    }

    Peer& p_;
    std::set<std::uint32_t> outstanding_;
    std::uint32_t notify_ = 0, port_read_ = 0;
    int played_ = 0, port_reads_ = 0;
    long sample_ = 0;
};

class UsbipRecord : public ::testing::Test {
protected:
    std::vector<std::string> run(const std::string& socket, std::vector<std::string> more) const
    {
        std::vector<std::string> a{"run",
                                   "--firmware",
                                   desk_test::firmware_image(),
                                   "--usbip",
                                   "unix:" + (dir / socket).string(),
                                   "--no-rolling-record",
                                   "--quiet"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::vector<std::string> replay(const std::string& record, std::vector<std::string> more) const
    {
        std::vector<std::string> a{"run",
                                   "--firmware",
                                   desk_test::firmware_image(),
                                   "--replay",
                                   (dir / record).string(),
                                   "--fast",
                                   "--quiet"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // A client of the server on `socket`, once it listens.
    Peer client(const std::string& socket) const
    {
        test_support::wait_until([&] { return Peer::unix_socket(dir / socket).ok(); });
        return Peer::unix_socket(dir / socket);
    }

    TempDir dir;
};

TEST_F(UsbipRecord, AStreamingClientsRunReplaysToTheSameRepliesCaptureAndCycles)
{
    SimProcess sim(dir, run("a.sock", {"--duration", "3", "--record", (dir / "run.rec").string(),
                                       "--capture", (dir / "recorded.pcap").string(), "--snapshot",
                                       (dir / "mid.snap").string(), "--snapshot-at", "1"}));
    std::vector<std::uint8_t> received;
    int played = 0;
    {
        Peer p = client("a.sock");
        Streamer s(p);
        ASSERT_TRUE(s.start()) << sim.error_output();
        ASSERT_TRUE(s.serve(150)) << sim.error_output(); // past the snapshot at 1 s
        ASSERT_TRUE(s.drain()) << sim.error_output();
        EXPECT_GT(s.port_reads(), 3) << "the port's frames did not come";
        received = p.replies();
        played = s.played();
    } // the client disconnects: the record has that too
    ASSERT_EQ(sim.wait(60s), 0) << sim.error_output();
    const std::string recorded = totals(sim.error_output(), "record written: [0-9]+ bytes; ");
    ASSERT_NE(recorded, "") << sim.error_output();

    SimProcess again(dir, replay("run.rec", {"--port-file", (dir / "replies.bin").string(),
                                             "--capture", (dir / "replayed.pcap").string()}));
    ASSERT_EQ(again.wait(60s), 0) << again.error_output();
    EXPECT_EQ(totals(again.error_output(), "the replay matches the record: "), recorded)
        << again.error_output();
    // The replies the client took are the board's, all of them (the configuration's first).
    const auto replayed = file(dir / "replies.bin");
    ASSERT_GT(received.size(), 100 * kUrbHeaderSize);
    EXPECT_EQ(replayed.size(), received.size());
    EXPECT_TRUE(replayed == received) << "the replies differ";
    EXPECT_NE(recorded.find(" " + std::to_string(received.size()) + " USB/IP reply bytes"),
              std::string::npos)
        << recorded;
    const auto captured = file(dir / "recorded.pcap");
    EXPECT_GT(captured.size(), 50'000u);
    EXPECT_TRUE(captured == file(dir / "replayed.pcap")) << "the captures differ";

    // From the snapshot taken on the way, with the client's URBs in flight: they complete
    // after the load as they did in the run.
    SimProcess from(dir, replay("run.rec", {"--from", (dir / "mid.snap").string()}));
    ASSERT_EQ(from.wait(60s), 0) << from.error_output();
    EXPECT_EQ(totals(from.error_output(), "the replay matches the record: "), recorded)
        << from.error_output();

    std::printf("[ figures  ] record of 3 s served over USB/IP, %d sound URBs of 8 ms in it: "
                "%ju bytes\n",
                played, static_cast<std::uintmax_t>(fs::file_size(dir / "run.rec")));
}

TEST_F(UsbipRecord, ASnapshotWithURBsInFlightGoesOnInANewProcessForANewClient)
{
    {
        SimProcess sim(dir, run("a.sock", {"--duration", "2", "--snapshot",
                                           (dir / "mid.snap").string(), "--snapshot-at", "1"}));
        Peer p = client("a.sock");
        Streamer s(p);
        ASSERT_TRUE(s.start()) << sim.error_output();
        EXPECT_TRUE(s.serve(0)) << sim.error_output(); // until the run ends
        ASSERT_EQ(sim.wait(60s), 0) << sim.error_output();
        ASSERT_NE(sim.error_output().find("snapshot written to"), std::string::npos)
            << sim.error_output();
    }
    // In a new process, recorded: the old client's URBs are dropped, a new one is served.
    SimProcess sim(dir, run("b.sock", {"--from", (dir / "mid.snap").string(), "--duration", "2.5",
                                       "--record", (dir / "on.rec").string()}));
    {
        Peer p = client("b.sock");
        Streamer s(p);
        ASSERT_TRUE(s.start()) << sim.error_output();
        ASSERT_TRUE(s.serve(20)) << sim.error_output();
        ASSERT_TRUE(s.drain()) << sim.error_output();
    }
    ASSERT_EQ(sim.wait(60s), 0) << sim.error_output();
    const std::string err = sim.error_output();
    EXPECT_TRUE(std::regex_search(err, std::regex("going on from .*mid.snap at board time 1\\.")))
        << err;
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(
        err, dropped,
        std::regex("the snapshot's client \\(local client\\) stays behind: its ([0-9]+) URBs in "
                   "flight are dropped as at a disconnect; attach the device again")))
        << err;
    EXPECT_GT(std::stoi(dropped[1].str()), 2) << "the snapshot had no URBs in flight";
    const std::string recorded = totals(err, "record written: [0-9]+ bytes; ");
    ASSERT_NE(recorded, "") << err;

    // The record starts at the snapshot and replays to the same end.
    SimProcess again(dir, replay("on.rec", {}));
    ASSERT_EQ(again.wait(60s), 0) << again.error_output();
    EXPECT_EQ(totals(again.error_output(), "the replay matches the record: "), recorded)
        << again.error_output();
}

TEST_F(UsbipRecord, TheLastMinutesAreWrittenOnRequestAndWhenTheBoardHalts)
{
    SimProcess sim(dir, {"run", "--firmware", desk_test::firmware_image(), "--usbip",
                         "unix:" + (dir / "a.sock").string(), "--quiet", "--rolling-record",
                         (dir / "asked.rec").string()});
    {
        Peer p = client("a.sock");
        Streamer s(p);
        ASSERT_TRUE(s.start()) << sim.error_output();
        ASSERT_TRUE(s.serve(40)) << sim.error_output();
        sim.signal(SIGUSR1);
        ASSERT_TRUE(sim.wait_for_file(dir / "asked.rec", 30s)) << sim.error_output();
    }
    sim.signal(SIGINT);
    ASSERT_EQ(sim.wait(30s), 0) << sim.error_output();
    SimProcess again(dir, replay("asked.rec", {}));
    ASSERT_EQ(again.wait(60s), 0) << again.error_output();
    EXPECT_NE(again.error_output().find("the replay matches the record"), std::string::npos)
        << again.error_output();

    // A planted image that locks up: the run ends with the halt (it used to wait for a board
    // time that never came) and leaves the record of its last minutes, which halts the same way.
    SimProcess halts(dir, {"run", "--firmware", std::string(KORVANA_PLANTED_DIR) + "/misuse.elf",
                           "--usbip", "unix:" + (dir / "b.sock").string(), "--quiet", "--duration",
                           "5", "--rolling-record", (dir / "fault.rec").string()});
    ASSERT_EQ(halts.wait(30s), 1) << halts.error_output();
    EXPECT_NE(halts.error_output().find("the board stopped: lock-up"), std::string::npos)
        << halts.error_output();
    EXPECT_NE(halts.error_output().find("the record of the last minutes is in"), std::string::npos)
        << halts.error_output();
    SimProcess replayed(dir, {"run", "--firmware", std::string(KORVANA_PLANTED_DIR) + "/misuse.elf",
                              "--replay", (dir / "fault.rec").string(), "--fast", "--quiet"});
    EXPECT_EQ(replayed.wait(30s), 1);
    EXPECT_NE(replayed.error_output().find("the board stopped: lock-up"), std::string::npos)
        << replayed.error_output();
}

TEST_F(UsbipRecord, DamagedRecordsAndSnapshotsOfTheOtherHostAreRefused)
{
    SimProcess sim(dir, run("a.sock", {"--duration", "0.5", "--record", (dir / "run.rec").string(),
                                       "--snapshot", (dir / "end.snap").string()}));
    ASSERT_EQ(sim.wait(60s), 0) << sim.error_output();
    SimProcess local(dir, {"run", "--firmware", desk_test::firmware_image(), "--port",
                           (dir / "port").string(), "--fast", "--quiet", "--duration", "0.5",
                           "--snapshot", (dir / "local.snap").string()});
    ASSERT_EQ(local.wait(60s), 0) << local.error_output();

    // A record whose chunks are whole but whose submit is no command.
    auto rec = file(dir / "run.rec");
    std::uint64_t flash = 0; // the header's image hash
    std::memcpy(&flash, rec.data() + 12, sizeof flash);
    {
        sim::desk::record::Start start;
        start.usbip = true;
        sim::desk::record::Writer w(flash, start, dir / "bad.rec");
        w.add({sim::desk::record::Tag::UsbipSubmit, 0, 0, {1, 2, 3}, std::nullopt});
        w.finish({});
    }
    rec[rec.size() / 2] ^= 0x10;
    std::ofstream(dir / "flipped.rec", std::ios::binary)
        .write(reinterpret_cast<const char*>(rec.data()), std::streamsize(rec.size()));

    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {replay("flipped.rec", {}), "damaged"},
        {replay("bad.rec", {}), "the record is damaged (a USB/IP submit that is none)"},
        {run("b.sock", {"--from", (dir / "local.snap").string(), "--duration", "1"}),
         "the snapshot is of a board with the built-in USB host"},
        {{"run", "--firmware", desk_test::firmware_image(), "--port", (dir / "port").string(),
          "--fast", "--quiet", "--from", (dir / "end.snap").string(), "--duration", "1"},
         "the snapshot is of a board served over USB/IP: go on from it with --usbip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        SimProcess refused(dir, c.args);
        EXPECT_EQ(refused.wait(30s), 1);
        const std::string error = refused.error_output();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
}

} // namespace
