// korvana-sim bench: boots the image on the virtual board and prints one figure per line as
// "name: value unit".
#include "commands.h"

#include "sim/board.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim::app {
namespace {

struct Options {
    std::string elf = KORVANA_DEFAULT_ELF;
    double seconds = 2.0; // simulated time per measurement
};

// Walks options and values in pairs: value() moves i on to the option's value, or throws if the
// option comes last.
Options parse(std::span<const std::string> args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw std::runtime_error("option " + a + " needs a value");
            }
            return args[++i];
        };
        if (a == "--elf") {
            o.elf = value();
        } else if (a == "--seconds") {
            const std::string& v = value();
            std::size_t used = 0;
            try {
                o.seconds = std::stod(v, &used);
            } catch (const std::exception&) {
                // A failed conversion joins the check below: "abc" leaves 0 of 3 characters used,
                // as "2x" leaves 1 of 2, and both are refused.
                used = 0;
            }
            // The negated comparison also refuses NaN, which std::stod accepts and which would
            // pass a plain <= 0.0 test.
            if (used != v.size() || !(o.seconds > 0.0) || o.seconds > 3600.0) {
                throw std::runtime_error("--seconds wants a number of seconds above 0, not '" + v + "'");
            }
        } else {
            throw std::runtime_error("unknown option '" + a + "' (options: --elf PATH, --seconds S)");
        }
    }
    return o;
}

void figure(const char* name, double value, const char* unit) { std::printf("%s: %.6g %s\n", name, value, unit); }

// Runs the board until the main loop waits in thread mode, ready for a call.
void settle_in_thread_mode(Board& board) {
    // Bounded to 100000 steps, so a board that stays in a handler cannot hang the bench; the
    // caller goes on either way.
    for (int i = 0; i < 100000 && !board.halted() && board.in_handler(); ++i) {
        board.run_cycles(5);
    }
}

} // namespace

// Figures go to stdout and failure reports to stderr, which keeps the "name: value unit" output
// parseable.
int bench_main(std::span<const std::string> args) {
    const Options o = parse(args);
    Board board(o.elf, BoardOptions{false});

    // Idle: the board on its own, no host attached.
    const auto wall0 = std::chrono::steady_clock::now();
    const double sim0 = board.seconds();
    board.run_for_ns(static_cast<std::uint64_t>(o.seconds * 1e9));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (board.halted()) {
        std::fprintf(stderr, "korvana-sim bench: the board halted:\n%s\n", board.halt_report().c_str());
        return 1;
    }
    // Above 1 is faster than real time: 2 simulated seconds in 0.5 s of wall time print 4.
    figure("sim_speed_unconfigured", (board.seconds() - sim0) / wall, "sim_s/wall_s");
    std::fprintf(stderr, "simulated %.3f s in %.3f s\n", board.seconds() - sim0, wall);

    settle_in_thread_mode(board);
    const std::uint32_t buffer = board.address_of("FFTBuf") + 8;
    for (unsigned i = 0; i < 64; ++i) {
        // Fixed input keeps runs comparable. The product wraps at 32 bits and the shift leaves its
        // top 15, so samples span -16384 to 16383: i = 0 gives -16384, i = 1 gives 20251 - 16384 =
        // 3867.
        const std::int32_t sample = static_cast<std::int32_t>((i * 2654435761u) >> 17) - 16384;
        board.write32(buffer + 4 * i, static_cast<std::uint32_t>(sample));
    }
    const auto result = board.call("FCT_fixed", {buffer, buffer});
    // The speed figure is already printed here, so a failed call leaves partial output.
    if (!result) {
        std::fprintf(stderr, "korvana-sim bench: FCT_fixed did not return:\n%s\n", board.halt_report().c_str());
        return 1;
    }
    figure("fct_cycles", static_cast<double>(result->cycles), "cycles");
    figure("fct_instructions", static_cast<double>(result->instructions), "instructions");
    figure("stack_peak_bytes", board.stack_peak_bytes(), "bytes");
    figure("flash_bytes", board.flash_bytes(), "bytes");
    figure("ram_bytes", board.ram_bytes(), "bytes");
    return 0;
}

} // namespace sim::app
