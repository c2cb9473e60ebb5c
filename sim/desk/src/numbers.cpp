/*
 * Parses a whole string as one number, or returns nullopt.
 */
#include "sim/desk/numbers.h"

#include <charconv>
#include <cmath>

namespace sim::desk {

std::optional<double> parse_double(std::string_view text)
{
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses leftovers, as in "12x", and also "inf" and "nan", which from_chars accepts.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "-1" fails as well, since from_chars takes no minus sign for unsigned types.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace sim::desk
