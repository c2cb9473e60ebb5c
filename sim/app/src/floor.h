// The least a workload can cost on a core: a generated Thumb program that does, per simulated
// second, what a census of the board counted (instructions, blocks, branches through a register,
// words loaded and stored, register-window reads and writes, exception entries, returns and
// tail-chains). It has no peripheral models: what the board costs above it is the price of its
// models and bookkeeping. It runs on the board's own core (exceptions taken by the core itself)
// or, for comparison, on the emulator library's engine (exceptions taken as the board once took
// them there: the 8-word frame written straight into RAM, the return a branch into a trap page,
// a block hook that only keeps time).
#pragma once

#include "sim/core/cpu.h"
#include "sim/core/executor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// The counts per second of simulated time between two censuses `seconds` apart.
Census census_rate(const Census& from, const Census& to, double seconds);

class Floor final : private Cpu::Listener {
public:
    enum class Engine { Own, Library };
    // `per_second`: the counts of one simulated second (instructions, and more blocks than
    // exception entries); its code is `distinct_blocks` blocks, as many as the board ran.
    Floor(const Census& per_second, unsigned distinct_blocks, Engine engine = Engine::Own);
    ~Floor() override;
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    void run_for(double seconds);
    double seconds() const;
    // What it did so far, counted as the board counts.
    Census census() const;

private:
    struct Block {
        std::uint16_t count = 0;
        std::uint16_t words_loaded = 0;
        std::uint16_t words_stored = 0;
        bool indirect = false;
        std::uint64_t runs = 0;
    };

    void on_block(std::uint32_t address, std::uint32_t size) override;
    void on_exception(std::uint32_t intno) override;
    void on_bad_access(bool write, bool unmapped, std::uint32_t address, unsigned size) override;

    void generate(const Census& per_second, unsigned loop_blocks);
    void service(std::uint32_t address);
    std::uint8_t* ram(std::uint32_t address, std::uint32_t size);
    void enter(std::uint32_t return_address);
    void leave();
    void next_interrupt();

    class Registers final : public Cpu::Window {
    public:
        std::uint32_t read(std::uint32_t, unsigned) override { return ++reads_; }
        void write(std::uint32_t, std::uint32_t, unsigned) override { ++writes_; }
        std::uint64_t reads_ = 0;
        std::uint64_t writes_ = 0;
    };

    struct Own; // the board's core with what it needs
    void own_interrupt();

    Engine engine_;
    std::unique_ptr<Own> own_;
    Cpu cpu_;
    Registers registers_;
    alignas(4096) std::array<std::uint8_t, 0x1000> ram_{};
    std::vector<std::uint16_t> flash_;
    std::vector<Block> blocks_;           // by halfword index in flash
    std::uint64_t hz_ = 1;                // cycles (here instructions) per simulated second
    std::uint64_t frames_per_second_ = 0; // exception frames pushed
    std::uint64_t chains_per_second_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t chains_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t now_ = 0;
    std::uint64_t next_irq_ = ~0ull;
    std::uint64_t stop_at_ = 0;
    std::uint64_t deadline_ = 0;
    std::uint32_t resume_pc_ = 0;
    std::uint32_t handler_ = 0;
    unsigned pending_ = 0; // interrupts waiting: the second of a pair tail-chains
    bool active_ = false;
    bool failed_ = false;
};

} // namespace sim
