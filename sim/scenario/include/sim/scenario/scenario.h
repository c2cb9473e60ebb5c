// A scenario: a list of steps the board runs in its own time, read from a YAML file. The model
// here is what the parser builds and the runner executes; the format is in sim/README.md.
#pragma once

#include "sim/usbhost/usb_protocol.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace sim::scenario {

using Nanoseconds = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;

// A file that does not make a scenario: the message names the file and the position.
class ParseError : public std::runtime_error {
public:
    ParseError(const std::filesystem::path& file, int line, int column, const std::string& what);
    const std::filesystem::path& file() const { return file_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    std::filesystem::path file_;
    int line_, column_;
};

namespace step {

struct Play {
    std::string sound; // an --audio form; a sound file's path is made absolute
    bool loop = false;
};
struct StopSound {};
struct Control {
    usb::Request setup;
    Bytes data; // the data stage of a host-to-device request
    enum class Expect { Completed, Stall, Answer } expect = Expect::Completed;
    Bytes answer; // Expect::Answer: exactly these bytes
};
struct Wait {
    Nanoseconds ns = 0;
};
// Conditions on one spectrum frame; every one given must hold on the same frame. A bin's
// level is its value byte read as a signed number, without the sign (0 to 128).
struct Frame {
    struct Bound {
        unsigned bin = 0;
        std::optional<unsigned> above, below;
    };
    std::optional<unsigned> peak;
    std::vector<Bound> bins;
    std::optional<unsigned> all_below;
    Nanoseconds within = 0;
    std::optional<Nanoseconds> none_for; // instead: no frame at all comes for this long
};
enum class Stream { Port, Uart };
// Bytes on the virtual COM port outside the spectrum frames, or the bytes the board's UART
// sends. Present: the pattern arrives within the time. Absent: it does not (no pattern:
// nothing at all) for the whole time.
struct Expect {
    Stream stream = Stream::Port;
    std::optional<Bytes> pattern;
    bool text = false; // the pattern was given as text (for messages)
    bool absent = false;
    Nanoseconds ns = 0; // within, or absent for
};
struct Send {
    Stream stream = Stream::Port;
    Bytes bytes;
    std::optional<std::uint32_t> rate; // UART: the sender's rate (default: the board's)
};
struct LineCoding {
    usb::LineCoding coding;
};
struct OpenPort {
    std::optional<usb::LineCoding> coding;
};
struct ClosePort {};
struct Mute {
    bool on = true;
};
struct Volume {
    std::uint16_t value = 0;
};
struct Bus {
    enum class Kind { Reset, Suspend, Resume, Unplug, Plug } kind = Kind::Reset;
    bool enumerate = true; // Reset: enumerate again afterwards, as a host does
};
// Every flag given must hold: within the time (`hold` false) or throughout it (`hold` true).
struct ExpectHost {
    std::optional<bool> attached, enumerated, configured, streaming, suspended;
    Nanoseconds ns = 0;
    bool hold = false;
};
struct ExpectLed {
    enum class Kind { On, Off, Blinking } kind = Kind::On;
    Nanoseconds period = 0; // Blinking: from one change of the pin to the next
    Nanoseconds tolerance = 0;
    Nanoseconds ns = 0;
    bool hold = false; // On/Off: throughout the time
};
// A snapshot of the board and host at the first moment within a second they can be saved.
struct SaveSnapshot {
    std::filesystem::path file; // made absolute
};
struct ExpectWatchmen {
    std::optional<std::uint32_t> stack_below; // bytes
    bool no_stray_write = true;
};

} // namespace step

using StepAction =
    std::variant<step::Play, step::StopSound, step::Control, step::Wait, step::Frame, step::Expect,
                 step::Send, step::LineCoding, step::OpenPort, step::ClosePort, step::Mute,
                 step::Volume, step::Bus, step::ExpectHost, step::ExpectLed, step::ExpectWatchmen,
                 step::SaveSnapshot>;

struct Step {
    int line = 0;     // where the step starts in its file, from 1
    std::string name; // as written: "play", "frame", ...
    StepAction action;
};

// A snapshot the scenario starts from instead of a fresh board.
struct From {
    std::filesystem::path snapshot;  // made absolute
    int line = 0, column = 0;        // of the file's name, for messages
    std::optional<step::Play> sound; // the sound the snapshot plays, as it was taken with
};

struct Scenario {
    std::filesystem::path file;
    std::string name;                   // the file's `name`, or its stem
    Nanoseconds limit = 60'000'000'000; // board time after which the scenario is ended
    bool open_port = true;              // a program holds the port open from configuration on
    std::optional<From> from;
    std::vector<Step> steps;
};

// Reads a scenario. Throws ParseError for anything that is not a valid one.
Scenario parse_scenario_file(const std::filesystem::path& file);
// The same from text, `file` naming it in messages and anchoring relative sound paths.
Scenario parse_scenario(const std::string& text, const std::filesystem::path& file);

} // namespace sim::scenario
