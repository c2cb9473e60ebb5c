// The bench's side-by-side measurements: workloads run in alternating short slices of the same
// simulated time in one process, so that all see the same state of a shared machine, and the
// streaming board they are measured on (with the image on the board's own core or on the
// emulator library's engine).
#pragma once

#include "sim/board/board.h"
#include "sim/usbhost/usb_host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim::app {

// Processor time of this thread, in seconds.
double cpu_seconds();

// Wall and thread processor time since the last lap.
class Timer {
public:
    std::pair<double, double> lap();

private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpu_seconds();
};

// What one workload did in one slice: simulated time, and the wall and processor time it took.
struct Lap {
    double simulated = 0, wall = 0, cpu = 0;
    double speed() const { return simulated / wall; }    // simulated seconds per wall second
    double speed_cpu() const { return simulated / cpu; } // per processor second
    double cost() const { return cpu / simulated; }      // processor seconds per simulated one
};

// Runs about `seconds` of simulated time; returns the simulated time it ran.
using Run = std::function<double(double seconds)>;

// `slices` slices: in each, the first run for `slice` seconds, then every other for the
// simulated time the first one ran. laps[i][k] is run k in slice i. Ends early, without that
// slice, once a run makes no progress (a halted board).
std::vector<std::vector<Lap>> alternate(std::span<const Run> runs, double slice,
                                        std::size_t slices);

// The run of a board for `alternate`.
Run board_run(Board& board);

// A 1 kHz tone at half scale.
class Tone final : public SampleSource {
public:
    void describe(Archive& a) override;
    void fill(std::span<std::int16_t> samples) override;

private:
    unsigned phase_ = 0;
};

// A board of its own (not in test mode) with the host model on its cable, configured, its port
// read and the tone streaming for 100 ms; with `engine`, the image runs on that engine in the
// board's core's place. Throws std::runtime_error if the board halts or the host cannot
// configure it.
class StreamingBoard {
public:
    explicit StreamingBoard(const std::string& firmware, const EngineFactory& engine = {});

    Board& board() { return board_; }
    const UsbHost& host() const { return host_; }

private:
    Board board_;
    UsbHost host_;
    Tone tone_;
};

// The emulator library's engine, driven as the board drove it before it had a core of its own.
EngineFactory library_engine();

} // namespace sim::app
