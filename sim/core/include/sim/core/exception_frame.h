// Exception entry, tail-chain and return as the board takes them, on the emulator's registers:
// the 8-word frame goes straight into the memory `ram(address, size)` gives (null where there is
// none). Shared by the executor and the floor, so that both pay the same for an exception.
#pragma once

#include "sim/core/cpu.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace sim::exception_frame {

// Pushes r0-r3, r12, lr, `return_address` and xPSR (bit 9 set when the frame was realigned to 8
// bytes), then sets SP, LR = `exc_return`, PC = `handler`, IPSR = `exception` and writes the flags
// back unchanged: that write rebuilds the emulator's handler-mode state. When no memory holds the
// frame nothing changes and `pushed` is false.
struct Entry {
    std::uint32_t frame_at;
    bool pushed;
};
template <class Ram>
Entry enter(Cpu& cpu, Ram&& ram, std::uint32_t return_address, std::uint32_t handler,
            unsigned exception, std::uint32_t exc_return)
{
    std::uint32_t r[8]; // r0-r3, r12, lr, sp, xpsr
    cpu.regs({Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR, Reg::SP, Reg::XPSR}, r);
    const std::uint32_t sp = r[6];
    const std::uint32_t frame_at = (sp - 0x20) & ~7u;
    const std::uint32_t frame[8] = {r[0],
                                    r[1],
                                    r[2],
                                    r[3],
                                    r[4],
                                    r[5],
                                    return_address & ~1u,
                                    (r[7] & ~0x200u) | ((sp & 4) ? 0x200u : 0u) | 1u << 24};
    std::uint8_t* at = ram(frame_at, std::uint32_t{sizeof frame});
    if (at == nullptr) {
        return Entry{frame_at, false};
    }
    std::memcpy(at, frame, sizeof frame);
    const std::uint32_t update[5] = {frame_at, exc_return, handler | 1u, exception, r[7]};
    cpu.set_regs({Reg::SP, Reg::LR, Reg::PC, Reg::IPSR, Reg::APSR_NZCV}, update);
    return Entry{frame_at, true};
}

// From one handler straight into the next: the frame stays and the core stays in handler mode,
// so only LR, PC and IPSR change.
inline void chain(Cpu& cpu, std::uint32_t handler, unsigned exception, std::uint32_t exc_return)
{
    const std::uint32_t update[3] = {exc_return, handler | 1u, exception};
    cpu.set_regs({Reg::LR, Reg::PC, Reg::IPSR}, update);
}

// Pops the frame at SP back into the registers, leaving thread mode. Returns the SP it found when
// no memory holds the frame there (nothing changed), nullopt when done.
template <class Ram>
std::optional<std::uint32_t> leave(Cpu& cpu, Ram&& ram)
{
    const std::uint32_t sp = cpu.reg(Reg::SP);
    const std::uint8_t* at = ram(sp, std::uint32_t{0x20});
    if (at == nullptr) {
        return sp;
    }
    std::uint32_t frame[8];
    std::memcpy(frame, at, sizeof frame);
    const std::uint32_t restore[10] = {frame[0],
                                       frame[1],
                                       frame[2],
                                       frame[3],
                                       frame[4],
                                       frame[5],
                                       frame[6] | 1u,
                                       sp + 0x20 + ((frame[7] & 0x200) ? 4 : 0),
                                       0,
                                       frame[7] & 0xF0000000u};
    cpu.set_regs({Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R12, Reg::LR, Reg::PC, Reg::SP,
                  Reg::IPSR, Reg::APSR_NZCV},
                 restore);
    return std::nullopt;
}

} // namespace sim::exception_frame
