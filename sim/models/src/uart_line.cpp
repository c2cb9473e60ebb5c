/*
 * Keeps the level of a serial wire as a list of timed changes, with an empty list meaning high.
 * The sending functions write whole frames or breaks into it, possibly ahead of the current time,
 * and queue them one after another through busy_until_. A receiver then asks for levels and edges,
 * and drops old history with forget_before. The searches rely on the changes being in time order,
 * which drive leaves to its callers.
 */
#include "sim/models/uart_line.h"

#include "sim/core/archive.h"

#include <algorithm>

namespace sim {

bool parity_bit(std::uint8_t value, const UartFormat& format)
{
    const unsigned mask = (1u << format.data_bits) - 1;
    // Only the data bits count. The value 0x07 has three ones, so even parity sends a 1 and odd
    // parity a 0.
    const bool odd_ones = (__builtin_popcount(value & mask) & 1) != 0;
    switch (format.parity) {
    case Parity::Odd: return !odd_ones;
    case Parity::Even: return odd_ones;
    case Parity::Mark: return true;
    case Parity::Space: return false;
    case Parity::None: break;
    }
    return true;
}

void UartLine::drive(std::uint64_t at, bool level)
{
    const bool current = changes_.empty() ? true : changes_.back().level;
    if (level == current) {
        return;
    }
    // A second change at the same instant replaces the first. Low at 100 followed by high at 100
    // leaves no change at all.
    if (!changes_.empty() && changes_.back().at == at) {
        changes_.pop_back();
        if ((changes_.empty() ? true : changes_.back().level) == level) {
            return;
        }
    }
    changes_.push_back(Change{at, level});
}

std::uint64_t UartLine::send(std::span<const UartChar> chars, const UartFormat& format,
                             std::uint64_t now_ns)
{
    std::uint64_t t = std::max(now_ns, busy_until_);
    const double bit_ns = 1e9 / format.baud;
    // The position stays fractional so rounding does not add up: at 115200 baud ten bits end at
    // 86805 ns, not at ten times 8680.
    double position = static_cast<double>(t);
    auto put = [&](bool level) {
        drive(static_cast<std::uint64_t>(position), level);
        position += bit_ns;
    };
    for (const UartChar& c : chars) {
        put(false); // start bit
        for (unsigned b = 0; b < format.data_bits; ++b) {
            put((c.value >> b) & 1u);
        }
        if (format.parity != Parity::None) {
            // The comparison inverts the parity bit when a wrong one is asked for.
            put(parity_bit(c.value, format) != c.wrong_parity);
        }
        put(!c.stop_low);
        for (unsigned s = 1; s < format.stop_bits; ++s) {
            put(true);
        }
    }
    // Brings the wire back to high even if the last stop bit was sent low.
    drive(static_cast<std::uint64_t>(position), true);
    busy_until_ = static_cast<std::uint64_t>(position);
    return busy_until_;
}

// For a receiver to see a break, the low level must last past the middle of its stop bit, 9.5 bit
// times with 8 data bits and no parity. A length of zero leaves the wire high.
std::uint64_t UartLine::send_break(std::uint64_t ns, std::uint64_t now_ns)
{
    const std::uint64_t t = std::max(now_ns, busy_until_);
    drive(t, false);
    drive(t + ns, true);
    busy_until_ = t + ns;
    return busy_until_;
}

bool UartLine::level_at(std::uint64_t ns) const
{
    bool level = true;
    for (const Change& c : changes_) {
        // A change takes effect at its own time stamp, so only strictly later ones are ignored.
        if (c.at > ns) {
            break;
        }
        level = c.level;
    }
    return level;
}

bool UartLine::next_falling(std::uint64_t from, std::uint64_t& at) const
{
    for (const Change& c : changes_) {
        if (c.at >= from && !c.level) {
            at = c.at;
            return true;
        }
    }
    return false;
}

bool UartLine::next_rising(std::uint64_t from, std::uint64_t& at) const
{
    for (const Change& c : changes_) {
        if (c.at >= from && c.level) {
            at = c.at;
            return true;
        }
    }
    return false;
}

// The last change at or before ns stays, because it defines the level there. With low at 100, high
// at 200 and low at 300, forgetting before 250 drops only the first. Levels before ns can no
// longer be asked for.
void UartLine::forget_before(std::uint64_t ns)
{
    while (changes_.size() >= 2 && changes_[1].at <= ns) {
        changes_.pop_front();
    }
    if (changes_.size() == 1 && changes_[0].at <= ns && changes_[0].level) {
        changes_.pop_front(); // high again: the same as no change at all
    }
}

void UartLine::describe(Archive& a)
{
    a.section("UART wire");
    a.all(changes_, busy_until_);
}

} // namespace sim
