// The reference tone the checks play: 2 kHz, its period of 16 samples divides every packet and
// every 64-sample block, so every spectrum frame of it is the same one.
#pragma once

#include "sim/frames/reference_transform.h"
#include "sim/usbhost/speaker_driver.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace sim {

class ReferenceTone final : public SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = at(n_++);
    }
    static std::int16_t at(std::uint64_t n)
    {
        return static_cast<std::int16_t>(
            std::lround(8000.0 * std::sin(2.0 * std::numbers::pi * double(n % 16) / 16.0)));
    }
    // The frame the transform makes of it, header included.
    static std::vector<std::uint8_t> frame()
    {
        std::array<std::int16_t, 64> block{};
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = at(i);
        return frames::ReferenceTransform{}.frame(block);
    }

private:
    std::uint64_t n_ = 0;
};

} // namespace sim
