// The GDB server with Debian's gdb-multiarch as the client, on the real image, and the
// protocol's answers to a client that sends rubbish.
#include "instrument_clients.h"

#include "sim/gdb/gdb_server.h"
#include "sim/gdb/rsp.h"
#include "sim/board/board.h"
#include "sim/board/frame_finder.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The board streaming a tone with the port read, and a GDB server on a free port.
struct DebuggedBoard {
    sim::Board board{KORVANA_ELF};
    sim::UsbHost host{board, board.usb()};
    sim::gdb::Server server{board, sim::gdb::Address::parse("127.0.0.1:0"), false};
    SquareWave tone;
    bool streaming = false;
    std::uint16_t volume = 0x1000;
    double next_volume = 0;

    // One pass of a run loop: the server, then 1 ms of board time unless GDB holds it. A
    // volume request every 20 ms of board time, each a new value.
    void pass()
    {
        server.poll(server.holding() ? 5 : 0);
        if (server.holding()) return;
        board.run_for_ns(1'000'000);
        if (!streaming && host.state() == sim::UsbHost::State::Configured) {
            streaming = true;
            host.open_port();
            host.start_audio(tone);
        }
        if (streaming && board.seconds() >= next_volume) {
            next_volume = board.seconds() + 0.02;
            volume = static_cast<std::uint16_t>(volume + 0x0101);
            host.control(
                sim::usb::audio_set(sim::usb::kVolume, 2),
                {static_cast<std::uint8_t>(volume), static_cast<std::uint8_t>(volume >> 8)}, {});
        }
    }

    std::size_t frames() const
    {
        std::size_t n = 0;
        const auto& bytes = host.port_bytes();
        const auto& packets = host.port_packets();
        for (std::size_t i = 0; i + 1 < packets.size(); ++i)
            n += sim::frames::opens_frame(
                std::span(bytes).subspan(packets[i].offset, packets[i].length),
                packets[i + 1].length);
        return n;
    }
};

fs::path scratch(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("korvana-gdb-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

TEST(GdbClient, BreakStepInterruptWatchAndDetachWithGdbMultiarch)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    DebuggedBoard rig;
    const auto script = scratch("session.gdb");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
break *FCT_fixed
continue
info registers r0
stepi
printf "STEPPED pc=%%#x\n", $pc
set *(unsigned int *)0xE000E200 = 0x10000
stepi
printf "HANDLER pc=%%#x ipsr=%%d\n", $pc, $xpsr & 0x3f
while ($xpsr & 0x3f) != 0
  stepi
end
printf "THREAD pc=%%#x ipsr=%%d\n", $pc, $xpsr & 0x3f
delete
watch *(unsigned short *)&VolCur
continue
delete
rwatch *(unsigned short *)&DataIn
continue
delete
printf "PRIMASK %%d\n", $primask
x/2xw 0x40080000
detach
)",
                     rig.server.address().port);
        std::fclose(f);
    }
    ChildProcess gdb({KORVANA_GDB, "-nx", "-batch", "-x", script.string(), KORVANA_ELF},
                     scratch("gdb.out").string());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!gdb.poll() && std::chrono::steady_clock::now() < deadline)
        rig.pass();
    ASSERT_TRUE(gdb.poll()) << "gdb did not finish:\n" << gdb.output();
    const std::string out = gdb.output();
    EXPECT_EQ(WEXITSTATUS(*gdb.poll()), 0) << out;
    EXPECT_FALSE(rig.board.halted()) << rig.board.halt_report();

    // Stopped at the entry with the input buffer (in SRAM) in r0, one instruction further on.
    const std::uint32_t fct = rig.board.address_of("FCT_fixed") & ~1u;
    EXPECT_NE(out.find("Breakpoint 1, 0x"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(r0\s+0x([0-9a-f]+))"))) << out;
    const auto r0 = std::stoul(m[1], nullptr, 16);
    EXPECT_GE(r0, sim::Board::kSram);
    EXPECT_LT(r0, sim::Board::kSram + sim::Board::kSramSize);
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(STEPPED pc=0x([0-9a-f]+))"))) << out;
    EXPECT_GT(std::stoul(m[1], nullptr, 16), fct);

    // A pended timer interrupt: the step enters its handler, and steps lead back out of it.
    const std::uint32_t handler = rig.board.address_of("TIMER16_0_IRQHandler") & ~1u;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(HANDLER pc=0x([0-9a-f]+) ipsr=(\d+))")))
        << out;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), handler);
    EXPECT_EQ(m[2], "32");
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(THREAD pc=0x([0-9a-f]+) ipsr=0)"))) << out;
    const auto back = std::stoul(m[1], nullptr, 16);
    EXPECT_GE(back, fct);
    EXPECT_LT(back, fct + 0x400);

    // The volume request's write, then a read of the ring's write index.
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(
            R"(Hardware watchpoint 2: \*\(unsigned short \*\)&VolCur\s+Old value = \d+\s+New value = \d+)")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(R"(Hardware read watchpoint 3: \*\(unsigned short \*\)&DataIn\s+Value = \d+)")))
        << out;
    EXPECT_NE(out.find("PRIMASK 0"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;

    // Detached: the board runs on and the frames keep coming.
    ASSERT_FALSE(rig.server.holding());
    const std::size_t before = rig.frames();
    const double start = rig.board.seconds();
    while (rig.board.seconds() < start + 1.0 && !rig.board.halted())
        rig.pass();
    EXPECT_GE(rig.frames(), before + 20);
    fs::remove_all(script.parent_path());
}

// A raw client on the server's socket.
class RawClient {
public:
    explicit RawClient(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~RawClient() { ::close(fd_); }
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    std::string receive()
    {
        std::string got;
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, n);
        return got;
    }

private:
    int fd_ = -1;
};

TEST(GdbServer, RubbishGetsTheProtocolsAnswersAndTheBoardRunsOn)
{
    DebuggedBoard rig;
    RawClient client(rig.server.address().port);
    auto exchange = [&](const std::string& bytes) {
        client.send(bytes);
        std::string reply;
        for (int i = 0; i < 20; ++i) {
            rig.server.poll(2);
            reply += client.receive();
        }
        return reply;
    };
    exchange(""); // the connection is taken, the board halts
    EXPECT_TRUE(rig.server.holding());
    using sim::gdb::frame;
    struct Case {
        std::string sent, reply;
    } cases[] = {
        {"$g#00", "-"},                                // wrong checksum
        {frame("qNoSuchThing"), "+" + frame("")},      // unknown: empty answer
        {frame("m fffff000,4"), "+" + frame("E01")},   // malformed address
        {frame("mfffff000,4"), "+" + frame("E01")},    // no memory there
        {frame("m0,100000"), "+" + frame("E01")},      // more than a packet holds
        {frame("M10000000,2:zz"), "+" + frame("E01")}, // not hex
        {frame("M0,4:00000000"), "+" + frame("E01")},  // flash is read-only
        {frame("me000e204,4"), "+" + frame("E01")},    // no register there
        {frame("p99"), "+" + frame("E01")},            // no such register
        {frame("Z2,10000000,0"), "+" + frame("E01")},  // a watchpoint of no bytes
        {frame("Z9,0,2"), "+" + frame("")},            // no such kind of point
        {frame("qXfer:features:read:other.xml:0,10"), "+" + frame("E00")},
        {std::string(20000, 'x') + frame("qC"), "+" + frame("QC1")}, // noise, then a packet
        {"$" + std::string(20000, 'a') + "#00" + frame("qC"), "-+" + frame("QC1")}, // too long
        {frame("m10000000,4").substr(0, 5) + frame("qC"), "-+" + frame("QC1")},     // cut short
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.sent), c.reply) << c.sent.substr(0, 40);
    // The board's strict mode saw no misuse: a debugger's access is not the firmware's.
    EXPECT_TRUE(rig.board.faults().empty()) << rig.board.faults().front();

    // Still whole: continue, Ctrl-C stops it again with SIGINT, the client goes, it runs on.
    EXPECT_EQ(exchange(frame("c")), "+");
    EXPECT_FALSE(rig.server.holding());
    for (int i = 0; i < 50; ++i)
        rig.pass();
    EXPECT_EQ(exchange("\x03"), frame("T02thread:1;"));
    EXPECT_TRUE(rig.server.holding());
    const double at = rig.board.seconds();
    for (int i = 0; i < 20; ++i)
        rig.pass();
    EXPECT_EQ(rig.board.seconds(), at); // held: no board time passes
    EXPECT_FALSE(rig.board.halted());
}

} // namespace

namespace {

// korvana-sim run as a user starts it: held at the reset vector, to a break point, then killed.
TEST(GdbRun, TheRunHeldAtResetStopsAtABreakPointAndEndsOnKill)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const auto log = scratch("run.out");
    ChildProcess run({KORVANA_SIM, "run", "--fast", "--audio", "tone:1000", "--gdb", "0",
                      "--gdb-wait", "--port", scratch("tty").string(), "--firmware", KORVANA_ELF},
                     log.string());
    std::smatch m;
    std::string text;
    const std::regex listening(R"(gdb: target remote 127\.0\.0\.1:(\d+) \(board held)");
    for (int i = 0; i < 500 && !std::regex_search(text, m, listening); ++i) {
        std::this_thread::sleep_for(10ms);
        text = run.output();
    }
    ASSERT_TRUE(std::regex_search(text, m, listening)) << text;
    const auto script = scratch("run.gdb");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "set pagination off\nset confirm off\ntarget remote 127.0.0.1:%s\n"
                     "printf \"RESET pc=%%#x\\n\", $pc\nbreak *FCT_fixed\ncontinue\n"
                     "printf \"BREAK pc=%%#x\\n\", $pc\nkill\n",
                     m[1].str().c_str());
        std::fclose(f);
    }
    const auto [code, out] = run_program(
        {KORVANA_GDB, "-nx", "-batch", "-x", script.string(), KORVANA_ELF}, scratch("g.out"));
    EXPECT_EQ(code, 0) << out;
    const sim::ElfImage image = sim::ElfImage::load(KORVANA_ELF);
    char expected[64];
    std::snprintf(expected, sizeof expected, "RESET pc=%#x", image.entry() & ~1u);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    std::snprintf(expected, sizeof expected, "BREAK pc=%#x",
                  image.symbol("FCT_fixed")->value & ~1u);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(run.wait()), 0);
    EXPECT_NE(run.output().find("gdb: kill; the run ends"), std::string::npos) << run.output();
    if (!HasFailure()) fs::remove_all(script.parent_path());
}

} // namespace
