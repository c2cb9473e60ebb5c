/*
 * Receives characters by looking back at recorded wire levels, and transmits bytes as timed
 * machine events. For reception, arm_receiver finds a start edge and schedules on_rx_sample for
 * the middle of the stop bit; sample_character then decodes the levels, push queues the result,
 * and the receiver is armed again. For transmission, a register write fills tx_fifo_,
 * transmit_next moves one byte to the shifter, and on_transmitted starts the next. Both paths meet
 * in latched_, timeout_ and thre_pending_, from which identify derives the interrupt, so code that
 * changes them has to call update_irq afterwards.
 */
#include "sim/models/uart.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include <cmath>
#include <cstdio>

namespace sim {

// Pin routing and clock rate come in as callbacks and are asked at each use, so this model needs
// no notice when they change. A character already being received still keeps the bit time saved
// when its start edge was found.
Uart::Uart(Machine& machine, const Block& block, UartLine& line,
           std::function<bool()> rx_pin_routed, std::function<std::uint32_t()> clock_hz)
    : Peripheral(block), machine_(machine), line_(line), rx_pin_routed_(std::move(rx_pin_routed)),
      clock_hz_(std::move(clock_hz))
{
}

// Decodes the line control value. For example, 0x1B gives 5 + 3 = 8 data bits, one stop bit, and,
// with bit 3 set and bits 4-5 equal to 1, even parity.
UartFormat Uart::format() const
{
    UartFormat f;
    f.data_bits = 5 + (lcr_ & 3);
    f.stop_bits = (lcr_ & 4) ? 2 : 1;
    if (lcr_ & 8) {
        static constexpr Parity kinds[] = {Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};
        f.parity = kinds[(lcr_ >> 4) & 3];
    }
    const std::uint64_t ps = bit_ps();
    // A zero bit time means the UART has no usable rate; baud is then 0 rather than the result of
    // a division by zero.
    f.baud = ps == 0 ? 0 : static_cast<std::uint32_t>(std::llround(1e12 / static_cast<double>(ps)));
    return f;
}

double Uart::baud() const
{
    const std::uint64_t ps = bit_ps();
    return ps == 0 ? 0.0 : 1e12 / static_cast<double>(ps);
}

// One bit lasts 16 UART clocks per divisor step, stretched by the fractional divider.
std::uint64_t Uart::bit_ps() const
{
    const std::uint32_t hz = clock_hz_();
    const std::uint32_t dl = divisor();
    if (hz == 0 || dl == 0) {
        return 0;
    }
    const unsigned mul = (fdr_ >> 4) & 0xF;
    const unsigned divadd = fdr_ & 0xF;
    // Either half of the divider being zero turns it off, which also avoids dividing by mul = 0.
    // With fdr_ at 0x21, mul is 2 and divadd is 1, so each bit lasts 1.5 times as long.
    const double factor = (mul == 0 || divadd == 0) ? 1.0 : 1.0 + static_cast<double>(divadd) / mul;
    // Picoseconds keep the rounding error small over a whole character. At 48 MHz with divisor 26
    // and no fraction, a bit is 16 * 26 * 1e12 / 48e6 = 8666667 ps, about 115385 baud.
    return static_cast<std::uint64_t>(std::llround(16.0 * dl * factor * 1e12 / hz));
}

unsigned Uart::trigger() const
{
    // Bits 6-7 of fcr_ pick the fill level, so 0x81 means 8 characters. With the FIFO off, one
    // character is enough.
    static constexpr unsigned levels[] = {1, 4, 8, 14};
    return (fcr_ & 1) ? levels[(fcr_ >> 6) & 3] : 1;
}

void Uart::line_changed()
{
    arm_receiver();
}

// A new rate or format: the receiver looks for the next start bit from now on.
void Uart::rearm()
{
    // A character in progress finishes with its old settings; on_rx_sample arms the receiver with
    // the new ones afterwards.
    if (!rx_event_) {
        search_from_ns_ = std::max(search_from_ns_, machine_.ns_at(machine_.now()));
        arm_receiver();
    }
}

// Schedules the sampling of the next character, if the wire already holds a start edge for it.
// Without an edge or a bit time it leaves no event behind, so reception goes on only when
// line_changed or rearm calls it again.
void Uart::arm_receiver()
{
    if (rx_event_) {
        return;
    }
    const std::uint64_t bps = bit_ps();
    if (bps == 0) {
        return;
    }
    std::uint64_t from = search_from_ns_;
    // After a missing stop bit the search begins at the rise that ends the low level. If no rise
    // is recorded yet, wait_for_idle_ stays set for the next attempt.
    if (wait_for_idle_ && !line_.level_at(from)) {
        std::uint64_t rise = 0;
        if (!line_.next_rising(from, rise)) {
            return;
        }
        from = rise;
    }
    wait_for_idle_ = false;
    search_from_ns_ = from;
    std::uint64_t edge = 0;
    if (!line_.next_falling(from, edge)) {
        return;
    }
    const UartFormat f = format();
    const unsigned stop_index = 1 + f.data_bits + (f.parity == Parity::None ? 0 : 1);
    // The event waits for the middle of the stop bit, when the levels of the whole character can
    // be read back. With 8 data bits, no parity and 8666667 ps per bit, that is 9.5 bits or 82333
    // ns after the edge.
    const std::uint64_t sample_ns = edge + (stop_index * bps + bps / 2) / 1000;
    // The edge may lie far enough in the past that its sample time has gone by; the event is then
    // due now.
    const Cycles at = std::max(machine_.now(), machine_.cycle_at_ns(sample_ns));
    // Edge, bit time and format are saved with the event, so register writes during the character
    // do not alter how it is decoded.
    rx_edge_ns_ = edge;
    rx_bit_ps_ = bps;
    rx_format_ = f;
    rx_event_ = machine_.schedule(at, [this] { on_rx_sample(); });
}

void Uart::on_rx_sample()
{
    // Must come before arm_receiver, which does nothing while an event is set.
    rx_event_.reset();
    sample_character(rx_edge_ns_, rx_bit_ps_, rx_format_);
    arm_receiver();
}

void Uart::on_timeout()
{
    timeout_event_.reset();
    // The characters may have been read since the event was scheduled; an empty FIFO gives no
    // time-out.
    timeout_ = !fifo_.empty();
    update_irq();
}

void Uart::on_transmitted()
{
    // Clears the busy mark first, because transmit_next returns at once while tx_event_ is set.
    tx_event_.reset();
    transmitted_.push_back(tx_shifting_);
    transmit_next();
}

void Uart::describe(Archive& a)
{
    a.section("UART");
    a.all(dll_, dlm_, ier_, lcr_, mcr_, scr_, fcr_, fdr_, ter_, latched_, timeout_, thre_pending_,
          search_from_ns_, wait_for_idle_, received_, tx_fifo_, transmitted_, rx_edge_ns_,
          rx_bit_ps_, rx_format_, tx_shifting_);
    a(fifo_);
    a.all(errors_.framing, errors_.parity, errors_.breaks, errors_.overruns);
    // Each event is passed with the same handler its schedule call uses, so the two have to be
    // changed together.
    a.event(machine_, rx_event_, [this] { on_rx_sample(); });
    a.event(machine_, timeout_event_, [this] { on_timeout(); });
    a.event(machine_, tx_event_, [this] { on_transmitted(); });
}

// Rebuilds one character from the wire history by reading each bit at its middle, bit 0 being the
// start bit. It also sets where the next search begins, so on_rx_sample can arm the receiver
// straight after it.
void Uart::sample_character(std::uint64_t start_ns, std::uint64_t bps, UartFormat f)
{
    auto sample_at = [&](unsigned k) { return start_ns + (k * bps + bps / 2) / 1000; };
    if (line_.level_at(sample_at(0))) {
        search_from_ns_ = sample_at(0); // a glitch, not a start bit
        return;
    }
    unsigned value = 0;
    bool all_low = true;
    for (unsigned b = 0; b < f.data_bits; ++b) {
        const bool level = line_.level_at(sample_at(1 + b));
        value |= (level ? 1u : 0u) << b;
        // all_low covers data and parity bits; together with a low stop bit it tells a break from
        // an ordinary framing error.
        all_low = all_low && !level;
    }
    unsigned index = 1 + f.data_bits;
    std::uint8_t errors = 0;
    if (f.parity != Parity::None) {
        const bool level = line_.level_at(sample_at(index));
        all_low = all_low && !level;
        if (level != parity_bit(static_cast<std::uint8_t>(value), f)) {
            errors |= PE;
        }
        ++index;
    }
    const bool stop = line_.level_at(sample_at(index));
    // The next search starts in the middle of the stop bit, half a bit before the earliest start
    // edge of a character that follows without a gap.
    search_from_ns_ = sample_at(index);
    if (!stop) {
        errors |= FE;
        wait_for_idle_ = true;
        if (all_low) {
            // A break replaces a parity error found above, so it is counted once, as a break.
            errors = BI | FE;
            value = 0;
        }
    }
    // Comes before the routing test, so the wire history is trimmed even when the character goes
    // nowhere.
    line_.forget_before(search_from_ns_);
    if (!rx_pin_routed_()) {
        return; // the pin is not the UART's receive line: nothing reaches the receiver
    }
    ++received_;
    if (errors & BI) {
        ++errors_.breaks;
    } else {
        errors_.framing += (errors & FE) ? 1 : 0;
        errors_.parity += (errors & PE) ? 1 : 0;
    }
    push(Entry{static_cast<std::uint8_t>(value), errors});
}

// Queues a received character, restarts the time-out and updates the interrupt. Without the FIFO
// the queue holds a single entry.
void Uart::push(Entry e)
{
    const bool fifo_on = (fcr_ & 1) != 0;
    if (fifo_.size() >= (fifo_on ? kFifoDepth : 1)) {
        latched_ |= OE;
        ++errors_.overruns;
        if (fifo_on) {
            update_irq(); // the FIFO keeps what it holds; the new character is lost
            return;
        }
        fifo_.clear(); // without the FIFO the new character overwrites the unread one
    }
    fifo_.push_back(e);
    // Only the errors of the oldest character show in the line status. Those of later entries are
    // latched by read when they reach the front.
    if (fifo_.size() == 1) {
        latched_ |= e.errors;
    }
    timeout_ = false;
    // At most one time-out is pending, and it counts from the latest accepted character.
    if (timeout_event_) {
        machine_.cancel(*timeout_event_);
        timeout_event_.reset();
    }
    if (fifo_.size() < trigger()) {
        // Character time-out: four character times without a read or a new character.
        const UartFormat f = format();
        const std::uint64_t bits =
            1 + f.data_bits + (f.parity == Parity::None ? 0 : 1) + f.stop_bits;
        // With 8 data bits, no parity, one stop bit and 8666667 ps per bit, this is 4 * 10 *
        // 8666667 / 1000 = 346666 ns.
        const std::uint64_t ns = 4 * bits * bit_ps() / 1000;
        timeout_event_ =
            machine_.schedule(machine_.now() + machine_.cycles_in_ns(ns), [this] { on_timeout(); });
    }
    update_irq();
}

// The order of the tests is the interrupt priority: line status, received data, time-out, then
// transmitter empty. Bit 0 is clear in each pending code and set in the idle code, which is what
// update_irq tests.
std::uint32_t Uart::identify() const
{
    if ((ier_ & 4) && latched_ != 0) {
        return 0x06;
    }
    if ((ier_ & 1) && !fifo_.empty() && fifo_.size() >= trigger()) {
        return 0x04;
    }
    if ((ier_ & 1) && timeout_ && !fifo_.empty()) {
        return 0x0C;
    }
    if ((ier_ & 2) && thre_pending_) {
        return 0x02;
    }
    return 0x01;
}

void Uart::update_irq()
{
    machine_.set_irq(block().irq, (identify() & 1) == 0);
}

// The next byte moves from the holding register (FIFO) into the shift register at once, so
// the holding register is empty while the last byte is still being sent.
void Uart::transmit_next()
{
    // A set tx_event_ means the shift register is busy; on_transmitted calls again when it is
    // free.
    if (tx_fifo_.empty() || tx_event_) {
        return;
    }
    tx_shifting_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    if (tx_fifo_.empty()) {
        thre_pending_ = true;
        update_irq();
    }
    const UartFormat f = format();
    const std::uint64_t bits = 1 + f.data_bits + (f.parity == Parity::None ? 0 : 1) + f.stop_bits;
    const std::uint64_t ns = bits * bit_ps() / 1000;
    // Without a clock or divisor the computed time is 0. One nanosecond stands in, so the byte
    // still finishes through an event.
    tx_event_ = machine_.schedule(machine_.now() + machine_.cycles_in_ns(ns == 0 ? 1 : ns),
                                  [this] { on_transmitted(); });
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned width)
{
    const bool dlab = (lcr_ & 0x80) != 0;
    switch (offset) {
    case RBR: {
        if (dlab) {
            return dll_;
        }
        if (fifo_.empty()) {
            return 0;
        }
        const std::uint8_t value = fifo_.front().value;
        fifo_.pop_front();
        // The next character is now the oldest, so its errors become visible in the line status.
        if (!fifo_.empty()) {
            latched_ |= fifo_.front().errors;
        }
        timeout_ = false;
        update_irq();
        return value;
    }
    case IER: return dlab ? dlm_ : ier_;
    case IIR: {
        const std::uint32_t id = identify();
        // Reading the identification acknowledges only the transmitter interrupt, and only when
        // that is the one reported. The other causes stay until their own condition ends.
        if (id == 0x02) {
            thre_pending_ = false;
            update_irq();
        }
        return id | ((fcr_ & 1) ? 0xC0 : 0);
    }
    case LCR: return lcr_;
    case MCR: return mcr_;
    case LSR: {
        bool fifo_errors = false;
        for (const Entry& e : fifo_) {
            fifo_errors = fifo_errors || e.errors != 0;
        }
        // The value is built before latched_ is cleared, so this read still returns the errors it
        // acknowledges. While the last byte is being shifted out, THRE is set but TEMT is not.
        const std::uint32_t value =
            (fifo_.empty() ? 0 : RDR) | latched_ | (tx_fifo_.empty() ? THRE : 0) |
            (tx_fifo_.empty() && !tx_event_ ? TEMT : 0) | (fifo_errors ? RXFE : 0);
        latched_ = 0;
        update_irq();
        return value;
    }
    case MSR: return 0;
    case SCR: return scr_;
    case ACR: return 0;
    case FDR: return fdr_;
    case TER: return ter_;
    default: break;
    }
    report_no_register(machine_, *this, Access::Read, offset, width);
    return 0;
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    const bool dlab = (lcr_ & 0x80) != 0;
    switch (offset) {
    case RBR:
        if (dlab) {
            dll_ = value & 0xFF;
            rearm();
            return;
        }
        // A byte written to a full holding register or FIFO is dropped.
        if (tx_fifo_.size() < ((fcr_ & 1) ? kFifoDepth : 1)) {
            tx_fifo_.push_back(static_cast<std::uint8_t>(value));
        }
        // Has to precede transmit_next: an idle transmitter takes the byte at once and sets
        // thre_pending_ again, and clearing it later would lose that interrupt.
        thre_pending_ = false;
        update_irq();
        transmit_next();
        return;
    case IER:
        if (dlab) {
            dlm_ = value & 0xFF;
            rearm();
            return;
        }
        if ((value & 2) && !(ier_ & 2) && tx_fifo_.empty()) {
            thre_pending_ =
                true; // enabling the interrupt with the holding register empty raises it
        }
        ier_ = value & 7;
        update_irq();
        return;
    case IIR: { // FCR
        // Switching the FIFO on or off empties both directions, as if both clear bits had been
        // written. A byte already in the shift register is still sent.
        const bool enable_changed = ((fcr_ ^ value) & 1) != 0;
        if ((value & 2) || enable_changed) {
            fifo_.clear();
            timeout_ = false;
        }
        if ((value & 4) || enable_changed) {
            tx_fifo_.clear();
        }
        // The clear bits act once and are not stored; only the enable bit and the trigger level
        // are kept.
        fcr_ = value & 0xC1;
        update_irq();
        return;
    }
    case LCR:
        lcr_ = value & 0xFF;
        rearm();
        return;
    case MCR: mcr_ = value & 0xFF; return;
    case SCR: scr_ = value & 0xFF; return;
    case ACR:
        if (value & 1) {
            machine_.report_fault("UART auto-baud started; this board does not model it");
        }
        return;
    case FDR:
        fdr_ = value & 0xFF;
        rearm();
        return;
    case TER: ter_ = value & 0x80; return;
    default: break;
    }
    report_no_register(machine_, *this, Access::Write, offset, width, "a writable register");
}

} // namespace sim
