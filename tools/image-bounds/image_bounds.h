// Proven bounds of a Cortex-M0 image from its machine code: worst-case stack, the worst-case
// cycles of every interrupt handler and of every stretch with interrupts masked, the response
// time of each handler against its deadline, and the RAM budget. Cycles come from the board's
// own Thumb cycle model, so a bound and the board's measurement use the same table.
//
// The firmware states what the code cannot show in notes: a section `.korvana.bounds` of
// three-word entries (kind, address in the code, value), written by the macros of bounds.h.
#pragma once

#include "sim/core/elf_image.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bounds {

// What can be proven failed to be proven: an indirect call not resolved, a loop without a
// bound, recursion, a stack pointer the code computes. One line saying what and where.
class Unprovable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class NoteKind : std::uint32_t {
    LoopBound = 1, // the innermost loop around the address passes it at most `value` times
    Deadline = 2,  // the handler holding the address must end within `value` cycles of its request
    Interval = 3,  // that handler's requests come at least `value` cycles apart
    RunDeadline = 4,  // one run of the function holding the address, interrupts included
    UsbRam = 5,       // bytes of USB RAM the driver lays out
    PassInterval = 6, // beyond each run's first, that loop's passes come `value` cycles apart
    PerInterval = 7,  // from one request of the interval to the next, at most `value` requests
};

struct Note {
    NoteKind kind;
    std::uint32_t address;
    std::uint32_t value;
};

// The entries of `.korvana.bounds` in an ELF file (none when there is no such section).
std::vector<Note> read_notes(const std::vector<std::uint8_t>& file, const std::string& what);

// Cycles the board charges for taking and for returning from an exception.
inline constexpr std::uint64_t kEntryCycles = 16;
inline constexpr std::uint64_t kReturnCycles = 16;
// Bytes an exception entry pushes: 8 words and the word that realigns the stack to 8 bytes.
inline constexpr std::uint32_t kExceptionFrameBytes = 9 * 4;
// A response time that has no bound: the requests ahead of it can keep the core busy.
inline constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

struct HandlerBound {
    std::string name;
    unsigned exception = 0;   // vector slot
    bool stops = false;       // never returns (a stop handler)
    bool enabled = false;     // the code enables its interrupt (a system handler: false)
    unsigned priority = 0;    // 0 (highest) to 3, as the code sets it
    std::uint32_t stack = 0;  // own stack, exception frame not included
    std::string stack_path;   // calls to the deepest point
    std::uint64_t cycles = 0; // handler body, entry and return not included
    std::string cycle_path;   // calls on the longest path
    std::optional<std::uint64_t> deadline;
    std::optional<std::uint64_t> interval;
    std::uint64_t per_interval = 1;        // requests from one of the interval's to the next
    std::optional<std::uint64_t> response; // request to end, worst case, when a deadline is set
    // A loop whose passes are counted by time (a pass interval beside its bound): the handler
    // with that loop passed once, what each further pass adds, their interval and how many
    // can be waiting when a window opens (the bound less one).
    struct PacedLoop {
        std::string where;
        std::uint64_t once = 0, per_pass = 0, interval = 0, burst = 0;
    };
    std::optional<PacedLoop> paced;
};

struct MaskedStretch {
    std::string where; // function+offset of the CPSID
    std::uint64_t cycles = 0;
};

struct RunBound {
    std::string name;
    std::string path;
    std::uint64_t cycles = 0;   // one run alone
    std::uint64_t response = 0; // with the interrupts that can come meanwhile
    std::uint64_t deadline = 0;
};

struct Report {
    std::uint32_t main_stack = 0; // reset handler and main
    std::string main_stack_path;
    std::uint32_t stack_bound = 0;          // main, one exception frame and the deepest handler
    std::vector<std::string> stack_nesting; // the deepest handler of each level, lowest first
    std::uint32_t stack_room = 0;           // _StackMin, what the linker script asserts
    std::uint32_t data = 0, bss = 0, sram = 0;
    std::optional<std::uint32_t> usb_ram;
    std::uint32_t usb_ram_size = 0;
    bool priorities_set = false;
    std::vector<unsigned> enabled_irqs;
    std::vector<HandlerBound> handlers;
    std::vector<MaskedStretch> masked;
    std::vector<RunBound> runs;
    std::map<std::string, std::uint32_t> loop_bounds; // "function+0x.." -> bound, and where from
    std::map<std::string, std::uint64_t> function_cycles; // every function timed, by name

    // Lines saying which bound is broken; empty when all hold. A deadline of a function named
    // in `known` that is missed is not among them (it is printed as a known fault).
    std::vector<std::string> violations(const std::set<std::string>& known = {}) const;
    void print(std::ostream& out) const;
    void print_functions(std::ostream& out) const;
};

// Analyses the image; throws Unprovable when a bound cannot be proven.
Report analyse(const sim::ElfImage& image, const std::vector<Note>& notes);

} // namespace bounds
