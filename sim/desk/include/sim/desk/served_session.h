// The desk's side of a board served over USB/IP: every input that reaches the board noted for
// a record (each run of the board, the client's commands with the data they carry, its
// import and its disconnect), the board's replies hashed, snapshots of board, transfers and
// these counts in one file, and the replay of such a record without a client. `run --usbip`
// uses it, and so may anything else that serves a board (ServedBoard::set_log).
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/record.h"

#include "sim/board/board.h"
#include "sim/usbhost/board_snapshot.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/usbip_transfers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::gdb {
class Replay;
}

namespace sim::desk {

// A command as a record keeps it: the bytes it had on the wire, except that the OUT data of
// an isochronous submit (sound) is packed as 16-bit samples when that is smaller (value 1):
// then the header and the packet descriptors come first and the packed data after them.
record::Entry submit_entry(const sim::usbip::CmdSubmit& cmd);
// Throw Error for bytes that are no such command.
sim::usbip::CmdSubmit submit_of(const record::Entry& e);
sim::usbip::CmdUnlink unlink_of(const record::Entry& e);

// Whether a snapshot file was taken of a board served over USB/IP; none when it cannot be
// told (not a snapshot of this image: loading it says why).
std::optional<bool> served_snapshot(std::span<const std::uint8_t> file, std::uint64_t flash_hash);
// Throws Error, saying which run goes on from it, for a snapshot of the other kind of run than
// `served` says this one is.
void check_run_kind(std::span<const std::uint8_t> file, std::uint64_t flash_hash, bool served);

class ServedSession final : public sim::usbip::ServedLog {
public:
    ServedSession(sim::Board& board, sim::usbip::TransferEngine& engine);
    ~ServedSession() override;

    // From now on every input goes to `log` (null: no more).
    void record_to(record::Writer* log) { log_ = log; }

    void ran(std::uint64_t ns) override;
    void run_ended(bool early) override;
    void attached(const std::string& peer) override;
    void submitted(const sim::usbip::CmdSubmit& cmd) override;
    void unlinked(const sim::usbip::CmdUnlink& unlink) override;
    void detached() override;
    void replied(std::span<const std::uint8_t> reply) override;

    // After each pass of the live run: the record's bytes out, its checkpoints now and then.
    void passed();
    // A debugger has stopped the board (a record notes it; re-executing, the stops are not
    // the run's own).
    void debugger_stopped();

    // Replays one input of a record: a run of the board as the server's loop made it, or a
    // command handed to the transfers; the board's replies are appended to `replies`. Throws
    // Divergence where the board leaves the record.
    void replay(const record::Entry& e, std::vector<std::uint8_t>& replies);

    // The client the state has (a snapshot may bring one this process never had).
    const std::optional<std::string>& client() const { return s_.client; }
    std::uint64_t inputs() const { return s_.inputs; }
    record::End totals() const;

    // Throws Error while the state cannot be saved (the device being enumerated).
    std::vector<std::uint8_t> save_snapshot();
    // Throws Error for a file it refuses, and leaves the board as it was.
    void load_snapshot(std::span<const std::uint8_t> file);

    // The debugger's way back, as DeskBoard has it: from now on the commands handed to the
    // board are kept, as the record has them, to be fed again at their cycles when the board
    // re-executes from a state `go_back` loads, up to the furthest point it had reached.
    // Meanwhile re_executing() holds: nothing new is to be taken from the client, and the
    // board's replies are not to go to it again (`listener` hears when that begins and ends).
    sim::gdb::Replay* keep_inputs();
    void go_back(std::span<const std::uint8_t> state);
    bool re_executing() const;
    void on_re_execution(std::function<void(ReExecution)> listener);
    // Re-executes `seconds` of board time (at the furthest point the board goes on as usual).
    void re_execute(double seconds);
    // The totals at the furthest point reached.
    record::End furthest() const;
    // What re-execution has to tell the user.
    std::vector<std::string> take_notes();

private:
    struct State {
        std::uint64_t inputs = 0; // entries of a record so far, made or replayed
        record::PortHash replies;
        std::uint64_t checked = 0; // reply bytes at the last check
        std::uint64_t next_check_ns = 0;
        std::optional<std::string> client;
        void describe(sim::Archive& a);
    };
    void note(record::Tag tag, std::uint64_t value, std::span<const std::uint8_t> bytes = {},
              std::optional<std::uint64_t> check = std::nullopt);
    void caught_up();
    bool check_due() const;
    void checked();
    [[noreturn]] void diverge(const std::string& what) const;
    void apply(const record::Entry& e);
    struct Again;
    sim::BoardSnapshot snapshot();

    sim::Board& board_;
    sim::usbip::TransferEngine& engine_;
    State s_;
    record::Writer* log_ = nullptr;
    std::vector<std::uint8_t>* replies_out_ = nullptr;
    std::vector<std::uint8_t> backup_;
    std::unique_ptr<Again> again_;
};

} // namespace sim::desk
