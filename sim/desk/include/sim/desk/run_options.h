// Command line of `korvana-sim run`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::desk {

struct RunOptions {
    std::optional<std::filesystem::path> firmware;  // empty: the image `make firmware` builds
    std::filesystem::path port_link = "ttyKorvana"; // symlink to the virtual COM port
    std::optional<std::filesystem::path>
        uart_link;                          // symlink to the pty that feeds the board's UART
    std::optional<std::uint32_t> uart_baud; // rate the UART sender uses; default: the board's
    std::optional<std::filesystem::path> uart_file; // bytes sent once to the board's UART
    std::optional<std::string> audio; // what the host plays; none: alternate setting 0
    bool loop = false;
    bool fast = false;
    bool boot_check = false; // refuse an image whose first eight vector slots do not add to 0
    std::optional<double> duration; // simulated seconds; none: until Ctrl-C
    bool quiet = false;
    bool help = false;
    bool version = false;
    // Serve the board over USB/IP (empty: 127.0.0.1:3240; HOST:PORT; unix:PATH) to a remote
    // host instead of the built-in host model.
    std::optional<std::string> usbip;
    // Instruments: a GDB server ([ADDRESS:]PORT), held at the reset vector until GDB
    // continues; a capture of the USB packets (a path or - for standard output), with the
    // start-of-frame tokens; a cycle profile and an lcov coverage tracefile written at the end.
    std::optional<std::string> gdb;
    bool gdb_wait = false;
    std::optional<std::filesystem::path> capture;
    bool capture_sof = false;
    std::optional<std::filesystem::path> profile;
    std::optional<std::filesystem::path> coverage;
    // Snapshots: one written at board time `snapshot_at` (or at the end of the run), and a
    // run that goes on from one instead of from reset.
    std::optional<std::filesystem::path> snapshot;
    std::optional<double> snapshot_at;
    std::optional<std::filesystem::path> from;
    // Every input from outside the board kept with its board time, and a run that replays
    // such a record without the desk. The last minutes are always kept in memory and written
    // to `rolling_record` when the run ends on a fault or on SIGUSR1.
    std::optional<std::filesystem::path> record;
    std::optional<std::filesystem::path> replay;
    std::optional<std::filesystem::path> port_file; // a replay's port bytes go there
    std::filesystem::path rolling_record = "korvana-last.rec";
    bool rolling = true;
};

// A table of long options ("--name" and "--name=value" / "--name value"). Each run option
// is one entry, so a new one is one more add_* call in run_options.cpp.
class OptionTable {
public:
    using FlagAction = std::function<void()>;
    using ValueAction = std::function<void(std::string_view)>;

    void add_flag(std::string name, std::string help, FlagAction action);
    void add_value(std::string name, std::string metavar, std::string help, ValueAction action);
    // A value that may be left out: "--name", "--name=value" or "--name value" (when the next
    // argument is not an option); the action gets an empty value when it was left out.
    void add_optional_value(std::string name, std::string metavar, std::string help,
                            ValueAction action);

    // Arguments that are not options (files, say) go to `action`; without it they are errors.
    void set_operands(ValueAction action) { operands_ = std::move(action); }

    // Throws UsageError naming the offending argument.
    void parse(std::span<const std::string_view> args) const;
    std::string help_text() const;

private:
    struct Entry {
        std::string name;
        std::string metavar; // empty for a flag
        std::string help;
        FlagAction flag;
        ValueAction value;
        bool optional_value = false;
    };
    const Entry* find(std::string_view name) const;
    std::vector<Entry> entries_;
    ValueAction operands_;
};

// Fills `table` with the run options, writing into `options`.
void add_run_options(OptionTable& table, RunOptions& options);

// Parses the arguments after "run". Throws UsageError.
RunOptions parse_run_options(std::span<const std::string_view> args);

// Refuses outputs (capture, profile) that name the run's own inputs (the firmware image, a
// sound file, the UART file), its links (the port, the UART's) or each other, through links
// as well. Throws UsageError.
void check_run_paths(const RunOptions& options, const std::filesystem::path& firmware);

// What `path` already is to the run (an input, a link or one of its outputs, through links as
// well), for a file written while it goes (a debugger's `monitor save`); empty when none.
std::string run_file_named(const RunOptions& options, const std::filesystem::path& firmware,
                           const std::filesystem::path& path);

// The text --help prints.
std::string run_usage();

} // namespace sim::desk
