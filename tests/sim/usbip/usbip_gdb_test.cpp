// `korvana-sim run --usbip --gdb` from outside: a USB/IP client attached while a debugger's
// client, speaking the remote protocol, stops the board in the USB handler after a submit,
// steps back over the handler's entry and forward again, and saves and loads the board.
#include "gdb_peer.h"
#include "run_harness.h"
#include "usbip_peer.h"
#include "wait_until.h"

#include "sim/core/elf_image.h"
#include "sim/gdb/rsp.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace usbip_test;
using desk_test::SimProcess;
using desk_test::TempDir;

// A debugger's client on the run's GDB port, with what monitor commands print.
class Debugger : public test_support::GdbPeer {
public:
    using GdbPeer::GdbPeer;
    std::string monitor(const std::string& command)
    {
        const std::string reply = ask("qRcmd," + sim::gdb::to_hex(command));
        if (reply == "OK") return "";
        const auto bytes = sim::gdb::from_hex(reply);
        return bytes ? std::string(bytes->begin(), bytes->end()) : "(" + reply + ")";
    }
    // The board's cycle, from monitor status.
    std::uint64_t cycle()
    {
        std::smatch m;
        const std::string text = monitor("status");
        return std::regex_search(text, m, std::regex(R"(cycle (\d+),)")) ? std::stoull(m[1]) : 0;
    }
    void kill() { send_packet("k"); }
};

class UsbipGdb : public ::testing::Test {
protected:
    UsbipGdb()
        : sim_(dir_, {"run", "--firmware", desk_test::firmware_image(), "--usbip",
                      "unix:" + (dir_ / "s.sock").string(), "--gdb", "0", "--no-rolling-record"})
    {
        const std::regex listening(R"(gdb: target remote 127\.0\.0\.1:(\d+))");
        std::smatch m;
        test_support::wait_until([&] {
            text_ = sim_.error_output() + sim_.output();
            return std::regex_search(text_, m, listening);
        });
        if (std::regex_search(text_, m, listening))
            port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        const auto image = sim::ElfImage::load(desk_test::firmware_image());
        if (auto s = image.symbol("USB_IRQHandler")) handler_ = s->value & ~1u;
    }
    // A client of the served device, attached and configured.
    Peer attached()
    {
        test_support::wait_until([&] { return Peer::unix_socket(dir_ / "s.sock").ok(); });
        Peer p = Peer::unix_socket(dir_ / "s.sock");
        EXPECT_TRUE(p.import() && p.configure()) << sim_.error_output();
        return p;
    }
    // GET_DESCRIPTOR(device).
    static CmdSubmit descriptor() { return Peer::control({0x80, 6, 0, 1, 0, 0, 18, 0}); }
    std::string break_at_handler(bool set)
    {
        char packet[32];
        std::snprintf(packet, sizeof packet, "%c0,%x,2", set ? 'Z' : 'z', handler_);
        return packet;
    }

    TempDir dir_;
    SimProcess sim_;
    std::string text_;
    std::uint16_t port_ = 0;
    std::uint32_t handler_ = 0;
};

// Stopped in the handler after a submit, one instruction back lands before its entry; forward
// again gives the same registers and cycle. Going further back and forward to the furthest
// point re-executes the stretch in which the submit was answered: the client has each reply
// once, a command it sent meanwhile is taken there, and the run goes on.
TEST_F(UsbipGdb, StepsBackOverTheHandlersEntryAfterASubmitAndTheClientHasEachReplyOnce)
{
    ASSERT_NE(port_, 0) << text_;
    ASSERT_NE(handler_, 0u);
    Peer p = attached();
    Debugger gdb(port_);
    ASSERT_TRUE(gdb.ok());
    ASSERT_NE(gdb.ask("?"), ""); // the connection holds the board
    const std::uint32_t first = p.submit(descriptor());
    ASSERT_EQ(gdb.ask(break_at_handler(true)), "OK");
    // The board goes on to the handler a number of times: the submit is answered meanwhile.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(gdb.ask("c").substr(0, 3), "T05") << i << sim_.error_output();
    const std::string in = gdb.ask("g");
    const std::uint64_t in_cycle = gdb.cycle();
    ASSERT_FALSE(in.empty());

    EXPECT_EQ(gdb.ask("bs").substr(0, 3), "T05");
    const std::string before = gdb.ask("g");
    EXPECT_NE(before, in);
    EXPECT_LT(gdb.cycle(), in_cycle);
    const std::string pc = sim::gdb::le_hex(handler_);
    EXPECT_NE(gdb.ask("p0f"), pc); // before the entry, not at it
    EXPECT_EQ(gdb.ask("s").substr(0, 3), "T05");
    EXPECT_EQ(gdb.ask("g"), in);
    EXPECT_EQ(gdb.cycle(), in_cycle);

    // Back over ten hits, then forward to the furthest point and on.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(gdb.ask("bc").substr(0, 3), "T05") << i << sim_.error_output();
    EXPECT_LT(gdb.cycle(), in_cycle);
    // A command sent meanwhile waits for the furthest point: the stretch goes as it went.
    const std::uint32_t second = p.submit(descriptor());
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(gdb.ask("c").substr(0, 3), "T05") << i << sim_.error_output();
    EXPECT_EQ(gdb.ask("g"), in);
    EXPECT_EQ(gdb.cycle(), in_cycle);
    ASSERT_EQ(gdb.ask(break_at_handler(false)), "OK");
    gdb.ask("D"); // detached: the board runs on

    // The first reply once, then the next one: no reply of the stretch run again between
    // (the descriptor was answered within it, before the fourth hit).
    EXPECT_EQ(p.status_of(first), kStatusOk);
    EXPECT_EQ(p.last().data.size(), 18u);
    EXPECT_EQ(p.status_of(second), kStatusOk) << sim_.error_output();
    Debugger again(port_);
    again.kill();
    ASSERT_EQ(sim_.wait(30s), 0) << sim_.error_output();
    EXPECT_EQ(sim_.error_output().find("re-execution left the run"), std::string::npos)
        << sim_.error_output();
}

// monitor save, the board on, monitor load: the board is back at the saved time, the client
// attached is let go as at a disconnect, and a new one attaches the device again.
TEST_F(UsbipGdb, MonitorSaveThenLoadGoesBackAndANewClientAttaches)
{
    ASSERT_NE(port_, 0) << text_;
    Peer p = attached();
    Debugger gdb(port_);
    ASSERT_TRUE(gdb.ok());
    const std::string file = (dir_ / "served.snap").string();
    const std::string saved = gdb.monitor("save " + file);
    EXPECT_NE(saved.find("snapshot written to " + file), std::string::npos) << saved;
    const std::uint64_t at = gdb.cycle();
    ASSERT_EQ(gdb.ask(break_at_handler(true)), "OK");
    ASSERT_EQ(gdb.ask("c").substr(0, 3), "T05");
    ASSERT_EQ(gdb.ask(break_at_handler(false)), "OK");
    EXPECT_GT(gdb.cycle(), at);

    const std::string loaded = gdb.monitor("load " + file);
    EXPECT_NE(loaded.find("loaded " + file), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("stays behind: its 0 URBs in flight are dropped as at a disconnect; "
                          "attach the device again (busid 1-1)"),
              std::string::npos)
        << loaded;
    EXPECT_EQ(gdb.cycle(), at);
    EXPECT_NE(gdb.monitor("load " + (dir_ / "none.snap").string()).find("none.snap"),
              std::string::npos);
    gdb.ask("D");

    EXPECT_TRUE(test_support::wait_until([&] {
        return sim_.error_output().find("1-1 detached: local client") != std::string::npos;
    })) << sim_.error_output();
    Peer next = attached();
    const std::uint32_t seq = next.submit(descriptor());
    EXPECT_EQ(next.status_of(seq), kStatusOk) << sim_.error_output();
    Debugger again(port_);
    again.kill();
    ASSERT_EQ(sim_.wait(30s), 0) << sim_.error_output();
}

} // namespace
