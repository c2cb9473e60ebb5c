// Snapshots of the streaming board with its host: a twin loaded from one goes on exactly as
// the original does, and a file that is damaged, cut short, foreign or for another image is
// refused without touching the board.
#include "usb_bench.h"
#include "usb_reference.h"

#include "sim/usbhost/board_snapshot.h"

#include <cstring>
#include <functional>

namespace korvana_test {
namespace {

// A board with its host, streaming noise and reading the port.
struct Rig {
    Rig() : host(board, board.usb()) {}
    sim::BoardSnapshot snapshot() { return {board, host, &noise}; }
    void stream()
    {
        ASSERT_EQ(board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                                  2'000'000'000),
                  sim::Stop::Condition);
        host.read_port(true);
        host.start_audio(noise);
    }
    Bytes sram() { return board.read_bytes(sim::Board::kSram, sim::Board::kSramSize); }

    sim::Board board{KORVANA_ELF};
    sim::UsbHost host;
    NoiseSource noise;
};

TEST(BoardSnapshot, TwinLoadedMidTransferGoesOnAsTheOriginal)
{
    Rig original;
    original.stream();
    original.board.run_for_ms(150);
    // UART bytes on the wire and a bulk OUT write queued: both cross the snapshot.
    original.board.uart_send("snapshot", sim::UartFormat{9600});
    original.host.write_port(Bytes(100, 0x5A));
    original.board.run_for_ms(3.3);
    const Bytes file = original.snapshot().save();
    const auto at = original.board.now();

    Rig twin;
    twin.snapshot().load(file);
    EXPECT_EQ(twin.board.now(), at);
    EXPECT_EQ(twin.host.port_bytes(), original.host.port_bytes());

    for (Rig* r : {&original, &twin}) {
        r->board.run_for_ms(400);
        ASSERT_FALSE(r->board.halted()) << r->board.halt_report();
    }
    EXPECT_EQ(twin.board.now(), original.board.now());
    EXPECT_EQ(twin.board.instructions(), original.board.instructions());
    EXPECT_EQ(twin.host.port_bytes(), original.host.port_bytes());
    EXPECT_EQ(twin.host.bytes_written(), 100u);
    EXPECT_EQ(twin.host.bytes_written(), original.host.bytes_written());
    EXPECT_EQ(twin.sram(), original.sram());
    EXPECT_EQ(twin.board.uart().received_count(), original.board.uart().received_count());
    EXPECT_EQ(twin.board.led_trace().size(), original.board.led_trace().size());
    // And the twin's own snapshot now is the original's, byte for byte.
    EXPECT_TRUE(twin.snapshot().save() == original.snapshot().save());
}

TEST(BoardSnapshot, BadFilesAreRefusedAndLeaveTheBoardAsItWas)
{
    Rig rig;
    rig.stream();
    rig.board.run_for_ms(50);
    const Bytes good = rig.snapshot().save();
    rig.board.run_for_ms(7);
    const Bytes before = rig.snapshot().save();

    // Sealed again around a payload that ends early: the envelope is fine, the state is not.
    const std::size_t head = sim::snapshot::kHeaderBytes;
    const std::span payload(good.data() + head, good.size() - head - 8);
    const Bytes short_state = sim::snapshot::seal(
        sim::snapshot::kSnapshot, payload.first(payload.size() - 40), rig.board.flash_hash());
    Bytes damaged = good;
    damaged[good.size() / 2] ^= 0x10;
    Bytes foreign = good;
    std::memcpy(foreign.data(), "NOTOURS!", 8);
    Bytes newer = good;
    newer[8] = 99;
    const struct {
        const char* name;
        Bytes file;
        const char* says;
    } cases[] = {
        {"damaged", damaged, "damaged"},
        {"truncated", Bytes(good.begin(), good.end() - 100), "truncated"},
        {"empty", Bytes{}, "not a snapshot"},
        {"foreign", foreign, "not a snapshot"},
        {"version", newer, "format version 99"},
        {"other image",
         sim::snapshot::seal(sim::snapshot::kSnapshot, payload, rig.board.flash_hash() ^ 1),
         "another firmware image"},
        {"state cut short", short_state, "damaged state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            rig.snapshot().load(c.file);
            ADD_FAILURE() << "loaded";
        } catch (const sim::SnapshotError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(rig.snapshot().save() == before);
    }
    rig.snapshot().load(good); // and a good one still loads
    EXPECT_TRUE(rig.snapshot().save() == good);
}

// Each cause says what it is: a moment that cannot be saved is no damage, nor is a snapshot
// that does not fit the run loading it.
TEST(BoardSnapshot, EachRefusalSaysItsOwnCause)
{
    Rig rig;
    rig.board.run_until([&] { return rig.host.state() == sim::UsbHost::State::Enumerating; },
                        2'000'000'000, 100'000);
    rig.board.run_for_ms(1);
    const auto message = [](const std::function<void()>& act) {
        try {
            act();
        } catch (const sim::SnapshotError& e) {
            return std::string(e.what());
        }
        return std::string("(no refusal)");
    };
    const std::string busy = message([&] { (void)rig.snapshot().save(); });
    EXPECT_TRUE(busy.starts_with("the host is ")) << busy; // resetting the bus, enumerating
    EXPECT_EQ(busy.find("damaged"), std::string::npos) << busy;

    Rig streaming;
    streaming.stream();
    streaming.board.run_for_ms(20);
    const Bytes file = streaming.snapshot().save();
    Rig silent;
    EXPECT_EQ(message([&] { sim::BoardSnapshot(silent.board, silent.host, nullptr).load(file); }),
              "the snapshot plays a sound and no sound is given");
    const std::size_t head = sim::snapshot::kHeaderBytes;
    const std::span payload(file.data() + head, file.size() - head - 8);
    const Bytes cut = sim::snapshot::seal(
        sim::snapshot::kSnapshot, payload.first(payload.size() / 2), silent.board.flash_hash());
    EXPECT_TRUE(message([&] { silent.snapshot().load(cut); }).starts_with("damaged state in "));
}

} // namespace
} // namespace korvana_test
