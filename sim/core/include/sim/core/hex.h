// "0x0000abcd": how the board writes addresses and register values in its reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline std::string hex(std::uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace sim
