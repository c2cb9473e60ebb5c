// korvana-sim bench: boots the image on the virtual board and prints one figure per line as
// "name: value unit".
#include "commands.h"

#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "floor.h"
#include "side_by_side.h"
#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/core/profile.h"
#include "sim/desk/audio_source.h"
#include "sim/desk/error.h"
#include "sim/desk/firmware_path.h"
#include "sim/desk/virtual_board.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/board_snapshot.h"
#include "sim/usbhost/usb_capture.h"
#include "sim/usbhost/usb_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim::app {
namespace {

// The shortest measurement that sees a few spectrum frames (about 30 a second).
constexpr double kMinSeconds = 0.1;

struct Options {
    std::string firmware = sim::desk::default_firmware_path().string();
    double seconds = 2.0; // simulated time per measurement
    bool help = false;
    bool version = false;
};

constexpr const char* kUsage =
    "usage: korvana-sim bench [--firmware PATH] [--seconds S]\n"
    "Boots the firmware image on the virtual board and prints its figures, one per line as\n"
    "\"name: value unit\": simulation speed, frame rates, transform cycles, stack and memory.\n"
    "\n"
    "  --firmware PATH  firmware image (default: build/firmware/Korvana.elf of this tree)\n"
    "  --seconds S      simulated seconds per measurement, 0.1 to 3600 (default 2)\n"
    "  --help           show this help\n"
    "  --version        show the version\n";

Options parse(std::span<const std::string> args)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw sim::desk::UsageError("option " + a + " needs a value");
            }
            return args[++i];
        };
        if (a == "--firmware") {
            o.firmware = value();
        } else if (a == "--seconds") {
            const std::string& v = value();
            std::size_t used = 0;
            try {
                o.seconds = std::stod(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != v.size() || !(o.seconds >= kMinSeconds) || o.seconds > 3600.0) {
                throw sim::desk::UsageError(
                    "--seconds wants 0.1 to 3600 seconds (a measurement needs a few frames), "
                    "not '" +
                    v + "'");
            }
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else {
            throw sim::desk::UsageError("unknown option '" + a + "'");
        }
    }
    return o;
}

void figure(const char* name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name, value, unit);
}

// Runs the board until the main loop waits in thread mode, ready for a call.
void settle_in_thread_mode(Board& board)
{
    for (int i = 0; i < 100000 && !board.halted() && board.in_handler(); ++i) {
        board.run_cycles(5);
    }
}

// Frames per second the host received from packet `from` on: spectrum frames counted by the
// arrival times of their first packets, first to last.
double frame_rate(const Board& board, const UsbHost& host, std::size_t from)
{
    const auto& bytes = host.port_bytes();
    std::vector<Cycles> starts;
    const auto& packets = host.port_packets();
    for (std::size_t k = from; k + 1 < packets.size(); ++k) {
        const auto& p = packets[k];
        if (frames::opens_frame(std::span(bytes).subspan(p.offset, p.length),
                                packets[k + 1].length)) {
            starts.push_back(p.at);
        }
    }
    if (starts.size() < 2) {
        return 0.0;
    }
    const double span_s =
        static_cast<double>(board.ns_at(starts.back()) - board.ns_at(starts.front())) / 1e9;
    return static_cast<double>(starts.size() - 1) / span_s;
}

constexpr std::uint64_t kCensusNs = 500'000'000;
constexpr std::uint64_t kSliceNs = 100'000'000;

// Blocks that ran between two counts of their runs.
unsigned blocks_run(const std::vector<std::uint64_t>& before,
                    const std::vector<std::uint64_t>& after)
{
    unsigned n = 0;
    for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
        n += after[i] != before[i] ? 1 : 0;
    }
    return n;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int fail(const char* what, const Board& board)
{
    std::fprintf(stderr, "korvana-sim bench: %s\n%s\n", what, board.halt_report().c_str());
    return 1;
}

// The speed of the board while it streams a tone, with an instrument attached or without.
struct Speed {
    double wall = 0, cpu = 0;
};

enum class Instrument { None, Capture, Profile, Coverage };

// A board of its own, configured and streaming, measured over `ns` of board time; with
// `profile` the exclusive cycles of that stretch are left in it.
Speed streaming_speed(const Options& o, Instrument instrument, Profile* profile,
                      const LineTable* lines = nullptr)
{
    Board board(o.firmware, BoardOptions{false});
    std::optional<Coverage> coverage;
    if (instrument == Instrument::Coverage) {
        coverage.emplace(board.image(), *lines);
        board.executor().set_trace(&*coverage);
    }
    std::FILE* sink = nullptr;
    std::unique_ptr<usb::PcapWriter> writer;
    std::unique_ptr<usb::CapturePort> capture;
    if (instrument == Instrument::Capture) {
        sink = std::tmpfile();
        if (sink == nullptr) throw std::runtime_error("no temporary file for the capture");
        writer = std::make_unique<usb::PcapWriter>(fileno(sink));
        capture = std::make_unique<usb::CapturePort>(board.usb(), board, *writer, false);
    }
    if (instrument == Instrument::Profile) board.executor().set_profile(profile);
    usb::Port& cable = capture ? static_cast<usb::Port&>(*capture) : board.usb();
    Speed speed;
    {
        UsbHost host(board, cable);
        board.run_until([&] { return host.state() == UsbHost::State::Configured; },
                        5'000'000'000ull);
        host.open_port();
        Tone tone;
        host.start_audio(tone);
        board.run_for_ns(100'000'000);
        if (profile != nullptr) {
            profile->settle(board.now(), board.instructions());
            profile->clear();
        }
        const double sim0 = board.seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        board.run_for_ns(static_cast<std::uint64_t>(o.seconds * 1e9));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        speed = {(board.seconds() - sim0) / wall,
                 (board.seconds() - sim0) / (cpu_seconds() - cpu0)};
        if (profile != nullptr) profile->settle(board.now(), board.instructions());
        if (board.halted()) throw std::runtime_error("the board halted: " + board.halt_report());
    }
    board.executor().set_profile(nullptr);
    board.executor().set_trace(nullptr);
    if (sink != nullptr) std::fclose(sink);
    return speed;
}

// A live input whose writer keeps real time from `start` on, on a machine that runs the
// board `kSpeed` times faster than real time: each pass of the desk run begins once the wall
// clock has caught up with the board, and during it the wall clock moves on by the board time
// gone over kSpeed. The sound switches between silence and a 2 kHz tone (a period that divides
// a packet, so every frame of it is the same) at each of `steps`.
class SteppedLiveInput final : public sim::desk::AudioSource {
public:
    static constexpr double kSpeed = 4.0;

    SteppedLiveInput(const Board& board, double start, std::vector<double> steps)
        : board_(board), start_(start), steps_(std::move(steps))
    {
    }
    // A pass begins: the wall clock stands at the board's time.
    void pass_begins() { pass_ = board_.seconds(); }

    std::size_t read(std::span<std::int16_t> out) override
    {
        const double wall = pass_ + (board_.seconds() - pass_) / kSpeed;
        const auto written =
            wall > start_ ? std::uint64_t((wall - start_) * sim::desk::kSampleRate) : 0;
        std::size_t n = 0;
        for (; n < out.size() && read_ < written; ++n, ++read_) {
            const double at = start_ + double(read_) / sim::desk::kSampleRate;
            const auto on = std::upper_bound(steps_.begin(), steps_.end(), at) - steps_.begin();
            out[n] = on % 2 ? Tone2k(read_) : std::int16_t{0};
        }
        return n;
    }
    bool live() const override { return true; }
    std::string description() const override { return "a live input with steps"; }

private:
    static std::int16_t Tone2k(std::uint64_t n)
    {
        static constexpr std::int16_t period[16] = {0,     3061,  5657,  7391,  8000,  7391,
                                                    5657,  3061,  0,     -3061, -5657, -7391,
                                                    -8000, -7391, -5657, -3061};
        return period[n % 16];
    }

    const Board& board_;
    double start_;
    std::vector<double> steps_;
    double pass_ = 0;
    std::uint64_t read_ = 0;
};

struct Latency {
    double mean_ms = 0, max_ms = 0;
    std::size_t steps = 0;
    std::uint64_t underruns = 0;
};

// From a step in a live input to the first frame on the port that shows it, in board time,
// as the desk run plays it in passes of sim::desk::kLivePassSeconds. The steps are 6.382 frames
// apart (a frame every 66 USB interrupts, about 32.47 ms while streaming), so that they fall
// all across the frame phase.
Latency desk_latency(const Options& o, std::size_t steps)
{
    constexpr double kStart = 1.0, kFirstStep = 1.5, kApart = 6.382 * 0.03247;
    std::vector<double> at;
    for (std::size_t i = 0; i < steps; ++i)
        at.push_back(kFirstStep + kApart * double(i));
    auto board = sim::desk::load_board(o.firmware, /*boot_check=*/false);
    SteppedLiveInput input(*board, kStart, at);
    usb::Port& cable = board->usb();
    const auto session = sim::desk::open_board_session(std::move(board), cable, &input);
    session->set_port_reading(true);
    frames::FrameFinder finder;
    std::vector<std::uint8_t> bytes;
    std::vector<double> latencies;
    frames::Frame shown;
    std::size_t seen = 0, next = 0;
    while (next < at.size() && session->seconds() < at.back() + 1.0) {
        input.pass_begins();
        session->advance(sim::desk::kLivePassSeconds);
        bytes.clear();
        session->take_port_input(bytes);
        finder.feed(bytes);
        for (; seen < finder.frames().size(); ++seen) {
            const frames::Frame& f = finder.frames()[seen];
            if (next < at.size() && session->seconds() > at[next] && f != shown) {
                latencies.push_back((session->seconds() - at[next]) * 1e3);
                ++next;
            }
            if (next >= at.size() || session->seconds() <= at[next]) shown = f;
        }
    }
    Latency l;
    l.steps = latencies.size();
    l.underruns = session->counters().audio_underruns;
    if (latencies.size() < at.size())
        throw std::runtime_error("the frames showed only " + std::to_string(latencies.size()) +
                                 " of " + std::to_string(at.size()) + " steps in a live input");
    for (const double ms : latencies) {
        l.mean_ms += ms / double(latencies.size());
        l.max_ms = std::max(l.max_ms, ms);
    }
    return l;
}

} // namespace

int bench_main(std::span<const std::string> args)
{
    const Options o = parse(args);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("korvana-sim bench %s\n", KORVANA_VERSION);
        return 0;
    }
    sim::desk::check_firmware_file(o.firmware);
    Board board(o.firmware, BoardOptions{false});
    UsbHost host(board, board.usb());
    const auto ns = static_cast<std::uint64_t>(o.seconds * 1e9);

    board.run_until(
        [&] {
            return host.state() == UsbHost::State::Configured ||
                   host.state() == UsbHost::State::Failed;
        },
        5'000'000'000ull);
    if (board.halted()) {
        return fail("the board halted during enumeration:", board);
    }
    if (host.state() != UsbHost::State::Configured) {
        std::fprintf(stderr, "korvana-sim bench: the host could not configure the device: %s\n",
                     host.failure().c_str());
        return 1;
    }
    figure("configured_after_ms", board.seconds() * 1e3, "ms");
    host.open_port();
    board.run_for_ns(100'000'000);

    // Configured, the port read, no sound.
    std::size_t mark = host.port_packets().size();
    board.run_for_ns(ns);
    figure("frames_per_s_idle", frame_rate(board, host, mark), "frames/s");

    // Streaming a tone: a census of what the core does per simulated second; then, in
    // alternating short slices of the same simulated time so that all see the same state of a
    // shared machine, the board, its floor (the same counts on the same core, no models), the
    // same floor on the emulator library's engine, and a board of its own streaming the same
    // way with the image on the library's engine.
    Tone tone;
    host.start_audio(tone);
    board.run_for_ns(100'000'000);
    const Census before = board.census();
    const auto runs_before = board.block_runs();
    const double census_from = board.seconds();
    board.run_for_ns(kCensusNs);
    const Census per_second = census_rate(before, board.census(), board.seconds() - census_from);
    const unsigned distinct = blocks_run(runs_before, board.block_runs());
    Floor floor(per_second, distinct, Floor::Engine::Own);
    Floor library(per_second, distinct, Floor::Engine::Library);
    StreamingBoard library_board(o.firmware, library_engine());
    mark = host.port_packets().size();
    const auto floor_run = [](Floor& f) -> Run {
        return [&f](double seconds) {
            const double from = f.seconds();
            f.run_for(seconds);
            return f.seconds() - from;
        };
    };
    enum { kBoard, kFloor, kLibraryFloor, kLibraryBoard };
    const Run runs[] = {board_run(board), floor_run(floor), floor_run(library),
                        board_run(library_board.board())};
    const std::size_t slices = std::max<std::size_t>(5, static_cast<std::size_t>(ns / kSliceNs));
    const auto laps = alternate(runs, static_cast<double>(kSliceNs) / 1e9, slices);
    if (board.halted()) {
        return fail("the board halted while streaming:", board);
    }
    if (library_board.board().halted()) {
        return fail("the board on the emulator library's engine halted while streaming:",
                    library_board.board());
    }
    const auto over_slices = [&](auto&& figure_of) {
        std::vector<double> values;
        for (const auto& lap : laps)
            values.push_back(figure_of(lap));
        return median(values);
    };
    figure("sim_speed", over_slices([](auto& l) { return l[kBoard].speed(); }), "sim_s/wall_s");
    // The same per second of this thread's own processor time: steadier on a busy machine.
    figure("sim_speed_cpu", over_slices([](auto& l) { return l[kBoard].speed_cpu(); }),
           "sim_s/cpu_s");
    // The same image on the same models, streaming the same way, on the emulator library's
    // engine; and its cost over the board's own core's, slice by slice (processor time).
    figure("sim_speed_library", over_slices([](auto& l) { return l[kLibraryBoard].speed(); }),
           "sim_s/wall_s");
    figure("sim_speed_library_cpu",
           over_slices([](auto& l) { return l[kLibraryBoard].speed_cpu(); }), "sim_s/cpu_s");
    figure("sim_speed_ratio",
           over_slices([](auto& l) { return l[kLibraryBoard].cost() / l[kBoard].cost(); }), "x");
    figure("floor_sim_speed", over_slices([](auto& l) { return l[kFloor].speed(); }),
           "sim_s/wall_s");
    // Board cost over floor cost per simulated second, slice by slice (processor time).
    figure("floor_ratio", over_slices([](auto& l) { return l[kBoard].cost() / l[kFloor].cost(); }),
           "x");
    // The board's mix on both cores side by side: the floor on the emulator library's engine,
    // and its cost over the floor's on the board's own core.
    figure("floor_sim_speed_library", over_slices([](auto& l) { return l[kLibraryFloor].speed(); }),
           "sim_s/wall_s");
    figure("core_speedup",
           over_slices([](auto& l) { return l[kLibraryFloor].cost() / l[kFloor].cost(); }), "x");
    figure("frames_per_s_streaming", frame_rate(board, host, mark), "frames/s");
    figure("instructions_per_sim_s", static_cast<double>(per_second.instructions), "/s");
    figure("blocks_per_sim_s", static_cast<double>(per_second.blocks), "/s");
    figure("register_accesses_per_sim_s",
           static_cast<double>(per_second.register_reads + per_second.register_writes), "/s");
    figure("exceptions_per_sim_s", static_cast<double>(per_second.exception_entries), "/s");
    figure("distinct_blocks_streaming", distinct, "blocks");

    // A snapshot of the streaming board and its host, saved and loaded again (medians).
    {
        std::vector<std::uint8_t> backup;
        const BoardSnapshot snapshot{board, host, &tone, {}, {}, &backup};
        std::vector<double> save_us, load_us;
        std::vector<std::uint8_t> file;
        for (int i = 0; i < 200; ++i) {
            board.run_for_ns(1'000'000);
            const auto t0 = std::chrono::steady_clock::now();
            file = snapshot.save();
            const auto t1 = std::chrono::steady_clock::now();
            snapshot.load(file);
            const auto t2 = std::chrono::steady_clock::now();
            save_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            load_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
        figure("snapshot_save_us", median(save_us), "us");
        figure("snapshot_load_us", median(load_us), "us");
        figure("snapshot_bytes", static_cast<double>(file.size()), "bytes");
    }

    // The same stretch with each instrument on a board of its own.
    const Speed captured = streaming_speed(o, Instrument::Capture, nullptr);
    figure("sim_speed_capture", captured.wall, "sim_s/wall_s");
    figure("sim_speed_capture_cpu", captured.cpu, "sim_s/cpu_s");
    // The profile and the coverage with the image's line table, as a run has them.
    const LineTable lines = LineTable::load(o.firmware);
    Profile profile(board.image(), &lines);
    const Speed profiled = streaming_speed(o, Instrument::Profile, &profile);
    figure("sim_speed_profile", profiled.wall, "sim_s/wall_s");
    figure("sim_speed_profile_cpu", profiled.cpu, "sim_s/cpu_s");
    if (!lines.empty()) {
        const Speed covered = streaming_speed(o, Instrument::Coverage, nullptr, &lines);
        figure("sim_speed_coverage", covered.wall, "sim_s/wall_s");
        figure("sim_speed_coverage_cpu", covered.cpu, "sim_s/cpu_s");
    }
    // Where the cycles go while streaming: the five most expensive functions (exclusive).
    const auto functions = profile.functions();
    const double total = static_cast<double>(profile.total().cycles);
    for (std::size_t i = 0; i < functions.size() && i < 5; ++i) {
        const std::string name = "streaming_cycles_share." + functions[i].name;
        figure(name.c_str(), 100.0 * static_cast<double>(functions[i].self.cycles) / total, "%");
    }

    // The desk run with a live input (sound from a pipe).
    const Latency latency = desk_latency(o, 48);
    figure("desk_live_latency_mean_ms", latency.mean_ms, "ms");
    figure("desk_live_latency_max_ms", latency.max_ms, "ms");
    figure("desk_live_latency_steps", double(latency.steps), "steps");
    figure("desk_live_underruns", double(latency.underruns), "underruns");

    settle_in_thread_mode(board);
    const std::uint32_t buffer = board.address_of("FFTBuf") + 8;
    const auto saved = board.read_bytes(buffer, 256);
    for (unsigned i = 0; i < 64; ++i) {
        const std::int32_t sample = static_cast<std::int32_t>((i * 2654435761u) >> 17) - 16384;
        board.write32(buffer + 4 * i, static_cast<std::uint32_t>(sample));
    }
    const auto result = board.call("FCT_fixed", {buffer, buffer});
    if (!result) {
        return fail("FCT_fixed did not return:", board);
    }
    board.write_memory(buffer, saved.data(), saved.size());
    figure("fct_cycles", static_cast<double>(result->cycles), "cycles");
    figure("fct_instructions", static_cast<double>(result->instructions), "instructions");
    figure("stack_peak_bytes", board.stack_peak_bytes(), "bytes");
    figure("flash_bytes", board.flash_bytes(), "bytes");
    figure("ram_bytes", board.ram_bytes(), "bytes");
    return 0;
}

} // namespace sim::app
