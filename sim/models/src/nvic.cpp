/*
 * Models the interrupt controller, SysTick timer and system control registers of a Cortex-M0.
 * Requests enter through set_line() or a write to ISPR and stay in latched_; next() picks the most
 * urgent enabled one, take() moves it from latched to active, and finish() ends it. SysTick has no
 * ticking counter: systick_zero_at_ holds the cycle at which the count reaches 0, and the value is
 * derived from that. Changes that can make an interrupt due call changed_. The pending state of
 * NMI, PendSV and SysTick lives in core_, which may be null.
 */
#include "sim/models/nvic.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include "sim/core/hex.h"

namespace sim {
namespace {

constexpr std::uint32_t ISER = 0x100;
constexpr std::uint32_t ICER = 0x180;
constexpr std::uint32_t ISPR = 0x200;
constexpr std::uint32_t ICPR = 0x280;
constexpr std::uint32_t IPR0 = 0x400;
constexpr std::uint32_t SYST_CSR = 0x010;
constexpr std::uint32_t SYST_RVR = 0x014;
constexpr std::uint32_t SYST_CVR = 0x018;
constexpr std::uint32_t SYST_CALIB = 0x01C;
constexpr std::uint32_t CPUID = 0xD00;
constexpr std::uint32_t ICSR = 0xD04;
constexpr std::uint32_t AIRCR = 0xD0C;
constexpr std::uint32_t SCR = 0xD10;
constexpr std::uint32_t CCR = 0xD14;
constexpr std::uint32_t SHPR2 = 0xD1C;
constexpr std::uint32_t SHPR3 = 0xD20;

} // namespace

InterruptController::InterruptController(Machine& machine, const Block& block,
                                         std::function<void()> changed)
    : Peripheral(block), machine_(machine), changed_(std::move(changed))
{
}

std::uint32_t InterruptController::read(std::uint32_t offset, unsigned width)
{
    if (width != 4) {
        machine_.report_fault("interrupt controller register " + hex(base() + offset) +
                              " read with a narrow access");
    }
    switch (offset) {
    case ISER:
    case ICER: return enabled_;
    case ISPR:
    case ICPR: return pending();
    case SYST_CSR: {
        // The flag goes into the result before it is cleared, as reading this register consumes
        // it: a second read with no wrap in between shows bit 16 as 0.
        const std::uint32_t value = systick_ctrl_ | (systick_flag_ ? 1u << 16 : 0u);
        systick_flag_ = false;
        return value;
    }
    case SYST_RVR: return systick_reload_;
    case SYST_CVR: return systick_value(machine_.now());
    case SYST_CALIB: return 0;
    case CPUID: return 0x410CC200; // Cortex-M0 r0p0
    case ICSR: {
        if (core_ == nullptr) {
            return 0;
        }
        const std::uint32_t pending = core_->pending_vector();
        return (core_->exception_pending(ExceptionControl::kNmi) ? 1u << 31 : 0u) |
               (core_->exception_pending(ExceptionControl::kPendSv) ? 1u << 28 : 0u) |
               (core_->exception_pending(ExceptionControl::kSysTick) ? 1u << 26 : 0u) |
               (any_pending_enabled() ? 1u << 22 : 0u) | (pending & 0x3F) << 12 |
               (core_->active_vector() & 0x3F);
    }
    case AIRCR: return 0xFA050000;
    case SCR: return core_ != nullptr ? core_->scr() : 0;
    case CCR: return 0x208; // unaligned accesses trap, 8-byte stack alignment
    case SHPR2: return shpr2_;
    case SHPR3: return shpr3_;
    default:
        if (offset >= IPR0 && offset < IPR0 + 32) {
            return priority_[(offset - IPR0) / 4];
        }
        report_no_register(machine_, *this, Access::Read, offset, width);
        return 0;
    }
}

void InterruptController::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (width != 4) {
        machine_.report_fault("interrupt controller register " + hex(base() + offset) +
                              " written with a narrow access");
    }
    switch (offset) {
    case ISER:
        enabled_ |= value;
        changed_();
        return;
    case ICER: enabled_ &= ~value; return;
    case ISPR:
        latched_ |= value;
        changed_();
        return;
    case ICPR: latched_ &= ~value; return;
    case SYST_CSR: {
        const bool was = systick_ctrl_ & 1;
        const Cycles now = machine_.now();
        if (was && !(value & 1)) {
            // Must come before systick_ctrl_ is overwritten: systick_value() works out the running
            // count only while the enable bit is still set.
            systick_held_ = systick_value(now);
            machine_.disarm(systick_alarm_);
        }
        systick_ctrl_ = value & 7;
        if (!was && (value & 1)) {
            // From the value held; from 0 it loads the reload value on the next cycle.
            systick_zero_at_ = systick_held_ != 0 ? now + systick_held_ : now + 1 + systick_reload_;
            systick_arm();
        }
        return;
    }
    case SYST_RVR: systick_reload_ = value & 0xFFFFFF; return;
    case SYST_CVR:
        // Any value written clears the count. If the timer runs, a reload of 9 at cycle 100 puts
        // the next zero at 100 + 1 + 9 = 110: one cycle to load, nine to count down.
        systick_held_ = 0;
        systick_flag_ = false;
        if (systick_ctrl_ & 1) {
            systick_zero_at_ = machine_.now() + 1 + systick_reload_;
            systick_arm();
        }
        return;
    case ICSR:
        if (core_ == nullptr) {
            return;
        }
        if (value & 1u << 31) {
            core_->set_exception_pending(ExceptionControl::kNmi, true);
        }
        // Set wins over clear when both bits are written: 0x18000000 leaves PendSV pending.
        if (value & 1u << 28) {
            core_->set_exception_pending(ExceptionControl::kPendSv, true);
        } else if (value & 1u << 27) {
            core_->set_exception_pending(ExceptionControl::kPendSv, false);
        }
        if (value & 1u << 26) {
            core_->set_exception_pending(ExceptionControl::kSysTick, true);
        } else if (value & 1u << 25) {
            core_->set_exception_pending(ExceptionControl::kSysTick, false);
        }
        return;
    case AIRCR:
        // 0x05FA0004 asks for a reset; without 0x05FA in the upper half the write has no effect.
        if ((value >> 16) == 0x05FA && (value & 4) && core_ != nullptr) {
            core_->request_system_reset();
        }
        return;
    case SCR:
        if (core_ != nullptr) {
            core_->set_scr(value);
        }
        return;
    case SHPR2:
        shpr2_ = value & 0xC0000000;
        changed_();
        return;
    case SHPR3:
        shpr3_ = value & 0xC0C00000;
        changed_();
        return;
    default:
        if (offset >= IPR0 && offset < IPR0 + 32) {
            // Two bits of each byte are kept, which gives four priority levels: a byte written as
            // 0xFF is stored as 0xC0, and priority() returns 3 for it.
            priority_[(offset - IPR0) / 4] = value & 0xC0C0C0C0;
            changed_();
            return;
        }
        report_no_register(machine_, *this, Access::Write, offset, width);
    }
}

std::uint32_t InterruptController::systick_value(Cycles now) const
{
    if ((systick_ctrl_ & 1) == 0) {
        return systick_held_;
    }
    if (now <= systick_zero_at_) {
        return static_cast<std::uint32_t>(systick_zero_at_ - now);
    }
    if (systick_reload_ == 0) {
        return 0;
    }
    // Past the zero the count starts again from the reload value, the - 1 standing for the cycle
    // that loads it. With a reload of 9, one cycle after zero gives 9 - 0 = 9 and ten cycles after
    // gives 9 - 9 = 0.
    return systick_reload_ -
           static_cast<std::uint32_t>((now - systick_zero_at_ - 1) % (systick_reload_ + 1));
}

void InterruptController::systick_arm()
{
    if (systick_reload_ == 0 && systick_zero_at_ < machine_.now()) {
        machine_.disarm(systick_alarm_); // a reload value of 0 stops it at the next wrap
        return;
    }
    machine_.arm(systick_alarm_, systick_zero_at_);
}

void InterruptController::systick_zero()
{
    systick_flag_ = true;
    if ((systick_ctrl_ & 2) && core_ != nullptr) {
        core_->set_exception_pending(ExceptionControl::kSysTick, true);
    }
    if (systick_reload_ != 0) {
        // Counts from the previous zero and not from the present cycle, so an event that runs late
        // adds no drift. With a reload of 0 nothing is armed again and the value stays 0.
        systick_zero_at_ += systick_reload_ + 1;
        systick_arm();
    }
}

void InterruptController::set_line(int irq, bool asserted)
{
    const std::uint32_t bit = 1u << (irq & 31);
    if (asserted) {
        if ((lines_ & bit) == 0) {
            // A rising request latches the pending state: it stays pending after the line
            // drops, and one that rises while its handler runs is taken again after it returns.
            lines_ |= bit;
            latched_ |= bit;
            if (request_) {
                request_(irq & 31);
            }
            changed_();
        }
    } else {
        lines_ &= ~bit;
    }
}

int InterruptController::next() const
{
    std::uint32_t ready = pending() & enabled_;
    int best = -1;
    unsigned best_priority = 4;
    for (; ready != 0; ready &= ready - 1) {
        const int irq = __builtin_ctz(ready);
        const unsigned p = priority(static_cast<unsigned>(16 + irq));
        // Bits are visited from the lowest number up and only a strictly smaller value replaces
        // the choice, so ties go to the lower number: IRQ 3 and 5 at priority 1 and IRQ 7 at 2
        // give 3. The start value 4 lies above the range 0 to 3, so -1 is returned only when
        // nothing is ready.
        if (p < best_priority) {
            best_priority = p;
            best = irq;
        }
    }
    return best;
}

unsigned InterruptController::priority(unsigned exception) const
{
    if (exception >= 16) {
        const unsigned irq = exception - 16;
        // Four interrupts share a word, one byte each, with the priority in the byte's top two
        // bits. IRQ 6 is in word 1, shifted down by 8 * 2 + 6 = 22.
        return (priority_[irq / 4] >> (8 * (irq % 4) + 6)) & 3;
    }
    switch (exception) {
    case ExceptionControl::kSvc: return shpr2_ >> 30;
    case ExceptionControl::kPendSv: return (shpr3_ >> 22) & 3;
    case ExceptionControl::kSysTick: return shpr3_ >> 30;
    default: return 0;
    }
}

void InterruptController::take(int irq)
{
    const std::uint32_t bit = 1u << irq;
    latched_ &= ~bit;
    active_ |= bit;
}

void InterruptController::finish(int irq)
{
    // Cleared before changed_ runs, so that the interrupt already counts as finished there. A line
    // that is still high needs this call, because no new edge will come from it.
    active_ &= ~(1u << irq);
    if (lines_ & (1u << irq)) {
        changed_();
    }
}

void InterruptController::describe(Archive& a)
{
    a.section(name());
    a.all(enabled_, latched_, lines_, active_, priority_, shpr2_, shpr3_, systick_ctrl_,
          systick_reload_, systick_held_, systick_flag_, systick_zero_at_);
    a.alarm(machine_, systick_alarm_);
    // Comes last, so that changed_ acts on the fully restored state and not on half-loaded fields.
    if (a.loading()) {
        changed_();
    }
}

} // namespace sim
