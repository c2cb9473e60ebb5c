/*
 * Turns the byte stream of the GDB remote serial protocol into a queue of inputs, and builds the
 * framed packets and hex text for the other direction. Bytes given to feed() pass singly through a
 * state machine whose state outlives the call, so a packet may be split anywhere between calls.
 * Packets, acknowledgements, interrupts and bad packets queue in arrival order until next() hands
 * them out. The free functions share no state with the reader.
 */
#include "sim/gdb/rsp.h"

namespace sim::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void PacketReader::feed(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t b : bytes)
        consume(b);
}

void PacketReader::feed(std::string_view bytes)
{
    for (char c : bytes)
        consume(static_cast<std::uint8_t>(c));
}

// Taken entries stay in the queue, moved from, until a call finds nothing left; only that call
// empties it, so callers should drain until nullopt.
std::optional<PacketReader::Input> PacketReader::next()
{
    if (taken_ == ready_.size()) {
        ready_.clear();
        taken_ = 0;
        return std::nullopt;
    }
    return std::move(ready_[taken_++]);
}

void PacketReader::consume(std::uint8_t byte)
{
    using Kind = Input::Kind;
    switch (state_) {
    case State::Idle:
        if (byte == '$') {
            state_ = State::Body;
            body_.clear();
            sum_ = 0;
            too_long_ = false;
        } else if (byte == 0x03) {
            // 0x03 means an interrupt only between packets; inside a body it is data.
            ready_.push_back({Kind::Interrupt, {}});
        } else if (byte == '+') {
            ready_.push_back({Kind::Ack, {}});
        } else if (byte == '-') {
            ready_.push_back({Kind::Nak, {}});
        } // anything else between packets is line noise
        return;
    case State::Body:
    case State::Escape:
        // Tested before the escape is resolved, so a raw '#' ends the body even after '}'. An
        // escaped '#' arrives as '}' 0x03 and cannot match.
        if (byte == '#') {
            state_ = State::Check1;
            return;
        }
        if (byte == '$') { // a new packet starts: the unfinished one is lost
            ready_.push_back({Kind::BadPacket, {}});
            body_.clear();
            sum_ = 0;
            too_long_ = false;
            state_ = State::Body;
            return;
        }
        // The checksum covers bytes as sent, so the '}' and the still-escaped byte are added
        // before decoding.
        sum_ = static_cast<std::uint8_t>(sum_ + byte);
        if (state_ == State::Escape) {
            byte ^= 0x20;
            state_ = State::Body;
        } else if (byte == '}') {
            state_ = State::Escape;
            return;
        }
        // Excess bytes are dropped but still summed and scanned, which keeps the reader in step up
        // to '#'; the packet is then reported bad once.
        if (body_.size() < kMaxPacket) {
            body_.push_back(static_cast<char>(byte));
        } else {
            too_long_ = true;
        }
        return;
    case State::Check1:
    case State::Check2: {
        const int d = digit(static_cast<char>(byte));
        if (d < 0) {
            ready_.push_back({Kind::BadPacket, {}});
            state_ = State::Idle;
            return;
        }
        if (state_ == State::Check1) {
            given_ = static_cast<std::uint8_t>(d << 4);
            state_ = State::Check2;
            return;
        }
        given_ = static_cast<std::uint8_t>(given_ | d);
        state_ = State::Idle;
        if (given_ != sum_ || too_long_) {
            ready_.push_back({Kind::BadPacket, {}});
        } else {
            ready_.push_back({Kind::Packet, std::move(body_)});
        }
        body_.clear();
        return;
    }
    }
}

// For example, "OK" sums to 0x4f + 0x4b = 0x9a and becomes "$OK#9a". '*' is escaped too because it
// marks run-length encoding in replies.
std::string frame(std::string_view payload)
{
    std::string out = "$";
    std::uint8_t sum = 0;
    for (char c : payload) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            sum = static_cast<std::uint8_t>(sum + '}');
            c = static_cast<char>(c ^ 0x20);
        }
        out.push_back(c);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
    out.push_back('#');
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string to_hex(std::string_view text)
{
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Empty input yields an empty vector, not nullopt; an odd length or any non-hex character rejects
// the whole text.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view digits)
{
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(digits[2 * i]), lo = digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_hex(std::string_view digits)
{
    // Eight digits fill 32 bits exactly, so the shifts below never lose a digit.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

// Lowest byte first whatever the host's byte order: 0x12345678 gives "78563412". parse_hex() reads
// the highest digit first, so it does not undo this.
std::string le_hex(std::uint32_t value)
{
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return to_hex(bytes);
}

} // namespace sim::gdb
