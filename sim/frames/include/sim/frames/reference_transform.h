// The firmware's 64-point fixed-point transform worked out on the host side, step by step,
// and the spectrum frame it gives: what a reader of the frames expects.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace sim::frames {

// The device's fixed-point transform, computed here from its steps: pre-shift by 2, even
// samples forward and odd samples backward, bit-reversed order, six butterfly stages with
// 8-bit factors, the post-subtraction chains, and all but the DC term halved.
class ReferenceTransform {
public:
    ReferenceTransform()
    {
        unsigned at = 0;
        for (unsigned length = 64; length >= 2; length /= 2) {
            const unsigned groups = length / 2;
            const unsigned bits = static_cast<unsigned>(std::log2(groups));
            for (unsigned j = 0; j < groups; ++j) {
                const unsigned r = reverse(j, bits);
                factors_[at++] = static_cast<std::int32_t>(
                    256.0 * std::cos((4.0 * r + 1) * std::numbers::pi / (2.0 * length)));
            }
        }
    }

    std::array<std::int32_t, 64> operator()(std::span<const std::int16_t, 64> x) const
    {
        std::array<std::int32_t, 64> work{}, t{};
        for (unsigned i = 0; i < 32; ++i) {
            work[i] = x[2 * i] >> 2;
            work[63 - i] = x[2 * i + 1] >> 2;
        }
        for (unsigned i = 0; i < 64; ++i)
            t[i] = work[reverse(i, 6)];
        unsigned blocks = 64, half = 1, length = 1, p = 0;
        for (unsigned stage = 0; stage < 6; ++stage) {
            blocks /= 2;
            length *= 2;
            for (unsigned j = 0, start = 0; j < blocks; ++j, start += length) {
                const std::int32_t c = factors_[p++];
                for (unsigned l = start; l < start + half; ++l) {
                    const std::int32_t a = t[l];
                    t[l] = t[l] + t[l + half];
                    t[l + half] = (c * (a - t[l + half])) >> 7;
                }
            }
            half *= 2;
        }
        for (unsigned s = 64, loops = 1; s > 2;) {
            s /= 2;
            loops *= 2;
            for (unsigned j = 0; j < s / 2; ++j)
                for (unsigned l = s / 2 + j, k = 1; k < loops; ++k, l += s)
                    t[l + s] -= t[l];
        }
        std::array<std::int32_t, 64> y{};
        y[0] = t[0];
        for (unsigned j = 1; j < 64; ++j)
            y[j] = t[j] >> 1;
        return y;
    }

    // The 66-byte spectrum frame of 64 samples.
    std::vector<std::uint8_t> frame(std::span<const std::int16_t, 64> x) const
    {
        std::vector<std::uint8_t> bytes{0xFF, 0xFF};
        for (auto v : (*this)(x))
            bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        return bytes;
    }

private:
    static unsigned reverse(unsigned v, unsigned bits)
    {
        unsigned r = 0;
        for (unsigned i = 0; i < bits; ++i)
            r |= ((v >> i) & 1) << (bits - 1 - i);
        return r;
    }
    std::array<std::int32_t, 64> factors_{};
};

} // namespace sim::frames
