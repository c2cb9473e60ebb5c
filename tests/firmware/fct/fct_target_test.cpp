// FCT_fixed as Thumb code on the board's Cortex-M0 alone, against the reference transform:
// catches what the host model of the schedule cannot (assembly, encodings, the compiler's code
// for the target). Runs without the firmware image; the image itself is checked on the
// virtual board. The generator's cycle estimate is held to what the board measures.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "fct_inputs.h"
#include "fct_m0.h"
#include "sim/frames/reference_transform.h"

namespace {

using fct_test::Block;

void expect_matches_reference(const std::string& elf, const std::string& function)
{
    fct_test::M0 m0(elf, function);
    const sim::frames::ReferenceTransform reference;
    int failures = 0;
    for (const Block& x : fct_test::sample_inputs(3000)) {
        Block block = x;
        m0.transform_in_place(block);
        if (block != reference(x) && ++failures <= 3)
            ADD_FAILURE() << function << " in " << elf << " differs";
    }
    EXPECT_EQ(failures, 0);
}

TEST(FctOnTarget, ScheduledThumbCodeMatchesTheReference)
{
    expect_matches_reference(FCT_FAST_ELF, "FCT_fixed");
}

TEST(FctOnTarget, PlainFormCompiledForTargetMatchesTheReference)
{
    expect_matches_reference(FCT_PLAIN_ELF, "fct_plain");
}

// fct-gen writes its estimate into the code it generates ("about N Cortex-M0 cycles per
// call"); the schedule is straight-line code, so the board's count for any input is the same.
TEST(FctOnTarget, GeneratorsCycleEstimateIsWhatTheBoardMeasures)
{
    std::ifstream inc(FCT_THUMB_INC);
    ASSERT_TRUE(inc) << FCT_THUMB_INC;
    const std::string text((std::istreambuf_iterator<char>(inc)), {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(about (\d+) Cortex-M0 cycles per call)")))
        << "no estimate in " << FCT_THUMB_INC;
    const auto estimate = std::stoull(m[1]);
    fct_test::M0 m0(FCT_FAST_ELF, "FCT_fixed");
    for (const Block& x : fct_test::sample_inputs(50)) {
        Block block = x;
        EXPECT_EQ(m0.transform_in_place(block).cycles, estimate);
    }
}

} // namespace
