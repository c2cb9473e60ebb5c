/*
 * Builds the same list of transform input blocks on each run: fixed patterns first, then blocks
 * from a generator with a constant seed.
 */
#include "fct_inputs.h"

#include <random>

namespace fct_test {

std::vector<Block> sample_inputs(size_t count)
{
    std::vector<Block> inputs;
    std::mt19937 rng(99);
    std::uniform_int_distribution<int32_t> full_scale(-32768, 32767);
    for (int32_t value : {0, 1000, -1000, 4096, 32767, -32768, 3, -1}) {
        Block x;
        x.fill(value);
        inputs.push_back(x);
    }
    for (size_t position = 0; position < 64; ++position) {
        // The fourth amplitude is drawn from rng, so changing this loop also changes the random
        // blocks below.
        for (int32_t amplitude : {32767, -32768, -1, full_scale(rng)}) {
            Block x{};
            x[position] = amplitude;
            inputs.push_back(x);
        }
    }
    for (size_t phase = 0; phase < 2; ++phase) {
        Block x;
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = (n + phase) % 2 ? -32768 : 32767;
        inputs.push_back(x);
    }
    // 8 + 64 * 4 + 2 = 266 blocks exist by now: a count of 2000 adds 1734, one up to 266 adds
    // none.
    while (inputs.size() < count) {
        Block x;
        for (auto& v : x)
            v = full_scale(rng);
        inputs.push_back(x);
    }
    return inputs;
}

} // namespace fct_test
