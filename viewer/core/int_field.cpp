#include "int_field.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace tonvista {

std::optional<int> ParseIntField(std::string_view text)
{
    const std::string head(text.substr(0, kIntFieldScanLimit));
    char* end = nullptr;
    errno = 0;
    // Base 10 with leading white space and a sign, like "%d"; strtol keeps out-of-range input
    // defined (clamped) where a scanf conversion would not be.
    const long value = std::strtol(head.c_str(), &end, 10);
    if (end == head.c_str()) {
        return std::nullopt;
    }
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

} // namespace tonvista
