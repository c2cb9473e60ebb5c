// Turns the bytes read from the device into spectrum frames with the viewer's synchroniser,
// and keeps what a recording needs besides the values: the frame's bytes as they came and
// the bytes between frames (the board's UART traffic).
#pragma once

#include "frame_sync.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tonvista::term {

using FrameBytes = std::array<std::uint8_t, tonvista::kFrameValues>;

class FrameReader {
public:
    // Bytes between frames are handed on in pieces of at most this many (plus one read).
    static constexpr std::size_t kBetweenLimit = 4096;

    // Feeds every byte in order, exactly as a byte-at-a-time reader would, and calls
    // onFrame(values) for each frame completed on the way; while it runs, RawBytes() and
    // Between() belong to that frame. onBytes(between) gets bytes between frames that have
    // piled up to the limit without a frame.
    template <class OnFrame, class OnBytes>
    void Feed(std::span<const std::uint8_t> bytes, OnFrame&& onFrame, OnBytes&& onBytes)
    {
        for (const std::uint8_t b : bytes) {
            const int before = m_sync.Position();
            const bool complete = m_sync.Feed(b);
            if (before >= 2) {
                m_raw[static_cast<std::size_t>(before - 2)] = b;
            } else if (m_sync.Position() != before + 1) {
                m_between.push_back(b); // neither header nor value: a byte between frames
            }
            if (complete) {
                ++m_frames;
                onFrame(m_sync.Values());
                m_between.clear();
            }
        }
        if (m_between.size() >= kBetweenLimit) {
            onBytes(std::span<const std::uint8_t>(m_between));
            m_between.clear();
        }
    }

    template <class OnFrame>
    void Feed(std::span<const std::uint8_t> bytes, OnFrame&& onFrame)
    {
        Feed(bytes, onFrame, [](std::span<const std::uint8_t>) {});
    }

    // A new connection starts looking for a header afresh; the count of frames goes on, and
    // the bytes of a frame cut off count as bytes between frames.
    void Restart()
    {
        const int p = m_sync.Position();
        if (p >= 1) m_between.push_back(tonvista::kSyncByte);
        if (p >= 2) {
            m_between.push_back(tonvista::kSyncByte);
            m_between.insert(m_between.end(), m_raw.begin(), m_raw.begin() + (p - 2));
        }
        m_sync = tonvista::FrameSynchroniser{};
    }

    std::uint64_t FrameCount() const { return m_frames; }
    // The latest frame's 64 value bytes as they came (before mapping).
    const FrameBytes& RawBytes() const { return m_raw; }
    // Bytes since the latest frame that were not part of a frame.
    std::span<const std::uint8_t> Between() const { return m_between; }

private:
    tonvista::FrameSynchroniser m_sync;
    std::uint64_t m_frames = 0;
    FrameBytes m_raw{};
    std::vector<std::uint8_t> m_between;
};

} // namespace tonvista::term
