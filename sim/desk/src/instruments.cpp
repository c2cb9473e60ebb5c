/*
 * Attaches the optional observers of a run to the board: coverage, a cycle profile, a USB capture
 * and a gdb server. The constructor opens their outputs and hooks them in, held() is called as the
 * run goes on to flush the capture and serve the debugger, and finish() settles the counts and
 * writes the reports. While the debugger re-executes the past, coverage and profile are unhooked
 * and the place they left is remembered in left_, so that the repeated stretch is not counted
 * twice. What there is to tell the user collects in events_ until it is taken.
 */
#include "instruments.h"

#include "sim/desk/error.h"

#include "non_blocking_output.h"

#include "sim/gdb/gdb_server.h"
#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/core/profile.h"
#include "sim/board/board.h"
#include "sim/usbhost/usb_capture.h"
#include "sim/models/usb_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sim::desk {

namespace {

// "on" or "off", the one argument of a switch.
bool switch_argument(const std::vector<std::string>& args)
{
    if (args.size() == 1 && (args[0] == "on" || args[0] == "off")) return args[0] == "on";
    throw sim::gdb::Monitor::Usage(args.empty() ? "on or off?"
                                                : "on or off, not '" + args[0] + "'");
}

// Any failure to load the table is thrown again as Error, with a prefix that says what was being
// read.
std::unique_ptr<sim::LineTable> load_lines(const std::filesystem::path& firmware)
{
    try {
        return std::make_unique<sim::LineTable>(sim::LineTable::load(firmware.string()));
    } catch (const std::exception& e) {
        throw Error(std::string("cannot read the line table: ") + e.what());
    }
}

} // namespace

Instruments::Instruments(sim::Board& board, const RunOptions& options,
                         const std::filesystem::path& firmware)
    : board_(board)
{
    if (options.coverage) {
        coverage_path_ = *options.coverage;
        // Opened at the start, so a path that cannot be written fails now and not after a long
        // run.
        coverage_file_.open(coverage_path_, std::ios::out | std::ios::trunc);
        if (!coverage_file_)
            throw Error(
                system_message("cannot write the coverage " + coverage_path_.string(), errno));
        lines_ = load_lines(firmware);
        if (lines_->empty())
            throw Error("--coverage: " + firmware.string() +
                        " has no line table (build it with debug information)");
        coverage_ = std::make_unique<sim::Coverage>(board.image(), *lines_);
        // The executor gets a plain pointer and this object keeps ownership, so the board must not
        // execute once the instruments are destroyed.
        board.executor().set_trace(coverage_.get());
    }
    if (options.profile) {
        profile_path_ = *options.profile;
        profile_file_.open(profile_path_, std::ios::out | std::ios::trunc);
        if (!profile_file_)
            throw Error(
                system_message("cannot write the profile " + profile_path_.string(), errno));
        command_ = options.firmware ? options.firmware->filename().string() : "Korvana.elf";
        // The table is shared with coverage when that has loaded it already.
        if (!lines_) lines_ = load_lines(firmware);
        profile_ = std::make_unique<sim::Profile>(board.image(), lines_.get());
        board.executor().set_profile(profile_.get());
        // Tells whether the profile is counting; profile_ itself stays set while paused.
        profiling_ = true;
    }
    if (options.capture) open_capture(board, *options.capture, options.capture_sof);
    if (options.gdb) {
        try {
            gdb_ = std::make_unique<sim::gdb::Server>(board, sim::gdb::Address::parse(*options.gdb),
                                                      options.gdb_wait);
        } catch (const std::exception& e) {
            throw Error(e.what());
        }
        // Must follow the setup of the capture and the profile, since commands are added only for
        // those that exist.
        add_monitor_commands();
        // A reset starts the core at its reset vector without a change of flow to follow.
        gdb_->on_reset([this] {
            const std::uint32_t pc = board_.executor().pc();
            if (coverage_) coverage_->restart(pc);
            if (profiling_) profile_->resume(pc, board_.now(), board_.instructions());
        });
    }
}

// The instruments this run has, switched from the debugger while the run goes on.
void Instruments::add_monitor_commands()
{
    // The commands keep `this`, so the object has to stay at its address while the server lives.
    sim::gdb::Monitor& monitor = gdb_->monitor();
    if (capture_) {
        monitor.add("capture", "capture on|off", "pauses or resumes the USB capture",
                    [this](const std::vector<std::string>& args) {
                        // A wrong argument throws here, before the recording state is touched.
                        capture_->set_recording(switch_argument(args));
                        return std::string("USB capture ") +
                               (capture_->recording() ? "on: " : "paused: ") + capture_name_;
                    });
    }
    if (profile_) {
        monitor.add("profile", "profile on|off", "pauses or resumes the cycle profile",
                    [this](const std::vector<std::string>& args) {
                        const bool on = switch_argument(args);
                        std::string when;
                        if (left_) {
                            // During re-execution the profile is unhooked, so the wish is only
                            // noted; re_execution() applies it when the replay ends, and a later
                            // command replaces an earlier one.
                            profile_wanted_ = on;
                            when = " from the furthest point the run has reached";
                        } else {
                            switch_profile(on);
                        }
                        return std::string("cycle profile ") + (on ? "on" : "paused") + when +
                               ": " + profile_path_.string();
                    });
    }
}

// Does nothing when the state is already as asked. Switching on gives the profile a new starting
// point before it is hooked in: paused at cycle 1000 and resumed at 5000, it goes on from 5000.
// Switching off settles the account up to now before unhooking.
void Instruments::switch_profile(bool on)
{
    if (on && !profiling_) {
        profile_->resume(board_.executor().pc(), board_.now(), board_.instructions());
        board_.executor().set_profile(profile_.get());
    } else if (!on && profiling_) {
        profile_->settle(board_.now(), board_.instructions());
        board_.executor().set_profile(nullptr);
    }
    profiling_ = on;
}

void Instruments::re_execution(ReExecution what)
{
    Executor& core = board_.executor();
    if (what == ReExecution::Begins) {
        // A second beginning keeps the first departure point, which is the one the counts belong
        // to.
        if (left_) return;
        left_ = Left{core.pc(), board_.now(), board_.instructions()};
        core.set_trace(nullptr);
        core.set_profile(nullptr);
        if (capture_) capture_->set_re_executing(true, false);
        return;
    }
    if (!left_) return;
    // Cleared before the end of this function, so switch_profile and later commands act at once
    // again.
    left_.reset();
    // True when the replay has reached the departure point; otherwise the run goes on from another
    // place, and the instruments must start afresh at the current pc.
    const bool back = what == ReExecution::CaughtUp;
    if (capture_) capture_->set_re_executing(false, back);
    // Back where they left off, they go on as if the board had not gone away.
    if (coverage_) {
        if (!back) coverage_->restart(core.pc());
        core.set_trace(coverage_.get());
    }
    if (profiling_) {
        if (!back) profile_->resume(core.pc(), board_.now(), board_.instructions());
        core.set_profile(profile_.get());
    }
    // Comes last, when the profile is hooked in again if it was counting, so that switching it off
    // settles a live account. The exchange empties the wish so that it is applied once.
    if (profile_wanted_) switch_profile(*std::exchange(profile_wanted_, std::nullopt));
}

Instruments::~Instruments() = default;

// Opened without waiting: a named pipe that nobody reads is refused at once, and what is not
// a regular file is written non-blocking, so a reader that stops never holds up the board.
void Instruments::open_capture(sim::Board& board, const std::filesystem::path& path, bool sof)
{
    int fd = STDOUT_FILENO;
    if (path == "-") {
        capture_name_ = "standard output";
        capture_fd_ = posix::reopen_non_blocking(STDOUT_FILENO);
    } else {
        capture_name_ = path.string();
        capture_fd_ = posix::UniqueFd(
            ::open(capture_name_.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
        // For a named pipe opened write-only with O_NONBLOCK, ENXIO means that no reader has it
        // open.
        if (!capture_fd_ && errno == ENXIO)
            throw Error("cannot write the capture " + capture_name_ +
                        ": no program is reading that named pipe (start the reader first)");
        if (!capture_fd_)
            throw Error(system_message("cannot write the capture " + capture_name_, errno));
    }
    // When standard output could not be reopened, the plain descriptor is used, and it is not
    // owned here.
    if (capture_fd_) fd = capture_fd_.get();
    try {
        writer_ = std::make_unique<sim::usb::PcapWriter>(fd);
    } catch (const std::exception& e) {
        throw Error(capture_name_ + ": " + e.what());
    }
    capture_ = std::make_unique<sim::usb::CapturePort>(board.usb(), board, *writer_, sof);
}

// A reader that has gone ends the capture and the run goes on; any other failed write
// (a full disk) ends the run. Packets left out for a slow reader are said now and then.
void Instruments::watch_capture()
{
    if (!writer_ || capture_stopped_) return;
    writer_->flush();
    // Asked after the flush, so a write that fails in it is noticed in the same call.
    if (!writer_->ok()) {
        capture_stopped_ = true;
        const std::string written = std::to_string(writer_->packets()) + " packets written";
        if (writer_->reader_gone())
            events_.push_back("USB capture stopped: the reader of " + capture_name_ +
                              " has gone (" + written + ")");
        else
            failure_ = "the USB capture " + capture_name_ + " failed: " + writer_->error() +
                       " (it ends with the last whole packet of " + written + ")";
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tells only of new losses, five seconds apart at the least: after a message about 10 packets,
    // a count of 25 three seconds later waits for a call at five seconds or more.
    if (writer_->dropped() > dropped_told_ && now - dropped_told_at_ >= std::chrono::seconds(5)) {
        dropped_told_ = writer_->dropped();
        dropped_told_at_ = now;
        events_.push_back("USB capture: " + capture_name_ + " does not keep up; " +
                          std::to_string(dropped_told_) + " packets left out so far");
    }
}

// The USB host has to be connected through this port; traffic sent straight to the board's own
// port would pass the capture by.
sim::usb::Port& Instruments::cable()
{
    if (capture_) return *capture_;
    return board_.usb();
}

std::vector<std::string> Instruments::describe() const
{
    std::vector<std::string> lines;
    if (gdb_)
        lines.push_back("gdb: target remote " + gdb_->address().describe() +
                        (gdb_->holding() ? " (board held at the reset vector)" : ""));
    if (capture_) lines.push_back("USB capture: " + capture_name_);
    if (profile_) lines.push_back("cycle profile: " + profile_path_.string() + " at the end");
    if (coverage_) lines.push_back("coverage: " + coverage_path_.string() + " at the end");
    return lines;
}

// True means that the board must not advance now, either because the debugger holds it or because
// it asked for a kill; kill_requested() tells the two apart.
bool Instruments::held(int wait_ms)
{
    watch_capture();
    if (!gdb_) return false;
    gdb_->poll(0);
    // Only a held board waits for the debugger; a running one is polled with 0 so that it loses no
    // time. The wait may release the hold, so the state is read again below.
    if (gdb_->holding()) gdb_->poll(wait_ms);
    return gdb_->holding() || gdb_->kill_requested();
}

bool Instruments::kill_requested() const
{
    return gdb_ && gdb_->kill_requested();
}

std::vector<std::string> Instruments::take_events()
{
    // Leaves the list empty, so an event is handed out once; the debugger's events follow these.
    std::vector<std::string> events = std::exchange(events_, {});
    if (gdb_)
        for (auto& e : gdb_->take_events())
            events.push_back(std::move(e));
    return events;
}

void Instruments::finish()
{
    if (finished_) return;
    // Set before the work, so a second call does nothing even if the first one threw.
    finished_ = true;
    if (writer_ && !capture_stopped_) {
        // A reader that stays paused holds up the end for a moment at most.
        writer_->flush(500);
        // Picks up a failure or a departed reader from the last flush; it may set
        // capture_stopped_, which is why that is tested again.
        watch_capture();
        // Packets still queued count as left out: with 100 packets, 2 queued and 3 dropped, the
        // message says 5 left out and 98 written.
        const std::uint64_t left = writer_->dropped() + writer_->queued();
        if (!capture_stopped_ && left > 0)
            events_.push_back("USB capture: " + std::to_string(left) +
                              " packets left out because " + capture_name_ + " did not keep up; " +
                              std::to_string(writer_->packets() - writer_->queued()) + " written");
    }
    // Re-executing at the end: the instruments' account ends where they left off.
    if (coverage_) {
        coverage_->settle(left_ ? left_->pc : board_.executor().pc());
        coverage_->write_lcov(coverage_file_, "korvana_sim_run");
        coverage_file_.flush();
        if (!coverage_file_) throw Error("cannot write the coverage " + coverage_path_.string());
    }
    if (!profile_) return;
    // A paused profile was settled when it was switched off. During re-execution the board's clock
    // lies in the past, so the saved counts are used: left at cycle 9000 and now at 4000, it
    // settles at 9000.
    if (profiling_)
        profile_->settle(left_ ? left_->cycle : board_.now(),
                         left_ ? left_->instructions : board_.instructions());
    profile_->write_callgrind(profile_file_, command_);
    // Flushed before the test, so that a failed write still in the buffer shows in the stream's
    // state.
    profile_file_.flush();
    if (!profile_file_) throw Error("cannot write the profile " + profile_path_.string());
}

} // namespace sim::desk
