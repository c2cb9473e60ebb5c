// The one report of an access that meets no register of a block, the same for every model:
// "UART: write to 0x40008030 (4 bytes), not a writable register".
#pragma once

#include "sim/core/hex.h"
#include "sim/core/peripheral.h"

#include <string>
#include <string_view>

namespace sim {

enum class Access { Read, Write };

// `what` names what the address is not: "a register" (nothing there), "a readable register",
// "a writable register", "a register this board models".
inline void report_no_register(Machine& machine, const Peripheral& block, Access access,
                               std::uint32_t offset, unsigned width,
                               std::string_view what = "a register")
{
    machine.report_fault(std::string(block.name()) + ": " +
                         (access == Access::Read ? "read of " : "write to ") +
                         hex(block.base() + offset) + " (" + std::to_string(width) +
                         " bytes), not " + std::string(what));
}

} // namespace sim
