// Thumb (ARMv6-M) decoding into the executor's operations: every 16-bit instruction of the
// architecture, BL, MRS, MSR and the barriers; all else, CBZ, CBNZ and IT included, UNDEFINED.
#include "decode.h"

#include "sim/core/thumb.h"

namespace sim::decode {
namespace {

// Takes bits hi..lo of `v`, moved down to bit 0. The field must be narrower than 32 bits, or the
// shift that builds the mask is undefined. For h = 0x4770, bits(h, 9, 8) is 0x47 & 3 = 3.
constexpr unsigned bits(std::uint32_t v, unsigned hi, unsigned lo)
{
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}

// Flips the sign bit and subtracts its weight: 0x1FC at width 9 becomes 0xFC - 0x100 = -4, while a
// value with a clear sign bit comes back unchanged. `value` must have no bits set above `width`.
std::int32_t sign_extend(std::uint32_t value, unsigned width)
{
    const std::uint32_t m = 1u << (width - 1);
    return static_cast<std::int32_t>((value ^ m) - m);
}

Executor::Op op(Code code, unsigned a = 0, unsigned b = 0, std::uint32_t imm = 0)
{
    Executor::Op o;
    o.code = static_cast<std::uint8_t>(code);
    o.a = static_cast<std::uint8_t>(a);
    o.b = static_cast<std::uint8_t>(b);
    o.imm = imm;
    return o;
}

Executor::Op data_processing(std::uint16_t h)
{
    // Indexed by opcode bits 9-6, so the order is that of the encoding and not of Code. 0x4348
    // gives index 13, a Mul of r0 by r1.
    static constexpr Code codes[16] = {And, Eor, LslR, LsrR, AsrR, Adc, Sbc, RorR,
                                       Tst, Rsb, CmpR, Cmn,  Orr,  Mul, Bic, Mvn};
    return op(codes[bits(h, 9, 6)], bits(h, 2, 0), bits(h, 5, 3));
}

Executor::Op miscellaneous(std::uint16_t h)
{
    switch (bits(h, 11, 8)) {
    case 0x0: return op(bits(h, 7, 7) ? SubSp : AddSp, 0, 0, bits(h, 6, 0) * 4);
    case 0x2: {
        static constexpr Code ext[4] = {Sxth, Sxtb, Uxth, Uxtb};
        return op(ext[bits(h, 7, 6)], bits(h, 2, 0), bits(h, 5, 3));
    }
    case 0x4:
    case 0x5:
        // The count takes in bit 8, the LR bit, because Push needs the size of the whole list
        // before its first store. LR moves to bit 14, its register number: 0xB510 gives a count of
        // 2 and the list 0x4010.
        return op(Push, 0, static_cast<unsigned>(__builtin_popcount(h & 0x1FF)),
                  (h & 0xFF) | (bits(h, 8, 8) << 14));
    case 0x6:
        // The mask leaves only bit 4 free: 0xB662 gives a = 0, which clears PRIMASK, and 0xB672
        // gives a = 1, which sets it.
        if ((h & 0xFFEF) == 0xB662) {
            return op(Cps, bits(h, 4, 4));
        }
        return op(Udf);
    case 0xA:
        switch (bits(h, 7, 6)) {
        case 0: return op(Rev, bits(h, 2, 0), bits(h, 5, 3));
        case 1: return op(Rev16, bits(h, 2, 0), bits(h, 5, 3));
        case 3: return op(Revsh, bits(h, 2, 0), bits(h, 5, 3));
        default: return op(Udf);
        }
    case 0xC:
    // Bit 8 means PC here and goes to bit 15: 0xBD10 becomes the list 0x8010, r4 and PC.
    case 0xD: return op(Pop, 0, 0, (h & 0xFF) | (bits(h, 8, 8) << 15));
    case 0xE: return op(Bkpt, 0, 0, h & 0xFF);
    case 0xF:
        if (bits(h, 3, 0) != 0) {
            return op(Udf); // IT
        }
        switch (bits(h, 7, 4)) {
        case 1: return op(Yield);
        case 2: return op(Wfe);
        case 3: return op(Wfi);
        case 4: return op(Sev);
        default: return op(Nop);
        }
    default: return op(Udf); // CBZ, CBNZ and the unallocated rest
    }
}

Executor::Op wide(std::uint32_t pc, std::uint16_t h1, std::uint16_t h2)
{
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0xD000) == 0xD000) { // BL
        const unsigned s = bits(h1, 10, 10);
        // Offset bits 23 and 22 are stored as XNOR with the sign. 0xF7FF 0xFFFE has all three bits
        // set, so both come out as 1; the offset is 0x1FFFFFC, that is -4, and the target is the
        // BL itself.
        const unsigned i1 = 1 ^ bits(h2, 13, 13) ^ s;
        const unsigned i2 = 1 ^ bits(h2, 11, 11) ^ s;
        const std::uint32_t imm =
            s << 24 | i1 << 23 | i2 << 22 | bits(h1, 9, 0) << 12 | bits(h2, 10, 0) << 1;
        return op(Bl, 0, 0, pc + 4 + static_cast<std::uint32_t>(sign_extend(imm, 25)));
    }
    if ((h1 & 0xFFF0) == 0xF380 && (h2 & 0xFF00) == 0x8800) {
        return op(Msr, bits(h1, 3, 0), 0, h2 & 0xFF);
    }
    if (h1 == 0xF3EF && (h2 & 0xF000) == 0x8000) {
        return op(Mrs, bits(h2, 11, 8), 0, h2 & 0xFF);
    }
    // Bits 5-4 tell the three barriers apart; the value 3 names none of them and ends as Udf.
    if (h1 == 0xF3BF && (h2 & 0xFFC0) == 0x8F40 &&
        (bits(h2, 5, 4) == 0 || bits(h2, 5, 4) == 1 || bits(h2, 5, 4) == 2)) {
        return op(Barrier); // DSB, DMB, ISB
    }
    return op(Udf);
}

} // namespace

Executor::Op decode(std::uint32_t pc, std::uint16_t h, std::uint16_t h2)
{
    Executor::Op o = op(Udf);
    // PC reads as the instruction's address plus 4, rounded down to a word for literals: at 0x102
    // this is 0x106 & ~3 = 0x104.
    const std::uint32_t aligned_pc = (pc + 4) & ~3u;
    switch (bits(h, 15, 11)) {
    case 0x00: o = op(LslI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6)); break;
    case 0x01: o = op(LsrI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6)); break;
    case 0x02: o = op(AsrI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6)); break;
    case 0x03: {
        // The last field is a register number for the first two codes and a 3-bit constant for the
        // other two.
        static constexpr Code codes[4] = {AddR, SubR, AddI3, SubI3};
        o = op(codes[bits(h, 10, 9)], bits(h, 2, 0), bits(h, 5, 3), bits(h, 8, 6));
        break;
    }
    case 0x04: o = op(MovI, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x05: o = op(CmpI, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x06: o = op(AddI8, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x07: o = op(SubI8, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x08:
        if (bits(h, 10, 10) == 0) {
            o = data_processing(h);
            break;
        }
        {
            // Bit 7 is the top bit of rd, which lets these forms name r8-r15; BX and BLX have no
            // rd and are told apart by it.
            const unsigned rd = bits(h, 7, 7) << 3 | bits(h, 2, 0);
            const unsigned rm = bits(h, 6, 3);
            switch (bits(h, 9, 8)) {
            case 0: o = op(AddHi, rd, rm); break;
            case 1: o = op(CmpHi, rd, rm); break;
            case 2: o = op(MovHi, rd, rm); break;
            default: o = op(bits(h, 7, 7) ? Blx : Bx, 0, rm); break;
            }
        }
        break;
    case 0x09: o = op(LdrLit, bits(h, 10, 8), 0, aligned_pc + (h & 0xFF) * 4); break;
    case 0x0A:
    case 0x0B: {
        static constexpr Code codes[8] = {StrR, StrhR, StrbR, LdrsbR, LdrR, LdrhR, LdrbR, LdrshR};
        o = op(codes[bits(h, 11, 9)], bits(h, 2, 0), bits(h, 5, 3), bits(h, 8, 6));
        break;
    }
    // Immediate offsets are scaled by the access size here, so the executor adds `imm` as bytes.
    case 0x0C: o = op(StrI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6) * 4); break;
    case 0x0D: o = op(LdrI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6) * 4); break;
    case 0x0E: o = op(StrbI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6)); break;
    case 0x0F: o = op(LdrbI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6)); break;
    case 0x10: o = op(StrhI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6) * 2); break;
    case 0x11: o = op(LdrhI, bits(h, 2, 0), bits(h, 5, 3), bits(h, 10, 6) * 2); break;
    case 0x12: o = op(StrI, bits(h, 10, 8), 13, (h & 0xFF) * 4); break;
    case 0x13: o = op(LdrI, bits(h, 10, 8), 13, (h & 0xFF) * 4); break;
    case 0x14: o = op(Adr, bits(h, 10, 8), 0, aligned_pc + (h & 0xFF) * 4); break;
    case 0x15: o = op(AddSpTo, bits(h, 10, 8), 0, (h & 0xFF) * 4); break;
    case 0x16:
    case 0x17: o = miscellaneous(h); break;
    case 0x18: o = op(Stm, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x19: o = op(Ldm, bits(h, 10, 8), 0, h & 0xFF); break;
    case 0x1A:
    case 0x1B: {
        const unsigned cond = bits(h, 11, 8);
        if (cond == 0xE) {
            o = op(Udf);
        } else if (cond == 0xF) {
            o = op(Svc, 0, 0, h & 0xFF);
        } else {
            static_assert(Ble == Beq + 0xD); // one after the other, by condition
            // The target is worked out now, which ties the operation to its address. 0xD0FE at
            // 0x100 has the offset 0x1FC, -4 once extended, and so branches to 0x100 itself.
            o = op(static_cast<Code>(Beq + cond), 0, 0,
                   pc + 4 + static_cast<std::uint32_t>(sign_extend((h & 0xFF) << 1, 9)));
        }
        break;
    }
    case 0x1C:
        o = op(B, 0, 0, pc + 4 + static_cast<std::uint32_t>(sign_extend((h & 0x7FF) << 1, 12)));
        break;
    default: o = wide(pc, h, h2); break;
    }
    // For a conditional branch this is the cost when not taken; the executor adds 2 cycles when it
    // is.
    o.cycles = thumb::decode(h, h2).cycles;
    return o;
}

// True for 0x1D, 0x1E and 0x1F in bits 15-11; 0x1C is the 16-bit B.
bool wide_instruction(std::uint16_t h)
{
    return bits(h, 15, 11) >= 0x1D;
}

} // namespace sim::decode
