// A Machine for testing one peripheral model alone: a scheduler, a clock the test advances,
// and a record of the interrupt line and the faults reported.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

#include <algorithm>
#include <string>
#include <vector>

namespace sim::testing {

// Where the tests place the models: a model knows only the block it is handed. The microcontroller's
// own addresses, so that messages read as on the board.
// clang-format off
inline constexpr Block kUsbRam             {"USB RAM",                0x20004000, 0x0800,  -1,  27};
inline constexpr Block kUart               {"UART",                   0x40008000, 0x4000,  21,  12};
inline constexpr Block kTimer0             {"16-bit counter/timer 0", 0x4000C000, 0x4000,  16,   7};
inline constexpr Block kSystemControl      {"system control",         0x40048000, 0x4000,  -1,  -1};
inline constexpr Block kUsb                {"USB",                    0x40080000, 0x4000,  22,  14};
inline constexpr Block kGpio               {"GPIO",                   0x50000000, 0x4000,  -1,   6};
inline constexpr Block kSystemControlSpace {"System Control Space",   0xE000E000, 0x1000,  -1,  -1};
// clang-format on

class FakeMachine final : public Machine {
public:
    Cycles now() const override { return now_; }
    std::uint32_t core_hz() const override { return 48'000'000; }
    EventId schedule(Cycles at, std::function<void()> event) override
    {
        return scheduler_.schedule(at, std::move(event));
    }
    void cancel(EventId id) override { scheduler_.cancel(id); }
    void set_irq(int, bool asserted) override { irq = asserted; }
    void read_memory(std::uint32_t, void*, std::size_t) override {}
    void write_memory(std::uint32_t, const void*, std::size_t) override {}
    bool ahb_clock_enabled(unsigned) const override { return true; }
    void report_fault(std::string message) override { faults.push_back(std::move(message)); }

    void advance_ns(std::uint64_t ns)
    {
        const Cycles end = now_ + cycles_in_ns(ns);
        while (scheduler_.next_due() <= end) {
            now_ = std::max(now_, scheduler_.next_due());
            scheduler_.run_one(now_);
        }
        now_ = end;
    }

    bool irq = false;
    std::vector<std::string> faults;

private:
    Scheduler scheduler_;
    Cycles now_ = 0;
};

} // namespace sim::testing
