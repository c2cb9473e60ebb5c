// korvana-sim test: scenario files run on the board in board time (see sim/scenario).
#include "commands.h"

#include "sim/scenario/test_command.h"

#include <string_view>
#include <vector>

namespace sim::app {

int test_main(std::span<const std::string> args)
{
    std::vector<std::string_view> views(args.begin(), args.end());
    return scenario::test_command(views);
}

} // namespace sim::app
