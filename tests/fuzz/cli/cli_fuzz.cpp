// The command-line and sound-source parsers on any text: `korvana-sim run` arguments
// (the input cut at NUL bytes), --audio values of the generated sounds, --usbip addresses
// and the strict number readers behind --duration and --uart-baud.
//
// Checks: each either refuses with its own error and a one-line message, or gives a result
// that holds up: options within their ranges, a source that plays and names itself, an
// address that can be used and describes itself as it parses.
#include "sim/desk/numbers.h"
#include "sim/desk/audio_source.h"
#include "sim/desk/error.h"
#include "sim/desk/run_options.h"
#include "sim/usbip/usbip_server.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view input)
{
    std::fprintf(stderr, "cli: %s for '%.*s'\n", what.c_str(), static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// One line, unless the text it quotes held a line break.
void CheckMessage(const std::exception& e, std::string_view input)
{
    const std::string m = e.what();
    if (m.empty()) Fail("an empty error message", input);
    if (m.find('\n') != std::string::npos && input.find('\n') == std::string_view::npos)
        Fail("an error message of more than one line: " + m, input);
}

void RunOptions(const std::vector<std::string_view>& args, std::string_view input)
{
    try {
        const sim::desk::RunOptions o = sim::desk::parse_run_options(args);
        if (o.duration && !(std::isfinite(*o.duration) && *o.duration > 0))
            Fail("a duration accepted that is not a positive time", input);
        if (o.uart_baud && *o.uart_baud == 0) Fail("a UART rate of 0 accepted", input);
        if (o.uart_baud && !o.uart_link && !o.uart_file) Fail("--uart-baud without a UART", input);
        if (o.port_link.empty()) Fail("an empty port path accepted", input);
    } catch (const sim::desk::Error& e) {
        CheckMessage(e, input);
    }
}

// Only the generated sounds: a file name would open whatever file the fuzzer names.
bool Generated(std::string_view sound)
{
    for (std::string_view kind : {"tone", "sweep", "noise", "silence"})
        if (sound.substr(0, kind.size()) == kind &&
            (sound.size() == kind.size() || sound[kind.size()] == ':'))
            return true;
    return false;
}

void Sound(std::string_view sound)
{
    if (!Generated(sound)) return;
    try {
        const auto source = sim::desk::make_audio_source(sound, false);
        if (!source || source->description().empty()) Fail("a source without a name", sound);
        std::int16_t samples[256];
        source->read(samples);
    } catch (const sim::desk::Error& e) {
        CheckMessage(e, sound);
    }
}

void Address(std::string_view text)
{
    try {
        const auto a = sim::usbip::ListenAddress::parse(std::string(text));
        if (a.unix_socket ? a.path.empty() : a.host.empty()) Fail("an address with no place", text);
        const auto again = sim::usbip::ListenAddress::parse(a.describe());
        if (again.describe() != a.describe())
            Fail("an address that does not parse as it describes itself", text);
    } catch (const std::invalid_argument& e) {
        CheckMessage(e, text);
    }
}

void Numbers(std::string_view text)
{
    if (const auto d = sim::desk::parse_double(text); d && !std::isfinite(*d))
        Fail("a number that is not finite", text);
    sim::desk::parse_unsigned(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        args.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    RunOptions(args, input);
    for (std::string_view a : args) {
        const std::string_view value =
            a.substr(a.find('=') == std::string_view::npos ? 0 : a.find('=') + 1);
        Sound(value);
        Address(value);
        Numbers(value);
    }
    return 0;
}
