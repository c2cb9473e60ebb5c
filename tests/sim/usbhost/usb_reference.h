// What the host expects of the device: the transform worked out on the host side, and sample
// sources for the speaker.
#pragma once

#include "sim/core/archive.h"
#include "sim/frames/reference_transform.h"
#include "sim/usbhost/usb_host.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace korvana_test {

using ReferenceTransform = sim::frames::ReferenceTransform;

// Every sample has the same value. A call to set() shows from the next fill() on, and samples
// already filled keep the old value.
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

// The sample index runs on from one fill() to the next, so consecutive blocks join without a jump
// in phase. The rate is 32000 samples a second: 2000 Hz repeats every 16 samples, and 64 samples
// hold four whole periods.
class ToneSource final : public sim::SampleSource {
public:
    ToneSource(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
    void fill(std::span<std::int16_t> samples) override
    {
        // At 2000 Hz and amplitude 8000, sample 4 is sin(pi/2) * 8000 = 8000. The amplitude must
        // stay within 32767 to fit the cast.
        for (auto& s : samples)
            s = static_cast<std::int16_t>(std::lround(
                amplitude_ * std::sin(2 * std::numbers::pi * hz_ * double(n_++) / 32000.0)));
    }
    // Only the position is archived; frequency and amplitude come from the constructor.
    void describe(sim::Archive& a) override { a(n_); }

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
            // Unsigned arithmetic wraps at 32 bits by design. The upper half is taken because the
            // low bits of such a generator repeat quickly; the first sample is 1103527590 >> 16 =
            // 16838.
            state_ = state_ * 1103515245u + 12345u;
            s = static_cast<std::int16_t>(state_ >> 16);
        }
    }
    void describe(sim::Archive& a) override { a(state_); }

private:
    // The fixed seed gives each new source the same sequence.
    std::uint32_t state_ = 1;
};

} // namespace korvana_test
