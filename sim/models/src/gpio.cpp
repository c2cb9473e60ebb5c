/*
 * Turns register accesses and outside pin input into port state, and keeps a timed log of level
 * changes on one chosen pin. Register writes end in set_out() or set_dir(), apart from the mask,
 * which is stored directly; outside input arrives through apply_input(). Those three finish with
 * note_watched(), which compares the chosen pin with its last seen level and appends to changes_
 * when it differs. New code that alters out_, dir_ or in_ must do the same, or changes go
 * unlogged.
 */
#include "sim/models/gpio.h"

#include "no_register.h"
#include "sim/core/archive.h"

#include <cstdio>

namespace sim {
namespace {

constexpr std::uint32_t kByte = 0x0000; // one byte per pin, 32 pins per port
constexpr std::uint32_t kWord = 0x1000; // one word per pin
constexpr std::uint32_t DIR = 0x2000;
constexpr std::uint32_t MASK = 0x2080;
constexpr std::uint32_t PIN = 0x2100;
constexpr std::uint32_t MPIN = 0x2180;
constexpr std::uint32_t SET = 0x2200;
constexpr std::uint32_t CLR = 0x2280;
constexpr std::uint32_t NOT = 0x2300;

} // namespace

Gpio::Gpio(Machine& machine, const Block& block, unsigned watch_port, unsigned watch_pin)
    : Peripheral(block), machine_(machine), watch_port_(watch_port), watch_pin_(watch_pin)
{
    // Takes the starting level as the baseline, so that note_watched() logs real changes and not
    // the state at construction.
    watched_level_ = level(watch_port_, watch_pin_);
}

bool Gpio::level(unsigned port, unsigned pin) const
{
    return (pins(port) >> pin) & 1u;
}

void Gpio::apply_input(unsigned port, unsigned pin, bool high)
{
    in_.at(port) = high ? in_.at(port) | (1u << pin) : in_.at(port) & ~(1u << pin);
    note_watched();
}

void Gpio::note_watched()
{
    const bool now_level = level(watch_port_, watch_pin_);
    if (now_level != watched_level_) {
        watched_level_ = now_level;
        changes_.push_back(PinChange{machine_.now(), machine_.ns_at(machine_.now()), now_level});
    }
}

void Gpio::set_out(unsigned port, std::uint32_t value)
{
    out_[port] = value;
    note_watched();
}

void Gpio::set_dir(unsigned port, std::uint32_t value)
{
    dir_[port] = value;
    note_watched();
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned width)
{
    // The offset is the pin number itself: 37 gives port 37 / 32 = 1 and pin 37 % 32 = 5.
    if (offset < kByte + 64) {
        return level(offset / 32, offset % 32) ? 1 : 0;
    }
    if (offset >= kWord && offset < kWord + 256) {
        const unsigned index = (offset - kWord) / 4;
        return level(index / 32, index % 32) ? 0xFFFFFFFF : 0;
    }
    // The low seven bits pick the port and the rest pick the register: 0x2204 gives port 4 / 4 = 1
    // and register 0x2200, SET.
    const unsigned port = (offset & 0x7F) / 4;
    if (port < kPorts) {
        switch (offset & ~0x7Fu) {
        case DIR: return dir_[port];
        case MASK: return mask_[port];
        case PIN: return pins(port);
        case MPIN: return pins(port) & ~mask_[port];
        case SET:
        case CLR:
        case NOT: break; // write-only: the latch is read through PIN
        }
    }
    report_no_register(machine_, *this, Access::Read, offset, width, "a readable register");
    return 0;
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned width)
{
    if (offset < kByte + 64) {
        const unsigned port = offset / 32;
        const std::uint32_t bit = 1u << (offset % 32);
        set_out(port, (value & 1) ? out_[port] | bit : out_[port] & ~bit);
        return;
    }
    if (offset >= kWord && offset < kWord + 256) {
        const unsigned index = (offset - kWord) / 4;
        const std::uint32_t bit = 1u << (index % 32);
        // Any nonzero word sets the pin, while byte access looks at bit 0 alone: a value of 2 sets
        // the latch here and clears it there.
        set_out(index / 32, value != 0 ? out_[index / 32] | bit : out_[index / 32] & ~bit);
        return;
    }
    const unsigned port = (offset & 0x7F) / 4;
    if (port < kPorts && width == 4) {
        switch (offset & ~0x7Fu) {
        case DIR: set_dir(port, value); return;
        case MASK: mask_[port] = value; return;
        case PIN: set_out(port, value); return;
        // Pins whose mask bit is 1 keep their latch value: latch 1100, mask 0100 and value 0011
        // give 0100 | 0011 = 0111.
        case MPIN: set_out(port, (out_[port] & mask_[port]) | (value & ~mask_[port])); return;
        case SET: set_out(port, out_[port] | value); return;
        case CLR: set_out(port, out_[port] & ~value); return;
        case NOT: set_out(port, out_[port] ^ value); return;
        }
    }
    report_no_register(machine_, *this, Access::Write, offset, width, "a writable register");
}

void Gpio::describe(Archive& a)
{
    a.section(name());
    a.all(dir_, out_, in_, mask_, watched_level_, changes_);
}

} // namespace sim
