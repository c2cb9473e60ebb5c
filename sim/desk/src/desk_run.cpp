/*
 * Runs the simulated board for the command line until a stop request comes or the asked duration
 * is reached. The arguments are parsed first, then the run takes one of two ways: a local session
 * with pseudo-terminals and optional sound, or a USB/IP session for a remote host. Both repeat
 * short slices of board time, and each slice is run before it is paced against the wall clock and
 * shown on the status line. Failures travel up as exceptions and become exit codes in one place,
 * so destructors clean up on the way out.
 */
#include "sim/desk/desk_run.h"

#include "sim/desk/audio_source.h"
#include "sim/desk/error.h"
#include "firmware_path.h"
#include "sim/desk/pacer.h"
#include "sim/desk/pty_port.h"
#include "sim/desk/run_options.h"
#include "sim/desk/serial_host_driver.h"
#include "signal_watch.h"
#include "sim_board_session.h"
#include "status_line.h"
#include "sim/desk/uart_feeder.h"
#include "sim/usbip/usbip_session.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace desk {

namespace {

// Board time per pass of the loop: short enough that a program on the port sees bytes
// without delay, long enough that the passes cost little.
constexpr double kSlice = 0.001;

class DeskRun {
public:
    explicit DeskRun(const RunOptions& options) : options_(options) {}

    // The order of the locals matters: they are destroyed in reverse, so the helpers go before the
    // board, and the board before the ports and the sound it was opened with.
    int run()
    {
        auto firmware = options_.firmware ? *options_.firmware : default_firmware_path();
        // Checked before any terminal or link is made and before the USB/IP branch, so a bad path
        // fails early in both ways of running.
        check_firmware_file(firmware);
        if (options_.usbip) return run_usbip(firmware);
        SignalWatch signals; // before the links, so a Ctrl-C always finds them to remove
        std::unique_ptr<AudioSource> audio;
        // Without the option the pointer stays null, and the board is opened with no sound source.
        if (options_.audio)
            audio = make_audio_source(*options_.audio, options_.loop, 0, signals.fd());

        PtyPort port(PtyPort::Mode::Terminal);
        LinkGuard port_link(options_.port_link, port.slave_path());
        // The link is declared after its port, so it is destroyed first, while the terminal it
        // names is still open.
        std::optional<PtyPort> uart_port;
        std::optional<LinkGuard> uart_link;
        if (options_.uart_link) {
            uart_port.emplace(PtyPort::Mode::Raw);
            uart_link.emplace(*options_.uart_link, uart_port->slave_path());
        }

        auto board = open_board_session(firmware, audio.get());
        SerialHostDriver serial(port, *board);
        UartFeeder uart(*board, options_.uart_baud);
        if (uart_port) uart.attach(*uart_port);
        if (options_.uart_file) uart.send_file(*options_.uart_file);

        StatusLine status(stderr, !options_.quiet);
        if (!options_.quiet) {
            status.message("virtual COM port: " + port_link.path().string() + " -> " +
                           port.slave_path());
            if (uart_link)
                status.message("board UART input: " + uart_link->path().string() + " -> " +
                               uart_port->slave_path());
            status.message(std::string("sound: ") +
                           (audio ? audio->description() : "none (alternate setting 0)") +
                           "; stop with Ctrl-C");
        }

        SteadyWallClock wall;
        Pacer pacer(wall, options_.fast);
        // Filled at the end of each pass; a stop before the first pass leaves the summary with the
        // initial values.
        RunStatus state;
        bool interrupted = false;
        for (;;) {
            if (signals.stop_requested()) {
                interrupted = true;
                break;
            }
            double now = board->seconds();
            // Tested before the board advances, so a duration of 0 runs nothing and the step below
            // is positive.
            if (options_.duration && now >= *options_.duration) break;
            // The last slice is cut to fit: a duration of 0.0025 s asks for steps of 0.001, 0.001
            // and about 0.0005.
            double step = options_.duration ? std::min(kSlice, *options_.duration - now) : kSlice;
            board->advance(step);
            // Polled before the UART feeder, which is given the listening state as it stands after
            // this poll.
            serial.poll();
            uart.poll(serial.listening());
            // The pacing call sits in the condition's initializer, so it happens in quiet mode
            // too; only the message is dropped.
            if (auto warning = pacer.pace(board->seconds()); warning && !options_.quiet)
                status.message(*warning);
            // Handed on whether or not quiet is set, unlike the pacing warnings.
            for (const auto& report : board->take_reports())
                status.message(report);
            state = snapshot(*board, serial);
            status.update(state);
        }
        return finish(status, state, pacer, interrupted);
    }

private:
    // The board served to a remote USB host; the virtual COM port and the sound then belong
    // to that host's own drivers.
    int run_usbip(const std::filesystem::path& firmware)
    {
        // This way returns before the watch in run() is made, so it needs its own, again ahead of
        // the session.
        SignalWatch signals;
        sim::usbip::Session session(load_board(firmware),
                                    sim::usbip::ListenAddress::parse(*options_.usbip));
        StatusLine status(stderr, !options_.quiet);
        if (!options_.quiet)
            status.message("USB/IP: serving busid " + session.engine().device().busid + " on " +
                           session.server().address().describe() + "; stop with Ctrl-C");
        SteadyWallClock wall;
        // The fast option has no effect here: the pacer is given false whatever the options say.
        Pacer pacer(wall, false);
        RunStatus state;
        bool interrupted = false;
        for (;;) {
            if (signals.stop_requested()) {
                interrupted = true;
                break;
            }
            const double now = session.board().seconds();
            if (options_.duration && now >= *options_.duration) break;
            session.advance(options_.duration ? std::min(kSlice, *options_.duration - now)
                                              : kSlice);
            // Events are taken in quiet mode as well; only the printing is skipped.
            for (const std::string& e : session.take_events())
                if (!options_.quiet) status.message(e);
            if (auto warning = pacer.pace(session.board().seconds()); warning && !options_.quiet)
                status.message(*warning);
            // Only these five values are set; the port, UART, frame and streaming fields keep
            // their initial values in the summary of such a run.
            const auto s = session.status();
            state.board_seconds = session.board().seconds();
            state.enumerated = s.enumerated;
            state.configured = s.configured;
            state.led = session.board().led();
            state.audio_packets = s.iso_packets;
            status.update(state);
        }
        return finish(status, state, pacer, interrupted);
    }

    // Ends the status line and prints the summary of the run.
    int finish(StatusLine& status, const RunStatus& state, const Pacer& pacer,
               bool interrupted) const
    {
        status.finish();
        if (!options_.quiet)
            std::fprintf(stderr, "%s%s\n", interrupted ? "stopped; " : "",
                         format_summary(state, pacer.wall_seconds()).c_str());
        // A stop by signal counts as a normal end, so it gives 0 like a finished duration.
        return 0;
    }

    // Gathers one view of the run from three places: the board's USB state, its counters, and the
    // serial driver, which alone knows the bytes passed to the program.
    static RunStatus snapshot(const BoardSession& board, const SerialHostDriver& serial)
    {
        RunStatus s;
        s.board_seconds = board.seconds();
        auto usb = board.usb();
        s.enumerated = usb.enumerated;
        s.configured = usb.configured;
        s.streaming = usb.streaming;
        s.port_open = serial.port_open();
        s.led = board.led();
        auto counters = board.counters();
        s.frames_sent = counters.frames_sent;
        s.frames_dropped = counters.frames_dropped;
        s.audio_packets = counters.audio_packets;
        s.uart_bytes = counters.uart_bytes;
        s.port_bytes = serial.bytes_to_program();
        return s;
    }

    // A reference, so the options must outlive this object; in run_command they do.
    const RunOptions& options_;
};

} // namespace

// Returns 0 for a finished run or the help text, 2 for wrong usage and 1 for other failures that
// derive from std::exception.
int run_command(std::span<const std::string_view> args)
{
    try {
        RunOptions options = parse_run_options(args);
        if (options.help) {
            std::fputs(run_usage().c_str(), stdout);
            return 0;
        }
        return DeskRun(options).run();
    } catch (const UsageError& e) {
        // Caught ahead of the broader handlers, so that wrong usage gets its own code and the hint
        // about the help.
        std::fprintf(stderr, "korvana-sim run: %s (see korvana-sim run --help)\n", e.what());
        return 2;
    } catch (const Error& e) {
        std::fprintf(stderr, "korvana-sim run: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvana-sim run: %s\n", e.what());
        return 1;
    }
}

} // namespace desk
