// Runs the core against the virtual clock: counts a cycle estimate per translated block, runs
// the scheduler's events when they fall due, takes interrupts at block boundaries (exception
// entry, return and tail-chaining with the 8-word frame), skips over loops that only poll
// memory, and stops with a report on a fault or an endless loop in a handler.
#pragma once

#include "sim/core/cpu.h"
#include "sim/core/elf_image.h"
#include "sim/core/interrupt_lines.h"
#include "sim/core/scheduler.h"
#include "sim/core/thumb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace sim {

// What the core did since reset, summed over the translated blocks that ran from flash: the
// figures a bench compares against.
struct Census {
    std::uint64_t instructions = 0;
    std::uint64_t blocks = 0;
    std::uint64_t indirect_blocks = 0; // ending in a branch to a register (BX, POP {pc}, ...)
    std::uint64_t words_loaded = 0;    // from memory, register reads not included
    std::uint64_t words_stored = 0;    // to memory, register writes not included
    std::uint64_t register_reads = 0;
    std::uint64_t register_writes = 0;
    std::uint64_t exception_entries = 0;
    std::uint64_t tail_chains = 0; // entries that reused the frame of a return
};

// Why a run ended.
enum class Stop {
    Reached,   // the requested time
    Condition, // a caller's condition or stop request
    Returned,  // a called function returned
    Halted,    // a fault, a lock-up or an endless loop in a handler: the board is stopped
    Break,     // a debugger's break point or watchpoint, or the end of a single step
};

// What the debugging side of the executor stopped for.
enum class Watch : std::uint8_t { Write, Read, Access };
struct DebugStop {
    enum class Kind : std::uint8_t { Breakpoint, Step, Watchpoint } kind = Kind::Step;
    Watch watch = Watch::Write;
    std::uint32_t data_address = 0; // watchpoint: the address accessed
};

// Receives the core's flow for a cycle profile: each call is made with the time and instruction
// count before the cost it announces.
class ProfileSink {
public:
    virtual ~ProfileSink() = default;
    // A block of `size` bytes at `address` is about to run.
    virtual void block(std::uint32_t address, std::uint32_t size, Cycles now,
                       std::uint64_t instructions) = 0;
    // Exception `number` is being entered (its entry cost follows).
    virtual void exception_entered(unsigned number, Cycles now, std::uint64_t instructions) = 0;
    // The handler has returned (its return cost included).
    virtual void exception_returned(Cycles now, std::uint64_t instructions) = 0;
};

class Executor final : private Cpu::Listener {
public:
    static constexpr std::uint32_t kTrap = 0x0FFFFC00; // return address for calls from outside
    // What a handler finds in LR: returning there is the exception return. A plain branch
    // costs the emulator far less than the EXC_RETURN value, which it raises as an exception.
    static constexpr std::uint32_t kHandlerReturn = kTrap + 0x100;
    static constexpr std::uint32_t kFlashSize = 0x8000;

    Executor(const ElfImage& image, InterruptLines& nvic, Scheduler& scheduler);

    Cpu& cpu() { return cpu_; }
    // RAM the board owns and shares with the emulator: exception frames go there directly.
    void attach_ram(std::uint32_t base, std::span<std::uint8_t> bytes)
    {
        ram_.push_back(Ram{base, bytes});
    }
    Cycles now() const { return now_; }
    std::uint64_t instructions() const { return instructions_; }

    // Loads SP and PC from vector slots 0 and 1, as a reset does.
    void reset();
    Stop run_until(Cycles target);
    // Runs a function of the image from thread mode with interrupts held off; registers are
    // restored afterwards. Returns false (with halt_report()) if it did not return within `limit`.
    struct CallResult {
        std::uint32_t value = 0;
        Cycles cycles = 0;
        std::uint64_t instructions = 0;
    };
    std::optional<CallResult> call(std::uint32_t function, const std::vector<std::uint32_t>& args,
                                   Cycles limit);

    // Ends runs with Stop::Condition when a block starts at `address` (0: no break point).
    void break_at(std::uint32_t address) { break_at_ = address != 0 ? address & ~1u : kNoBreak; }
    // From peripheral code: ends the current run at the next block boundary.
    void request_stop();
    // The set of takeable interrupts may have grown: look again at the next block.
    void interrupts_changed() { deadline_ = 0; }
    // An event was scheduled for `at`: service no later than that.
    void event_scheduled(Cycles at) { deadline_ = std::min(deadline_, at); }
    // Peripheral accesses are counted so that a loop touching registers is never skipped.
    void note_register_access(bool write)
    {
        ++register_accesses_;
        register_writes_ += write ? 1 : 0;
    }
    Census census() const;
    // Times each block of flash started, by halfword index.
    std::vector<std::uint64_t> block_runs() const
    {
        std::vector<std::uint64_t> runs;
        for (const Block& b : blocks_) {
            runs.push_back(b.runs);
        }
        return runs;
    }
    // An access that no memory or peripheral answers, found outside the emulator's own map:
    // a hard fault, taken at the next block boundary.
    void bus_fault(bool write, std::uint32_t address, unsigned size)
    {
        on_bad_access(write, true, address, size);
        request_stop();
    }
    // Best estimate of the PC of the access now being made from the current block.
    std::uint32_t access_pc(bool write, unsigned width) const;

    bool halted() const { return halted_; }
    const std::string& halt_report() const { return halt_report_; }
    // Halts the board with `report` (for faults found outside the core, e.g. a watchman).
    void halt(const std::string& report);

    int active_exception() const { return active_; }
    std::uint64_t exception_count(unsigned exception) const
    {
        return exception_counts_.at(exception);
    }
    std::uint32_t lowest_sp() const { return lowest_sp_; }
    // Describes the state of the core: PC with its symbol, vector, registers.
    std::string describe_state(std::uint32_t pc) const;

    // --- debugging. The PC the core goes on from (the emulator's own is stale between runs).
    std::uint32_t pc() const { return resume_pc_; }
    void set_pc(std::uint32_t address)
    {
        resume_pc_ = address & ~1u;
        skip_break_.reset();
    }
    // Registers were written from outside: cached state is looked at again.
    void registers_changed()
    {
        primask_known_ = false;
        deadline_ = 0;
    }
    // Runs end with Stop::Break before an instruction at a break point runs, and after one
    // that made a watched access. Hooks exist only while break points or watchpoints do.
    void set_breakpoint(std::uint32_t address, bool on);
    void set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length, bool on);
    // Runs one instruction, or enters the exception that is due instead (Stop::Break).
    Stop step(Cycles limit);
    const DebugStop& debug_stop() const { return debug_stop_; }
    // Debug stops so far: a run that ended with one changed it.
    std::uint64_t debug_stops() const { return debug_stops_; }

    // Every block that runs, exception entries and returns go to `sink` (null: none).
    void set_profile(ProfileSink* sink) { profile_ = sink; }

private:
    struct Block {
        std::uint32_t size = 0; // 0: not decoded yet
        std::uint32_t cycles = 0;
        std::uint16_t count = 0;
        std::uint16_t words_loaded = 0;
        std::uint16_t words_stored = 0;
        std::uint64_t runs = 0; // times the block started
        bool ends_conditional = false;
        bool ends_indirect = false;
        bool pure = false;      // loads and arithmetic only
        bool self_loop = false; // a single branch to itself
        bool special = false;   // may change PRIMASK
        bool attention = false; // special or a self-loop
        // Where it last went into the ring of recent pure blocks (valid while the slot holds it).
        std::uint32_t recent_index = 0;
        // The last loop through this block that was judged, by its key, and the judgement.
        std::uint64_t loop_key = 0;
        std::uint8_t loop = 0; // 0 not judged, 1 busy, 2 idle
    };
    struct Ram {
        std::uint32_t base;
        std::span<std::uint8_t> bytes;
    };
    struct Recent {
        std::uint32_t address;
        std::uint32_t size;
        std::uint64_t register_accesses;
    };

    void on_block(std::uint32_t address, std::uint32_t size) override;
    void outside_flash(std::uint32_t address, std::uint32_t size);
    void at_break(std::uint32_t address);
    void run_block(Block& b, std::uint32_t address, std::uint32_t size);
    void on_exception(std::uint32_t intno) override;
    void on_bad_access(bool write, bool unmapped, std::uint32_t address, unsigned size) override;
    void on_code(std::uint32_t address) override;
    void on_data(bool write, std::uint32_t address, unsigned size) override;
    void debug_break(DebugStop::Kind kind, std::uint32_t address);
    void update_code_hook();

    void redecode(Block& b, std::uint32_t address, std::uint32_t size);
    Block decode_block(std::uint32_t address, std::uint32_t size) const;
    std::vector<thumb::Instruction> instructions_of(std::uint32_t address,
                                                    std::uint32_t size) const;
    bool idle_loop(Block& b, std::uint32_t address, std::uint32_t size);
    bool repeats_identically(Block& b, unsigned distance);
    bool judge_loop(Block& b, std::uint64_t key, unsigned distance);
    // Runs due events, takes an interrupt or stops; false when the block must not run.
    bool service(std::uint32_t address);
    bool can_take_interrupt();
    void enter_exception(unsigned exception, std::uint32_t return_address);
    void return_from_exception(std::uint32_t exc_return);
    void recompute_deadline();
    void stop_at(std::uint32_t address);
    void fault(const std::string& what, std::uint32_t pc);
    std::uint16_t halfword(std::uint32_t address) const;
    std::uint8_t* ram_at(std::uint32_t address, std::uint32_t size);
    bool primask_set();
    std::uint32_t vector(unsigned exception) const;

    const ElfImage& image_;
    InterruptLines& nvic_;
    Scheduler& scheduler_;
    Cpu cpu_;
    std::vector<std::uint8_t> flash_;
    std::vector<Block> blocks_; // by halfword index in flash
    std::vector<Ram> ram_;
    bool primask_known_ = false; // cached PRIMASK valid: no CPS or MSR ran since it was read
    bool primask_ = false;

    Cycles now_ = 0;
    Cycles deadline_ = 0;
    Cycles stop_at_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t register_accesses_ = 0;
    std::uint64_t register_writes_ = 0;
    std::uint64_t tail_chains_ = 0;
    std::uint32_t resume_pc_ = 0;
    static constexpr std::uint32_t kNoBreak = 1; // odd: no block starts there
    std::uint32_t break_at_ = kNoBreak;
    std::uint32_t current_block_ = 0;
    std::uint32_t current_size_ = 0;
    std::uint32_t previous_end_ = 0;
    bool previous_conditional_ = false;
    bool stopping_ = false;
    bool stop_requested_ = false;
    bool interrupts_held_ = false;
    bool halted_ = false;
    std::string halt_report_;
    std::string pending_fault_;
    std::uint32_t pending_fault_pc_ = 0;
    int active_ = 0; // exception number being handled, 0 in thread mode
    std::uint32_t lowest_sp_ = 0xFFFFFFFF;
    std::array<std::uint64_t, 48> exception_counts_{};
    std::array<Recent, 8> recent_{};
    std::uint32_t recent_next_ = 0; // index of the next entry; its slot is the index mod 8
    unsigned pure_run_ = 0;
    std::unordered_set<std::uint64_t> idle_loops_; // block sequences known to repeat identically
    std::unordered_set<std::uint64_t> busy_loops_; // and those known not to
    Block scratch_;                                // for code outside flash

    struct Watchpoint {
        Watch kind;
        std::uint32_t address, length;
        std::vector<Cpu::Hook> hooks;
    };
    std::vector<std::pair<std::uint32_t, Cpu::Hook>> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    std::optional<Cpu::Hook> every_instruction_; // while stepping or watching
    bool block_counted_ = false;                 // the current block's cost is in now_
    bool stepping_ = false;
    bool step_left_ = false; // the stepped instruction has started
    std::uint32_t step_from_ = 0;
    bool debug_break_ = false;
    bool watch_hit_ = false;
    std::optional<std::uint32_t> skip_break_; // resuming from this break point
    DebugStop debug_stop_;
    std::uint64_t debug_stops_ = 0;
    ProfileSink* profile_ = nullptr;
};

} // namespace sim
