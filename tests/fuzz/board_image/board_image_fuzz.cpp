// The image that ships, on the virtual board, fed what a host can do. The board is brought once
// to a configured, streaming device with its serial port open; each input starts again from
// that state (a snapshot of board and host), is decoded into host actions (host_actions.h)
// within 26 ms of board time, and is judged by the board's watchmen and by what the host saw.
// Coverage is the image's own: the branches the emulated core takes land in libFuzzer's extra
// counters (image_edges.h).
//
// KORVANA_FUZZ_SLOW=1 adds the checks that need more board time: after the input a new
// enumeration must succeed and a reference tone must give exactly the predicted frames.
// KORVANA_FUZZ_TRACE=1 prints every transaction on the cable, to look into a fault.
// KORVANA_FIRMWARE names the image (default: Korvana.elf beside this program, as the engine's
// build places it, else the one of the tree this was built from).
#include "host_actions.h"
#include "image_edges.h"

#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/frames/reference_transform.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/board_snapshot.h"
#include "sim/usbhost/reference_tone.h"
#include "sim/usbhost/usb_host.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace boardfuzz;

// Board time of one input, 26 ms at most: the actions' own, the wait of a new SETUP for the
// one before (which may run past the actions' time), then the time for open transfers to end.
constexpr std::uint64_t kInputNs = 12'000'000;
// The device takes the USB interrupt twice a frame at most, so each stage of a transfer may wait
// for the next frame's run: a transfer of a SETUP, three data packets and a status stage may
// take five frames.
constexpr std::uint64_t kCutNs = 6'000'000;
constexpr std::uint64_t kSettleNs = 8'000'000;
// Each action is followed by this much board time, enough for the device to take up what the
// cable brought (longer waits are the input's own gaps), and an input by a frame at least.
constexpr std::uint64_t kActionNs = 20'000;
constexpr std::uint64_t kTailNs = 1'000'000;
constexpr std::uint8_t kAddress = 2; // what the host assigned
// The image needs a counter for each of its branch sites and directions (ImageEdges): some
// 3,000 for today's 11 KB, room for more; libFuzzer scans all of them after each input.
constexpr std::size_t kCounters = 1 << 13;

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t edge_counters[kCounters];

[[noreturn]] void fault(const std::string& what)
{
    std::fprintf(stderr, "board_image: %s\n", what.c_str());
    std::abort();
}

std::string firmware_path(const char* argv0)
{
    if (const char* env = std::getenv("KORVANA_FIRMWARE")) return env;
    std::error_code error;
    const auto beside = std::filesystem::path(argv0).parent_path() / "Korvana.elf";
    if (std::filesystem::exists(beside, error)) return beside.string();
    return std::string(KORVANA_SOURCE_DIR) + "/build/firmware/Korvana.elf";
}

// The reference tone with no state of its own: every packet starts at the same phase, which a
// packet of a whole number of periods allows, so a loaded bench plays on exactly as saved.
class SteadyTone final : public sim::SampleSource {
public:
    void fill(std::span<std::int16_t> samples) override
    {
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = sim::ReferenceTone::at(i);
    }
};

// A board with a host on its cable, configured and streaming, the port open.
struct Bench {
    explicit Bench(const sim::ElfImage& image)
        : board(image, sim::BoardOptions{}), host(board, board.usb())
    {
        board.run_until(
            [&] {
                return host.state() != sim::UsbHost::State::Enumerating &&
                       host.state() != sim::UsbHost::State::Attached &&
                       host.state() != sim::UsbHost::State::Detached;
            },
            2'000'000'000);
        if (host.state() != sim::UsbHost::State::Configured)
            fault("the device did not enumerate: " + host.failure() + " " + board.halt_report());
        host.open_port();
        host.start_audio(tone);
        board.run_for_ms(20);
        if (board.halted()) fault("the board halted while starting: " + board.halt_report());
    }
    sim::Board board;
    sim::UsbHost host;
    SteadyTone tone;
};

// Where every input starts: one bench brought up once and saved whole; each input loads that
// state again (without the backup a load makes elsewhere: the state left by an input may be
// one that cannot be saved, a transfer of its own under way).
class StartPoint {
public:
    explicit StartPoint(const std::string& firmware)
        : image_(sim::ElfImage::load(firmware)), bench_(std::make_unique<Bench>(image_))
    {
        speaker_endpoint_ = bench_->host.speaker().binding()->endpoint & 15;
        stack_room_ = bench_->board.address_of("_StackMin");
        std::vector<std::uint8_t> payload;
        sim::Archive saver = sim::Archive::saver(payload);
        snapshot().describe(saver);
        saved_ = std::move(payload);
        bench_->board.executor().set_trace(&edges_);
        std::fprintf(stderr, "board_image: the image's flow in %zu of %zu counters%s\n",
                     std::min(edges_.slots(), kCounters), kCounters,
                     edges_.slots() > kCounters ? " (some share)" : "");
    }
    // The bench as it was brought up.
    Bench& start()
    {
        sim::Archive loader = sim::Archive::loader(saved_);
        snapshot().describe(loader);
        edges_.restart();
        return *bench_;
    }
    // The coverage run reads the flow as well.
    void trace_also(sim::TraceSink& sink)
    {
        both_ = std::make_unique<TraceTee>(edges_, sink);
        bench_->board.executor().set_trace(both_.get());
    }
    const sim::UsbHost::Descriptors& descriptors() const { return descriptors_; }
    boardfuzz::ImageEdges& edges() { return edges_; }
    Bench& bench() { return *bench_; }
    std::uint8_t speaker_endpoint() const { return speaker_endpoint_; }
    std::uint32_t stack_room() const { return stack_room_; }

private:
    sim::BoardSnapshot snapshot() { return {bench_->board, bench_->host, &bench_->tone}; }

    sim::ElfImage image_;
    std::unique_ptr<Bench> bench_;
    sim::UsbHost::Descriptors descriptors_ = bench_->host.descriptors();
    boardfuzz::ImageEdges edges_{image_, bench_->board.executor(), edge_counters};
    std::unique_ptr<TraceTee> both_;
    std::vector<std::uint8_t> saved_;
    std::uint8_t speaker_endpoint_ = 1;
    std::uint32_t stack_room_ = 0;
};

bool slow = false;                      // the checks that need more board time, after each input
std::uint64_t board_ns = 0, inputs = 0; // board time the inputs took, for the figures at the end
bool trace = false;                     // every transaction on standard error

std::string describe(const sim::usb::SetupBytes& s)
{
    char text[64];
    std::snprintf(text, sizeof text, "request %02X %02X %02X%02X %02X%02X %u", s[0], s[1], s[3],
                  s[2], s[5], s[4], unsigned(s[6] | s[7] << 8));
    return text;
}

// One input run on a bench, with the oracles that judge it.
class Session {
public:
    Session(Bench& bench, const StartPoint& start)
        : b_(bench), start_(start), t0_(bench.board.ns_now()),
          problems_seen_(bench.host.problem_count())
    {
        b_.host.controller().on_transaction([this](const sim::usb::Transaction& t) {
            if (trace) {
                std::fprintf(stderr, "%.6f s  %c %u/%02X %s %s %zu bytes",
                             double(b_.board.ns_at(t.at)) / 1e9, t.token, t.address, t.endpoint,
                             std::string(sim::usb::name(t.handshake)).c_str(),
                             std::string(sim::usb::name(t.toggle)).c_str(), t.data.size());
                for (std::size_t i = 0; i < std::min<std::size_t>(t.data.size(), 8); ++i)
                    std::fprintf(stderr, " %02X", t.data[i]);
                std::fprintf(stderr, "\n");
            }
            transaction(t);
        });
    }
    ~Session()
    {
        b_.host.controller().on_transaction({});
        board_ns += elapsed();
        ++inputs;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void run(const std::uint8_t* data, std::size_t size)
    {
        ActionReader in(data, size);
        while (!in.done() && elapsed() < kInputNs) {
            act(in);
            run_for(kActionNs);
            watch();
        }
        settle();
        watch(true);
        check_transfers();
    }

    void slow_checks()
    {
        b_.host.stop_audio();
        b_.host.controller().cancel_all();
        silenced_ = true; // the drivers' pipes meet the reset
        b_.host.enumerate();
        b_.board.run_until(
            [&] {
                return b_.host.state() == sim::UsbHost::State::Configured ||
                       b_.host.state() == sim::UsbHost::State::Failed;
            },
            1'000'000'000, 100'000);
        watch();
        if (b_.host.state() != sim::UsbHost::State::Configured)
            fault("the device no longer enumerates after a reset: " + b_.host.failure());
        sim::ReferenceTone tone;
        b_.host.open_port();
        b_.host.start_audio(tone);
        b_.board.run_for_ms(150); // the ring holds only the tone by then
        const std::size_t from = b_.host.port_bytes().size();
        b_.board.run_for_ms(150);
        watch(true);
        sim::frames::FrameFinder finder;
        finder.feed(std::span(b_.host.port_bytes()).subspan(from));
        if (finder.frames().size() < 3)
            fault("only " + std::to_string(finder.frames().size()) +
                  " frames of the reference tone in 150 ms");
        const auto expected = sim::ReferenceTone::frame();
        for (const auto& f : finder.frames())
            if (!std::equal(f.begin(), f.end(), expected.begin() + 2, expected.end()))
                fault("a frame of the reference tone differs from the reference transform");
    }

private:
    struct Control {
        sim::usb::SetupBytes setup;
        bool well_formed;   // a data stage as long as wLength asks
        unsigned disturbed; // disturbances before it was submitted
        std::optional<sim::usb::TransferResult> result;
        sim::usb::TransferId id = 0;
        std::optional<std::uint64_t> started; // board time its SETUP went out
        bool clean = false;                   // nothing of the host's own disturbed it while it ran
    };

    // Notes when each transfer of the input begins on the cable.
    void transaction(const sim::usb::Transaction& t)
    {
        if (t.token != 'S') return;
        for (auto& c : controls_)
            if (c->id == t.transfer) {
                if (!c->started) c->started = b_.board.ns_at(t.at);
                return;
            }
    }

    std::uint64_t elapsed() const { return b_.board.ns_now() - t0_; }
    void run_for(std::uint64_t ns)
    {
        const std::uint64_t left = kInputNs - std::min(elapsed(), kInputNs);
        if (!b_.board.halted()) b_.board.run_for_ns(std::min(ns, left));
    }
    void disturb() { ++disturbed_; }

    void act(ActionReader& in)
    {
        auto& port = b_.host.controller().port();
        switch (in.action()) {
        case kControl: {
            cut_open_control();
            auto c = std::make_unique<Control>();
            for (auto& x : c->setup)
                x = in.byte();
            const std::uint16_t length = static_cast<std::uint16_t>(c->setup[6] | c->setup[7] << 8);
            const bool device_to_host = (c->setup[0] & 0x80) != 0;
            const std::uint8_t n = in.byte();
            sim::usb::Transfer t;
            t.address = address_;
            t.endpoint = 0;
            t.type = sim::usb::TransferType::Control;
            t.setup = c->setup;
            if (!device_to_host) {
                t.out = in.bytes(n == kWholeLength ? std::min<std::size_t>(length, 4096) : n);
                if (n == kWholeLength && length > 4096) t.out.resize(length);
            }
            c->well_formed = device_to_host || t.out.size() == length;
            // A device acts on a request that restarts or stops pipes as its SETUP comes
            // (whatever its data stage): the drivers' pipes then meet silence, stalls and
            // toggles they did not expect, of the host's own making.
            if (moves_pipes(c->setup)) pipes_moved_ = silenced_ = true;
            c->disturbed = disturbed_;
            Control* slot = c.get();
            controls_.push_back(std::move(c));
            slot->id = b_.host.controller().submit(
                std::move(t), [this, slot](const sim::usb::TransferResult& r) {
                    slot->result = r;
                    slot->clean = slot->disturbed == disturbed_;
                    if (r.status == sim::usb::TransferStatus::Completed) moved_pipes(slot->setup);
                });
            return;
        }
        case kRawSetup: {
            sim::usb::SetupBytes s;
            for (auto& x : s)
                x = in.byte();
            disturb();
            raw_control_ = silenced_ = true; // it may move the device to another address
            port.setup(address_, 0, s);
            return;
        }
        case kRawOut: {
            const std::uint8_t e = in.byte();
            const auto data = in.bytes(in.byte());
            disturb();
            raw_tokens_ = true;
            raw_control_ |= (e & 15) == 0;
            silenced_ |= (e & 15) == 0;
            port.out(address_, e & 15, (e & 16) ? sim::usb::Toggle::Data1 : sim::usb::Toggle::Data0,
                     data);
            return;
        }
        case kRawIn: {
            const std::uint8_t e = in.byte();
            disturb();
            raw_tokens_ = true;
            raw_control_ |= (e & 15) == 0;
            silenced_ |= (e & 15) == 0;
            const auto answer = port.in(address_, e & 15, (e & 16) == 0);
            if (answer.data.size() > 64)
                fault("IN on endpoint " + std::to_string(e & 15) + " answered with " +
                      std::to_string(answer.data.size()) + " bytes");
            return;
        }
        case kIso: {
            const auto data = in.bytes(in.word() % 1024);
            port.out(address_, start_.speaker_endpoint(), sim::usb::Toggle::Data0, data);
            return;
        }
        case kBulkOut: b_.host.write_port(in.bytes(in.byte())); return;
        case kUart: {
            static constexpr std::array<std::uint32_t, 8> kRates{9600,   19200,  38400,  57600,
                                                                 115200, 230400, 460800, 1000000};
            const std::uint8_t rate = in.byte(), format = in.byte();
            const auto bytes = in.bytes(in.byte());
            b_.board.uart_send(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                sim::UartFormat{kRates[rate & 7], 5u + (format & 3),
                                static_cast<sim::Parity>((format >> 2) % 5),
                                1u + (format >> 5 & 1)});
            return;
        }
        case kBusReset:
            disturb();
            silenced_ = true;
            address_ = 0;
            b_.host.bus_reset();
            return;
        case kSuspend:
            disturb();
            suspended_ = true;
            b_.host.suspend();
            return;
        case kResume:
            suspended_ = false;
            b_.host.resume();
            return;
        case kGap: run_for(std::uint64_t{in.word()} * 1000); return;
        case kStream:
            if (in.byte() & 1)
                b_.host.start_audio(b_.tone);
            else
                b_.host.stop_audio();
            return;
        case kPort:
            switch (in.byte() & 3) {
            case 0: b_.host.open_port(); return;
            case 1: b_.host.close_port(); return;
            default: b_.host.read_port(!b_.host.port_open()); return;
            }
        case kCancel:
            disturb();
            silenced_ = true;
            b_.host.controller().cancel_all();
            return;
        case kActionCount: return;
        }
    }

    // A standard request that restarts or stops pipes: the host's drivers then meet silence,
    // stalls and toggles they did not expect, of the host's own making.
    static bool moves_pipes(const sim::usb::SetupBytes& s)
    {
        return (s[0] & 0x60) == 0 &&
               (s[1] == 1 || s[1] == 3 || s[1] == 5 || s[1] == 9 || s[1] == 11);
    }
    // SET_ADDRESS done: the device answers at its new address from now on.
    void moved_pipes(const sim::usb::SetupBytes& s)
    {
        if ((s[0] & 0x60) != 0 || s[1] != 5) return;
        address_ = s[2] & 0x7F;
        disturb();
    }

    // A new SETUP waits a moment for the transfer before it, then cuts it off as a host does
    // that gave up; one the device had every reason to end must have ended by then.
    void cut_open_control()
    {
        if (controls_.empty() || controls_.back()->result) return;
        const Control& last = *controls_.back();
        // Measured from its SETUP: the host's drivers may have requests of their own before it.
        b_.board.run_until(
            [&] {
                return last.result || (last.started && b_.board.ns_now() - *last.started >= kCutNs);
            },
            kCutNs + std::min(kCutNs, kInputNs - std::min(elapsed(), kInputNs)), 50'000);
        if (last.result) return;
        // One that began too late to have had its time is cut off as well.
        if (must_end(last) && b_.board.ns_now() - *last.started >= kCutNs)
            fault_in(last, "the device never ended it");
        disturb();
        b_.host.controller().cancel(last.id);
    }

    // Open transfers that must end get the settle time to do so.
    void settle()
    {
        auto open = [&] {
            return std::any_of(controls_.begin(), controls_.end(),
                               [&](const auto& c) { return must_end(*c) && !c->result; });
        };
        if (elapsed() < kInputNs) run_for(std::min(kTailNs, kInputNs - elapsed()));
        if (open() && !b_.board.halted())
            b_.board.run_until([&] { return !open(); }, kSettleNs, 50'000);
    }

    // A transfer nothing of the host's cut short.
    bool must_end(const Control& c) const
    {
        return c.well_formed && c.started && c.disturbed == disturbed_ && !suspended_;
    }

    // The board's watchmen and what the host saw of the protocol. The memory's watchmen read
    // all of SRAM, so they look once an input has run: what they find stays written.
    void watch(bool memory = false)
    {
        auto& board = b_.board;
        if (board.halted()) fault("the board halted: " + board.halt_report());
        if (memory && !board.stray_writes().empty())
            fault("a stray write between the data and the stack");
        if (memory && board.stack_peak_bytes() >= start_.stack_room())
            fault("the stack reached " + std::to_string(board.stack_peak_bytes()) + " bytes");
        if (b_.host.problem_count() == problems_seen_) return;
        const auto problems = b_.host.problems();
        for (std::size_t i = problems_seen_; i < problems.size(); ++i) {
            const std::string& p = problems[i];
            // A host that reset the bus, moved the address or pipes, or made transactions of
            // its own beside its drivers meets silence, repeats and stray stages it caused;
            // everything else is the device's doing.
            auto says = [&](const char* text) { return p.find(text) != std::string::npos; };
            const bool host_made = (silenced_ && (says("no answer") || says("instead of ACK"))) ||
                                   ((raw_tokens_ || pipes_moved_) && says("dropped as a repeat")) ||
                                   (raw_control_ && says("endpoint 0x00"));
            if (!host_made) fault("the host saw: " + p);
        }
        problems_seen_ = problems.size();
    }

    // The request named in the report only when there is one to make.
    [[noreturn]] static void fault_in(const Control& c, const std::string& what)
    {
        fault(describe(c.setup) + ": " + what);
    }

    void check_transfers()
    {
        for (const auto& c : controls_) {
            if (!c->result) {
                if (must_end(*c) && b_.board.ns_now() - *c->started >= kCutNs)
                    fault_in(*c, "the device never ended it");
                continue;
            }
            check_answer(*c, *c->result);
        }
    }

    void check_answer(const Control& c, const sim::usb::TransferResult& r)
    {
        using sim::usb::TransferStatus;
        const auto& s = c.setup;
        // A SETUP or data of the input's own on EP0 while it ran: the device answered that.
        if (!c.clean && raw_control_) return;
        const std::uint16_t length = static_cast<std::uint16_t>(s[6] | s[7] << 8);
        if (r.status == TransferStatus::Babble) fault_in(c, "babble");
        if (r.status == TransferStatus::Timeout && c.clean && !silenced_)
            fault_in(c, "the device stopped answering");
        for (const auto& p : r.packets)
            if (p.length > 64) fault_in(c, "a packet of " + std::to_string(p.length));
        if ((s[0] & 0x80) && r.data.size() > length)
            fault_in(c, std::to_string(r.data.size()) + " bytes, more than wLength");
        // What the answer says is judged only where the host let the transfer run alone.
        if (r.status != TransferStatus::Completed || !c.clean) return;
        if ((s[0] & 0x60) == 0x40) fault_in(c, "a vendor request was accepted");
        if (s[0] == 0x80 && s[1] == 6) expect_descriptor(c, r.data);
        if (s[0] == 0x80 && s[1] == 8 && length >= 1 && (r.data.size() != 1 || r.data[0] > 1))
            fault_in(c, "a configuration that is neither 0 nor 1");
    }

    // A descriptor read gives the start of the one enumeration read, every time.
    void expect_descriptor(const Control& c, const std::vector<std::uint8_t>& data)
    {
        const auto& d = start_.descriptors();
        const std::uint8_t type = c.setup[3], index = c.setup[2];
        const std::vector<std::uint8_t>* whole = nullptr;
        if (type == 1) whole = &d.device;
        if (type == 2 && index == 0) whole = &d.configuration;
        if (type == 3)
            if (auto it = d.strings.find(index); it != d.strings.end()) whole = &it->second;
        if (!whole) return;
        const std::size_t length = static_cast<std::size_t>(c.setup[6] | c.setup[7] << 8);
        const std::size_t n = std::min(length, whole->size());
        if (data.size() != n || !std::equal(data.begin(), data.end(), whole->begin()))
            fault_in(c, "the descriptor changed");
    }

    Bench& b_;
    const StartPoint& start_;
    std::uint64_t t0_;
    std::uint8_t address_ = kAddress;
    unsigned disturbed_ = 0;
    bool silenced_ = false, suspended_ = false, raw_tokens_ = false, raw_control_ = false;
    bool pipes_moved_ = false;
    std::size_t problems_seen_;
    std::vector<std::unique_ptr<Control>> controls_;
};

StartPoint* start_point = nullptr;

} // namespace

// KORVANA_FUZZ_COVERAGE=FILE: what the inputs ran of the image, as the board's lcov tracefile
// (sim::Coverage by the image's line table), written to FILE when the run ends.
class CoverageRun {
public:
    CoverageRun(const std::string& firmware, std::string file)
        : lines_(sim::LineTable::load(firmware)),
          coverage_(start_point->bench().board.image(), lines_), file_(std::move(file))
    {
    }
    sim::Coverage& sink() { return coverage_; }
    // Each input goes on from where the snapshot stands, not from the last one's end.
    void started(std::uint32_t pc) { coverage_.restart(pc); }
    void write(std::uint32_t pc)
    {
        coverage_.settle(pc);
        std::ofstream out(file_);
        coverage_.write_lcov(out, "board_image");
        if (!out) std::fprintf(stderr, "board_image: cannot write %s\n", file_.c_str());
    }

private:
    sim::LineTable lines_;
    sim::Coverage coverage_;
    std::string file_;
};

CoverageRun* coverage = nullptr;

void report_at_exit()
{
    std::fprintf(stderr, "board_image: %zu image edges\n", start_point->edges().reached());
    if (inputs != 0)
        std::fprintf(stderr, "board_image: %llu inputs, %.2f ms of board time each\n",
                     static_cast<unsigned long long>(inputs),
                     double(board_ns) / double(inputs) / 1e6);
    if (coverage) coverage->write(start_point->bench().board.executor().pc());
}

// The board and host model allocate in their own uninstrumented code; the stack of each of their
// allocations, kept for a report that could only name the harness, took a twentieth of the run.
extern "C" const char* __asan_default_options()
{
    return "malloc_context_size=0";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* env = std::getenv("KORVANA_FUZZ_SLOW");
    slow = env && *env && std::string(env) != "0";
    trace = std::getenv("KORVANA_FUZZ_TRACE") != nullptr;
    try {
        const std::string firmware = firmware_path(*argc > 0 ? (*argv)[0] : ".");
        start_point = new StartPoint(firmware);
        if (const char* file = std::getenv("KORVANA_FUZZ_COVERAGE")) {
            coverage = new CoverageRun(firmware, file);
            start_point->trace_also(coverage->sink());
        }
        std::atexit(report_at_exit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board_image: cannot start the board: %s\n", e.what());
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bench& bench = start_point->start();
    if (coverage) coverage->started(bench.board.executor().pc());
    Session session(bench, *start_point);
    session.run(data, size);
    if (slow) session.slow_checks();
    start_point->edges().tally();
    return 0;
}
