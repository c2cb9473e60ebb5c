// The receive wire into the board's UART as a bit stream: the level over time, built by a
// sender with its own rate and frame format. A receiver samples it at its own rate, so a byte
// sent at a rate the receiver is not set to arrives garbled or with a framing error.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

namespace sim {

class Archive;

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };

struct UartFormat {
    std::uint32_t baud = 9600;
    unsigned data_bits = 8; // 5..8
    Parity parity = Parity::None;
    unsigned stop_bits = 1; // 1 or 2
};

// One character on the wire; the flags spoil it on purpose.
struct UartChar {
    std::uint8_t value = 0;
    bool wrong_parity = false;
    bool stop_low = false; // the stop bit sent as 0: a framing error
};

// The parity bit that `format` sends for `value` (meaningless for Parity::None).
bool parity_bit(std::uint8_t value, const UartFormat& format);

class UartLine {
public:
    // Queues characters after whatever is already on the wire, starting no earlier than `now_ns`.
    // Returns the time at which the last stop bit ends.
    std::uint64_t send(std::span<const UartChar> chars, const UartFormat& format,
                       std::uint64_t now_ns);
    // Holds the line low for `ns`, then high again.
    std::uint64_t send_break(std::uint64_t ns, std::uint64_t now_ns);

    bool level_at(std::uint64_t ns) const;
    // Time of the first high-to-low change at or after `from`, if any is queued.
    bool next_falling(std::uint64_t from, std::uint64_t& at) const;
    // Time of the first low-to-high change at or after `from`.
    bool next_rising(std::uint64_t from, std::uint64_t& at) const;
    std::uint64_t busy_until() const { return busy_until_; }
    // Forgets changes before `ns` (keeps the level that holds at `ns`).
    void forget_before(std::uint64_t ns);
    void describe(Archive& a);

private:
    struct Change {
        std::uint64_t at;
        bool level;
    };
    void drive(std::uint64_t at, bool level);

    std::deque<Change> changes_; // in time order; the line is high before the first
    std::uint64_t busy_until_ = 0;
};

} // namespace sim
