#include "sim/models/nvic.h"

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
    case SYST_CSR: return systick_ctrl_;
    case SYST_RVR: return systick_reload_;
    case SYST_CVR: return 0;
    case SYST_CALIB: return 0;
    case CPUID: return 0x410CC200; // Cortex-M0 r0p0
    case ICSR: {
        const int irq = next();
        return irq < 0 ? 0 : static_cast<std::uint32_t>(irq + 16) << 12 | 1u << 22;
    }
    case AIRCR: return 0xFA050000;
    case SCR: return scr_;
    case CCR: return 0x208; // unaligned accesses trap, 8-byte stack alignment
    case SHPR2: return shpr2_;
    case SHPR3: return shpr3_;
    default:
        if (offset >= IPR0 && offset < IPR0 + 32) {
            return priority_[(offset - IPR0) / 4];
        }
        machine_.report_fault("read of " + hex(base() + offset) +
                              ", not a register of the system control space");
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
    case SYST_CSR:
        systick_ctrl_ = value & 7;
        if (value & 1) {
            machine_.report_fault("the SysTick timer was started; this board does not run it");
        }
        return;
    case SYST_RVR: systick_reload_ = value & 0xFFFFFF; return;
    case SYST_CVR: return;
    case ICSR:
        if (value & (1u << 31 | 1u << 28 | 1u << 26)) {
            machine_.report_fault(
                "NMI, PendSV or SysTick set pending through ICSR; this board does not raise them");
        }
        return;
    case AIRCR:
        if ((value >> 16) == 0x05FA && (value & 4)) {
            machine_.report_fault("system reset requested through AIRCR");
        }
        return;
    case SCR: scr_ = value & 0x16; return;
    case SHPR2: shpr2_ = value & 0xC0000000; return;
    case SHPR3: shpr3_ = value & 0xC0C00000; return;
    default:
        if (offset >= IPR0 && offset < IPR0 + 32) {
            priority_[(offset - IPR0) / 4] = value & 0xC0C0C0C0;
            if (priority_[(offset - IPR0) / 4] != 0) {
                machine_.report_fault("interrupt priority set at " + hex(base() + offset) +
                                      "; this board runs every interrupt at one level");
            }
            return;
        }
        machine_.report_fault("write to " + hex(base() + offset) +
                              ", not a register of the system control space");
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
            changed_();
        }
    } else {
        lines_ &= ~bit;
    }
}

int InterruptController::next() const
{
    const std::uint32_t ready = pending() & enabled_;
    return ready == 0 ? -1 : __builtin_ctz(ready);
}

void InterruptController::take(int irq)
{
    const std::uint32_t bit = 1u << irq;
    latched_ &= ~bit;
    active_ |= bit;
}

void InterruptController::finish(int irq)
{
    active_ &= ~(1u << irq);
    if (lines_ & (1u << irq)) {
        changed_();
    }
}

} // namespace sim
