#include "options.h"

namespace tvterm {

Options ParseOptions(std::span<const std::string_view> args)
{
    Options options;
    bool haveDevice = false;
    bool optionsEnded = false;
    for (const std::string_view arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--dump") {
            options.dump = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            options.help = true;
        } else if (!optionsEnded && arg == "--version") {
            options.version = true;
        } else if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            throw UsageError("unknown option " + std::string(arg));
        } else if (haveDevice) {
            throw UsageError("one device only (got " + options.device + " and " + std::string(arg) +
                             ")");
        } else if (arg.empty()) {
            throw UsageError("the device path is empty");
        } else {
            options.device = arg;
            haveDevice = true;
        }
    }
    return options;
}

std::string UsageText()
{
    return "usage: tonvista-term [--dump] [DEVICE]\n"
           "Shows the live spectrum that a Korvana board sends on its serial port.\n"
           "\n"
           "  DEVICE     the board's serial device (default " +
           std::string(kDefaultDevice) +
           "), or the port of the virtual board\n"
           "  --dump     print each frame's 64 values as a line of text instead of drawing\n"
           "  --help     show this help\n"
           "  --version  show the version\n"
           "\n"
           "In the live view, q or Ctrl-C quits.\n";
}

} // namespace tvterm
