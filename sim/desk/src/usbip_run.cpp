/*
 * Runs a board for a remote USB/IP client and keeps its inputs for records and snapshots. The
 * constructor builds the served board, goes on from a snapshot if asked, then connects the keeper
 * and, with a debugger, the history. Each advance() makes one pass, live through served_ or
 * re-executed through session_, and then tells session, keeper and history, in that order. While a
 * debugger holds the board, held() keeps the connection served instead.
 */
#include "usbip_run.h"

#include "sim/desk/virtual_board.h"

#include "sim/core/snapshot_file.h"

#include <cstdio>

namespace sim::desk {

// The hash and the instruments use loaded_ before served_ takes the board and leaves it null. The
// order of the members in the class guarantees this, so it must not change.
UsbipRun::UsbipRun(const RunOptions& options, const std::filesystem::path& firmware)
    : loaded_(load_board(firmware, options.boot_check)), flash_hash_(loaded_->flash_hash()),
      instruments_(*loaded_, options, firmware),
      served_(std::move(loaded_), sim::usbip::ListenAddress::parse(*options.usbip), {},
              &instruments_.cable()),
      session_(served_.board(), served_.engine()), quiet_(options.quiet)
{
    record::Start start;
    start.usbip = true;
    // Comes before the keeper is made, because start, with the snapshot's bytes in it, is moved
    // into the keeper.
    if (options.from) go_on_from(*options.from, start.snapshot);
    keeper_ =
        std::make_unique<RunKeeper>(options, flash_hash_, std::move(start),
                                    RunKeeper::Kept{[this] { return session_.save_snapshot(); },
                                                    [this] { return session_.furthest(); },
                                                    [this] { return served_.board().seconds(); }});
    session_.record_to(keeper_->writer());
    served_.set_log(&session_);
    // Follows record_to and set_log, so that a client dropped here is dropped in the record as
    // well.
    if (const std::string line = leave_client_behind(); !line.empty()) messages_.push_back(line);
    if (auto* gdb = instruments_.gdb()) {
        sim::gdb::Replay* replay = session_.keep_inputs();
        // Begins holds the server's replies back; any other notice lets them go again.
        session_.on_re_execution([this](ReExecution what) {
            instruments_.re_execution(what);
            served_.server().hold_replies(what == ReExecution::Begins);
        });
        // The last callback copies options and firmware, since it can be called long after the
        // constructor's references have ended.
        history_ = std::make_unique<RunHistory>(
            *gdb, replay,
            RunHistory::Run{
                [this] { return session_.save_snapshot(); },
                [this](std::span<const std::uint8_t> state) { session_.go_back(state); },
                [this](std::span<const std::uint8_t> file) { load(file); },
                [this] { return session_.totals(); }, [this] { return session_.inputs(); },
                [this] { return served_.board().seconds(); },
                [this] { return leave_client_behind(); },
                [options, firmware](const std::filesystem::path& file) {
                    return run_file_named(options, firmware, file);
                }});
    }
}

void UsbipRun::load(std::span<const std::uint8_t> file)
{
    // Checked first, so a file of the wrong kind or firmware throws before the session is touched.
    check_run_kind(file, flash_hash_, true);
    session_.load_snapshot(file);
}

std::string UsbipRun::leave_client_behind()
{
    // Both are asked before drop_client(). They can differ: a loaded state may have a client with
    // no connection here, or a connection may exist that the state knows nothing of. Either one is
    // enough to drop.
    const std::optional<std::string> client = session_.client();
    const bool attached = served_.server().imported();
    if (!client && !attached) return "";
    // What the client had in flight is dropped as at its disconnect (in the record too), and
    // a client attaches the device again.
    const std::size_t urbs = served_.server().drop_client();
    const std::string again =
        "attach the device again (busid " + served_.engine().device().busid + ")";
    if (!client)
        return "usbip: the attached client is let go as at a disconnect: the snapshot has none; " +
               again;
    return "usbip: the snapshot's client (" + *client + ") stays behind: its " +
           std::to_string(urbs) + " URBs in flight are dropped as at a disconnect; " + again;
}

void UsbipRun::go_on_from(const std::filesystem::path& from, std::vector<std::uint8_t>& file)
{
    try {
        // Fills the caller's start.snapshot, so the record begins with the same bytes the board is
        // loaded from.
        file = sim::snapshot::read_file(from);
    } catch (const sim::SnapshotError& e) {
        throw Error(std::string("--from: ") + e.what());
    }
    try {
        load(file);
    } catch (const Error& e) {
        throw Error("--from " + from.string() + ": " + e.what());
    }
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", served_.board().seconds());
    messages_.push_back("going on from " + from.string() + " at board time " + at + " s");
}

void UsbipRun::advance(double seconds)
{
    // The keeper may shorten the pass, so both branches run for what pass() returns and not for
    // the seconds asked.
    if (session_.re_executing())
        session_.re_execute(keeper_->pass(seconds)); // the client's commands wait meanwhile
    else
        served_.advance(keeper_->pass(seconds));
    auto& board = served_.board();
    // With a debugger attached a halt is no failure: the run goes on and the debugger can look at
    // the board. Without one, the log is taken off before the keeper deals with the fault, and the
    // text it returns becomes the error.
    if (board.halted() && !board.executor().debugger_attached()) {
        served_.set_log(nullptr);
        throw Error(keeper_->fault("the board stopped: " + board.halt_report()));
    }
    session_.passed();
    keeper_->passed();
    if (history_) history_->passed();
}

bool UsbipRun::held()
{
    const bool now = instruments_.held(10);
    // Tells the session only on the change from running to held: held, held, running, held gives
    // two calls, not three.
    if (now && !was_held_) session_.debugger_stopped();
    was_held_ = now;
    // The connection stays; its URBs wait for board time, and while the board re-executes
    // what it had run, its commands wait unread for the furthest point.
    if (now && !session_.re_executing()) served_.serve();
    return now;
}

void UsbipRun::finish()
{
    // The instruments finish while the log is still connected; it is taken off before the keeper
    // finishes, so nothing is logged after that.
    instruments_.finish();
    served_.set_log(nullptr);
    keeper_->finish();
}

std::vector<std::string> UsbipRun::describe() const
{
    std::vector<std::string> lines{"USB/IP: serving busid " + served_.engine().device().busid +
                                   " on " + served_.server().address().describe() +
                                   "; stop with Ctrl-C"};
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> UsbipRun::take_messages()
{
    auto events = served_.take_events();
    for (auto& e : instruments_.take_events())
        events.push_back(std::move(e));
    // Quiet drops the events after they were taken, so they do not pile up at their sources. The
    // session's notes and the keeper's messages still come through.
    if (quiet_) events.clear();
    auto messages = std::exchange(messages_, {});
    for (auto& n : session_.take_notes())
        messages.push_back(std::move(n));
    for (auto& m : keeper_->take_messages())
        messages.push_back(std::move(m));
    messages.insert(messages.end(), events.begin(), events.end());
    return messages;
}

RunStatus served_status(const sim::Board& board, const sim::usbip::TransferEngine& engine)
{
    RunStatus s;
    s.board_seconds = board.seconds();
    s.enumerated = engine.enumerated();
    // In USB, configuration value 0 means that the device is not configured.
    s.configured = engine.device().configuration_value != 0;
    s.led = board.led();
    s.audio_packets = engine.stats().iso_packets;
    return s;
}

RunStatus UsbipRun::status() const
{
    return served_status(served_.board(), served_.engine());
}

} // namespace sim::desk
