/*
 * Turns the command-line words into one Options value, or throws UsageError at the first word or
 * combination it cannot accept. ParseOptions walks the words once from left to right and hands
 * values to ParseView and ParseSpeed. Rules between options are checked after that walk, so
 * --speed may come before --play. UsageText is independent of the parsing and only builds the help
 * text.
 */
#include "options.h"

#include <charconv>
#include <cmath>

namespace tonvista::term {

namespace {

// The limit itself is allowed. The number is also written out in the --speed error and in
// UsageText, so all three must change together.
constexpr double kFastest = 1000.0;

ViewMode ParseView(std::string_view text)
{
    if (text == "bars") return ViewMode::Bars;
    if (text == "waterfall") return ViewMode::Waterfall;
    if (text == "both") return ViewMode::Both;
    throw UsageError("--view takes bars, waterfall or both, not '" + std::string(text) + "'");
}

double ParseSpeed(std::string_view text)
{
    double speed = 0;
    const auto* end = text.data() + text.size();
    // from_chars ignores the locale and takes no leading space or plus sign. It stops at the first
    // character it cannot use: "2x" gives 2 with ptr short of end, which the next test refuses. An
    // empty text sets ec.
    const auto [ptr, ec] = std::from_chars(text.data(), end, speed);
    // from_chars also accepts "inf" and "nan". A NaN makes both range comparisons false, so only
    // isfinite keeps it out. Zero must be refused because PlayView::Wait divides by the speed.
    if (ec != std::errc() || ptr != end || !std::isfinite(speed) || speed <= 0 ||
        speed > kFastest) {
        throw UsageError("--speed takes a factor above 0 and up to 1000, not '" +
                         std::string(text) + "'");
    }
    return speed;
}

} // namespace

Options ParseOptions(std::span<const std::string_view> args)
{
    Options options;
    bool haveDevice = false;
    bool haveSpeed = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // "--name VALUE" or "--name=VALUE" for the options that take a value.
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            // An empty optional means "not this option" and lets the chain below try the next
            // name. "--viewer" starts with "--view" but goes on with neither an end nor "=", so it
            // ends up as an unknown option.
            if (optionsEnded || !arg.starts_with(name)) return std::nullopt;
            if (arg.size() == name.size()) {
                if (i + 1 == args.size()) throw UsageError(std::string(name) + " needs a value");
                // Advancing i uses up the following word, whatever it looks like, so the loop does
                // not see it again.
                return args[++i];
            }
            // "--play=" gives an empty value here, not an empty optional, so the checks for empty
            // names below still see it.
            if (arg[name.size()] == '=') return arg.substr(name.size() + 1);
            return std::nullopt;
        };
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--dump") {
            options.dump = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            // Parsing goes on after --help, so a later bad word still throws.
            options.help = true;
        } else if (!optionsEnded && arg == "--version") {
            options.version = true;
        } else if (const auto view = value("--view")) {
            options.view = ParseView(*view);
        } else if (const auto save = value("--save-frames")) {
            if (save->empty()) throw UsageError("the --save-frames file name is empty");
            options.saveFrames = std::string(*save);
        } else if (const auto play = value("--play")) {
            if (play->empty()) throw UsageError("the --play file name is empty");
            options.play = std::string(*play);
        } else if (const auto speed = value("--speed")) {
            options.speed = ParseSpeed(*speed);
            haveSpeed = true;
        } else if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            // A lone "-" has size 1 and passes on as a device path, as does a word with a leading
            // dash after "--".
            throw UsageError("unknown option " + std::string(arg));
        } else if (haveDevice) {
            throw UsageError("one device only (got " + options.device + " and " + std::string(arg) +
                             ")");
        } else if (arg.empty()) {
            throw UsageError("the device path is empty");
        } else {
            options.device = arg;
            // Needed besides options.device, which already holds the default: it tells a device
            // that was given from one that was not.
            haveDevice = true;
        }
    }
    if (options.play && haveDevice)
        throw UsageError("--play reads a file of saved frames; it takes no device");
    if (options.play && options.saveFrames)
        throw UsageError("--save-frames saves what a device sends; it cannot be used with --play");
    // Tests the flag, not the value, so "--speed 1" without --play is refused too.
    if (haveSpeed && !options.play) throw UsageError("--speed is for --play");
    return options;
}

std::string UsageText()
{
    return "usage: tonvista-term [--dump] [--view V] [--save-frames FILE] [DEVICE]\n"
           "       tonvista-term --play FILE [--speed X] [--dump] [--view V]\n"
           "Shows the live spectrum that a Korvana board sends on its serial port.\n"
           "\n"
           "  DEVICE              the board's serial device (default " +
           std::string(kDefaultDevice) +
           "), or the port of the virtual board\n"
           "  --view V            start with the bars, the waterfall or both (bars, waterfall,\n"
           "                      both; default bars)\n"
           "  --save-frames FILE  save every frame with its arrival time, and the bytes between\n"
           "                      frames, to FILE as CSV (a spreadsheet opens it)\n"
           "  --play FILE         play frames saved with --save-frames, without a port\n"
           "  --speed X           play X times as fast (default 1, up to 1000)\n"
           "  --dump              print each frame's 64 values as a line of text instead of\n"
           "                      drawing (with --play, all frames at once)\n"
           "  --help              show this help\n"
           "  --version           show the version\n"
           "\n"
           "Keys: q or Ctrl-C quits, v switches bars / waterfall / both, space pauses, the\n"
           "arrows move a cursor that reads a bin (c hides it), p shows or hides the peaks,\n"
           "+ and - make them fall faster or slower. Playing: , and . step a frame back and\n"
           "on, [ and ] (or Page Up and Page Down) seek 10 s, Home and End go to either end.\n";
}

} // namespace tonvista::term
