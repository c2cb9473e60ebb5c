// Reading an integer typed into a text field the way the COM number field does.
#pragma once

#include <optional>
#include <string_view>

namespace tonvista {

// Only this many leading characters of the field are looked at.
inline constexpr std::size_t kIntFieldScanLimit = 63;

// Leading blanks and a sign are accepted and anything after the number is ignored
// ("7abc" gives 7); no number at all gives nothing.
std::optional<int> ParseIntField(std::string_view text);

} // namespace tonvista
