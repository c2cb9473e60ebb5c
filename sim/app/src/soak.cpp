// korvana-sim soak: the real image on the virtual board, driven by a seeded random host.
//
// Control transfers of every kind (standard, class, vendor, wholly random) with random wLength
// and data, some cut off by a new SETUP or a bus reset; between them bus resets, suspends,
// bursts of isochronous and bulk traffic, the host stopping and resuming its reads, bytes on
// the UART. Checked throughout: the board's watchmen (no stray write, the stack peak below
// its room, no fault, lock-up or stuck handler), what the host saw of the protocol, and every
// answer; after each batch a new host enumerates the device and a reference tone must give
// exactly the frames the transform predicts. The same seed gives the same run.
#include "commands.h"
#include "image_bounds.h"

#include "sim/board/board.h"
#include "sim/board/frame_finder.h"
#include "sim/board/handler_clock.h"
#include "sim/core/coverage.h"
#include "sim/core/line_table.h"
#include "sim/frames/reference_transform.h"
#include "sim/desk/firmware_path.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/reference_tone.h"
#include "sim/usbhost/usb_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sim::app {
namespace {

// The ceiling for --transfers and for --batch.
constexpr std::uint64_t kMaxTransfers = 1'000'000'000;

// Counted before duplicates are dropped, so it also limits the memory a list can take while it is
// read.
constexpr std::size_t kMaxSeeds = 100'000;
constexpr unsigned kMaxJobs = 1024;

// A list in `seeds` selects the many-seed run. SeedRange then gives each board a copy with `seed`
// filled in and `seeds` emptied, so Soak looks at `seed` alone.
struct Options {
    std::string firmware = desk::default_firmware_path().string();
    std::uint64_t seed = 1;
    std::vector<std::uint64_t> seeds; // with --seeds: each runs on its own, `jobs` at a time
    unsigned jobs = 0;                // 0: one per core
    std::uint64_t transfers = 10'000;
    std::uint64_t batch = 1'000;         // transfers between two checks with a new host
    bool trace = false;                  // every step on standard output, to look into a fault
    std::optional<std::string> coverage; // an lcov tracefile of the image's lines reached
};

// `used` tells how much of the text was a number: "12x" gives 2 of 3 characters and is refused. A
// leading minus is kept from stoull, which would wrap "-5" to a huge value, and leaves `used` at
// 0, as do an empty text, one without digits and one too large for 64 bits.
std::uint64_t parse_count(const std::string& option, const std::string& text, std::uint64_t max)
{
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        if (!text.empty() && text[0] != '-') value = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value > max)
        throw std::invalid_argument(option + " wants a whole number up to " + std::to_string(max) +
                                    ", not '" + text + "'");
    return value;
}

// "A-B" or "N", several joined by commas: "1-200,3,417".
std::vector<std::uint64_t> parse_seeds(const std::string& text)
{
    std::vector<std::uint64_t> seeds;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
        // The search starts at the second character, so "-5" is not split but goes whole to
        // parse_count, which refuses it. An empty item, as in "1,,3" or after a trailing comma, is
        // refused there too.
        const std::size_t dash = item.find('-', 1);
        const std::uint64_t first = parse_count("--seeds", item.substr(0, dash), UINT64_MAX);
        const std::uint64_t last = dash == std::string::npos
                                       ? first
                                       : parse_count("--seeds", item.substr(dash + 1), UINT64_MAX);
        if (last < first)
            throw std::invalid_argument("--seeds: the range '" + item + "' runs backwards");
        // The range holds last - first + 1 seeds; comparing without the + 1 keeps
        // 0-18446744073709551615 from wrapping to 0. With an empty list 1-100000 gives 99999 and
        // passes, while 1-100001 gives 100000 and is refused before a seed is stored. The list
        // never exceeds kMaxSeeds, so the right side cannot wrap either.
        if (last - first >= kMaxSeeds - seeds.size())
            throw std::invalid_argument("--seeds names more than " + std::to_string(kMaxSeeds) +
                                        " seeds");
        // The end is tested after the push: with `last` at the largest 64-bit value, a condition n
        // <= last would hold for ever.
        for (std::uint64_t n = first;; ++n) {
            seeds.push_back(n);
            if (n == last) break;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // A seed named twice runs once.
    std::sort(seeds.begin(), seeds.end());
    // unique() drops equal neighbours only, which is why the list is sorted first.
    // describe_seeds() also relies on the ascending order without repeats.
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    return seeds;
}

// Throws std::invalid_argument for a usage error.
Options parse(std::span<const std::string> args)
{
    Options o;
    // Set by --seed, because an explicit --seed 1 cannot be told from the default by its value.
    bool one_seed = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` on to the value, so the loop does not take it for an option. `a` still refers
        // to the option itself, which the messages name. Whatever follows is taken as the value,
        // even a text that starts with dashes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument("option " + a + " needs a value");
            return args[++i];
        };
        if (a == "--firmware") {
            o.firmware = value();
        } else if (a == "--seed") {
            o.seed = parse_count(a, value(), UINT64_MAX);
            one_seed = true;
        } else if (a == "--seeds") {
            o.seeds = parse_seeds(value());
        } else if (a == "--jobs") {
            o.jobs = static_cast<unsigned>(parse_count(a, value(), kMaxJobs));
            if (o.jobs == 0) throw std::invalid_argument("--jobs wants at least 1");
        } else if (a == "--transfers") {
            o.transfers = parse_count(a, value(), kMaxTransfers);
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--coverage") {
            o.coverage = value();
            if (o.coverage->empty()) throw std::invalid_argument("--coverage wants a file name");
        } else if (a == "--batch") {
            o.batch = parse_count(a, value(), kMaxTransfers);
            if (o.batch == 0) throw std::invalid_argument("--batch wants at least 1");
        } else {
            throw std::invalid_argument("unknown option '" + a + "' (try korvana-sim soak --help)");
        }
    }
    // Conflicts are looked for after the loop, so the order of the options on the command line
    // does not matter.
    if (one_seed && !o.seeds.empty())
        throw std::invalid_argument("--seed and --seeds do not go together");
    if (o.trace && !o.seeds.empty())
        throw std::invalid_argument("--trace follows one seed: give --seed");
    if (o.coverage && !o.seeds.empty())
        throw std::invalid_argument("--coverage follows one seed: give --seed");
    return o;
}

constexpr const char* kUsage =
    "usage: korvana-sim soak [--seed N | --seeds LIST [--jobs N]] [--transfers N] [--batch N]\n"
    "                        [--firmware ELF] [--trace] [--coverage FILE]\n"
    "Drives the image on the virtual board with a seeded random host and checks it throughout.\n"
    "  --seed N       the random host's seed (default 1); the same seed gives the same run\n"
    "  --seeds LIST   run each of these seeds on a board of its own, e.g. 1-200 or 1-200,3,417;\n"
    "                 prints one line per failing seed with its replay command, then the total\n"
    "  --jobs N       seeds run at once with --seeds (default: one per core)\n"
    "  --transfers N  control transfers to make, per seed (default 10000)\n"
    "  --batch N      transfers between two checks with a new host and a reference tone\n"
    "                 (default 1000)\n"
    "  --firmware ELF the firmware image (default: the one make firmware builds)\n"
    "  --trace        print every step and every answer\n"
    "  --coverage FILE write the image's lines and branches the soak reached as an lcov\n"
    "                 tracefile (one seed)\n"
    "  --help, --version\n";

// splitmix64: small, and the same numbers everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        // The state only advances by an odd constant, so it passes through all 2^64 values before
        // it repeats, and seed 0 is as good as another. The lines below mix a copy; the state
        // itself stays a plain counter.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // `n` must not be 0. The result runs from 0 to n - 1 and takes one number from the sequence
    // whatever `n` is, so below(1) also moves the sequence on.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool percent(unsigned p) { return below(100) < p; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        std::vector<std::uint8_t> b(n);
        for (auto& x : b)
            x = byte();
        return b;
    }
    // An entry listed twice is drawn twice as often: from {1, 2, 3, 3, 6} the 3 comes up two times
    // in five. The array must not be empty.
    template <typename T, std::size_t N>
    T pick(const std::array<T, N>& from)
    {
        return from[below(N)];
    }

private:
    std::uint64_t state_;
};

// Draws from the generator that also chooses the steps, so each sample asked for moves the later
// steps along the sequence. The run still repeats, as long as the samples are asked for at the
// same points.
class NoiseSamples final : public SampleSource {
public:
    explicit NoiseSamples(Random& random) : random_(random) {}
    void fill(std::span<std::int16_t> samples) override
    {
        for (auto& s : samples)
            s = static_cast<std::int16_t>(random_.next());
    }

private:
    Random& random_;
};

// `step` is the transfer count to replay with, as fault() sets it; 0 marks a seed whose run ended
// in an exception.
struct Fault {
    std::uint64_t step;
    std::string what;
};

// The figures are plain copies, so they remain after the Soak and its board are gone. When
// run_seed() catches an exception they stay 0, apart from the seed and the one fault.
struct SeedResult {
    std::uint64_t seed = 0, transfers = 0;
    double wall = 0, board_seconds = 0;
    std::uint64_t batches = 0, reference_frames = 0, resets = 0, suspends = 0, streams = 0;
    std::uint32_t stack_peak = 0, stack_room = 0;
    std::vector<Fault> faults;
    std::vector<std::string> bounds; // measured beside the image's proven bounds
};

// The replay command repeats the batch size because a batch check puts a new host on the cable and
// so changes the board's state: another size would give another run from the same seed.
void print_faults(const SeedResult& r, std::uint64_t batch)
{
    for (const Fault& f : r.faults)
        std::printf("fault at transfer %llu: %s\n  replay: korvana-sim soak --seed %llu "
                    "--transfers %llu --batch %llu\n",
                    static_cast<unsigned long long>(f.step), f.what.c_str(),
                    static_cast<unsigned long long>(r.seed),
                    static_cast<unsigned long long>(f.step),
                    static_cast<unsigned long long>(batch));
}

// One seed, every figure of its run.
int report_one(const SeedResult& r, std::uint64_t batch)
{
    // `wall` is 0 for a seed that ended in an exception; the rate is then printed as 0 instead of
    // being divided by it.
    std::printf(
        "soak: seed %llu: %llu transfers in %.1f s (%.0f per second), %.1f s of board "
        "time, %llu batches checked (%llu reference frames exact), %llu resets, "
        "%llu suspends, %llu streams, stack peak %u of %u bytes\n",
        static_cast<unsigned long long>(r.seed), static_cast<unsigned long long>(r.transfers),
        r.wall, r.wall > 0 ? double(r.transfers) / r.wall : 0.0, r.board_seconds,
        static_cast<unsigned long long>(r.batches),
        static_cast<unsigned long long>(r.reference_frames),
        static_cast<unsigned long long>(r.resets), static_cast<unsigned long long>(r.suspends),
        static_cast<unsigned long long>(r.streams), r.stack_peak, r.stack_room);
    for (const auto& line : r.bounds)
        std::printf("soak: %s\n", line.c_str());
    std::printf("faults: %zu\n", r.faults.size());
    print_faults(r, batch);
    return r.faults.empty() ? 0 : 1;
}

// One seed's run on one board. run() alternates step(), which draws and does the next thing, with
// watch(), which looks for damage, and calls check_batch() at batch ends. Faults are collected by
// fault(), and `stopped_` ends the loop. Every choice comes from `random_` in program order: a
// draw added, removed or moved changes all that follows it for every seed, and earlier replay
// commands then no longer lead to their faults.
class Soak {
public:
    explicit Soak(const Options& o)
        : options_(o), board_(o.firmware), random_(o.seed), noise_(random_)
    {
        // The symbol's address is itself the number wanted: the stack room in bytes, which watch()
        // compares with the peak.
        stack_room_ = board_.address_of("_StackMin");
        if (o.coverage) {
            lines_ = LineTable::load(o.firmware);
            if (lines_.empty())
                throw std::runtime_error(o.firmware + " has no line table for --coverage");
            coverage_.emplace(board_.image(), lines_);
            board_.executor().set_trace(&*coverage_);
        }
        // The image's proven bounds, which nothing the random host does may exceed.
        try {
            std::ifstream in(o.firmware, std::ios::binary);
            const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
            // If the reading or the analysis throws, `bounds_` stays empty. watch() and run() then
            // leave out the comparisons with the bounds, and the soak goes on with its other
            // checks.
            bounds_ = bounds::analyse(board_.image(), bounds::read_notes(file, o.firmware));
            board_.executor().set_profile(&clock_);
        } catch (const std::exception& e) {
            std::printf("soak: the image's bounds are not proven, so not checked: %s\n", e.what());
        }
    }
    // `clock_` and `coverage_` are declared after `board_` and so are destroyed before it; the
    // executor has to let go of both first.
    ~Soak()
    {
        board_.executor().set_profile(nullptr);
        board_.executor().set_trace(nullptr);
    }
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    SeedResult run()
    {
        const auto wall0 = std::chrono::steady_clock::now();
        new_host();
        // Only control transfers count towards the end. Resets, suspends and the other steps come
        // on top, so there are usually more steps than transfers.
        while (transfers_ < options_.transfers && !stopped_) {
            step();
            watch();
            // The count stays on a multiple of the batch while steps without a transfer follow,
            // and `checked_at_` keeps the same batch from being checked again. It starts at 0, so
            // nothing is checked before the first transfer. The end is checked even when the last
            // batch is not full: 2500 transfers with a batch of 1000 are checked at 1000, 2000 and
            // 2500.
            if (!stopped_ &&
                (transfers_ % options_.batch == 0 || transfers_ == options_.transfers) &&
                transfers_ != checked_at_) {
                checked_at_ = transfers_;
                check_batch();
                // The check ran the board for a while itself, so the watchmen are asked again
                // before the next step or the end.
                watch();
            }
        }
        SeedResult r;
        r.seed = options_.seed;
        r.transfers = transfers_;
        r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        r.board_seconds = board_.seconds();
        r.batches = batches_;
        r.reference_frames = reference_frames_;
        r.resets = resets_;
        r.suspends = suspends_;
        r.streams = streams_;
        r.stack_peak = board_.stack_peak_bytes();
        r.stack_room = stack_room_;
        r.faults = faults_;
        if (coverage_) write_coverage();
        if (bounds_) {
            r.bounds.push_back("stack peak " + std::to_string(r.stack_peak) + " of its bound " +
                               std::to_string(bounds_->stack_bound) + " bytes");
            for (const auto& h : bounds_->handlers) {
                // Handlers marked `stops` are passed over here as in watch(), and one with no
                // measured run, longest 0, gets no line.
                if (!h.stops && clock_.longest(h.exception) != 0) {
                    r.bounds.push_back(h.name + " ran at most " +
                                       std::to_string(clock_.longest(h.exception)) +
                                       " of its bound " + std::to_string(run_bound(h)) + " cycles");
                }
            }
        }
        return r;
    }

private:
    // The fault that fills the list also ends the run, so one broken answer cannot flood the
    // output of a long soak.
    static constexpr std::size_t kFaultsShown = 20;

    void write_coverage()
    {
        coverage_->settle(board_.executor().pc());
        std::ofstream out(*options_.coverage, std::ios::out | std::ios::trunc);
        coverage_->write_lcov(out, "korvana_sim_soak");
        // Writes out what is still buffered, so that a full disk shows in the test below; in the
        // destructor the error would pass unnoticed.
        out.flush();
        if (!out) throw std::runtime_error("cannot write the coverage " + *options_.coverage);
    }

    // The analysis gives the handler's own cycles; entry and return are added to make the sum
    // comparable with the longest run `clock_` measured.
    static std::uint64_t run_bound(const bounds::HandlerBound& h)
    {
        return bounds::kEntryCycles + h.cycles + bounds::kReturnCycles;
    }

    void fault(std::string what)
    {
        // One more than the transfers begun so far, because the step is used as --transfers in the
        // replay. If a suspend after transfer 5 goes wrong, the fault gets 6: a replay of 5 would
        // end right after the fifth transfer, while one of 6 passes through the suspend on its
        // way.
        if (faults_.size() < kFaultsShown) faults_.push_back({transfers_ + 1, std::move(what)});
        if (faults_.size() >= kFaultsShown) stopped_ = true;
    }

    // The board's watchmen and what the host saw; a halted board ends the run.
    void watch()
    {
        // Nothing else is looked at after a halt; the halt report is the one fault this call adds.
        if (board_.halted()) {
            fault("the board halted: " + board_.halt_report());
            stopped_ = true;
            return;
        }
        if (!board_.stray_writes().empty()) {
            fault("a stray write into SRAM between the data and the stack");
            stopped_ = true;
        }
        // Reaching the room is already a fault, while the proven bound below may be reached and
        // not passed: with a bound of 800 bytes a peak of 800 is fine and 801 is not. A peak does
        // not go down again, so the run stops here instead of reporting it after each later step.
        if (board_.stack_peak_bytes() >= stack_room_) {
            fault("the stack reached " + std::to_string(board_.stack_peak_bytes()) + " bytes");
            stopped_ = true;
        }
        if (bounds_) {
            if (board_.stack_peak_bytes() > bounds_->stack_bound) {
                fault("the stack reached " + std::to_string(board_.stack_peak_bytes()) +
                      " bytes, past its proven bound of " + std::to_string(bounds_->stack_bound));
                stopped_ = true;
            }
            for (const auto& h : bounds_->handlers) {
                if (!h.stops && clock_.longest(h.exception) > run_bound(h)) {
                    fault(h.name + " ran " + std::to_string(clock_.longest(h.exception)) +
                          " cycles, past its proven bound of " + std::to_string(run_bound(h)));
                    stopped_ = true;
                }
            }
        }
        // The host's list grows during its life; `problems_seen_` marks how much of it was
        // reported, so each problem becomes one fault. These do not stop the run by themselves,
        // unlike the checks above.
        const auto problems = host_->problems();
        for (std::size_t i = problems_seen_; i < problems.size(); ++i)
            fault("the host saw: " + problems[i]);
        problems_seen_ = problems.size();
    }

    // True once `done` holds. No board time passes if it holds already; false means that `ms`
    // milliseconds of board time went by or the board stopped for another reason, and callers look
    // at their own state to tell what happened.
    bool run_until(const std::function<bool()>& done, double ms)
    {
        if (done()) return true;
        return board_.run_until(done, static_cast<std::uint64_t>(ms * 1e6), 50'000) ==
               Stop::Condition;
    }

    // A new host on the cable, as when the board is plugged into another machine: it resets
    // and enumerates the device from the start. Its logs start empty.
    void new_host()
    {
        // The old host must be gone first: the assignment below would build the new one before it
        // destroyed the old, and two hosts would share the cable for a moment.
        host_.reset();
        UsbHost::Options o;
        o.control_timeout_ms = 50; // the device answers in microseconds; a wait ends sooner
        host_ = std::make_unique<UsbHost>(board_, board_.usb(), o);
        if (options_.trace)
            host_->controller().on_transaction([this](const usb::Transaction& t) {
                std::printf("%.6f s   %c %u/%02X %s %s %zu bytes\n",
                            double(board_.ns_at(t.at)) / 1e9, t.token, t.address, t.endpoint,
                            std::string(usb::name(t.handshake)).c_str(),
                            std::string(usb::name(t.toggle)).c_str(), t.data.size());
            });
        // The mark belongs to the old host's list. Left at 3, it would hide the first three
        // problems of the new one.
        problems_seen_ = 0;
        wait_configured("a new host");
    }

    void wait_configured(const char* after)
    {
        // Failed ends the wait as well, so a refused enumeration does not use up the 3 s. A
        // timeout or a halt leaves some other state, and the test below makes a fault of that too.
        // The run goes on after it, and a later reset may bring the device back.
        run_until(
            [&] {
                return host_->state() == UsbHost::State::Configured ||
                       host_->state() == UsbHost::State::Failed;
            },
            3000);
        if (host_->state() != UsbHost::State::Configured)
            fault(std::string("no enumeration after ") + after + ": " + host_->failure());
    }

    // --- one random step: mostly a control transfer, sometimes something else on the bus
    void note(const char* what)
    {
        if (options_.trace) std::printf("%.4f s %s\n", board_.seconds(), what);
    }

    void step()
    {
        // The limits are cumulative, in thousandths: 4 resets, 3 suspends, 8 changes of the
        // stream, 10 port actions, 3 UART bursts, and the remaining 972 control transfers. A roll
        // of 14 is thus a stream and 15 a port action.
        const unsigned roll = random_.below(1000);
        if (roll < 4) return reset();
        if (roll < 7) return suspend();
        if (roll < 15) return stream();
        if (roll < 25) return serial();
        if (roll < 28) return uart();
        control();
    }

    void reset()
    {
        note("bus reset and enumeration");
        // Counts also the resets that control() and transfer() ask for, so the total is higher
        // than the share of rolls in step() suggests.
        ++resets_;
        host_->enumerate();
        wait_configured("a bus reset");
    }

    void suspend()
    {
        ++suspends_;
        note("suspend");
        host_->suspend();
        // A USB device takes the bus as suspended after 3 ms without activity, so the pause is 3
        // to 22 ms and no shorter. After the resume the board gets 1 to 10 ms before the next
        // step.
        board_.run_for_ms(3 + random_.below(20));
        host_->resume();
        board_.run_for_ms(1 + random_.below(10));
    }

    void stream()
    {
        ++streams_;
        // Each call turns the stream over: a running one is stopped, a stopped one starts with
        // noise. Between calls it keeps running, so the steps that follow meet isochronous
        // traffic.
        note(host_->streaming() ? "stream stops" : "stream starts");
        if (host_->streaming()) {
            host_->stop_audio();
        } else {
            host_->start_audio(noise_);
            // Three starts in ten also ask for 0 to 4 packets to be left out. The second number is
            // drawn only in that case.
            if (random_.percent(30)) host_->skip_audio_packets(random_.below(5));
        }
        board_.run_for_ms(random_.below(30));
    }

    void serial()
    {
        note("serial port");
        switch (random_.below(4)) {
        case 0: host_->open_port(); break;
        case 1: host_->close_port(); break;
        case 2: host_->read_port(!host_->port_open()); break; // stop or resume reading
        default: host_->write_port(random_.bytes(1 + random_.below(200))); break;
        }
        board_.run_for_ms(random_.below(10));
        // Drops the packets logged so far. Nothing in the soak reads them, and over a long run the
        // log would keep growing.
        host_->forget_port_packets(host_->port_packets().size());
    }

    void uart()
    {
        // The bytes may have any value, 0 included, so the view is built with an explicit length
        // and does not end at the first 0.
        const auto bytes = random_.bytes(1 + random_.below(40));
        board_.uart_send(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            UartFormat{115200, 8, Parity::None, 1});
    }

    // --- control transfers
    usb::Request random_request()
    {
        // Length, value and index are drawn before the kind is known, even where a case ignores
        // them. One length in five comes from the whole 16-bit range, the others from 0 to 299,
        // near the sizes real requests use.
        const std::uint16_t length = static_cast<std::uint16_t>(
            random_.percent(20) ? random_.below(0x10000) : random_.below(300));
        const std::uint16_t value = static_cast<std::uint16_t>(random_.next());
        const std::uint16_t index = static_cast<std::uint16_t>(random_.next());
        const unsigned kind = random_.below(120);
        // Turns the draw from 0 to 119 into a case, by cumulative limits: 0 to 29 are descriptor
        // reads, a quarter of all, and 50 and 51 endpoint halts, one in sixty. The case numbers
        // are mere labels; 10 has none of its own and lands in the default.
        switch (kind < 30    ? 0
                : kind < 40  ? 3
                : kind < 50  ? 4
                : kind < 52  ? 5
                : kind < 54  ? 6
                : kind < 70  ? 7
                : kind < 90  ? 8
                : kind < 100 ? 9
                : kind < 110 ? 11
                             : 10) {
        case 0: { // descriptors, known and unknown
            // Strings, type 3, come up twice as often as the others. Type 6 is there to be
            // refused: expect_descriptor() knows no descriptor of that type. The indexes 0 to 8
            // likewise go past the strings it would accept.
            const std::uint8_t type = random_.pick(std::array<std::uint8_t, 5>{1, 2, 3, 3, 6});
            const std::uint8_t i = static_cast<std::uint8_t>(random_.below(9));
            // The type goes in the high byte and the index in the low one: string 2 is 0x0302. A
            // string read also carries a language in the index field, 0x0409 for US English.
            return {usb::kInDevice, usb::kGetDescriptor, std::uint16_t(type << 8 | i),
                    std::uint16_t(type == 3 ? 0x0409 : 0), length};
        }
        case 3: { // status of the device, an interface, an endpoint
            // Type and index are drawn apart, so the device may be asked for the status of an
            // interface numbered 0x82. check_answer() accepts either outcome for a request of
            // proper form.
            const std::uint8_t type = random_.pick(std::array<std::uint8_t, 3>{0x80, 0x81, 0x82});
            const std::uint8_t at =
                random_.pick(std::array<std::uint8_t, 7>{0, 1, 2, 3, 0x82, 0x83, 0x84});
            return {type, usb::kGetStatus, 0, at, length};
        }
        case 4: {
            const std::uint8_t type = random_.pick(std::array<std::uint8_t, 2>{0x80, 0x81});
            return {type, std::uint8_t(type == 0x80 ? usb::kGetConfiguration : usb::kGetInterface),
                    0, std::uint16_t(random_.below(5)), length};
        }
        case 5: { // halts set and lifted
            const std::uint8_t ep =
                random_.pick(std::array<std::uint8_t, 5>{0x01, 0x82, 0x03, 0x83, 0x00});
            // Value 0 is the endpoint halt feature. Both requests pass changes_pipes(), so
            // control() holds the traffic before them and resets the bus after them.
            return {usb::kOutEndpoint,
                    std::uint8_t(random_.percent(40) ? usb::kSetFeature : usb::kClearFeature), 0,
                    ep, 0};
        }
        case 6: // configuration and alternate settings
            if (random_.percent(50))
                return {usb::kOutInterface, usb::kSetInterface, std::uint16_t(random_.below(3)),
                        std::uint16_t(random_.below(5)), 0};
            return {usb::kOutDevice, usb::kSetConfiguration, std::uint16_t(random_.below(3)), 0, 0};
        case 7: { // audio: mute and volume, any request of the range
            const std::uint8_t request =
                random_.pick(std::array<std::uint8_t, 6>{0x01, 0x81, 0x82, 0x83, 0x84, 0x02});
            const std::uint16_t control = std::uint16_t(random_.below(4) << 8);
            // The request's top bit gives the direction: 0x81 is sent as 0xA1, a read, and 0x01 as
            // 0x21, a write. Lengths from 0 to 3 fall on both sides of the one or two bytes such a
            // control has.
            return {std::uint8_t(request & 0x80 ? 0xA1 : 0x21), request, control,
                    std::uint16_t(random_.percent(80) ? 0x0200 : index),
                    std::uint16_t(random_.below(4))};
        }
        case 8: { // CDC: line coding, line state, break, encapsulated, features
            const std::uint8_t request = random_.pick(
                std::array<std::uint8_t, 9>{0x20, 0x21, 0x22, 0x23, 0x00, 0x01, 0x02, 0x03, 0x04});
            // The three requests that read from the device; the direction bit must match, as
            // transfer() decides from it whether to send data.
            const bool in = request == 0x21 || request == 0x01 || request == 0x03;
            // A line coding is 7 bytes long, so the lengths 0 to 9 for request 0x20 cover too
            // short, exact and too long.
            return {std::uint8_t(in ? 0xA1 : 0x21), request, value,
                    std::uint16_t(2 + random_.below(2)),
                    std::uint16_t(request == 0x20 ? random_.below(10) : random_.below(65))};
        }
        case 11: { // a standard request in either direction, to any recipient, with the
                   // arguments a well-formed one would carry; but a new address
            const std::uint8_t request = static_cast<std::uint8_t>(random_.below(13));
            const std::uint8_t type =
                std::uint8_t((random_.percent(50) ? 0x80 : 0x00) | random_.below(4));
            usb::Request r{type, request,
                           random_.pick(std::array<std::uint16_t, 5>{0, 1, 0x0100, 0x0200, 0x0301}),
                           random_.pick(std::array<std::uint16_t, 5>{0, 1, 3, 0x81, 0x83}), length};
            // A malformed SET_ADDRESS stays in, since it has to be refused and moves nothing. The
            // number put in place of a proper one lies outside the table, so check_answer()
            // expects a refusal for it as well.
            if (r.request == usb::kSetAddress && well_formed_standard(r)) r.request = 0x5F;
            return r;
        }
        case 9: // vendor and reserved
            // The type bits of these four are vendor or reserved; check_answer() calls it a fault
            // if one is accepted.
            return {std::uint8_t(random_.pick(std::array<std::uint8_t, 4>{0x40, 0xC0, 0x60, 0xE1})),
                    random_.byte(), value, index, length};
        default: { // anything at all, but a new address (the host would lose the device)
            usb::Request r{random_.byte(), random_.byte(), value, index, length};
            // Wider than the test in case 11: a standard SET_ADDRESS is replaced here whatever its
            // direction or recipient.
            if ((r.request_type & 0x60) == 0 && r.request == usb::kSetAddress) r.request = 0x5F;
            return r;
        }
        }
    }

    // A standard request in the direction and to a recipient it has (USB 2.0 chapter 9); a
    // device refuses any other form.
    static bool well_formed_standard(const usb::Request& r)
    {
        struct Form {
            bool in;
            unsigned recipients; // bit 0 device, 1 interface, 2 endpoint
        };
        // Indexed by the request number. Rows 2 and 4 are reserved and have no recipient, so
        // nothing matches them. Row 6, GET_DESCRIPTOR, is {true, 1}: type 0x80 fits, whereas 0x81
        // names recipient 1, whose bit is not set, and is refused.
        static constexpr std::array<Form, 13> kForms{{{true, 7},
                                                      {false, 7},
                                                      {false, 0},
                                                      {false, 7},
                                                      {false, 0},
                                                      {false, 1},
                                                      {true, 1},
                                                      {false, 1},
                                                      {true, 1},
                                                      {false, 1},
                                                      {true, 2},
                                                      {false, 2},
                                                      {true, 4}}};
        // Class and vendor requests leave here, and the range test guards the table access below.
        if ((r.request_type & 0x60) != 0 || r.request >= kForms.size()) return false;
        const unsigned recipient = r.request_type & 0x1F;
        const Form& form = kForms[r.request];
        return r.device_to_host() == form.in && recipient < 3 && (form.recipients >> recipient & 1);
    }

    // Requests that restart or stop pipes: a host holds its own traffic on them meanwhile, or
    // its data toggles and the device's part ways mid-transfer.
    static bool changes_pipes(const usb::Request& r)
    {
        if (!well_formed_standard(r)) return false; // refused, so nothing changes
        return r.request == usb::kSetConfiguration || r.request == usb::kSetInterface ||
               r.request == usb::kSetFeature || r.request == usb::kClearFeature;
    }

    void control()
    {
        const usb::Request setup = random_request();
        // Stream and port reads are both stopped, and the board runs 3 ms without them before the
        // request goes out.
        if (changes_pipes(setup)) {
            note("pipes held for a request that changes them");
            if (host_->streaming()) host_->stop_audio();
            host_->read_port(false);
            board_.run_for_ms(3);
        }
        transfer(setup);
        // Done even if the request was refused or cut off, so the next step finds a fresh
        // enumeration whatever became of it.
        if (changes_pipes(setup)) reset(); // back to the configuration the drivers use
    }

    void transfer(const usb::Request& setup)
    {
        const bool in = (setup.request_type & 0x80) != 0;
        std::vector<std::uint8_t> out;
        // Now and then a faulty host's data stage, shorter or longer than wLength: the device
        // may wait for the rest until the host gives up; the next SETUP must end that.
        const bool faulty = !in && random_.below(1000) < 5;
        // A normal data stage is as long as wLength says, up to 4096 bytes; a faulty one has 0 to
        // 199 bytes regardless of it. A read sends nothing and draws no bytes.
        if (!in)
            out = random_.bytes(faulty ? random_.below(200)
                                       : std::min<std::size_t>(setup.length, 4096));
        std::optional<usb::TransferResult> result;
        // Counted before it is sent, so a transfer that is cut off or never ends counts too, and
        // the loop in run() moves on in any case.
        ++transfers_;
        host_->control(setup, out, [&](const usb::TransferResult& r) { result = r; });
        // One transfer in a hundred is cut off within 3 ms: 0 to 2 by a bus reset, 3 to 9 by
        // cancelling. It may have ended by itself in that time; its answer is then not checked.
        const unsigned cut = random_.below(1000);
        if (cut < 10) {
            // Cut off after a moment: a new SETUP (the next transfer) or a bus reset follows.
            board_.run_for_ns(random_.below(3'000'000));
            note(cut < 3 ? "transfer cut off by a bus reset" : "transfer cut off");
            if (cut < 3) {
                reset();
            } else if (!result) {
                // The callback refers to the local `result`, so a transfer still under way is
                // ended before this function returns.
                host_->controller().cancel_all();
            }
            return;
        }
        // The limit is a second of board time, far above the host's own 50 ms timeout, so normally
        // the host gives up first and `result` says how.
        run_until([&] { return result.has_value(); }, 1000);
        if (options_.trace)
            std::printf("%.4f s transfer %llu: %s: %s, %zu bytes\n", board_.seconds(),
                        static_cast<unsigned long long>(transfers_), describe(setup).c_str(),
                        result ? std::string(usb::name(result->status)).c_str() : "no end",
                        result ? result->data.size() : 0);
        if (!result) return fault("no end to " + describe(setup));
        // With a faulty data stage the device may rightly wait until the host gives up. For other
        // transfers a cancelled end goes on to check_answer(), which calls it a fault.
        if (faulty && result->status == usb::TransferStatus::Cancelled) return;
        check_answer(setup, out, *result);
    }

    static std::string describe(const usb::Request& r)
    {
        char text[80];
        // The longest text, with a length of 65535, is 29 characters and fits well.
        std::snprintf(text, sizeof text, "request %02X %02X %04X %04X %u", r.request_type,
                      r.request, r.value, r.index, r.length);
        return text;
    }

    void check_answer(const usb::Request& setup, const std::vector<std::uint8_t>& out,
                      const usb::TransferResult& r)
    {
        const std::string what = describe(setup);
        // An answer and a stall are both proper ends; which of them a request may have is decided
        // below. Anything else, such as a timeout, is a fault for any request.
        if (r.status != usb::TransferStatus::Completed && r.status != usb::TransferStatus::Stalled)
            return fault(what + " ended " + std::string(usb::name(r.status)));
        // 64 bytes is the largest packet a full-speed control endpoint may use.
        for (const auto& p : r.packets)
            if (p.length > 64) return fault(what + ": a packet of " + std::to_string(p.length));
        const bool in = (setup.request_type & 0x80) != 0;
        if (in && r.data.size() > setup.length)
            return fault(what + ": " + std::to_string(r.data.size()) + " bytes, more than wLength");
        if (!in && r.actual > out.size()) return fault(what + ": more OUT data taken than sent");
        if (r.status != usb::TransferStatus::Completed) {
            // Vendor and reserved requests are refused, whatever they are.
            if ((setup.request_type & 0x60) >= 0x40) return;
            if (setup.request_type == usb::kInDevice && setup.request == usb::kGetDescriptor)
                expect_descriptor(setup, nullptr);
            return;
        }
        if ((setup.request_type & 0x60) >= 0x40) return fault(what + " was accepted");
        if ((setup.request_type & 0x60) == 0 && !well_formed_standard(setup))
            return fault(what + " was accepted, though no standard request is sent so");
        if (setup.request_type == usb::kInDevice && setup.request == usb::kGetDescriptor)
            expect_descriptor(setup, &r.data);
        // A read with wLength 0 rightly returns no byte, so the value is checked from length 1 up.
        if (setup.request_type == usb::kInDevice && setup.request == usb::kGetConfiguration &&
            setup.length >= 1 && (r.data.size() != 1 || r.data[0] > 1))
            fault(what + ": a configuration that is neither 0 nor 1");
    }

    // A descriptor read must give exactly the start of the one enumeration read, or be refused
    // when there is none.
    void expect_descriptor(const usb::Request& setup, const std::vector<std::uint8_t>* data)
    {
        const auto& d = host_->descriptors();
        const std::uint8_t type = std::uint8_t(setup.value >> 8), index = std::uint8_t(setup.value);
        // Stays null for what must be refused, such as type 6 or a configuration index other than
        // 0. The device descriptor is expected whatever its index.
        const std::vector<std::uint8_t>* whole = nullptr;
        if (type == 1) whole = &d.device;
        if (type == 2 && index == 0) whole = &d.configuration;
        if (type == 3)
            if (auto it = d.strings.find(index); it != d.strings.end()) whole = &it->second;
        const std::string what = describe(setup);
        // Strings 0 to 6 may exist without the host having read them, so either outcome passes.
        // From 7 up, a string the host does not have must be refused.
        if (type == 3 && !whole && index < 7) return; // a string the host did not read
        if (!data) {
            if (whole) fault(what + " refused");
            return;
        }
        if (!whole) return fault(what + " answered, though there is no such descriptor");
        // wLength 8 on an 18-byte device descriptor must give its first 8 bytes, and wLength 300
        // all 18. The comparison includes the size, so a correct but shortened answer is a fault
        // too.
        const std::size_t n = std::min<std::size_t>(setup.length, whole->size());
        if (*data != std::vector<std::uint8_t>(whole->begin(), whole->begin() + long(n)))
            fault(what + ": not the descriptor");
    }

    // --- after each batch: a new host, then the reference tone
    void check_batch()
    {
        ++batches_;
        new_host();
        // wait_configured() has already recorded the fault.
        if (host_->state() != UsbHost::State::Configured) return;
        ReferenceTone tone;
        const std::vector<std::uint8_t> expected = ReferenceTone::frame();
        host_->open_port();
        host_->start_audio(tone);
        board_.run_for_ms(150); // the ring holds only the tone by then
        // Bytes from the first 150 ms may still come from earlier samples and are left out. The
        // rest can begin in the middle of a frame, so the finder has to look for the first start.
        const std::size_t from = host_->port_bytes().size();
        board_.run_for_ms(150);
        frames::FrameFinder finder;
        finder.feed(std::span(host_->port_bytes()).subspan(from));
        // Stream and port are shut before the frames are judged, so the early returns below leave
        // neither of them running.
        host_->stop_audio();
        host_->close_port();
        if (finder.frames().size() < 3)
            return fault("only " + std::to_string(finder.frames().size()) +
                         " frames of the reference tone in 150 ms");
        for (const frames::Frame& f : finder.frames()) {
            // The predicted frame begins with two bytes that a found frame does not hold, hence
            // the + 2. Given both ends, equal() also fails when the lengths differ.
            if (!std::equal(f.begin(), f.end(), expected.begin() + 2, expected.end()))
                return fault("a frame of the reference tone is not the predicted one");
        }
        // Reached only when every frame matched, so the total counts exact frames and nothing from
        // a failed check.
        reference_frames_ += finder.frames().size();
    }

    Options options_;
    Board board_;
    LineTable lines_;
    std::optional<Coverage> coverage_;
    Random random_;
    NoiseSamples noise_;
    // Declared after the board and the noise source, so it is destroyed before both; it is
    // attached to the first and may still be playing the second.
    std::unique_ptr<UsbHost> host_;
    std::uint32_t stack_room_ = 0;
    std::optional<bounds::Report> bounds_;
    HandlerClock clock_;
    std::uint64_t transfers_ = 0, checked_at_ = 0, batches_ = 0, reference_frames_ = 0;
    std::uint64_t resets_ = 0, suspends_ = 0, streams_ = 0;
    std::size_t problems_seen_ = 0;
    std::vector<Fault> faults_;
    bool stopped_ = false;
};

// A seed's run; a board that cannot start is a fault of that seed.
SeedResult run_seed(const Options& o)
{
    // Exceptions must not get past this point: in a SeedRange worker one would end the whole
    // process and lose the other seeds. As a fault it costs this seed alone.
    try {
        return Soak(o).run();
    } catch (const std::exception& e) {
        SeedResult r;
        r.seed = o.seed;
        r.faults.push_back({0, std::string("the board did not start: ") + e.what()});
        return r;
    }
}

// Many seeds, each on a board of its own, `jobs` at a time: a line for each failing seed as
// it ends, a progress line now and then on standard error, and the total at the end.
class SeedRange {
public:
    // hardware_concurrency() may return 0, hence the 1. No more jobs than seeds are started: 3
    // seeds on 8 cores give 3. The list must not be empty, or there would be no worker at all.
    // `options_` is a reference, so the caller's Options have to outlive this object.
    explicit SeedRange(const Options& o)
        : options_(o), cores_(std::max(1u, std::thread::hardware_concurrency())),
          jobs_(static_cast<unsigned>(
              std::min<std::size_t>(o.jobs ? o.jobs : cores_, o.seeds.size())))
    {
    }

    int run()
    {
        std::printf("soak: %zu seeds (%s), %llu transfers each, %u jobs on %u cores\n",
                    options_.seeds.size(), describe_seeds().c_str(),
                    static_cast<unsigned long long>(options_.transfers), jobs_, cores_);
        std::fflush(stdout);
        const auto wall0 = std::chrono::steady_clock::now();
        {
            // Declared before the lock, so at the end of the block the lock is released first and
            // the threads are joined after it. Past the block no worker is left, and the totals
            // are read without the mutex.
            std::vector<std::jthread> workers;
            for (unsigned i = 0; i < jobs_; ++i)
                workers.emplace_back([this] { work(); });
            std::unique_lock lock(mutex_);
            // wait_for() returns false after 10 s without the end in sight, which prints the
            // progress line and waits again. The mutex is held while the counters are read and
            // given up during the wait.
            while (!done_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return finished_ == options_.seeds.size(); }))
                std::fprintf(stderr, "soak: %zu of %zu seeds done, %llu transfers, %zu failing\n",
                             finished_, options_.seeds.size(),
                             static_cast<unsigned long long>(transfers_), failing_.size());
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // Seeds end in an order that depends on the machine; sorted, the list is the same from run
        // to run, such as " (3, 17, 42)".
        std::sort(failing_.begin(), failing_.end());
        std::string failing;
        for (const std::uint64_t seed : failing_)
            failing += (failing.empty() ? " (" : ", ") + std::to_string(seed);
        if (!failing.empty()) failing += ")";
        std::printf("soak: %llu transfers over %zu seeds in %.1f s (%.0f per second, %.1f s of "
                    "board time), %u jobs on %u cores, stack peak %u bytes; failing seeds: %zu%s\n",
                    static_cast<unsigned long long>(transfers_), options_.seeds.size(), wall,
                    wall > 0 ? double(transfers_) / wall : 0.0, board_seconds_, jobs_, cores_,
                    stack_peak_, failing_.size(), failing.c_str());
        return failing_.empty() ? 0 : 1;
    }

private:
    void work()
    {
        for (;;) {
            // Hands each index to one worker without the mutex, so a quick worker simply takes
            // more seeds. At the end every worker draws one index past the list and leaves.
            const std::size_t i = next_.fetch_add(1);
            if (i >= options_.seeds.size()) return;
            Options o = options_;
            o.seed = options_.seeds[i];
            o.seeds.clear();
            const SeedResult r = run_seed(o);
            // Taken after the run, so the boards work in parallel and just the adding up is
            // serial. It also covers the printing, which keeps the lines of two failing seeds from
            // mixing.
            std::lock_guard lock(mutex_);
            transfers_ += r.transfers;
            board_seconds_ += r.board_seconds;
            stack_peak_ = std::max(stack_peak_, r.stack_peak);
            if (!r.faults.empty()) {
                failing_.push_back(r.seed);
                std::printf("seed %llu failed (%zu faults):\n",
                            static_cast<unsigned long long>(r.seed), r.faults.size());
                print_faults(r, options_.batch);
                std::fflush(stdout);
            }
            // Comes last under the lock: whoever sees the full count also sees the totals of every
            // seed.
            if (++finished_ == options_.seeds.size()) done_.notify_all();
        }
    }

    // The seeds as ranges: "1-200, 3".
    std::string describe_seeds() const
    {
        std::string text;
        const auto& s = options_.seeds;
        for (std::size_t i = 0; i < s.size();) {
            // `j` moves to the end of a run of consecutive seeds. The sorted list 1, 2, 3, 7, 9,
            // 10 becomes "1-3,7,9-10".
            std::size_t j = i;
            while (j + 1 < s.size() && s[j + 1] == s[j] + 1)
                ++j;
            if (!text.empty()) text += ",";
            text += std::to_string(s[i]);
            if (j > i) text += "-" + std::to_string(s[j]);
            i = j + 1;
        }
        return text;
    }

    const Options& options_;
    // `jobs_` is computed from `cores_`, so their order here matters: members are initialised in
    // the order of declaration.
    const unsigned cores_, jobs_;
    std::atomic<std::size_t> next_{0};
    // Guards the members from `finished_` to `failing_` while workers run; `next_` is atomic
    // because it is taken outside the lock.
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t finished_ = 0;
    std::uint64_t transfers_ = 0;
    double board_seconds_ = 0;
    std::uint32_t stack_peak_ = 0;
    std::vector<std::uint64_t> failing_;
};

} // namespace

int soak_main(std::span<const std::string> args)
{
    // Looked for before anything is parsed, so help and version are given even beside a wrong
    // option.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("korvana-sim soak %s\n", KORVANA_VERSION);
            return 0;
        }
    }
    Options o;
    try {
        o = parse(args);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "korvana-sim soak: %s\n", e.what());
        return 2;
    }
    // Outside the try block: whatever it throws is reported by main() and not as a usage error
    // here.
    desk::check_firmware_file(o.firmware);
    // Opening for append creates a missing file but leaves an existing one as it is, so a bad path
    // shows now and not after a long soak. write_coverage() empties the file when the result is
    // there.
    if (o.coverage && !std::ofstream(*o.coverage, std::ios::app)) {
        std::fprintf(stderr, "korvana-sim soak: cannot write the coverage %s\n",
                     o.coverage->c_str());
        return 1;
    }
    if (o.seeds.empty()) return report_one(run_seed(o), o.batch);
    return SeedRange(o).run();
}

} // namespace sim::app
