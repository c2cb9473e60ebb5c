// The emulator library's engine run in lockstep with the board's core, as the core's oracle on a
// whole run of the image: whatever reaches the core from outside is handed to the library at
// the same instruction (each register read's value, each exception entry, RAM the models
// write), and at every exception entry and return the two are compared in registers, flags,
// PRIMASK, the exception number and all of RAM. The library knows no exceptions of its own
// here: entries and returns are made for it as the architecture makes them, the return
// address a page at the top of the address space it stops at.
#pragma once

#include "sim/core/executor.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct uc_struct;

namespace sim {

class Lockstep final : public ExchangeSink, public Bus {
public:
    struct Region {
        std::uint32_t base, size;
    };
    // A register range in the library's map, for its hooks.
    struct Window {
        Lockstep* lockstep;
        std::uint32_t base;
    };
    // From the core's present state; `ram` is every RAM the core has, `registers` every range
    // of its bus. Attaches itself to `core` until destroyed.
    Lockstep(Executor& core, std::vector<Region> ram, std::vector<Region> registers);
    ~Lockstep() override;
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    struct Counts {
        std::uint64_t instructions = 0; // run by the library
        std::uint64_t entries = 0;
        std::uint64_t tail_chains = 0;
        std::uint64_t returns = 0;
        std::uint64_t bus_accesses = 0;
        std::uint64_t memory_writes = 0; // by the models
    };
    const Counts& counts() const { return counts_; }
    // Empty while the two agree; else the first difference. Comparing ends at it.
    const std::string& difference() const { return difference_; }

    // ExchangeSink
    void exception_entered(bool tail_chain) override;
    void exception_returned() override;
    void memory_written(std::uint32_t address, std::size_t size) override;
    // Bus: the core's accesses, passed on and remembered for the library.
    bool read(std::uint32_t address, unsigned width, std::uint32_t& value) override;
    bool write(std::uint32_t address, std::uint32_t value, unsigned width) override;

    // The library's side of a register access (from its memory hooks).
    std::uint32_t library_access(bool write, std::uint32_t address, unsigned width,
                                 std::uint32_t value);
    void library_instruction();

private:
    struct Access {
        bool write;
        std::uint32_t address;
        unsigned width;
        std::uint32_t value;
    };

    void catch_up(); // the library to the core's instruction count
    void compare(const char* at);
    void differ(const std::string& what);
    std::uint32_t reg(int id) const;
    void set_reg(int id, std::uint32_t value);

    Executor& core_;
    Bus* bus_;
    std::vector<Region> ram_;
    uc_struct* uc_ = nullptr;
    std::vector<Window> windows_;
    std::deque<Access> accesses_;
    std::uint64_t base_instructions_ = 0; // the core's count when the two started together
    std::uint64_t target_ = 0;            // instructions the library is to have run
    std::uint32_t ipsr_ = 0;              // the library's exception, kept for it
    Counts counts_;
    std::string difference_;
};

} // namespace sim
