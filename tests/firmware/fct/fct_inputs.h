// Sample inputs of every family the transform is checked on: constants,
// impulses at each position, alternating extremes, random full scale.
#ifndef FCT_INPUTS_H
#define FCT_INPUTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fct_test {

using Block = std::array<int32_t, 64>;

// `count` blocks (at least the fixed families' 266), the rest random.
std::vector<Block> sample_inputs(size_t count);

} // namespace fct_test

#endif
