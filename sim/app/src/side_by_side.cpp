/*
 * Times workloads against each other in alternating slices and sets up the streaming board they
 * are measured on. `alternate` calls the runs in turn and takes a lap of one Timer after each, so
 * a run's figures cover the time since the one before it ended. `board_run` wraps a board as such
 * a run, and StreamingBoard enumerates, opens the port and starts the tone, in that order, before
 * its board can be used.
 */
#include "side_by_side.h"

#include "sim/core/archive.h"
#include "sim/core/library_engine.h"
#include "sim/models/usb_device.h"

#include <ctime>
#include <memory>
#include <stdexcept>

namespace sim::app {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::pair<double, double> Timer::lap()
{
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    const std::pair<double, double> spent{std::chrono::duration<double>(wall - wall_).count(),
                                          cpu - cpu_};
    wall_ = wall;
    cpu_ = cpu;
    return spent;
}

std::vector<std::vector<Lap>> alternate(std::span<const Run> runs, double slice, std::size_t slices)
{
    std::vector<std::vector<Lap>> laps;
    for (std::size_t i = 0; i < slices; ++i) {
        std::vector<Lap> row;
        Timer t;
        double seconds = slice;
        for (const Run& run : runs) {
            const double simulated = run(seconds);
            const auto [wall, cpu] = t.lap();
            // The negated test catches NaN too. The unfinished row is dropped, so each row
            // returned has an entry for every run.
            if (!(simulated > 0)) {
                return laps;
            }
            row.push_back(Lap{simulated, wall, cpu});
            if (row.size() == 1) {
                seconds = simulated;
            }
        }
        laps.push_back(std::move(row));
    }
    return laps;
}

Run board_run(Board& board)
{
    // The run keeps a reference, so the board must outlive it. Adding 0.5 rounds to the nearest
    // nanosecond instead of down.
    return [&board](double seconds) {
        const double from = board.seconds();
        board.run_for_ns(static_cast<std::uint64_t>(seconds * 1e9 + 0.5));
        return board.seconds() - from;
    };
}

void Tone::describe(Archive& a)
{
    a(phase_);
}

void Tone::fill(std::span<std::int16_t> samples)
{
    static constexpr std::int16_t period[32] = {
        0,      3196,   6270,   9102,   11585,  13623,  15137,  16069, 16384, 16069,  15137,
        13623,  11585,  9102,   6270,   3196,   0,      -3196,  -6270, -9102, -11585, -13623,
        -15137, -16069, -16384, -16069, -15137, -13623, -11585, -9102, -6270, -3196};
    for (auto& s : samples) {
        // 32 divides the range of unsigned, so the tone has no jump when phase_ wraps to 0.
        s = period[phase_++ % 32];
    }
}

StreamingBoard::StreamingBoard(const std::string& firmware, const EngineFactory& engine)
    : board_(firmware, BoardOptions{false}, engine), host_(board_, board_.usb())
{
    // Failed ends the wait early; otherwise it lasts at most 5 s of board time.
    board_.run_until(
        [&] {
            return host_.state() == UsbHost::State::Configured ||
                   host_.state() == UsbHost::State::Failed;
        },
        5'000'000'000ull);
    if (!board_.halted() && host_.state() == UsbHost::State::Configured) {
        host_.open_port();
        host_.start_audio(tone_);
        board_.run_for_ns(100'000'000);
    }
    if (board_.halted()) {
        throw std::runtime_error("the board halted before it streamed: " + board_.halt_report());
    }
    if (host_.state() != UsbHost::State::Configured) {
        throw std::runtime_error("the host could not configure the device: " + host_.failure());
    }
}

EngineFactory library_engine()
{
    return [](const Engine::Parts& parts) { return std::make_unique<LibraryEngine>(parts); };
}

} // namespace sim::app
