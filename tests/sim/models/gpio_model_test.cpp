// The GPIO model on its own: its write-only registers.
#include "fake_machine.h"
#include "sim/models/gpio.h"

#include <gtest/gtest.h>

namespace {

using sim::testing::FakeMachine;

class GpioModel : public ::testing::Test {
protected:
    FakeMachine machine;
    sim::Gpio gpio{machine, sim::testing::test_block("GPIO"), 0, 7};
};

TEST_F(GpioModel, SetAndClearDriveOnlyTheOneBitsAndCannotBeRead)
{
    gpio.write(0x2000, 0x83, 4);
    gpio.write(0x2200, 0x81, 4);
    // The set left 0x81 in the latch; this takes back bit 7 alone, leaving 0x01, and its zero bits
    // keep bit 0 up.
    gpio.write(0x2280, 0x80, 4);
    EXPECT_EQ(gpio.latch(0), 0x01u);
    EXPECT_EQ(gpio.read(0x2000, 4), 0x83u);
    EXPECT_TRUE(machine.faults.empty());
    for (const std::uint32_t write_only : {0x2200u, 0x2280u, 0x2204u}) {
        // Faults pile up in the machine, so without this the second offset would count two.
        machine.faults.clear();
        gpio.read(write_only, 4);
        EXPECT_EQ(machine.faults.size(), 1u) << std::hex << write_only;
    }
}

} // namespace
