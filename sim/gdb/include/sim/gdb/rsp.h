// The GDB remote serial protocol at the byte level: packets "$data#cs" with their checksum and
// escapes, the acknowledgement characters and the interrupt byte, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// Incoming bytes, split into what they mean. Bounded: a packet longer than kMaxPacket is
// dropped (and counted as a bad one), so a peer cannot make it grow without end.
class PacketReader {
public:
    static constexpr std::size_t kMaxPacket = 16384;

    struct Input {
        enum class Kind { Packet, BadPacket, Interrupt, Ack, Nak } kind = Kind::Packet;
        std::string payload; // Packet: unescaped contents
    };

    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::string_view bytes);
    std::optional<Input> next();

private:
    enum class State { Idle, Body, Escape, Check1, Check2 };
    void consume(std::uint8_t byte);

    State state_ = State::Idle;
    std::string body_;
    std::uint8_t sum_ = 0;
    std::uint8_t given_ = 0;
    bool too_long_ = false;
    std::vector<Input> ready_;
    std::size_t taken_ = 0;
};

// "$payload#cs", with '#', '$', '}' and '*' escaped.
std::string frame(std::string_view payload);

// Hex digits of bytes, and back (nullopt on an odd length or a non-hex character).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view digits);
// A hexadecimal number of at most 8 digits (nullopt on anything else).
std::optional<std::uint32_t> parse_hex(std::string_view digits);
// A 32-bit value as the target's little-endian bytes in hex.
std::string le_hex(std::uint32_t value);

} // namespace sim::gdb
