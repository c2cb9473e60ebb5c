// The ARMv6-M core of the board: an interpreter over flash decoded once (refreshed when flash
// is written), run against the virtual clock. Each instruction adds its Cortex-M0 cycles before
// it runs, so a register access sees the cycle it is made at; events of the scheduler run and
// exceptions are taken between any two instructions, at the cycle they fall due. It holds the
// whole exception model (priorities, preemption, tail-chaining, late arrival, MSP and PSP,
// EXC_RETURN, HardFault, lock-up, sleep) and skips over loops that only poll memory.
#pragma once

#include "sim/core/core_state.h"
#include "sim/core/elf_image.h"
#include "sim/core/interrupt_lines.h"
#include "sim/core/scheduler.h"
#include "sim/core/thumb.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class Archive;

// What the core did since reset: the figures a bench compares against.
struct Census {
    std::uint64_t instructions = 0;
    std::uint64_t blocks = 0;          // straight runs of code, each ended by a branch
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
    Halted,    // a lock-up, an endless loop in a handler or a misuse in test mode: stopped
    Break,     // a debugger's break point, watchpoint or fault catch, or the end of a step
};

// What the debugging side of the executor stopped for.
enum class Watch : std::uint8_t { Write, Read, Access };
struct DebugStop {
    enum class Kind : std::uint8_t { Breakpoint, Step, Watchpoint, Fault } kind = Kind::Step;
    Watch watch = Watch::Write;
    std::uint32_t data_address = 0; // watchpoint: the address accessed
};

// Receives the core's flow for a cycle profile: each call is made with the time and instruction
// count before the cost it announces.
class ProfileSink {
public:
    virtual ~ProfileSink() = default;
    // A block of `size` bytes at `address` (up to and including its branch) is about to run.
    virtual void block(std::uint32_t address, std::uint32_t size, Cycles now,
                       std::uint64_t instructions) = 0;
    // Exception `number` is being entered (its entry cost follows).
    virtual void exception_entered(unsigned number, Cycles now, std::uint64_t instructions) = 0;
    // The handler has returned (its return cost included).
    virtual void exception_returned(Cycles now, std::uint64_t instructions) = 0;
};

// Receives every conditional branch and every taken change of flow, for coverage and traces.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void branch(std::uint32_t pc, bool taken) = 0; // every conditional branch
    // Every taken control transfer, exception entry and return included.
    virtual void edge(std::uint32_t from_pc, std::uint32_t to_pc) = 0;
};

// Sees what reaches the core from outside, for another engine run in lockstep with it: each
// exception entry and return once made (the handler's or the return address's instruction
// next) and RAM written by other bus masters (the models).
class ExchangeSink {
public:
    virtual ~ExchangeSink() = default;
    virtual void exception_entered(bool tail_chain) = 0;
    virtual void exception_returned() = 0;
    virtual void memory_written(std::uint32_t address, std::size_t size) = 0;
};

// The bus beyond flash and RAM: the register blocks. False where nothing answers (a bus error).
class Bus {
public:
    virtual bool read(std::uint32_t address, unsigned width, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t address, std::uint32_t value, unsigned width) = 0;

protected:
    ~Bus() = default;
};

class Executor final : public ExceptionControl {
public:
    // Return address of calls from outside: not memory, reaching it ends the call.
    static constexpr std::uint32_t kCallReturn = 0xFFFFFFFE;
    static constexpr std::uint32_t kFlashSize = 0x8000;
    static constexpr Cycles kEntryCycles = 16;
    static constexpr Cycles kReturnCycles = 16;
    static constexpr Cycles kTailChainCycles = 6;

    Executor(const ElfImage& image, InterruptLines& nvic, Scheduler& scheduler);

    // RAM the board owns: SRAM and USB RAM, executable and written directly.
    void attach_ram(std::uint32_t base, std::span<std::uint8_t> bytes);
    void attach_bus(Bus& bus) { bus_ = &bus; }
    Bus* bus() const { return bus_; }
    // Plain memory (flash and RAM, no registers): false where none is.
    bool read_memory(std::uint32_t address, void* data, std::size_t size) const;
    bool write_memory(std::uint32_t address, const void* data, std::size_t size); // RAM only
    // Writes flash (a debugger's load) and decodes what changed again.
    void program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

    Cycles now() const { return now_; }
    std::uint64_t instructions() const { return instructions_; }

    // The core's reset: exception state cleared, SP and PC from vector slots 0 and 1.
    void reset();
    // Called for SYSRESETREQ, between instructions; by default the core alone resets.
    void on_system_reset(std::function<void()> reset) { system_reset_ = std::move(reset); }
    Stop run_until(Cycles target);
    // Runs a function of the image from thread mode with interrupts held off; registers are
    // restored afterwards. Returns nullopt (with halt_report()) if it did not return in `limit`.
    struct CallResult {
        std::uint32_t value = 0;
        Cycles cycles = 0;
        std::uint64_t instructions = 0;
    };
    std::optional<CallResult> call(std::uint32_t function, const std::vector<std::uint32_t>& args,
                                   Cycles limit);

    // Ends runs with Stop::Condition when an instruction at `address` is next (0: none).
    void break_at(std::uint32_t address) { break_at_ = address != 0 ? address & ~1u : kNoBreak; }
    // From peripheral code: ends the current run after the current instruction.
    void request_stop();
    // The set of takeable exceptions may have grown: look again before the next instruction.
    void interrupts_changed() { deadline_ = 0; }
    // An event was scheduled for `at`: service no later than that.
    void event_scheduled(Cycles at) { deadline_ = std::min(deadline_, at); }
    // Register accesses are counted, so that a loop touching registers is never skipped.
    void note_register_access(bool write)
    {
        ++register_accesses_;
        register_writes_ += write ? 1 : 0;
    }
    Census census() const;
    // Times a block started at each halfword of flash.
    const std::vector<std::uint64_t>& block_runs() const { return block_runs_; }
    // The PC of the instruction being executed (the one making a register access): PC changes
    // only once an instruction has ended.
    std::uint32_t access_pc() const { return state_.r[15]; }

    bool halted() const { return halted_; }
    const std::string& halt_report() const { return halt_report_; }
    // Halts the board with `report` (for faults found outside the core, e.g. a watchman).
    void halt(const std::string& report);
    // The report of the last synchronous fault taken as a HardFault, kept for a halt after it.
    const std::string& fault_report() const { return fault_report_; }

    int active_exception() const { return static_cast<int>(state_.ipsr); }
    std::uint64_t exception_count(unsigned exception) const
    {
        return exception_counts_.at(exception);
    }
    std::uint32_t lowest_sp() const { return lowest_sp_; }
    // The state of the core: PC with its symbol, exception, registers.
    std::string describe_state(std::uint32_t pc) const;

    // --- architectural state
    CoreState core_state() const;
    void set_core_state(const CoreState& state);
    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);
    std::uint32_t pc() const { return state_.r[15]; }
    void set_pc(std::uint32_t address)
    {
        state_.r[15] = address & ~1u;
        skip_break_.reset();
    }
    void registers_changed()
    {
        deadline_ = 0;
        idle_pc_.reset();
    }

    // --- debugging. Runs end with Stop::Break before an instruction at a break point runs,
    // after one that made a watched access, and (with a debugger attached) before the handler
    // of a synchronous fault runs: going on then enters it.
    void set_debugger_attached(bool attached) { debugger_ = attached; }
    bool debugger_attached() const { return debugger_; }
    void set_breakpoint(std::uint32_t address, bool on);
    void set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length, bool on);
    // Runs one instruction, or enters the exception that is due instead (Stop::Break, also
    // when it ends at or past the limit); Stop::Reached at the limit before either.
    Stop step(Cycles limit);
    const DebugStop& debug_stop() const { return debug_stop_; }
    std::uint64_t debug_stops() const { return debug_stops_; }

    // The core's state for a snapshot (see archive.h); between runs only.
    void describe(Archive& a);

    void set_profile(ProfileSink* sink) { profile_ = sink; }
    void set_trace(TraceSink* sink) { trace_ = sink; }
    void set_exchange(ExchangeSink* sink) { exchange_ = sink; }
    // Another bus master wrote RAM at [address, address + size).
    void memory_written(std::uint32_t address, std::size_t size)
    {
        if (exchange_ != nullptr) {
            exchange_->memory_written(address, size);
        }
    }

    // --- ExceptionControl (the System Control Space's view)
    unsigned active_vector() const override { return state_.ipsr; }
    unsigned pending_vector() const override;
    bool exception_pending(unsigned exception) const override;
    void set_exception_pending(unsigned exception, bool pending) override;
    std::uint32_t scr() const override { return state_.scr; }
    void set_scr(std::uint32_t value) override { state_.scr = value & 0x16; }
    void request_system_reset() override;

    // One decoded instruction.
    struct Op {
        std::uint8_t code = 0;
        std::uint8_t cycles = 1;
        std::uint8_t a = 0, b = 0;
        std::uint32_t imm = 0;
    };

private:
    enum class FaultKind : std::uint8_t {
        Undefined,
        Unaligned,
        BusData,
        BusFetch,
        InvalidState,
        Breakpoint,
        ExceptionReturn,
        SupervisorCall,
    };
    struct Fault {
        FaultKind kind;
        std::uint32_t address = 0;
        bool write = false;
        unsigned width = 0;
    };
    struct Ram {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        std::uint8_t* bytes = nullptr;
    };
    struct Watchpoint {
        Watch kind;
        std::uint32_t address, length;
    };

    template <bool Instrumented>
    void execute();
    const Op& fetch(std::uint32_t pc);
    void predecode(std::uint32_t from, std::uint32_t to);
    Op decode_at(std::uint32_t pc) const;
    std::uint16_t halfword(std::uint32_t address) const;

    template <bool Instrumented>
    std::uint32_t load(std::uint32_t address, unsigned width);
    template <bool Instrumented>
    void store(std::uint32_t address, std::uint32_t value, unsigned width);
    template <bool Instrumented>
    std::uint32_t load_multiple(std::uint32_t at, std::uint32_t list, std::uint32_t (&values)[16]);
    std::uint32_t load_slow(std::uint32_t address, unsigned width);
    void store_slow(std::uint32_t address, std::uint32_t value, unsigned width);
    void watch(bool write, std::uint32_t address, unsigned width);
    std::uint8_t* ram_at(std::uint32_t address, std::uint32_t size);
    const std::uint8_t* ram_at(std::uint32_t address, std::uint32_t size) const;

    // Runs due events, takes an exception or stops; false when the run must end.
    bool service();
    void sleep_until_woken();
    int best_pending(int& priority) const;
    int execution_priority() const;
    int exception_priority(unsigned exception) const;
    bool take_pending();
    void enter_exception(unsigned exception, bool tail_chain);
    bool push_frame(std::uint32_t return_address);
    void exception_return(std::uint32_t exc_return);
    void raise(const Fault& fault);
    void take_fault(const Fault& fault);
    void lock_up(const std::string& why);
    void branch_to(std::uint32_t target, bool interworking);
    template <bool Instrumented>
    void taken_branch(std::uint32_t from, std::uint32_t to, bool indirect);
    std::uint32_t interworking_branch(std::uint32_t pc, std::uint32_t target, bool may_return);
    void backward_branch(std::uint32_t from, std::uint32_t to);
    void repeated_pass(std::uint32_t from, std::uint32_t to);
    void idle_loop(std::uint32_t from, std::uint32_t to);
    bool idle_pass(std::uint32_t from, std::uint32_t to, unsigned pass) const;
    void endless_loop_in_handler(std::uint32_t pc);
    void set_sp(std::uint32_t value);
    void write_special(unsigned sysm, std::uint32_t value);
    std::uint32_t read_special(unsigned sysm) const;
    void system_reset();
    std::string fault_text(const Fault& fault) const;
    void recompute_deadline();
    void set_deadline(bool takeable);
    std::uint32_t block_size(std::uint32_t address);
    void debug_break(DebugStop::Kind kind);
    std::uint32_t vector(unsigned exception) const;
    bool instrumented() const;

    const ElfImage& image_;
    InterruptLines& nvic_;
    Scheduler& scheduler_;
    Bus* bus_ = nullptr;
    std::vector<std::uint8_t> flash_;
    std::vector<Op> ops_; // by halfword index in flash
    // Loops judged by their backward branch, its target and the pass length: true when idle.
    static constexpr unsigned kMaxLoopPass = 32;
    std::unordered_map<std::uint64_t, bool> loops_;
    struct LastLoop {
        std::uint64_t key = ~std::uint64_t{0}; // no loop has this key (its pass is at most 32)
        bool idle = false;
    } last_loop_; // the last judgement looked up, as a loop is judged again after each wake-up
    std::vector<std::uint16_t> block_sizes_; // by halfword: see block_size(), 0 not known
    std::vector<std::uint64_t> block_runs_;
    std::array<Ram, 2> ram_{};
    Op scratch_; // an instruction decoded from RAM

    CoreState state_;
    Cycles now_ = 0;
    Cycles deadline_ = 0;
    Cycles stop_at_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t register_accesses_ = 0;
    std::uint64_t register_writes_ = 0;
    std::uint64_t words_loaded_ = 0;
    std::uint64_t words_stored_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t indirect_blocks_ = 0;
    std::uint64_t tail_chains_ = 0;
    std::uint64_t entries_ = 0;
    // The last backward branch taken, and what had happened by then.
    std::uint32_t loop_pc_ = ~0u;
    std::uint64_t loop_instructions_ = 0;
    std::uint64_t loop_accesses_ = 0;
    std::uint64_t loop_stores_ = 0;
    std::uint64_t loop_entries_ = 0;
    // An idle loop skipped up to the end of the last run: back at its start, it waits on.
    std::optional<std::uint32_t> idle_pc_;
    bool idle_goes_on();

    static constexpr std::uint32_t kNoBreak = 1; // odd: no instruction starts there
    std::uint32_t break_at_ = kNoBreak;
    bool stop_requested_ = false;
    bool reset_requested_ = false;
    bool interrupts_held_ = false; // during a call from outside
    bool returned_ = false;        // the call from outside returned
    bool halted_ = false;
    std::string halt_report_;
    std::string fault_report_;
    std::function<void()> system_reset_;
    std::uint32_t lowest_sp_ = 0xFFFFFFFF;
    std::array<std::uint64_t, 48> exception_counts_{};

    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    bool debugger_ = false;
    bool stepping_ = false;
    bool step_taken_ = false; // the stepped instruction ran, or an exception was entered
    bool debug_break_ = false;
    bool watch_hit_ = false;
    std::optional<Fault> caught_fault_;       // stopped before its handler: taken on going on
    std::optional<std::uint32_t> skip_break_; // resuming from this break point
    DebugStop debug_stop_;
    std::uint64_t debug_stops_ = 0;
    ProfileSink* profile_ = nullptr;
    TraceSink* trace_ = nullptr;
    ExchangeSink* exchange_ = nullptr;
    bool block_start_ = true; // the next instruction starts a block (for the profile)
};

} // namespace sim
