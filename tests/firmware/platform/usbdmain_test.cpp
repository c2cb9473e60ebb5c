// Main loop start-up and first frame, the playout timer and the LED blinker, with the USB
// stack and the transform replaced by recording fakes.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

#include "cdcuser.h"
#include "device.h"
#include "fake_board.h"
#include "fct.h"
#include "usbcore.h"
#include "usbdmain.h"
#include "usbhw.h"

// Declared outside the unnamed namespace, because inside it the name would denote a different
// function with internal linkage.
int usbdmain_main(); // main of usbdmain, renamed for this test

namespace {

constexpr std::uint32_t kLedMask = 1u << LED_PIN;
constexpr std::uint32_t kIr = 0x00, kTcr = 0x04, kMcr = 0x14, kMr0 = 0x18;

struct Stop {}; // thrown by a fake to leave main's endless loop

// What the fakes saw: calls in order, the transform's input, and the first endpoint write with the
// flag's value at that moment.
struct Recorder {
    std::vector<std::string> calls;
    std::array<std::int32_t, 64> fct_input{};
    std::vector<std::uint8_t> written;
    std::uint32_t written_ep = 0;
    // Starts at a value that is neither 0 nor 1, so a write that never happened cannot pass for a
    // cleared flag.
    std::uint16_t dep_in_empty_at_write = 0xFFFF;
};
// The fakes are free functions with fixed signatures, so they reach the current test's record
// through this pointer. They use it unchecked, so it must be set while firmware code runs.
Recorder* recorder = nullptr;

} // namespace

extern "C" {
volatile int count;
volatile uint8_t USB_Configuration;
volatile uint16_t CDC_DepInEmpty;

void CDC_Init(void)
{
    recorder->calls.push_back("CDC_Init");
}
void USB_Init(void)
{
    recorder->calls.push_back("USB_Init");
}
void USB_Connect(uint32_t con)
{
    recorder->calls.push_back("USB_Connect(" + std::to_string(con) + ")");
}

// The first frame ends the run. Everything is recorded before the throw, and the data is copied
// because the buffer belongs to the caller.
uint32_t USB_WriteEP(uint32_t EPNum, const uint8_t* pData, uint32_t cnt)
{
    recorder->written_ep = EPNum;
    recorder->written.assign(pData, pData + cnt);
    recorder->dep_in_empty_at_write = CDC_DepInEmpty;
    throw Stop{};
}

// Identity transform: the frame then shows the copied samples themselves.
void FCT_fixed(const int32_t* x, int32_t* y)
{
    recorder->calls.push_back("FCT_fixed");
    for (int i = 0; i < 64; i++) {
        recorder->fct_input[static_cast<std::size_t>(i)] = x[i];
        y[i] = x[i];
    }
}
}

namespace {

class Platform : public ::testing::Test {
protected:
    // The firmware's state lives in globals that outlast a test, so each test starts by putting it
    // back to zero.
    void SetUp() override
    {
        recorder = &rec;
        DataIn = 0;
        DataOut = 0;
        DataRun = 0;
        warn_bit = 0;
        led_count = 0;
        led_status = 0;
    }
    // The record is a member and dies with the fixture, so the pointer must not outlive it.
    void TearDown() override { recorder = nullptr; }

    Recorder rec;
    fake::Board board;
    fake::Gpio& gpio = board.model<fake::Gpio>(GPIO_PORT_BASE);
    fake::Block& syscon = board.block(SYSCON_BASE);
    fake::Block& timer0 = board.block(TMR16B0_BASE);
    fake::Block& timer1 = board.block(TMR16B1_BASE);
    fake::Nvic& nvic = board.model<fake::Nvic>(NVIC_BASE);
};

TEST_F(Platform, StartUpWaitsForConfigurationThenSendsTheOldestSamples)
{
    // Clock registers as SystemInit leaves them.
    syscon.reg(0x070) = 3;
    syscon.reg(0x040) = 1;
    syscon.reg(0x008) = 0x23;
    syscon.reg(0x078) = 1;
    syscon.reg(0x080) = 0x485F;
    // Starts at zero so that the 48000000 checked later must have been set during start-up.
    SystemCoreClock = 0;

    for (int i = 0; i < B_S; i++) {
        // Slot 0 holds -32000 and slot 255 holds 31750. The values all differ and fit in 16 bits,
        // so a sample taken from the wrong slot shows up.
        DataBuf[i] = static_cast<std::int16_t>(i * 250 - 32000);
    }
    // DataIn is the slot written next, so slot 224 is the oldest. The 64 samples run from slot 224
    // to 255 and go on from 0 to 31, which exercises the wrap.
    DataIn = 224;
    count = 0;
    CDC_DepInEmpty = 1;
    USB_Configuration = 0;

    // The host configures the device after the LED pin has been driven high three times.
    int high_writes = 0;
    std::vector<std::uint32_t> warn_seen;
    // The hook runs inside main's own register stores and is what ends the wait for configuration;
    // without it that loop would not finish. It also samples warn_bit while main is still waiting.
    gpio.on_write = [&](std::uint32_t offset, std::uint32_t value) {
        if (offset == 0x200 && value == kLedMask && ++high_writes == 3) {
            warn_seen.push_back(static_cast<std::uint32_t>(warn_bit));
            USB_Configuration = 1;
        }
    };

    EXPECT_THROW(usbdmain_main(), Stop);

    EXPECT_EQ(SystemCoreClock, 48000000u);
    EXPECT_EQ(syscon.reg(0x080), 0x485Fu | 0x21C0u);
    EXPECT_EQ(gpio.reg(0x000), kLedMask) << "LED pin is an output";
    for (fake::Block* t : {&timer0, &timer1}) {
        // The match at 1499 gives a period of 1500 counts, or 32000 interrupts a second at 48 MHz.
        // Control value 3 interrupts and resets on match. The timer is started last, when the rest
        // is in place.
        std::vector<fake::Write> const setup = {{kMr0, 1499}, {kMcr, 3}, {kTcr, 1}};
        EXPECT_EQ(t->writes(), setup);
    }
    // An exact comparison, so an additional enabled interrupt would fail too.
    EXPECT_EQ(nvic.enabled, (1u << TIMER_16_0_IRQn) | (1u << TIMER_16_1_IRQn));
    std::vector<std::string> const calls = {"CDC_Init", "USB_Init", "USB_Connect(1)", "FCT_fixed"};
    EXPECT_EQ(rec.calls, calls);

    ASSERT_FALSE(gpio.writes().empty());
    EXPECT_EQ(gpio.writes_to(0x280), (std::vector<fake::Write>{{0x280, kLedMask}}))
        << "LED low once at start";
    EXPECT_EQ(high_writes, 3) << "LED held high on every pass of the wait";
    EXPECT_EQ(warn_seen, (std::vector<std::uint32_t>{1u}));
    // The flag is down again once the wait is over, which lets the LED timer blink.
    EXPECT_EQ(warn_bit, 0u);

    for (int i = 0; i < 64; i++) {
        int const slot = (224 + i) % B_S;
        EXPECT_EQ(rec.fct_input[static_cast<std::size_t>(i)], DataBuf[slot]) << "sample " << i;
    }
    // Two words of all ones lead the frame. Each goes out as one byte, so the packet has 2 + 64 =
    // 66 bytes.
    EXPECT_EQ(FFTBuf[0], 0xFFFF);
    EXPECT_EQ(FFTBuf[1], 0xFFFF);

    // Endpoint 3 with the direction bit 0x80 for IN.
    EXPECT_EQ(rec.written_ep, 0x83u);
    ASSERT_EQ(rec.written.size(), 66u);
    EXPECT_EQ(rec.written[0], 0xFF);
    EXPECT_EQ(rec.written[1], 0xFF);
    for (int i = 0; i < 64; i++) {
        int const slot = (224 + i) % B_S;
        // A sample is sent as its high byte: slot 224 holds 24000, which is 0x5DC0, and goes out
        // as 0x5D.
        EXPECT_EQ(rec.written[static_cast<std::size_t>(2 + i)],
                  static_cast<std::uint8_t>(DataBuf[slot] >> 8));
    }
    // Clearing it after the write could wipe out a completion reported in between.
    EXPECT_EQ(rec.dep_in_empty_at_write, 0u) << "the flag is cleared before the write";
}

struct FillCase {
    const char* name;
    std::uint16_t in, out;
    std::uint8_t run;
    std::uint16_t expected_out;
};

void PrintTo(FillCase const& c, std::ostream* os)
{
    *os << c.name;
}

class PlayoutTimer : public Platform, public ::testing::WithParamInterface<FillCase> {};

// The fill level is (DataIn - DataOut) modulo 256. Up to 32 the output holds; above that it moves
// on by one, except at exactly 224, where it moves by two.
TEST_P(PlayoutTimer, StepsByTheFillLevel)
{
    FillCase const& c = GetParam();
    DataIn = c.in;
    DataOut = c.out;
    DataRun = c.run;
    TIMER16_0_IRQHandler();
    EXPECT_EQ(DataOut, c.expected_out);
    EXPECT_EQ(DataIn, c.in);
    // The flag is cleared even when the output holds or playout is stopped; otherwise the
    // interrupt would fire again at once.
    EXPECT_EQ(timer0.writes(), (std::vector<fake::Write>{{kIr, 1}})) << "match flag cleared";
}

// Level255Steps has 95 - 96 = -1, which is 255 modulo 256. Out255AtLevel224WrapsTo1 has 223 - 255
// = -32, which is 224, so it steps twice: 255 + 2 = 257 wraps to 1.
INSTANTIATE_TEST_SUITE_P(FillLevels, PlayoutTimer,
                         ::testing::Values(FillCase{"Level32Holds", 64, 32, 1, 32},
                                           FillCase{"Level33Steps", 64, 31, 1, 32},
                                           FillCase{"Level0Holds", 96, 96, 1, 96},
                                           FillCase{"Level224StepsTwice", 0, 32, 1, 34},
                                           FillCase{"Level225Steps", 0, 31, 1, 32},
                                           FillCase{"Level255Steps", 95, 96, 1, 97},
                                           FillCase{"Out255WrapsTo0", 128, 255, 1, 0},
                                           FillCase{"Out255AtLevel224WrapsTo1", 223, 255, 1, 1},
                                           FillCase{"StoppedHolds", 0, 100, 0, 100}),
                         [](const ::testing::TestParamInfo<FillCase>& p) {
                             return std::string(p.param.name);
                         });

class LedBlinker : public Platform {
protected:
    // Runs n LED timer interrupts; returns the interrupt numbers (1-based) at which the pin
    // changed, with the level written.
    std::vector<std::pair<int, bool>> run(int n)
    {
        std::vector<std::pair<int, bool>> changes;
        for (int i = 1; i <= n; i++) {
            // Emptying the log before each interrupt ties every recorded store to interrupt i.
            gpio.clear_writes();
            TIMER16_1_IRQHandler();
            for (fake::Write const& w : gpio.writes()) {
                EXPECT_EQ(w.value, kLedMask);
                // Offset 0x200 is the set register, so true means driven high.
                changes.emplace_back(i, w.offset == 0x200);
            }
        }
        return changes;
    }
};

// The count must exceed 10000 before the pin changes, hence 10001 interrupts from zero. The count
// then restarts, so the changes are evenly spaced.
TEST_F(LedBlinker, ChangesAtEvery10001stInterruptStartingLow)
{
    auto const changes = run(3 * 10001);
    std::vector<std::pair<int, bool>> const expected = {
        {10001, false}, {20002, true}, {30003, false}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(timer1.writes_to(kIr).size(), static_cast<std::size_t>(3 * 10001))
        << "flag cleared every time";
}

TEST_F(LedBlinker, LongWaitStaysBoundedAndTheFirstChangeFollowsAtOnce)
{
    warn_bit = 1;
    EXPECT_TRUE(run(200000).empty()) << "no change while waiting";
    // Together the two bounds pin the count at exactly 10001, just past the limit.
    EXPECT_GT(led_count, 10000);
    EXPECT_LE(led_count, 10001) << "the count stops instead of running towards overflow";

    warn_bit = 0;
    // The count is already past the limit, so interrupt 1 changes the pin; the next change comes a
    // full 10001 interrupts later, at 10002.
    auto const changes = run(10002);
    std::vector<std::pair<int, bool>> const expected = {{1, false}, {10002, true}};
    EXPECT_EQ(changes, expected);
}

TEST_F(LedBlinker, ShortWaitCountsTowardsTheFirstChange)
{
    warn_bit = 1;
    EXPECT_TRUE(run(4000).empty());
    warn_bit = 0;
    // 4000 interrupts counted during the wait and 6001 after it make 10001.
    auto const changes = run(6001);
    std::vector<std::pair<int, bool>> const expected = {{6001, false}};
    EXPECT_EQ(changes, expected) << "first change 10001 interrupts after start-up";
}

TEST_F(LedBlinker, CountAtTheTopOfItsRangeCannotWrap)
{
    warn_bit = 1;
    // One more increment would be signed overflow, which is undefined behaviour, so the handler
    // must check the limit before it counts.
    led_count = INT_MAX;
    run(5);
    EXPECT_EQ(led_count, INT_MAX);
    warn_bit = 0;
    EXPECT_EQ(run(1).size(), 1u);
    // The change that follows the wait restarts the count, even from the top of the range.
    EXPECT_EQ(led_count, 0);
}

} // namespace
