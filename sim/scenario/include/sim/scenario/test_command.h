// `korvana-sim test FILE...`: runs scenario files on the board in board time.
#pragma once

#include <span>
#include <string_view>

namespace sim::scenario {

// Exit status: 0 every scenario passed, 1 a step failed, 2 a usage error (a scenario that does
// not parse among them), 3 a time limit ended a scenario.
int test_command(std::span<const std::string_view> args);

} // namespace sim::scenario
