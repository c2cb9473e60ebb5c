/*
 * Turns Thumb opcodes into summaries of cycle count, registers and flags read and written, kind
 * and words transferred, then judges from such summaries whether a loop pass would run the same
 * way again. decode sorts by the top bits of the first halfword, hands the denser groups to
 * helpers, and looks at the second halfword only for 32-bit forms. repeats_identically relies
 * wholly on the masks and kinds chosen here, so a register left out of a mask can change its
 * answer. Nothing is kept between calls.
 */
#include "sim/core/thumb.h"

namespace sim::thumb {
namespace {

constexpr std::uint32_t reg(unsigned r)
{
    return 1u << r;
}
constexpr unsigned bits(std::uint16_t v, unsigned hi, unsigned lo)
{
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}
// The mask drops the opcode bits above an 8-bit register list, so callers can pass the whole
// halfword.
constexpr unsigned popcount8(unsigned v)
{
    return static_cast<unsigned>(__builtin_popcount(v & 0xFF));
}

Instruction make(std::uint8_t cycles, std::uint32_t reads, std::uint32_t writes,
                 std::uint8_t kind = Plain, unsigned words = 1)
{
    Instruction i;
    i.cycles = cycles;
    i.reads = reads;
    i.writes = writes;
    i.kind = kind;
    // The word count is kept only for kinds that touch memory; otherwise the default of 1 would
    // show a transfer for plain instructions.
    i.words = (kind & (Load | Store)) ? static_cast<std::uint8_t>(words) : 0;
    return i;
}

Instruction data_processing(std::uint16_t op)
{
    const unsigned opcode = bits(op, 9, 6);
    const unsigned rm = bits(op, 5, 3);
    const unsigned rdn = bits(op, 2, 0);
    switch (opcode) {
    case 0x8: // TST
    case 0xA: // CMP
    case 0xB: // CMN
        return make(1, reg(rdn) | reg(rm), kFlags);
    case 0x5: // ADC
    case 0x6: // SBC
        // The carry is an input here, so the flags are read as well as written.
        return make(1, reg(rdn) | reg(rm) | kFlags, reg(rdn) | kFlags);
    case 0x9: // RSB (NEG)
    case 0xF: // MVN
        return make(1, reg(rm), reg(rdn) | kFlags);
    default: // AND EOR LSL LSR ASR ROR ORR MUL BIC
        return make(1, reg(rdn) | reg(rm), reg(rdn) | kFlags);
    }
}

Instruction special_data(std::uint16_t op)
{
    const unsigned opcode = bits(op, 9, 8);
    const unsigned rm = bits(op, 6, 3);
    // The register number is split: bit 7 is its top bit. For 0x4680 (MOV r8, r0) that gives 1 <<
    // 3 | 0 = 8.
    const unsigned rd = bits(op, 7, 7) << 3 | bits(op, 2, 0);
    switch (opcode) {
    case 0: // ADD (high registers)
        if (rd == 15) {
            return make(3, reg(rd) | reg(rm), kPc, Branch);
        }
        // Unlike the low-register ADD forms in decode, this one leaves the flags alone, so they
        // stay out of the write mask.
        return make(1, reg(rd) | reg(rm), reg(rd));
    case 1: // CMP (high registers)
        return make(1, reg(rd) | reg(rm), kFlags);
    case 2: // MOV (high registers)
        if (rd == 15) {
            return make(3, reg(rm), kPc, Branch);
        }
        return make(1, reg(rm), reg(rd));
    default: // BX, BLX
        if (bits(op, 7, 7)) {
            return make(3, reg(rm), kPc | kLr, Branch | Call);
        }
        return make(3, reg(rm), kPc, Branch);
    }
}

Instruction miscellaneous(std::uint16_t op)
{
    if ((op & 0xFF00) == 0xB000) { // ADD/SUB SP, #imm
        return make(1, kSp, kSp);
    }
    if ((op & 0xFF00) == 0xB200) { // SXTH SXTB UXTH UXTB
        return make(1, reg(bits(op, 5, 3)), reg(bits(op, 2, 0)));
    }
    if ((op & 0xFE00) == 0xB400) { // PUSH
        // Bit 8 adds LR to the list. 0xB510 (PUSH {r4, lr}) gives n = 1 + 1 = 2, so 3 cycles and 2
        // words.
        const unsigned n = popcount8(op) + bits(op, 8, 8);
        return make(static_cast<std::uint8_t>(1 + n),
                    kSp | (op & 0xFF) | (bits(op, 8, 8) ? kLr : 0), kSp, Store, n);
    }
    if ((op & 0xFE00) == 0xBC00) { // POP
        const unsigned n = popcount8(op);
        if (bits(op, 8, 8)) {
            // Loading PC makes this a branch too, and n leaves PC out, hence the extra 1. 0xBD10
            // (POP {r4, pc}) has n = 1: 6 cycles, 2 words.
            return make(static_cast<std::uint8_t>(4 + n + 1), kSp, kSp | (op & 0xFF) | kPc,
                        Load | Branch, n + 1);
        }
        return make(static_cast<std::uint8_t>(1 + n), kSp, kSp | (op & 0xFF), Load, n);
    }
    if ((op & 0xFFC0) == 0xBA00 || (op & 0xFFC0) == 0xBA40 ||
        (op & 0xFFC0) == 0xBAC0) { // REV REV16 REVSH
        return make(1, reg(bits(op, 5, 3)), reg(bits(op, 2, 0)));
    }
    if ((op & 0xFF00) == 0xBF00) { // hints: NOP YIELD WFE WFI SEV
        const unsigned hint = bits(op, 7, 4);
        if (bits(op, 3, 0) == 0 && hint == 0) {
            return make(1, 0, 0);
        }
        // Special makes repeats_identically refuse a pass holding a wait or event hint, whose
        // effect the register masks cannot express.
        return make(2, 0, 0, Special);
    }
    // CPS, BKPT and anything undefined
    return make(1, 0, 0, Special);
}

} // namespace

Instruction decode(std::uint16_t op, std::uint16_t second)
{
    const unsigned top5 = bits(op, 15, 11);
    // The prefixes 0b11101, 0b11110 and 0b11111 open a 32-bit instruction; 0b11100 is the 16-bit
    // unconditional branch handled at the end.
    if (top5 >= 0x1D) { // 32-bit forms
        Instruction i;
        i.size = 4;
        // The mask skips bits 13 and 11 of the second halfword, which belong to the branch offset
        // and may have either value.
        if ((op & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) { // BL
            i = make(4, kPc, kPc | kLr, Branch | Call);
        } else if ((op & 0xFFE0) == 0xF3E0 && (second & 0xD000) == 0x8000) { // MRS
            i = make(3, 0, reg(bits(second, 11, 8)));
        } else {
            i = make(4, 0, 0, Special); // MSR, barriers, undefined
        }
        // Each branch above replaced i with a new value from make, which does not set the size, so
        // it has to be set after them.
        i.size = 4;
        return i;
    }
    switch (bits(op, 15, 13)) {
    case 0: // shifts by immediate, ADD/SUB register or 3-bit immediate
        if (bits(op, 12, 11) == 3) {
            const unsigned rn = bits(op, 5, 3);
            const unsigned rm = bits(op, 8, 6);
            const bool immediate = bits(op, 10, 10);
            return make(1, reg(rn) | (immediate ? 0 : reg(rm)), reg(bits(op, 2, 0)) | kFlags);
        }
        return make(1, reg(bits(op, 5, 3)), reg(bits(op, 2, 0)) | kFlags);
    case 1: { // MOV CMP ADD SUB with 8-bit immediate
        const unsigned rdn = bits(op, 10, 8);
        switch (bits(op, 12, 11)) {
        case 0: return make(1, 0, reg(rdn) | kFlags);
        case 1: return make(1, reg(rdn), kFlags);
        default: return make(1, reg(rdn), reg(rdn) | kFlags);
        }
    }
    case 2:
        if (bits(op, 12, 10) == 0) {
            return data_processing(op);
        }
        if (bits(op, 12, 10) == 1) {
            return special_data(op);
        }
        if (bits(op, 12, 11) == 1) { // LDR literal
            return make(2, kPc, reg(bits(op, 10, 8)), Load);
        }
        { // load/store with register offset
            const unsigned rt = bits(op, 2, 0);
            const std::uint32_t address = reg(bits(op, 5, 3)) | reg(bits(op, 8, 6));
            // Values 0 to 2 are the stores; 3 to 7 are loads, the sign-extending ones included.
            if (bits(op, 11, 9) <= 2) { // STR STRH STRB
                return make(2, address | reg(rt), 0, Store);
            }
            return make(2, address, reg(rt), Load);
        }
    case 3:   // LDR/STR (B) with immediate offset
    case 4: { // LDRH/STRH immediate, LDR/STR SP-relative
        const bool sp_relative = bits(op, 15, 12) == 9;
        const unsigned rt = sp_relative ? bits(op, 10, 8) : bits(op, 2, 0);
        const std::uint32_t base = sp_relative ? kSp : reg(bits(op, 5, 3));
        if (bits(op, 11, 11)) {
            return make(2, base, reg(rt), Load);
        }
        return make(2, base | reg(rt), 0, Store);
    }
    case 5:
        if (bits(op, 12, 12) == 0) { // ADR, ADD Rd, SP, #imm
            return make(1, bits(op, 11, 11) ? kSp : kPc, reg(bits(op, 10, 8)));
        }
        return miscellaneous(op);
    case 6: {
        if (bits(op, 12, 12) == 0) { // STM / LDM
            const unsigned rn = bits(op, 10, 8);
            const unsigned n = popcount8(op);
            if (bits(op, 11, 11)) {
                // With the base in its own list, the loaded value wins and there is no writeback.
                // 0xC803 (LDM r0, {r0, r1}) writes just r0 and r1, in 3 cycles.
                const bool writeback = (op & reg(rn)) == 0;
                return make(static_cast<std::uint8_t>(1 + n), reg(rn),
                            (op & 0xFF) | (writeback ? reg(rn) : 0), Load, n);
            }
            return make(static_cast<std::uint8_t>(1 + n), reg(rn) | (op & 0xFF), reg(rn), Store, n);
        }
        const unsigned cond = bits(op, 11, 8);
        if (cond == 0xF || cond == 0xE) { // SVC, UDF
            return make(1, 0, 0, Special);
        }
        Instruction i = make(1, kFlags, kPc, CondBranch | Branch);
        // The offset 0xFE is -2 halfwords, or -4 bytes; PC reads as the instruction's address plus
        // 4, so the branch lands on itself.
        if ((op & 0xFF) == 0xFE) {
            i.kind |= SelfLoop;
        }
        return i;
    }
    default: { // 0b111: unconditional branch
        Instruction i = make(3, 0, kPc, Branch);
        if ((op & 0x7FF) == 0x7FE) {
            i.kind |= SelfLoop;
        }
        return i;
    }
    }
}

// Expects the instructions of one pass in execution order. Loads are accepted, so a true result
// holds only while the memory they read stays unchanged. An empty pass gives true.
bool repeats_identically(std::span<const Instruction> pass)
{
    std::uint32_t written_somewhere = 0;
    for (const auto& i : pass) {
        if (i.kind & (Store | Call | Special)) {
            return false;
        }
        written_somewhere |= i.writes;
    }
    // Every branch writes PC, and its value at each instruction is fixed by the path, so it does
    // not count as carried state.
    written_somewhere &= ~kPc;
    std::uint32_t written_so_far = 0;
    for (const auto& i : pass) {
        // A register read before the pass writes it, yet written later or by the same instruction,
        // carries a value between passes. ADDS r0, #1 fails this way; LDR r0, [r1] then CMP r0, #0
        // passes, as r0 is loaded afresh and r1 never changes.
        if (i.reads & written_somewhere & ~written_so_far) {
            return false;
        }
        written_so_far |= i.writes;
    }
    return true;
}

} // namespace sim::thumb
