#include "sim/models/counter_timer.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include <cstdio>

namespace sim {

CounterTimer::CounterTimer(Machine& machine, const Block& block)
    : Peripheral(block), machine_(machine)
{
}

void CounterTimer::catch_up()
{
    const Cycles now = machine_.now();
    if (running() && now > synced_at_) {
        // Counter ticks since the last sync, carried through the prescaler.
        const std::uint64_t cycles = now - synced_at_;
        const std::uint64_t period = std::uint64_t{pr_} + 1;
        const std::uint64_t total = pc_ + cycles;
        pc_ = static_cast<std::uint32_t>(total % period);
        tc_ = static_cast<std::uint32_t>((tc_ + total / period) & 0xFFFF);
    }
    synced_at_ = now;
}

// The next counter value at which a match with an action comes, and when.
void CounterTimer::reschedule()
{
    machine_.disarm(match_);
    if (!running()) {
        return;
    }
    std::uint64_t best = 0;
    bool any = false;
    for (unsigned bits = acting_; bits != 0; bits &= bits - 1) {
        const auto n = static_cast<unsigned>(__builtin_ctz(bits));
        const std::uint32_t target = mr_[n] & 0xFFFF;
        // Ticks from tc_ to the next time the counter holds `target` (a match is seen as the
        // counter reaches the value; if it holds it now, the next one is a full wrap away).
        std::uint64_t ticks = (target - tc_) & 0xFFFF;
        if (ticks == 0) {
            ticks = 0x10000;
        }
        if (!any || ticks < best) {
            best = ticks;
            any = true;
        }
    }
    if (!any) {
        return;
    }
    const std::uint64_t period = std::uint64_t{pr_} + 1;
    event_at_ = synced_at_ + best * period - pc_;
    machine_.arm(match_, event_at_);
}

void CounterTimer::on_match()
{
    // Sync to the match instant itself, not to the (slightly later) moment the event runs.
    const std::uint64_t period = std::uint64_t{pr_} + 1;
    const std::uint64_t ticks = (event_at_ - synced_at_ + pc_) / period;
    tc_ = static_cast<std::uint32_t>((tc_ + ticks) & 0xFFFF);
    pc_ = 0;
    synced_at_ = event_at_;
    bool reset = false;
    bool stop = false;
    for (unsigned bits = acting_; bits != 0; bits &= bits - 1) {
        const auto n = static_cast<unsigned>(__builtin_ctz(bits));
        const std::uint32_t control = (mcr_ >> (3 * n)) & 7;
        if ((mr_[n] & 0xFFFF) != tc_) {
            continue;
        }
        ++match_counts_[n];
        if (control & 1) {
            ir_ |= 1u << n;
        }
        reset = reset || (control & 2);
        stop = stop || (control & 4);
    }
    if (reset) {
        // The counter holds the match value for one tick, then starts again at 0.
        held_ = tc_;
        tc_ = 0;
        pc_ = 0;
        synced_at_ += period;
    }
    if (stop) {
        tcr_ &= ~1u;
    }
    update_irq();
    reschedule();
}

void CounterTimer::update_irq()
{
    machine_.set_irq(block().irq, (ir_ & 0x1F) != 0);
}

std::uint32_t CounterTimer::read(std::uint32_t offset, unsigned width)
{
    switch (offset) {
    case IR: return ir_;
    case TCR: return tcr_;
    case TC:
        if (machine_.now() >= synced_at_) {
            catch_up();
            return tc_;
        }
        return held_ ? *held_ : tc_;
    case PR: return pr_;
    case PC:
        if (machine_.now() >= synced_at_) {
            catch_up();
            return pc_;
        }
        // Within the tick that holds the match value the prescale counter keeps counting.
        return held_ ? static_cast<std::uint32_t>(pr_ + 1 - (synced_at_ - machine_.now())) : pc_;
    case MCR: return mcr_;
    case MR0: return mr_[0];
    case MR1: return mr_[1];
    case MR2: return mr_[2];
    case MR3: return mr_[3];
    case CCR: return ccr_;
    case CR0: return 0;
    case EMR: return emr_;
    case CTCR: return ctcr_;
    case PWMC: return pwmc_;
    default: break;
    }
    report_no_register(machine_, *this, Access::Read, offset, width);
    return 0;
}

void CounterTimer::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (offset == IR) {
        // The flags alone: the counter need not be brought up to date (it counts on the same).
        ir_ &= ~value;
        update_irq();
        return;
    }
    if (machine_.now() >= synced_at_) {
        catch_up();
    }
    if (offset == TC || offset == PC || offset == TCR || offset == PR) {
        held_.reset(); // the counter is written: what it held no longer shows
    }
    switch (offset) {
    case TCR:
        tcr_ = value & 3;
        if (tcr_ & 2) {
            tc_ = 0;
            pc_ = 0;
        }
        break;
    case TC: tc_ = value & 0xFFFF; break;
    case PR: pr_ = value & 0xFFFF; break;
    case PC: pc_ = value & 0xFFFF; break;
    case MCR:
        mcr_ = value & 0xFFF;
        acting_ = 0;
        for (unsigned n = 0; n < 4; ++n) {
            acting_ |= ((mcr_ >> (3 * n)) & 7) != 0 ? 1u << n : 0u;
        }
        break;
    case MR0: mr_[0] = value & 0xFFFF; break;
    case MR1: mr_[1] = value & 0xFFFF; break;
    case MR2: mr_[2] = value & 0xFFFF; break;
    case MR3: mr_[3] = value & 0xFFFF; break;
    case CCR: ccr_ = value & 7; return;
    case EMR: emr_ = value & 0xFFF; return;
    case CTCR:
        ctcr_ = value & 0xF;
        if (ctcr_ & 3) {
            machine_.report_fault(std::string(name()) +
                                  ": counter mode (counting pin edges) is not modelled");
        }
        return;
    case PWMC: pwmc_ = value & 0xF; return;
    default:
        report_no_register(machine_, *this, Access::Write, offset, width, "a writable register");
        return;
    }
    reschedule();
}

void CounterTimer::describe(Archive& a)
{
    a.section(name());
    a.all(ir_, tcr_, tc_, pr_, pc_, mcr_, acting_, mr_, ccr_, emr_, ctcr_, pwmc_, synced_at_, held_,
          event_at_, match_counts_);
    a.alarm(machine_, match_);
}

} // namespace sim
