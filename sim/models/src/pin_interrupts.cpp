#include "sim/models/pin_interrupts.h"

#include "no_register.h"
#include "sim/core/archive.h"

namespace sim {

std::uint32_t PinInterrupts::read(std::uint32_t offset, unsigned width)
{
    switch (offset) {
    case ISEL: return isel_;
    case IENR: return ienr_;
    case IENF: return ienf_;
    case RISE: return rise_;
    case FALL: return fall_;
    case IST: return ist_;
    default: report_no_register(machine_, *this, Access::Read, offset, width); return 0;
    }
}

void PinInterrupts::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    value &= 0xFF;
    switch (offset) {
    case ISEL: isel_ = value; break;
    case IENR: ienr_ = value; break;
    case SIENR: ienr_ |= value; break;
    case CIENR: ienr_ &= ~value; break;
    case IENF: ienf_ = value; break;
    case SIENF: ienf_ |= value; break;
    case CIENF: ienf_ &= ~value; break;
    case RISE: rise_ &= ~value; break;
    case FALL: fall_ &= ~value; break;
    case IST:
        // With isel_ 0x02 and ist_ 0x03, writing 0x03 leaves 0x02: channel 0 is cleared and level
        // channel 1 stays.
        ist_ &= ~value | isel_;
        break; // a level channel stays requested while its level holds
    default: report_no_register(machine_, *this, Access::Write, offset, width); return;
    }
    update_irqs();
}

void PinInterrupts::edge(unsigned n, bool rising)
{
    const std::uint32_t bit = 1u << n;
    (rising ? rise_ : fall_) |= bit;
    // The edge is recorded even when its direction is disabled, but enabling it later raises no
    // request for an edge already seen.
    if ((rising ? ienr_ : ienf_) & bit) {
        ist_ |= bit;
    }
    update_irqs();
}

void PinInterrupts::update_irqs()
{
    for (int n = 0; n < 8; ++n) {
        machine_.set_irq(n, (ist_ >> n) & 1u);
    }
}

std::uint32_t GroupInterrupt::read(std::uint32_t offset, unsigned width)
{
    switch (offset) {
    case CTRL: return ctrl_;
    case PORT_POL0: return pol_[0];
    case PORT_POL1: return pol_[1];
    case PORT_ENA0: return ena_[0];
    case PORT_ENA1: return ena_[1];
    default: report_no_register(machine_, *this, Access::Read, offset, width); return 0;
    }
}

void GroupInterrupt::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    switch (offset) {
    case CTRL:
        // With ctrl_ at 0x01, writing 0x03 gives 0x02 and lowers the request, while writing 0x02
        // gives 0x03 and keeps it.
        ctrl_ = (ctrl_ & 1u & ~value) | (value & 0x16u); // bit 0 clears when written as 1
        machine_.set_irq(block().irq, ctrl_ & 1u);
        return;
    case PORT_POL0: pol_[0] = value; return;
    case PORT_POL1: pol_[1] = value; return;
    case PORT_ENA0: ena_[0] = value; return;
    case PORT_ENA1: ena_[1] = value; return;
    default: report_no_register(machine_, *this, Access::Write, offset, width); return;
    }
}

// Polarity and enable registers are not consulted here: the call itself counts as the match.
void GroupInterrupt::trigger()
{
    ctrl_ |= 1u;
    machine_.set_irq(block().irq, true);
}

void PinInterrupts::describe(Archive& a)
{
    a.section(name());
    a.all(isel_, ienr_, ienf_, rise_, fall_, ist_);
}

void GroupInterrupt::describe(Archive& a)
{
    a.section(name());
    a.all(ctrl_, pol_, ena_);
}

} // namespace sim
