// korvana-sim: the virtual Korvana board on the command line.
#include "commands.h"

#include "sim/desk/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One row of the dispatch table. `run` gets the arguments that follow the command's name, and what
// it returns becomes the exit status of the process.
struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(std::span<const std::string> args);
};

// main() compares the names exactly and usage() prints the rows in this order, so a new row is at
// once both callable and listed.
constexpr Command kCommands[] = {
    {"bench", "run the image on the virtual board and print its figures", sim::app::bench_main},
    {"run", "run the board in real time with its ports on pseudo-terminals (run --help)",
     sim::app::run_main},
    {"soak", "drive the board with a seeded random host and check it throughout (soak --help)",
     sim::app::soak_main},
    {"test", "run scenario files on the board in board time (test --help)", sim::app::test_main},
};

// A string_view need not end in a null byte, so each text goes out with its length as the
// precision, which printf takes as an int.
void usage(std::FILE* out)
{
    std::fprintf(out, "usage: korvana-sim <command> [options]\n"
                      "       korvana-sim --help | --version\ncommands:\n");
    for (const Command& c : kCommands) {
        std::fprintf(out, "  %-8.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                     static_cast<int>(c.summary.size()), c.summary.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A standard descriptor that was closed at start would be taken by the next file this
    // program opens (a socket, a signal descriptor) and then read or written by mistake.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 1;
    if (argc < 2) {
        std::fprintf(stderr, "korvana-sim: no command given (try korvana-sim --help)\n");
        return 2;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        usage(stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("korvana-sim %s\n", KORVANA_VERSION);
        return 0;
    }
    // argc is at least 2 here, so the range is valid; a command given alone gets an empty vector.
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands) {
        if (c.name == name) {
            // A usage error ends with status 2 and points to the command's help; any other
            // standard exception ends with 1.
            try {
                return c.run(args);
            } catch (const sim::desk::UsageError& e) {
                std::fprintf(stderr, "korvana-sim %s: %s (see korvana-sim %s --help)\n", argv[1],
                             e.what(), argv[1]);
                return 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "korvana-sim %s: %s\n", argv[1], e.what());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "korvana-sim: unknown command '%s' (try korvana-sim --help)\n", argv[1]);
    return 2;
}
