// The controller driver against a modelled register block (write-1-to-clear flags, a skip
// request the controller honours at once) and a USB RAM in host memory that sits at the same
// offset within a 4 MB page as on the device, so list words come out exactly as the
// controller would read them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device.h"
#include "usbhw.h"
#include "usbuser.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr uintptr_t kPage = 0x400000;

struct Board {
    USB_Type usb{};
    SYSCON_Type syscon{};
    IOCON_Type iocon{};
    NVIC_Type nvic{};
    uint8_t* page = static_cast<uint8_t*>(std::aligned_alloc(kPage, kPage));
    uint8_t* ram = page + 0x4000; // the list: offset 0x100 in 64-byte units, as at 0x20004000
    std::vector<std::string> events;
    uint32_t skipped = 0; // EPSKIP requests the controller has honoured
    // Called at each write that acknowledges a SETUP, after the flag is cleared: what the
    // controller does right then (a new SETUP arriving, say).
    std::function<void()> on_setup_acknowledged;
    ~Board() { std::free(page); }
};

Board* g_board = nullptr;

void Record(const std::string& e)
{
    g_board->events.push_back(e);
}
void Ep0(uint32_t e)
{
    Record("ep0 " + std::to_string(e));
}
void Ep1(uint32_t e)
{
    Record("ep1 " + std::to_string(e));
}
void Ep2(uint32_t e)
{
    Record("ep2 " + std::to_string(e));
}
void Ep3(uint32_t e)
{
    Record("ep3 " + std::to_string(e));
}

} // namespace

extern "C" {

void* korvana_host_periph(uint32_t base)
{
    switch (base) {
    case USB_BASE: return &g_board->usb;
    case SYSCON_BASE: return &g_board->syscon;
    case IOCON_BASE: return &g_board->iocon;
    case NVIC_BASE: return &g_board->nvic;
    case USBRAM_BASE: return g_board->ram;
    default: ADD_FAILURE() << std::hex << base; return nullptr;
    }
}

uint32_t korvana_host_read(const void* reg)
{
    return static_cast<const KorvanaHostReg*>(reg)->raw;
}

void korvana_host_write(void* reg, uint32_t value)
{
    auto* r = static_cast<KorvanaHostReg*>(reg);
    constexpr uint32_t kDevW1C = USB_SETUP_RCVD | USB_DCON_C | USB_DSUS_C | USB_DRESET_C;
    if (r == &g_board->usb.INTSTAT) {
        r->raw &= ~value;
    } else if (r == &g_board->usb.DEVCMDSTAT) {
        r->raw = (value & ~kDevW1C) | (r->raw & kDevW1C & ~value);
        if ((value & USB_SETUP_RCVD) && g_board->on_setup_acknowledged)
            g_board->on_setup_acknowledged();
    } else if (r == &g_board->usb.EPSKIP) {
        g_board->skipped |= value;
        r->raw = 0;
    } else if (r == &g_board->nvic.ISER[0]) {
        r->raw |= value;
    } else {
        r->raw = value;
    }
}

const USB_EP_HANDLER USB_P_EP[USB_LOGIC_EP_NUM] = {Ep0, Ep1, Ep2, Ep3, nullptr};
void USB_Reset_Event(void)
{
    Record("reset");
}
void USB_Suspend_Event(void)
{
    Record("suspend");
}
void USB_Resume_Event(void)
{
    Record("resume");
}
void USB_SOF_Event(void)
{
    Record("sof");
}

} // extern "C"

namespace {

class Driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_board = &board;
        std::memset(board.ram, 0xCD, USB_RAM_LIMIT);
        board.usb.INTSTAT.raw = FRAME_INT | EP3_INT;
        count = 0;
        USB_Reset();
    }
    void TearDown() override { g_board = nullptr; }
    static volatile uint32_t& Word(uint32_t index)
    {
        return reinterpret_cast<volatile uint32_t*>(USB_EPLIST_ADDR)[index];
    }
    static uint8_t* Buffer(uint32_t index)
    {
        return reinterpret_cast<uint8_t*>(EPList[index].buf_ptr);
    }
    // What the controller does when an OUT packet arrives in an armed buffer.
    static void Receive(uint32_t index, const std::vector<uint8_t>& packet)
    {
        std::memcpy(Buffer(index), packet.data(), packet.size());
        const uint32_t room = ((Word(index) >> 16) & 0x3FF) - static_cast<uint32_t>(packet.size());
        Word(index) = (Word(index) & ~(BUF_ACTIVE | (0x3FFu << 16))) | (room << 16);
    }
    Board board;
};

TEST_F(Driver, ResetLaysOutTheListAndEnablesEveryInterrupt)
{
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 20; ++i)
        words.push_back(static_cast<uint32_t>(Word(i)));
    EXPECT_EQ(words[0], 0x00400104u);
    EXPECT_EQ(words[1], 0x00000105u);
    EXPECT_EQ(words[2], 0x00400106u);
    EXPECT_EQ(words[3], 0xCDCDCDCDu); // reserved: never written
    EXPECT_EQ(words[4], 0x44400108u);
    EXPECT_EQ(words[5], 0x44400109u);
    for (uint32_t i = 6; i < 20; ++i)
        EXPECT_EQ(words[i], 0x40400100u + 4 + i) << i;
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(EPList[i].buf_ptr, reinterpret_cast<uintptr_t>(board.ram) + 0x100 + 64 * i);
        EXPECT_EQ(EPList[i].buf_length, i == 1 ? 8u : 64u);
    }
    EXPECT_EQ(board.usb.EPLISTSTART.raw,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(board.ram)));
    EXPECT_EQ(board.usb.DATABUFSTART.raw,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(board.page)));
    EXPECT_EQ(board.usb.INTEN.raw, 0xC00003FFu);
    EXPECT_EQ(board.usb.INTSTAT.raw, 0u); // what was pending before the reset is dropped
    EXPECT_TRUE(board.usb.DEVCMDSTAT.raw & USB_EN);
    EXPECT_EQ(board.usb.EPBUFCFG.raw, 0u);
}

TEST_F(Driver, InitSetsClocksPinsAndTheInterrupt)
{
    board.iocon.PIO0_3.raw = 0xFFFFFFF6;
    board.iocon.PIO0_6.raw = 0x000000F6;
    USB_Init();
    EXPECT_EQ(board.syscon.SYSAHBCLKCTRL.raw, (1u << 6) | (1u << 14) | (1u << 27));
    EXPECT_EQ(board.iocon.PIO0_3.raw, 0xFFFFFFE9u);
    EXPECT_EQ(board.iocon.PIO0_6.raw, 0x000000F1u);
    EXPECT_EQ(board.nvic.ISER[0].raw, 1u << 22);
    USB_Connect(1);
    EXPECT_TRUE(board.usb.DEVCMDSTAT.raw & USB_DCON);
    USB_Connect(0);
    EXPECT_FALSE(board.usb.DEVCMDSTAT.raw & USB_DCON);
}

TEST_F(Driver, ReadEpReturnsWhatArrivedAndRearms)
{
    uint8_t dest[16];
    std::memset(dest, 0x11, sizeof dest);
    USB_EnableEP(0x03);
    EXPECT_EQ(USB_ReadEP(0x03, dest), 0u); // nothing came: still armed with 64 bytes of room
    EXPECT_EQ(Word(12), BUF_ACTIVE | 0x00400110u);
    Receive(12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Buffer(12)[10] = 0xAA;
    Buffer(12)[11] = 0xBB;
    EXPECT_EQ(USB_ReadEP(0x03, dest), 10u);
    EXPECT_THAT(dest,
                ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAA, 0xBB, 0x11, 0x11, 0x11, 0x11));
    EXPECT_EQ(Word(12), BUF_ACTIVE | 0x00400110u);
    // A disabled endpoint is re-armed too; its flags stay.
    EXPECT_EQ(USB_ReadEP(0x01, dest), 0u);
    EXPECT_EQ(Word(4), BUF_ACTIVE | EP_DISABLED | EP_ISO_TYPE | 0x00400108u);
}

TEST_F(Driver, WriteEpLoadsAndArms)
{
    std::vector<uint8_t> frame(66);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(USB_WriteEP(0x83, frame.data(), 66), 66u);
    EXPECT_EQ(Word(14), BUF_ACTIVE | EP_DISABLED | (66u << 16) | 0x0112u);
    EXPECT_EQ(std::memcmp(Buffer(14), frame.data(), 66), 0); // runs on into the second area
    EXPECT_EQ(USB_WriteEP(0x83, nullptr, 0), 0u);            // a zero-length packet
    EXPECT_EQ(Word(14), BUF_ACTIVE | EP_DISABLED | 0x0112u);
    EXPECT_EQ(USB_WriteEP(0x83, frame.data(), 0x402), 2u); // only 10 bits of count
    // Control IN also arms EP0 OUT for whatever the host sends next.
    EXPECT_FALSE(Word(0) & BUF_ACTIVE);
    USB_WriteEP(0x80, frame.data(), 18);
    EXPECT_EQ(Word(2), BUF_ACTIVE | (18u << 16) | 0x0106u);
    EXPECT_TRUE(Word(0) & BUF_ACTIVE);
}

TEST_F(Driver, WriteWhileHaltedWaitsForClearStall)
{
    USB_EnableEP(0x83);
    board.usb.INTSTAT.raw = 0;
    USB_SetStallEP(0x83);
    EXPECT_EQ(board.skipped, 1u << 7);
    EXPECT_EQ(board.usb.INTSTAT.raw, 0u); // cleared: no completion follows
    EXPECT_EQ(Word(14) & (EP_STALL | BUF_ACTIVE), EP_STALL);

    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(USB_WriteEP(0x83, data, 3), 3u);
    EXPECT_FALSE(Word(14) & BUF_ACTIVE);
    EXPECT_EQ(EPActiveFlag, 1u << 7);
    USB_ClrStallEP(0x83);
    EXPECT_EQ(Word(14) & (EP_STALL | EP_RESET | BUF_ACTIVE), EP_RESET | BUF_ACTIVE);
    EXPECT_EQ(EPActiveFlag, 0u);
}

// SET_CONFIGURATION and SET_INTERFACE lift a halt through USB_ResetEP: what waited is sent too,
// whether it was cut off by the halt or written while it held.
TEST_F(Driver, ResetAfterAHaltArmsTheHeldInBuffer)
{
    const uint8_t data[3] = {1, 2, 3};
    for (const bool written_while_halted : {false, true}) {
        SCOPED_TRACE(written_while_halted);
        USB_EnableEP(0x83);
        if (!written_while_halted) USB_WriteEP(0x83, data, 3);
        USB_SetStallEP(0x83);
        if (written_while_halted) USB_WriteEP(0x83, data, 3);
        EXPECT_EQ(EPActiveFlag, 1u << 7);
        USB_ResetEP(0x83);
        EXPECT_EQ(Word(14) & (EP_STALL | EP_RESET | BUF_ACTIVE), EP_RESET | BUF_ACTIVE);
        EXPECT_EQ(EPActiveFlag, 0u);
        Word(14) &= ~(BUF_ACTIVE | EP_RESET); // the controller sends it
    }
    USB_ResetEP(0x83); // nothing held: nothing armed
    EXPECT_FALSE(Word(14) & BUF_ACTIVE);
}

TEST_F(Driver, ClearStallRearmsAnOutEndpointWithFullRoom)
{
    Word(12) = EP_STALL | (5u << 16) | 0x0110;
    USB_ClrStallEP(0x03);
    EXPECT_EQ(Word(12), BUF_ACTIVE | EP_RESET | 0x00400110u);
}

TEST_F(Driver, EnableDisableAndResetTouchOnlyTheirBits)
{
    USB_EnableEP(0x83);
    EXPECT_EQ(Word(14), 0x00400112u); // IN: enabled, not armed
    USB_EnableEP(0x03);
    EXPECT_EQ(Word(12), BUF_ACTIVE | 0x00400110u);
    USB_DisableEP(0x03);
    EXPECT_EQ(Word(12), BUF_ACTIVE | EP_DISABLED | 0x00400110u);
    USB_DisableEP(0x80);
    EXPECT_EQ(Word(2), 0x00400106u);
    board.usb.EPINUSE.raw = 1u << 7; // buffer 1 of 0x83 in use
    Word(14) |= EP_STALL;
    USB_ResetEP(0x83);
    EXPECT_EQ(Word(14), 0x00400112u);
    EXPECT_EQ(Word(15), EP_RESET | EP_DISABLED | 0x00400113u);
}

TEST_F(Driver, SetupReadLiftsControlStallsAndCopiesEightBytes)
{
    USB_SetStallEP(0x80);
    EXPECT_EQ(Word(2), EP_STALL | 0x00400106u);
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
    std::memcpy(Buffer(1), setup, 8);
    Word(1) = 0x00030105; // the controller counted something into the SETUP word
    uint8_t got[8] = {};
    EXPECT_EQ(USB_ReadSetupEP(0x00, got), 8u);
    EXPECT_THAT(got, ElementsAre(0x80, 6, 0, 1, 0, 0, 64, 0));
    EXPECT_FALSE(Word(0) & EP_STALL);
    EXPECT_FALSE(Word(2) & EP_STALL);
    EXPECT_EQ(Word(1), 0x00000105u);
}

// EP0 is made ready for the new transfer before the SETUP is acknowledged (the controller holds
// EP0 off until then), and the buffer is read after: a SETUP that comes at the acknowledgement
// is read on a second pass instead of being lost.
TEST_F(Driver, ASetupIsAcknowledgedOnceEndpointZeroIsReadyAndReadAfter)
{
    const uint8_t first[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    const uint8_t second[8] = {0x21, 0x20, 0, 0, 2, 0, 7, 0};
    std::memcpy(Buffer(1), first, 8);
    Word(0) = (60u << 16) | 0x0104;           // an earlier transfer's packet, unread
    Word(2) = BUF_ACTIVE | EP_STALL | 0x0106; // and its answer, never collected
    board.usb.DEVCMDSTAT.raw |= USB_SETUP_RCVD | USB_DRESET_C;     // a bus reset waits its turn
    std::vector<std::pair<uint32_t, uint32_t>> at_acknowledgement; // EP0 OUT and IN words
    board.on_setup_acknowledged = [&] {
        at_acknowledgement.emplace_back(Word(0), Word(2));
        if (at_acknowledgement.size() > 1) return;
        std::memcpy(Buffer(1), second, 8); // the next SETUP arrives
        board.usb.DEVCMDSTAT.raw |= USB_SETUP_RCVD;
    };
    uint8_t got[8] = {};
    EXPECT_EQ(USB_ReadSetupEP(0x00, got), 8u);
    EXPECT_THAT(got, ElementsAre(0x21, 0x20, 0, 0, 2, 0, 7, 0));
    ASSERT_EQ(at_acknowledgement.size(), 2u);
    for (const auto& [out, in] : at_acknowledgement) {
        EXPECT_EQ(out, BUF_ACTIVE | 0x00400104u) << "EP0 OUT not armed afresh";
        EXPECT_EQ(in, 0x00000106u) << "EP0 IN still armed or stalled";
    }
    EXPECT_EQ(board.usb.DEVCMDSTAT.raw & (USB_SETUP_RCVD | USB_DRESET_C), USB_DRESET_C);
}

// Changing a setting writes DEVCMDSTAT's event flags as 0: none of them is acknowledged
// by the way. A bus event's run acknowledges exactly the changes it read.
TEST_F(Driver, RegisterWritesAcknowledgeOnlyTheEventsTheyMean)
{
    constexpr uint32_t kEvents = USB_SETUP_RCVD | USB_DCON_C | USB_DSUS_C | USB_DRESET_C;
    const std::vector<std::pair<const char*, std::function<void()>>> writes{
        {"connect", [] { USB_Connect(1); }},
        {"disconnect", [] { USB_Connect(0); }},
        {"address", [] { USB_SetAddress(5); }},
        {"reset", [] { USB_Reset(); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        board.usb.DEVCMDSTAT.raw |= kEvents;
        write();
        EXPECT_EQ(board.usb.DEVCMDSTAT.raw & kEvents, kEvents);
    }
    board.usb.DEVCMDSTAT.raw = USB_EN | USB_DSUS | USB_DSUS_C | USB_SETUP_RCVD;
    board.usb.INTSTAT.raw = DEV_STAT_INT;
    USB_IRQHandler();
    EXPECT_EQ(board.usb.DEVCMDSTAT.raw & kEvents, USB_SETUP_RCVD);
    board.events.clear();
    board.usb.INTSTAT.raw = EP0_INT;
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("ep0 1")) << "the SETUP was lost";
}

TEST_F(Driver, AddressAndConfigure)
{
    board.usb.DEVCMDSTAT.raw |= 0x55;
    USB_SetAddress(5);
    EXPECT_EQ(board.usb.DEVCMDSTAT.raw & 0xFF, USB_EN | 5);
    USB_Configure(0);
    EXPECT_EQ(board.usb.INTEN.raw, 0xC0000003u);
    USB_Configure(1);
    EXPECT_EQ(board.usb.INTEN.raw, 0xC00003FFu);
}

TEST_F(Driver, CountRunsThroughSixtySixValues)
{
    std::vector<int> seen;
    for (int i = 0; i < 66; ++i) {
        USB_IRQHandler();
        seen.push_back(static_cast<int>(count));
    }
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[64], 65);
    EXPECT_EQ(seen.back(), 0);
}

TEST_F(Driver, InterruptDispatchOrder)
{
    board.usb.INTSTAT.raw = FRAME_INT | 0x3FF;
    board.usb.DEVCMDSTAT.raw |= USB_SETUP_RCVD;
    USB_IRQHandler();
    // EP0 IN's completion beside a SETUP is the abandoned transfer's: not reported.
    EXPECT_THAT(board.events,
                ElementsAre("sof", "ep0 1", "ep1 2", "ep1 3", "ep2 2", "ep2 3", "ep3 2", "ep3 3"));
    EXPECT_TRUE(board.usb.DEVCMDSTAT.raw & USB_SETUP_RCVD); // left for its reader
    EXPECT_EQ(board.usb.INTSTAT.raw, 0u);                   // exactly the flags seen are cleared
    board.events.clear();
    board.usb.INTSTAT.raw = 3u; // EP0 OUT without a SETUP, and EP0 IN
    board.usb.DEVCMDSTAT.raw &= ~USB_SETUP_RCVD;
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("ep0 2", "ep0 3"));
}

TEST_F(Driver, DeviceStatusInterruptHandlesOnlyTheBusEvents)
{
    board.usb.INTSTAT.raw = DEV_STAT_INT | FRAME_INT | 0x3;
    board.usb.DEVCMDSTAT.raw |= USB_DRESET_C | USB_DSUS_C | USB_DSUS;
    Word(12) = 0; // the reset rebuilds the list
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("reset", "suspend"));
    EXPECT_FALSE(board.usb.DEVCMDSTAT.raw & USB_DRESET_C);
    EXPECT_EQ(Word(12), EP_DISABLED | 0x00400110u);
    board.events.clear();
    board.usb.INTSTAT.raw = DEV_STAT_INT;
    board.usb.DEVCMDSTAT.raw = (board.usb.DEVCMDSTAT.raw & ~(USB_DRESET_C | USB_DSUS)) | USB_DSUS_C;
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("resume"));
}

// A frame gets its start-of-frame run and one more: after that one only the frame interrupt is
// enabled until the next start of frame, whose run serves what waited. A bus event's run keeps
// the endpoint flags of its snapshot for a later run.
TEST_F(Driver, OneRunBeyondEachStartOfFrame)
{
    USB_Configure(1);
    board.usb.INTSTAT.raw = 1u << 7; // bulk IN 0x83 completed
    USB_IRQHandler();
    EXPECT_EQ(board.usb.INTEN.raw, FRAME_INT);
    board.events.clear();
    board.usb.INTSTAT.raw = FRAME_INT | (1u << 6);
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("sof", "ep3 2"));
    EXPECT_EQ(board.usb.INTEN.raw, 0xC00003FFu);

    board.events.clear();
    board.usb.INTSTAT.raw = DEV_STAT_INT | (1u << 7);
    board.usb.DEVCMDSTAT.raw |= USB_DSUS_C | USB_DSUS;
    USB_IRQHandler();
    EXPECT_THAT(board.events, ElementsAre("suspend"));
    EXPECT_EQ(board.usb.INTSTAT.raw, 1u << 7) << "the completion waits for a later run";
    EXPECT_EQ(board.usb.INTEN.raw, FRAME_INT);
}

} // namespace
