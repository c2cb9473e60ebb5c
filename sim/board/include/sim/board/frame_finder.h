// The spectrum frames the firmware sends on the virtual COM port, as the device writes them:
// the header 0xFF 0xFF (two adjacent bytes), then 64 value bytes. Over USB a frame comes as one
// full 64-byte packet that opens with the header and a 2-byte packet right after it. Every
// check of what the board sends uses this rule.
//
// The viewer's synchroniser (viewer/core/frame_sync.h) is a reader with a rule of its own: a
// byte other than 0xFF after a single 0xFF keeps its place, so `FF x FF` also opens a frame
// there. The device never sends that; the viewer is lenient by its own definition. Both rules
// are tested side by side on the streams where they differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::frames {

inline constexpr std::uint8_t kSync = 0xFF;
inline constexpr std::size_t kValues = 64;
inline constexpr std::size_t kBytes = 2 + kValues;
inline constexpr std::size_t kFirstPacket = 64, kSecondPacket = 2;

// True if `packet`, followed by a packet of `next_length` bytes, carries a frame.
bool opens_frame(std::span<const std::uint8_t> packet, std::size_t next_length);

// True if a header starts at `at`.
bool header_at(std::span<const std::uint8_t> bytes, std::size_t at);

// Whole frames that follow each other from `at` on, each starting with the header.
std::size_t back_to_back(std::span<const std::uint8_t> bytes, std::size_t at);

using Frame = std::vector<std::uint8_t>; // the 64 value bytes

// A reader of the byte stream: bytes outside a frame are passed over until a header.
class FrameFinder {
public:
    void feed(std::uint8_t byte);
    void feed(std::span<const std::uint8_t> bytes)
    {
        for (auto b : bytes)
            feed(b);
    }
    const std::vector<Frame>& frames() const { return frames_; }

private:
    std::size_t position_ = 0; // bytes of the current frame seen, header included
    Frame current_;
    std::vector<Frame> frames_;
};

} // namespace sim::frames
