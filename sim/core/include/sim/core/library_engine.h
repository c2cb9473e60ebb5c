// The image on the emulator library's engine, driven as the board drove it before it had a core
// of its own: time counted per translated block (each block's Cortex-M0 cycles added as it
// starts, 2 more after a taken conditional branch), events run and interrupts taken only
// between blocks and only in thread mode (the lowest number first, no nesting), the 8-word
// frame written straight into RAM, a handler's return a branch into a trap page, register
// blocks reached through the library's memory hooks, stores through the store shortcut, and
// loops that only poll memory skipped over. Only for the bench's side-by-side comparison with
// the board's own core on the same models: no debugging, no calls, no snapshots; a fault of
// any kind halts with a report.
#pragma once

#include "sim/core/cpu.h"
#include "sim/core/engine.h"
#include "sim/core/thumb.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace sim {

class LibraryEngine final : public Engine, private Cpu::Listener {
public:
    static constexpr std::uint32_t kTrap = 0x0FFFFC00;
    // What a handler finds in LR: returning there is the exception return (a plain branch costs
    // the library far less than an EXC_RETURN value, which it raises as an exception).
    static constexpr std::uint32_t kHandlerReturn = kTrap + 0x100;

    // Maps the parts into the library and resets: SP and PC from vector slots 0 and 1.
    explicit LibraryEngine(const Parts& parts);
    ~LibraryEngine() override;
    LibraryEngine(const LibraryEngine&) = delete;
    LibraryEngine& operator=(const LibraryEngine&) = delete;

    // Engine
    Cycles now() const override { return now_; }
    Stop run_until(Cycles target) override;
    bool halted() const override { return halted_; }
    const std::string& halt_report() const override { return halt_report_; }
    void halt(const std::string& report) override;
    void request_stop() override;
    void interrupts_changed() override { deadline_ = 0; }
    void event_scheduled(Cycles at) override { deadline_ = std::min(deadline_, at); }
    void note_register_access(bool) override { ++register_accesses_; }
    // RAM is shared with the library and no code runs from it: nothing goes stale.
    void memory_written(std::uint32_t, std::size_t) override {}
    // The first instruction of the block that is running.
    std::uint32_t access_pc() const override { return current_block_; }

private:
    struct Block {
        std::uint32_t size = 0; // 0: not decoded yet
        std::uint32_t cycles = 0;
        std::uint16_t count = 0;
        bool ends_conditional = false;
        bool pure = false;      // loads and arithmetic only
        bool self_loop = false; // a single branch to itself
        bool special = false;   // may change PRIMASK
        // Where it last went into the ring of recent pure blocks (valid while the slot holds it).
        std::uint32_t recent_index = 0;
        // The last loop through this block that was judged, by its key, and the judgement.
        std::uint64_t loop_key = 0;
        std::uint8_t loop = 0; // 0 not judged, 1 busy, 2 idle
    };
    struct Recent {
        std::uint32_t address;
        std::uint32_t size;
        std::uint64_t register_accesses;
    };
    // One register range of the board, as a window of the library's map.
    class Window final : public Cpu::Window {
    public:
        Window(LibraryEngine& engine, std::uint32_t base) : engine_(engine), base_(base) {}
        std::uint32_t read(std::uint32_t offset, unsigned width) override;
        void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    private:
        LibraryEngine& engine_;
        std::uint32_t base_;
    };

    void on_block(std::uint32_t address, std::uint32_t size) override;
    void on_exception(std::uint32_t intno) override;
    void on_bad_access(bool write, bool unmapped, std::uint32_t address, unsigned size) override;
    void bus_error(bool write, std::uint32_t address, unsigned size);
    void outside_flash(std::uint32_t address, std::uint32_t size);
    void run_block(Block& b, std::uint32_t address, std::uint32_t size);
    Block decode_block(std::uint32_t address, std::uint32_t size) const;
    std::vector<thumb::Instruction> instructions_of(std::uint32_t address,
                                                    std::uint32_t size) const;
    bool idle_loop(Block& b, std::uint32_t address, std::uint32_t size);
    bool repeats_identically(Block& b, unsigned distance);
    bool judge_loop(Block& b, std::uint64_t key, unsigned distance);
    bool service(std::uint32_t address);
    bool can_take_interrupt();
    bool primask_set();
    void enter_exception(unsigned exception, std::uint32_t return_address);
    void return_from_exception(std::uint32_t exc_return);
    void recompute_deadline();
    void stop_at(std::uint32_t address);
    void fault(const std::string& what, std::uint32_t pc);
    std::string describe_state(std::uint32_t pc) const;
    std::uint16_t halfword(std::uint32_t address) const;
    std::uint8_t* ram_at(std::uint32_t address, std::uint32_t size);
    std::uint32_t vector(unsigned exception) const;

    const ElfImage& image_;
    Bus& bus_;
    InterruptLines& nvic_;
    Scheduler& scheduler_;
    Cpu cpu_;
    std::vector<std::uint8_t> flash_;
    std::vector<Memory> ram_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<Block> blocks_; // by halfword index in flash
    Block scratch_;             // for code outside flash
    bool primask_known_ = false;
    bool primask_ = false;

    Cycles now_ = 0;
    Cycles deadline_ = 0;
    Cycles stop_at_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t register_accesses_ = 0;
    std::uint32_t resume_pc_ = 0;
    std::uint32_t current_block_ = 0;
    std::uint32_t previous_end_ = 0;
    bool previous_conditional_ = false;
    bool stopping_ = false;
    bool stop_requested_ = false;
    bool halted_ = false;
    std::string halt_report_;
    std::string pending_fault_;
    std::uint32_t pending_fault_pc_ = 0;
    int active_ = 0; // exception being handled, 0 in thread mode
    std::array<Recent, 8> recent_{};
    std::uint32_t recent_next_ = 0; // index of the next entry; its slot is the index mod 8
    unsigned pure_run_ = 0;
    std::unordered_set<std::uint64_t> idle_loops_; // block sequences known to repeat identically
    std::unordered_set<std::uint64_t> busy_loops_; // and those known not to
};

} // namespace sim
