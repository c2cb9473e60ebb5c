/*
 * Puts a recorded run's USB/IP commands back into a board without a client connection. The
 * constructor ties board, instruments, transfer engine and session together, then loads the
 * record's starting snapshot and, on top of it, the one given with --from. From there entries
 * reach session_ through replay(), next_ marks how far the record has been used, and finish()
 * compares the totals only when no entry is left.
 */
#include "usbip_replay_run.h"

#include "usbip_run.h"

#include "sim/core/snapshot_file.h"
#include "sim/usbip/usbip_served_board.h"

namespace sim::desk {

// The board goes through loaded_ because instruments_ is built before board_ and already needs it.
// Only the pointer moves on, so what the instruments refer to stays the same object.
UsbipReplayRun::UsbipReplayRun(const RunOptions& options, const std::filesystem::path& firmware,
                               std::unique_ptr<sim::Board> board, record::Record record)
    : Replay(options, std::move(record)), loaded_(std::move(board)),
      instruments_(*loaded_, options, firmware), board_(std::move(loaded_)),
      engine_(*board_, instruments_.cable(), sim::usbip::ServedBoard::kAddress,
              sim::usbip::ServedBoard::kBusnum),
      session_(*board_, engine_)
{
    engine_.on_done(
        [this](const sim::usbip::RetSubmit& ret) { session_.replied(sim::usbip::encode(ret)); });
    engine_.start([this](const std::string& error) {
        if (!error.empty()) messages_.push_back("usbip: enumeration failed: " + error);
    });
    // Only a definite false is refused here; a file served_snapshot gives no answer for goes on to
    // load_snapshot.
    const auto load = [this](std::span<const std::uint8_t> file) {
        if (!served_snapshot(file, board_->flash_hash()).value_or(true))
            throw Error("the snapshot is of a board with the built-in USB host");
        session_.load_snapshot(file);
    };
    if (!record_.start.snapshot.empty()) {
        try {
            load(record_.start.snapshot);
        } catch (const Error& e) {
            throw Error(path_.string() + ": its starting snapshot: " + e.what());
        }
    }
    // Read between the two loads: resume_index gets the count at the record's start and the count
    // after --from.
    const std::uint64_t first = session_.inputs();
    if (options.from) {
        // A snapshot taken while the record was made (or replayed): the replay goes on from
        // the input it had come to.
        try {
            load(sim::snapshot::read_file(*options.from));
        } catch (const sim::SnapshotError& e) {
            throw Error("--from: " + std::string(e.what()));
        } catch (const Error& e) {
            throw Error("--from " + options.from->string() + ": " + e.what());
        }
        next_ = resume_index(options, record_, first, session_.inputs(), board_->now());
    }
}

std::vector<std::string> UsbipReplayRun::describe() const
{
    std::vector<std::string> lines{heading(board_->seconds(), ", served over USB/IP")};
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> UsbipReplayRun::take_messages()
{
    // Leaves messages_ empty, so a message is handed out once.
    auto messages = std::exchange(messages_, {});
    for (auto& e : instruments_.take_events())
        messages.push_back(std::move(e));
    return messages;
}

RunStatus UsbipReplayRun::status() const
{
    return served_status(*board_, engine_);
}

void UsbipReplayRun::finish()
{
    instruments_.finish();
    if (next_ < record_.entries.size()) return; // stopped early: nothing to compare
    messages_.push_back(
        compare_ends(session_.totals(), record_.end, board_->seconds(), /*usbip=*/true));
}

} // namespace sim::desk
