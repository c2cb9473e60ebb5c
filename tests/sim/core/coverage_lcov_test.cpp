// The coverage of the image on the board read by Debian's lcov and genhtml: the tracefile is
// accepted, merges with lcov -a, holds the transform's lines as often as it was called and
// both outcomes of a branch that goes both ways.
#include "instrument_clients.h"

#include "sim/board/board.h"
#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A tracefile's records of one source file: DA line -> count, BRDA "line,block,branch" ->
// count (-1 for "-"), FNDA name -> count.
struct Record {
    std::map<unsigned, std::uint64_t> lines;
    std::map<std::string, std::int64_t> branches;
    std::map<std::string, std::uint64_t> functions;
};

std::map<std::string, Record> read_tracefile(const fs::path& file)
{
    std::map<std::string, Record> records;
    std::ifstream in(file);
    Record* r = nullptr;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        const std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        if (key == "SF") r = &records[value];
        if (r == nullptr) continue;
        const auto comma = value.rfind(',');
        if (key == "DA") r->lines[std::stoul(value)] += std::stoull(value.substr(comma + 1));
        if (key == "BRDA")
            r->branches[value.substr(0, comma)] =
                value.substr(comma + 1) == "-" ? -1 : std::stoll(value.substr(comma + 1));
        if (key == "FNDA")
            r->functions[value.substr(comma + 1)] += std::stoull(value.substr(0, comma));
    }
    return records;
}

const Record& of(const std::map<std::string, Record>& records, const std::string& unit)
{
    for (const auto& [name, record] : records)
        if (name.ends_with("/" + unit)) return record;
    throw std::runtime_error("no record of " + unit);
}

// The line of `unit` whose text holds `marker`.
unsigned line_of(const std::string& unit, const std::string& marker)
{
    std::ifstream in;
    for (const char* group : {"fct", "platform", "usb"}) {
        in = std::ifstream(std::string(KORVANA_SOURCE_DIR) + "/firmware/src/" + group + "/" + unit);
        if (in) break;
    }
    unsigned n = 0;
    for (std::string line; std::getline(in, line);)
        if (++n, line.find(marker) != std::string::npos) return n;
    throw std::runtime_error(marker + " not in " + unit);
}

TEST(CoverageLcov, TheTracefileHoldsLinesAndBothOutcomesAndLcovAndGenhtmlTakeIt)
{
    if (std::string(KORVANA_LCOV).empty() || std::string(KORVANA_GENHTML).empty())
        GTEST_SKIP() << "lcov (genhtml) is not installed";
    const fs::path dir =
        fs::temp_directory_path() / ("korvana-coverage-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // Configured and idle, then streaming: the sample timer's handler sees both states.
    sim::Board board(KORVANA_ELF);
    const auto lines = sim::LineTable::load(KORVANA_ELF);
    sim::Coverage coverage(board.image(), lines);
    board.executor().set_trace(&coverage);
    sim::UsbHost host(board, board.usb());
    ASSERT_EQ(board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; },
                              2'000'000'000),
              sim::Stop::Condition);
    host.open_port();
    board.run_for_ms(300);
    SquareWave tone;
    host.start_audio(tone);
    board.run_for_ms(500);
    ASSERT_FALSE(board.halted()) << board.halt_report();
    coverage.settle(board.executor().pc());
    const fs::path file = dir / "board.info";
    {
        std::ofstream out(file);
        coverage.write_lcov(out, "board");
    }

    const auto records = read_tracefile(file);
    // The transform is straight-line code: each of its lines ran once per call.
    const Record& fct = of(records, "fct_thumb.inc");
    const std::uint64_t calls = fct.functions.at("FCT_fixed");
    EXPECT_GE(calls, 10u);
    EXPECT_EQ(fct.lines.size(), 1535u);
    for (const auto& [line, count] : fct.lines)
        EXPECT_EQ(count, calls) << "fct_thumb.inc:" << line;
    // "if (DataRun != 0u)" went both ways, and every branch record has both of its outcomes.
    const unsigned branch = line_of("usbdmain.cpp", "if (DataRun != 0u)");
    const Record& main_loop = of(records, "usbdmain.cpp");
    const std::string at = std::to_string(branch) + ",0,";
    ASSERT_TRUE(main_loop.branches.contains(at + "0")) << "no branch on line " << branch;
    EXPECT_GT(main_loop.branches.at(at + "0"), 0);
    EXPECT_GT(main_loop.branches.at(at + "1"), 0);
    for (const auto& [name, record] : records)
        for (const auto& [where, count] : record.branches)
            EXPECT_TRUE(record.branches.contains(where.substr(0, where.size() - 1) +
                                                 (where.back() == '0' ? "1" : "0")))
                << name << ":" << where;
    // Code that never ran is there with 0: the hard fault handler.
    EXPECT_EQ(of(records, "bootvec.cpp").functions.at("HardFault_Handler"), 0u);

    // Debian's tools take it: the summary, a merge of two runs (counts add up), the report.
    const auto [summary_code, summary] =
        run_program({KORVANA_LCOV, "--rc", "lcov_branch_coverage=1", "--summary", file.string()},
                    (dir / "summary.txt").string());
    std::ifstream err(dir / "summary.txt.err");
    std::stringstream summary_all;
    summary_all << summary << err.rdbuf();
    EXPECT_EQ(summary_code, 0) << summary_all.str();
    EXPECT_NE(summary_all.str().find("lines......:"), std::string::npos) << summary_all.str();
    EXPECT_NE(summary_all.str().find("branches...:"), std::string::npos) << summary_all.str();
    EXPECT_EQ(summary_all.str().find("no data found"), std::string::npos) << summary_all.str();
    const fs::path merged = dir / "merged.info";
    const auto [merge_code, merge_out] =
        run_program({KORVANA_LCOV, "--rc", "lcov_branch_coverage=1", "-a", file.string(), "-a",
                     file.string(), "-o", merged.string()},
                    (dir / "merge.txt").string());
    ASSERT_EQ(merge_code, 0) << merge_out;
    EXPECT_EQ(of(read_tracefile(merged), "fct_thumb.inc").functions.at("FCT_fixed"), 2 * calls);
    const auto [html_code, html_out] = run_program({KORVANA_GENHTML, "--quiet", "--branch-coverage",
                                                    "-o", (dir / "html").string(), merged.string()},
                                                   (dir / "genhtml.txt").string());
    EXPECT_EQ(html_code, 0) << html_out;
    EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
    if (!HasFailure()) fs::remove_all(dir);
}

} // namespace
