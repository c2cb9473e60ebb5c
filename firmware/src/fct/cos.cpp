// Cosine factor table, computed by the compiler from its defining formula.
// Floating point is used only in constant evaluation; nothing of it reaches
// the image.
#include "cos.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// cos(t) for 0 <= t <= pi by its Taylor series; 40 terms are far beyond
// what double precision needs on that range.
constexpr double constexpr_cos(double t)
{
    double term = 1.0;
    double sum = 1.0;
    for (int i = 1; i < 40; ++i) {
        term *= -t * t / ((2.0 * i - 1.0) * (2.0 * i));
        sum += term;
    }
    return sum;
}

constexpr int32_t reverse_bits(int32_t value, int32_t bits)
{
    int32_t result = 0;
    for (int32_t i = 0; i < bits; ++i) {
        result = (result << 1) | ((value >> i) & 1);
    }
    return result;
}

// Factor `index` of the packed table: stage s has G = 32 >> s factors
// for sub-transforms of length L = 2G; factor j is 256*cos((4r+1)pi/(2L)),
// truncated toward zero, with r = j bit-reversed over log2(G) bits.
constexpr int32_t factor(int32_t index)
{
    int32_t start = 0;
    for (int32_t stage = 0; stage < 6; ++stage) {
        const int32_t groups = 32 >> stage;
        if (index < start + groups) {
            const int32_t length = 2 * groups;
            const int32_t r = reverse_bits(index - start, 5 - stage);
            const double angle = (4.0 * r + 1.0) * kPi / (2.0 * length);
            return static_cast<int32_t>(256.0 * constexpr_cos(angle));
        }
        start += groups;
    }
    return 0; // word 63 pads the table
}

#define CT_FACTOR4(i) factor(i), factor(i + 1), factor(i + 2), factor(i + 3)
#define CT_FACTOR16(i) CT_FACTOR4(i), CT_FACTOR4(i + 4), CT_FACTOR4(i + 8), CT_FACTOR4(i + 12)

} // namespace

constexpr int32_t ct[64] = {CT_FACTOR16(0), CT_FACTOR16(16), CT_FACTOR16(32), CT_FACTOR16(48)};

#undef CT_FACTOR16
#undef CT_FACTOR4

namespace {

// The factor values written out; the computed table must equal them.
constexpr bool table_matches()
{
    constexpr int32_t expected[64] = {
        255, -6,  176, -185, 234, -103, 92, -238, 249, -56, 136, -216, 209, -147, 43,  -252,
        254, -31, 157, -201, 222, -126, 68, -246, 243, -80, 115, -228, 193, -167, 18,  -255,
        255, -12, 171, -189, 231, -109, 86, -241, 248, -62, 131, -219, 205, -152, 37,  -253,
        254, -25, 162, -197, 225, -120, 74, -244, 251, -49, 142, -212, 236, -97,  181, 0};
    for (int i = 0; i < 64; ++i) {
        if (ct[i] != expected[i]) return false;
    }
    return true;
}

static_assert(sizeof(ct) / sizeof(ct[0]) == 64, "one word per factor plus the pad word");
static_assert(table_matches(), "computed cosine factors differ from the written-out table");

} // namespace
