// Turns the bytes read from the device into spectrum frames with the viewer's synchroniser.
#pragma once

#include "frame_sync.h"

#include <cstdint>
#include <span>

namespace tvterm {

class FrameReader {
public:
    // Feeds every byte in order, exactly as a byte-at-a-time reader would, and calls
    // onFrame(values) for each frame completed on the way.
    template <class OnFrame>
    void Feed(std::span<const std::uint8_t> bytes, OnFrame&& onFrame)
    {
        for (const std::uint8_t b : bytes) {
            if (m_sync.Feed(b)) {
                ++m_frames;
                onFrame(m_sync.Values());
            }
        }
    }

    // A new connection starts looking for a header afresh; the count of frames goes on.
    void Restart() { m_sync = tonvista::FrameSynchroniser{}; }

    std::uint64_t FrameCount() const { return m_frames; }

private:
    tonvista::FrameSynchroniser m_sync;
    std::uint64_t m_frames = 0;
};

} // namespace tvterm
