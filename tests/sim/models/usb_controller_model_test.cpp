// The USB device controller model alone, driven through its registers and list words as the
// register tables describe them, for the parts the firmware does not exercise on its own
// (double buffering, NAK interrupts, lost ACKs, misuse reports).
#include "fake_machine.h"
#include "sim/models/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace korvana_test {
namespace {

using namespace sim::usb;
using sim::UsbDevice;
using Bytes = std::vector<std::uint8_t>;

// USB RAM and the few board services the controller uses; time stands still.
class FakeMachine final : public sim::Machine {
public:
    sim::Cycles now() const override { return 0; }
    std::uint32_t core_hz() const override { return 48'000'000; }
    // Hands out a new id and drops the callback, so nothing the controller schedules ever runs;
    // the tests call it directly instead.
    EventId schedule(sim::Cycles, std::function<void()>) override { return ++events; }
    void cancel(EventId) override {}
    void set_irq(int irq, bool asserted) override { irq_line[irq] = asserted; }
    void read_memory(std::uint32_t address, void* data, std::size_t size) override
    {
        // Addresses count from kRam: 0x20004000 is ram[0], and the range must lie within the 0x800
        // bytes held here.
        std::memcpy(data, ram.data() + (address - kRam), size);
    }
    void write_memory(std::uint32_t address, const void* data, std::size_t size) override
    {
        std::memcpy(ram.data() + (address - kRam), data, size);
    }
    bool ahb_clock_enabled(unsigned bit) const override
    {
        // With clocks_on false these two clocks read as off and the others stay on. Bit 14 is the
        // one the fixture gives the USB block.
        return clocks_on || (bit != 14 && bit != 27);
    }
    void report_fault(std::string message) override { faults.push_back(std::move(message)); }

    static constexpr std::uint32_t kRam = 0x20004000;
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x800);
    std::map<int, bool> irq_line;
    std::vector<std::string> faults;
    bool clocks_on = true;
    EventId events = 0;
};

// The test plays both sides: as firmware it writes registers and list words in the fake RAM, as
// host it calls setup(), in() and out(), then checks handshakes, list words and interrupt flags.
// SetUp() leaves the device enabled and connected at address 9 with its interrupts on. The
// endpoint list begins at the start of the RAM, so word n lies at byte 4 * n.
class ControllerModel : public ::testing::Test {
protected:
    static constexpr std::uint32_t kList = 0x20004000;
    static constexpr std::uint32_t kAddress = 9;

    void SetUp() override
    {
        usb.write(UsbDevice::EPLISTSTART, kList, 4);
        usb.write(UsbDevice::DATABUFSTART, 0x20000000, 4);
        usb.write(UsbDevice::INTEN, 0xC00003FF, 4);
        usb.write(UsbDevice::DEVCMDSTAT, UsbDevice::DEV_EN | UsbDevice::DCON | kAddress, 4);
    }
    std::uint32_t word(unsigned index) const
    {
        std::uint32_t w;
        std::memcpy(&w, m.ram.data() + 4 * index, 4);
        return w;
    }
    void set_word(unsigned index, std::uint32_t w) { std::memcpy(m.ram.data() + 4 * index, &w, 4); }
    // A list word for a buffer at 0x20004000 + 64 * `unit` holding `count` bytes.
    static std::uint32_t armed(std::uint32_t unit, std::uint32_t count,
                               std::uint32_t flags = UsbDevice::BUF_ACTIVE)
    {
        // The low bits give the buffer address in units of 64 bytes from DATABUFSTART: for unit
        // 0x12, 0x112 * 64 = 0x4480, so the buffer is at 0x20004480, byte 0x480 of ram. The byte
        // count starts at bit 16.
        return flags | count << 16 | (0x100 + unit);
    }
    Bytes buffer(std::uint32_t unit, std::size_t n) const
    {
        // The list lies in the same RAM, so units must be chosen clear of the words in use.
        return Bytes(m.ram.begin() + 64 * long(unit), m.ram.begin() + 64 * long(unit) + long(n));
    }
    std::uint32_t reg(std::uint32_t offset) { return usb.read(offset, 4); }

    FakeMachine m;
    UsbDevice usb{
        m, sim::testing::test_block("USB", 22, 14), {"USB RAM", FakeMachine::kRam, 0x800}};
};

TEST_F(ControllerModel, RegistersClearWhatIsWrittenAsOneAndReportMisuse)
{
    usb.write(UsbDevice::INTSETSTAT, 0x40000005, 4);
    EXPECT_TRUE(m.irq_line[22]);
    // Writing a one clears that flag only: 0x40000005 becomes 0x40000004.
    usb.write(UsbDevice::INTSTAT, 0x00000001, 4);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 0x40000004u);
    // Flags 2 and 30 are still set but no longer enabled, so the line has to drop without any flag
    // being cleared.
    usb.write(UsbDevice::INTEN, 0x00000001, 4);
    EXPECT_FALSE(m.irq_line[22]) << "flags that are not enabled raise the line";
    usb.write(UsbDevice::INTSTAT, 0xFFFFFFFF, 4);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 0u);

    usb.bus_reset();
    // The reset also puts the device address back to 0, so the 9 from SetUp() is gone.
    EXPECT_EQ(reg(UsbDevice::DEVCMDSTAT) & (UsbDevice::DRES_C | UsbDevice::DEV_ADDR),
              UsbDevice::DRES_C);
    usb.write(UsbDevice::DEVCMDSTAT, reg(UsbDevice::DEVCMDSTAT) | UsbDevice::DSUS,
              4); // read-modify-write
    EXPECT_EQ(reg(UsbDevice::DEVCMDSTAT) & (UsbDevice::DRES_C | UsbDevice::DSUS), 0u)
        << "a read-modify-write clears the change flag it read; suspend is read-only";
    EXPECT_EQ(reg(UsbDevice::EPLISTSTART), kList);
    EXPECT_TRUE(m.faults.empty());

    // Four kinds of misuse, one fault each: an unknown register, a write to a read-only one, a
    // one-byte access, and an access with the clocks off.
    usb.read(0x30, 4);
    usb.write(UsbDevice::INFO, 0, 4);
    usb.write(UsbDevice::INTEN, 0, 1);
    m.clocks_on = false;
    usb.read(UsbDevice::DEVCMDSTAT, 4);
    EXPECT_EQ(m.faults.size(), 4u);
}

TEST_F(ControllerModel, AnInBufferLongerThanAPacketGoesAsSeveralFromOneRun)
{
    for (unsigned i = 0; i < 66; ++i)
        m.ram[64 * 0x12 + i] = static_cast<std::uint8_t>(i);
    // Each endpoint number has four list words, OUT first and IN two further on: 4 * 3 + 2 = 14.
    // Its interrupt flag is bit 2 * 3 + 1 = 7.
    set_word(14, armed(0x12, 66));                 // endpoint 0x83
    const auto first = usb.in(kAddress, 3, false); // the host's ACK is lost
    // Without the ACK the controller must neither move on in the buffer nor flip the toggle, so
    // the same 64 bytes go out again as Data0. Only then do the remaining two follow as Data1.
    const auto again = usb.in(kAddress, 3);
    const auto second = usb.in(kAddress, 3);
    EXPECT_EQ(first.data, again.data);
    EXPECT_EQ(first.toggle, again.toggle);
    EXPECT_EQ(again.data, buffer(0x12, 64));
    EXPECT_EQ(second.data, (Bytes{64, 65}));
    EXPECT_EQ(again.toggle, Toggle::Data0);
    EXPECT_EQ(second.toggle, Toggle::Data1);
    // The count has run down, 66 - 64 - 2 = 0, and the buffer is handed back.
    EXPECT_EQ(word(14) & (UsbDevice::BUF_ACTIVE | 0x3FF0000u), 0u);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 1u << 7) << "one completion for the whole run";
    EXPECT_EQ(usb.in(kAddress, 3).handshake, Handshake::Nak);

    set_word(14, armed(0x12, 0));
    EXPECT_EQ(usb.in(kAddress, 3).toggle, Toggle::Data0);
    // The previous packet was Data0, so this one would be Data1; EP_RESET brings it back to Data0
    // and is cleared once applied.
    set_word(14, armed(0x12, 0, UsbDevice::BUF_ACTIVE | UsbDevice::EP_RESET));
    const auto zero = usb.in(kAddress, 3);
    EXPECT_TRUE(zero.data.empty());
    EXPECT_EQ(zero.toggle, Toggle::Data0) << "toggle reset not applied";
    EXPECT_EQ(word(14) & UsbDevice::EP_RESET, 0u) << "toggle reset left set";
    // The stall bit wins over an active buffer, and so does the disabled bit below, which leaves
    // the host without an answer.
    set_word(14, armed(0x12, 4, UsbDevice::BUF_ACTIVE | UsbDevice::EP_STALL));
    EXPECT_EQ(usb.in(kAddress, 3).handshake, Handshake::Stall);
    set_word(14, armed(0x12, 4, UsbDevice::BUF_ACTIVE | UsbDevice::EP_DISABLED));
    EXPECT_EQ(usb.in(kAddress, 3).handshake, Handshake::Timeout);
    EXPECT_EQ(usb.in(kAddress + 1, 3).handshake, Handshake::Timeout) << "answered another address";
}

TEST_F(ControllerModel, OutPacketsCountTheRoomDownAndRepeatsAreIgnored)
{
    set_word(12, armed(0x10, 64)); // endpoint 0x03
    EXPECT_EQ(usb.out(kAddress, 3, Toggle::Data0, Bytes(64, 0xAA)), Handshake::Ack);
    EXPECT_EQ(word(12) & UsbDevice::BUF_ACTIVE, 0u);
    // The first packet filled all 64 bytes and ended the buffer, so it is armed anew. The
    // controller now expects Data1, which makes another Data0 a repeat.
    set_word(12, armed(0x10, 64));
    EXPECT_EQ(usb.out(kAddress, 3, Toggle::Data0, Bytes(5, 0xBB)), Handshake::Ack)
        << "a repeat is acknowledged";
    EXPECT_NE(word(12) & UsbDevice::BUF_ACTIVE, 0u) << "a repeat was taken as new data";
    EXPECT_EQ(usb.out(kAddress, 3, Toggle::Data1, Bytes(10, 0xCC)), Handshake::Ack);
    // The count is what remains free, 64 - 10 = 54, and a short packet ends the buffer.
    EXPECT_EQ(word(12) >> 16 & 0x3FF, 54u);
    EXPECT_EQ(buffer(0x10, 10), Bytes(10, 0xCC));

    set_word(4, armed(0x08, 64, UsbDevice::BUF_ACTIVE | UsbDevice::EP_ISO_TYPE)); // endpoint 0x01
    EXPECT_EQ(usb.out(kAddress, 1, Toggle::Data0, Bytes(64, 1)), Handshake::None);
    // Isochronous packets get no handshake and the same toggle does not make a repeat. The second
    // is dropped because the first used up the buffer, which still holds the ones.
    EXPECT_EQ(usb.out(kAddress, 1, Toggle::Data0, Bytes(64, 2)), Handshake::None);
    EXPECT_EQ(usb.stats().iso_stored, 1u);
    EXPECT_EQ(usb.stats().iso_dropped, 1u);
    EXPECT_EQ(buffer(0x08, 64), Bytes(64, 1));
}

// A SETUP is taken whatever EP0's words say, overwrites the SETUP buffer (also one not yet
// acknowledged) and holds EP0's stages off until acknowledged; it changes no list word, so a
// packet left armed on EP0 IN goes out after the acknowledgement unless the firmware drops it.
TEST_F(ControllerModel, SetupHoldsOffTheControlEndpointUntilAcknowledged)
{
    set_word(0, armed(0x04, 64, UsbDevice::BUF_ACTIVE | UsbDevice::EP_STALL));
    // Unit 5 is where SETUP packets are stored; buffer(0x05, 8) reads them back.
    set_word(1, 0x105);
    set_word(2, armed(0x06, 0)); // a stale zero-length packet on EP0 IN
    const SetupBytes first{0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0, 0};   // SET_ADDRESS 7
    const SetupBytes second{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0}; // GET_DESCRIPTOR device
    EXPECT_EQ(usb.setup(kAddress, 0, first), Handshake::Ack);
    // Clears the flag of the first SETUP, so the one checked below can only come from the second.
    usb.write(UsbDevice::INTSTAT, 1u << 0, 4);
    EXPECT_EQ(usb.setup(kAddress, 0, second), Handshake::Ack) << "a stalled EP0 refused a SETUP";
    EXPECT_EQ(buffer(0x05, 8), Bytes(second.begin(), second.end()));
    EXPECT_NE(reg(UsbDevice::DEVCMDSTAT) & UsbDevice::SETUP, 0u);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 1u << 0);
    EXPECT_EQ(word(0), armed(0x04, 64, UsbDevice::BUF_ACTIVE | UsbDevice::EP_STALL));
    EXPECT_EQ(word(1), 0x105u);
    EXPECT_EQ(word(2), armed(0x06, 0));
    // Word 2 is armed and word 0 is set to stall, yet both directions answer NAK while the SETUP
    // is pending.
    EXPECT_EQ(usb.in(kAddress, 0).handshake, Handshake::Nak);
    EXPECT_EQ(usb.out(kAddress, 0, Toggle::Data1, {}), Handshake::Nak);
    // SETUP reads as one and is cleared by writing a one, so writing back the value just read
    // acknowledges it.
    usb.write(UsbDevice::DEVCMDSTAT, reg(UsbDevice::DEVCMDSTAT), 4);
    EXPECT_EQ(reg(UsbDevice::DEVCMDSTAT) & UsbDevice::SETUP, 0u);
    const auto stale = usb.in(kAddress, 0);
    EXPECT_EQ(stale.handshake, Handshake::Ack);
    EXPECT_TRUE(stale.data.empty());
    // The first packet after a SETUP is Data1, even for data armed before it.
    EXPECT_EQ(stale.toggle, Toggle::Data1);
    EXPECT_EQ(usb.out(kAddress, 0, Toggle::Data1, {}), Handshake::Stall);
}

TEST_F(ControllerModel, SkipDoubleBuffersAndNakInterrupts)
{
    set_word(14, armed(0x12, 10));
    // Skipping gives the armed buffer back unsent and still raises the endpoint's flag; the skip
    // bit clears itself when done.
    usb.write(UsbDevice::EPSKIP, 1u << 7, 4);
    EXPECT_EQ(reg(UsbDevice::EPSKIP), 0u);
    EXPECT_EQ(word(14) & UsbDevice::BUF_ACTIVE, 0u);
    EXPECT_NE(reg(UsbDevice::INTSTAT) & (1u << 7), 0u);
    usb.write(UsbDevice::INTSTAT, 0xFFFFFFFF, 4);

    // With double buffering the endpoint alternates between words 14 and 15. EPINUSE names the
    // next one: set after the first buffer is sent, clear again after the second. The sizes 1 and
    // 2 show which one went out.
    usb.write(UsbDevice::EPBUFCFG, 1u << 7, 4);
    set_word(14, armed(0x12, 1));
    set_word(15, armed(0x13, 2));
    EXPECT_EQ(usb.in(kAddress, 3).data.size(), 1u);
    EXPECT_EQ(reg(UsbDevice::EPINUSE), 1u << 7);
    EXPECT_EQ(usb.in(kAddress, 3).data.size(), 2u);
    EXPECT_EQ(reg(UsbDevice::EPINUSE), 0u);

    // Drops the completion flags of the two packets, so that INTSTAT shows only what a NAK does.
    // It raises a flag only once INTONNAK_AI is set.
    usb.write(UsbDevice::INTSTAT, 0xFFFFFFFF, 4);
    EXPECT_EQ(usb.in(kAddress, 3).handshake, Handshake::Nak);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 0u);
    usb.write(UsbDevice::DEVCMDSTAT, reg(UsbDevice::DEVCMDSTAT) | UsbDevice::INTONNAK_AI, 4);
    EXPECT_EQ(usb.in(kAddress, 3).handshake, Handshake::Nak);
    EXPECT_EQ(reg(UsbDevice::INTSTAT), 1u << 7);
}

} // namespace
} // namespace korvana_test
