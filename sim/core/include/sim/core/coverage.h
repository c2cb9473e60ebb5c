// Coverage of the image as it runs: how often each instruction in flash ran and which way
// each conditional branch went, from the core's flow of control, written as an lcov tracefile
// by the image's line table (line records, branch records with both outcomes of each
// conditional branch of the image, function records). Files of several runs merge with
// `lcov -a`.
#pragma once

#include "sim/core/elf_image.h"
#include "sim/core/executor.h"
#include "sim/core/line_table.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

class Coverage final : public TraceSink {
public:
    // `image` and `lines` must outlive it. The run starts at the image's reset vector.
    Coverage(const ElfImage& image, const LineTable& lines);

    // A conditional branch at `pc` went (or did not).
    void branch(std::uint32_t pc, bool taken) override;
    // A taken change of flow: the instructions from the last one's target up to `from` ran
    // (an exception entry names the instruction it interrupted, which runs after the return).
    void edge(std::uint32_t from, std::uint32_t to) override;
    // The core goes on from `pc` without an edge (a reset, or a debugger that set the pc).
    void restart(std::uint32_t pc) { from_ = pc & ~1u; }
    // Counts the straight run up to `pc` (the core's next instruction) before the file is
    // written while the run goes on.
    void settle(std::uint32_t pc);

    // Adds the counts of another run of the same image (a board of its own).
    void add(const Coverage& other);

    // Times the instruction at `address` ran (0 outside flash).
    std::uint64_t runs(std::uint32_t address) const;
    // Times the conditional branch at `address` was taken and not taken.
    std::array<std::uint64_t, 2> outcomes(std::uint32_t address) const;

    // The lcov tracefile: one record per source file that exists on this machine (so that
    // genhtml can show it), `test` as its test name.
    void write_lcov(std::ostream& out, const std::string& test) const;

private:
    static constexpr std::uint32_t kFlashSize = 0x8000;
    static constexpr unsigned kVectors = 48; // the vector table's slots
    void ran(std::uint32_t first, std::uint32_t last);

    const ElfImage& image_;
    const LineTable& lines_;
    std::vector<std::uint16_t> flash_; // halfwords, to find the conditional branches
    // Straight runs as differences: +1 where one starts, -1 after where it ends; the counts
    // are their running sum, so that marking a run costs the same however long it is.
    std::vector<std::int64_t> starts_;
    std::vector<std::array<std::uint64_t, 2>> outcomes_; // per halfword: taken, not taken
    std::vector<bool> handlers_; // per halfword: an exception handler starts there
    std::uint32_t from_ = 0;
};

} // namespace sim
