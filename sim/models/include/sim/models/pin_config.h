// The pin configuration block at 0x40044000: one register per pin, function in bits 2:0.
#pragma once

#include "sim/core/archive.h"
#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>

namespace sim {

class Archive;

class PinConfig final : public Peripheral {
public:
    static constexpr std::uint32_t kPort1 = 0x60; // port 1 registers follow port 0's 24 pins
    static constexpr std::uint32_t kReset = 0x90; // function 0, pull-up, digital mode

    explicit PinConfig(const Block& block) : Peripheral(block) { registers_.fill(kReset); }

    std::uint32_t size() const override { return 0xE0; }
    std::uint32_t read(std::uint32_t offset, unsigned) override
    {
        return registers_.at(offset / 4);
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned) override
    {
        registers_.at(offset / 4) = value & 0xFFFF;
    }

    std::uint32_t pin(unsigned port, unsigned number) const
    {
        return registers_.at(((port == 0 ? 0 : kPort1) + 4 * number) / 4);
    }
    unsigned function(unsigned port, unsigned number) const { return pin(port, number) & 7; }
    void describe(Archive& a) override
    {
        a.section(name());
        a(registers_);
    }

private:
    std::array<std::uint32_t, 0xE0 / 4> registers_{};
};

} // namespace sim
