// `korvana-sim run`: the virtual board in real time, connected to the desk.
#pragma once

#include <span>
#include <string_view>

namespace sim::desk {

// Runs with the arguments after "run"; returns the process exit status. Every error ends
// in one line on standard error and a non-zero status.
int run_command(std::span<const std::string_view> args);

} // namespace sim::desk
