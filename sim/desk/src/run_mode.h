// What the desk run drives: the board with whatever serves it (the built-in host model and
// the pseudo-terminals, or a remote host over USB/IP). run_loop() is the one loop for both.
#pragma once

#include "signal_watch.h"
#include "status_line.h"

#include <optional>
#include <string>
#include <vector>

namespace sim::desk {

using posix::SignalWatch;

class RunMode {
public:
    virtual ~RunMode() = default;

    // What the user is told before the run starts, one line each.
    virtual std::vector<std::string> describe() const = 0;
    virtual double seconds() const = 0; // board time since reset
    // Board time per pass of the loop at most.
    virtual double slice() const = 0;
    // Runs the board for up to `seconds` of board time; it may end sooner, once there is
    // something to hand out (bytes for the program on the port).
    virtual void advance(double seconds) = 0;
    // Serves everything around the board: called once the wall clock has caught up with the
    // board, so that what it hands out leaves at its board time.
    virtual void exchange() = 0;
    // At the end, the board stopped: what is on its way to the programs around it gets a
    // short time to be taken (a fraction of a second, so a stop stays prompt).
    virtual void wind_down() {}
    // Lines for the user that came up since the last call.
    virtual std::vector<std::string> take_messages() = 0;
    virtual RunStatus status() const = 0;
    // True while a debugger holds the board: its time must not advance. The session serves
    // what it can meanwhile, waiting a little for the debugger so that the loop does not spin.
    virtual bool held() { return false; }
    // The debugger has asked to end the run.
    virtual bool end_requested() const { return false; }
    // The board runs again through a stretch it ran before (the debugger went back): it is
    // not paced, since its time has been lived already.
    virtual bool re_executing() const { return false; }
    // Something around the board failed and ends the run with this message (a capture that
    // cannot be written); empty while all is well.
    virtual std::string failure() const { return {}; }
    // The run is over: results that are written at the end (the profile). Throws Error.
    virtual void finish() {}
    // The run has nothing more to do (a replay at the end of its record).
    virtual bool done() const { return false; }
    // SIGUSR1: the user asks for what the session keeps for such a moment (the rolling record).
    virtual void request() {}
};

struct LoopOptions {
    std::optional<double> duration; // board seconds; none: until a stop signal
    bool quiet = false;
    bool fast = false; // not paced to the wall clock
};

// Runs `session` in board-time slices paced to the wall clock until `signals` asks for a
// stop or the duration is reached, with the status line kept current; prints the summary
// and returns the exit status. A failure of the session ends the run with Error after the
// summary.
int run_loop(RunMode& session, SignalWatch& signals, StatusLine& status,
             const LoopOptions& options);

} // namespace sim::desk
