// The image's control flow as libFuzzer's extra counters, one counter per thing the code does:
// each conditional branch site has one for each way it goes, each direct branch and call one,
// the targets of indirect branches (returns, case tables, calls through pointers) share a
// hashed block, and each exception has one for being entered and one for returning. Where an
// interrupt lands or returns to is board time, not code: counted by the interrupted address,
// those edges made nine in ten of the image's and grew the corpus by timing alone.
#pragma once

#include "sim/core/elf_image.h"
#include "sim/core/executor.h"
#include "sim/core/thumb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace boardfuzz {

// Hands the flow to two sinks: the counters and a second reader (the coverage run, a test).
class TraceTee final : public sim::TraceSink {
public:
    TraceTee(sim::TraceSink& a, sim::TraceSink& b) : a_(a), b_(b) {}
    void branch(std::uint32_t pc, bool taken) override
    {
        a_.branch(pc, taken);
        b_.branch(pc, taken);
    }
    void edge(std::uint32_t from, std::uint32_t to) override
    {
        a_.edge(from, to);
        b_.edge(from, to);
    }

private:
    sim::TraceSink& a_;
    sim::TraceSink& b_;
};

class ImageEdges final : public sim::TraceSink {
public:
    // Counters of targets of indirect branches, and of flow from code the sweep did not find.
    static constexpr std::size_t kHashed = 2048;
    static constexpr std::size_t kExceptions = 64;

    // The sites of the image in flash; with more of them than counters in `map` the last
    // ones share.
    ImageEdges(const sim::ElfImage& image, const sim::Executor& core, std::span<std::uint8_t> map);

    // Counters the image needs (beyond the map's size they share).
    std::size_t slots() const { return slots_; }
    // Each input starts from the saved board, in the exception it was saved in.
    void restart();

    // After each input: the counters it reached join those of the run so far. The count of
    // them is the image's edges any input reached (libFuzzer's own count is the harness's).
    void tally();
    std::size_t reached() const { return reached_; }

    void branch(std::uint32_t pc, bool taken) override;
    void edge(std::uint32_t from, std::uint32_t to) override;

private:
    static constexpr std::uint32_t kNone = 0;
    static constexpr std::uint32_t kCond = 1u << 31;
    static constexpr std::uint32_t kSlot = kCond - 1;

    static std::size_t hashed(std::uint32_t from, std::uint32_t to);
    void bump(std::size_t slot);

    const sim::Executor& core_;
    std::span<std::uint8_t> map_;
    std::vector<std::uint32_t> site_; // by halfword of flash: a direct site's counter
    std::array<std::uint32_t, kExceptions> handler_{};
    std::size_t slots_ = 0;
    std::vector<std::uint64_t> seen_ = std::vector<std::uint64_t>(map_.size() / 8); // top bits
    std::size_t reached_ = 0;
    unsigned level_ = 0; // the exception the core was in at the last edge
};

} // namespace boardfuzz
