// The command line: tonvista-term [--dump] [--view V] [--save-frames FILE] [DEVICE],
// tonvista-term --play FILE [--speed X] [--dump] [--view V], or --help, or --version.
#pragma once

#include "screen_renderer.h"

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tonvista::term {

inline constexpr std::string_view kDefaultDevice = "/dev/ttyACM0";

struct Options {
    std::string device{kDefaultDevice};
    bool dump = false;
    bool help = false;
    bool version = false;
    ViewMode view = ViewMode::Bars;
    std::optional<std::string> saveFrames;
    std::optional<std::string> play;
    double speed = 1.0;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options ParseOptions(std::span<const std::string_view> args);
std::string UsageText();

} // namespace tonvista::term
