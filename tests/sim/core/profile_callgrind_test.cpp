// The cycle profile read by valgrind's callgrind_annotate: its totals are the board's own
// cycle and instruction counts, its call edges and handler times are there, and its top
// function while streaming is the one `korvana-sim bench` names.
#include "instrument_clients.h"

#include "sim/core/profile.h"
#include "sim/board/board.h"
#include "sim/board/memory_map.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::uint64_t number(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return std::stoull(text);
}

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(KORVANA_CALLGRIND_ANNOTATE).empty())
            GTEST_SKIP() << "callgrind_annotate (valgrind) is not installed";
        dir_ = fs::temp_directory_path() / ("korvana-profile-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }
    std::string annotate(const fs::path& profile, std::vector<std::string> options)
    {
        options.insert(options.begin(),
                       {KORVANA_CALLGRIND_ANNOTATE, options_auto_ ? "--auto=yes" : "--auto=no"});
        options.push_back(profile.string());
        const auto [code, out] = run_program(options, (dir_ / "annotate.out").string());
        EXPECT_EQ(code, 0) << out;
        return out;
    }
    fs::path dir_;
    bool options_auto_ = false;
};

TEST_F(ProfileTest, TotalsAreTheBoardsCountsWithEdgesAndHandlers)
{
    sim::Board board(KORVANA_ELF);
    sim::Profile profile(board.image());
    board.executor().set_profile(&profile);
    sim::UsbHost host(board, board.usb());
    ASSERT_EQ(board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                              2'000'000'000),
              sim::Stop::Condition);
    host.open_port();
    SquareWave tone;
    host.start_audio(tone);
    board.run_for_ms(1000);
    ASSERT_FALSE(board.halted()) << board.halt_report();
    profile.settle(board.now(), board.instructions());
    const fs::path file = dir_ / "callgrind.out";
    {
        std::ofstream out(file);
        profile.write_callgrind(out, "Korvana.elf");
    }
    board.executor().set_profile(nullptr);

    const std::string flat = annotate(file, {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        flat, m, std::regex(R"(([\d,]+) \(100\.0%\)\s+([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS)")))
        << flat;
    EXPECT_EQ(number(m[1]), board.now());
    EXPECT_EQ(number(m[2]), board.instructions());

    // Inclusive: main under the reset handler, the handlers under the exception entries, and
    // the transform called from the main loop's frame function as often as frames were made.
    const std::string inclusive = annotate(file, {"--inclusive=yes", "--threshold=100"});
    for (const char* f : {"ResetISR", "main", "(exceptions)", "USB_IRQHandler",
                          "TIMER16_0_IRQHandler", "FCT_fixed"})
        EXPECT_NE(inclusive.find(std::string(":") + f + "\n"), std::string::npos) << f;
    const std::string callers = annotate(file, {"--tree=caller", "--threshold=100"});
    EXPECT_TRUE(std::regex_search(
        callers,
        std::regex(R"(< \?\?\?:\S*produce_frame\S* \(\d+x\)[^\n]*\n[^\n]*\*  \?\?\?:FCT_fixed)")))
        << callers;
    // Each entry into the USB handler is one call from the exception entries.
    ASSERT_TRUE(std::regex_search(
        callers, m,
        std::regex(
            R"(< \?\?\?:\(exceptions\) \(([\d,]+)x\)[^\n]*\n[^\n]*\*  \?\?\?:USB_IRQHandler)")))
        << callers;
    EXPECT_EQ(number(m[1]), board.interrupt_count(sim::memory_map::kUsb.irq));
}

// With the image's line table, each line of the source carries its cost: the transform's
// generated code line by line (its first instruction, a PUSH of six registers, 7 cycles once
// per call), the call line in the main loop with the transform's inclusive cost.
TEST_F(ProfileTest, AnnotatedSourceShowsCostsPerLine)
{
    sim::Board board(KORVANA_ELF);
    const auto lines = sim::LineTable::load(KORVANA_ELF);
    ASSERT_FALSE(lines.empty());
    sim::Profile profile(board.image(), &lines);
    board.executor().set_profile(&profile);
    sim::UsbHost host(board, board.usb());
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2'000'000'000);
    host.open_port();
    board.run_for_ms(1000); // the main loop makes frames without sound too
    ASSERT_FALSE(board.halted()) << board.halt_report();
    profile.settle(board.now(), board.instructions());
    const fs::path file = dir_ / "lines.out";
    {
        std::ofstream out(file);
        profile.write_callgrind(out, "Korvana.elf");
    }
    options_auto_ = true;
    std::istringstream text(annotate(file, {"--threshold=100"}));
    // "CYCLES (SHARE) INSTRUCTIONS (SHARE)  SOURCE" lines of the annotated files.
    const std::regex cost(R"(^\s*([\d,]+) \([^)]*\)\s+([\d,]+) \([^)]*\)\s+(.*)$)");
    const std::regex call(
        R"(^\s*([\d,]+) \([^)]*\)\s+[\d,]+ \([^)]*\)\s+=> \S*fct_thumb\.inc:FCT_fixed \(([\d,]+)x\))");
    std::smatch m;
    std::string file_name, previous;
    std::uint64_t push_cycles = 0, push_runs = 0, call_cycles = 0, calls = 0;
    bool usbcore = false;
    for (std::string line; std::getline(text, line); previous = line) {
        if (line.starts_with("-- Auto-annotated source: ")) file_name = line;
        usbcore = usbcore || (file_name.ends_with("usbcore.cpp") && std::regex_match(line, cost));
        if (std::regex_match(line, m, cost) && file_name.ends_with("fct_thumb.inc") &&
            m[3].str().starts_with("FCT_LINE(10) \"\\tpush")) {
            push_cycles = number(m[1]);
            push_runs = number(m[2]);
        }
        if (std::regex_search(line, m, call) &&
            previous.find("FCT_fixed(&FFTBuf") != std::string::npos) {
            call_cycles = number(m[1]);
            calls = number(m[2]);
        }
    }
    ASSERT_GE(calls, 10u);
    EXPECT_EQ(push_runs, calls);
    EXPECT_EQ(push_cycles, 7 * calls);
    EXPECT_GE(call_cycles, 1900 * calls); // about 1935 cycles a call
    EXPECT_TRUE(usbcore) << "no costs on lines of usbcore.cpp";
}

TEST_F(ProfileTest, TheRunsTopFunctionWhileStreamingIsTheBenchs)
{
    const fs::path file = dir_ / "run.out";
    const auto [run_code, run_out] = run_program(
        {KORVANA_SIM, "run", "--fast", "--quiet", "--duration", "3", "--audio", "tone:1000",
         "--profile", file.string(), "--port", (dir_ / "tty").string(), "--firmware", KORVANA_ELF},
        (dir_ / "run.txt").string());
    ASSERT_EQ(run_code, 0) << run_out;
    const auto [bench_code, bench] =
        run_program({KORVANA_SIM, "bench", "--firmware", KORVANA_ELF, "--seconds", "0.5"},
                    (dir_ / "bench.txt").string());
    ASSERT_EQ(bench_code, 0) << bench;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bench, m, std::regex(R"(streaming_cycles_share\.(\S+): )")))
        << bench;
    const std::string top = m[1];
    const std::string flat = annotate(file, {});
    ASSERT_TRUE(std::regex_search(flat, m, std::regex(R"(file:function\n-+\n[^\n]*:(\S+))")))
        << flat;
    EXPECT_EQ(m[1], top) << flat;
}

} // namespace
