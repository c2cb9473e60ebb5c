// The pin-interrupt block (eight channels, interrupts 0..7) and the two group-interrupt
// blocks (interrupts 8 and 9). No pin is wired to them on this board; tests raise their
// events directly.
#pragma once

#include "sim/core/peripheral.h"

#include <cstdint>

namespace sim {

class Archive;

class PinInterrupts final : public Peripheral {
public:
    enum Register : std::uint32_t {
        ISEL = 0x00,
        IENR = 0x04,
        SIENR = 0x08,
        CIENR = 0x0C,
        IENF = 0x10,
        SIENF = 0x14,
        CIENF = 0x18,
        RISE = 0x1C,
        FALL = 0x20,
        IST = 0x24,
    };

    PinInterrupts(Machine& machine, const Block& block) : Peripheral(block), machine_(machine) {}

    std::uint32_t size() const override { return 0x28; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void describe(Archive& a) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // An edge on channel `n`'s pin (or, in level mode, the level becoming active).
    void edge(unsigned n, bool rising);

private:
    void update_irqs();

    Machine& machine_;
    std::uint32_t isel_ = 0, ienr_ = 0, ienf_ = 0, rise_ = 0, fall_ = 0, ist_ = 0;
};

class GroupInterrupt final : public Peripheral {
public:
    enum Register : std::uint32_t {
        CTRL = 0x00,
        PORT_POL0 = 0x20,
        PORT_POL1 = 0x24,
        PORT_ENA0 = 0x40,
        PORT_ENA1 = 0x44
    };

    GroupInterrupt(Machine& machine, const Block& block) : Peripheral(block), machine_(machine) {}

    std::uint32_t size() const override { return 0x48; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void describe(Archive& a) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // The group's combined input became active.
    void trigger();

private:
    Machine& machine_;
    std::uint32_t ctrl_ = 0;
    std::uint32_t pol_[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    std::uint32_t ena_[2] = {};
};

} // namespace sim
