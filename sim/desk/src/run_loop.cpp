#include "run_mode.h"

#include "sim/desk/error.h"
#include "sim/desk/pacer.h"

#include <algorithm>
#include <cstdio>

namespace sim::desk {

int run_loop(RunMode& session, SignalWatch& signals, StatusLine& status, const LoopOptions& options)
{
    if (!options.quiet)
        for (const std::string& line : session.describe())
            status.message(line);
    SteadyWallClock wall;
    Pacer pacer(wall, options.fast);
    RunStatus state;
    bool interrupted = false;
    std::string failure;
    for (;;) {
        if (signals.stop_requested()) {
            interrupted = true;
            break;
        }
        if (signals.take_request()) session.request();
        if (session.done()) break;
        if (session.held()) {
            if (session.end_requested()) {
                if (!options.quiet) status.message("gdb: kill; the run ends");
                break;
            }
            pacer.hold(); // the board goes on afterwards without a burst to catch up
            for (const std::string& message : session.take_messages())
                status.message(message);
            state.halted = true;
            status.update(state);
            continue;
        }
        pacer.release();
        if (failure = session.failure(); !failure.empty()) break;
        const double now = session.seconds();
        if (options.duration && now >= *options.duration) break;
        const double slice = session.slice();
        try {
            session.advance(options.duration ? std::min(slice, *options.duration - now) : slice);
        } catch (...) {
            // A halt ends the run: what the board reported before it comes out first.
            for (const std::string& message : session.take_messages())
                status.message(message);
            throw;
        }
        // A stretch run again has had its time: unpaced, and the wall clock not counted.
        if (session.re_executing())
            pacer.hold();
        else if (auto warning = pacer.pace(session.seconds()); warning && !options.quiet)
            status.message(*warning);
        session.exchange();
        for (const std::string& message : session.take_messages())
            status.message(message);
        state = session.status();
        status.update(state);
    }
    // The board has stopped: what follows is not part of its speed.
    const double ran = pacer.wall_seconds(), held = pacer.held_seconds();
    session.wind_down();
    session.finish();
    for (const std::string& message : session.take_messages())
        status.message(message);
    state = session.status();
    if (!options.quiet)
        status.message((interrupted ? "stopped; " : "") + format_summary(state, ran, held));
    status.finish();
    if (!failure.empty()) throw Error(failure);
    return 0;
}

} // namespace sim::desk
