// The engine that runs the board's core, as the board drives it: its time, its runs, and what the
// models ask of the core while it runs. The board's own core (`Executor`) has these members
// itself and is called directly; `Engine` is the form of another engine run in its place on the
// same models and memory, for comparison (the bench's run of the image on the emulator
// library's engine, `LibraryEngine`).
#pragma once

#include "sim/core/elf_image.h"
#include "sim/core/executor.h"
#include "sim/core/interrupt_lines.h"
#include "sim/core/scheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

class Engine {
public:
    struct Memory {
        std::uint32_t base;
        std::span<std::uint8_t> bytes;
    };
    struct Range {
        std::uint32_t base, size;
    };
    // What the board hands an engine: its flash, its RAM (shared with the models), the register
    // blocks behind `bus` with the address ranges the board decodes for them, the interrupt
    // lines and the scheduler the models' events are in.
    struct Parts {
        const ElfImage& image;
        std::span<const std::uint8_t> flash;
        std::vector<Memory> ram;
        std::vector<Range> registers;
        Bus& bus;
        InterruptLines& nvic;
        Scheduler& scheduler;
    };

    virtual ~Engine() = default;

    virtual Cycles now() const = 0;
    virtual Stop run_until(Cycles target) = 0;
    virtual bool halted() const = 0;
    virtual const std::string& halt_report() const = 0;
    virtual void halt(const std::string& report) = 0;
    virtual void request_stop() = 0;
    // From the models, while the engine runs.
    virtual void interrupts_changed() = 0;
    virtual void event_scheduled(Cycles at) = 0;
    virtual void note_register_access(bool write) = 0;
    virtual void memory_written(std::uint32_t address, std::size_t size) = 0;
    virtual std::uint32_t access_pc() const = 0;
};

// Makes the engine a board runs in its core's place, from the board's parts.
using EngineFactory = std::function<std::unique_ptr<Engine>(const Engine::Parts&)>;

} // namespace sim
