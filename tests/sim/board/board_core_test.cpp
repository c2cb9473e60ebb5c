// The virtual board's own core behaviour, shown with small planted programs: exception
// entry and return, tail-chaining, one interrupt level, PRIMASK, stack realignment, and the
// reports of faults.
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sim::Board;
using sim::BoardOptions;
using sim::Stop;

std::string planted(const char* name)
{
    return std::string(KORVANA_PLANTED_DIR) + "/" + name + ".elf";
}

std::unique_ptr<Board> load_planted(const char* name, bool strict = true)
{
    return std::make_unique<Board>(planted(name), BoardOptions{strict});
}

constexpr std::uint32_t kResults = 0x10000000;

TEST(BoardCore, InterruptsTailChainAtOneLevelAndRealignTheStack)
{
    auto board = load_planted("nvic");
    EXPECT_EQ(board->run_cycles(10'000), Stop::Halted);
    EXPECT_NE(board->halt_report().find("breakpoint"), std::string::npos) << board->halt_report();

    // IRQ 0 ran, then IRQ 1 which it pended, in that order.
    EXPECT_EQ(board->read32(kResults), 2u);
    EXPECT_EQ(board->read32(kResults + 4), 10u);
    EXPECT_EQ(board->read32(kResults + 8), 11u);
    // IRQ 1 did not preempt IRQ 0, and started with IRQ 0's r0: no unstacking between them.
    EXPECT_EQ(board->read32(kResults + 36), 0u);
    EXPECT_EQ(board->read32(kResults + 32), 0x1234u);
    // PRIMASK held IRQ 2 off.
    EXPECT_EQ(board->read32(kResults + 56), 0u);
    // With SP at 4 mod 8 the frame is placed 8-byte aligned and xPSR bit 9 records it.
    const std::uint32_t sp_before = board->read32(kResults + 48);
    ASSERT_EQ(sp_before % 8, 4u);
    EXPECT_EQ(board->read32(kResults + 40), (sp_before - 32) & ~7u);
    EXPECT_NE(board->read32(kResults + 44) & 0x200u, 0u);
    EXPECT_EQ(board->read32(kResults + 52), sp_before);
    EXPECT_EQ(board->interrupt_count(0), 1u);
    EXPECT_EQ(board->interrupt_count(1), 1u);
    EXPECT_EQ(board->interrupt_count(2), 1u);
}

struct FaultCase {
    const char* function;
    const char* at_symbol; // where the PC must be reported
    const char* words;     // part of the report
};

class PlantedFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PlantedFault, StopsTheRunWithThePcOfTheOffendingInstruction)
{
    const FaultCase c = GetParam();
    auto board = load_planted("faults");
    ASSERT_EQ(board->run_cycles(1000), Stop::Reached);
    const auto result = board->call(c.function);
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(board->halted());
    const std::string report = board->halt_report();
    char pc[16];
    std::snprintf(pc, sizeof pc, "PC 0x%08x", board->address_of(c.at_symbol));
    EXPECT_NE(report.find(pc), std::string::npos) << report;
    EXPECT_NE(report.find(c.words), std::string::npos) << report;
    // A halted board stays halted.
    EXPECT_EQ(board->run_cycles(1000), Stop::Halted);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedFault,
    ::testing::Values(FaultCase{"unclaimed", "unclaimed_load", "no memory or peripheral claims"},
                      FaultCase{"flash_store", "flash_store_at", "write to flash"},
                      FaultCase{"clock_off", "clock_off_at", "clock is off"},
                      FaultCase{"unaligned", "unaligned_load", "unaligned"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.function); });

TEST(BoardCore, EndlessLoopInAHandlerHaltsWithItsVectorAndSymbol)
{
    auto board = load_planted("faults");
    ASSERT_TRUE(board->call("hang_in_handler")); // interrupts are held off during a call
    EXPECT_EQ(board->run_cycles(1000), Stop::Halted);
    EXPECT_NE(board->halt_report().find("endless loop in a handler"), std::string::npos)
        << board->halt_report();
    EXPECT_NE(board->halt_report().find("IRQ 0 (vector 16)"), std::string::npos)
        << board->halt_report();
    EXPECT_NE(board->halt_report().find("spin_handler"), std::string::npos) << board->halt_report();
}

TEST(BoardCore, FrameThatCannotBePushedIsALockUp)
{
    auto board = load_planted("lockup");
    EXPECT_EQ(board->run_cycles(1000), Stop::Halted);
    EXPECT_NE(board->halt_report().find("lock-up"), std::string::npos) << board->halt_report();
    EXPECT_NE(board->halt_report().find("sp=0x30000000"), std::string::npos)
        << board->halt_report();
}

TEST(BoardCore, ClockOffAccessOnlyReportedOutsideTestMode)
{
    auto board = load_planted("faults", false);
    const auto result = board->call("clock_off");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(board->halted());
    ASSERT_EQ(board->faults().size(), 1u);
    EXPECT_NE(board->faults()[0].find("UART"), std::string::npos);
}

TEST(BoardCore, CallCountsCyclesAndInstructionsExactly)
{
    auto board = load_planted("faults");
    const auto once = board->call("count_loop", {1});
    const auto many = board->call("count_loop", {101});
    ASSERT_TRUE(once && many);
    // Three instructions per pass plus the return.
    EXPECT_EQ(once->instructions, 4u);
    EXPECT_EQ(many->instructions - once->instructions, 300u);
    // subs 1 + nop 1 + taken bne 3 per extra pass.
    EXPECT_EQ(many->cycles - once->cycles, 500u);
    EXPECT_EQ(many->value, 0u);
}

TEST(BoardCore, WfiSleepsUntilTimeRunsOut)
{
    auto board = load_planted("faults");
    EXPECT_EQ(board->run_cycles(12'000'000), Stop::Reached);
    EXPECT_EQ(board->now(), 12'000'000u);
    EXPECT_LT(board->instructions(), 10u);
}

TEST(BoardWatchmen, WriteBetweenBssAndStackHaltsInTestMode)
{
    auto board = load_planted("faults");
    ASSERT_TRUE(board->call("deep_stack"));
    EXPECT_FALSE(board->halted()) << board->halt_report();
    // The call's own frame sits 64 bytes below the caller's SP.
    EXPECT_GE(board->stack_peak_bytes(), 256u + 64u);
    EXPECT_LT(board->stack_peak_bytes(), 256u + 64u + 64u);
    EXPECT_TRUE(board->stray_writes().empty());

    board->call("stray_store");
    ASSERT_TRUE(board->halted());
    EXPECT_NE(board->halt_report().find("write outside data, bss and stack"), std::string::npos)
        << board->halt_report();
    EXPECT_NE(board->halt_report().find("0x10000400"), std::string::npos) << board->halt_report();
}

} // namespace
