// The serial line settings as a CDC host driver sends them (SET_LINE_CODING data).
#pragma once

#include <array>
#include <cstdint>

namespace sim::desk {

struct LineCoding {
    std::uint32_t rate = 9600;  // dwDTERate
    std::uint8_t stop_bits = 0; // bCharFormat: 0 = 1, 1 = 1.5, 2 = 2
    std::uint8_t parity = 0;    // bParityType: 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t data_bits = 8; // bDataBits
    bool operator==(const LineCoding&) const = default;

    // The 7-byte data stage, little-endian rate first.
    std::array<std::uint8_t, 7> bytes() const
    {
        return {static_cast<std::uint8_t>(rate),
                static_cast<std::uint8_t>(rate >> 8),
                static_cast<std::uint8_t>(rate >> 16),
                static_cast<std::uint8_t>(rate >> 24),
                stop_bits,
                parity,
                data_bits};
    }
};

// SET_CONTROL_LINE_STATE bits.
inline constexpr std::uint16_t kControlDtr = 0x01;
inline constexpr std::uint16_t kControlRts = 0x02;

// What a terminal's settings say about the line.
struct TerminalLine {
    LineCoding coding;
    bool hangup = false; // rate B0: the program asks to drop DTR and RTS
    bool operator==(const TerminalLine&) const = default;
};

// Reads the settings of a terminal (for a pty master: its slave's). The rate comes from
// the kernel's own record, so rates set with the extended interface count too.
// Returns false when the descriptor is not a terminal.
bool read_terminal_line(int fd, TerminalLine& line);

} // namespace sim::desk
