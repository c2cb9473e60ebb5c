// The floor program does per simulated second what its census asks, counted as the board counts,
// on the board's core and on the emulator library's engine.
#include "floor.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// One workload: the per-second counts to reach and the number of blocks in the loop. Together they
// fix the pass rate: 474,000 blocks a second over 92 blocks is about 5,152 passes.
struct FloorCase {
    const char* name;
    sim::Census census;
    unsigned distinct_blocks;
};

class FloorCensus : public testing::TestWithParam<std::tuple<FloorCase, sim::Floor::Engine>> {};

TEST_P(FloorCensus, IsMetPerSimulatedSecond)
{
    const FloorCase& param = std::get<0>(GetParam());
    const sim::Census& want = param.census;
    sim::Floor floor(want, param.distinct_blocks, std::get<1>(GetParam()));
    floor.run_for(0.5);
    // Dividing by the time actually simulated, not by 0.5, keeps a slight overrun from skewing the
    // rates.
    const sim::Census got = sim::census_rate(sim::Census{}, floor.census(), floor.seconds());
    EXPECT_NEAR(floor.seconds(), 0.5, 1e-3);
    // The larger count comes first because an unsigned difference would wrap. The extra 1 keeps a
    // wanted count of zero testable, as a share of zero leaves no room.
    auto near = [](std::uint64_t a, std::uint64_t b, double share) {
        return static_cast<double>(a > b ? a - b : b - a) <= share * static_cast<double>(b) + 1;
    };
    // A loop of few blocks rounds each kind to whole counts per pass.
    const double passes = static_cast<double>(want.blocks) / param.distinct_blocks;
    // Rounding to the nearest whole count is off by at most half a count per pass, hence passes /
    // 2 a second: 2,577 for Streaming with the extra 1.
    auto rounded = [&](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(a > b ? a - b : b - a) <= passes / 2 + 1;
    };
    EXPECT_TRUE(near(got.instructions, want.instructions, 0.01)) << got.instructions;
    EXPECT_TRUE(near(got.blocks, want.blocks, 0.01)) << got.blocks;
    EXPECT_TRUE(rounded(got.indirect_blocks, want.indirect_blocks)) << got.indirect_blocks;
    EXPECT_TRUE(rounded(got.words_loaded, want.words_loaded)) << got.words_loaded;
    EXPECT_TRUE(rounded(got.words_stored, want.words_stored)) << got.words_stored;
    // Streaming wants 0.39 reads a pass, so a loop without any still meets the bound.
    EXPECT_TRUE(rounded(got.register_reads, want.register_reads)) << got.register_reads;
    EXPECT_TRUE(rounded(got.register_writes, want.register_writes)) << got.register_writes;
    // Exceptions get a share, not the per-pass bound: 66,000 entries may be off by 67.
    EXPECT_TRUE(near(got.exception_entries, want.exception_entries, 0.001))
        << got.exception_entries;
    EXPECT_TRUE(near(got.tail_chains, want.tail_chains, 0.001)) << got.tail_chains;
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, FloorCensus,
    testing::Combine(
        testing::Values(
            // Streaming on this firmware: more tail-chains than frames, few register reads.
            FloorCase{"Streaming",
                      {2'250'000, 474'000, 71'000, 921'000, 295'000, 2'000, 66'000, 66'000, 34'000},
                      92},
            FloorCase{"NoInterruptsLongLoop",
                      {5'000'000, 900'000, 200'000, 1'500'000, 700'000, 50'000, 20'000, 0, 0},
                      1024},
            FloorCase{"OnlyFrames",
                      {1'000'000, 300'000, 60'000, 200'000, 100'000, 10'000, 10'000, 40'000, 0},
                      40}),
        testing::Values(sim::Floor::Engine::Own, sim::Floor::Engine::Library)),
    [](const auto& p) {
        // The suffix keeps names unique across engines, as in StreamingOnTheCore; GoogleTest
        // rejects duplicates.
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == sim::Floor::Engine::Own ? "OnTheCore" : "OnTheLibrary");
    });

} // namespace
