// A cycle profile of the image: the core's estimated cycles and instructions per function and
// per instruction (so per source line, with the image's line table), exclusive and along the
// call edges the return addresses show (a BL, then a block at the address it left in LR), and
// the time in each exception handler. The executor feeds it only while it is attached, so a
// run without it pays nothing.
#pragma once

#include "sim/core/elf_image.h"
#include "sim/core/executor.h"
#include "sim/core/line_table.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Profile final : public ProfileSink {
public:
    struct Cost {
        Cycles cycles = 0;
        std::uint64_t instructions = 0;
        Cost& operator+=(const Cost& o)
        {
            cycles += o.cycles;
            instructions += o.instructions;
            return *this;
        }
        friend Cost operator-(const Cost& a, const Cost& b)
        {
            return {a.cycles - b.cycles, a.instructions - b.instructions};
        }
    };
    struct Function {
        std::string name;
        Cost self;
        Cost inclusive; // self and every call it made (a recursive one counted once)
    };

    // With `lines` (which must outlive it), the callgrind profile has files and lines.
    explicit Profile(const ElfImage& image, const LineTable* lines = nullptr);

    void block(std::uint32_t address, std::uint32_t size, Cycles now,
               std::uint64_t instructions) override;
    void exception_entered(unsigned number, Cycles now, std::uint64_t instructions) override;
    void exception_returned(Cycles now, std::uint64_t instructions) override;

    // Brings the account up to `now` (the cost since the last block goes to its function).
    void settle(Cycles now, std::uint64_t instructions);
    // Forgets the costs so far (the call stack stays): the account starts again from the last
    // settle or block.
    void clear();
    // Takes up the account again after the core ran without it, at `pc` in thread mode or a
    // handler: the time between is charged to nobody and the call stack starts empty.
    void resume(std::uint32_t pc, Cycles now, std::uint64_t instructions);
    // Every function that has a cost, the most expensive (exclusive) first.
    std::vector<Function> functions() const;
    Cost total() const;
    // The callgrind profile format, by file and line where the table knows them; calls still
    // open count up to the last settle.
    void write_callgrind(std::ostream& out, const std::string& command) const;

private:
    struct Frame {
        int caller = 0, callee = 0;
        std::uint32_t return_address = 0; // call: where the BL left LR; 0: an exception
        Cost start, exceptions_at_start;
        // An exception frame keeps what it interrupted.
        int interrupted = 0;
        bool interrupted_call = false;
        std::uint32_t interrupted_end = 0;
    };
    // Keyed by the call site (the return address; kNoSite for an exception) and the callee.
    struct Edge {
        int caller = 0;
        std::uint64_t calls = 0;
        Cost cost;
    };
    using Edges = std::unordered_map<std::uint64_t, Edge>;
    static constexpr std::uint32_t kNoSite = 0xFFFFFFFF;

    int function_at(std::uint32_t address) const;
    bool ends_with_call(std::uint32_t address, std::uint32_t size);
    void charge(const Cost& now);
    void spread(const Cost& cost);
    void close(const Frame& frame, const Cost& now, Edges& edges, bool count) const;
    Edges all_edges() const;
    std::uint16_t halfword(std::uint32_t address) const;
    LineTable::Position position(std::uint32_t address) const;

    std::vector<std::string> names_;
    std::vector<int> by_halfword_; // function index of each flash halfword
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint16_t> ends_call_; // per halfword: block size << 1 | ends with a call
    int outside_ = 0;                      // code outside the image's functions
    int exceptions_ = 0;                   // the caller of every handler

    const LineTable* lines_;
    std::vector<Cost> self_;
    std::vector<Cost> at_;            // per flash halfword: the cost of the instruction there
    std::vector<std::uint8_t> shape_; // per flash halfword: instruction size << 4 | cycles
    std::vector<Cost> unplaced_;      // per function: cost outside flash or between instructions
    Edges edges_;                     // call site << 32 | callee
    std::uint32_t block_ = 0, block_size_ = 0; // where the cost since the last event goes
    std::vector<Frame> stack_;
    Cost last_;
    Cost exception_time_; // in finished handlers, so that calls across them leave it out
    int current_ = 0;
    bool after_call_ = false;
    std::uint32_t previous_end_ = 0;
};

} // namespace sim
