// The interrupt controller of a Cortex-M0 with 32 external lines, and the rest of the System
// Control Space the firmware may touch. A request that rises is pending until it is taken or
// cleared, even if its line drops meanwhile; a line held up is pending again whenever its
// interrupt is not active.
#pragma once

#include "sim/core/interrupt_lines.h"
#include "sim/core/peripheral.h"

#include <cstdint>
#include <functional>

namespace sim {

class Archive;

class InterruptController final : public Peripheral, public InterruptLines {
public:
    // `changed` runs whenever the set of interrupts that could be taken may have grown.
    InterruptController(Machine& machine, const Block& block, std::function<void()> changed);

    std::uint32_t size() const override { return 0x1000; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void describe(Archive& a) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // The core's exception state behind ICSR, SCR and AIRCR.
    void attach(ExceptionControl& core) { core_ = &core; }
    void set_line(int irq, bool asserted);
    // InterruptLines
    int next() const override;
    bool any_pending_enabled() const override { return (pending() & enabled_) != 0; }
    unsigned priority(unsigned exception) const override;
    void take(int irq) override;
    void finish(int irq) override;

    std::uint32_t enabled() const { return enabled_; }
    // Called with the interrupt's number whenever its request rises (for instruments; nothing
    // here depends on it).
    void on_request(std::function<void(int irq)> listener) { request_ = std::move(listener); }
    std::uint32_t pending() const { return latched_ | (lines_ & ~active_); }

private:
    Machine& machine_;
    ExceptionControl* core_ = nullptr;
    std::function<void()> changed_;
    std::function<void(int)> request_;
    std::uint32_t enabled_ = 0;
    std::uint32_t latched_ = 0;
    std::uint32_t lines_ = 0;
    std::uint32_t active_ = 0;
    std::uint32_t priority_[8] = {};
    std::uint32_t shpr2_ = 0;
    std::uint32_t shpr3_ = 0;
    // SysTick counts core cycles down from its reload value (either clock source here):
    // while enabled, the cycle at which it next reads 0; while not, the value it holds.
    std::uint32_t systick_value(Cycles now) const;
    void systick_arm();
    void systick_zero();
    std::uint32_t systick_ctrl_ = 0;
    std::uint32_t systick_reload_ = 0;
    std::uint32_t systick_held_ = 0;
    bool systick_flag_ = false; // COUNTFLAG: reached 0 since last read
    Cycles systick_zero_at_ = 0;
    Machine::Alarm systick_alarm_{[this] { systick_zero(); }};
};

} // namespace sim
