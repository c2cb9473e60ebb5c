// tonvista-term: the live spectrum of a Korvana board in a terminal, or as text lines.
#include "dump_view.h"
#include "fd_io.h"
#include "live_view.h"
#include "options.h"
#include "read_loop.h"
#include "serial_device.h"
#include "signal_watch.h"
#include "terminal_screen.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

void Complain(const std::string& message)
{
    tvterm::WriteAllTo(STDERR_FILENO, "tonvista-term: " + message + "\n");
}

int Run(const tvterm::Options& options)
{
    tvterm::OpenResult opened = tvterm::SerialDevice::Open(options.device);
    if (auto* failure = std::get_if<tvterm::OpenFailure>(&opened)) {
        Complain(options.device + ": " + failure->reason);
        return kFailed;
    }
    tvterm::DeviceLink link(options.device, std::move(std::get<tvterm::SerialDevice>(opened)));
    tvterm::FrameReader reader;
    tvterm::SignalWatch signals(true); // a resized terminal is redrawn

    if (options.dump) {
        tvterm::DumpView view(STDOUT_FILENO, STDERR_FILENO, link);
        tvterm::RunReadLoop(link, reader, signals, view);
        if (view.WriteError() != 0 && view.WriteError() != EPIPE) {
            Complain(std::string("cannot write the frames: ") + std::strerror(view.WriteError()));
            return kFailed;
        }
        return 0;
    }

    tvterm::TerminalScreen screen(STDIN_FILENO, STDOUT_FILENO, tvterm::ColourWanted());
    tvterm::LiveView view(screen, signals, link, reader);
    tvterm::RunReadLoop(link, reader, signals, view);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        const tvterm::Options options = tvterm::ParseOptions(args);
        if (options.help) {
            tvterm::WriteAllTo(STDOUT_FILENO, tvterm::UsageText());
            return 0;
        }
        if (options.version) {
            tvterm::WriteAllTo(STDOUT_FILENO,
                               std::string("tonvista-term ") + KORVANA_VERSION + "\n");
            return 0;
        }
        return Run(options);
    } catch (const tvterm::UsageError& e) {
        Complain(std::string(e.what()) + " (see --help)");
        return kBadUsage;
    } catch (const std::exception& e) {
        // The terminal has been restored by the time this runs: the screen's guard unwound.
        Complain(e.what());
        return kFailed;
    }
}
