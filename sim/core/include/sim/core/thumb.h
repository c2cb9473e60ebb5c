// What the board needs to know about an ARMv6-M Thumb instruction without executing it: its
// length, a Cortex-M0 cycle estimate (zero wait states) and which registers it reads and
// writes, so that a loop that only polls memory can be recognised and skipped over in time.
#pragma once

#include <cstdint>
#include <span>

namespace sim::thumb {

// Register masks: bits 0..15 are r0..r15, bit 16 the condition flags.
inline constexpr std::uint32_t kFlags = 1u << 16;
inline constexpr std::uint32_t kSp = 1u << 13;
inline constexpr std::uint32_t kLr = 1u << 14;
inline constexpr std::uint32_t kPc = 1u << 15;

enum Kind : std::uint8_t {
    Plain = 0,
    Load = 1 << 0,
    Store = 1 << 1,
    CondBranch = 1 << 2, // conditional branch: 2 more cycles when taken
    Branch = 1 << 3,     // any change of flow
    Call = 1 << 4,       // BL, BLX
    Special = 1 << 5,    // SVC, BKPT, CPS, MSR, WFI, WFE, SEV, UDF, barriers
    SelfLoop = 1 << 6,   // B to its own address
};

struct Instruction {
    std::uint8_t size = 2;
    std::uint8_t cycles = 1;
    std::uint8_t kind = Plain;
    std::uint8_t words = 0; // words a load or store moves (LDM, STM, PUSH, POP: one per register)
    std::uint32_t reads = 0;
    std::uint32_t writes = 0;
};

// `first` is the halfword at the address, `second` the one after it (for 32-bit forms).
Instruction decode(std::uint16_t first, std::uint16_t second);

// True when a straight run of instructions, executed again and again with memory unchanged,
// does the same thing every time: no stores, calls or special instructions, and no register
// is read before this pass wrote it while some pass writes it.
bool repeats_identically(std::span<const Instruction> pass);

} // namespace sim::thumb
