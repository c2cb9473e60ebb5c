/*
 * Rebuilds the control flow of functions in a Cortex-M0 image from their machine code and finds
 * which functions their indirect calls can reach. resolve starts at the root addresses and gets
 * functions through function(), which decodes a body on first request and keeps it. build cuts the
 * body into blocks, checks stack offsets, then has propagate follow register values and find_loops
 * record the loops. Those register values, with the call sites and pointer targets that resolve
 * collects, decide the indirect calls. A stack depth or call target that cannot be worked out
 * throws Unprovable; a loop with two entries is only noted in its function.
 */
#include "program.h"

#include <algorithm>
#include <deque>

namespace bounds {
namespace {

using sim::thumb::Instruction;
namespace thumb = sim::thumb;

// Flips the sign bit and subtracts it again, so v must have no bit set above the given width. With
// 8 bits, 0xFE becomes 0x7E - 0x80 = -2, and 0x05 becomes 0x85 - 0x80 = 5.
constexpr std::int32_t sign_extend(std::uint32_t v, unsigned bits)
{
    const std::uint32_t m = 1u << (bits - 1);
    return static_cast<std::int32_t>((v ^ m) - m);
}

constexpr unsigned lr = 14, pc = 15;

// A prefix test: rfind limited to position 0. These are libgcc's switch helpers, called with the
// index in r0 and the case table right behind the BL, so they do not come back to the next address
// as a normal call does.
bool is_case_helper(const std::string& name)
{
    return name.rfind("__gnu_thumb1_case_", 0) == 0;
}

Value unknown()
{
    return {};
}
Value constant(std::uint32_t v)
{
    return {Value::Const, v, {}};
}

using LogicOp = std::uint32_t (*)(std::uint32_t, std::uint32_t);

// The data-processing opcodes (bits 9..6 of 0x4000) whose result is a constant when their
// operands are: null for the others (shifts, flags-only, MULS and the rest).
LogicOp logic_op(std::uint32_t opc)
{
    switch (opc) {
    case 0x0: return [](std::uint32_t d, std::uint32_t m) { return d & m; };
    case 0x1: return [](std::uint32_t d, std::uint32_t m) { return d ^ m; };
    case 0xC: return [](std::uint32_t d, std::uint32_t m) { return d | m; };
    case 0xE: return [](std::uint32_t d, std::uint32_t m) { return d & ~m; };
    case 0xF: return [](std::uint32_t, std::uint32_t m) { return ~m; };
    default: return nullptr;
    }
}

} // namespace

// The range is half open and includes the second halfword of a 32-bit instruction at the block's
// end. Blocks have no gaps, and build creates a block only to put an instruction in it, so back()
// is valid. An address in a literal pool, a case table or unreached code gives -1.
int Function::block_at(std::uint32_t address) const
{
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& insns = blocks[b].insns;
        const std::uint32_t last = insns.back().address + insns.back().info.size;
        if (address >= blocks[b].start && address < last) {
            return static_cast<int>(b);
        }
    }
    return -1;
}

Program::Program(const sim::ElfImage& image) : image_(image) {}

// Little-endian: bytes 34 12 read as 0x1234. Both bytes must lie in the same segment, otherwise
// the result is empty.
std::optional<std::uint16_t> Program::half(std::uint32_t address) const
{
    for (const auto& s : image_.segments()) {
        if (address >= s.address && address + 2 <= s.address + s.bytes.size()) {
            const std::uint32_t at = address - s.address;
            return static_cast<std::uint16_t>(s.bytes[at] | s.bytes[at + 1] << 8);
        }
    }
    return std::nullopt;
}

// Answers only for aligned addresses that pass in_flash, because transfer treats the result as a
// constant. A word in RAM can change while the program runs and must not be taken for one.
std::optional<std::uint32_t> Program::word(std::uint32_t address) const
{
    if (address % 4 != 0 || !in_flash(address)) {
        return std::nullopt;
    }
    const auto lo = half(address), hi = half(address + 2);
    if (!lo || !hi) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*lo | *hi << 16);
}

// Bit 0 is cleared first, so a Thumb code pointer such as 0x1A1 and the plain address 0x1A0 find
// the same symbol.
bool Program::is_function(std::uint32_t address) const
{
    const auto it = image_.by_address().find(address & ~1u);
    return it != image_.by_address().end() && it->second.function;
}

// The address without its Thumb bit is the key. The body is decoded on the first request, and
// later calls return the same object, so what resolve stores in it is seen by all who ask
// afterwards.
Function& Program::function(std::uint32_t address)
{
    address &= ~1u;
    if (auto it = functions_.find(address); it != functions_.end()) {
        return it->second;
    }
    const auto& symbols = image_.by_address();
    const auto it = symbols.find(address);
    if (it == symbols.end() || !it->second.function) {
        throw Unprovable("no function at " + describe(address));
    }
    Function f;
    f.name = it->second.name;
    f.start = address;
    f.end = address + it->second.size;
    if (it->second.size == 0) { // a label of hand-written code: up to the next symbol
        const auto next = std::next(it);
        // The last symbol has no successor to end it, so its body may reach up to kFlashSize.
        f.end = next != symbols.end() ? next->first : kFlashSize;
    }
    auto& placed = functions_.emplace(address, std::move(f)).first->second;
    build(placed);
    return placed;
}

// Sorts one decoded instruction by how control leaves it and records its effect on SP and on the
// interrupt mask. build must have filled op, op2, address and info before. The meaning of target
// depends on the flow: an address for Call, Switch, Cond, Jump and Tail, but a register number for
// CallReg and TailReg.
void Program::decode_flow(Insn& i, const Function& f)
{
    const std::uint16_t op = i.op;
    const std::uint32_t a = i.address;
    if (i.info.size == 4) {
        if ((op & 0xF800) == 0xF000 && (i.op2 & 0xD000) == 0xD000) {
            // BL stores two offset bits as J1 and J2, inverted and mixed with the sign bit s. For
            // F000 F802, s is 0 and both J bits are 1, so i1 and i2 are 0, imm is 2 << 1 = 4 and
            // the target is a + 8.
            const std::uint32_t s = (op >> 10) & 1, j1 = (i.op2 >> 13) & 1, j2 = (i.op2 >> 11) & 1;
            const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
            const std::uint32_t imm =
                s << 24 | i1 << 23 | i2 << 22 | (op & 0x3FFu) << 12 | (i.op2 & 0x7FFu) << 1;
            i.target = a + 4 + static_cast<std::uint32_t>(sign_extend(imm, 25));
            i.flow = Flow::Call;
            // The lookup with at() below relies on this check, and resolve later asks function()
            // for the same address, which needs a function symbol there.
            if (!is_function(i.target)) {
                throw Unprovable("call at " + describe(a) + " to " + describe(i.target) +
                                 ", which is no function");
            }
            const std::string& callee = image_.by_address().at(i.target).name;
            if (is_case_helper(callee)) {
                // Marked apart from a call so that build reads the case table instead of decoding
                // it as the code after the BL.
                i.flow = Flow::Switch;
            }
        } else if ((op & 0xFFE0) == 0xF380 && (i.op2 & 0xFF00) == 0x8800 &&
                   (i.op2 & 0xFF) == 0x10) {
            throw Unprovable("PRIMASK written with MSR at " + describe(a) +
                             ": masked stretches are only followed from CPSID to CPSIE");
        }
        return;
    }
    // Condition values 14 and 15 are excluded because those encodings are UDF and SVC, which are
    // handled as Stop further down.
    if ((op & 0xF000) == 0xD000 && (op & 0x0E00) != 0x0E00) { // B<cond>
        i.flow = Flow::Cond;
        // The offset counts halfwords from the instruction's address plus 4. 0xD1FE holds -2, so
        // the target is a + 4 - 4 = a, a branch to itself.
        i.target = a + 4 + static_cast<std::uint32_t>(sign_extend(op & 0xFF, 8) * 2);
    } else if ((op & 0xF800) == 0xE000) { // B
        i.target = a + 4 + static_cast<std::uint32_t>(sign_extend(op & 0x7FF, 11) * 2);
        // A branch that leaves [start, end) is a tail call: resolve lists it among the callers of
        // its target, and build gives it no edge inside this function.
        i.flow = (i.target >= f.start && i.target < f.end) ? Flow::Jump : Flow::Tail;
    } else if ((op & 0xFF80) == 0x4780) { // BLX Rm
        i.flow = Flow::CallReg;
        i.target = (op >> 3) & 0xF;
    } else if ((op & 0xFF80) == 0x4700) { // BX Rm
        i.target = (op >> 3) & 0xF;
        i.flow = i.target == lr ? Flow::Return : Flow::TailReg;
    } else if ((op & 0xFF00) == 0x4600 && (((op >> 4) & 8) | (op & 7)) == pc) { // MOV PC, Rm
        i.target = (op >> 3) & 0xF;
        i.flow = i.target == lr ? Flow::Return : Flow::TailReg;
    } else if ((op & 0xFF00) == 0x4400 && (((op >> 4) & 8) | (op & 7)) == pc) {
        throw Unprovable("computed branch (ADD PC) at " + describe(a));
    } else if ((op & 0xFF00) == 0xBD00) { // POP {..., PC}
        i.flow = Flow::Return;
    } else if ((op & 0xFF00) == 0xDF00 || (op & 0xFF00) == 0xDE00 || (op & 0xFF00) == 0xBE00) {
        i.flow = Flow::Stop; // SVC, UDF, BKPT
    }
    if ((op & 0xFF00) == 0xB000) { // ADD/SUB SP, #imm
        // The immediate counts words and bit 7 selects SUB. sp_delta is negative when the stack
        // grows: 0xB082 is SUB SP, #8 and gives -8.
        const int bytes = (op & 0x7F) * 4;
        i.sp_delta = (op & 0x80) ? -bytes : bytes;
    } else if ((op & 0xFE00) == 0xB400 || (op & 0xFE00) == 0xBC00) { // PUSH, POP
        // Bit 8 adds LR to a PUSH or PC to a POP, and bit 11 tells POP from PUSH. 0xB510, PUSH
        // {r4, lr}, has one low register and LR, so it gives -8; 0xBD10 gives +8.
        const int bytes = (__builtin_popcount(op & 0xFF) + ((op >> 8) & 1)) * 4;
        i.sp_delta = (op & 0x0800) ? bytes : -bytes;
    } else if (i.info.writes & thumb::kSp) {
        // build adds up fixed deltas to get the stack depth, and a value moved into SP from a
        // register has none.
        throw Unprovable("stack pointer set from a register at " + describe(a));
    }
    // The encodings of CPSID i and CPSIE i. build ends a block after either one, so that a masked
    // stretch starts and stops at a block border.
    i.masks = op == 0xB672;
    i.unmasks = op == 0xB662;
}

// Works in stages that need each other's results: decode what is reachable, cut it into blocks,
// join them with edges, check the stack offsets, then run propagate and find_loops on the finished
// graph. Following control flow instead of reading straight through keeps literal pools and case
// tables from being decoded as instructions.
void Program::build(Function& f)
{
    // Instructions reachable from the entry; leaders start blocks.
    std::map<std::uint32_t, Insn> insns;
    std::set<std::uint32_t> leaders{f.start};
    std::deque<std::uint32_t> work{f.start};
    while (!work.empty()) {
        std::uint32_t a = work.front();
        work.pop_front();
        // Follows one straight line until it leaves the line or meets an address decoded before.
        // That stop also ends the work on loops, whose targets are queued again by their branches.
        while (!insns.count(a)) {
            if (a < f.start || a >= f.end) {
                throw Unprovable(f.name + " runs out of its body at " + describe(a));
            }
            // Only the first halfword is required: a 16-bit instruction may be the last thing in
            // its segment, and op2 is then 0.
            const auto first = half(a), second = half(a + 2);
            if (!first) {
                throw Unprovable("no code at " + describe(a));
            }
            Insn i;
            i.address = a;
            i.op = *first;
            i.op2 = second.value_or(0);
            i.info = thumb::decode(i.op, i.op2);
            decode_flow(i, f);
            const std::uint32_t next = a + i.info.size;
            bool goes_on = true;
            switch (i.flow) {
            case Flow::Cond:
                // Both ways out start a block. The target is queued, while the fall-through is
                // decoded next by this same inner loop.
                leaders.insert(i.target);
                work.push_back(i.target);
                leaders.insert(next);
                break;
            case Flow::Jump:
                leaders.insert(i.target);
                work.push_back(i.target);
                goes_on = false;
                break;
            case Flow::Call:
            // Ending the block here makes a call the last instruction of its block. resolve and
            // regs_at_end depend on that, as they look for calls only there.
            case Flow::CallReg: leaders.insert(next); break;
            case Flow::Switch: {
                // The case table follows the call; the index is r0, limited by the
                // CMP r0, #n and BHI just before it, r0 unchanged between.
                std::optional<std::uint32_t> limit;
                bool guarded = false;
                // Looks back over at most six halfwords, from a - 2 to a - 12. Going backwards,
                // the BHI has to turn up before the CMP, and a write to r0 met on the way ends the
                // search without a limit. CMP r0, #5 then BHI then the BL gives a limit of 5,
                // since falling through the BHI means r0 is at most 5.
                for (std::uint32_t back = a - 2; back + 12 >= a && back >= f.start; back -= 2) {
                    const auto w = half(back);
                    if (!w) {
                        break;
                    }
                    if ((*w & 0xFF00) == 0x2800) { // CMP r0, #imm
                        if (guarded) {
                            limit = *w & 0xFF;
                        }
                        break;
                    }
                    if ((*w & 0xFF00) == 0xD800) { // BHI
                        guarded = true;
                    } else if (thumb::decode(*w, 0).writes & 1u) {
                        break; // r0 written after the test
                    }
                }
                const std::string& helper = image_.by_address().at(i.target).name;
                // The helper's last letters give the table format: qi for bytes, hi for halfwords,
                // with s or u before them for signed or unsigned. The length test below turns away
                // the shorter __gnu_thumb1_case_si, whose entries are words.
                const bool halves = helper.find("hi") != std::string::npos;
                const bool is_signed = helper.find("_s") != std::string::npos;
                if (!limit || helper.size() != std::string("__gnu_thumb1_case_sqi").size()) {
                    throw Unprovable("switch at " + describe(a) + " through " + helper +
                                     " without a CMP r0, #n and BHI just before it");
                }
                const std::uint32_t table = next;
                // The limit itself is a valid index, so a limit of 5 reads six entries.
                for (std::uint32_t k = 0; k <= *limit; ++k) {
                    const std::uint32_t at = table + (halves ? 2 * k : k);
                    const auto h = half(at & ~1u);
                    if (!h) {
                        throw Unprovable("switch table outside the code at " + describe(a));
                    }
                    // half reads from even addresses only here, so a byte entry is taken out of
                    // its halfword: the low byte for an even address, the high byte for an odd
                    // one.
                    std::uint32_t entry = halves ? *h : ((at & 1) ? *h >> 8 : *h & 0xFF);
                    const std::int32_t offset = is_signed ? sign_extend(entry, halves ? 16 : 8)
                                                          : static_cast<std::int32_t>(entry);
                    // Entries count halfwords from the start of the table. With a table at 0x200,
                    // an entry of 3 leads to 0x206, and a signed byte 0xFF leads to 0x1FE.
                    const std::uint32_t to = table + static_cast<std::uint32_t>(offset * 2);
                    i.cases.push_back(to);
                    leaders.insert(to);
                    work.push_back(to);
                }
                // What follows the BL is the table, so decoding must not continue there.
                goes_on = false;
                break;
            }
            case Flow::Next:
                if (i.masks || i.unmasks) {
                    leaders.insert(next);
                }
                break;
            default: goes_on = false; break;
            }
            insns.emplace(a, std::move(i));
            if (!goes_on) {
                break;
            }
            a = next;
        }
    }
    // Blocks: cut at leaders and after every instruction that leaves the straight line.
    std::map<std::uint32_t, int> index;
    // The map runs in address order and addresses below f.start were refused, so block 0 is the
    // entry. The stack check, propagate and find_loops all start from that.
    for (auto it = insns.begin(); it != insns.end(); ++it) {
        const bool starts =
            leaders.count(it->first) || f.blocks.empty() ||
            f.blocks.back().last().flow != Flow::Next || f.blocks.back().last().masks ||
            f.blocks.back().last().unmasks ||
            f.blocks.back().last().address + f.blocks.back().last().info.size != it->first;
        if (starts) {
            index[it->first] = static_cast<int>(f.blocks.size());
            f.blocks.push_back(Block{});
            f.blocks.back().start = it->first;
        }
        f.blocks.back().insns.push_back(it->second);
    }
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
        auto& blk = f.blocks[b];
        const Insn& l = blk.last();
        const std::uint32_t next = l.address + l.info.size;
        // Enters the edge at both ends: out serves the forward passes, in the dominators and loop
        // bodies. Jump, branch and case targets were all made leaders above, so index holds them.
        auto edge = [&](std::uint32_t to, std::uint64_t extra) {
            const int t = index.at(to);
            blk.out.push_back(Edge{t, extra});
            f.blocks[static_cast<std::size_t>(t)].in.push_back(static_cast<int>(b));
        };
        switch (l.flow) {
        case Flow::Next:
        case Flow::Call:
        case Flow::CallReg:
            if (index.count(next)) {
                edge(next, 0);
            }
            break;
        case Flow::Cond:
            edge(next, 0);
            // On a Cortex-M0 a taken conditional branch takes 3 cycles and one not taken takes 1,
            // so the taken edge carries the 2 more.
            edge(l.target, 2);
            break;
        case Flow::Jump: edge(l.target, 0); break;
        case Flow::Switch:
            // Cases that share a target give parallel edges. The passes below bear that:
            // dominators are intersected and loop bodies are sets, so a repeated predecessor
            // changes nothing.
            for (std::uint32_t to : l.cases) {
                edge(to, 0);
            }
            break;
        default: break;
        }
    }
    // Stack pointer offsets: every path must agree at every block.
    std::vector<bool> seen(f.blocks.size(), false);
    std::deque<int> todo{0};
    seen[0] = true;
    while (!todo.empty()) {
        const int b = todo.front();
        todo.pop_front();
        int sp = f.blocks[static_cast<std::size_t>(b)].sp_in;
        for (const Insn& i : f.blocks[static_cast<std::size_t>(b)].insns) {
            sp += i.sp_delta;
        }
        // The first path to reach a block fixes its sp_in, and later ones must bring the same
        // value. After PUSH {r4, lr} and SUB SP, #8 the successors start 16 bytes lower than this
        // block. A loop that pushes more than it pops is caught when its back edge arrives with
        // another depth.
        for (const Edge& e : f.blocks[static_cast<std::size_t>(b)].out) {
            auto& to = f.blocks[static_cast<std::size_t>(e.to)];
            if (!seen[static_cast<std::size_t>(e.to)]) {
                seen[static_cast<std::size_t>(e.to)] = true;
                to.sp_in = sp;
                todo.push_back(e.to);
            } else if (to.sp_in != sp) {
                throw Unprovable("stack depth differs between paths at " + describe(to.start));
            }
        }
    }
    propagate(f);
    find_loops(f);
}

// Gives the register values after one instruction. Operands are read from in and results written
// to r, so an instruction whose destination is also a source works out right. A result that is not
// modelled must become unknown: a stale constant left in place could send an indirect call to the
// wrong function.
Registers transfer(const Registers& in, const Insn& i, const Program& p)
{
    Registers r = in;
    const std::uint16_t op = i.op;
    auto rd3 = [&](unsigned shift) { return (op >> shift) & 7u; };
    // Covers r0 to r12 only. SP, LR and PC are never given a value and stay unknown.
    auto clobber = [&](std::uint32_t mask) {
        for (unsigned k = 0; k < 13; ++k) {
            if (mask & (1u << k)) {
                r[k] = unknown();
            }
        }
    };
    if (i.flow == Flow::Call || i.flow == Flow::CallReg || i.flow == Flow::Switch) {
        // The mask is r0 to r3 and r12, which a callee may change under the ARM procedure call
        // standard. r4 to r11 keep their values across the call because the callee has to restore
        // them.
        clobber(0x100F);
        if (i.flow == Flow::Switch) {
            r[0] = in[0]; // the case helpers keep every register but LR
            r[1] = in[1];
            r[2] = in[2];
            r[3] = in[3];
        }
        return r;
    }
    if ((op & 0xF800) == 0x2000) { // MOVS #imm
        r[rd3(8)] = constant(op & 0xFF);
    } else if ((op & 0xF000) == 0x3000) { // ADDS/SUBS #imm8
        const unsigned d = rd3(8);
        // The arithmetic is unsigned and wraps as the register does: 0 minus 1 gives 0xFFFFFFFF.
        r[d] = in[d].kind == Value::Const
                   ? constant((op & 0x0800) ? in[d].v - (op & 0xFF) : in[d].v + (op & 0xFF))
                   : unknown();
    } else if ((op & 0xFC00) == 0x1C00) { // ADDS/SUBS Rd, Rn, #imm3
        const Value& n = in[rd3(3)];
        const std::uint32_t imm = (op >> 6) & 7;
        r[rd3(0)] =
            n.kind == Value::Const ? constant((op & 0x0200) ? n.v - imm : n.v + imm) : unknown();
    } else if ((op & 0xF800) == 0x0000) { // LSLS Rd, Rm, #imm (MOVS when 0)
        const unsigned sh = (op >> 6) & 31;
        const Value& m = in[rd3(3)];
        // A shift by 0 is a plain move, so it passes on a value of any kind, such as an argument
        // or a table entry, where a real shift keeps only constants.
        r[rd3(0)] = sh == 0 ? m : m.kind == Value::Const ? constant(m.v << sh) : unknown();
    } else if ((op & 0xF800) == 0x0800) { // LSRS
        const unsigned sh = (op >> 6) & 31;
        const Value& m = in[rd3(3)];
        // An immediate of 0 encodes a shift by 32 for LSRS, not a move, so it is not copied like
        // the LSLS case.
        r[rd3(0)] = m.kind == Value::Const && sh != 0 ? constant(m.v >> sh) : unknown();
    } else if ((op & 0xFC00) == 0x1800) { // ADDS/SUBS Rd, Rn, Rm
        const Value& n = in[rd3(3)];
        const Value& m = in[rd3(6)];
        r[rd3(0)] = n.kind == Value::Const && m.kind == Value::Const
                        ? constant((op & 0x0200) ? n.v - m.v : n.v + m.v)
                        : unknown();
    } else if ((op & 0xFC00) == 0x4000 && logic_op((op >> 6) & 0xF)) {
        // ANDS, EORS, ORRS, BICS, MVNS Rdn, Rm
        const unsigned d = rd3(0);
        const std::uint32_t opc = (op >> 6) & 0xF;
        const Value& m = in[rd3(3)];
        // MVNS (0xF) ignores the old destination, so a known Rm is enough; the other operations
        // need both operands.
        const bool known = m.kind == Value::Const && (opc == 0xF || in[d].kind == Value::Const);
        r[d] = known ? constant(logic_op(opc)(in[d].v, m.v)) : unknown();
    } else if ((op & 0xFF00) == 0x4600) { // MOV Rd, Rm (any registers)
        const unsigned d = ((op >> 4) & 8) | (op & 7), m = (op >> 3) & 0xF;
        if (d < 13) {
            r[d] = m < 13 ? in[m] : unknown();
        }
    } else if ((op & 0xF800) == 0x4800) { // LDR literal
        // The base is the instruction's address plus 4, rounded down to a word. A load at 0x102
        // with an immediate of 3 reads 0x104 + 12 = 0x110.
        const std::uint32_t at = ((i.address + 4) & ~3u) + (op & 0xFF) * 4;
        const auto w = p.word(at);
        r[rd3(8)] = w ? constant(*w) : unknown();
    } else if ((op & 0xF800) == 0xA000) { // ADR
        r[rd3(8)] = constant(((i.address + 4) & ~3u) + (op & 0xFF) * 4);
    } else if ((op & 0xF800) == 0x6800) { // LDR Rt, [Rn, #imm]
        const Value& n = in[rd3(3)];
        std::optional<std::uint32_t> w;
        if (n.kind == Value::Const) {
            w = p.word(n.v + ((op >> 6) & 31) * 4);
        }
        r[rd3(0)] = w ? constant(*w) : unknown();
    } else if ((op & 0xFE00) == 0x5800) { // LDR Rt, [Rn, Rm]
        const Value& n = in[rd3(3)];
        const Value& m = in[rd3(6)];
        Value v;
        // A known flash base with an unknown index means some word of the table at that base. The
        // index need not be known, because table_entries later takes all words of the table.
        // Either operand can be the base, and two constants name one exact word.
        if (n.kind == Value::Const && p.in_flash(n.v) && m.kind != Value::Const) {
            v = {Value::TableEntry, n.v, {}};
        } else if (m.kind == Value::Const && p.in_flash(m.v) && n.kind != Value::Const) {
            v = {Value::TableEntry, m.v, {}};
        } else if (n.kind == Value::Const && m.kind == Value::Const) {
            const auto w = p.word(n.v + m.v);
            v = w ? constant(*w) : unknown();
        }
        r[rd3(0)] = v;
    } else {
        clobber(i.info.writes);
    }
    return r;
}

// Gives the values just before the block's last instruction, not after it. The loop stops one
// short because that instruction may be a call, which would wipe r0 to r3, the very arguments
// resolve_value wants to see.
Registers Program::regs_at_end(const Function& f, int block) const
{
    const Block& b = f.blocks[static_cast<std::size_t>(block)];
    Registers r = b.regs_in;
    for (std::size_t k = 0; k + 1 < b.insns.size(); ++k) {
        r = transfer(r, b.insns[k], *this);
    }
    return r;
}

// Carries register values along the edges until nothing changes, then records stores whose address
// is at least partly known. Where paths meet, a register can only move to a wider value: from a
// constant to a table entry or a set of functions, and finally to unknown. That one-way movement
// is what makes the loop end.
void Program::propagate(Function& f)
{
    Registers entry{};
    for (unsigned k = 0; k < 4; ++k) {
        // On entry r0 to r3 stand for whatever the caller passed. resolve_value replaces such a
        // value by what the register holds at the call sites.
        entry[k] = Value{Value::Argument, k, {}};
    }
    f.blocks[0].regs_in = entry;
    f.blocks[0].reached = true;
    std::deque<int> work{0};
    while (!work.empty()) {
        const int b = work.front();
        work.pop_front();
        Block& blk = f.blocks[static_cast<std::size_t>(b)];
        Registers r = blk.regs_in;
        for (const Insn& i : blk.insns) {
            r = transfer(r, i, *this);
        }
        for (const Edge& e : blk.out) {
            Block& to = f.blocks[static_cast<std::size_t>(e.to)];
            // The first arrival is copied as it is; merging it with the block's empty start state
            // would make all registers unknown.
            if (!to.reached) {
                to.regs_in = r;
                to.reached = true;
                work.push_back(e.to);
                continue;
            }
            bool changed = false;
            for (unsigned k = 0; k < 16; ++k) {
                Value& have = to.regs_in[k];
                if (have == r[k] || have.kind == Value::Unknown) {
                    continue;
                }
                // A table's word and any word of the same table: some word of the table.
                if (have.kind == Value::TableEntry && r[k].kind == Value::Const &&
                    table_holds(have.v, r[k].v)) {
                    continue;
                }
                // The reverse order of arrival: the constant is widened to the table entry, so the
                // result does not depend on which path came first.
                if (have.kind == Value::Const && r[k].kind == Value::TableEntry &&
                    table_holds(r[k].v, have.v)) {
                    have = r[k];
                } else if (auto both = function_choice(have, r[k])) {
                    // No new function means no change. Const 0x101 meeting Const 0x201 becomes the
                    // set {0x101, 0x201}, and either of them arriving again leaves that set as it
                    // is and queues nothing.
                    if (*both == have) {
                        continue;
                    }
                    have = *both;
                } else {
                    have = unknown();
                }
                changed = true;
            }
            if (changed) {
                work.push_back(e.to);
            }
        }
    }
    // Stores to constant addresses (the interrupt controller's registers among them).
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
        // A second walk, after the values have settled. Recording during the merge loop could keep
        // an address or value that a later path widens, and would list an instruction once per
        // visit.
        Registers r = f.blocks[b].regs_in;
        for (const Insn& i : f.blocks[b].insns) {
            const std::uint16_t op = i.op;
            const unsigned t = op & 7, n = (op >> 3) & 7;
            std::optional<std::uint32_t> scale;
            // STR, STRB and STRH with an immediate offset, which counts units of the access size:
            // an offset field of 1 adds 4, 1 or 2 bytes.
            if ((op & 0xF800) == 0x6000) {
                scale = 4;
            } else if ((op & 0xF800) == 0x7000) {
                scale = 1;
            } else if ((op & 0xF800) == 0x8000) {
                scale = 2;
            }
            const bool register_offset = (op & 0xF800) == 0x5000 || (op & 0xFE00) == 0x5400;
            if (register_offset) { // STR, STRH, STRB Rt, [Rn, Rm]
                const Value& m = r[(op >> 6) & 7];
                if (r[n].kind == Value::Const && m.kind == Value::Const) {
                    stores_.push_back(Store{r[n].v + m.v, r[t], i.address});
                } else if (r[n].kind == Value::Const || m.kind == Value::Const) {
                    // A register block's base with an index the code computes: kept as
                    // unknown, so a store that might reach the interrupt controller is seen.
                    const std::uint32_t base = r[n].kind == Value::Const ? r[n].v : m.v;
                    stores_.push_back(Store{base, Value{}, i.address, true});
                }
            }
            if (scale && r[n].kind == Value::Const) {
                stores_.push_back(Store{r[n].v + ((op >> 6) & 31) * *scale, r[t], i.address});
            }
            r = transfer(r, i, *this);
        }
    }
}

// Finds natural loops from the dominators and a depth-first walk, then nests them. Afterwards
// loop_of gives the index of the innermost loop of a block, or -1 for a block outside any loop.
void Program::find_loops(Function& f)
{
    const std::size_t n = f.blocks.size();
    // Dominators, iteratively over the blocks in address order (the entry is block 0).
    f.dominators.assign(n, std::vector<bool>(n, true));
    // dominators[b][k] says that k lies on each path from the entry to b. The other blocks start
    // with all true and lose entries as predecessors are intersected, until nothing changes. For 0
    // -> 1 -> 2 -> 1, block 2 ends with {0, 1, 2}, so the edge from 2 to 1 is a back edge.
    f.dominators[0].assign(n, false);
    f.dominators[0][0] = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t b = 1; b < n; ++b) {
            std::vector<bool> d(n, true);
            bool any = false;
            for (int p : f.blocks[b].in) {
                any = true;
                for (std::size_t k = 0; k < n; ++k) {
                    d[k] = d[k] && f.dominators[static_cast<std::size_t>(p)][k];
                }
            }
            if (!any) {
                // With no predecessor to intersect, d would keep its all-true start and claim that
                // all blocks dominate this one.
                d.assign(n, false);
            }
            d[b] = true;
            if (d != f.dominators[b]) {
                f.dominators[b] = std::move(d);
                changed = true;
            }
        }
    }
    // Natural loops from back edges; an edge to a block on the depth-first path that does
    // not dominate its source makes the function irreducible.
    std::map<int, Loop> by_header;
    std::vector<int> state(n, 0); // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int, std::size_t>> stack{{0, 0}};
    state[0] = 1;
    while (!stack.empty()) {
        // Each stack entry is a block with the index of its next edge to try. b and k refer into
        // the vector, so k is advanced before emplace_back, which may move the elements, and
        // neither is used after it.
        auto& [b, k] = stack.back();
        const auto& out = f.blocks[static_cast<std::size_t>(b)].out;
        if (k == out.size()) {
            state[static_cast<std::size_t>(b)] = 2;
            stack.pop_back();
            continue;
        }
        const int to = out[k++].to;
        if (state[static_cast<std::size_t>(to)] == 0) {
            state[static_cast<std::size_t>(to)] = 1;
            stack.emplace_back(to, 0);
        } else if (state[static_cast<std::size_t>(to)] == 1) {
            if (!f.dominators[static_cast<std::size_t>(b)][static_cast<std::size_t>(to)]) {
                // Only its cycles need the loops: said when they are asked for.
                f.irreducible = "a loop with two entries in " + f.name + " at " +
                                describe(f.blocks[static_cast<std::size_t>(to)].start);
                continue;
            }
            // Back edges to one header share a single loop, as with a loop body that has a
            // continue: the latches are listed side by side and the bodies united.
            Loop& l = by_header[to];
            l.header = to;
            l.latches.push_back(b);
            l.body.insert(to);
            // Walks back from the latch over predecessors. The header is already in the body, so
            // the walk does not go past it, and the body gets the blocks that reach the latch
            // without passing the header. A block that branches to itself yields a body of one.
            std::vector<int> up{b};
            while (!up.empty()) {
                const int x = up.back();
                up.pop_back();
                if (l.body.insert(x).second) {
                    for (int p : f.blocks[static_cast<std::size_t>(x)].in) {
                        up.push_back(p);
                    }
                }
            }
        }
    }
    for (auto& [h, l] : by_header) {
        f.loops.push_back(std::move(l));
    }
    // Smallest body first, so an inner loop stands before the loops around it. Both the innermost
    // choice and the parent search below rest on this order.
    std::sort(f.loops.begin(), f.loops.end(),
              [](const Loop& a, const Loop& b) { return a.body.size() < b.body.size(); });
    f.loop_of.assign(n, -1);
    for (std::size_t k = 0; k < f.loops.size(); ++k) {
        for (int b : f.loops[k].body) {
            // The first loop to claim a block is its innermost one. With bodies {3, 4} and {2, 3,
            // 4, 5}, block 3 goes to loop 0 and block 2 to loop 1.
            if (f.loop_of[static_cast<std::size_t>(b)] < 0) {
                f.loop_of[static_cast<std::size_t>(b)] = static_cast<int>(k);
            }
        }
        for (std::size_t j = k + 1; j < f.loops.size(); ++j) {
            // The first later loop that holds this header is the nearest one around it; in the
            // example above, loop 1 becomes the parent of loop 0.
            if (f.loops[j].body.count(f.loops[k].header)) {
                f.loops[k].parent = static_cast<int>(j);
                break;
            }
        }
    }
}

// Joins two values into one set of possible functions. Each side must be such a set already or a
// constant with bit 0 set that names a function; otherwise the result is empty and propagate falls
// back to unknown. The addresses keep bit 0 here, and resolve_value removes it.
std::optional<Value> Program::function_choice(const Value& a, const Value& b) const
{
    std::vector<std::uint32_t> all;
    for (const Value* x : {&a, &b}) {
        if (x->kind == Value::Const && (x->v & 1) && is_function(x->v)) {
            all.push_back(x->v);
        } else if (x->kind == Value::Functions) {
            all.insert(all.end(), x->functions.begin(), x->functions.end());
        } else {
            return std::nullopt;
        }
    }
    std::sort(all.begin(), all.end());
    // Sorted and without duplicates, so equal sets compare equal; propagate needs that to notice
    // that nothing changed.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    Value v;
    v.kind = Value::Functions;
    v.functions = std::move(all);
    return v;
}

// The address must be the exact start of a symbol that is no function; one inside an object finds
// nothing. Whole words within the symbol's size are compared, so a size of 10 checks offsets 0 and
// 4.
bool Program::table_holds(std::uint32_t table, std::uint32_t value) const
{
    const auto it = image_.by_address().find(table);
    if (it == image_.by_address().end() || it->second.function) {
        return false;
    }
    for (std::uint32_t k = 0; k + 4 <= it->second.size; k += 4) {
        if (word(table + k) == value) {
            return true;
        }
    }
    return false;
}

// Stricter than table_holds: as the index is unknown, any word could be the one called, so each
// must be null or a function. Null words are left out. A table of 0x1A1, 0, 0x2C1 gives 0x1A0 and
// 0x2C0. A symbol of size 0 is refused because its extent is unknown.
std::vector<std::uint32_t> Program::table_entries(std::uint32_t table, std::uint32_t at) const
{
    const auto it = image_.by_address().find(table);
    if (it == image_.by_address().end() || it->second.function || it->second.size == 0) {
        throw Unprovable("call at " + describe(at) + " through a table at " + describe(table) +
                         " that is no object of the image");
    }
    std::vector<std::uint32_t> targets;
    for (std::uint32_t k = 0; k + 4 <= it->second.size; k += 4) {
        const auto w = word(table + k);
        if (!w || (*w != 0 && (!(*w & 1) || !is_function(*w)))) {
            throw Unprovable("table " + it->second.name + " used for a call at " + describe(at) +
                             " holds a word that is no function");
        }
        if (*w != 0) {
            targets.push_back(*w & ~1u);
        }
    }
    return targets;
}

// Turns a register value into target addresses without the Thumb bit; duplicates may remain and
// are removed by resolve. An empty result is not an error here, since a null pointer or a repeated
// lookup gives one, and resolve decides what it means. An argument is traced through the callers,
// recursively if they only pass on their own argument.
std::vector<std::uint32_t>
Program::resolve_value(const Value& v, const Function& f, std::uint32_t at,
                       std::set<std::pair<std::uint32_t, unsigned>>& seen)
{
    switch (v.kind) {
    case Value::Const:
        if (v.v == 0) {
            return {}; // a null entry: the call faults, and a fault stops the program
        }
        if (!(v.v & 1) || !is_function(v.v)) {
            throw Unprovable("call at " + describe(at) + " to " + describe(v.v) +
                             ", which is no function");
        }
        return {v.v & ~1u};
    case Value::TableEntry: return table_entries(v.v, at);
    case Value::Functions: {
        std::vector<std::uint32_t> all;
        for (std::uint32_t x : v.functions) {
            all.push_back(x & ~1u);
        }
        return all;
    }
    case Value::Argument: {
        // A function and register already looked up in this search add nothing new. Without this,
        // a recursive function that hands its argument on to itself would never finish.
        if (!seen.emplace(f.start, v.v).second) {
            return {};
        }
        // callers_ lists direct calls only, so for a function also reached through a pointer, or
        // for a root, some values of the argument would stay unseen.
        if (address_taken_.count(f.start)) {
            throw Unprovable("call at " + describe(at) + " through argument r" +
                             std::to_string(v.v) + " of " + f.name +
                             ", which is itself called through a pointer");
        }
        const auto it = callers_.find(f.start);
        if (it == callers_.end() || it->second.empty()) {
            throw Unprovable("call at " + describe(at) + " through argument r" +
                             std::to_string(v.v) + " of " + f.name +
                             ", which has no caller in the image");
        }
        std::vector<std::uint32_t> all;
        for (const auto& [caller, block] : it->second) {
            // at() finds the caller because resolve adds a call site only after function() has
            // built the function that holds it.
            const Function& c = functions_.at(caller);
            const Registers r = regs_at_end(c, block);
            for (std::uint32_t t : resolve_value(
                     r[v.v], c, c.blocks[static_cast<std::size_t>(block)].last().address, seen)) {
                all.push_back(t);
            }
        }
        return all;
    }
    default:
        throw Unprovable("indirect call at " + describe(at) +
                         " not resolved from the image's tables");
    }
}

// Finds all functions reachable from the roots and fills callees for their blocks. Rounds of
// direct and indirect calls repeat until stable; only then are the callees written, since an
// argument's targets can grow while callers are still being found.
void Program::resolve(const std::vector<std::uint32_t>& roots)
{
    std::set<std::uint32_t> done;
    std::deque<std::uint32_t> work(roots.begin(), roots.end());
    for (std::uint32_t r : roots) {
        // Roots are entered without a call site in callers_, so their arguments count as unknown,
        // like those of a function called through a pointer.
        address_taken_.insert(r & ~1u);
    }
    // Direct calls first, then the indirect ones, until no new function appears; an argument
    // register's value is looked up at every call site, so all direct callers must be known.
    for (bool grew = true; grew;) {
        grew = false;
        while (!work.empty()) {
            const std::uint32_t a = work.front() & ~1u;
            work.pop_front();
            if (!done.insert(a).second) {
                continue;
            }
            Function& f = function(a);
            for (std::size_t b = 0; b < f.blocks.size(); ++b) {
                const Insn& l = f.blocks[b].last();
                if (l.flow == Flow::Call || l.flow == Flow::Tail || l.flow == Flow::Switch) {
                    // decode_flow checks the target of a BL, but a B out of the body gets this far
                    // with any address, so it is checked here.
                    if (!is_function(l.target)) {
                        throw Unprovable("branch at " + describe(l.address) + " leaves " + f.name +
                                         " for " + describe(l.target) + ", which is no function");
                    }
                    auto& sites = callers_[l.target & ~1u];
                    const std::pair<std::uint32_t, int> site{f.start, static_cast<int>(b)};
                    if (std::find(sites.begin(), sites.end(), site) == sites.end()) {
                        sites.push_back(site);
                    }
                    work.push_back(l.target);
                }
            }
        }
        // Looks at all functions again, not just the new ones: a caller found in the last round
        // can add targets to an argument call in a function handled long before.
        for (std::uint32_t a : done) {
            Function& f = functions_.at(a);
            for (std::size_t b = 0; b < f.blocks.size(); ++b) {
                const Insn& l = f.blocks[b].last();
                if (l.flow != Flow::CallReg && l.flow != Flow::TailReg) {
                    continue;
                }
                const Value v = regs_at_end(f, static_cast<int>(b))[l.target];
                std::set<std::pair<std::uint32_t, unsigned>> seen;
                for (std::uint32_t t : resolve_value(v, f, l.address, seen)) {
                    // A function already done but now reached through a pointer for the first time
                    // also forces another round, because an argument call inside it can no longer
                    // be settled from its direct callers.
                    if (address_taken_.insert(t).second || !done.count(t)) {
                        work.push_back(t);
                        grew = true;
                    }
                }
            }
        }
    }
    for (std::uint32_t a : done) {
        Function& f = functions_.at(a);
        // One list per block, left empty where the block ends without a call or a tail call.
        f.callees.assign(f.blocks.size(), {});
        for (std::size_t b = 0; b < f.blocks.size(); ++b) {
            const Insn& l = f.blocks[b].last();
            if (l.flow == Flow::Call || l.flow == Flow::Tail || l.flow == Flow::Switch) {
                f.callees[b] = {l.target & ~1u};
            } else if (l.flow == Flow::CallReg || l.flow == Flow::TailReg) {
                std::set<std::pair<std::uint32_t, unsigned>> seen;
                const Value v = regs_at_end(f, static_cast<int>(b))[l.target];
                auto t = resolve_value(v, f, l.address, seen);
                std::sort(t.begin(), t.end());
                t.erase(std::unique(t.begin(), t.end()), t.end());
                // A constant gives no target only when it is 0. The instruction then becomes a
                // Stop and its callee list stays empty.
                if (t.empty() && v.kind == Value::Const) {
                    f.blocks[b].insns.back().flow = Flow::Stop; // through a null pointer
                    continue;
                }
                // Reached, for instance, by a table with nothing but null words or an argument
                // that is null at all its call sites.
                if (t.empty()) {
                    throw Unprovable("indirect call at " + describe(l.address) + " has no target");
                }
                for (std::uint32_t x : t) {
                    // Makes sure that callees names only functions that were built and searched
                    // for calls in the rounds above.
                    if (!done.count(x)) {
                        throw Unprovable("indirect call at " + describe(l.address) + " reaches " +
                                         describe(x) + " only through arguments");
                    }
                }
                f.callees[b] = std::move(t);
            }
        }
    }
}

} // namespace bounds
