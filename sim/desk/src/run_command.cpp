#include "sim/desk/run_command.h"

#include "local_run.h"
#include "replay_run.h"
#include "run_mode.h"
#include "usbip_run.h"

#include "sim/desk/error.h"
#include "sim/desk/firmware_path.h"
#include "sim/desk/run_options.h"

#include <cstdio>
#include <memory>

namespace sim::desk {

namespace {

int run(const RunOptions& options)
{
    const auto firmware = options.firmware ? *options.firmware : default_firmware_path();
    check_firmware_file(firmware);
    check_run_paths(options, firmware);
    // Before the links are made, so that a Ctrl-C always finds them to remove.
    SignalWatch signals(false, true); // SIGUSR1 asks for the rolling record
    std::unique_ptr<RunMode> session;
    if (options.usbip)
        session = std::make_unique<UsbipRun>(options, firmware);
    else if (options.replay)
        session = open_replay(options, firmware);
    else
        session = std::make_unique<LocalRun>(options, firmware);
    StatusLine status(stderr, !options.quiet);
    // Over USB/IP the remote host's drivers set the pace of the stream: never fast.
    return run_loop(*session, signals, status,
                    {options.duration, options.quiet, options.fast && !options.usbip});
}

} // namespace

int run_command(std::span<const std::string_view> args)
{
    try {
        RunOptions options = parse_run_options(args);
        if (options.help) {
            std::fputs(run_usage().c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("korvana-sim run %s\n", KORVANA_VERSION);
            return 0;
        }
        return run(options);
    } catch (const UsageError& e) {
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

} // namespace sim::desk
