// The GDB server with Debian's gdb-multiarch as the client, on the real image, and the
// protocol's answers to a client that sends rubbish.
#include "instrument_clients.h"

#include "sim/gdb/gdb_server.h"
#include "sim/gdb/rsp.h"
#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "sim/core/line_table.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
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

// gdb-multiarch in batch mode on `script` while the board runs; its output. Fails the test
// when it does not finish in time or exits non-zero.
std::string run_gdb(DebuggedBoard& rig, const fs::path& script, const std::string& name)
{
    ChildProcess gdb({KORVANA_GDB, "-nx", "-batch", "-x", script.string(), KORVANA_ELF},
                     scratch(name).string());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!gdb.poll() && std::chrono::steady_clock::now() < deadline)
        rig.pass();
    const std::string out = gdb.output();
    if (!gdb.poll()) {
        ADD_FAILURE() << "gdb did not finish:\n" << out;
        return out;
    }
    EXPECT_EQ(WEXITSTATUS(*gdb.poll()), 0) << out;
    return out;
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
    const std::string out = run_gdb(rig, script, "gdb.out");
    EXPECT_FALSE(rig.board.halted()) << rig.board.halt_report();

    // Stopped at the entry with the input buffer (in SRAM) in r0, one instruction further on.
    const std::uint32_t fct = rig.board.address_of("FCT_fixed") & ~1u;
    EXPECT_NE(out.find("Breakpoint 1, FCT_fixed () at "), std::string::npos) << out;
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

// gdb with the image's DWARF and nothing set: the source, typed prints, a break point on a
// source line of the USB stack reached from its interrupt, the backtrace through the exception
// frame to main, finish, up and down; then monitor reset, and a load of an image built with
// another USB product ID, which the host enumerates after the next reset.
TEST(GdbClient, SourceLevelSessionThenResetAndLoadAnotherImage)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    DebuggedBoard rig;
    const auto lines = sim::LineTable::load(KORVANA_ELF);
    const auto at = lines.at(rig.board.address_of("USB_EndPoint0") & ~1u);
    ASSERT_TRUE(at);
    ASSERT_TRUE(lines.files()[static_cast<std::size_t>(at.file)].ends_with("usbcore.cpp"));
    const std::string other = std::string(KORVANA_VARIANTS) + "/other_product/Korvana.elf";
    const auto script = scratch("source.gdb");
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, R"(set pagination off
set confirm off
target remote 127.0.0.1:%u
list FCT_fixed
break usbcore.cpp:%u
continue
bt
p VolCur
whatis VolCur
p/x (*(SYSCON_Type *)0x40048000).SYSAHBCLKCTRL
info locals
up
down
finish
printf "FINISHED pc=%%#x\n", $pc
delete
monitor status
monitor reset
maintenance flush register-cache
printf "RESET pc=%%#x\n", $pc
load %s
monitor reset
detach
)",
                     rig.server.address().port, at.line, other.c_str());
        std::fclose(f);
    }
    const std::string out = run_gdb(rig, script, "source.out");

    // The generated transform's lines, a typed variable and a register block's field.
    EXPECT_NE(out.find("FCT_LINE("), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$1 = \d+\n)"))) << out;
    EXPECT_NE(out.find("type = uint16_t"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$2 = 0x[0-9a-f]+\n)"))) << out;
    // From the handler's callee through the exception frame to main, with files and lines.
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(#0  USB_EndPoint0 \([^)]*\) at \S*usbcore\.cpp:\d+)")))
        << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(#\d  USB_IRQHandler \(\) at \S*usbhw\.cpp:\d+)")))
        << out;
    EXPECT_NE(out.find("<signal handler called>"), std::string::npos) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(#\d+  [^\n]*main \(\) at \S*usbdmain\.cpp:\d+)")))
        << out;
    // finish: back in the handler (its callee inlined into it) after the call.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(FINISHED pc=0x([0-9a-f]+))"))) << out;
    const auto irq = *rig.board.image().symbol("USB_IRQHandler");
    const auto finished = std::stoul(m[1], nullptr, 16);
    EXPECT_GT(finished, irq.value & ~1u);
    EXPECT_LT(finished, (irq.value & ~1u) + irq.size);
    EXPECT_NE(out.find("board reset"), std::string::npos) << out;
    char reset[64];
    std::snprintf(reset, sizeof reset, "RESET pc=%#x",
                  sim::ElfImage::load(KORVANA_ELF).entry() & ~1u);
    EXPECT_NE(out.find(reset), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer rate"), std::string::npos) << out; // the load's summary

    // Flash holds the other image now, byte for byte.
    const auto loaded = sim::ElfImage::load(other);
    for (const auto& segment : loaded.segments()) {
        if (segment.address >= sim::Board::kFlashSize || segment.bytes.empty()) continue;
        std::vector<std::uint8_t> flash(segment.bytes.size());
        rig.board.debug_read(segment.address, flash.data(), flash.size());
        EXPECT_EQ(flash, segment.bytes) << "segment at " << segment.address;
    }
    // Detached after the reset, the board runs the loaded image: the device leaves the bus
    // and comes back, and the host enumerates the other product.
    auto product = [&] {
        const auto& d = rig.host.descriptors().device;
        return d.size() >= 12 ? d[10] | d[11] << 8 : -1;
    };
    const double until = rig.board.seconds() + 5;
    while ((rig.host.state() != sim::UsbHost::State::Configured || product() != 0x00F1) &&
           rig.board.seconds() < until && !rig.board.halted())
        rig.pass();
    EXPECT_EQ(product(), 0x00F1) << rig.host.failure() << rig.board.halt_report();
    EXPECT_EQ(rig.host.state(), sim::UsbHost::State::Configured);
    if (!HasFailure()) fs::remove_all(script.parent_path());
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

// A raw client's session with the board held: packets and the stops that end a continue.
struct RawSession {
    DebuggedBoard rig;
    RawClient client{rig.server.address().port};

    RawSession() { packet("qC"); }
    std::string exchange(const std::string& bytes)
    {
        client.send(bytes);
        std::string reply;
        for (int i = 0; i < 20; ++i) {
            rig.server.poll(2);
            reply += client.receive();
        }
        return reply;
    }
    // The reply to one packet, without its acknowledgement.
    std::string packet(const std::string& payload)
    {
        std::string reply = exchange(sim::gdb::frame(payload));
        return reply.starts_with("+") ? reply.substr(1) : reply;
    }
    // Continues; the stop reply, or "" when the board ran `seconds` of board time without one
    // (then it is interrupted).
    std::string run_to_stop(double seconds)
    {
        client.send(sim::gdb::frame("c"));
        std::string got;
        const double until = rig.board.seconds() + seconds;
        const auto deadline = std::chrono::steady_clock::now() + 30s; // a board that stays halted
        while (got.find("#") == std::string::npos || got.find("$T") == std::string::npos) {
            if (rig.board.seconds() >= until || std::chrono::steady_clock::now() > deadline) {
                exchange("\x03");
                return "";
            }
            rig.pass();
            got += client.receive();
        }
        return got.substr(got.find("$T"));
    }
    std::uint32_t pc() { return sim::gdb::parse_hex(le_word(packet("pf"))).value_or(0); }
    static std::string le_word(const std::string& framed)
    {
        const std::string hex = framed.substr(1, 8); // "$xxxxxxxx#cs", little-endian bytes
        std::string be;
        for (int i = 3; i >= 0; --i)
            be += hex.substr(static_cast<std::size_t>(2 * i), 2);
        return be;
    }
};

TEST(GdbServer, RubbishGetsTheProtocolsAnswersAndTheBoardRunsOn)
{
    RawSession session; // the connection is taken, the board halts
    auto& rig = session.rig;
    auto exchange = [&](const std::string& bytes) { return session.exchange(bytes); };
    EXPECT_TRUE(rig.server.holding());
    using sim::gdb::frame;
    struct Case {
        std::string sent, reply;
    } cases[] = {
        {"$g#00", "-"},                                      // wrong checksum
        {frame("qNoSuchThing"), "+" + frame("")},            // unknown: empty answer
        {frame("m fffff000,4"), "+" + frame("E01")},         // malformed address
        {frame("mfffff000,4"), "+" + frame("E01")},          // no memory there
        {frame("m0,100000"), "+" + frame("E01")},            // more than a packet holds
        {frame("M10000000,2:zz"), "+" + frame("E01")},       // not hex
        {frame("M0,4:00000000"), "+" + frame("E01")},        // flash is read-only
        {frame("me000e204,4"), "+" + frame("00000000")},     // a reserved word of a block reads 0
        {frame("Me000e204,4:01000000"), "+" + frame("E01")}, // and takes no write
        {frame("m30000000,4"), "+" + frame("E01")},          // no block there
        {frame("p99"), "+" + frame("E01")},                  // no such register
        {frame("Z2,10000000,0"), "+" + frame("E01")},        // a watchpoint of no bytes
        {frame("Z9,0,2"), "+" + frame("")},                  // no such kind of point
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

TEST(GdbServer, BreakPointsAtOneAddressAreCountedSoRemovingOneLeavesTheOthers)
{
    RawSession s;
    const std::uint32_t fct = s.rig.board.address_of("FCT_fixed") & ~1u;
    char text[64];
    auto point = [&](char z, char kind, std::uint32_t at) {
        std::snprintf(text, sizeof text, "%c%c,%x,2", z, kind, at);
        return s.packet(text);
    };
    using sim::gdb::frame;
    for (auto [kind, at] : {std::pair{'0', fct}, {'1', fct}, {'0', fct | 1}})
        ASSERT_EQ(point('Z', kind, at), frame("OK"));
    // Each removal leaves the others; only the last one's removal lets FCT_fixed run freely.
    for (auto [kind, at] : {std::pair{'0', fct}, {'1', fct}}) {
        ASSERT_EQ(point('z', kind, at), frame("OK"));
        const std::string stop = s.run_to_stop(1.0);
        EXPECT_TRUE(stop.starts_with("$T05")) << kind << " " << stop;
        EXPECT_EQ(s.pc(), fct);
        s.packet("s"); // off the break point
    }
    ASSERT_EQ(point('z', '0', fct | 1), frame("OK"));
    EXPECT_EQ(s.run_to_stop(0.2), ""); // FCT_fixed runs about 6 times meanwhile
    EXPECT_FALSE(s.rig.board.halted());
}

TEST(GdbServer, AFaultUnderTheDebuggerIsAStopWithRegistersAndMemoryReadable)
{
    RawSession s;
    using sim::gdb::frame;
    // A stack pointer that points at nothing: the next push faults. The debugger sees the
    // fault before its handler runs (SIGBUS), with the board as it was.
    ASSERT_EQ(s.packet("Pd=00000030"), frame("OK")); // sp = 0x30000000
    std::string stop = s.run_to_stop(1.0);
    EXPECT_TRUE(stop.starts_with("$T0a")) << stop;
    EXPECT_EQ(s.packet("pd"), frame("00000030"));
    EXPECT_EQ(s.packet("m10000000,4").size(), 12u) << "SRAM readable";
    // Going on enters the hard fault handler, which cannot stack its frame there: the core
    // locks up, the board halts and says so (SIGSEGV), its registers and memory still there.
    stop = s.run_to_stop(1.0);
    EXPECT_TRUE(stop.starts_with("$T0b")) << stop;
    EXPECT_TRUE(s.rig.board.halted());
    EXPECT_TRUE(s.rig.server.holding());
    EXPECT_EQ(s.packet("pd").size(), 12u);
    EXPECT_EQ(s.packet("m10000000,4").size(), 12u);
    // The halted board goes nowhere: a continue or a step stops again at once.
    EXPECT_TRUE(s.exchange(frame("c")).find("$T0b") != std::string::npos);
    EXPECT_TRUE(s.packet("s").starts_with("$T0b"));
    const std::string status = s.packet("qRcmd," + sim::gdb::to_hex(std::string_view("status")));
    EXPECT_NE(status, frame(""));
}

} // namespace

namespace {

// `korvana-sim run` held at the reset vector for GDB, and a gdb-multiarch batch session on it.
class HeldRun {
public:
    // `more`: the run's options after its own; `input`: its standard input.
    explicit HeldRun(std::vector<std::string> more = {"--audio", "tone:1000"},
                     const std::string& input = "/dev/null")
        : run_(arguments(std::move(more)), scratch("run.out").string(), true, input)
    {
        const std::regex listening(R"(gdb: target remote 127\.0\.0\.1:(\d+) \(board held)");
        std::smatch m;
        std::string text;
        for (int i = 0; i < 500 && !std::regex_search(text, m, listening); ++i) {
            std::this_thread::sleep_for(10ms);
            text = run_.output();
        }
        if (std::regex_search(text, m, listening)) port_ = m[1];
    }
    bool listening() const { return !port_.empty(); }
    // gdb's exit code and output for the commands after its connection.
    std::pair<int, std::string> gdb(const std::string& commands)
    {
        const auto script = scratch("run.gdb");
        std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:"
                              << port_ << "\n"
                              << commands;
        return run_program({KORVANA_GDB, "-nx", "-batch", "-x", script.string(), KORVANA_ELF},
                           scratch("g.out"));
    }
    ChildProcess& run() { return run_; }
    // What the last session's monitor commands printed (gdb writes it to standard error).
    static std::string monitor_output()
    {
        std::stringstream text;
        text << std::ifstream(scratch("g.out.err")).rdbuf();
        return text.str();
    }

private:
    // With the built-in host the run goes fast and has its port at "tty".
    static std::vector<std::string> arguments(std::vector<std::string> more)
    {
        std::vector<std::string> a{KORVANA_SIM, "run",        "--no-rolling-record", "--gdb",
                                   "0",         "--gdb-wait", "--firmware",          KORVANA_ELF};
        if (std::find(more.begin(), more.end(), "--usbip") == more.end())
            a.insert(a.end(), {"--fast", "--port", scratch("tty").string()});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    ChildProcess run_;
    std::string port_;
};

// As a user starts it: held at the reset vector, to a break point, then killed.
TEST(GdbRun, TheRunHeldAtResetStopsAtABreakPointAndEndsOnKill)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    HeldRun held;
    ASSERT_TRUE(held.listening()) << held.run().output();
    const auto [code, out] =
        held.gdb("printf \"RESET pc=%#x\\n\", $pc\nbreak *FCT_fixed\ncontinue\n"
                 "printf \"BREAK pc=%#x\\n\", $pc\nkill\n");
    EXPECT_EQ(code, 0) << out;
    const sim::ElfImage image = sim::ElfImage::load(KORVANA_ELF);
    char expected[64];
    std::snprintf(expected, sizeof expected, "RESET pc=%#x", image.entry() & ~1u);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    std::snprintf(expected, sizeof expected, "BREAK pc=%#x",
                  image.symbol("FCT_fixed")->value & ~1u);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0);
    EXPECT_NE(held.run().output().find("gdb: kill; the run ends"), std::string::npos)
        << held.run().output();
}

// A stack pointer set from GDB that points at nothing: the fault stops the board before its
// handler (SIGBUS), entering the handler then locks the core up (SIGSEGV), and the run goes on
// held, registers and memory readable, until GDB ends it.
TEST(GdbRun, AFaultUnderGdbIsAStopAndNotTheEndOfTheRun)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    HeldRun held;
    ASSERT_TRUE(held.listening()) << held.run().output();
    const auto [code, out] = held.gdb("set $sp = 0x30000000\ncontinue\ncontinue\n"
                                      "printf \"SP %#x\\n\", $sp\nx/1xw 0x10000000\n"
                                      "monitor status\nkill\n");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Program received signal SIGBUS"), std::string::npos) << out;
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("SP 0x30000000"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(0x10000000 <\w+>:\s+0x[0-9a-f]{8})"))) << out;
    // What monitor prints goes to gdb's standard error.
    const std::string monitor = HeldRun::monitor_output();
    EXPECT_NE(monitor.find("board halted at pc"), std::string::npos) << monitor;
    EXPECT_NE(monitor.find("lock-up"), std::string::npos) << monitor;
    EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0) << held.run().output();
    EXPECT_EQ(held.run().output().find("the board stopped"), std::string::npos)
        << held.run().output();
}

// Back through the kept stops of a desk run: stepped into an interrupt and back out of its
// entry, and from a second watched write back to the first.
TEST(GdbRun, ReverseStepiLeavesAnInterruptEntryAndReverseContinueFindsTheWatchedWrite)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    HeldRun held;
    ASSERT_TRUE(held.listening()) << held.run().output();
    const std::string snapshot = scratch("first.snap").string();
    const auto [code, out] = held.gdb(
        // Past the enumeration, then step until an interrupt is entered.
        "break *FCT_fixed\ncontinue 20\ndelete\nset $before = $pc\n"
        "while ($xpsr & 0x3f) == 0\n set $before = $pc\n stepi\nend\n"
        "printf \"ENTERED ipsr=%d\\n\", $xpsr & 0x3f\nreverse-stepi\n"
        "printf \"BACK pc=%#x ipsr=%d before=%#x\\n\", $pc, $xpsr & 0x3f, $before\n"
        // Two writes of the ring's index, then back to the first.
        "watch *(unsigned short *)&DataIn\ncontinue\n"
        "printf \"FIRST %u pc=%#x\\n\", *(unsigned short *)&DataIn, $pc\n"
        // The run's own firmware image is not a place to save to.
        "monitor save " KORVANA_ELF "\n"
        "monitor save " +
        snapshot +
        "\ncontinue\n"
        "printf \"SECOND %u\\n\", *(unsigned short *)&DataIn\nreverse-continue\n"
        "printf \"AGAIN %u pc=%#x\\n\", *(unsigned short *)&DataIn, $pc\n"
        // Forward again the same way; then the snapshot of the first write.
        "continue\nprintf \"FORWARD %u\\n\", *(unsigned short *)&DataIn\n"
        "delete\nmonitor load " +
        snapshot +
        "\nmaint flush register-cache\n"
        "printf \"LOADED %u pc=%#x\\n\", *(unsigned short *)&DataIn, $pc\nkill\n");
    EXPECT_EQ(code, 0) << out;
    std::smatch entered, back, first, second, again;
    ASSERT_TRUE(std::regex_search(out, entered, std::regex(R"(ENTERED ipsr=(\d+))"))) << out;
    EXPECT_GE(std::stoi(entered[1]), 16) << out;
    ASSERT_TRUE(
        std::regex_search(out, back, std::regex(R"(BACK pc=(\w+) ipsr=(\d+) before=(\w+))")))
        << out;
    EXPECT_EQ(back[2], "0") << out;     // thread mode again,
    EXPECT_EQ(back[1], back[3]) << out; // at the instruction the interrupt came before
    ASSERT_TRUE(std::regex_search(out, first, std::regex(R"(FIRST (\d+) pc=(\w+))"))) << out;
    ASSERT_TRUE(std::regex_search(out, second, std::regex(R"(SECOND (\d+))"))) << out;
    ASSERT_TRUE(std::regex_search(out, again, std::regex(R"(AGAIN (\d+) pc=(\w+))"))) << out;
    EXPECT_NE(first[1], second[1]) << out;
    EXPECT_EQ(again[1], first[1]) << out;
    // Re-executed to where the watchpoint fired on the first write: going forward, gdb had
    // stepped once more from there to see the value change.
    const auto again_pc = std::stoul(again[2], nullptr, 16),
               first_pc = std::stoul(first[2], nullptr, 16);
    EXPECT_LT(again_pc, first_pc) << out;
    EXPECT_LE(first_pc - again_pc, 4u) << out;
    std::smatch forward, loaded;
    ASSERT_TRUE(std::regex_search(out, forward, std::regex(R"(FORWARD (\d+))"))) << out;
    EXPECT_EQ(forward[1], second[1]) << out;
    ASSERT_TRUE(std::regex_search(out, loaded, std::regex(R"(LOADED (\d+) pc=(\w+))"))) << out;
    EXPECT_EQ(loaded[1], first[1]) << out;
    EXPECT_EQ(loaded[2], first[2]) << out;
    const std::string monitor = HeldRun::monitor_output();
    EXPECT_NE(monitor.find("is the firmware image: it would be overwritten"), std::string::npos)
        << monitor;
    EXPECT_NO_THROW(sim::ElfImage::load(KORVANA_ELF));
    EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0);
}

// Back past what GDB saw, by re-executing from the run's checkpoints: to the last watched write
// of a long continue with no watchpoint set, out of an interrupt entry the client never stepped
// into, and forward again to the same state.
TEST(GdbRun, ReverseExecutionReachesStatesTheClientNeverSaw)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    HeldRun held;
    ASSERT_TRUE(held.listening()) << held.run().output();
    const auto [code, out] = held.gdb(
        // Streaming by now; then some 0.1 s of board time with the watchpoint not yet set.
        "break *USB_IRQHandler\nignore $bpnum 1500\ncontinue\ndelete\n"
        "set $then = *(unsigned short *)&DataIn\n"
        "watch *(unsigned short *)&DataIn\nreverse-continue\n"
        "printf \"WRITE %u pc=%#x\\n\", *(unsigned short *)&DataIn, $pc\n"
        "printf \"THEN %u\\n\", $then\ndelete\n"
        // Into the USB interrupt, then out of its entry and in again.
        "break *USB_IRQHandler\ncontinue\ndelete\n"
        "printf \"IN pc=%#x ipsr=%d sp=%#x lr=%#x\\n\", $pc, $xpsr & 0x3f, $sp, $lr\n"
        "reverse-stepi\nprintf \"OUT pc=%#x ipsr=%d\\n\", $pc, $xpsr & 0x3f\nstepi\n"
        "printf \"IN pc=%#x ipsr=%d sp=%#x lr=%#x\\n\", $pc, $xpsr & 0x3f, $sp, $lr\n"
        // No hit before the oldest checkpoint: the beginning of what is kept.
        "watch *(unsigned int *)0x100\nreverse-continue\nkill\n");
    EXPECT_EQ(code, 0) << out;
    // Stopped before the last write: GDB shows it undone.
    std::smatch write, then, change, out_of;
    ASSERT_TRUE(std::regex_search(out, write, std::regex(R"(WRITE (\d+) pc=(\w+))"))) << out;
    ASSERT_TRUE(std::regex_search(out, then, std::regex(R"(THEN (\d+))"))) << out;
    ASSERT_TRUE(
        std::regex_search(out, change, std::regex(R"(Old value = (\d+)\nNew value = (\d+))")))
        << out;
    EXPECT_EQ(change[1], then[1]) << out;
    EXPECT_EQ(change[2], write[1]) << out;
    EXPECT_NE(write[1], then[1]) << out;
    const std::regex in(R"(IN pc=\w+ ipsr=\d+ sp=\w+ lr=\w+)");
    std::vector<std::string> ins;
    for (auto m = std::sregex_iterator(out.begin(), out.end(), in); m != std::sregex_iterator();
         ++m)
        ins.push_back(m->str());
    ASSERT_EQ(ins.size(), 2u) << out;
    EXPECT_EQ(ins[0], ins[1]) << out;
    // Before the entry: the code it interrupted (a handler it was chained to, or thread mode).
    ASSERT_TRUE(std::regex_search(out, out_of, std::regex(R"(OUT pc=(\w+) ipsr=(\d+))"))) << out;
    EXPECT_NE(out_of[1], "0x242c") << out;
    EXPECT_NE(out_of[2], "38") << out;
    EXPECT_NE(out.find("No more reverse-execution history"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0);
}

// Back across inputs that came from outside after the last checkpoint: a UART byte written
// while the board was held, and the samples of a live sound. Re-executed with them, the step
// back from the handler's entry lands before it, and stepping forward again gives the entry
// exactly as the run had it: registers, board cycle and the sound ring.
TEST(GdbRun, ReverseStepiAcrossInputsFromOutsideLandsOnTheForwardRunsState)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    {
        std::ofstream raw(scratch("ramp.raw"), std::ios::binary);
        for (int i = 0; i < 3 * 32000; ++i) // a live input of a ramp, three seconds of it
            raw.put(char(i * 7 & 0xFF)).put(char((i >> 5) & 0x0F));
    }
    const std::string uart = scratch("uart").string();
    // Past the enumeration first (the USB interrupt comes every millisecond).
    const std::string streaming = "break *USB_IRQHandler\nignore $bpnum 1500\ncontinue\ndelete\n";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input, to_handler;
    } cases[] = {
        {"a UART byte",
         {"--audio", "tone:1000", "--uart", uart},
         "/dev/null",
         streaming + "shell printf 'U' > " + uart + "\nbreak *UART_IRQHandler\ncontinue\ndelete\n"},
        {"a live sound",
         {"--audio", "-"},
         scratch("ramp.raw").string(),
         streaming + "break *USB_IRQHandler\ncontinue\ndelete\n"},
    };
    // A user command: `state IN` prints the registers, the cycle (monitor status) and the ring.
    const std::string state =
        "define state\necho $arg0\nprintf \" pc=%#x ipsr=%d sp=%#x lr=%#x r0=%#x r1=%#x "
        "r2=%#x r3=%#x r12=%#x xpsr=%#x\\n\", $pc, $xpsr & 0x3f, $sp, $lr, $r0, $r1, $r2, $r3, "
        "$r12, $xpsr\nmonitor status\necho $arg0\nprintf \" ring %x %x %x %x\\n\", "
        "*(unsigned *)&DataBuf[0], *(unsigned *)&DataBuf[64], *(unsigned *)&DataBuf[128], "
        "*(unsigned *)&DataBuf[192]\nend\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldRun held(c.options, c.input);
        ASSERT_TRUE(held.listening()) << held.run().output();
        const auto [code, out] = held.gdb(state + c.to_handler +
                                          "state IN\nreverse-stepi\nstate OUT\nstepi\n"
                                          "state IN\nkill\n");
        EXPECT_EQ(code, 0) << out;
        std::vector<std::string> ins, rings;
        const std::regex in(R"(IN pc=\w+ [^\n]*)"), ring(R"((IN|OUT) ring [^\n]*)");
        for (auto m = std::sregex_iterator(out.begin(), out.end(), in); m != std::sregex_iterator();
             ++m)
            ins.push_back(m->str());
        for (auto m = std::sregex_iterator(out.begin(), out.end(), ring);
             m != std::sregex_iterator(); ++m)
            rings.push_back(m->str().substr(m->str().find(" ring")));
        ASSERT_EQ(ins.size(), 2u) << out;
        EXPECT_EQ(ins[0], ins[1]) << out;
        ASSERT_EQ(rings.size(), 3u) << out;
        EXPECT_EQ(rings[0], rings[1]) << out; // the entry does not touch the ring
        EXPECT_EQ(rings[0], rings[2]) << out;
        std::smatch entry, before;
        ASSERT_TRUE(std::regex_search(out, entry, std::regex(R"(IN pc=\w+ ipsr=(\d+))"))) << out;
        ASSERT_TRUE(std::regex_search(out, before, std::regex(R"(OUT pc=\w+ ipsr=(\d+))"))) << out;
        EXPECT_NE(before[1], entry[1]) << out; // before the entry, not at another one
        // The board cycles of the three stops, from monitor status (gdb's standard error).
        const std::string text = HeldRun::monitor_output();
        std::vector<std::string> cycles;
        const std::regex cycle(R"(cycle (\d+),)");
        for (auto m = std::sregex_iterator(text.begin(), text.end(), cycle);
             m != std::sregex_iterator(); ++m)
            cycles.push_back((*m)[1]);
        ASSERT_EQ(cycles.size(), 3u) << text;
        EXPECT_EQ(cycles[0], cycles[2]) << text;
        EXPECT_LT(std::stoull(cycles[1]), std::stoull(cycles[0])) << text;
        EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0);
        EXPECT_EQ(held.run().output().find("re-execution left the run"), std::string::npos)
            << held.run().output();
    }
}

// The instruments of a run that went back and forward again are those of the same run without
// it: the capture, the profile and the coverage byte for byte, the board's totals with the
// port bytes handed on and their hash, and the run's counters, since the stretch run twice is
// left out.
TEST(GdbRun, GoingBackAndForwardAgainLeavesTheInstrumentsAsTheRunWithoutIt)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const auto files = [](const std::string& run) {
        std::vector<std::string> options{"--audio", "tone:1000", "--duration", "2"};
        for (const char* o : {"capture", "profile", "coverage", "record"}) {
            options.push_back(std::string("--") + o);
            options.push_back(scratch(run + "." + o).string());
        }
        return options;
    };
    const auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string to_first = "break *FCT_fixed\ncontinue 30\ncontinue\n";
    const struct {
        const char* name;
        std::string commands;
    } runs[] = {
        {"straight", to_first + "delete\ndetach\n"},
        {"back", to_first + "reverse-continue\ncontinue\ndelete\ndetach\n"},
    };
    std::vector<std::string> totals;
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        HeldRun held(files(r.name));
        ASSERT_TRUE(held.listening()) << held.run().output();
        // A program holds the port open, so that the host reads it.
        const int tty = ::open(scratch("tty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(tty, 0);
        termios raw{};
        ::tcgetattr(tty, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(tty, TCSANOW, &raw);
        const auto [code, out] = held.gdb(r.commands);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.find("No more reverse-execution history"), std::string::npos) << out;
        EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0) << held.run().output();
        ::close(tty);
        // The board's totals from the record's end, and the counters of the run's summary.
        std::smatch end, counters;
        const std::string text = held.run().output();
        EXPECT_TRUE(std::regex_search(text, end, std::regex(R"(record written: \d+ bytes; (.*))")))
            << text;
        EXPECT_TRUE(std::regex_search(text, counters, std::regex(R"(USB \w+; frames: (.*))")))
            << text;
        totals.push_back(end[1].str() + " / " + counters[1].str());
    }
    EXPECT_EQ(totals[0], totals[1]);
    EXPECT_EQ(totals[0].find(" 0 port bytes"), std::string::npos) << totals[0];
    for (const char* o : {"capture", "profile", "coverage"}) {
        SCOPED_TRACE(o);
        const std::string straight = contents(scratch(std::string("straight.") + o));
        EXPECT_GT(straight.size(), 1000u);
        EXPECT_TRUE(straight == contents(scratch(std::string("back.") + o)));
    }
}

// A change made from GDB back in the run starts another run from there: no checkpoint is left
// to re-execute from, the run says so, and it goes on with the change.
TEST(GdbRun, AChangeMadeBackInTheRunStartsAnotherRun)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    HeldRun held;
    ASSERT_TRUE(held.listening()) << held.run().output();
    const auto [code, out] = held.gdb(
        "break *FCT_fixed\ncontinue 20\ncontinue\nreverse-continue\nset var VolCur = 0x1234\n"
        "monitor history\ncontinue\nprintf \"VOLUME %#x\\n\", VolCur\nkill\n");
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("VOLUME 0x1234"), std::string::npos) << out;
    const std::string monitor = HeldRun::monitor_output();
    EXPECT_NE(monitor.find("0 checkpoints"), std::string::npos) << monitor;
    EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0);
    EXPECT_NE(held.run().output().find("the debugger changed the board at board time "),
              std::string::npos)
        << held.run().output();
}

// What a program on the virtual COM port reads, from its opening until the run closes it.
class PortReader {
public:
    explicit PortReader(const fs::path& link)
    {
        for (int i = 0; i < 500 && fd_ < 0; ++i) {
            fd_ = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
        thread_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) < 0 || (p.revents & (POLLHUP | POLLERR))) return;
                if (stop_) return;
                if (!(p.revents & POLLIN)) continue;
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n <= 0) return;
                bytes_ += static_cast<std::size_t>(n);
            }
        });
    }
    ~PortReader()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    std::size_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record made while GDB stopped the board at break points and a watchpoint (each ending a
// run of the board sooner than asked) and stepped it while held replays to the same cycles,
// port bytes or USB/IP replies, and capture: with the built-in host, and served over USB/IP,
// also when GDB took the board back and forward again on the way.
TEST(GdbRun, ARecordOfADebuggedRunReplaysBitForBit)
{
    if (std::string(KORVANA_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string rec = scratch("debugged.rec").string();
    const std::string stepped = "stepi\nstepi\nstepi\n";
    const struct {
        const char* name;
        std::vector<std::string> mode;
        std::string commands;
        bool port;
    } cases[] = {
        {"built-in host",
         {"--audio", "tone:1000"},
         "break *FCT_fixed\ncontinue\ncontinue 3\n" + stepped +
             "continue\ndelete\nwatch *(unsigned short *)&DataIn\ncontinue\ncontinue\n" + stepped +
             "delete\nbreak *FCT_fixed\ncontinue\ncontinue 5\nkill\n",
         true},
        {"USB/IP",
         {"--usbip", "unix:" + scratch("usbip.sock").string()},
         "break *main\ncontinue\n" + stepped + "break GPIOSetBitValue\ncontinue\ncontinue 3000\n" +
             stepped + "continue\nkill\n",
         false},
        // Back and forward again in the middle: the record has the run as it went once.
        {"built-in host, gone back",
         {"--audio", "tone:1000"},
         "break *FCT_fixed\ncontinue 20\n" + stepped +
             "reverse-stepi\nreverse-stepi\ncontinue\ncontinue\nreverse-continue\n"
             "reverse-stepi\n" +
             stepped + "continue 3\n" + stepped + "kill\n",
         true},
        {"USB/IP, gone back",
         {"--usbip", "unix:" + scratch("usbip.sock").string()},
         "break GPIOSetBitValue\ncontinue 3000\n" + stepped +
             "continue\ncontinue\nreverse-continue\nreverse-stepi\n" + stepped + "continue 2\n" +
             stepped + "kill\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(rec);
        std::vector<std::string> mode = c.mode;
        for (std::string more : {"--record", rec.c_str(), "--capture"})
            mode.push_back(more);
        mode.push_back(scratch("live.pcap").string());
        HeldRun held(mode);
        ASSERT_TRUE(held.listening()) << held.run().output();
        std::optional<PortReader> port;
        if (c.port) {
            port.emplace(scratch("tty"));
            ASSERT_TRUE(port->open());
        }
        const auto [code, out] = held.gdb(c.commands);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(WEXITSTATUS(held.run().wait()), 0) << held.run().output();
        const std::string live = held.run().output();
        // Back where asked, and forward again as the run went.
        EXPECT_EQ(out.find("No more reverse-execution history"), std::string::npos) << out;
        EXPECT_EQ(live.find("re-execution left the run"), std::string::npos) << live;
        std::smatch recorded;
        ASSERT_TRUE(std::regex_search(
            live, recorded, std::regex(R"(record written: \d+ bytes; (board time [^\n]*))")))
            << live;
        if (port) {
            port.reset();
            EXPECT_EQ(recorded[1].str().find(", 0 port bytes"), std::string::npos) << live;
        }

        const auto [status, replayed] = run_program(
            {KORVANA_SIM, "run", "--firmware", KORVANA_ELF, "--replay", rec, "--fast", "--capture",
             scratch("replayed.pcap").string(), "--port", scratch("tty2").string()},
            scratch("replay.out"));
        const std::string says = file_text(scratch("replay.out.err")) + replayed;
        EXPECT_EQ(status, 0) << says;
        EXPECT_NE(says.find("the replay matches the record: " + recorded[1].str()),
                  std::string::npos)
            << "recorded: " << recorded[1] << "\n"
            << says;
        EXPECT_TRUE(file_text(scratch("live.pcap")) == file_text(scratch("replayed.pcap")))
            << "the captures differ";
    }
}

} // namespace
