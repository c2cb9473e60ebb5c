// Strict parsing of numbers typed by the user: the whole text must be the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::desk {

std::optional<double> parse_double(std::string_view text);
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

} // namespace sim::desk
