/*
 * Turns the command line of the desk run into a RunOptions and checks it before anything starts.
 * An OptionTable pairs each option with an action: parse() walks the arguments and calls the
 * actions, and help_text() prints the same entries, so usage and parser cannot drift apart.
 * parse_run_options() fills a table, parses, and only then checks which options go together.
 * check_run_paths() and run_file_named() work on the finished options: both build the same two
 * lists, what the run reads and what it writes, and compare paths with same_file(). Bad input ends
 * in UsageError.
 */
#include "sim/desk/run_options.h"

#include "sim/desk/error.h"
#include "sim/desk/numbers.h"
#include "sim/desk/pty_port.h"
#include "sim/gdb/gdb_server.h"
#include "sim/usbip/usbip_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::desk {

void OptionTable::add_flag(std::string name, std::string help, FlagAction action)
{
    // A flag entry leaves the value action empty and a value entry leaves the flag action empty.
    // parse() tells the two kinds apart by that alone, so a value option needs an action that can
    // be called.
    entries_.push_back({std::move(name), {}, std::move(help), std::move(action), {}});
}

void OptionTable::add_value(std::string name, std::string metavar, std::string help,
                            ValueAction action)
{
    entries_.push_back(
        {std::move(name), std::move(metavar), std::move(help), {}, std::move(action)});
}

void OptionTable::add_optional_value(std::string name, std::string metavar, std::string help,
                                     ValueAction action)
{
    // The brackets become part of the stored metavar, so help_text() shows --usbip [ADDRESS]
    // without a case of its own. The last field is what makes parse() accept the option without a
    // value.
    entries_.push_back(
        {std::move(name), "[" + metavar + "]", std::move(help), {}, std::move(action), true});
}

// Names match whole, without abbreviations, and of two entries with the same name the first added
// wins. The pointer leads into entries_, so it must not be kept across a later add.
const OptionTable::Entry* OptionTable::find(std::string_view name) const
{
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.name == name; });
    return it == entries_.end() ? nullptr : &*it;
}

// Each action runs as its option is met, so when a later argument throws, the earlier ones have
// already been applied. An option given twice runs its action twice; where that assigns, the last
// value stays.
void OptionTable::parse(std::span<const std::string_view> args) const
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Only two dashes mark an option, so a lone - is an operand too. Without an operand
        // handler such an argument falls through to the next check and is refused.
        if (operands_ && !arg.starts_with("--")) {
            operands_(arg);
            continue;
        }
        if (!arg.starts_with("--") || arg.size() == 2)
            throw UsageError("unexpected argument '" + std::string(arg) + "'");
        auto equals = arg.find('=');
        // Without an equals sign the position is npos and substr() gives the whole argument. The
        // split is at the first one: --port=a=b gives the value a=b.
        std::string_view name = arg.substr(0, equals);
        const Entry* entry = find(name);
        if (!entry) throw UsageError("unknown option " + std::string(name));
        if (!entry->value) {
            if (equals != std::string_view::npos)
                throw UsageError(std::string(name) + " takes no value");
            entry->flag();
            continue;
        }
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (entry->optional_value) {
            // The next argument is taken only if it does not look like an option: in --usbip
            // --quiet the value stays empty and --quiet is parsed in its turn. The action is
            // called either way.
            if (i + 1 < args.size() && !args[i + 1].starts_with("--")) value = args[++i];
        } else {
            // A required value is the next argument even if it starts with two dashes; only the
            // end of the arguments is an error. Stepping i past it keeps it from being read again
            // as an option.
            if (i + 1 == args.size())
                throw UsageError(std::string(name) + " needs a value (" + entry->metavar + ")");
            value = args[++i];
        }
        entry->value(value);
    }
}

std::string OptionTable::help_text() const
{
    constexpr std::size_t kIndent = 26, kWidth = 100;
    std::string text;
    for (const Entry& e : entries_) {
        std::string line = "  " + e.name + (e.metavar.empty() ? "" : " " + e.metavar);
        // At least two spaces follow the option. "  --gdb [ADDRESS:]PORT" is 22 characters and is
        // padded to 26; a heading of 30 would push its first help line to column 32, while wrapped
        // lines still start at 26.
        line.resize(std::max(line.size() + 2, kIndent), ' ');
        // Word-wrap the help under its own column.
        std::size_t at = 0;
        bool first_word = true;
        while (at < e.help.size()) {
            std::size_t end = e.help.find(' ', at);
            if (end == std::string::npos) end = e.help.size();
            std::string word = e.help.substr(at, end - at);
            // The 1 is the space before the word, so a line may be exactly kWidth long. The first
            // word of a line is placed without this test: a word too long for the column then
            // overruns it instead of leaving an empty line above.
            if (!first_word && line.size() + 1 + word.size() > kWidth) {
                text += line + "\n";
                line.assign(kIndent, ' ');
                first_word = true;
            }
            line += (first_word ? "" : " ") + word;
            first_word = false;
            at = end + 1;
        }
        text += line + "\n";
    }
    return text;
}

namespace {

// Refuses what --port= or an empty quoted argument gives, so that an option which was given never
// leaves an empty path behind. The option's name is passed in for the message.
std::filesystem::path non_empty_path(std::string_view option, std::string_view value)
{
    if (value.empty()) throw UsageError(std::string(option) + " needs a path");
    return std::filesystem::path(value);
}

// An option that names a file.
void add_path(OptionTable& table, const std::string& name, std::string help,
              std::optional<std::filesystem::path>& target)
{
    // The action outlives this call: it holds its own copy of the name but only a reference to the
    // target, which must still exist when the table is parsed.
    table.add_value(name, "FILE", std::move(help),
                    [&target, name](std::string_view v) { target = non_empty_path(name, v); });
}

} // namespace

// The actions write straight into `o` through references, so `o` has to outlive every parse() of
// the table. Adding an option here puts it into the help as well, in the order of the calls.
void add_run_options(OptionTable& table, RunOptions& o)
{
    table.add_value("--firmware", "ELF",
                    "firmware image (default: build/firmware/Korvana.elf of this tree)",
                    [&o](std::string_view v) { o.firmware = non_empty_path("--firmware", v); });
    table.add_value("--port", "PATH",
                    "link to the virtual COM port's pseudo-terminal (default ./ttyKorvana)",
                    [&o](std::string_view v) { o.port_link = non_empty_path("--port", v); });
    table.add_value("--uart", "PATH",
                    "link to a pseudo-terminal whose bytes reach the board's UART",
                    [&o](std::string_view v) { o.uart_link = non_empty_path("--uart", v); });
    table.add_value("--uart-baud", "RATE",
                    "bit rate of the UART sender (default: the rate the board programmed)",
                    [&o](std::string_view v) {
                        auto rate = parse_unsigned(v);
                        // The range check comes before the narrowing below: 3000000 fits 32 bits,
                        // so the cast loses nothing.
                        if (!rate || *rate < 50 || *rate > 3'000'000)
                            throw UsageError("--uart-baud: '" + std::string(v) +
                                             "' is not a rate from 50 to 3000000 bit/s");
                        o.uart_baud = static_cast<std::uint32_t>(*rate);
                    });
    table.add_value("--uart-file", "FILE",
                    "send this file's bytes to the board's UART once a program has the port open",
                    [&o](std::string_view v) { o.uart_file = non_empty_path("--uart-file", v); });
    table.add_value("--audio", "SOUND",
                    "play into the speaker: a sound file, tone:HZ[:AMPLITUDE], "
                    "sweep:HZ1-HZ2:SECONDS[:AMPLITUDE], "
                    "noise[:AMPLITUDE], silence, or - for raw 32 kHz mono s16le on standard input "
                    "(a named pipe is read as raw samples too; AMPLITUDE: peak "
                    "sample value up to 32767, default 8000)",
                    [&o](std::string_view v) {
                        // Only an empty value is refused here. The text is kept as given, since it
                        // may be a file, a generator such as tone:440 or the - of standard input.
                        if (v.empty()) throw UsageError("--audio needs a sound");
                        o.audio = std::string(v);
                    });
    table.add_flag("--loop", "play the sound file or sweep again and again",
                   [&o] { o.loop = true; });
    table.add_flag("--fast", "run as fast as possible instead of in real time",
                   [&o] { o.fast = true; });
    table.add_value("--duration", "SECONDS",
                    "stop after this much board time (default: run until Ctrl-C)",
                    [&o](std::string_view v) {
                        auto seconds = parse_double(v);
                        if (!seconds || *seconds <= 0 || *seconds > 1e9)
                            throw UsageError("--duration: '" + std::string(v) +
                                             "' is not a positive number of seconds");
                        // Rounding up keeps a tiny positive time from becoming zero: 0.0000000004
                        // s is 0.4 ns and becomes 1 ns, 1.5 ns becomes 2 ns.
                        o.duration = std::ceil(*seconds * 1e9) / 1e9; // whole nanoseconds
                    });
    table.add_optional_value(
        "--usbip", "ADDRESS",
        "serve the board over USB/IP to a Linux host (usbip attach) instead of the built-in "
        "host: HOST:PORT (default 127.0.0.1:3240) or unix:PATH",
        [&o](std::string_view v) {
            try {
                // Parsed only to have a bad address refused while the command line is read; the
                // result is dropped and the text is what is stored. The parser's invalid_argument
                // becomes a UsageError with the same message.
                sim::usbip::ListenAddress::parse(std::string(v));
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
            // This sets the optional even when the option came without an address, so the checks
            // on o.usbip further down see that it was given.
            o.usbip = std::string(v);
        });
    table.add_value("--gdb", "[ADDRESS:]PORT",
                    "serve GDB's remote protocol there (default address 127.0.0.1): "
                    "target remote :PORT from gdb-multiarch",
                    [&o](std::string_view v) {
                        try {
                            sim::gdb::Address::parse(std::string(v));
                        } catch (const std::invalid_argument& e) {
                            throw UsageError(e.what());
                        }
                        o.gdb = std::string(v);
                    });
    table.add_flag("--gdb-wait", "hold the board at the reset vector until GDB continues",
                   [&o] { o.gdb_wait = true; });
    add_path(table, "--capture",
             "write every USB packet to FILE (- for standard output) as a pcap capture "
             "(link type USB 2.0) for Wireshark or tshark",
             o.capture);
    table.add_flag("--capture-sof", "put the start-of-frame tokens into the capture too",
                   [&o] { o.capture_sof = true; });
    add_path(table, "--profile",
             "write a cycle profile of the run in callgrind format "
             "(callgrind_annotate FILE)",
             o.profile);
    add_path(table, "--snapshot",
             "write a snapshot of the whole board to FILE at --snapshot-at or at the end",
             o.snapshot);
    table.add_value("--snapshot-at", "SECONDS",
                    "board time of the snapshot (the first moment after it that the host is not "
                    "in the middle of enumerating or of a request)",
                    [&o](std::string_view v) {
                        auto seconds = parse_double(v);
                        if (!seconds || *seconds < 0 || *seconds > 1e9)
                            throw UsageError("--snapshot-at: '" + std::string(v) +
                                             "' is not a number of seconds");
                        // Rounded up to whole nanoseconds like --duration. Zero is allowed here
                        // and stays zero.
                        o.snapshot_at = std::ceil(*seconds * 1e9) / 1e9;
                    });
    add_path(table, "--from",
             "go on from a snapshot instead of from reset (--duration still counts from "
             "reset; give the --audio the snapshot was taken with)",
             o.from);
    add_path(table, "--record",
             "keep every input from outside the board with its board time in FILE, for "
             "--replay",
             o.record);
    add_path(table, "--port-file",
             "with --replay: write the bytes the port hands to its program to FILE", o.port_file);
    add_path(table, "--replay",
             "run a record again without the desk and check that the board does the same",
             o.replay);
    // add_path() does not fit: its target is an optional, while this path has a default and is
    // always there. Whether a rolling record is kept is the separate flag o.rolling.
    table.add_value(
        "--rolling-record", "FILE",
        "where the record of the last minutes goes when the run ends on a fault or "
        "on SIGUSR1 (default korvana-last.rec)",
        [&o](std::string_view v) { o.rolling_record = non_empty_path("--rolling-record", v); });
    table.add_flag("--no-rolling-record", "keep no record of the last minutes",
                   [&o] { o.rolling = false; });
    table.add_flag("--boot-check",
                   "refuse an image whose first eight vector slots do not add up to 0, as many "
                   "boot ROMs do",
                   [&o] { o.boot_check = true; });
    add_path(table, "--coverage",
             "write the lines and branches of the image the run reached as an lcov tracefile "
             "(genhtml FILE, lcov -a to merge)",
             o.coverage);
    table.add_flag("--quiet", "no status line and no summary", [&o] { o.quiet = true; });
    table.add_flag("--help", "show this help", [&o] { o.help = true; });
    table.add_flag("--version", "show the version", [&o] { o.version = true; });
}

// The checks wait until all arguments are parsed, so the order of options on the command line does
// not matter: --loop may stand before --audio. The first check that fails decides the message.
RunOptions parse_run_options(std::span<const std::string_view> args)
{
    RunOptions options;
    OptionTable table;
    add_run_options(table, options);
    table.parse(args);
    if (options.loop && !options.audio) throw UsageError("--loop needs --audio");
    // The port link takes part even when --port was not given, so --uart with the default port
    // path is refused too. Both sides are resolved first, to catch two spellings of one path.
    if (options.uart_link && resolved_path(*options.uart_link) == resolved_path(options.port_link))
        throw UsageError("--uart and --port name the same path");
    if (options.uart_baud && !options.uart_link && !options.uart_file)
        throw UsageError("--uart-baud needs --uart or --uart-file");
    if (options.usbip && options.replay)
        throw UsageError("--replay of a run served over USB/IP needs no client: leave out "
                         "--usbip");
    if (options.usbip && (options.audio || options.uart_link || options.uart_file || options.fast))
        throw UsageError(
            "--usbip leaves the USB host to the remote side: it cannot be combined with --audio, "
            "--uart, --uart-file or --fast");
    if (options.gdb_wait && !options.gdb) throw UsageError("--gdb-wait needs --gdb");
    if (options.capture_sof && !options.capture) throw UsageError("--capture-sof needs --capture");
    if (options.snapshot_at && !options.snapshot)
        throw UsageError("--snapshot-at needs --snapshot");
    // --rolling-record is not refused with --replay: run_outputs() leaves that file out of a
    // replay.
    if (options.replay &&
        (options.audio || options.uart_link || options.uart_file || options.record || options.gdb))
        throw UsageError("--replay takes the sound and the inputs from the record: it cannot be "
                         "combined with --audio, --uart, --uart-file, --record or --gdb");
    if (options.port_file && !options.replay) throw UsageError("--port-file needs --replay");
    return options;
}

namespace {

// Where writing to `path` lands: its links followed (a dangling one too, which opening it
// for writing creates the target of), its folders resolved.
std::filesystem::path written_path(std::filesystem::path path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status() looks at the link itself, so a link whose target does not exist yet is
    // followed as well. The limit of 40 ends the walk on links that point at each other.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        // A relative target counts from the folder of the link, not from the working directory:
        // /a/link pointing to ../b/x gives /a/../b/x, which resolved_path() then gets.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return resolved_path(path);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat sa {
    }, sb{};
    // When both exist, device and inode decide alone, which also finds hard links and paths
    // through different links. stat() follows links, so a link and its target are the same file
    // here.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // At least one of them cannot be looked up, as is usual for an output not yet written, so the
    // names have to decide. written_path() adds the case of a dangling link that leads to the
    // other path.
    return resolved_path(a) == resolved_path(b) || written_path(a) == written_path(b);
}

// `what` is put into messages as it stands: a full phrase for an input, the bare option name for
// an output.
struct Named {
    std::string what;
    std::filesystem::path path;
};

// What the run reads or holds open: the firmware image, its links and its input files.
std::vector<Named> run_inputs(const RunOptions& o, const std::filesystem::path& firmware)
{
    std::vector<Named> taken{{"the firmware image", firmware}};
    // Served over USB/IP, the run has no port link to protect, so its default path may then be
    // used by an output.
    if (!o.usbip) taken.push_back({"the port link (--port)", o.port_link});
    std::error_code ec;
    // A sound such as tone:440 counts as a path only if a file of that name exists. With the error
    // code, a path that cannot be looked up counts as absent instead of throwing.
    if (o.audio && *o.audio != "-" && std::filesystem::exists(*o.audio, ec))
        taken.push_back({"the sound file (--audio)", *o.audio});
    if (o.uart_file) taken.push_back({"the UART file (--uart-file)", *o.uart_file});
    if (o.uart_link) taken.push_back({"the UART link (--uart)", *o.uart_link});
    if (o.from) taken.push_back({"the snapshot (--from)", *o.from});
    if (o.replay) taken.push_back({"the record (--replay)", *o.replay});
    return taken;
}

// The files the run writes.
std::vector<Named> run_outputs(const RunOptions& o)
{
    std::vector<Named> outputs;
    // The - of standard output is no file, so it must not be compared with one.
    if (o.capture && *o.capture != "-") outputs.push_back({"--capture", *o.capture});
    if (o.profile) outputs.push_back({"--profile", *o.profile});
    if (o.coverage) outputs.push_back({"--coverage", *o.coverage});
    if (o.snapshot) outputs.push_back({"--snapshot", *o.snapshot});
    if (o.record) outputs.push_back({"--record", *o.record});
    if (o.port_file) outputs.push_back({"--port-file", *o.port_file});
    // The default path is on the list too, unless the rolling record is off. A --record with that
    // same path is therefore refused, though --rolling-record was never typed.
    if (o.rolling && !o.replay) outputs.push_back({"--rolling-record", o.rolling_record});
    return outputs;
}

} // namespace

// Has to run before any output is opened, since opening one for writing could already destroy an
// input. `firmware` is the image to be run, passed on its own beside the options.
void check_run_paths(const RunOptions& o, const std::filesystem::path& firmware)
{
    const std::vector<Named> taken = run_inputs(o, firmware);
    const std::vector<Named> outputs = run_outputs(o);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Named& out = outputs[i];
        // This also refuses --snapshot on the file given to --from, and an output that reaches the
        // firmware image through a link.
        for (const Named& in : taken)
            if (same_file(out.path, in.path))
                throw UsageError(out.what + " " + out.path.string() + " is " + in.what +
                                 ": it would be overwritten");
        // Starting at i + 1 compares each pair once and no output with itself.
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (same_file(out.path, outputs[j].path))
                throw UsageError(out.what + " and " + outputs[j].what + " name the same file");
    }
}

// Says in words what `path` is to this run, for a caller about to write there: "the firmware
// image", or "the run's --profile file". Empty means that no file of the run matches.
std::string run_file_named(const RunOptions& o, const std::filesystem::path& firmware,
                           const std::filesystem::path& path)
{
    // Inputs are looked through first, so a path on both lists is named as an input.
    for (const Named& in : run_inputs(o, firmware))
        if (same_file(path, in.path)) return in.what;
    for (const Named& out : run_outputs(o))
        if (same_file(path, out.path)) return "the run's " + out.what + " file";
    return {};
}

std::string run_usage()
{
    // The table needs something for its actions to refer to, but none of them is called: only the
    // help text is read.
    RunOptions unused;
    OptionTable table;
    add_run_options(table, unused);
    return "usage: korvana-sim run [OPTIONS]\n"
           "Runs the virtual board in real time with its virtual COM port on a "
           "pseudo-terminal.\n\n" +
           table.help_text();
}

} // namespace sim::desk
