// The command line: tonvista-term [--dump] [DEVICE], or --help, or --version.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvterm {

inline constexpr std::string_view kDefaultDevice = "/dev/ttyACM0";

struct Options {
    std::string device{kDefaultDevice};
    bool dump = false;
    bool help = false;
    bool version = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options ParseOptions(std::span<const std::string_view> args);
std::string UsageText();

} // namespace tvterm
