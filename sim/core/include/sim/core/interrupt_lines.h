// What the core and the interrupt controller (a model above it) ask of each other: the core
// asks which interrupt is pending at which priority and says when one is taken and returns;
// the System Control Space reads and sets the exception state the core holds.
#pragma once

#include <cstdint>

namespace sim {

class InterruptLines {
public:
    // The pending and enabled interrupt of the highest priority (the lowest number among
    // equals), or -1.
    virtual int next() const = 0;
    virtual bool any_pending_enabled() const = 0;
    // Priority 0-3 (the top two bits of its 8-bit field) of SVCall (11), PendSV (14),
    // SysTick (15) or interrupt `exception - 16`.
    virtual unsigned priority(unsigned exception) const = 0;
    // The processor takes `irq`: it is active and no longer pending.
    virtual void take(int irq) = 0;
    // The handler of `irq` has returned.
    virtual void finish(int irq) = 0;

protected:
    ~InterruptLines() = default;
};

// The core's side of ICSR, SCR and AIRCR.
class ExceptionControl {
public:
    static constexpr unsigned kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15;

    virtual unsigned active_vector() const = 0;  // ICSR.VECTACTIVE
    virtual unsigned pending_vector() const = 0; // ICSR.VECTPENDING, 0 when none
    virtual bool exception_pending(unsigned exception) const = 0;
    // NMI, PendSV or SysTick set pending, or cleared (PendSV and SysTick only).
    virtual void set_exception_pending(unsigned exception, bool pending) = 0;
    virtual std::uint32_t scr() const = 0;
    virtual void set_scr(std::uint32_t value) = 0;
    // AIRCR.SYSRESETREQ: the whole board resets once the current instruction completes.
    virtual void request_system_reset() = 0;

protected:
    ~ExceptionControl() = default;
};

} // namespace sim
