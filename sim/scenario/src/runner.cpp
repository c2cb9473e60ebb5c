/*
 * Plays one scenario on a simulated board and reports how it went. run_scenario builds a Runner,
 * which owns the Bench, loads the starting snapshot if there is one and takes the steps in order;
 * each step's action goes to its run_step overload, which returns nothing on success or a sentence
 * on what was seen instead. Steps that wait for something go through run_until, and board time
 * spent in a step passes through advance, where the time limit is kept. The first failure also
 * sets off the saving of a capture and a board snapshot. check_start tries only the loading.
 */
#include "sim/scenario/runner.h"

#include "bench.h"

#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"
#include "sim/desk/error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace sim::scenario {

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kControlWait = 2'000 * kMs; // the host gives up on a transfer sooner

// The scenario's time limit has been reached.
struct TimeLimit {};

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        text += (text.empty() ? "" : " ") + std::string(b);
    }
    return text.empty() ? "nothing" : text;
}

// Bytes for a message: as text when they are printable, else in hex.
std::string shown(std::span<const std::uint8_t> bytes, bool as_text)
{
    const bool printable = std::all_of(bytes.begin(), bytes.end(),
                                       [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
    if (as_text && printable && !bytes.empty())
        return "'" + std::string(bytes.begin(), bytes.end()) + "'";
    return hex(bytes);
}

// 250'000'000 gives "250 ms", 1'234'567 gives "1.2 ms" and 1'500'000'000 gives "1.5 s". Zero is
// kept out of the first branch and reads "0.0 ms".
std::string duration_text(std::uint64_t ns)
{
    char text[32];
    // Whole milliseconds as given in a file; times seen to a tenth of a millisecond.
    if (ns < 1'000'000'000 && ns % kMs == 0 && ns != 0)
        std::snprintf(text, sizeof text, "%llu ms", static_cast<unsigned long long>(ns / kMs));
    else if (ns < 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
    else
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(ns) / 1e9);
    return text;
}

// The byte is read as signed and its size without the sign counts: 0xFF gives 1 and 0x80 gives
// 128. Widening to int before abs leaves room for that 128, which an int8_t cannot hold.
unsigned level(std::uint8_t value)
{
    return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<std::int8_t>(value))));
}

// Only a strictly greater level moves the peak, so among equal bins the lowest wins and a frame of
// zeros peaks at bin 0.
unsigned peak_bin(const frames::Frame& f)
{
    unsigned best = 0;
    for (unsigned k = 1; k < f.size(); ++k)
        if (level(f[k]) > level(f[best])) best = k;
    return best;
}

// Everything the condition names must hold; what it leaves unset is not checked. Limits are
// exclusive: with above 40 a level of 40 fails and 41 passes. Bin numbers index the frame
// directly, so they must lie inside it.
bool satisfies(const step::Frame& c, const frames::Frame& f)
{
    if (c.peak && peak_bin(f) != *c.peak) return false;
    for (const auto& b : c.bins) {
        const unsigned v = level(f[b.bin]);
        if ((b.above && v <= *b.above) || (b.below && v >= *b.below)) return false;
    }
    if (c.all_below)
        for (auto v : f)
            if (level(v) >= *c.all_below) return false;
    return true;
}

// What a frame showed of the things a condition asks about.
std::string describe(const step::Frame& c, const frames::Frame& f)
{
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    const unsigned peak = peak_bin(f);
    if (c.peak || c.all_below)
        add("peak at bin " + std::to_string(peak) + " (" + std::to_string(level(f[peak])) + ")");
    for (const auto& b : c.bins)
        add("bin " + std::to_string(b.bin) + " at " + std::to_string(level(f[b.bin])));
    return text;
}

std::string wanted(const step::Frame& c)
{
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (c.peak) add("peak at bin " + std::to_string(*c.peak));
    for (const auto& b : c.bins) {
        std::string part = "bin " + std::to_string(b.bin);
        if (b.above) part += " above " + std::to_string(*b.above);
        if (b.below)
            part += std::string(b.above ? " and" : "") + " below " + std::to_string(*b.below);
        add(part);
    }
    if (c.all_below) add("all bins below " + std::to_string(*c.all_below));
    return text;
}

std::string flags(Bench& bench)
{
    std::string text;
    auto add = [&](bool on, const char* name) {
        text += (text.empty() ? "" : ", ") + std::string(on ? "" : "not ") + name;
    };
    add(bench.attached(), "attached");
    add(bench.enumerated(), "enumerated");
    add(bench.configured(), "configured");
    add(bench.streaming(), "streaming");
    add(bench.suspended(), "suspended");
    if (const auto* host = bench.host(); host && host->state() == UsbHost::State::Failed)
        text += "; it gave up enumerating: " + host->failure();
    return text;
}

std::string transfer_text(const usb::TransferResult& r)
{
    if (r.status == usb::TransferStatus::Completed)
        return r.data.empty() ? "it completed with no data" : "it answered " + hex(r.data);
    if (r.status == usb::TransferStatus::Stalled) return "the device stalled it";
    return "it ended as " + std::string(usb::name(r.status));
}

constexpr std::uint64_t kSaveWait = 1'000 * kMs; // for a moment the board can be saved

// Puts the bench where the scenario's snapshot has it. Throws ParseError at its `from`.
void load_start(Bench& bench, const Scenario& s)
{
    const From& from = *s.from;
    // Reading the file, making the sound and loading the state all fail through the one handler
    // below, so each such error carries the line and column of the from: entry.
    try {
        const auto file = snapshot::read_file(from.snapshot);
        bench.load_snapshot(file, from.sound
                                      ? desk::make_audio_source(from.sound->sound, from.sound->loop)
                                      : nullptr);
    } catch (const std::exception& e) {
        // The message may advise a command-line option, which is no help inside a scenario file:
        // from that hint on the text is replaced by the matching advice for from:. The path goes
        // in front only if the message does not name it yet.
        std::string why = e.what();
        if (const auto at = why.find(" (give it the --audio"); at != std::string::npos)
            why = why.substr(0, at) + " (give from: the sound it was taken with)";
        if (why.find(from.snapshot.string()) == std::string::npos)
            why = from.snapshot.string() + ": " + why;
        throw ParseError(s.file, from.line, from.column, "from: " + why);
    }
}

// Runs one scenario once. It refers to the scenario and the options, which must outlive it, and
// owns the bench. After the first failure keep() sets failed_at_, and from then on every advance()
// also tries to take the snapshot until one is kept.
class Runner {
public:
    Runner(const Scenario& scenario, const ElfImage& image, const RunnerOptions& options)
        : scenario_(scenario), options_(options),
          bench_(image, scenario.open_port, options.coverage)
    {
        if (scenario.from) {
            load_start(bench_, scenario);
            if (scenario.from->sound) sound_ = *scenario.from->sound;
        }
        // Read after the load, so whatever time the loaded state stands at, the time limit and the
        // reported board time count from here.
        start_ns_ = bench_.now_ns();
    }

    // To be called once, as the result is moved out at the end. Board time is taken before
    // keep_snapshot_late(), which can run the board for another second that belongs to no step;
    // the wall time includes it.
    Result run()
    {
        const auto started = std::chrono::steady_clock::now();
        run_steps();
        result_.board_ns = bench_.now_ns() - start_ns_;
        keep_snapshot_late();
        result_.wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return std::move(result_);
    }

private:
    void run_steps()
    {
        // A step that fails does not end the scenario: the next ones still run and can add
        // failures of their own. Only the time limit and a stopped board break off the loop.
        for (const Step& step : scenario_.steps) {
            current_ = &step;
            try {
                if (auto failure = execute(step)) fail(*failure);
            } catch (const TimeLimit&) {
                // Set before fail(), which changes the outcome only from Passed. A time-out thus
                // also replaces a Failed from an earlier step.
                result_.outcome = Result::Outcome::TimedOut;
                fail("the scenario's time limit of " + duration_text(scenario_.limit) +
                     " was reached");
                break;
            } catch (const BoardStopped& e) {
                fail(e.what());
                break;
            } catch (const desk::Error& e) {
                fail(e.what());
            }
        }
    }

    // Records a failure of the current step, so current_ must be set. The message is split at its
    // first line break into a summary and a detail, which stays empty for a single line. Only the
    // first failure keeps files, as by a later one the board has moved on.
    void fail(const std::string& message)
    {
        if (result_.outcome == Result::Outcome::Passed) result_.outcome = Result::Outcome::Failed;
        const auto end = message.find('\n');
        result_.failures.push_back({current_->line, bench_.now_ns(), current_->name,
                                    message.substr(0, end),
                                    end == std::string::npos ? "" : message.substr(end + 1)});
        if (result_.failures.size() == 1) keep();
    }

    // The last second on the cable and the board as it is now, beside the report.
    void keep()
    {
        if (!options_.keep_in) return;
        try {
            std::filesystem::create_directories(*options_.keep_in);
            if (bench_.plugged()) {
                const auto capture = *options_.keep_in / "last-second.pcap";
                bench_.save_capture(capture);
                result_.kept.push_back(capture);
                failed_at_ = bench_.now_ns();
                try_snapshot();
            } else {
                result_.notes.push_back("nothing kept: the device was unplugged");
            }
        } catch (const std::exception& e) {
            result_.notes.push_back(std::string("nothing kept: ") + e.what());
        }
    }

    // The board snapshot of a failure, taken at the first moment the board can be saved (the
    // host may be enumerating): tried at the failure and after each millisecond that follows.
    void try_snapshot()
    {
        if (!failed_at_ || snapshot_kept_ || !bench_.plugged()) return;
        std::vector<std::uint8_t> bytes;
        try {
            bytes = bench_.save_snapshot();
        } catch (const SnapshotError& e) {
            // Only the first reason is kept, since that is the one that held at the failure, as
            // the note below says.
            if (unsaved_why_.empty()) unsaved_why_ = e.what();
            return;
        }
        // Set before the file is written: a write that fails is noted once and not tried again at
        // every millisecond.
        snapshot_kept_ = true;
        try {
            const auto path = *options_.keep_in / "board.snapshot";
            snapshot::write_file(path, bytes);
            result_.kept.push_back(path);
            if (bench_.now_ns() != *failed_at_)
                result_.notes.push_back("the snapshot is from " + format_seconds(bench_.now_ns()) +
                                        ", the first moment it could be saved (at the failure " +
                                        unsaved_why_ + ")");
            // Paths printed once, on the line above and here: the image is this run's.
            std::string go_on = "go on from it: korvana-sim run --from " + path.string();
            if (bench_.playing() && sound_)
                go_on += " --audio " + sound_->sound + (sound_->loop ? " --loop" : "");
            if (options_.firmware_given) go_on += " and this run's --firmware";
            result_.notes.push_back(go_on);
        } catch (const std::exception& e) {
            result_.notes.push_back(std::string("no board snapshot: ") + e.what());
        }
    }

    // At the end a snapshot still waited for is sought for another second.
    void keep_snapshot_late()
    {
        if (!failed_at_ || snapshot_kept_) return;
        try {
            const std::uint64_t end = bench_.now_ns() + kSaveWait;
            while (!snapshot_kept_ && bench_.plugged() && bench_.now_ns() < end) {
                // Goes to the bench directly: the Runner's own advance() would throw TimeLimit
                // once the scenario has used its time, and neither the handler here nor run()
                // catches that.
                bench_.advance(kMs);
                try_snapshot();
            }
        } catch (const std::exception&) {
            // the board stopped: no later moment
        }
        if (!snapshot_kept_)
            result_.notes.push_back("no board snapshot: " + unsaved_why_ +
                                    " (still so a second after the scenario's end)");
    }

    // A scenario may use its whole limit; more than that ends it.
    void advance(std::uint64_t ns)
    {
        // With a limit of 10 s and 9.8 s used, a wait of 500 ms runs the board for the 200 ms left
        // and then throws; a wait of exactly 200 ms goes through. The min keeps the subtraction
        // from wrapping below zero should more than the limit be used.
        const std::uint64_t used = bench_.now_ns() - start_ns_;
        const std::uint64_t left = scenario_.limit - std::min(scenario_.limit, used);
        if (ns > left) {
            bench_.advance(left);
            try_snapshot();
            throw TimeLimit{};
        }
        bench_.advance(ns);
        try_snapshot();
    }

    // Runs until `done` holds (true) or `ns` have passed (false); checked every millisecond.
    bool run_until(const std::function<bool()>& done, std::uint64_t ns)
    {
        // The condition is checked before any time passes and once more at the end, so an ns of 0
        // is a single check. For 2.5 ms the checks fall at 0, 1, 2 and 2.5 ms, the last step being
        // cut short. TimeLimit passes through to run_steps().
        const std::uint64_t end = bench_.now_ns() + ns;
        for (;;) {
            if (done()) return true;
            if (bench_.now_ns() >= end) return false;
            advance(std::min(kMs, end - bench_.now_ns()));
        }
    }

    // Runs for `ns` while `holds` stays true; false at the first check where it does not.
    bool run_holding(const std::function<bool()>& holds, std::uint64_t ns)
    {
        // Here the end of the time is the success. The condition must hold at the first check
        // already, and a change that comes and goes between two checks is not seen.
        return !run_until([&] { return !holds(); }, ns);
    }

    using Outcome = std::optional<std::string>; // what was seen instead, on a failure

    // The variant picks the run_step overload for its action, so a new action type needs an
    // overload of its own before this compiles. An empty Outcome is success.
    Outcome execute(const Step& step)
    {
        return std::visit([&](const auto& action) { return run_step(action); }, step.action);
    }

    Outcome run_step(const step::Play& play)
    {
        bench_.play(desk::make_audio_source(play.sound, play.loop));
        sound_ = play;
        return {};
    }

    Outcome run_step(const step::StopSound&)
    {
        bench_.stop_sound();
        sound_.reset();
        return {};
    }

    // A board that cannot be saved now is tried again each millisecond for up to kSaveWait, while
    // the scenario's own time runs on. Only SnapshotError means try again; if none succeeds, the
    // first reason is told.
    Outcome run_step(const step::SaveSnapshot& s)
    {
        if (!bench_.plugged()) return "the device is unplugged";
        std::string why;
        std::vector<std::uint8_t> bytes;
        const bool saved = run_until(
            [&] {
                try {
                    bytes = bench_.save_snapshot();
                    return true;
                } catch (const SnapshotError& e) {
                    if (why.empty()) why = e.what();
                    return false;
                }
            },
            kSaveWait);
        if (!saved)
            return "the board could not be saved for " + duration_text(kSaveWait) + ": " + why;
        try {
            if (s.file.has_parent_path()) std::filesystem::create_directories(s.file.parent_path());
            snapshot::write_file(s.file, bytes);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // Shared by the Control, LineCoding, Mute and Volume steps. The bench hands back a slot that
    // is filled when the transfer ends, which takes board time, so run_until moves the board on
    // until then.
    Outcome request(const usb::Request& setup, std::vector<std::uint8_t> data,
                    step::Control::Expect expect, const Bytes& answer)
    {
        if (!bench_.plugged()) return "the device is unplugged";
        auto slot = bench_.control(setup, std::move(data));
        if (!run_until([&] { return slot->has_value(); }, kControlWait))
            return "the host got no end of the transfer in " + duration_text(kControlWait);
        const auto& r = **slot;
        using E = step::Control::Expect;
        const bool completed = r.status == usb::TransferStatus::Completed;
        if (expect == E::Stall && r.status != usb::TransferStatus::Stalled)
            return transfer_text(r) + " instead of stalling";
        if (expect == E::Completed && !completed) return transfer_text(r);
        // Both parts are needed: a transfer that stalled may hold no data and would otherwise pass
        // for an expected empty answer.
        if (expect == E::Answer && (!completed || r.data != answer))
            return transfer_text(r) + " instead of " + hex(answer);
        return {};
    }

    Outcome run_step(const step::Control& c)
    {
        return request(c.setup, c.data, c.expect, c.answer);
    }

    Outcome run_step(const step::Wait& w)
    {
        advance(w.ns);
        return {};
    }

    Outcome run_step(const step::Frame& c)
    {
        if (c.none_for) {
            const std::uint64_t seen = bench_.frames_seen();
            const std::uint64_t from = bench_.now_ns();
            if (run_holding([&] { return bench_.frames_seen() == seen; }, *c.none_for)) return {};
            return "a frame came after " + duration_text(bench_.now_ns() - from);
        }
        // Frames from before the step do not count. If 40 were seen, numbers below 40 are skipped;
        // once 40, 41 and 42 have been tested, next is 43 and the message speaks of 43 - 40 = 3
        // frames. No frame is tested twice.
        std::uint64_t next = bench_.frames_seen();
        const std::uint64_t first = next;
        const SeenFrame* last = nullptr;
        const bool found = run_until(
            [&] {
                for (const auto& f : bench_.frames()) {
                    if (f.number < next) continue;
                    next = f.number + 1;
                    last = &f;
                    if (satisfies(c, f.values)) return true;
                }
                return false;
            },
            c.within);
        if (found) return {};
        if (!last) return "no frame came in " + duration_text(c.within);
        return "none of " + std::to_string(next - first) + " frames in " + duration_text(c.within) +
               " had " + wanted(c) + "; the last: " + describe(c, last->values);
    }

    ByteLog const& log(step::Stream s) const
    {
        return s == step::Stream::Port ? bench_.port_bytes() : bench_.uart_bytes();
    }

    // Looks for `pattern` from `searched` on and moves `searched` past what cannot start a
    // match any more, so that each check reads only the bytes that came since the last.
    static std::optional<std::uint64_t> find_new(const ByteLog& log, const Bytes& pattern,
                                                 std::uint64_t& searched)
    {
        // For a pattern of 4 bytes and a log that ends at 100, searched becomes 97: a match that
        // starts at 97, 98 or 99 may still be completed by later bytes, while one from before
        // would have been found. The max keeps it from going back.
        auto found = log.find(pattern, searched);
        if (!found && log.end() >= pattern.size())
            searched = std::max(searched, log.end() - (pattern.size() - 1));
        return found;
    }

    Outcome run_step(const step::Expect& e)
    {
        const char* where = e.stream == step::Stream::Port ? "on the port" : "from the UART";
        auto& cursor = e.stream == step::Stream::Port ? port_cursor_ : uart_cursor_;
        // Absence is judged from the log's present end, not from the cursor, which stays where it
        // is: earlier bytes do no harm, and a later expect may still match them. Without a pattern
        // any new byte breaks the silence. The other branch dereferences the pattern and so needs
        // one.
        if (e.absent) {
            const std::uint64_t from = log(e.stream).end();
            std::uint64_t searched = from;
            std::optional<std::uint64_t> seen;
            const bool quiet = run_holding(
                [&] {
                    seen = e.pattern
                               ? find_new(log(e.stream), *e.pattern, searched)
                               : (log(e.stream).end() > from ? std::optional(log(e.stream).end())
                                                             : std::nullopt);
                    return !seen;
                },
                e.ns);
            if (quiet) return {};
            const auto tail = log(e.stream).tail(log(e.stream).end(), 16);
            return (e.pattern ? shown(*e.pattern, e.text) : std::string("bytes")) + " came " +
                   where + " (last bytes: " + shown(tail, e.text) + ")";
        }
        std::optional<std::uint64_t> end;
        std::uint64_t searched = cursor;
        if (run_until(
                [&] { return (end = find_new(log(e.stream), *e.pattern, searched)).has_value(); },
                e.ns)) {
            // The next expect on this stream searches from here. A miss leaves the cursor where it
            // was, so a later step can still find bytes that came in the meantime.
            cursor = *end;
            return {};
        }
        const auto& l = log(e.stream);
        const auto tail = l.tail(l.end(), 16);
        return shown(*e.pattern, e.text) + " did not come " + where + " within " +
               duration_text(e.ns) + "; " +
               (l.end() > std::max(cursor, l.begin())
                    ? "the last bytes came: " + shown(tail, e.text)
                    : std::string("nothing came"));
    }

    Outcome run_step(const step::Send& s)
    {
        if (!bench_.plugged()) return "the device is unplugged";
        if (s.stream == step::Stream::Port)
            bench_.send_port(s.bytes);
        else
            bench_.send_uart(s.bytes, s.rate);
        return {};
    }

    Outcome run_step(const step::LineCoding& l)
    {
        return request(usb::set_line_coding(), l.coding.bytes(), step::Control::Expect::Completed,
                       {});
    }

    Outcome run_step(const step::OpenPort& o)
    {
        bench_.open_port(o.coding);
        return {};
    }

    Outcome run_step(const step::ClosePort&)
    {
        bench_.close_port();
        return {};
    }

    Outcome run_step(const step::Mute& m)
    {
        return request(usb::audio_set(usb::kMute, 1), {static_cast<std::uint8_t>(m.on ? 1 : 0)},
                       step::Control::Expect::Completed, {});
    }

    Outcome run_step(const step::Volume& v)
    {
        // The low byte goes first, as USB sends numbers: a value of 0x0180 becomes the bytes 80
        // 01.
        return request(
            usb::audio_set(usb::kVolume, 2),
            {static_cast<std::uint8_t>(v.value), static_cast<std::uint8_t>(v.value >> 8)},
            step::Control::Expect::Completed, {});
    }

    Outcome run_step(const step::Bus& b)
    {
        using K = step::Bus::Kind;
        if (b.kind == K::Plug) {
            if (bench_.plugged()) return "the device is plugged in already";
            bench_.plug();
            return {};
        }
        if (!bench_.plugged()) return "the device is unplugged";
        switch (b.kind) {
        case K::Reset: bench_.bus_reset(b.enumerate); break;
        case K::Suspend: bench_.suspend(); break;
        case K::Resume: bench_.resume(); break;
        case K::Unplug: bench_.unplug(); break;
        case K::Plug: break;
        }
        return {};
    }

    Outcome run_step(const step::ExpectHost& h)
    {
        auto holds = [&] {
            auto matches = [](const std::optional<bool>& want, bool is) {
                return !want || *want == is;
            };
            return matches(h.attached, bench_.attached()) &&
                   matches(h.enumerated, bench_.enumerated()) &&
                   matches(h.configured, bench_.configured()) &&
                   matches(h.streaming, bench_.streaming()) &&
                   matches(h.suspended, bench_.suspended());
        };
        // With hold the states must be right at once and at every check until the time is up;
        // without it, one check at which all of them are right together is enough.
        if (h.hold) {
            const std::uint64_t from = bench_.now_ns();
            if (run_holding(holds, h.ns)) return {};
            return "after " + duration_text(bench_.now_ns() - from) +
                   " the host saw: " + flags(bench_);
        }
        if (run_until(holds, h.ns)) return {};
        return "after " + duration_text(h.ns) + " the host saw: " + flags(bench_);
    }

    Outcome run_step(const step::ExpectLed& l)
    {
        using K = step::ExpectLed::Kind;
        if (l.kind != K::Blinking) {
            const bool on = l.kind == K::On;
            auto holds = [&] { return bench_.led() == on; };
            const std::uint64_t from = bench_.now_ns();
            if (l.hold) {
                if (run_holding(holds, l.ns)) return {};
                return std::string("the LED went ") + (on ? "off" : "on") + " after " +
                       duration_text(bench_.now_ns() - from);
            }
            if (run_until(holds, l.ns)) return {};
            return std::string("the LED stayed ") + (on ? "off" : "on") + " for " +
                   duration_text(l.ns);
        }
        const std::uint64_t from = bench_.now_ns();
        std::optional<std::string> wrong;
        // Works on a copy of the bench's list and drops the changes from before the step, which
        // may belong to another rhythm.
        auto changes_since = [&] {
            auto all = bench_.led_changes_ns();
            std::erase_if(all, [&](std::uint64_t t) { return t < from; });
            return all;
        };
        // Blinking means three changes, each a period after the one before, within the tolerance.
        // With a period of 500 ms and a tolerance of 20 ms, changes at 100, 610 and 1105 ms give
        // gaps of 510 and 495 ms and pass; a third change at 1200 ms gives 590 ms and fails. The
        // period is thus the time between two changes, not a full on and off.
        const bool seen = run_until(
            [&] {
                const auto changes = changes_since();
                for (std::size_t i = 1; i < changes.size(); ++i) {
                    const std::uint64_t gap = changes[i] - changes[i - 1];
                    const std::uint64_t off = gap > l.period ? gap - l.period : l.period - gap;
                    if (off > l.tolerance) {
                        wrong = "the LED changed " + duration_text(gap) +
                                " after its previous change, not " + duration_text(l.period);
                        // True here only ends the wait early, which is why wrong is looked at
                        // before seen once the wait is over.
                        return true;
                    }
                }
                return changes.size() >= 3;
            },
            l.ns);
        if (wrong) return wrong;
        if (seen) return {};
        const auto changes = changes_since();
        return "the LED changed " + std::to_string(changes.size()) + " time" +
               (changes.size() == 1 ? "" : "s") + " in " + duration_text(l.ns) + " (it is " +
               (bench_.led() ? "on" : "off") + ")";
    }

    Outcome run_step(const step::ExpectWatchmen& w)
    {
        if (!bench_.plugged()) return "the device is unplugged";
        // Takes no board time and joins all complaints into one message. The stack and stray
        // writes are looked at only if the step asks, while host problems and board faults count
        // in each such step.
        std::string seen;
        if (w.stack_below) {
            const auto peak = bench_.stack_peak_bytes();
            if (peak >= *w.stack_below)
                seen = "the stack's peak is " + std::to_string(peak) + " bytes, not below " +
                       std::to_string(*w.stack_below);
        }
        if (w.no_stray_write) {
            const auto stray = bench_.stray_writes();
            if (!stray.empty()) {
                char at[16];
                std::snprintf(at, sizeof at, "0x%08X", stray.front());
                seen += (seen.empty() ? "" : "; ") + std::to_string(stray.size()) +
                        " stray word(s) written, the first at " + at;
            }
        }
        if (const auto problems = bench_.host_problems(); !problems.empty())
            seen += (seen.empty() ? "" : "; ") + std::string("the host saw ") +
                    std::to_string(problems.size()) +
                    " breach(es) of the protocol, the first: " + problems.front();
        if (!bench_.faults().empty())
            seen += (seen.empty() ? "" : "; ") + std::string("the board reported: ") +
                    bench_.faults().front();
        if (seen.empty()) return {};
        return seen;
    }

    const Scenario& scenario_;
    const RunnerOptions& options_;
    Bench bench_;
    Result result_;
    const Step* current_ = nullptr;
    std::uint64_t start_ns_ = 0;
    std::optional<step::Play> sound_;        // what plays, for the note on going on from a snapshot
    std::optional<std::uint64_t> failed_at_; // a snapshot of the failure is sought
    bool snapshot_kept_ = false;
    std::string unsaved_why_;
    std::uint64_t port_cursor_ = 0;
    std::uint64_t uart_cursor_ = 0;
};

} // namespace

void check_start(const Scenario& scenario, const ElfImage& image)
{
    if (!scenario.from) return;
    // A bench for this trial alone; it is given no coverage, so the trial does not count as
    // reached code. A snapshot that cannot be loaded comes out as ParseError.
    Bench bench(image, scenario.open_port);
    load_start(bench, scenario);
}

std::string format_seconds(std::uint64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

Result run_scenario(const Scenario& scenario, const ElfImage& image, const RunnerOptions& options)
{
    // The Runner lives only within this expression, so the references it keeps to the caller's
    // scenario and options stay good. A starting snapshot that cannot be loaded throws ParseError
    // from the constructor.
    return Runner(scenario, image, options).run();
}

} // namespace sim::scenario
