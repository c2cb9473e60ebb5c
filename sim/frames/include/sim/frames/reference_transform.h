// The device's 64-point fixed-point cosine transform worked out from its definition, and the
// spectrum frame it gives: the one reference every test and tool compares the firmware with.
// Its factors come from std::cos here, never from the firmware's table, so a wrong table shows.
#pragma once

#include <stdint.h>

namespace sim::frames {

inline constexpr unsigned kPoints = 64;
// Factors per butterfly stage: 32, 16, 8, 4, 2 and 1, packed stage after stage; the last word
// of a 64-word table is 0 and unused.
inline constexpr unsigned kFactors = 63;

// The transform's steps on a table of 8-bit factors with 7 fraction bits: pre-shift by 2, even
// samples forward and odd samples backward, bit-reversed order, six butterfly stages, the
// post-subtraction chains, and all but the DC term halved. Every shift is arithmetic and
// truncating. x and y may be the same array. Freestanding, so that it also builds for the M0.
inline void transform_steps(const int32_t* factors, const int32_t* x, int32_t* y)
{
    auto reverse = [](unsigned v, unsigned bits) {
        unsigned r = 0;
        for (unsigned i = 0; i < bits; ++i)
            r |= ((v >> i) & 1u) << (bits - 1 - i);
        return r;
    };
    int32_t work[kPoints], t[kPoints];
    for (unsigned i = 0; i < kPoints / 2; ++i) {
        work[i] = x[2 * i] >> 2;
        work[kPoints - 1 - i] = x[2 * i + 1] >> 2;
    }
    for (unsigned i = 0; i < kPoints; ++i)
        t[i] = work[reverse(i, 6)];
    unsigned blocks = kPoints, half = 1, length = 1, p = 0;
    for (unsigned stage = 0; stage < 6; ++stage) {
        blocks /= 2;
        length *= 2;
        for (unsigned j = 0, start = 0; j < blocks; ++j, start += length) {
            const int32_t c = factors[p++];
            for (unsigned l = start; l < start + half; ++l) {
                const int32_t a = t[l];
                t[l] = t[l] + t[l + half];
                t[l + half] = (c * (a - t[l + half])) >> 7;
            }
        }
        half *= 2;
    }
    for (unsigned s = kPoints, loops = 1; s > 2;) {
        s /= 2;
        loops *= 2;
        for (unsigned j = 0; j < s / 2; ++j)
            for (unsigned l = s / 2 + j, k = 1; k < loops; ++k, l += s)
                t[l + s] -= t[l];
    }
    y[0] = t[0];
    for (unsigned j = 1; j < kPoints; ++j)
        y[j] = t[j] >> 1;
}

} // namespace sim::frames

#if __STDC_HOSTED__
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace sim::frames {

class ReferenceTransform {
public:
    using Factors = std::array<std::int32_t, 64>;
    using Block = std::array<std::int32_t, kPoints>;

    // Factor j of the stage with G groups (sub-transforms of length L = 2G) is
    // 256 cos((4r + 1) pi / (2L)), truncated toward zero, with r = j bit-reversed over log2(G)
    // bits.
    ReferenceTransform()
    {
        unsigned at = 0;
        for (unsigned groups = 32, bits = 5; groups >= 1; groups /= 2, --bits) {
            for (unsigned j = 0; j < groups; ++j) {
                unsigned r = 0;
                for (unsigned i = 0; i < bits; ++i)
                    r |= ((j >> i) & 1u) << (bits - 1 - i);
                factors_[at++] = static_cast<std::int32_t>(
                    256.0 * std::cos((4.0 * r + 1) * std::numbers::pi / (4.0 * groups)));
            }
        }
    }

    const Factors& factors() const { return factors_; }

    Block operator()(std::span<const std::int32_t, kPoints> x) const
    {
        Block y{};
        transform_steps(factors_.data(), x.data(), y.data());
        return y;
    }
    Block operator()(std::span<const std::int16_t, kPoints> x) const
    {
        Block wide{};
        for (unsigned n = 0; n < kPoints; ++n)
            wide[n] = x[n];
        return (*this)(wide);
    }

    // The 66-byte spectrum frame of 64 samples: 0xFF 0xFF, then bits 8 to 15 of each coefficient.
    std::vector<std::uint8_t> frame(std::span<const std::int16_t, kPoints> x) const
    {
        std::vector<std::uint8_t> bytes{0xFF, 0xFF};
        for (auto v : (*this)(x))
            bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        return bytes;
    }

private:
    Factors factors_{};
};

} // namespace sim::frames
#endif
