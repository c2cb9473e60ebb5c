/*
 * Chooses the colour mode from environment variables where they settle it, and otherwise from the
 * terminal's compiled terminfo entry. DetectColourMode passes the list from TerminfoDirs to
 * TerminfoColours, which stops at the first entry file it can read and has ColoursOfEntry pick out
 * the number. An unknown count ends as Basic, while a known count below 8 ends as None. Nothing is
 * cached, so a new call sees a changed environment.
 */
#include "terminal_colours.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tonvista::term {

namespace {

constexpr int kMagic16 = 0432;  // numbers of 16 bits
constexpr int kMagic32 = 01036; // numbers of 32 bits
constexpr std::size_t kColorsIndex = 13;
constexpr std::size_t kMaxEntry = 32768; // compiled entries are a few kilobytes

int Short(const std::uint8_t* p)
{
    // Low byte first whatever the host's order; the 16-bit signed cast turns FF FF into -1, which
    // terminfo uses for an absent value.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::optional<int> ColoursOfEntry(const std::vector<std::uint8_t>& e)
{
    if (e.size() < 12) return std::nullopt;
    const int magic = Short(e.data());
    if (magic != kMagic16 && magic != kMagic32) return std::nullopt;
    const int names = Short(e.data() + 2);
    const int bools = Short(e.data() + 4);
    const int numbers = Short(e.data() + 6);
    if (names < 0 || bools < 0 || numbers < 0) return std::nullopt;
    // Entries may leave out trailing numbers, so a short table means the count is unknown, not
    // zero.
    if (static_cast<std::size_t>(numbers) <= kColorsIndex) return std::nullopt;
    std::size_t at = 12 + static_cast<std::size_t>(names) + static_cast<std::size_t>(bools);
    at += at % 2; // numbers start on an even byte
    const std::size_t width = magic == kMagic16 ? 2 : 4;
    // With 20 name bytes and 37 booleans the numbers start at 12 + 57 = 69, padded to 70; in the
    // 16-bit format the count is then at 70 + 26 = 96.
    at += kColorsIndex * width;
    // The offsets come from the file's own header, so the end is checked before the value is read.
    if (at + width > e.size()) return std::nullopt;
    long value = 0;
    if (width == 2) {
        value = Short(e.data() + at);
    } else {
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(e[at]) |
                                          (static_cast<std::uint32_t>(e[at + 1]) << 8) |
                                          (static_cast<std::uint32_t>(e[at + 2]) << 16) |
                                          (static_cast<std::uint32_t>(e[at + 3]) << 24));
    }
    if (value < 0) return 0; // absent: no colours
    return static_cast<int>(value);
}

std::optional<std::vector<std::uint8_t>> ReadEntry(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> bytes(kMaxEntry);
    std::size_t have = 0;
    // A read may return only part of the file, so it goes on to the end of file or a full buffer;
    // anything beyond kMaxEntry is dropped.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

} // namespace

std::optional<int> TerminfoColours(std::string_view term, const std::vector<std::string>& dirs)
{
    // The name becomes part of a path: a slash or leading dot could lead out of the searched
    // directories, and the code below needs a first character.
    if (term.empty() || term.find('/') != std::string_view::npos || term.starts_with("."))
        return std::nullopt;
    char hex[3];
    // For "xterm" the subdirectories tried are "x" and "78". The cast keeps a byte above 7F from
    // being sign-extended into more than two digits.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term.front()));
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        for (const std::string& sub : {std::string(1, term.front()), std::string(hex)}) {
            // The first readable file ends the search, even when no colour count can be parsed
            // from it.
            if (auto entry = ReadEntry(dir + "/" + sub + "/" + std::string(term)))
                return ColoursOfEntry(*entry);
        }
    }
    return std::nullopt;
}

std::vector<std::string> TerminfoDirs()
{
    std::vector<std::string> dirs;
    if (const char* own = std::getenv("TERMINFO")) dirs.emplace_back(own);
    if (const char* home = std::getenv("HOME")) dirs.push_back(std::string(home) + "/.terminfo");
    if (const char* list = std::getenv("TERMINFO_DIRS")) {
        std::string_view rest(list);
        while (true) {
            const auto colon = rest.find(':');
            // Without a further colon this takes the whole rest. "/a::/b" gives "/a", "" and "/b";
            // TerminfoColours skips the empty one.
            dirs.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* system : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"})
        dirs.emplace_back(system);
    return dirs;
}

ColourMode DetectColourMode()
{
    const char* noColour = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it is set to something; an empty value leaves colours on.
    if (noColour != nullptr && *noColour != '\0') return ColourMode::None;
    const char* termValue = std::getenv("TERM");
    const std::string_view term = termValue != nullptr ? termValue : "";
    if (term.empty() || term == "dumb") return ColourMode::None;
    const char* colourTerm = std::getenv("COLORTERM");
    const std::string_view ct = colourTerm != nullptr ? colourTerm : "";
    if (ct == "truecolor" || ct == "24bit" || term.find("256color") != std::string_view::npos)
        return ColourMode::Palette256;
    const auto colours = TerminfoColours(term, TerminfoDirs());
    // Counts from 8 to 255 fall through to Basic, so an 88-colour terminal gets the eight colours.
    if (colours && *colours >= 256) return ColourMode::Palette256;
    if (colours && *colours < 8) return ColourMode::None;
    return ColourMode::Basic;
}

} // namespace tonvista::term
