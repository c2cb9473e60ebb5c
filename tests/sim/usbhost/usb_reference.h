// What the host expects of the device, worked out on the host side: the 64-point transform
// step by step, the frame it gives, and sample sources for the speaker.
#pragma once

#include "sim/usbhost/usb_host.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace korvana_test {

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

class ConstantSource final : public sim::SampleSource {
public:
    explicit ConstantSource(std::int16_t value) : value_(value) {}
    void set(std::int16_t value) { value_ = value; }
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = value_;
    }

private:
    std::int16_t value_;
};

class ToneSource final : public sim::SampleSource {
public:
    ToneSource(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = static_cast<std::int16_t>(std::lround(
                amplitude_ * std::sin(2 * std::numbers::pi * hz_ * double(n_++) / 32000.0)));
    }

private:
    double hz_, amplitude_;
    std::uint64_t n_ = 0;
};

// Full-scale pseudo-random samples: every 64-sample window is different.
class NoiseSource final : public sim::SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples) {
            state_ = state_ * 1103515245u + 12345u;
            s = static_cast<std::int16_t>(state_ >> 16);
        }
    }

private:
    std::uint32_t state_ = 1;
};

} // namespace korvana_test
