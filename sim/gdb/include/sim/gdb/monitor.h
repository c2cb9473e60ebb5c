// The debugger's monitor commands (qRcmd, "monitor ..." in GDB): a table of named commands,
// each with its usage and a line of help. The server fills in its own; whoever runs the board
// adds those of the instruments it owns.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

class Monitor {
public:
    // Gets the words after the command's name; returns what it prints. A usage error is
    // thrown as Monitor::Usage, anything the board cannot do as another std::exception.
    using Handler = std::function<std::string(const std::vector<std::string>& args)>;
    struct Usage : std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    Monitor();
    // A new command, or one that takes the place of the command of that name.
    void add(std::string name, std::string usage, std::string help, Handler run);
    // Runs one command line; what it prints ends in a newline.
    std::string run(std::string_view line) const;

private:
    struct Command {
        std::string name, usage, help;
        Handler run;
    };
    std::string help() const;
    std::vector<Command> commands_;
};

} // namespace sim::gdb
