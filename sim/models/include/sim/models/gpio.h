// The GPIO ports: direction, output latch, SET/CLR/NOT, pin and masked-pin
// registers, byte and word pin registers; every change of one watched pin's level is kept
// with its time.
#pragma once

#include "sim/core/peripheral.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class Archive;

struct PinChange {
    Cycles at = 0;
    std::uint64_t ns = 0;
    bool high = false;
};

class Gpio final : public Peripheral {
public:
    static constexpr unsigned kPorts = 2;

    // `watch_port`/`watch_pin`: the pin whose changes are recorded (the status LED).
    Gpio(Machine& machine, const Block& block, unsigned watch_port, unsigned watch_pin);

    std::uint32_t size() const override { return 0x2400; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void describe(Archive& a) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // Level seen on a pin: the latch when it is an output, else what is applied from outside
    // (pull-ups make an unconnected input read high).
    bool level(unsigned port, unsigned pin) const;
    void apply_input(unsigned port, unsigned pin, bool high);
    std::uint32_t direction(unsigned port) const { return dir_.at(port); }
    std::uint32_t latch(unsigned port) const { return out_.at(port); }
    const std::vector<PinChange>& watched_changes() const { return changes_; }

private:
    std::uint32_t pins(unsigned port) const
    {
        return (out_[port] & dir_[port]) | (in_[port] & ~dir_[port]);
    }
    void set_out(unsigned port, std::uint32_t value);
    void set_dir(unsigned port, std::uint32_t value);
    void note_watched();

    Machine& machine_;
    unsigned watch_port_;
    unsigned watch_pin_;
    std::array<std::uint32_t, kPorts> dir_{};
    std::array<std::uint32_t, kPorts> out_{};
    std::array<std::uint32_t, kPorts> in_{0xFFFFFFFF, 0xFFFFFFFF};
    std::array<std::uint32_t, kPorts> mask_{};
    bool watched_level_ = true;
    std::vector<PinChange> changes_;
};

} // namespace sim
