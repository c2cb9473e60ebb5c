// korvana-sim run: the virtual board in real time on the desk (see sim/desk).
#include "commands.h"

#include "sim/desk/run_command.h"

#include <string_view>
#include <vector>

namespace sim::app {

int run_main(std::span<const std::string> args)
{
    std::vector<std::string_view> views(args.begin(), args.end());
    return sim::desk::run_command(views);
}

} // namespace sim::app
