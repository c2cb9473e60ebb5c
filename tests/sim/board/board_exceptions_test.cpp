// The core's exception model as the architecture defines it, each point shown by a planted
// program: when an interrupt is taken, what a register read sees, priorities and nesting, the
// stacks and EXC_RETURN, HardFault and SVC handlers, code in RAM, the System Control Space's
// exceptions and sleep, a system reset, and the reports of a misuse.
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using sim::Board;
using sim::BoardOptions;
using sim::Stop;

constexpr std::uint32_t kResults = 0x10000000;

std::unique_ptr<Board> planted(const char* name, bool strict = true)
{
    return std::make_unique<Board>(std::string(KORVANA_PLANTED_DIR) + "/" + name + ".elf",
                                   BoardOptions{strict});
}

TEST(CoreTiming, AnInterruptIsTakenRightAfterTheStoreThatPendsIt)
{
    auto board = planted("latency");
    ASSERT_EQ(board->run_cycles(2000), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read32(kResults), 0u) << "thread instructions run before the handler";
}

TEST(CoreTiming, ATimerReadSeesTheCycleOfItsOwnAccess)
{
    auto board = planted("latency");
    ASSERT_EQ(board->run_cycles(2000), Stop::Reached) << board->halt_report();
    // 20 NOPs and the second load's own 2 cycles.
    EXPECT_EQ(board->read32(kResults + 4), 22u);
}

TEST(CoreExceptions, AMoreUrgentInterruptNestsAndGoesFirst)
{
    auto board = planted("priorities"); // test mode: priorities are no misuse
    ASSERT_EQ(board->run_cycles(5000), Stop::Reached) << board->halt_report();
    // IRQ 0 (level 2) is preempted by IRQ 1 (level 0) it pends; then IRQ 2 (level 1) goes
    // before IRQ 0 although both are pending at once.
    const std::vector<std::uint32_t> want{10, 11, 12, 13, 10, 12};
    ASSERT_EQ(board->read32(kResults), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(board->read32(kResults + 4 + 4 * static_cast<std::uint32_t>(i)), want[i])
            << "entry " << i;
}

TEST(CoreExceptions, ExcReturnValuesAndTheProcessStack)
{
    auto board = planted("stacks");
    ASSERT_EQ(board->run_cycles(5000), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read32(kResults), 0xFFFFFFFDu) << "thread on the process stack";
    EXPECT_EQ(board->read32(kResults + 4), 0xFFFFFFF1u) << "nested in a handler";
    EXPECT_EQ(board->read32(kResults + 8), 0xFFFFFFF9u) << "thread on the main stack";
    // Back in the thread on the process stack, with both stacks where they were.
    EXPECT_EQ(board->read32(kResults + 12), 2u);
    EXPECT_EQ(board->read32(kResults + 16), board->read32(kResults + 24));
    EXPECT_EQ(board->read32(kResults + 20), 0x10001000u);
}

TEST(CoreExceptions, FaultsReachTheHardFaultHandlerAndSvcItsOwn)
{
    auto board = planted("handlers");
    ASSERT_EQ(board->run_cycles(20'000), Stop::Reached) << board->halt_report();
    // In order: UDF, CBZ, IT, a 32-bit form ARMv6-M lacks, a read below SRAM, BKPT without a
    // debugger, an unaligned load.
    const char* at[] = {"undefined_at",  "cbz_at",  "it_at",       "wide_at",
                        "below_sram_at", "bkpt_at", "unaligned_at"};
    ASSERT_EQ(board->read32(kResults), std::size(at));
    for (std::uint32_t i = 0; i < std::size(at); ++i)
        EXPECT_EQ(board->read32(kResults + 4 + 4 * i), board->address_of(at[i])) << at[i];
    EXPECT_EQ(board->read32(kResults + 64), 1u) << "SVC handler";
    EXPECT_EQ(board->read32(kResults + 68), 42u) << "code in SRAM";
    EXPECT_EQ(board->read32(kResults + 72), 42u) << "code in USB RAM";
    EXPECT_EQ(board->read32(kResults + 76), 1u) << "WFE after SEV, YIELD";
    // The report of the last fault is kept for a halt in the handler.
    EXPECT_NE(board->executor().fault_report().find("unaligned"), std::string::npos);
}

TEST(CoreExceptions, SysTickPendSvIcsrAndSleepOnExit)
{
    auto board = planted("system");
    ASSERT_EQ(board->run_cycles(100'500), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read32(kResults + 12), 1u) << "PendSV";
    EXPECT_EQ(board->read32(kResults + 8), 14u) << "VECTACTIVE in PendSV";
    EXPECT_EQ(board->read32(kResults + 4), 15u) << "VECTACTIVE in SysTick";
    // One SysTick every 1000 cycles from about cycle 30.
    EXPECT_EQ(board->read32(kResults), 100u);
    EXPECT_EQ(board->read32(kResults + 16), 0u) << "the thread ran after a handler returned";
}

TEST(CoreExceptions, SystemResetRequestStartsTheBoardAgain)
{
    auto board = planted("sysreset");
    ASSERT_EQ(board->run_cycles(2000), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read32(kResults + 4), 3u) << "boots";
}

TEST(CoreDebug, WithADebuggerAFaultStopsBeforeItsHandler)
{
    auto board = planted("handlers");
    board->executor().set_debugger_attached(true);
    ASSERT_EQ(board->run_cycles(20'000), Stop::Break) << board->halt_report();
    EXPECT_EQ(board->executor().debug_stop().kind, sim::DebugStop::Kind::Fault);
    EXPECT_EQ(board->executor().pc(), board->address_of("undefined_at"));
    EXPECT_EQ(board->read32(kResults), 0u) << "the handler ran";
    // Going on enters the handler, which logs the fault.
    board->executor().set_debugger_attached(false);
    ASSERT_EQ(board->run_cycles(20'000), Stop::Reached) << board->halt_report();
    EXPECT_EQ(board->read32(kResults), 7u);
}

TEST(CoreReports, AMisuseNamesTheInstructionThatMadeIt)
{
    auto board = planted("misuse");
    ASSERT_EQ(board->run_cycles(1000), Stop::Halted);
    char pc[16];
    std::snprintf(pc, sizeof pc, "PC 0x%08x", board->address_of("misuse_at"));
    EXPECT_NE(board->halt_report().find(pc), std::string::npos) << board->halt_report();
}

} // namespace
