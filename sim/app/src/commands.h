// The subcommands of korvana-sim. Each takes the arguments after its name and returns the
// process exit status.
#pragma once

#include <span>
#include <string>

namespace sim::app {

int bench_main(std::span<const std::string> args);
int run_main(std::span<const std::string> args);
int soak_main(std::span<const std::string> args);
int test_main(std::span<const std::string> args);

} // namespace sim::app
