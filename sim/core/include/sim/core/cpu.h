// The emulator library's Cortex-M0: a thin owner of one Unicorn engine in Thumb mode with the M0
// model, kept as the oracle the board's own core is checked against (and the floor's engine).
// It maps memory, gives access to registers and reports blocks, exceptions and bad accesses
// to one listener; it knows nothing of time, interrupts or peripherals.
#pragma once

#include "sim/core/core_state.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct uc_struct;

namespace sim {

class Cpu {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // A translated block of `size` bytes is about to run at `address`.
        virtual void on_block(std::uint32_t address, std::uint32_t size) = 0;
        // The emulator raised exception `intno` (exception return 8, SVC 2, BKPT 7, ...).
        virtual void on_exception(std::uint32_t intno) = 0;
        // An access to unmapped memory, or a write to read-only memory; the run ends with an error.
        virtual void on_bad_access(bool write, bool unmapped, std::uint32_t address,
                                   unsigned size) = 0;
        // Debugging only, while a code or data hook is installed: the instruction at `address`
        // is about to run; a data access in a watched range has been made.
        virtual void on_code(std::uint32_t) {}
        virtual void on_data(bool /*write*/, std::uint32_t /*address*/, unsigned /*size*/) {}
    };
    // Register-block side of a memory-mapped window.
    class Window {
    public:
        virtual ~Window() = default;
        virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
        virtual void write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
    };

    explicit Cpu(Listener& listener);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Writable or executable, never both (throws std::invalid_argument): stores are not checked
    // against translated code.
    void map_memory(std::uint32_t address, std::uint32_t size, bool writable, bool executable);
    void map_window(std::uint32_t address, std::uint32_t size, Window& window);
    // Read-write memory whose bytes live at `host` (page-aligned, `size` a multiple of 1 KB); no
    // code runs from it.
    void map_host_memory(std::uint32_t address, void* host, std::uint32_t size);

    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);
    // Several registers in one call.
    void regs(std::initializer_list<Reg> which, std::uint32_t* values) const;
    void set_regs(std::initializer_list<Reg> which, const std::uint32_t* values);
    // Registers r0..r12, sp, lr, pc in one call.
    std::array<std::uint32_t, 16> core_regs() const;
    void set_core_regs(const std::array<std::uint32_t, 16>& regs);

    // Memory as the bus sees it (RAM and flash; windows are not reached this way).
    bool read(std::uint32_t address, void* data, std::size_t size) const;
    bool write(std::uint32_t address, const void* data, std::size_t size);

    // Runs from `begin` (Thumb bit added) until a block starts at `until`, stop() is called or an
    // error ends it. Returns an empty string, or the emulator's error text.
    std::string run(std::uint32_t begin, std::uint32_t until);
    // Ends run() before the next block; only from the block or exception listener.
    void stop();

    // Instruction and data hooks for a debugger; none exists unless asked for, so a run without
    // them costs nothing. Code hooks cover [begin, end]; with begin > end, every address.
    using Hook = std::size_t;
    Hook add_code_hook(std::uint32_t begin, std::uint32_t end);
    Hook add_data_hook(bool write, std::uint32_t begin, std::uint32_t end);
    void remove_hook(Hook hook);

private:
    // Translated code carries the hooks present when it was made: dropped on every change.
    void retranslate();

    uc_struct* uc_ = nullptr;
    Listener& listener_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_regions_;
};

} // namespace sim
