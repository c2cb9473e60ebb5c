// All architectural state of the ARMv6-M core in one plain, copyable struct: what a snapshot
// saves and loads. Interrupt lines, their enables, pending bits and priorities live in the
// interrupt controller model, not here.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

enum class Reg : unsigned {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    IPSR,
    PRIMASK,
    APSR_NZCV,
    CONTROL,
    MSP,
    PSP,
    Count
};

enum class Sleep : std::uint8_t {
    Awake,
    WaitForInterrupt, // WFI, or SLEEPONEXIT on the return to thread mode
    WaitForEvent,     // WFE with the event register clear
    LockedUp,         // a fault the core cannot take: only a reset leaves
};

struct CoreState {
    // r0-r12, SP, LR, PC. r[13] is the stack pointer in use; set_core_state() takes it as such
    // and the banked copy below for the other one.
    std::array<std::uint32_t, 16> r{};
    std::uint32_t msp = 0;
    std::uint32_t psp = 0;
    bool n = false, z = false, c = false, v = false;
    bool thumb = true;      // EPSR.T: clear after a branch to an even address
    std::uint32_t ipsr = 0; // the exception number being handled, 0 in thread mode
    bool primask = false;
    std::uint32_t control = 0; // bit 1 SPSEL (thread mode on the process stack)
    std::uint64_t active = 0;  // exception numbers active, by bit
    std::uint64_t pending = 0; // system exceptions pending (NMI, HardFault, PendSV, SysTick)
    std::uint32_t scr = 0;     // SLEEPONEXIT (bit 1), SLEEPDEEP (bit 2), SEVONPEND (bit 4)
    bool event = false;        // the event register WFE waits on
    Sleep sleep = Sleep::Awake;

    std::uint32_t xpsr() const
    {
        return (n ? 1u << 31 : 0u) | (z ? 1u << 30 : 0u) | (c ? 1u << 29 : 0u) |
               (v ? 1u << 28 : 0u) | (thumb ? 1u << 24 : 0u) | (ipsr & 0x3F);
    }
    void set_apsr(std::uint32_t value)
    {
        n = (value >> 31) & 1;
        z = (value >> 30) & 1;
        c = (value >> 29) & 1;
        v = (value >> 28) & 1;
    }
    bool on_process_stack() const { return ipsr == 0 && (control & 2) != 0; }
};

} // namespace sim
