// FCT_fixed as Thumb code on an emulated Cortex-M0, against the native plain
// form: catches what the host model of the schedule cannot (assembly,
// encodings, the compiler's code for the target). Runs without the firmware
// image; the image itself is checked on the virtual board.
#include <gtest/gtest.h>

#include <string>

#include "fct_inputs.h"
#include "fct_reference.h"
#include "m0_runner.h"

namespace {

using fct_test::Block;

Block plain(const Block& x)
{
    Block y{};
    fct_reference(x.data(), y.data());
    return y;
}

void expect_matches_plain_form(const std::string& elf, const std::string& function)
{
    const m0::ElfImage image(elf);
    const auto symbol = image.symbol(function);
    m0::Runner runner(image);
    int failures = 0;
    for (const Block& x : fct_test::sample_inputs(3000)) {
        Block block = x;
        runner.transform_in_place(symbol, block);
        if (block != plain(x) && ++failures <= 3)
            ADD_FAILURE() << function << " in " << elf << " differs";
    }
    EXPECT_EQ(failures, 0);
}

TEST(FctOnTarget, ScheduledThumbCodeMatchesPlainForm)
{
    expect_matches_plain_form(FCT_FAST_ELF, "FCT_fixed");
}

TEST(FctOnTarget, PlainFormCompiledForTargetMatchesNative)
{
    expect_matches_plain_form(FCT_PLAIN_ELF, "fct_reference");
}

} // namespace
