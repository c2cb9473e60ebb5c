// How many colours the user's terminal takes: none (NO_COLOR, a dumb terminal), the basic
// eight, or the 256-colour palette, from COLORTERM, TERM and the terminal's terminfo entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonvista::term {

enum class ColourMode { None, Basic, Palette256 };

// The "colors" number of a compiled terminfo entry, or nothing when no entry is found or it
// cannot be read. Entries are looked up as the terminfo library does: DIR/t/TERM or
// DIR/74/TERM in each directory in turn.
std::optional<int> TerminfoColours(std::string_view term, const std::vector<std::string>& dirs);

// The directories terminfo entries are searched in: $TERMINFO, ~/.terminfo, $TERMINFO_DIRS
// and the system's.
std::vector<std::string> TerminfoDirs();

// From the environment (NO_COLOR, TERM, COLORTERM) and terminfo.
ColourMode DetectColourMode();

} // namespace tonvista::term
