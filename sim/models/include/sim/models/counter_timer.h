// A 16-bit counter/timer: prescaler, counter, four match registers with interrupt, reset and
// stop on match, and the interrupt register (write 1 to clear). The counter advances once per
// (PR + 1) core cycles while enabled; matches are scheduled, never polled.
#pragma once

#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

class Archive;

class CounterTimer final : public Peripheral {
public:
    enum Register : std::uint32_t {
        IR = 0x00,
        TCR = 0x04,
        TC = 0x08,
        PR = 0x0C,
        PC = 0x10,
        MCR = 0x14,
        MR0 = 0x18,
        MR1 = 0x1C,
        MR2 = 0x20,
        MR3 = 0x24,
        CCR = 0x28,
        CR0 = 0x2C,
        EMR = 0x3C,
        CTCR = 0x70,
        PWMC = 0x74,
    };

    CounterTimer(Machine& machine, const Block& block);

    std::uint32_t size() const override { return 0x78; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
    void describe(Archive& a) override;

    std::uint64_t matches(unsigned n) const { return match_counts_.at(n); }
    bool running() const { return (tcr_ & 3) == 1; }

private:
    // Brings tc_/pc_ up to the present (no match lies between the last event and now).
    void catch_up();
    void reschedule();
    void on_match();
    void update_irq();

    Machine& machine_;
    std::uint32_t ir_ = 0;
    std::uint32_t tcr_ = 0;
    std::uint32_t tc_ = 0;
    std::uint32_t pr_ = 0;
    std::uint32_t pc_ = 0;
    std::uint32_t mcr_ = 0;
    unsigned acting_ = 0; // match registers with an action in MCR, one bit each
    std::array<std::uint32_t, 4> mr_{};
    std::uint32_t ccr_ = 0;
    std::uint32_t emr_ = 0;
    std::uint32_t ctcr_ = 0;
    std::uint32_t pwmc_ = 0;
    Cycles synced_at_ = 0;              // cycle at which tc_/pc_ hold
    std::optional<std::uint32_t> held_; // the match value shown until synced_at_ after a reset
    Machine::Alarm match_{[this] { on_match(); }};
    Cycles event_at_ = 0;
    std::array<std::uint64_t, 4> match_counts_{};
};

} // namespace sim
