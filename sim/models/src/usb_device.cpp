/*
 * Plays the device side of a USB controller between firmware, which uses the registers and an
 * endpoint list in memory, and a host, which calls setup, out, in, bus_reset and start_of_frame.
 * For a packet, the endpoint's list word is loaded, its flags decide the handshake, data moves to
 * or from memory, and the word is stored back with a new count and offset. Finished buffers and
 * bus events collect in intstat_, and update_irq turns them into the interrupt level. Bus traffic
 * also feeds an idle check that puts the device into suspend.
 */
#include "sim/models/usb_device.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace usb {

std::string_view name(Handshake h)
{
    switch (h) {
    case Handshake::Ack: return "ACK";
    case Handshake::Nak: return "NAK";
    case Handshake::Stall: return "STALL";
    case Handshake::None: return "no handshake";
    case Handshake::Timeout: return "no answer";
    }
    return "?";
}

std::string_view name(Toggle t)
{
    return t == Toggle::Data0 ? "DATA0" : "DATA1";
}

} // namespace usb

namespace {

constexpr std::uint32_t kEndpointBits = 0x3FF;
constexpr std::uint32_t kInterruptBits =
    kEndpointBits | UsbDevice::FRAME_INT | UsbDevice::DEV_STAT_INT;
// DEVCMDSTAT bits fall into three groups: those in this mask take the written value, those in the
// next are cleared by writing 1, and the rest ignore writes.
constexpr std::uint32_t kDevCmdStatWritable = UsbDevice::DEV_ADDR | UsbDevice::DEV_EN | (1u << 9) |
                                              (1u << 11) | UsbDevice::INTONNAK_AO |
                                              UsbDevice::INTONNAK_AI | UsbDevice::INTONNAK_CO |
                                              UsbDevice::INTONNAK_CI | UsbDevice::DCON | (1u << 20);
constexpr std::uint32_t kDevCmdStatWriteOneToClear =
    UsbDevice::SETUP | UsbDevice::DCON_C | UsbDevice::DSUS_C | UsbDevice::DRES_C;
constexpr unsigned kLogicalEndpoints = UsbDevice::kPhysicalEndpoints / 2;
// Without a register for it, every non-isochronous endpoint of this controller moves packets
// of at most 64 bytes.
constexpr std::uint32_t kMaxPacket = 64;
constexpr unsigned kSuspendAfterMs = 3;

// Bits 16-25 of a list word hold the bytes still to be moved, so one buffer covers at most 1023
// bytes.
std::uint32_t byte_count(std::uint32_t word)
{
    return (word >> 16) & 0x3FF;
}
std::uint32_t with_byte_count(std::uint32_t word, std::uint32_t count)
{
    return (word & ~(0x3FFu << 16)) | ((count & 0x3FF) << 16);
}
// The low 16 bits count in steps of 64 bytes, so adding one moves on by a full packet. The sum is
// masked to keep a carry out of the byte count.
std::uint32_t with_next_offset(std::uint32_t word)
{
    return (word & 0xFFFF0000u) | ((word + 1) & 0xFFFF);
}

std::string hex_offset(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
    return text;
}

} // namespace

UsbDevice::UsbDevice(Machine& machine, const Block& registers, const Block& ram)
    : Peripheral(registers), machine_(machine),
      clock_registers_(static_cast<unsigned>(registers.clock_bit)),
      clock_ram_(static_cast<unsigned>(ram.clock_bit))
{
}

UsbDevice::~UsbDevice()
{
    // The scheduled callback holds this object's pointer, so it must not outlive the object.
    if (idle_check_) machine_.cancel(*idle_check_);
}

// The controller works on the bus only with its register and RAM clocks on and the 48 MHz USB
// clock running.
bool UsbDevice::running() const
{
    return machine_.ahb_clock_enabled(clock_registers_) && machine_.ahb_clock_enabled(clock_ram_) &&
           machine_.usb_clock_hz() == 48'000'000;
}

// Needs the register clock only. The RAM and USB clocks matter for answering packets, not for
// being seen as connected.
bool UsbDevice::attached() const
{
    return (devcmdstat_ & DCON) != 0 && machine_.ahb_clock_enabled(clock_registers_);
}

void UsbDevice::on_attach_change(std::function<void(bool)> listener)
{
    attach_listener_ = std::move(listener);
}

// Decides whether a token is for this device. A bus reset clears the address field, so the device
// then answers at address 0.
bool UsbDevice::answers(std::uint8_t address) const
{
    return running() && attached() && (devcmdstat_ & DEV_EN) != 0 &&
           address == (devcmdstat_ & DEV_ADDR);
}

// --- registers -------------------------------------------------------------------------------

std::uint32_t UsbDevice::read(std::uint32_t offset, unsigned width)
{
    // A faulty access is reported and reads as 0, without touching any register.
    if (width != 4) {
        machine_.report_fault("USB register +" + hex_offset(offset) + " read with a " +
                              std::to_string(width) + "-byte access");
        return 0;
    }
    if (!machine_.ahb_clock_enabled(clock_registers_)) {
        machine_.report_fault("USB register +" + hex_offset(offset) +
                              " read while the USB clock is off");
        return 0;
    }
    const auto value = peek(offset);
    if (!value) {
        report_no_register(machine_, *this, Access::Read, offset, width);
        return 0;
    }
    return *value;
}

// Returns register values without reporting faults or changing state, and no value for an unknown
// offset. read adds the width and clock checks.
std::optional<std::uint32_t> UsbDevice::peek(std::uint32_t offset) const
{
    switch (offset) {
    case DEVCMDSTAT: return devcmdstat_;
    case INFO: return frame_ & 0x7FFu;
    case EPLISTSTART: return eplist_;
    case DATABUFSTART: return databuf_;
    case LPM: return lpm_;
    case EPSKIP: return 0u; // a skip completes within the write that requests it
    case EPINUSE: return epinuse_;
    case EPBUFCFG: return epbufcfg_;
    case INTSTAT:
    case INTSETSTAT: return intstat_;
    case INTEN: return inten_;
    case INTROUTING: return introuting_;
    case EPTOGGLE: {
        std::uint32_t bits = 0;
        for (unsigned p = 0; p < kPhysicalEndpoints; ++p)
            bits |= static_cast<std::uint32_t>(toggles_[p]) << p;
        return bits;
    }
    default: return std::nullopt;
    }
}

void UsbDevice::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (width != 4) {
        machine_.report_fault("USB register +" + hex_offset(offset) + " written with a " +
                              std::to_string(width) + "-byte access");
        return;
    }
    if (!machine_.ahb_clock_enabled(clock_registers_)) {
        machine_.report_fault("USB register +" + hex_offset(offset) +
                              " written while the USB clock is off");
        return;
    }
    switch (offset) {
    case DEVCMDSTAT: {
        const std::uint32_t old = devcmdstat_;
        // A written 1 clears a change flag and a written 0 keeps it. Writing back a value just
        // read therefore also clears the flags that were set in it, SETUP among them.
        devcmdstat_ = (old & ~kDevCmdStatWritable & ~(value & kDevCmdStatWriteOneToClear)) |
                      (value & kDevCmdStatWritable);
        // Called after the register is updated, because attached() reads the new value.
        if (((old ^ devcmdstat_) & DCON) != 0 && attach_listener_) attach_listener_(attached());
        return;
    }
    // The endpoint list starts on a 256-byte boundary and, in the next case, the data area on a 4
    // MB boundary; lower address bits are dropped.
    case EPLISTSTART: eplist_ = value & 0xFFFFFF00u; return;
    case DATABUFSTART: databuf_ = value & 0xFFC00000u; return;
    case LPM: lpm_ = value; return;
    case EPSKIP: skip(value & kEndpointBits); return;
    // Bits 0 and 1 are masked out because endpoint 0 has no double buffering.
    case EPINUSE: epinuse_ = value & 0x3FCu; return;
    case EPBUFCFG: epbufcfg_ = value & 0x3FCu; return;
    case INTSTAT:
        // Writing 1 clears an interrupt bit; the line falls only when no enabled bit is left.
        intstat_ &= ~value;
        update_irq();
        return;
    case INTEN:
        inten_ = value & kInterruptBits;
        update_irq();
        return;
    // Lets firmware set interrupt bits itself, by the same path as bus events.
    case INTSETSTAT: raise(value & kInterruptBits); return;
    case INTROUTING: introuting_ = value; return;
    case INFO:
    case EPTOGGLE:
        machine_.report_fault("write to read-only USB register +" + hex_offset(offset));
        return;
    default: report_no_register(machine_, *this, Access::Write, offset, width); return;
    }
}

void UsbDevice::raise(std::uint32_t intstat_bits)
{
    intstat_ |= intstat_bits;
    update_irq();
}

void UsbDevice::update_irq()
{
    const bool level = (intstat_ & inten_) != 0;
    // The machine is told only when the level changes, so irq_ has to match what was last sent to
    // it.
    if (level != irq_) {
        irq_ = level;
        machine_.set_irq(block().irq, level);
    }
}

void UsbDevice::device_status_change(std::uint32_t change_bits)
{
    devcmdstat_ |= change_bits;
    raise(DEV_STAT_INT);
}

// --- the endpoint list -----------------------------------------------------------------------

std::uint32_t UsbDevice::list_word_address(unsigned physical, unsigned buffer) const
{
    // Each physical endpoint has two consecutive words. Physical endpoint 3, buffer 1, is at 4 *
    // (2 * 3 + 1) = 28 bytes into the list.
    return eplist_ + 4 * (2 * physical + buffer);
}

unsigned UsbDevice::buffer_in_use(unsigned physical) const
{
    // Endpoint 0 and single-buffered endpoints use the first word. For the others, epinuse_ tells
    // which of the two is next.
    if (physical < 2 || ((epbufcfg_ >> physical) & 1) == 0) return 0;
    return (epinuse_ >> physical) & 1;
}

// Returns a copy of the list word with its address. Changes to it reach the firmware only through
// store or complete.
UsbDevice::Buffer UsbDevice::load(unsigned physical)
{
    Buffer b{list_word_address(physical, buffer_in_use(physical)), 0};
    machine_.read_memory(b.word_address, &b.word, sizeof b.word);
    return b;
}

void UsbDevice::store(const Buffer& b)
{
    machine_.write_memory(b.word_address, &b.word, sizeof b.word);
}

std::uint32_t UsbDevice::buffer_address(std::uint32_t word) const
{
    // The offset field counts 64-byte blocks, so a value of 5 means 0x140 bytes past databuf_.
    return databuf_ + ((word & 0xFFFF) << 6);
}

// The toggle-reset bit takes effect when the controller next serves the buffer; the controller
// clears it then, so that later packets toggle normally.
void UsbDevice::apply_toggle_reset(unsigned physical, Buffer& b)
{
    if ((b.word & EP_RESET) == 0) return;
    // Only the caller's copy of the word loses the reset bit here, so the caller has to store it
    // on every path that follows.
    toggles_[physical] = (b.word & EP_RESET_VALUE) ? usb::Toggle::Data1 : usb::Toggle::Data0;
    b.word &= ~EP_RESET;
}

// Hands a buffer back to the firmware: active bit off, word stored, interrupt raised. A
// double-buffered endpoint also switches to its other word, which the next packet will use.
void UsbDevice::complete(unsigned physical, Buffer& b)
{
    b.word &= ~BUF_ACTIVE;
    store(b);
    if (physical >= 2 && ((epbufcfg_ >> physical) & 1) != 0) epinuse_ ^= 1u << physical;
    raise(1u << physical);
}

void UsbDevice::nak(unsigned physical)
{
    ++stats_.naks;
    // Even physical endpoints are OUT and odd ones IN, with separate enable bits for the control
    // endpoint. The NAK is counted even when its interrupt is off.
    const std::uint32_t enable = physical == 0    ? INTONNAK_CO
                                 : physical == 1  ? INTONNAK_CI
                                 : (physical & 1) ? INTONNAK_AI
                                                  : INTONNAK_AO;
    if ((devcmdstat_ & enable) != 0) raise(1u << physical);
}

// Takes active buffers back from the controller and raises their interrupts. Inactive ones are
// passed over without an interrupt, and epinuse_ stays as it is.
void UsbDevice::skip(std::uint32_t bits)
{
    for (unsigned p = 0; p < kPhysicalEndpoints; ++p) {
        if (((bits >> p) & 1) == 0) continue;
        Buffer b = load(p);
        if ((b.word & BUF_ACTIVE) == 0) continue;
        b.word &= ~BUF_ACTIVE;
        store(b);
        raise(1u << p);
    }
}

// --- the bus ---------------------------------------------------------------------------------

void UsbDevice::note_bus_activity()
{
    in_reset_ = false;
    last_activity_ = machine_.now();
    // One pending check serves any amount of traffic: packets only move last_activity_, and
    // check_idle reschedules itself from there. With packets at 0 and 2 ms, the check at 3 ms
    // finds 1 ms of silence and moves to 5 ms.
    if (!idle_check_)
        idle_check_ =
            machine_.schedule(last_activity_ + machine_.cycles_in_ns(kSuspendAfterMs * 1'000'000),
                              [this] { check_idle(); });
}

// A bus without SOFs or other traffic for 3 ms puts the device into suspend.
void UsbDevice::check_idle()
{
    idle_check_.reset();
    // No new check is scheduled while suspended or detached; the next bus activity starts one.
    if (suspended() || !attached()) return;
    const Cycles limit = machine_.cycles_in_ns(kSuspendAfterMs * 1'000'000);
    if (machine_.now() - last_activity_ >= limit && !in_reset_) {
        devcmdstat_ |= DSUS;
        device_status_change(DSUS_C);
        return;
    }
    // During a bus reset silence does not count as idle, so the check just comes back one full
    // period later.
    const Cycles next = in_reset_ ? machine_.now() + limit : last_activity_ + limit;
    idle_check_ = machine_.schedule(next, [this] { check_idle(); });
}

// Records traffic and, if the device was suspended, ends that with a status interrupt. Also called
// for ordinary traffic, where it only restarts the idle time.
void UsbDevice::resume()
{
    if (!running()) return;
    note_bus_activity();
    if (suspended()) {
        devcmdstat_ &= ~DSUS;
        device_status_change(DSUS_C);
    }
}

// A token on a suspended bus wakes the device, which misses that token: the resume comes in
// an interrupt of its own, before any packet the firmware has to serve.
bool UsbDevice::woken_by_token()
{
    // Has to be read before resume(), which clears the suspend bit.
    const bool was_suspended = suspended();
    resume();
    return was_suspended;
}

void UsbDevice::bus_reset()
{
    if (!running() || !attached()) return;
    ++stats_.bus_resets;
    note_bus_activity();
    // Set after note_bus_activity, which would clear it again.
    in_reset_ = true; // the bus stays in reset, not idle, until the host's next packet
    std::uint32_t change = DRES_C;
    // Tested before the suspend bit is cleared below, so a reset that ends a suspend reports both
    // changes.
    if (suspended()) change |= DSUS_C;
    devcmdstat_ &= ~(DEV_ADDR | SETUP | DSUS);
    toggles_.fill(usb::Toggle::Data0);
    // Double-buffered endpoints start again with their first buffer.
    epinuse_ = 0;
    device_status_change(change);
}

void UsbDevice::start_of_frame(std::uint16_t frame)
{
    if (!running() || !attached()) return;
    resume();
    frame_ = frame & 0x7FF;
    ++stats_.frames;
    raise(FRAME_INT);
}

usb::Handshake UsbDevice::setup(std::uint8_t address, std::uint8_t endpoint,
                                const usb::SetupBytes& packet)
{
    // woken_by_token comes last because it changes state: a token meant for another address must
    // not wake the device through it.
    if (!answers(address) || endpoint != 0 || woken_by_token()) return usb::Handshake::Timeout;
    ++stats_.setups;
    // The second word of physical endpoint 0 points to the SETUP buffer. Its active bit is not
    // tested and the word is not written back, so a SETUP is accepted whatever state endpoint 0 is
    // in.
    Buffer setup_word{list_word_address(0, 1), 0};
    machine_.read_memory(setup_word.word_address, &setup_word.word, sizeof setup_word.word);
    machine_.write_memory(buffer_address(setup_word.word), packet.data(), packet.size());
    devcmdstat_ |= SETUP;
    // The data and status stages that follow a SETUP start with DATA1. The list words are the
    // firmware's: a buffer still armed or stalled on EP0 stays so (the stages are held off
    // until the SETUP is acknowledged, so the firmware can put EP0 in order first).
    toggles_[0] = usb::Toggle::Data1;
    toggles_[1] = usb::Toggle::Data1;
    raise(1u << 0);
    return usb::Handshake::Ack;
}

// Takes one data packet from the host. The order of the tests matters: disabled gives no answer,
// isochronous skips handshake and toggle, a pending SETUP comes before a stall, and a stall before
// an inactive buffer.
usb::Handshake UsbDevice::out(std::uint8_t address, std::uint8_t endpoint, usb::Toggle toggle,
                              std::span<const std::uint8_t> data)
{
    if (!answers(address) || endpoint >= kLogicalEndpoints || woken_by_token())
        return usb::Handshake::Timeout;
    const unsigned p = 2u * endpoint;
    Buffer b = load(p);
    if ((b.word & EP_DISABLED) != 0) return usb::Handshake::Timeout;
    const bool iso = (b.word & EP_ISO_TYPE) != 0;
    if (iso) {
        if ((b.word & BUF_ACTIVE) == 0) {
            ++stats_.iso_dropped;
            return usb::Handshake::None;
        }
        // The count field is the space left, so it falls with each packet; bytes beyond it are
        // dropped.
        const std::uint32_t room = byte_count(b.word);
        const auto n = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(data.size()));
        if (data.size() > room) ++stats_.out_overruns;
        machine_.write_memory(buffer_address(b.word), data.data(), n);
        b.word = with_byte_count(b.word, room - n);
        ++stats_.iso_stored;
        complete(p, b);
        return usb::Handshake::None;
    }
    // The control endpoint holds off its data and status stages until the firmware has
    // acknowledged the SETUP packet.
    if (endpoint == 0 && (devcmdstat_ & SETUP) != 0) {
        nak(p);
        return usb::Handshake::Nak;
    }
    if ((b.word & EP_STALL) != 0) {
        ++stats_.stalls;
        return usb::Handshake::Stall;
    }
    if ((b.word & BUF_ACTIVE) == 0) {
        nak(p);
        return usb::Handshake::Nak;
    }
    apply_toggle_reset(p, b);
    if (toggle != toggles_[p]) { // the host repeats a packet whose ACK it missed
        ++stats_.toggle_repeats;
        // The repeated data is thrown away and the buffer stays active. The word is stored because
        // apply_toggle_reset may have cleared its reset bit.
        store(b);
        return usb::Handshake::Ack;
    }
    const std::uint32_t room = byte_count(b.word);
    const auto n = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(data.size()));
    const bool overrun = data.size() > room;
    if (overrun) ++stats_.out_overruns;
    machine_.write_memory(buffer_address(b.word), data.data(), n);
    ++stats_.packets_out;
    toggles_[p] = usb::flipped(toggles_[p]);
    b.word = with_byte_count(b.word, room - n);
    // A short packet ends the transfer, as does a full buffer. With room for 512 bytes, a 64-byte
    // packet leaves 448 and the buffer stays active; a 20-byte packet after it leaves 428 and
    // completes it. The firmware finds the received length from the count that remains.
    if (overrun || n < kMaxPacket || room - n == 0) {
        complete(p, b);
    } else {
        b.word = with_next_offset(b.word);
        store(b);
    }
    return usb::Handshake::Ack;
}

// Answers an IN token with data from the endpoint's buffer. host_acks tells whether the host
// received the packet, which decides if the transfer moves on.
usb::InAnswer UsbDevice::in(std::uint8_t address, std::uint8_t endpoint, bool host_acks)
{
    usb::InAnswer answer;
    if (!answers(address) || endpoint >= kLogicalEndpoints || woken_by_token()) return answer;
    const unsigned p = 2u * endpoint + 1;
    if (endpoint == 0 && (devcmdstat_ & SETUP) != 0) {
        nak(p);
        answer.handshake = usb::Handshake::Nak;
        return answer;
    }
    Buffer b = load(p);
    if ((b.word & EP_DISABLED) != 0) return answer;
    const bool iso = (b.word & EP_ISO_TYPE) != 0;
    if (!iso && (b.word & EP_STALL) != 0) {
        ++stats_.stalls;
        answer.handshake = usb::Handshake::Stall;
        return answer;
    }
    if ((b.word & BUF_ACTIVE) == 0) {
        if (iso) return answer;
        nak(p);
        answer.handshake = usb::Handshake::Nak;
        return answer;
    }
    apply_toggle_reset(p, b);
    const std::uint32_t count = byte_count(b.word);
    // An isochronous buffer goes out as one packet. Others are split: 100 bytes are sent as 64 and
    // then 36.
    const std::uint32_t n = iso ? count : std::min(count, kMaxPacket);
    answer.data.resize(n);
    machine_.read_memory(buffer_address(b.word), answer.data.data(), n);
    answer.toggle = iso ? usb::Toggle::Data0 : toggles_[p];
    answer.handshake = iso ? usb::Handshake::None : usb::Handshake::Ack;
    ++stats_.packets_in;
    if (!iso && !host_acks) {
        // Count, offset and toggle stay the same, so the next IN token sends the same packet
        // again. Only a served toggle reset is written back.
        store(b);
        return answer;
    }
    if (!iso) toggles_[p] = usb::flipped(toggles_[p]);
    b.word = with_byte_count(b.word, count - n);
    // The buffer completes when its last byte is acknowledged. A count of 64 is done after one
    // packet with no empty packet added; a count of 0 sends an empty packet and completes.
    if (count - n == 0) {
        complete(p, b);
    } else {
        b.word = with_next_offset(b.word);
        store(b);
    }
    return answer;
}

void UsbDevice::describe(Archive& a)
{
    a.section(name());
    a.all(devcmdstat_, eplist_, databuf_, lpm_, epinuse_, epbufcfg_, intstat_, inten_, introuting_,
          frame_, toggles_, irq_, last_activity_, in_reset_, stats_);
    // The pending idle check is passed along with the registers, using the same handler as the
    // schedule calls.
    a.event(machine_, idle_check_, [this] { check_idle(); });
}

} // namespace sim
