// The executor's operations and the decoder that makes them from Thumb halfwords.
#pragma once

#include "sim/core/executor.h"

#include <cstdint>

namespace sim::decode {

// Every operation, in the order of their codes (the interpreter's dispatch table follows it),
// the conditional branches in the order of their conditions. a: Rd/Rt (or CPS's disable bit),
// b: Rn/Rm, imm: immediate, third register, register list (bit 14 LR, bit 15 PC) or branch
// target.
#define KORVANA_THUMB_OPS(X)                                                                       \
    X(Udf), X(LslI), X(LsrI), X(AsrI), X(AddR), X(SubR), X(AddI3), X(SubI3), X(MovI), X(CmpI),     \
        X(AddI8), X(SubI8), X(And), X(Eor), X(LslR), X(LsrR), X(AsrR), X(Adc), X(Sbc), X(RorR),    \
        X(Tst), X(Rsb), X(CmpR), X(Cmn), X(Orr), X(Mul), X(Bic), X(Mvn), X(AddHi), X(CmpHi),       \
        X(MovHi), X(Bx), X(Blx), X(LdrLit), X(StrR), X(StrhR), X(StrbR), X(LdrsbR), X(LdrR),       \
        X(LdrhR), X(LdrbR), X(LdrshR), X(StrI), X(LdrI), X(StrbI), X(LdrbI), X(StrhI), X(LdrhI),   \
        X(Adr), X(AddSpTo), X(AddSp), X(SubSp), X(Sxth), X(Sxtb), X(Uxth), X(Uxtb), X(Push),       \
        X(Pop), X(Cps), X(Rev), X(Rev16), X(Revsh), X(Bkpt), X(Nop), X(Yield), X(Wfe), X(Wfi),     \
        X(Sev), X(Stm), X(Ldm), X(Beq), X(Bne), X(Bcs), X(Bcc), X(Bmi), X(Bpl), X(Bvs), X(Bvc),    \
        X(Bhi), X(Bls), X(Bge), X(Blt), X(Bgt), X(Ble), X(Svc), X(B), X(Bl), X(Msr), X(Mrs),       \
        X(Barrier)

enum Code : std::uint8_t {
#define KORVANA_THUMB_OP_CODE(name) name
    KORVANA_THUMB_OPS(KORVANA_THUMB_OP_CODE)
#undef KORVANA_THUMB_OP_CODE
};

// The instruction at `pc` whose first halfword is `h` (and `h2` the next one).
Executor::Op decode(std::uint32_t pc, std::uint16_t h, std::uint16_t h2);
bool wide_instruction(std::uint16_t h);

} // namespace sim::decode
