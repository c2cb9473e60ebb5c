// A cycle profile of the image: the core's estimated cycles and instructions per function,
// exclusive and along the call edges the return addresses show (a BL, then a block at the
// address it left in LR), and the time in each exception handler. The executor feeds it only
// while it is attached, so a run without it pays nothing.
#pragma once

#include "sim/core/elf_image.h"
#include "sim/core/executor.h"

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

    explicit Profile(const ElfImage& image);

    void block(std::uint32_t address, std::uint32_t size, Cycles now,
               std::uint64_t instructions) override;
    void exception_entered(unsigned number, Cycles now, std::uint64_t instructions) override;
    void exception_returned(Cycles now, std::uint64_t instructions) override;

    // Brings the account up to `now` (the cost since the last block goes to its function).
    void settle(Cycles now, std::uint64_t instructions);
    // Forgets the costs so far (the call stack stays): the account starts again from the last
    // settle or block.
    void clear();
    // Every function that has a cost, the most expensive (exclusive) first.
    std::vector<Function> functions() const;
    Cost total() const;
    // The callgrind profile format; calls still open count up to the last settle.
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
    struct Edge {
        std::uint64_t calls = 0;
        Cost cost;
    };

    int function_at(std::uint32_t address) const;
    bool ends_with_call(std::uint32_t address, std::uint32_t size);
    void charge(const Cost& now);
    void close(const Frame& frame, const Cost& now, std::unordered_map<std::uint64_t, Edge>& edges,
               bool count) const;
    std::uint16_t halfword(std::uint32_t address) const;

    std::vector<std::string> names_;
    std::vector<int> by_halfword_; // function index of each flash halfword
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint16_t> ends_call_; // per halfword: block size << 1 | ends with a call
    int outside_ = 0;                      // code outside the image's functions
    int exceptions_ = 0;                   // the caller of every handler

    std::vector<Cost> self_;
    std::unordered_map<std::uint64_t, Edge> edges_; // caller << 32 | callee
    std::vector<Frame> stack_;
    Cost last_;
    Cost exception_time_; // in finished handlers, so that calls across them leave it out
    int current_ = 0;
    bool after_call_ = false;
    std::uint32_t previous_end_ = 0;
};

} // namespace sim
