/*
 * Finds spectrum frames by their two sync bytes, either in bytes already held or in a stream fed
 * one byte at a time.
 */
#include "sim/frames/frame_finder.h"

namespace sim::frames {

bool header_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return at + 2 <= bytes.size() && bytes[at] == kSync && bytes[at + 1] == kSync;
}

bool opens_frame(std::span<const std::uint8_t> packet, std::size_t next_length)
{
    return packet.size() == kFirstPacket && next_length == kSecondPacket && header_at(packet, 0);
}

std::size_t back_to_back(std::span<const std::uint8_t> bytes, std::size_t at)
{
    std::size_t count = 0;
    for (; at + kBytes <= bytes.size() && header_at(bytes, at); at += kBytes)
        ++count;
    return count;
}

void FrameFinder::feed(std::uint8_t b)
{
    if (position_ < 2) {
        // A byte other than kSync sets the count back to 0, and sync bytes are counted but not
        // stored, so current_ holds what follows them.
        position_ = b == kSync ? position_ + 1 : 0;
        return;
    }
    current_.push_back(b);
    if (++position_ == kBytes) {
        frames_.push_back(std::move(current_));
        current_.clear();
        position_ = 0;
    }
}

} // namespace sim::frames
