// The firmware's factor table and transform against the reference worked out from the
// transform's definition: results for characteristic inputs, the frame bytes they give,
// in-place operation, accuracy against an exact DCT-II, and bit-for-bit equality of FCT_fixed
// (the host model of the schedule tools/fct-gen writes) with the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <random>
#include <string>

#include "cos.h"
#include "fct.h"
#include "sim/frames/reference_transform.h"

namespace {

constexpr int kN = 64;
constexpr double kPi = 3.14159265358979323846;
using Block = std::array<int32_t, kN>;
using Transform = void (*)(const int32_t*, int32_t*);

struct Form {
    const char* name;
    Transform run;
};
void reference(const int32_t* x, int32_t* y)
{
    // The transform object is built on the first call and reused by the later ones, so the long
    // comparison below does not construct it per block.
    static const sim::frames::ReferenceTransform transform;
    // The result lands in its own object before anything is written to y, which is what lets x and
    // y be the same array here.
    const auto result = transform(std::span<const int32_t, kN>(x, kN));
    std::copy(result.begin(), result.end(), y);
}
const Form kForms[] = {{"FCT_fixed", FCT_fixed}, {"reference", reference}};

// The table the firmware builds at compile time holds the definition's factors.
TEST(FctFactors, FirmwareTableIsTheDefinitionsFactors)
{
    const auto& expected = sim::frames::ReferenceTransform().factors();
    for (unsigned i = 0; i < sim::frames::kFactors; ++i)
        EXPECT_EQ(ct[i], expected[i]) << "factor " << i;
    EXPECT_EQ(ct[63], 0) << "the pad word";
}

// Runs a form out of place: y is a separate block, so the result also serves as the yardstick for
// the in-place test.
Block transform(Transform run, const Block& x)
{
    Block y{};
    run(x.data(), y.data());
    return y;
}

// Byte of the spectrum frame that carries coefficient y.
uint8_t frame_byte(int32_t y)
{
    // The right shift rounds towards minus infinity and the mask keeps the low eight bits, so the
    // byte wraps instead of saturating. 16000 gives 62 (0x3E), -16000 gives -63 (0xC1), and 65536
    // gives 256, which wraps to 0x00.
    return static_cast<uint8_t>((y >> 8) & 0xFF);
}

Block make_block(const std::function<int32_t(int)>& sample)
{
    Block x{};
    for (int n = 0; n < kN; ++n)
        x[static_cast<size_t>(n)] = sample(n);
    return x;
}

// One input with what it must produce. Both maps are keyed by coefficient index and may list just
// the interesting ones; others_zero decides whether the unlisted coefficients are checked as well.
struct Case {
    std::string name;
    std::function<int32_t(int)> sample;
    std::map<int, int32_t> coefficients; // expected values
    std::map<int, uint8_t> bytes;        // expected frame bytes
    bool others_zero;                    // every coefficient not listed is 0
};

// A constant c puts 64 * c / 4 = 16c into coefficient 0, after the pre-shift has rounded c down to
// a multiple of 4. So 1000 gives 16000, 32767 counts as 32764 and gives 524224, 3 becomes 0 and
// vanishes, and -1 becomes -4 and gives -64.
const Case kCases[] = {
    {"Silence", [](int) { return 0; }, {}, {{0, 0x00}, {63, 0x00}}, true},
    {"Constant1000", [](int) { return 1000; }, {{0, 16000}}, {{0, 0x3E}}, true},
    {"ConstantMinus1000", [](int) { return -1000; }, {{0, -16000}}, {{0, 0xC1}}, true},
    {"Constant4096WrapsToZeroByte", [](int) { return 4096; }, {{0, 65536}}, {{0, 0x00}}, true},
    {"LargestConstant", [](int) { return 32767; }, {{0, 524224}}, {{0, 0xFF}}, true},
    {"SmallestConstant", [](int) { return -32768; }, {{0, -524288}}, {{0, 0x00}}, true},
    {"ThreeVanishesInThePreShift", [](int) { return 3; }, {}, {}, true},
    {"MinusOneSurvivesThePreShift", [](int) { return -1; }, {{0, -64}}, {{0, 0xFF}}, true},
    {"CosineOnCoefficient8",
     [](int n) {
         // This is the basis function of coefficient 8 itself. The exact result would be 2048 * 32
         // / 4 = 16384 there and 0 elsewhere; the expected 16350 and the small values at other
         // multiples of 8 are what the fixed-point steps leave.
         return static_cast<int32_t>(std::lround(2048.0 * std::cos(kPi * (2 * n + 1) * 8 / 128.0)));
     },
     {{8, 16350}, {0, -24}, {16, -8}, {24, -23}, {32, 5}, {40, 59}, {48, -4}, {56, 29}},
     {{8, 0x3F}, {0, 0xFF}, {16, 0xFF}, {24, 0xFF}, {48, 0xFF}, {32, 0x00}, {40, 0x00}, {1, 0x00}},
     true},
    {"Sine2000Hz",
     [](int n) {
         // At 32000 samples a second, coefficients lie 32000 / 128 = 250 Hz apart, so 2000 Hz
         // falls on coefficient 8. The sine is a quarter period off the cosine, which moves the
         // energy to neighbours such as 7 and 9 and spreads it, so the unlisted coefficients are
         // not held to 0.
         return static_cast<int32_t>(
             std::lround(8000.0 * std::sin(2 * kPi * 2000.0 * n / 32000.0)));
     },
     {{7, 42067}, {9, -36911}},
     {{7, 0xA4}, {9, 0x6F}},
     false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name where it would
// otherwise dump the object's bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class FctCase : public ::testing::TestWithParam<Case> {};

// Runs each case through both forms, so the expected numbers pin down the reference too and not
// just its agreement with FCT_fixed.
TEST_P(FctCase, CoefficientsAndFrameBytes)
{
    const Case& c = GetParam();
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        const Block y = transform(form.run, make_block(c.sample));
        for (int k = 0; k < kN; ++k) {
            const auto expected = c.coefficients.find(k);
            if (expected != c.coefficients.end()) {
                EXPECT_EQ(y[static_cast<size_t>(k)], expected->second) << "coefficient " << k;
            } else if (c.others_zero) {
                // Reached only for a coefficient the case does not list; a listed one has been
                // compared with its own value above.
                EXPECT_EQ(y[static_cast<size_t>(k)], 0) << "coefficient " << k;
            }
        }
        for (const auto& [k, byte] : c.bytes) {
            EXPECT_EQ(frame_byte(y[static_cast<size_t>(k)]), byte)
                << "frame byte of coefficient " << k;
        }
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Inputs, FctCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// Pins the rounding at the byte borders: 255 still gives 0 and 256 gives 1, while -256 gives -1
// (0xFF) and -257 already gives -2 (0xFE).
TEST(FrameByte, TruncatesAndWraps)
{
    const std::pair<int32_t, uint8_t> table[] = {{0, 0x00},     {255, 0x00},    {256, 0x01},
                                                 {32767, 0x7F}, {-1, 0xFF},     {-256, 0xFF},
                                                 {-257, 0xFE},  {-32768, 0x80}, {32768, 0x80},
                                                 {65535, 0xFF}, {524224, 0xFF}, {-524288, 0x00}};
    for (const auto& [y, byte] : table)
        EXPECT_EQ(frame_byte(y), byte) << "y = " << y;
}

// Draws 64 samples over the whole 16-bit range. The generator is passed by reference so that
// successive calls continue one sequence, and the callers' fixed seeds make a failing round
// repeatable.
Block random_block(std::mt19937& rng)
{
    std::uniform_int_distribution<int32_t> full_scale(-32768, 32767);
    Block x{};
    for (auto& v : x)
        v = full_scale(rng);
    return x;
}

TEST(FctInPlace, SameArrayGivesSameResults)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        const Block x = random_block(rng);
        for (const Form& form : kForms) {
            const Block separate = transform(form.run, x);
            Block in_place = x;
            // Input and output are the same array, so a form that wrote a result before it had
            // read all the samples depending on that slot would differ from the separate run.
            form.run(in_place.data(), in_place.data());
            ASSERT_EQ(in_place, separate) << form.name << ", round " << round;
        }
    }
}

// Sums squared error and squared exact value over 500 blocks of 64 coefficients; the square root
// of their ratio is the relative RMS error, which does not depend on the input level.
TEST(FctAccuracy, CloseToExactDctForFullScaleRandomInput)
{
    std::mt19937 rng(2024);
    double error_energy = 0;
    double signal_energy = 0;
    double largest_error = 0;
    for (int round = 0; round < 500; ++round) {
        const Block x = random_block(rng);
        const Block y = transform(FCT_fixed, x);
        for (int k = 0; k < kN; ++k) {
            double exact = 0;
            for (int n = 0; n < kN; ++n) {
                exact += x[static_cast<size_t>(n)] * std::cos(kPi * (2 * n + 1) * k / (2.0 * kN));
            }
            // Brings the plain cosine sum to the scale of the firmware's transform, where a
            // constant 1000 gives 64000 / 4 = 16000.
            exact /= 4;
            const double error = y[static_cast<size_t>(k)] - exact;
            error_energy += error * error;
            signal_energy += exact * exact;
            largest_error = std::max(largest_error, std::fabs(error));
        }
    }
    const double rms_relative = std::sqrt(error_energy / signal_energy);
    std::printf("RMS relative error %.4f, largest error %.0f\n", rms_relative, largest_error);
    EXPECT_LT(rms_relative, 0.025);
    EXPECT_GT(rms_relative,
              0.015); // a transform that bypassed the fixed-point steps would be exact
    // The largest error grows slowly with the number of blocks: about 3200
    // over 200 blocks, 3900 over 1000, 4500 over 10000.
    EXPECT_LT(largest_error, 4000);
}

// Feeds input families to both forms and counts the blocks compared.
class Comparison {
public:
    // The block is counted before the failure limit is looked at. After five differing blocks the
    // comparison stops but total() keeps growing, and the loop that runs until a million blocks
    // depends on that to end.
    void check(const char* family, const Block& x)
    {
        ++counts_[family];
        ++total_;
        if (failures_ >= 5) return;
        const Block fast = transform(FCT_fixed, x);
        const Block plain = transform(reference, x);
        if (fast != plain) {
            ++failures_;
            // The blocks are known to differ here, so mismatch stops before the end and the
            // distance is a valid coefficient index.
            ADD_FAILURE() << family << ": first difference at coefficient "
                          << (std::mismatch(fast.begin(), fast.end(), plain.begin()).first -
                              fast.begin());
        }
    }
    long total() const { return total_; }
    void print() const
    {
        for (const auto& [family, count] : counts_)
            std::printf("%-24s %8ld blocks\n", family.c_str(), count);
        std::printf("%-24s %8ld blocks\n", "total", total_);
    }

private:
    std::map<std::string, long> counts_;
    long total_ = 0;
    int failures_ = 0;
};

// The structured families come to 65536 constants, 64 * 220 = 14080 impulses, 12 square waves and
// 50000 extreme blocks, 129628 in all. Random full-scale blocks make up the remaining 870372.
TEST(FctEquality, ScheduledFormMatchesTheReferenceBitForBit)
{
    Comparison compare;
    std::mt19937 rng(1);
    // The counter has to be wider than 16 bits: it must reach 32768 for the loop to end.
    for (int32_t value = -32768; value <= 32767; ++value) {
        compare.check("constant", make_block([value](int) { return value; }));
    }
    // The small amplitudes sit on both sides of the pre-shift's step of 4, where rounding down
    // treats positive and negative inputs differently; the large ones reach the ends of the 16-bit
    // range.
    const int32_t amplitudes[] = {32767, -32768, 16384, -16384, 8191, -8192, 255, -256, 8, -8,
                                  5,     -5,     4,     -4,     3,    -3,    2,   -2,   1, -1};
    std::uniform_int_distribution<int32_t> full_scale(-32768, 32767);
    for (int position = 0; position < kN; ++position) {
        auto impulse = [position](int32_t a) {
            return make_block([=](int n) { return n == position ? a : 0; });
        };
        for (int32_t amplitude : amplitudes)
            compare.check("impulse", impulse(amplitude));
        for (int i = 0; i < 200; ++i)
            compare.check("impulse", impulse(full_scale(rng)));
    }
    // Half-periods of 1, 2, 4, 8, 16 and 32 samples, each with both signs first. At 32 the block
    // is one full-scale step in the middle.
    for (int period = 1; period <= 32; period *= 2) {
        for (int phase = 0; phase < 2; ++phase) {
            compare.check("square wave", make_block([=](int n) {
                              return ((n / period) + phase) % 2 ? -32768 : 32767;
                          }));
        }
    }
    std::bernoulli_distribution coin;
    for (int i = 0; i < 50000; ++i) {
        compare.check("random extremes",
                      make_block([&](int) { return coin(rng) ? 32767 : -32768; }));
    }
    while (compare.total() < 1'000'000)
        compare.check("random full scale", random_block(rng));
    compare.print();
}

} // namespace
