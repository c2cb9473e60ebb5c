// The run's instruments at their edges, from outside: a capture into a pipe whose reader
// stops, into a named pipe nobody reads, onto a full disk; outputs that would overwrite the
// run's own inputs; the order of the capture's timestamps; and the summary after a debugger
// held the board.
#include "gdb_peer.h"
#include "run_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace desk_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> with_firmware(std::vector<std::string> args)
{
    args.insert(args.end(), {"--firmware", firmware_image()});
    return args;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Record {
    std::uint64_t ns = 0;
    std::uint32_t length = 0;
};

std::uint32_t le32(const std::string& b, std::size_t at)
{
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
        static_cast<unsigned char>(b[at + 2]) << 16 | static_cast<unsigned char>(b[at + 3]) << 24);
}

// The records of a nanosecond pcap file; `whole` is false when it ends inside one.
std::vector<Record> pcap_records(const std::string& b, bool& whole)
{
    std::vector<Record> records;
    whole = b.size() >= 24 && le32(b, 0) == 0xA1B23C4D;
    for (std::size_t at = 24; whole && at < b.size();) {
        if (b.size() - at < 16) {
            whole = false;
            break;
        }
        const Record r{le32(b, at) * 1'000'000'000ull + le32(b, at + 4), le32(b, at + 8)};
        if (b.size() - at - 16 < r.length) {
            whole = false;
            break;
        }
        records.push_back(r);
        at += 16 + r.length;
    }
    return records;
}

// A named pipe at DIR/stdout.txt, where the run's standard output goes, held open for
// reading and never read: a reader that has stopped.
class StalledReader {
public:
    explicit StalledReader(const TempDir& dir)
    {
        const fs::path path = dir / "stdout.txt";
        ::mkfifo(path.c_str(), 0600);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~StalledReader()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Waits until the pipe holds `bytes` unread (true), for up to `limit`.
    bool holds(int bytes, Millis limit)
    {
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            int unread = 0;
            if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread >= bytes) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // What the pipe holds, once its writer has gone.
    std::string drain()
    {
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        return all;
    }

private:
    int fd_ = -1;
};

TEST(Capture, APipeWhoseReaderStopsFreezesNeitherTheBoardNorItsSignals)
{
    struct Case {
        const char* name;
        int signal; // 0: the run ends at its duration
    };
    for (const Case& c : {Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}, Case{"fast", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StalledReader reader(dir);
        ASSERT_TRUE(reader.ok());
        std::vector<std::string> args{"run",     "--capture", "-",      "--capture-sof",
                                      "--audio", "tone:1000", "--port", (dir / "tty").string()};
        if (c.signal == 0) args.insert(args.end(), {"--fast", "--duration", "20"});
        SimProcess sim(dir, with_firmware(args));
        ASSERT_TRUE(reader.holds(60'000, 10s)) << "the capture never filled the pipe\n"
                                               << sim.error_output();
        if (c.signal != 0) {
            std::this_thread::sleep_for(1s); // the board runs on against the full pipe
            sim.signal(c.signal);
        }
        const auto status = sim.wait(c.signal ? 5s : 60s);
        ASSERT_TRUE(status) << "the run did not end\n" << sim.error_output();
        EXPECT_EQ(*status, 0) << sim.error_output();
        const std::string err = sim.error_output();
        if (c.signal != 0) {
            const double speed = sim.summary_speed().value_or(0);
            std::printf("[ figures  ] capture into a stalled pipe, %s: board speed %.2fx\n", c.name,
                        speed);
            EXPECT_GT(speed, 0.5) << err;
        } else {
            EXPECT_NE(err.find("packets left out because standard output did not keep up"),
                      std::string::npos)
                << err;
        }
        // What the reader finds when it reads again: whole records only.
        bool whole = false;
        EXPECT_FALSE(pcap_records(reader.drain(), whole).empty());
        EXPECT_TRUE(whole) << "the pipe holds part of a record";
    }
}

TEST(Capture, ANamedPipeNobodyReadsIsRefusedAtOnce)
{
    TempDir dir;
    const fs::path fifo = dir / "capture.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SimProcess sim(dir, with_firmware({"run", "--capture", fifo.string(), "--port",
                                       (dir / "tty").string(), "--duration", "1"}));
    const auto status = sim.wait(5s);
    ASSERT_TRUE(status) << "blocked in open()";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(sim.error_output().find("no program is reading that named pipe"), std::string::npos)
        << sim.error_output();
}

// The child is limited to `bytes` per file, with SIGXFSZ ignored, so that a write beyond
// fails with EFBIG as a full disk fails with ENOSPC: part of a record taken, then an error.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit low = old_;
        low.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &low);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit old_{};
    void (*previous_)(int) = nullptr;
};

TEST(Capture, AWriteThatFailsEndsTheRunAndLeavesWholeRecords)
{
    TempDir dir;
    const fs::path file = dir / "board.pcap";
    std::optional<int> status;
    std::string err;
    {
        std::optional<SimProcess> sim;
        {
            const FileSizeLimit limit(100'001); // the child inherits it
            sim.emplace(dir, with_firmware({"run", "--capture", file.string(), "--capture-sof",
                                            "--audio", "tone:1000", "--fast", "--duration", "60",
                                            "--port", (dir / "tty").string()}));
        }
        status = sim->wait(30s);
        err = sim->error_output();
    }
    ASSERT_TRUE(status) << err;
    EXPECT_EQ(*status, 1) << err;
    EXPECT_NE(
        err.find("korvana-sim run: the USB capture " + file.string() + " failed: File too large"),
        std::string::npos)
        << err;
    bool whole = false;
    const auto records = pcap_records(read_file(file), whole);
    EXPECT_TRUE(whole) << "the file ends inside a record";
    EXPECT_GT(records.size(), 1000u);

    // Full from the start: refused before the board runs.
    SimProcess full(dir, with_firmware({"run", "--capture", "/dev/full", "--duration", "1",
                                        "--port", (dir / "tty").string()}));
    EXPECT_EQ(full.wait(10s), 1);
    EXPECT_NE(full.error_output().find("No space left on device"), std::string::npos)
        << full.error_output();
}

TEST(Capture, TimestampsFollowTheBusInOrder)
{
    // Sound out, frames in and starts of frame: transactions of several pipes in one frame.
    TempDir dir;
    const fs::path file = dir / "board.pcap", link = dir / "tty";
    SimProcess sim(dir,
                   with_firmware({"run", "--capture", file.string(), "--capture-sof", "--audio",
                                  "tone:1000", "--duration", "2", "--port", link.string()}));
    ASSERT_TRUE(sim.wait_for_link(link)) << sim.error_output();
    SerialPort port(link);
    ASSERT_TRUE(port.is_open());
    port.set_line(B115200);
    std::vector<std::uint8_t> frames;
    port.read_for(10s, frames); // until the run ends and the port goes away
    ASSERT_EQ(sim.wait(10s), 0) << sim.error_output();
    bool whole = false;
    const auto records = pcap_records(read_file(file), whole);
    ASSERT_TRUE(whole);
    ASSERT_GT(records.size(), 6000u);
    // Full speed: 667 ns a byte; a packet starts once the one before has left the wire.
    std::size_t early = 0;
    for (std::size_t i = 1; i < records.size(); ++i)
        early += records[i].ns < records[i - 1].ns + records[i - 1].length * 667u;
    std::printf("[ figures  ] %zu of %zu records stamped before the packet before them ended\n",
                early, records.size());
    EXPECT_EQ(early, 0u);
}

// Outputs that name what the run reads or makes: each is refused with exit 2 before anything
// is written, and the input is left as it was.
TEST(Capture, OutputsThatWouldOverwriteTheRunsInputsAreRefused)
{
    TempDir dir;
    const fs::path image = dir / "fw.elf", sound = dir / "tone.raw", bytes = dir / "bytes.bin";
    fs::copy_file(firmware_image(), image);
    for (const fs::path& p : {sound, bytes})
        std::ofstream(p, std::ios::binary) << std::string(6400, '\x01');
    fs::create_symlink(image, dir / "image-link");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "later.pcap", dir / "later-link"); // dangling: no file yet
    const std::string d = dir / "";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--capture", d + "fw.elf"}, "--capture " + d + "fw.elf is the firmware image"},
        {{"--profile", d + "sub/../fw.elf"}, "is the firmware image"},
        {{"--capture", d + "image-link"}, "is the firmware image"},
        {{"--audio", d + "tone.raw", "--capture", d + "tone.raw"}, "is the sound file (--audio)"},
        {{"--uart-file", d + "bytes.bin", "--profile", d + "bytes.bin"}, "is the UART file"},
        {{"--capture", d + "tty"}, "is the port link (--port)"},
        {{"--uart", d + "uart", "--profile", d + "uart"}, "is the UART link (--uart)"},
        {{"--capture", d + "later.pcap", "--profile", d + "later-link"},
         "--capture and --profile name the same file"},
        {{"--capture", d + "same", "--profile", d + "sub/../same"},
         "--capture and --profile name the same file"},
    };
    const auto image_before = read_file(image);
    for (const Case& c : cases) {
        std::vector<std::string> args{"run",     "--firmware", image.string(), "--port",
                                      d + "tty", "--duration", "0.2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess sim(dir, args);
        const auto status = sim.wait(10s);
        const std::string err = sim.error_output();
        EXPECT_EQ(status, 2) << c.says << "\n" << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    EXPECT_EQ(read_file(image), image_before);
    EXPECT_EQ(read_file(sound), std::string(6400, '\x01'));
    EXPECT_EQ(read_file(bytes), std::string(6400, '\x01'));
    EXPECT_FALSE(fs::exists(dir / "later.pcap"));
}

TEST(Summary, TimeHeldByTheDebuggerIsNotCountedAsSlowness)
{
    TempDir dir;
    SimProcess sim(dir, with_firmware({"run", "--gdb", "0", "--port", (dir / "tty").string()}));
    ASSERT_TRUE(sim.wait_for_link(dir / "tty")) << sim.error_output();
    std::uint16_t port = 0;
    for (const auto until = Clock::now() + 10s; !port && Clock::now() < until;) {
        const std::string err = sim.error_output();
        if (const auto at = err.find("target remote 127.0.0.1:"); at != std::string::npos)
            port = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + 24));
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port, 0) << sim.error_output();
    test_support::GdbPeer gdb(port);
    ASSERT_TRUE(gdb.ok());
    gdb.send_packet("c");
    std::this_thread::sleep_for(1s); // the board runs
    gdb.send_raw("\x03");
    ASSERT_TRUE(gdb.wait_for("$T", 5s)) << "no stop reply";
    std::this_thread::sleep_for(2s); // held by the debugger, then the run ends while held
    gdb.send_packet("k");
    ASSERT_EQ(sim.wait(10s), 0) << sim.error_output();
    const double speed = sim.summary_speed().value_or(0);
    std::printf("[ figures  ] 1 s run, then 2 s held: summary speed %.2fx\n", speed);
    EXPECT_GT(speed, 0.8) << sim.error_output();
    EXPECT_NE(sim.error_output().find("held by the debugger"), std::string::npos)
        << sim.error_output();
}

} // namespace
