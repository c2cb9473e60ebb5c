// A Machine for testing one peripheral model alone: a scheduler, a clock the test advances,
// and a record of the interrupt line and the faults reported.
#pragma once

#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace sim::testing {

// Where a test places its model: a model knows only the block it is handed, so any base will
// do. Each test's block lies at kTestBase, with the interrupt line and clock bit the test
// looks at.
inline constexpr std::uint32_t kTestBase = 0x40000000;
constexpr Block test_block(std::string_view name, int irq = -1, int clock_bit = -1)
{
    return Block{name, kTestBase, 0x4000, irq, clock_bit};
}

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
