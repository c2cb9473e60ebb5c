// Finds spectrum frames in the device's byte stream: two 0xFF bytes, then 64 value bytes.
#pragma once

#include <array>
#include <cstdint>

namespace tonvista {

inline constexpr int kFrameValues = 64;
inline constexpr std::uint8_t kSyncByte = 0xFF;
// The largest value byte that is drawn as it stands; larger ones are drawn as 0.
inline constexpr int kMaxValue = 128;

using FrameValues = std::array<int, kFrameValues>;

// Bytes 0..128 keep their value; 129..255 become 0, so a bar is at most 128 pixels high.
constexpr int MapValueByte(std::uint8_t b)
{
    return b <= kMaxValue ? b : 0;
}

// Position counter semantics: 0 looks for the first 0xFF, 1 has seen one, 2..65 collect values.
// A non-0xFF byte after a single 0xFF keeps the counter at 1, so the next 0xFF still completes
// the header; inside a frame 0xFF is an ordinary value.
class FrameSynchroniser {
public:
    // Takes one byte; returns true when it completed a frame, which Values() then holds.
    bool Feed(std::uint8_t b)
    {
        if (m_position == 1 && b == kSyncByte) {
            m_position = 2;
        } else if (m_position == 0 && b == kSyncByte) {
            m_position = 1;
        } else if (m_position >= 2) {
            m_collecting[static_cast<std::size_t>(m_position - 2)] = MapValueByte(b);
            if (++m_position == kFrameValues + 2) {
                m_complete = m_collecting;
                m_position = 0;
                return true;
            }
        }
        return false;
    }

    const FrameValues& Values() const { return m_complete; }
    int Position() const { return m_position; }

private:
    int m_position = 0;
    FrameValues m_collecting{};
    FrameValues m_complete{};
};

} // namespace tonvista
