// GPIO driver and the pin- and group-interrupt handlers against modelled blocks.
#include <gtest/gtest.h>

#include "device.h"
#include "fake_board.h"
#include "gpio.h"

namespace {

// Byte offsets in the pin interrupt block. Bit n of these registers belongs to FLEX_INTn, and a
// set bit in kIsel makes the channel level-sensitive.
constexpr std::uint32_t kIsel = 0x00, kRise = 0x1C, kFall = 0x20, kIst = 0x24;

class Gpio : public ::testing::Test {
protected:
    fake::Board board;
    fake::Gpio& gpio = board.model<fake::Gpio>(GPIO_PORT_BASE);
    fake::Block& pint = board.block(PINT_BASE);
    fake::Block& gint1 = board.block(GINT1_BASE);
};

TEST_F(Gpio, SetDirChangesOnlyItsBit)
{
    gpio.reg(0x000) = 0x00000003;
    // The driver must keep the other bits: 0x03 | 1 << 7 is 0x83, and clearing bit 0 then leaves
    // 0x82. Port 1 has its own word at 0x004.
    GPIOSetDir(PORT0, 7, 1);
    EXPECT_EQ(gpio.reg(0x000), 0x00000083u);
    GPIOSetDir(PORT0, 0, 0);
    EXPECT_EQ(gpio.reg(0x000), 0x00000082u);
    GPIOSetDir(PORT1, 31, 1);
    EXPECT_EQ(gpio.reg(0x004), 0x80000000u);
    EXPECT_EQ(gpio.reg(0x000), 0x00000082u);
}

TEST_F(Gpio, SetBitValueIsOneStoreToSetOrClear)
{
    gpio.out[0] = 0x0000F00F;
    GPIOSetBitValue(PORT0, 7, 1);
    GPIOSetBitValue(PORT0, 7, 0);
    // A nonzero value other than 1 also means high: 5 gives one store of 1 << 2 to 0x204, which is
    // 0x200 + 4 * port.
    GPIOSetBitValue(PORT1, 2, 5);
    std::vector<fake::Write> const expected = {{0x200, 0x80}, {0x280, 0x80}, {0x204, 0x04}};
    EXPECT_EQ(gpio.writes(), expected);
    EXPECT_EQ(gpio.out[0], 0x0000F00Fu) << "other pins of the port unchanged";
}

TEST_F(Gpio, LevelChannelCountsAndLeavesItsRequestSet)
{
    pint.reg(kIsel) = 1u << 3;
    pint.reg(kIst) = 1u << 3;
    // A level request lasts as long as the pin holds its level, so the handler acknowledges
    // nothing and a second entry counts the same request again.
    FLEX_INT3_IRQHandler();
    FLEX_INT3_IRQHandler();
    EXPECT_EQ(flex_int3_counter, 2u);
    EXPECT_EQ(flex_int3_level_counter, 2u);
    EXPECT_EQ(pint.reg(kIst), 1u << 3);
    EXPECT_TRUE(pint.writes().empty());
}

TEST_F(Gpio, EdgeChannelCountsTheRisingEdgeFirst)
{
    pint.reg(kRise) = 1u << 5;
    pint.reg(kFall) = 1u << 5;
    pint.reg(kIst) = 1u << 5;
    // With both edges latched, one entry serves the rising edge alone, so the falling edge is not
    // lost.
    FLEX_INT5_IRQHandler();
    EXPECT_EQ(flex_int5_rising_edge_counter, 1u);
    EXPECT_EQ(flex_int5_falling_edge_counter, 0u);
    EXPECT_EQ(pint.reg(kRise), 0u);
    EXPECT_EQ(pint.reg(kFall), 1u << 5) << "falling edge stays for the next entry";
    EXPECT_EQ(pint.reg(kIst), 0u);

    // The request bit went away with the rising edge, so the test raises it again by hand for the
    // second entry.
    pint.reg(kIst) = 1u << 5;
    FLEX_INT5_IRQHandler();
    EXPECT_EQ(flex_int5_falling_edge_counter, 1u);
    EXPECT_EQ(pint.reg(kFall), 0u);
}

TEST_F(Gpio, ChannelWithoutRequestOnlyCountsTheEntry)
{
    pint.reg(kIst) = 1u << 1; // another channel
    FLEX_INT0_IRQHandler();
    EXPECT_EQ(flex_int0_counter, 1u);
    EXPECT_EQ(flex_int0_level_counter + flex_int0_rising_edge_counter +
                  flex_int0_falling_edge_counter,
              0u);
    EXPECT_TRUE(pint.writes().empty());
}

TEST_F(Gpio, GroupInterruptClassifiesAndClearsPending)
{
    // GINT_CTRL_TRIG selects the level counter. It and the 0x4 bit must survive when the pending
    // flag is cleared.
    gint1.reg(0) = GINT_CTRL_INT | GINT_CTRL_TRIG | 0x4;
    GINT1_IRQHandler();
    EXPECT_EQ(gint1_level_counter, 1u);
    EXPECT_EQ(gint1.reg(0), GINT_CTRL_TRIG | 0x4u);

    gint1.reg(0) = GINT_CTRL_INT;
    GINT1_IRQHandler();
    EXPECT_EQ(gint1_edge_counter, 1u);
    GINT1_IRQHandler(); // nothing pending
    // Three entries: one level, one edge and one with nothing pending, which raises no other
    // counter.
    EXPECT_EQ(gint1_counter, 3u);
    EXPECT_EQ(gint1_edge_counter, 1u);
}

} // namespace
