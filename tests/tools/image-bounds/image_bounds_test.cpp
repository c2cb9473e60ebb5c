// image-bounds: planted programs whose broken or unprovable bound it must name (and the firmware
// build's check fails on), exact figures it must prove, and the real image, whose stack peak,
// handler lengths and annotated loops measured on the board never exceed the proven bounds.
#include "image_bounds.h"

#include "sim/board/board.h"
#include "sim/board/handler_clock.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/usb_host.h"
#include "usb_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace {

using sim::Board;
using sim::BoardOptions;
using sim::Stop;

constexpr std::uint64_t kMs = 1'000'000;

std::string planted(const std::string& name)
{
    return std::string(KORVANA_PLANTED_DIR) + "/" + name + ".elf";
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

bounds::Report analyse(const std::string& path)
{
    const auto file = read_file(path);
    return bounds::analyse(sim::ElfImage::parse(file, path), bounds::read_notes(file, path));
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    return all;
}

// Runs a command and returns its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return {-1, ""};
    }
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p) != nullptr) {
        out += buf.data();
    }
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct Broken {
    const char* program;
    const char* says; // in the violation or in the reason it cannot be proven
};

class PlantedBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(PlantedBroken, IsNamedWithWhereItBreaks)
{
    std::string said;
    try {
        said = joined(analyse(planted(GetParam().program)).violations());
    } catch (const bounds::Unprovable& e) {
        said = e.what();
    }
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PlantedBroken,
    ::testing::Values(Broken{"deep_stack", "stack bound 520 bytes exceeds the 256 bytes"},
                      Broken{"masked",
                             "irq0 may end 536 cycles after its request, past its deadline of 300"},
                      Broken{"no_bound", "no bound for the loop at spin+0x2"},
                      Broken{"unresolved", "indirect call at irq0+0x1c not resolved"},
                      Broken{"unpaced", "irq0 may end"}),
    [](const ::testing::TestParamInfo<Broken>& p) { return std::string(p.param.program); });

TEST(PlantedBounds, StackMaskedStretchAndLoopFiguresAreExact)
{
    const auto deep = analyse(planted("deep_stack"));
    EXPECT_EQ(deep.main_stack, 4u + 508u + 8u);
    EXPECT_EQ(deep.main_stack_path, "reset > deep > leaf");

    // CPSID, MOVS, 100 x (ADDS, CMP), 99 taken BNE (3) and the last (1), CPSIE.
    const auto masked = analyse(planted("masked"));
    ASSERT_EQ(masked.masked.size(), 1u);
    EXPECT_EQ(masked.masked[0].cycles, 1u + 1u + 200u + 99u * 3u + 1u + 1u);
    EXPECT_EQ(masked.loop_bounds.at("stretch+0x4 (code)"), 99u);

    const auto loops = analyse(planted("loops"));
    EXPECT_EQ(loops.loop_bounds.at("count_to+0x2 (marker)"), 12u);
    // pick's long way costs 40 cycles alone, but irq0 calls it with the argument that skips it;
    // its second count_to counts 3 passes, not 12 (a pass: ADDS, CMP, taken BNE, over 4 cycles).
    const auto& irq0 = loops.handlers.at(0);
    ASSERT_EQ(irq0.name, "irq0");
    const auto count_to = loops.function_cycles.at("count_to");
    EXPECT_GT(loops.function_cycles.at("pick"), 40u);
    EXPECT_LT(irq0.cycles, 2 * count_to - 9 * 4 + loops.function_cycles.at("pick"));
    EXPECT_TRUE(loops.violations().empty()) << joined(loops.violations());

    // The paced loop: its handler with one pass, each further pass (LDR, SUBS, STR, taken BNE),
    // one a 100 cycles and 17 that can be waiting.
    const auto paced = analyse(planted("paced"));
    const auto& irq1 = paced.handlers.at(1);
    ASSERT_EQ(irq1.name, "irq1");
    ASSERT_TRUE(irq1.paced);
    EXPECT_EQ(irq1.paced->per_pass, 2u + 1u + 2u + 3u);
    EXPECT_EQ(irq1.paced->interval, 100u);
    EXPECT_EQ(irq1.paced->burst, 17u);
    EXPECT_EQ(irq1.cycles, irq1.paced->once + 17u * irq1.paced->per_pass);
    EXPECT_TRUE(paced.violations().empty()) << joined(paced.violations());
}

TEST(PlantedBounds, APreemptingHandlerNestsOnTheStackAndMeetsItsDeadline)
{
    const auto r = analyse(planted("nested"));
    EXPECT_TRUE(r.priorities_set);
    // main 0, then interrupt 0 (frame, 8 pushed, 56 of locals), then interrupt 1 (frame, LR).
    EXPECT_EQ(r.stack_bound, 36u + 64u + 36u + 4u);
    EXPECT_EQ(r.stack_nesting, (std::vector<std::string>{"irq0", "irq1"}));
    const auto& irq1 = r.handlers.at(1);
    ASSERT_EQ(irq1.name, "irq1");
    ASSERT_TRUE(irq1.response);
    EXPECT_LE(*irq1.response, 150u) << "interrupt 0's loop does not delay it";
    EXPECT_TRUE(r.violations().empty()) << joined(r.violations());
}

// Requests that can come closer than a handler takes: one waits for the run under way, and a
// lower level meets each that can come in its window.
TEST(PlantedBounds, RequestsBetweenTheIntervalsOnesAreCounted)
{
    const auto r = analyse(planted("burst"));
    const auto& irq0 = r.handlers.at(0);
    const auto& irq1 = r.handlers.at(1);
    ASSERT_EQ(irq1.name, "irq1");
    EXPECT_EQ(irq1.per_interval, 3u);
    const auto cost = [](const bounds::HandlerBound& h) {
        return bounds::kEntryCycles + h.cycles + bounds::kReturnCycles;
    };
    ASSERT_TRUE(irq1.response && irq0.response);
    EXPECT_EQ(*irq1.response, 2 * cost(irq1)) << "held up once by its own run";
    // One of the interval's in the window, and two more before and after it.
    EXPECT_EQ(*irq0.response, cost(irq0) + 5 * cost(irq1));
    EXPECT_TRUE(r.violations().empty()) << joined(r.violations());
}

TEST(PlantedBounds, TheFirmwareBuildsCheckFailsOnABrokenImageAndPassesOneThatHolds)
{
    auto check = [](const std::string& elf) {
        return run(std::string(KORVANA_CMAKE) + " -DTOOL=" + KORVANA_IMAGE_BOUNDS +
                   " -DELF=" + elf + " -DSTAMP=" + elf + ".bounds -P " + KORVANA_BOUNDS_CHECK);
    };
    const auto [broken, said] = check(planted("deep_stack"));
    EXPECT_NE(broken, 0);
    EXPECT_NE(said.find("stack bound 520 bytes exceeds"), std::string::npos) << said;
    const auto [unprovable, why] = check(planted("no_bound"));
    EXPECT_NE(unprovable, 0);
    EXPECT_NE(why.find("cannot prove the bounds"), std::string::npos) << why;
    const auto [holds, printed] = check(planted("loops"));
    EXPECT_EQ(holds, 0) << printed;
    EXPECT_NE(printed.find("handler irq0 (priority 0):"), std::string::npos) << printed;
}

TEST(PlantedOnBoard, TheMaskedStretchAndTheAnnotatedLoopDrivenToItsBoundStayWithinTheirBounds)
{
    const auto masked = analyse(planted("masked"));
    Board a(planted("masked"), BoardOptions{false});
    const auto stretch = a.call("stretch");
    ASSERT_TRUE(stretch) << a.halt_report();
    constexpr std::uint64_t kReturn = 3; // BX LR after the CPSIE
    std::printf("masked stretch: measured %llu cycles, bound %llu\n",
                static_cast<unsigned long long>(stretch->cycles - kReturn),
                static_cast<unsigned long long>(masked.masked[0].cycles));
    EXPECT_LE(stretch->cycles - kReturn, masked.masked[0].cycles);

    const auto loops = analyse(planted("loops"));
    Board b(planted("loops"), BoardOptions{false});
    const auto to_bound = b.call("count_to", {12});
    ASSERT_TRUE(to_bound) << b.halt_report();
    EXPECT_EQ(to_bound->value, 12u);
    std::printf("count_to(12): measured %llu cycles, bound %llu\n",
                static_cast<unsigned long long>(to_bound->cycles),
                static_cast<unsigned long long>(loops.function_cycles.at("count_to")));
    EXPECT_LE(to_bound->cycles, loops.function_cycles.at("count_to"));
}

// The real image: what the build enforces holds, and a run with enumeration, streaming, serial
// traffic and line-coding changes never goes past a bound.
class FirmwareBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        report_ = std::make_unique<bounds::Report>(analyse(KORVANA_ELF));
    }
    static std::unique_ptr<bounds::Report> report_;
};
std::unique_ptr<bounds::Report> FirmwareBounds::report_;

TEST_F(FirmwareBounds, StackRamAndUsbRamHold)
{
    const auto& r = *report_;
    EXPECT_LE(r.stack_bound, r.stack_room);
    EXPECT_LE(r.data + r.bss + r.stack_bound, r.sram);
    ASSERT_TRUE(r.usb_ram);
    EXPECT_LE(*r.usb_ram, r.usb_ram_size);
}

// The one masked stretch, the serial line state's read and clear, measured on the board.
TEST_F(FirmwareBounds, TheMaskedStretchTakesNoMoreThanItsBound)
{
    ASSERT_EQ(report_->masked.size(), 1u);
    EXPECT_EQ(report_->masked[0].where, "ser_LineState+0x0");
    Board board(KORVANA_ELF, BoardOptions{true});
    ASSERT_EQ(board.run_to("main"), Stop::Condition) << board.halt_report();
    const auto run = board.call("ser_LineState", {board.address_of("FFTBuf")});
    ASSERT_TRUE(run) << board.halt_report();
    constexpr std::uint64_t kReturn = 3; // BX LR after the CPSIE
    std::printf("masked stretch: measured %llu cycles, bound %llu\n",
                static_cast<unsigned long long>(run->cycles - kReturn),
                static_cast<unsigned long long>(report_->masked[0].cycles));
    EXPECT_LE(run->cycles - kReturn, report_->masked[0].cycles);
}

// The transform is straight-line code: its bound is exactly what the board's core takes, the
// two sharing one cycle table.
TEST_F(FirmwareBounds, TheTransformsBoundIsTheBoardsCount)
{
    Board board(KORVANA_ELF, BoardOptions{true});
    ASSERT_EQ(board.run_to("main"), Stop::Condition) << board.halt_report();
    const std::uint32_t buf = board.address_of("FFTBuf") + 8;
    const auto run = board.call("FCT_fixed", {buf, buf});
    ASSERT_TRUE(run) << board.halt_report();
    EXPECT_EQ(run->cycles, report_->function_cycles.at("FCT_fixed"));
}

// The handlers' longest runs; the shortest time between two requests of each interrupt (a line
// rising: a request cannot come sooner than its stated interval); and for the USB handler, whose
// requests come a frame apart with at most a few more between, the most runs from one of a
// start of frame to the next.
class EntryClock final : public sim::ProfileSink {
public:
    explicit EntryClock(Board& board) : board_(board)
    {
        board.nvic().on_request([this](int irq) {
            const sim::Cycles now = board_.now();
            if (requested_[irq] != 0) {
                shortest_[irq] = std::min(shortest_[irq], now - requested_[irq]);
            }
            requested_[irq] = now;
        });
    }
    ~EntryClock() override { board_.nvic().on_request({}); }
    EntryClock(const EntryClock&) = delete;
    EntryClock& operator=(const EntryClock&) = delete;

    // Also times the main loop's runs of the function at `entry`, to the return at `back`.
    void time_run(std::uint32_t entry, std::uint32_t back)
    {
        run_entry_ = entry;
        run_back_ = back;
    }
    void block(std::uint32_t address, std::uint32_t, sim::Cycles now, std::uint64_t) override
    {
        if (address == run_entry_) {
            run_from_ = now;
        } else if (address == run_back_ && run_from_ != 0) {
            longest_run_ = std::max(longest_run_, now - run_from_);
            run_from_ = 0;
        }
    }
    sim::Cycles longest_run() const { return longest_run_; }
    void exception_entered(unsigned number, sim::Cycles now, std::uint64_t n) override
    {
        if (number == 16 + sim::memory_map::kUsb.irq) {
            const auto intstat = board_.usb().peek(sim::UsbDevice::INTSTAT).value_or(0);
            if (intstat & sim::UsbDevice::FRAME_INT) {
                most_per_frame_ = std::max(most_per_frame_, in_frame_);
                in_frame_ = 1;
            } else {
                ++in_frame_;
            }
        }
        clock_.exception_entered(number, now, n);
    }
    void exception_returned(sim::Cycles now, std::uint64_t n) override
    {
        clock_.exception_returned(now, n);
    }
    sim::Cycles longest(unsigned exception) const { return clock_.longest(exception); }
    // The largest value when the request did not come twice.
    sim::Cycles shortest_gap(unsigned exception) const { return shortest_.at(exception - 16); }
    unsigned most_usb_runs_per_frame() const { return most_per_frame_; }

private:
    Board& board_;
    sim::HandlerClock clock_;
    std::array<sim::Cycles, 32> requested_{};
    std::array<sim::Cycles, 32> shortest_ = [] {
        std::array<sim::Cycles, 32> a{};
        a.fill(~sim::Cycles{0});
        return a;
    }();
    unsigned in_frame_ = 0, most_per_frame_ = 0;
    std::uint32_t run_entry_ = 0, run_back_ = 0;
    sim::Cycles run_from_ = 0, longest_run_ = 0;
};

// The address after main's call of `function` (a BL), 0 if main does not call it so.
std::uint32_t return_from(Board& board, std::uint32_t function)
{
    const auto main = board.address_of("main") & ~1u;
    for (std::uint32_t at = main; at < main + 0x200; at += 2) {
        const std::uint32_t hi = board.read16(at), lo = board.read16(at + 2);
        if ((hi & 0xF800) != 0xF000 || (lo & 0xD000) != 0xD000) {
            continue;
        }
        const std::uint32_t s = (hi >> 10) & 1, j1 = (lo >> 13) & 1, j2 = (lo >> 11) & 1;
        std::uint32_t offset = (s << 24) | ((~(j1 ^ s) & 1) << 23) | ((~(j2 ^ s) & 1) << 22) |
                               ((hi & 0x3FF) << 12) | ((lo & 0x7FF) << 1);
        if (s != 0) {
            offset |= 0xFE000000u;
        }
        if (at + 4 + offset == function) {
            return at + 4;
        }
    }
    return 0;
}

TEST_F(FirmwareBounds, TheBoardNeverExceedsThem)
{
    Board board(KORVANA_ELF, BoardOptions{true});
    EntryClock clock(board);
    const auto& r = *report_;
    ASSERT_EQ(r.runs.size(), 1u);
    const std::uint32_t run_at = board.address_of(r.runs[0].name) & ~1u;
    const std::uint32_t run_back = return_from(board, run_at);
    ASSERT_NE(run_back, 0u) << "main does not call " << r.runs[0].name;
    clock.time_run(run_at, run_back);
    board.executor().set_profile(&clock);
    sim::UsbHost host(board, board.usb());
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2000 * kMs,
                    kMs);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    host.open_port(sim::usb::LineCoding{115200, 0, 0, 8});
    korvana_test::ToneSource tone(1000, 8000);
    host.start_audio(tone);
    board.run_for_ns(50 * kMs);
    board.uart_send(std::string(200, 'u'), sim::UartFormat{115200});
    board.run_for_ns(100 * kMs);
    // The fastest line the UART runs (a host asking for 3 Mbit/s gets 1.5).
    host.open_port(sim::usb::LineCoding{3'000'000, 0, 0, 5});
    board.run_for_ns(20 * kMs);
    board.uart_send(std::string(64, 'f'), sim::UartFormat{1'500'000, 5});
    board.run_for_ns(200 * kMs);
    ASSERT_FALSE(board.halted()) << board.halt_report();

    std::printf("stack: measured %u bytes, bound %u\n", board.stack_peak_bytes(), r.stack_bound);
    std::printf("run of %s: longest measured %llu cycles with interrupts, bound %llu\n",
                r.runs[0].name.c_str(), static_cast<unsigned long long>(clock.longest_run()),
                static_cast<unsigned long long>(r.runs[0].response));
    EXPECT_GT(clock.longest_run(), r.runs[0].cycles / 2) << "no frame was made";
    EXPECT_LE(clock.longest_run(), r.runs[0].response);
    EXPECT_LE(board.stack_peak_bytes(), r.stack_bound);
    for (const auto& h : r.handlers) {
        if (h.stops) {
            continue;
        }
        const auto measured = clock.longest(h.exception);
        const auto bound = bounds::kEntryCycles + h.cycles + bounds::kReturnCycles;
        std::printf("%s: longest run measured %llu cycles, bound %llu\n", h.name.c_str(),
                    static_cast<unsigned long long>(measured),
                    static_cast<unsigned long long>(bound));
        EXPECT_LE(measured, bound) << h.name;
        if (!h.enabled || !h.interval) {
            continue;
        }
        if (h.per_interval > 1) {
            std::printf("%s: at most %u runs from a start of frame to the next, stated %llu\n",
                        h.name.c_str(), clock.most_usb_runs_per_frame(),
                        static_cast<unsigned long long>(h.per_interval));
            EXPECT_LE(clock.most_usb_runs_per_frame(), h.per_interval) << h.name;
            EXPECT_GT(clock.most_usb_runs_per_frame(), 1u) << "no frame brought a second run";
        } else if (clock.shortest_gap(h.exception) != ~sim::Cycles{0}) {
            std::printf("%s: shortest time between requests measured %llu cycles, stated %llu\n",
                        h.name.c_str(),
                        static_cast<unsigned long long>(clock.shortest_gap(h.exception)),
                        static_cast<unsigned long long>(*h.interval));
            // The board notes a request once the step under way has ended: an instruction, or
            // an exception entry of 16 cycles at the most.
            EXPECT_GE(clock.shortest_gap(h.exception) + bounds::kEntryCycles, *h.interval)
                << h.name;
        }
    }
    EXPECT_GT(clock.longest(16 + 22), 0u) << "the USB handler ran";
}

// Counts the passes over the points where the image notes its loops' bounds.
class MarkerCount final : public sim::ProfileSink {
public:
    explicit MarkerCount(std::vector<std::uint32_t> markers) : markers_(std::move(markers)) {}
    void block(std::uint32_t address, std::uint32_t size, sim::Cycles, std::uint64_t) override
    {
        for (const auto m : markers_) {
            if (m >= address && m < address + size) {
                ++passes_[m];
            }
        }
    }
    void exception_entered(unsigned, sim::Cycles, std::uint64_t) override {}
    void exception_returned(sim::Cycles, std::uint64_t) override {}
    std::uint32_t passes(std::uint32_t marker) const
    {
        const auto it = passes_.find(marker);
        return it == passes_.end() ? 0 : it->second;
    }
    void clear() { passes_.clear(); }

private:
    std::vector<std::uint32_t> markers_;
    std::map<std::uint32_t, std::uint32_t> passes_;
};

// The copy loops of the bulk and serial paths, each driven to the bound written beside it by the
// largest call the code allows: the run passes the loop that often, and takes no more cycles than
// the function's bound.
TEST_F(FirmwareBounds, TheCopyLoopsDrivenToTheirBounds)
{
    const auto file = read_file(KORVANA_ELF);
    const auto image = sim::ElfImage::parse(file, KORVANA_ELF);
    const auto notes = bounds::read_notes(file, KORVANA_ELF);
    // The loop bound notes inside a function, in address order.
    auto markers_in = [&](const char* function) {
        const auto f = image.symbol(function);
        EXPECT_TRUE(f) << function;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& n : notes) {
            if (f && n.kind == bounds::NoteKind::LoopBound && n.address >= (f->value & ~1u) &&
                n.address < (f->value & ~1u) + f->size) {
                out.emplace_back(n.address, n.value);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto copy = markers_in("_ZN12_GLOBAL__N_19CopyExactEPVhPKhm");
    const auto read = markers_in("ser_Read");
    const auto ring = markers_in("CDC_WrOutBuf");
    ASSERT_EQ(copy.size(), 2u); // whole 4-byte groups, then the last bytes
    ASSERT_EQ(read.size(), 2u); // the wait (never taken here) inside the byte loop
    ASSERT_EQ(read[0].second, 1u);
    ASSERT_EQ(ring.size(), 1u);
    std::vector<std::uint32_t> all;
    for (const auto* list : {&copy, &read, &ring}) {
        for (const auto& [at, bound] : *list) {
            all.push_back(at);
        }
    }

    Board board(KORVANA_ELF, BoardOptions{true});
    sim::UsbHost host(board, board.usb());
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2000 * kMs,
                    kMs);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    board.run_until([&] { return !board.in_handler(); }, 10 * kMs, 1000);
    MarkerCount count(all);
    board.executor().set_profile(&count);
    const std::uint32_t length = board.address_of("FFTBuf");
    const std::uint32_t buf = length + 8;
    auto run = [&](const char* function, const std::vector<std::uint32_t>& args) {
        count.clear();
        const auto r = board.call(function, args);
        EXPECT_TRUE(r) << function << ": " << board.halt_report();
        const auto cycles = r ? r->cycles : ~std::uint64_t{0};
        const auto bound = report_->function_cycles.at(function);
        std::printf("%s: measured %llu cycles, bound %llu\n", function,
                    static_cast<unsigned long long>(cycles),
                    static_cast<unsigned long long>(bound));
        EXPECT_LE(cycles, bound) << function;
    };
    // An IN write of an endpoint's two buffer areas: 32 whole groups; one short of it: 31 and 3.
    run("USB_WriteEP", {0x84, buf, 128});
    EXPECT_EQ(count.passes(copy[0].first), copy[0].second);
    run("USB_WriteEP", {0x84, buf, 127});
    EXPECT_EQ(count.passes(copy[1].first), copy[1].second);
    // A bulk packet's worth from the UART ring, and into the host's ring.
    const std::uint32_t ser_in = board.address_of("ser_in");
    board.write32(ser_in + 128, 64); // wrIdx
    board.write32(ser_in + 132, 0);  // rdIdx
    board.write32(length, 64);
    run("ser_Read", {buf, length});
    EXPECT_EQ(count.passes(read[1].first), read[1].second);
    EXPECT_EQ(count.passes(read[0].first), 0u);
    run("CDC_WrOutBuf", {buf, length});
    EXPECT_EQ(count.passes(ring[0].first), ring[0].second);
    board.executor().set_profile(nullptr);
}

// The UART drain loop's bound (written beside it) driven to it: characters pile up in the FIFO
// while the core is busy, then one interrupt drains them all.
TEST_F(FirmwareBounds, TheUartDrainLoopDrivenToItsBound)
{
    std::uint32_t marker = 0, bound = 0;
    const auto file = read_file(KORVANA_ELF);
    const auto image = sim::ElfImage::parse(file, KORVANA_ELF);
    const auto uart = image.symbol("UART_IRQHandler");
    ASSERT_TRUE(uart);
    for (const auto& n : bounds::read_notes(file, KORVANA_ELF)) {
        if (n.kind == bounds::NoteKind::LoopBound && n.address >= (uart->value & ~1u) &&
            n.address < (uart->value & ~1u) + uart->size) {
            marker = n.address;
            bound = n.value;
        }
    }
    ASSERT_NE(marker, 0u);

    Board board(KORVANA_ELF, BoardOptions{true});
    sim::UsbHost host(board, board.usb());
    board.run_until([&] { return host.state() == sim::UsbHost::State::Configured; }, 2000 * kMs,
                    kMs);
    ASSERT_EQ(host.state(), sim::UsbHost::State::Configured) << host.failure();
    host.open_port(sim::usb::LineCoding{1'500'000, 0, 0, 5});
    board.run_for_ns(20 * kMs);
    // A call needs thread mode.
    board.run_until([&] { return !board.in_handler(); }, 10 * kMs, 1000);
    // 20 characters of 224 cycles arrive while three transforms of about 2,000 cycles run with
    // interrupts held off: the FIFO fills (16) and the rest overrun.
    board.uart_send(std::string(20, 'x'), sim::UartFormat{1'500'000, 5});
    const std::uint32_t buf = board.address_of("FFTBuf") + 8;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(board.call("FCT_fixed", {buf, buf})) << board.halt_report();
    }
    board.executor().set_breakpoint(marker, true);
    board.executor().set_breakpoint(uart->value & ~1u, true);
    std::uint32_t passes = 0, most = 0;
    for (int stops = 0; stops < 200; ++stops) {
        if (board.run_for_ns(kMs) != Stop::Break) {
            break;
        }
        if (board.executor().pc() == (uart->value & ~1u)) {
            passes = 0;
        } else {
            most = std::max(most, ++passes);
        }
        board.step();
    }
    std::printf("UART drain: %u passes in one interrupt, bound %u\n", most, bound);
    EXPECT_GE(most, 16u) << "the FIFO was not full";
    EXPECT_LE(most, bound);
}

} // namespace
