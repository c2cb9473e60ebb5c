// Runs a scenario on a fresh board (or one from a snapshot) in board time, as fast as the board runs.
#pragma once

#include "sim/scenario/scenario.h"

#include "sim/core/elf_image.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Board;
class Coverage;
} // namespace sim

namespace sim::scenario {

struct Failure {
    int line = 0;            // of the step
    std::uint64_t at_ns = 0; // board time when it failed
    std::string step;
    std::string message; // what was seen instead, one line
    std::string detail;  // more lines, when there are (the state of a board that stopped)
};

struct Result {
    enum class Outcome { Passed, Failed, TimedOut } outcome = Outcome::Passed;
    std::vector<Failure> failures;
    std::uint64_t board_ns = 0; // board time the scenario took
    double wall_seconds = 0;
    std::vector<std::filesystem::path> kept; // what was kept beside the report on a failure
    std::vector<std::string> notes;          // about what could not be kept
};

struct RunnerOptions {
    // Where to keep the capture of the last second and a board snapshot on a failure; none:
    // nothing is kept.
    std::optional<std::filesystem::path> keep_in;
    bool firmware_given = false; // --firmware: the note on going on from a snapshot says so
    // What the scenario's boards run goes into this coverage (none: no coverage).
    Coverage* coverage = nullptr;
};

// Loads the snapshot a scenario starts from (`from`) on a board of `image`, to find a file
// that is missing, damaged or for another image before any scenario runs. Throws ParseError
// at the `from` of the scenario file.
void check_start(const Scenario& scenario, const ElfImage& image);

Result run_scenario(const Scenario& scenario, const ElfImage& image, const RunnerOptions& options);

// "12.345 s", as failure lines show board time.
std::string format_seconds(std::uint64_t ns);

} // namespace sim::scenario
