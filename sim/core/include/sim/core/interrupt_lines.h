// What the core asks of the interrupt controller (a model above it): which interrupt to take
// next, and that it was taken and has returned.
#pragma once

namespace sim {

class InterruptLines {
public:
    // The lowest-numbered interrupt that is enabled and pending, or -1.
    virtual int next() const = 0;
    virtual bool any_pending_enabled() const = 0;
    // The processor takes `irq`: it is active and no longer pending.
    virtual void take(int irq) = 0;
    // The handler of `irq` has returned.
    virtual void finish(int irq) = 0;

protected:
    ~InterruptLines() = default;
};

} // namespace sim
