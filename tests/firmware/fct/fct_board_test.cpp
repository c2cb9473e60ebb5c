// FCT_fixed of the firmware image on the virtual board, called the way the
// main loop calls it (in place at word 2 of FFTBuf), against the reference
// transform on a sample of every input family.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "fct_inputs.h"
#include "sim/board/board.h"
#include "sim/frames/reference_transform.h"

namespace {

TEST(FctOnVirtualBoard, ImageTransformMatchesTheReference)
{
    ASSERT_TRUE(std::filesystem::exists(KORVANA_IMAGE))
        << "firmware image " << KORVANA_IMAGE << " is missing (make firmware)";
    sim::Board board(KORVANA_IMAGE);
    const uint32_t words = board.address_of("FFTBuf") + 2 * 4;
    const sim::frames::ReferenceTransform reference;
    int failures = 0;
    uint64_t cycles = 0;
    const auto inputs = fct_test::sample_inputs(2000);
    for (const fct_test::Block& x : inputs) {
        for (size_t n = 0; n < x.size(); ++n)
            board.write32(words + 4 * n, static_cast<uint32_t>(x[n]));
        const auto result = board.call("FCT_fixed", {words, words});
        ASSERT_TRUE(result) << board.halt_report();
        cycles = result->cycles;
        const fct_test::Block expected = reference(x);
        fct_test::Block y{};
        for (size_t n = 0; n < y.size(); ++n)
            y[n] = static_cast<int32_t>(board.read32(words + 4 * n));
        if (y != expected && ++failures <= 3) ADD_FAILURE() << "FCT_fixed on the board differs";
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(board.faults().empty()) << board.faults().front();
    std::printf("%zu blocks compared; FCT_fixed takes %llu cycles on the board\n", inputs.size(),
                static_cast<unsigned long long>(cycles));
}

} // namespace
