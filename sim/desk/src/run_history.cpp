/*
 * Ties a live run to the debugger's history through the callbacks in `Run`. The constructor wires
 * `history_` to save and restore the board, hands it to the GDB server and adds the monitor
 * commands. As the run goes on, `passed` adds checkpoints by board time, and it notices by the
 * clock alone when the board was taken back. The callbacks and commands capture `this`, so the
 * object must stay at its address while the server can call them.
 */
#include "run_history.h"

#include "sim/desk/error.h"

#include "sim/core/snapshot_file.h"
#include "sim/gdb/monitor.h"

namespace sim::desk {

RunHistory::RunHistory(sim::gdb::Server& gdb, sim::gdb::Replay* replay, Run run)
    : run_(std::move(run)),
      history_(
          [this] {
              // A state that cannot be saved reaches the history as a `SnapshotError` with the
              // same text.
              try {
                  return run_.save();
              } catch (const Error& e) {
                  throw sim::SnapshotError(e.what());
              }
          },
          [this](std::span<const std::uint8_t> state) { run_.go_back(state); })
{
    history_.set_replay(replay);
    history_.set_inputs(run_.inputs);
    gdb.set_history(&history_);
    sim::gdb::Monitor& monitor = gdb.monitor();
    monitor.add("history", "history",
                "what the way back holds: checkpoints, inputs kept to re-execute from them, stops",
                [this](const std::vector<std::string>&) {
                    const auto kb = [](std::size_t bytes) {
                        // Rounds up, so a small amount does not show as nothing: 1 byte gives 1
                        // KB, 1025 give 2 KB and 0 stays 0 KB.
                        return std::to_string((bytes + 1023) / 1024) + " KB";
                    };
                    const auto& h = history_;
                    std::string from;
                    if (h.checkpoints() > 0)
                        from = " from cycle " + std::to_string(h.checkpoint_at(0).cycle);
                    return std::to_string(h.checkpoints()) + " checkpoints" + from + " (" +
                           kb(h.checkpoint_bytes()) +
                           "); inputs kept since: " + kb(h.replay() ? h.replay()->bytes() : 0) +
                           "; " + std::to_string(h.stops()) + " stops\n";
                });
    monitor.add("save", "save FILE", "writes a snapshot of the whole board to FILE",
                [this](const std::vector<std::string>& args) {
                    if (args.size() != 1) throw sim::gdb::Monitor::Usage("save FILE");
                    // Checked before anything is written. Without a `taken` function no file
                    // counts as in use.
                    if (const std::string is = run_.taken ? run_.taken(args[0]) : ""; !is.empty())
                        throw Error(args[0] + " is " + is + ": it would be overwritten");
                    sim::snapshot::write_file(args[0], run_.save());
                    return "snapshot written to " + args[0] + " at board time " +
                           std::to_string(run_.seconds()) + " s";
                });
    monitor.add("load", "load FILE",
                "goes on from a snapshot of this image (the board stays held; "
                "maint flush register-cache shows its registers)",
                [this](const std::vector<std::string>& args) {
                    if (args.size() != 1) throw sim::gdb::Monitor::Usage("load FILE");
                    // The order matters: if reading or loading throws, the history is not told of
                    // a change and keeps what it holds. `loaded` is called after that, when the
                    // new run has begun.
                    run_.load(sim::snapshot::read_file(args[0]));
                    history_.changed(); // another run from here
                    const std::string also = run_.loaded ? run_.loaded() : "";
                    return "loaded " + args[0] + ": board time " + std::to_string(run_.seconds()) +
                           " s" + (also.empty() ? "" : "\n" + also);
                });
}

void RunHistory::passed()
{
    const double t = run_.seconds();
    // The second test sees a clock that went back. After a checkpoint at 0.500 s the next is due
    // at 0.510; taken back to 0.495, the board gets one at once, since 0.505 is below 0.510, and
    // the next is due at 0.505. The starting value of 0 makes the first pass take one.
    if (t >= next_checkpoint_ || t + kCheckpointSeconds < next_checkpoint_) {
        const record::End at = run_.totals();
        history_.checkpoint(at.cycles, at.instructions, run_.inputs());
        next_checkpoint_ = t + kCheckpointSeconds;
    }
}

} // namespace sim::desk
