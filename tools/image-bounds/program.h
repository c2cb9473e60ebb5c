// The image as code: each function's instructions in basic blocks with their successors, calls
// and stack pointer offsets, the loops of each function, and the values of registers that the
// code loads as constants, enough to resolve calls through the image's function tables.
#pragma once

#include "image_bounds.h"
#include "sim/core/thumb.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bounds {

// What the code knows about a register: a constant, a word of a table in flash whose index it
// does not know, the value an argument register had when the function was entered, or one of
// several functions' addresses where paths that loaded different ones meet.
struct Value {
    enum Kind : std::uint8_t { Unknown, Const, TableEntry, Argument, Functions } kind = Unknown;
    std::uint32_t v = 0;
    std::vector<std::uint32_t> functions; // Functions: one of these (paths that met)
    bool operator==(const Value&) const = default;
};
using Registers = std::array<Value, 16>;

enum class Flow : std::uint8_t {
    Next,    // falls through
    Cond,    // conditional branch to `target`, else the next instruction
    Jump,    // branch to `target` in the function
    Tail,    // branch to another function (`target`)
    Call,    // BL to `target`
    Switch,  // BL to a case helper: `cases` are where it returns to
    CallReg, // BLX register
    TailReg, // BX/MOV PC through a register other than LR
    Return,  // BX LR, POP {..., PC}, MOV PC, LR
    Stop,    // UDF, BKPT, SVC: execution goes no further here
};

struct Insn {
    std::uint32_t address = 0;
    std::uint16_t op = 0, op2 = 0;
    sim::thumb::Instruction info;
    Flow flow = Flow::Next;
    std::uint32_t target = 0;
    std::vector<std::uint32_t> cases;
    int sp_delta = 0;     // bytes added to SP
    bool masks = false;   // CPSID i
    bool unmasks = false; // CPSIE i
};

struct Edge {
    int to;
    std::uint64_t extra; // cycles the edge adds (a taken conditional branch)
};

struct Block {
    std::uint32_t start = 0;
    std::vector<Insn> insns;
    std::vector<Edge> out;
    std::vector<int> in;
    int sp_in = 0; // SP offset from the function's entry at the block's start (<= 0)
    Registers regs_in{};
    bool reached = false;
    const Insn& last() const { return insns.back(); }
};

struct Loop {
    int header = 0;
    std::set<int> body;
    std::vector<int> latches;
    int parent = -1;
    std::optional<std::uint32_t> bound;
    std::string bound_from;
};

struct Function {
    std::string name;
    std::uint32_t start = 0, end = 0;
    std::vector<Block> blocks;
    std::vector<std::vector<bool>> dominators; // dominators[b][d]: d dominates b
    std::vector<Loop> loops;                   // innermost first
    std::vector<int> loop_of;                  // innermost loop of each block, -1 if none
    std::string irreducible;                   // why the loops are not usable, if they are not
    int block_at(std::uint32_t address) const; // block holding the instruction at address
    // Callees of a block's last instruction, the indirect ones resolved.
    std::vector<std::vector<std::uint32_t>> callees;
};

class Program {
public:
    explicit Program(const sim::ElfImage& image);

    const sim::ElfImage& image() const { return image_; }
    std::optional<std::uint32_t> word(std::uint32_t address) const;
    std::optional<std::uint16_t> half(std::uint32_t address) const;
    bool in_flash(std::uint32_t address) const { return address < kFlashSize; }
    std::string describe(std::uint32_t address) const { return image_.describe(address); }

    // The function starting at `address` (Thumb bit ignored), built on first use.
    Function& function(std::uint32_t address);
    bool is_function(std::uint32_t address) const;
    // Every function built so far, by start.
    std::map<std::uint32_t, Function>& functions() { return functions_; }

    // Register values at a block's last instruction (before it executes).
    Registers regs_at_end(const Function& f, int block) const;

    // Stores of a constant address the code makes: (address, value, where).
    struct Store {
        std::uint32_t address; // with `indexed`: the base, the offset unknown
        Value value;
        std::uint32_t at;
        bool indexed = false;
    };
    const std::vector<Store>& stores() const { return stores_; }

    // Resolves every indirect call of the functions reachable from `roots`.
    void resolve(const std::vector<std::uint32_t>& roots);

    static constexpr std::uint32_t kFlashSize = 0x8000;

private:
    void build(Function& f);
    void decode_flow(Insn& i, const Function& f);
    void propagate(Function& f);
    void find_loops(Function& f);
    std::vector<std::uint32_t> resolve_value(const Value& v, const Function& f, std::uint32_t at,
                                             std::set<std::pair<std::uint32_t, unsigned>>& seen);
    std::optional<Value> function_choice(const Value& a, const Value& b) const;
    bool table_holds(std::uint32_t table, std::uint32_t value) const;
    std::vector<std::uint32_t> table_entries(std::uint32_t table, std::uint32_t at) const;

    const sim::ElfImage& image_;
    std::map<std::uint32_t, Function> functions_;
    std::vector<Store> stores_;
    // Call sites of each function: (caller start, block index).
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, int>>> callers_;
    std::set<std::uint32_t> address_taken_; // functions called through a table or a pointer
};

Registers transfer(const Registers& in, const Insn& i, const Program& p);

} // namespace bounds
