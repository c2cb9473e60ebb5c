// Contract between the virtual board and its peripheral models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

class Archive;

// Core clock cycles since reset: the board's only notion of time.
using Cycles = std::uint64_t;

// What the board offers to every peripheral model.
class Machine {
public:
    virtual ~Machine() = default;

    virtual Cycles now() const = 0;
    // Current core clock in Hz, as the clock registers select it.
    virtual std::uint32_t core_hz() const = 0;

    // Simulated time in nanoseconds at cycle `at`, and the cycle at which `ns` is reached, both
    // following every change of the core clock. The defaults assume the current clock throughout.
    virtual std::uint64_t ns_at(Cycles at) const
    {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(at) * 1'000'000'000u /
                                          core_hz());
    }
    virtual Cycles cycle_at_ns(std::uint64_t ns) const
    {
        return static_cast<Cycles>((static_cast<unsigned __int128>(ns) * core_hz() + 999'999'999u) /
                                   1'000'000'000u);
    }
    // Cycles that `ns` nanoseconds take at the current core clock (at least 1).
    Cycles cycles_in_ns(std::uint64_t ns) const
    {
        const Cycles c =
            static_cast<Cycles>(static_cast<unsigned __int128>(ns) * core_hz() / 1'000'000'000u);
        return c == 0 ? 1 : c;
    }
    // The USB controller's 48 MHz clock as the clock registers produce it (0 while it is off).
    virtual std::uint32_t usb_clock_hz() const { return 48'000'000; }

    // Runs `event` once the virtual clock reaches `at` (never earlier, never in the past).
    using EventId = std::uint64_t;
    virtual EventId schedule(Cycles at, std::function<void()> event) = 0;
    virtual void cancel(EventId id) = 0;

    // An action a model arms again and again (a timer's next match). The model owns it and keeps
    // it in place; a machine may register it once, so that arming builds no callable each time.
    struct Alarm {
        explicit Alarm(std::function<void()> action) : fire(std::move(action)) {}
        Alarm(const Alarm&) = delete;
        Alarm& operator=(const Alarm&) = delete;
        std::function<void()> fire;
        EventId armed = 0;        // 0 while not armed
        std::uint32_t slot = ~0u; // the machine's record of it, if it keeps one
    };
    // Runs `alarm.fire` once the clock reaches `at`; an earlier arming is dropped.
    virtual void arm(Alarm& alarm, Cycles at)
    {
        disarm(alarm);
        alarm.armed = schedule(at, [&alarm] {
            alarm.armed = 0;
            alarm.fire();
        });
    }
    virtual void disarm(Alarm& alarm)
    {
        if (alarm.armed != 0) {
            cancel(alarm.armed);
            alarm.armed = 0;
        }
    }

    // Snapshots: when a pending event is due (nullopt: not pending), and events and alarms put
    // back with the ids they had, so that events due at the same cycle keep their order.
    virtual std::optional<Cycles> due(EventId) const { throw no_snapshots(); }
    virtual void restore_event(Cycles, EventId, std::function<void()>) { throw no_snapshots(); }
    virtual void restore_alarm(Alarm&, Cycles, EventId) { throw no_snapshots(); }

    // Level of an interrupt request line into the interrupt controller (0..31).
    virtual void set_irq(int irq, bool asserted) = 0;

    // Plain memory as the bus masters see it (used by the USB controller for USB RAM).
    virtual void read_memory(std::uint32_t address, void* data, std::size_t size) = 0;
    virtual void write_memory(std::uint32_t address, const void* data, std::size_t size) = 0;

    // True while bit `bit` of SYSAHBCLKCTRL is set (the block's clock is on).
    virtual bool ahb_clock_enabled(unsigned bit) const = 0;

    // A misuse of the hardware by the firmware, reported with the PC of the access.
    virtual void report_fault(std::string message) = 0;

private:
    static std::logic_error no_snapshots()
    {
        return std::logic_error("this machine keeps no snapshots");
    }
};

// One entry of the board's memory map: where a block sits, the address space it decodes, its
// interrupt line and its SYSAHBCLKCTRL bit (-1: none).
struct Block {
    std::string_view name;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    int irq = -1;
    int clock_bit = -1;
};

// A memory-mapped register block, placed where its memory-map entry says.
class Peripheral {
public:
    explicit Peripheral(const Block& block) : block_(block) {}
    virtual ~Peripheral() = default;
    const Block& block() const { return block_; }
    std::string_view name() const { return block_.name; }
    std::uint32_t base() const { return block_.base; }
    // Bytes of registers from base(); the rest of the block's space is no register.
    virtual std::uint32_t size() const = 0;
    // Offsets are relative to base(); width is 1, 2 or 4 bytes.
    virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
    // Everything the block keeps, in one description for saving and loading (see archive.h).
    virtual void describe(Archive& a) = 0;

private:
    Block block_;
};

} // namespace sim
