#include "sim/desk/virtual_board.h"

#include "sim/desk/error.h"
#include "sim/desk/source_feed.h"

#include "re_execution.h"

#include "sim/board/board.h"
#include "sim/frames/frame_finder.h"
#include "sim/gdb/history.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/board_snapshot.h"
#include "sim/usbhost/usb_host.h"

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

namespace sim::desk {

namespace {

// Bytes on the UART wire, counted as they leave it.
class UartWire {
public:
    void sent(std::size_t count, std::uint64_t now_ns, std::uint64_t char_ns)
    {
        std::uint64_t at = std::max(free_ns_, now_ns);
        for (std::size_t i = 0; i < count; ++i) {
            at += char_ns;
            ends_.push_back(at);
        }
        free_ns_ = at;
    }
    void advance(std::uint64_t now_ns)
    {
        while (!ends_.empty() && ends_.front() <= now_ns) {
            ends_.pop_front();
            ++done_;
        }
    }
    std::size_t pending() const { return ends_.size(); }
    std::uint64_t done() const { return done_; }
    void describe(sim::Archive& a) { a.all(ends_, free_ns_, done_); }

private:
    std::deque<std::uint64_t> ends_;
    std::uint64_t free_ns_ = 0;
    std::uint64_t done_ = 0;
};

// What a session keeps beside the board and the host, saved in a snapshot as its own part.
struct SessionState {
    bool audio_started = false;
    bool failure_reported = false;
    bool reading = false;
    std::size_t taken = 0;
    std::size_t packets_seen = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t frame_interrupts_at_start = 0;
    std::optional<std::uint64_t> configured_interrupts;
    UartWire wire;
    std::size_t faults_seen = 0;
    std::size_t problems_seen = 0;
    double next_problem_check = 0;
    record::PortHash port_hash;
    std::uint64_t inputs = 0; // entries of a record so far, made or replayed
    std::uint64_t next_check_ns = 0;

    void describe(sim::Archive& a, SourceFeed* feed, const sim::UsbHost& host)
    {
        a.section("desk session");
        if (feed && !host.streaming()) feed->describe(a); // else the host described it
        std::uint64_t hashed = port_hash.count(), hash = port_hash.value();
        a.all(hashed, hash, next_check_ns, inputs);
        if (a.loading()) port_hash = record::PortHash(hashed, hash);
        a.all(audio_started, failure_reported, reading, taken, packets_seen, frames_sent,
              frame_interrupts_at_start, configured_interrupts, wire, faults_seen, problems_seen,
              next_problem_check);
    }
};

sim::BoardSnapshot session_snapshot(sim::Board& board, sim::UsbHost& host, SourceFeed* feed,
                                    SessionState& state, std::vector<std::uint8_t>* backup)
{
    return {board,
            host,
            feed,
            [&state, feed, &host](sim::Archive& a) { state.describe(a, feed, host); },
            [feed](sim::Archive& a) {
                a.section("desk sound");
                bool sound = feed != nullptr;
                a(sound);
                if (a.loading() && sound != (feed != nullptr))
                    throw sim::SnapshotError(sound
                                                 ? "the snapshot plays sound and this run has "
                                                   "none (give it the --audio it was taken with)"
                                                 : "the snapshot plays no sound and this run does");
            },
            backup};
}

unsigned char_bits(const sim::UartFormat& f)
{
    return 1 + f.data_bits + (f.parity == sim::Parity::None ? 0 : 1) + f.stop_bits;
}

class VirtualBoard final : public DeskBoard, private ReExecuted, private SourceFeed::Reads {
    static constexpr std::uint64_t kStepNs = 1'000'000;

public:
    VirtualBoard(std::unique_ptr<sim::Board> board, sim::usb::Port& cable, AudioSource* audio)
        : board_(std::move(board)), host_(*board_, cable)
    {
        if (audio) feed_.emplace(*audio, static_cast<SourceFeed::Reads&>(*this));
        s_.frame_interrupts_at_start = board_->interrupt_count(sim::memory_map::kUsb.irq);
    }

    double seconds() const override { return board_->seconds(); }

    void advance(double seconds) override
    {
        // Whole nanoseconds, rounded up: any remainder moves the board on.
        const auto ns =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(seconds * 1e9)));
        if (again_.active())
            again_.follow(board_->cycle_at_ns(board_->ns_now() + ns), false);
        else
            advance_ns(ns);
    }

    // `until`: a replayed run that a debugger ended at that cycle.
    void advance_ns(std::uint64_t ns, std::optional<std::uint64_t> until = std::nullopt)
    {
        note(record::Tag::Advance, ns);
        // In steps of a millisecond, ending after the one in which bulk IN brought bytes.
        const std::size_t had = host_.port_bytes().size();
        bool early = false;
        const sim::Cycles to = until.value_or(sim::Scheduler::kNever);
        for (std::uint64_t done = 0;
             done < ns && board_->now() < to && host_.port_bytes().size() == had;) {
            const std::uint64_t step = std::min(kStepNs, ns - done);
            auto stop = board_->run_for_ns(step, to);
            if (stop == sim::Stop::Halted || board_->halted()) {
                // Under a debugger a halted board is a stop it reports, and it holds the board.
                early = board_->executor().debugger_attached();
                if (early || until) break;
                throw Error("the board stopped: " + board_->halt_report());
            }
            early = stop == sim::Stop::Break; // a debugger's stop: it holds the board now
            if (early) break;
            done += step;
        }
        run_ended(early);
        end_pass();
    }

    // What the session does after each run of the board (a re-executed one at the cycle the
    // run had ended then).
    void end_pass() override
    {
        if (host_.state() == sim::UsbHost::State::Failed && !s_.failure_reported) {
            s_.failure_reported = true;
            throw Error("the USB host gave up on the device: " + host_.failure());
        }
        if (feed_ && host_.state() == sim::UsbHost::State::Configured) {
            if (!s_.audio_started) {
                s_.audio_started = true;
                host_.start_audio(*feed_);
            } else if (feed_->ended() && host_.streaming()) {
                host_.stop_audio(); // the player has finished, as a real one closes the stream
            }
        }
        s_.wire.advance(board_->ns_now());
        count_frames();
        if (again_.active()) return; // the record has this stretch already
        if (log_ != nullptr) log_->flush();
        if (log_ != nullptr && log_->wants_checkpoint(board_->ns_now())) {
            try {
                log_->checkpoint(board_->ns_now(), snapshot().save());
            } catch (const sim::SnapshotError&) {
                log_->checkpoint_failed(board_->ns_now()); // the host is busy: a little later
            }
        }
    }

    bool led() const override { return board_->led(); }

    UsbState usb() const override
    {
        using State = sim::UsbHost::State;
        auto s = host_.state();
        UsbState u;
        u.attached = s != State::Detached;
        u.enumerated = s == State::Addressed || s == State::Configured;
        u.configured = s == State::Configured;
        u.streaming = host_.streaming();
        return u;
    }

    BoardCounters counters() const override
    {
        BoardCounters c;
        c.frames_sent = s_.frames_sent;
        // The firmware computes one frame per 66 USB interrupts; those the host did not get
        // found the endpoint busy (one may still be on its way).
        std::uint64_t interrupts =
            board_->interrupt_count(sim::memory_map::kUsb.irq) - s_.frame_interrupts_at_start;
        std::uint64_t computed =
            s_.configured_interrupts ? (interrupts - *s_.configured_interrupts) / 66 : 0;
        c.frames_dropped = computed > s_.frames_sent + 1 ? computed - s_.frames_sent - 1 : 0;
        c.audio_packets = host_.audio_packets();
        c.audio_underruns = feed_ ? feed_->underruns() : 0;
        c.uart_bytes = s_.wire.done();
        return c;
    }

    std::vector<std::string> take_reports() override
    {
        std::vector<std::string> reports = again_.take_notes();
        const auto& faults = board_->faults();
        for (; s_.faults_seen < faults.size(); ++s_.faults_seen)
            reports.push_back("board: " + faults[s_.faults_seen]);
        // The host's list is built on each call, so it is looked at only now and then.
        if (board_->seconds() >= s_.next_problem_check) {
            s_.next_problem_check = board_->seconds() + 0.25;
            auto problems = host_.problems();
            for (; s_.problems_seen < problems.size(); ++s_.problems_seen)
                reports.push_back("USB host: " + problems[s_.problems_seen]);
        }
        return reports;
    }

    void set_port_reading(bool reading) override
    {
        if (reading != s_.reading) {
            note(record::Tag::PortReading, reading ? 1 : 0);
            s_.reading = reading;
            host_.read_port(reading);
        }
    }

    void take_port_input(std::vector<std::uint8_t>& bytes) override
    {
        const auto& all = host_.port_bytes();
        const std::span fresh(all.begin() + static_cast<std::ptrdiff_t>(s_.taken), all.end());
        bytes.insert(bytes.end(), fresh.begin(), fresh.end());
        s_.taken = all.size();
        if (fresh.empty()) return;
        s_.port_hash.add(fresh);
        caught_up();
        ++s_.inputs;
        // The hash goes with every tenth of a second of board time, to find where a replay left
        // the record without filling it.
        const bool check = board_->ns_now() >= s_.next_check_ns;
        if (check) s_.next_check_ns = board_->ns_now() + 100'000'000;
        if (!again_.active())
            keep({record::Tag::Take,
                  board_->now(),
                  s_.port_hash.count(),
                  {},
                  check ? std::optional(s_.port_hash.value()) : std::nullopt});
    }

    void send_port_output(std::span<const std::uint8_t> bytes) override
    {
        note(record::Tag::PortOutput, 0, bytes);
        host_.write_port(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    std::size_t port_output_queued() const override { return host_.port_write_queued(); }

    void set_line_coding(const LineCoding& coding) override
    {
        auto data = coding.bytes();
        note(record::Tag::LineCoding, 0, data);
        host_.control(sim::usb::set_line_coding(),
                      std::vector<std::uint8_t>(data.begin(), data.end()), {});
    }

    void set_control_line_state(std::uint16_t bits) override
    {
        note(record::Tag::ControlLines, bits);
        host_.control(sim::usb::set_control_line_state(bits), {}, {});
    }

    void uart_write(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> rate) override
    {
        note(record::Tag::UartWrite, rate.value_or(0), bytes);
        sim::UartFormat format = board_->uart().format();
        if (rate) format.baud = *rate;
        if (format.baud == 0)
            format.baud = 9600; // the UART is not set up yet: the sender keeps its own rate
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        board_->uart_send(text, format);
        s_.wire.sent(
            bytes.size(), board_->ns_now(),
            static_cast<std::uint64_t>(std::llround(char_bits(format) * 1e9 / format.baud)));
    }

    std::size_t uart_pending() const override { return s_.wire.pending(); }

    void record_to(record::Writer* log) override { log_ = log; }

    void replay(const record::Entry& e, std::vector<std::uint8_t>& port) override
    {
        if (e.cycle != board_->now())
            diverge("the record has " + record::describe(e) + " at cycle " +
                    std::to_string(e.cycle) + ", the board is at cycle " +
                    std::to_string(board_->now()));
        apply(e, port);
    }

    // An input fed again as it came, from a record or from the inputs kept for re-execution:
    // each kind of entry is taken up here.
    void apply(const record::Entry& e, std::vector<std::uint8_t>& port)
    {
        using record::Tag;
        switch (e.tag) {
        case Tag::Advance: advance_ns(e.value, e.check); return;
        case Tag::PortReading: set_port_reading(e.value != 0); return;
        case Tag::PortOutput: send_port_output(e.bytes); return;
        case Tag::LineCoding: {
            if (e.bytes.size() != 7)
                diverge("a line coding of " + std::to_string(e.bytes.size()) + " bytes");
            LineCoding coding;
            coding.rate =
                e.bytes[0] | e.bytes[1] << 8 | e.bytes[2] << 16 | std::uint32_t(e.bytes[3]) << 24;
            coding.stop_bits = e.bytes[4];
            coding.parity = e.bytes[5];
            coding.data_bits = e.bytes[6];
            set_line_coding(coding);
            return;
        }
        case Tag::ControlLines: set_control_line_state(static_cast<std::uint16_t>(e.value)); return;
        case Tag::UartWrite:
            uart_write(e.bytes, e.value != 0 ? std::optional(static_cast<std::uint32_t>(e.value))
                                             : std::nullopt);
            return;
        case Tag::Take: {
            take_port_input(port);
            if (s_.port_hash.count() != e.value)
                diverge(std::to_string(s_.port_hash.count()) + " port bytes where the record has " +
                        std::to_string(e.value));
            if (e.check && *e.check != s_.port_hash.value())
                diverge("the port bytes differ from the record's (same count, " +
                        std::to_string(e.value) + ")");
            return;
        }
        case Tag::DebuggerStop:
            // A record's debugger steps (re-executing, the board goes on to the next input
            // itself).
            if (e.check && !again_.active()) board_->run_until(*e.check);
            note(Tag::DebuggerStop, 0);
            return;
        case Tag::Samples: return; // the sound source takes them
        case Tag::UsbipAttach:
        case Tag::UsbipSubmit:
        case Tag::UsbipUnlink:
        case Tag::UsbipDetach:
        case Tag::UsbipReplies:
            throw Error("the record is damaged (a USB/IP input in a record of the built-in host)");
        }
    }

    // Re-executing, the stops are not the run's own.
    void debugger_stopped() override
    {
        if (!again_.active()) note(record::Tag::DebuggerStop, 0);
    }
    std::uint64_t inputs() const override { return s_.inputs; }

    record::End totals() const override
    {
        return {
            board_->now(), board_->instructions(), s_.port_hash.count(), s_.port_hash.value(), {}};
    }
    record::End furthest() const override { return again_.furthest(); }

    std::vector<std::uint8_t> save_snapshot() override
    {
        try {
            return snapshot().save();
        } catch (const sim::SnapshotError& e) {
            throw Error(std::string("no snapshot now: ") + e.what());
        }
    }

    void load_snapshot(std::span<const std::uint8_t> file) override
    {
        try {
            snapshot().load(file);
        } catch (const sim::SnapshotError& e) {
            throw Error(e.what());
        }
    }

    // --- The way back
    sim::gdb::Replay* keep_inputs() override { return again_.keep_inputs(); }
    void go_back(std::span<const std::uint8_t> state) override { again_.go_back(state); }
    bool re_executing() const override { return again_.active(); }
    void on_re_execution(std::function<void(ReExecution)> listener) override
    {
        again_.on_re_execution(std::move(listener));
    }

private:
    // --- ReExecuted
    sim::Board& board() override { return *board_; }
    void count_input() override { ++s_.inputs; }
    void feed_again(const record::Entry& e) override
    {
        std::vector<std::uint8_t> port; // handed on when the stretch first ran
        apply(e, port);
    }
    void load(std::span<const std::uint8_t> state) override { load_snapshot(state); }

    // --- SourceFeed::Reads
    bool feeding() const override { return again_.active(); }
    std::optional<std::size_t> again(std::span<std::int16_t> samples, bool& ended) override
    {
        const InputLog& kept = again_.kept();
        const record::Entry* e = kept.holds(s_.inputs) ? &kept.at(s_.inputs) : nullptr;
        if (e == nullptr || e->tag != record::Tag::Samples ||
            record::SampleRead::of(e->value).asked != samples.size()) {
            again_.lose("the sound input is read where it was not");
            return std::nullopt;
        }
        const auto read = record::SampleRead::of(e->value);
        const std::size_t n = std::min<std::size_t>(samples.size(), read.got);
        record::unpack_samples(e->bytes, samples.first(n));
        ended = read.ended;
        return n;
    }
    void read(std::span<const std::int16_t> got, std::size_t asked, bool ended) override
    {
        ++s_.inputs;
        if (again_.active()) return;
        keep({record::Tag::Samples,
              board_->now(),
              record::SampleRead{asked, got.size(), ended}.value(),
              record::pack_samples(got),
              {}});
    }

    void note(record::Tag tag, std::uint64_t value, std::span<const std::uint8_t> bytes = {})
    {
        caught_up();
        ++s_.inputs;
        if (!again_.active())
            keep({tag, board_->now(), value, {bytes.begin(), bytes.end()}, std::nullopt});
    }
    // Every input of the run as it comes: to the record, and kept for the way back.
    void keep(const record::Entry& e)
    {
        if (log_ != nullptr) log_->add(e);
        again_.keep(e);
    }
    // Where a debugger has moved the board since the record last had it: the steps are an
    // input (none while re-executing, when the board goes back).
    void caught_up()
    {
        if (log_ == nullptr || again_.active()) return;
        if (auto steps = log_->catch_up(board_->now())) {
            ++s_.inputs;
            again_.keep(*steps);
        }
    }
    // The run of the board begun with the last Advance is over (early: a debugger's stop).
    void run_ended(bool early)
    {
        if (log_ != nullptr) log_->ran(board_->now(), early);
        again_.pass_ended(board_->now());
    }
    std::string seconds_text() const
    {
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", board_->seconds());
        return at;
    }
    [[noreturn]] void diverge(const std::string& what) const
    {
        throw Divergence("the replay leaves the record at board time " + seconds_text() +
                         " s: " + what);
    }

    sim::BoardSnapshot snapshot()
    {
        return session_snapshot(*board_, host_, feed_ ? &*feed_ : nullptr, s_, &snapshot_backup_);
    }
    // A frame arrives as a 64-byte packet that starts with the header and a 2-byte packet.
    void count_frames()
    {
        if (!s_.configured_interrupts && host_.state() == sim::UsbHost::State::Configured)
            s_.configured_interrupts =
                board_->interrupt_count(sim::memory_map::kUsb.irq) - s_.frame_interrupts_at_start;
        const auto& packets = host_.port_packets();
        const auto& bytes = host_.port_bytes();
        for (; s_.packets_seen + 1 < packets.size(); ++s_.packets_seen) {
            const auto& first = packets[s_.packets_seen];
            const auto& second = packets[s_.packets_seen + 1];
            if (sim::frames::opens_frame(std::span(bytes).subspan(first.offset, first.length),
                                         second.length)) {
                ++s_.frames_sent;
                ++s_.packets_seen;
            }
        }
        // Forget what has been counted and handed on, so that a long run keeps no history.
        std::size_t done = 0;
        while (done < s_.packets_seen && packets[done].offset + packets[done].length <= s_.taken)
            ++done;
        s_.taken -= host_.forget_port_packets(done);
        s_.packets_seen -= done;
    }

    std::unique_ptr<sim::Board> board_;
    sim::UsbHost host_;
    std::optional<SourceFeed> feed_;
    SessionState s_;
    std::vector<std::uint8_t> snapshot_backup_;
    record::Writer* log_ = nullptr;
    ReExecutor again_{static_cast<ReExecuted&>(*this)};
};

} // namespace

std::unique_ptr<sim::Board> load_board(const std::filesystem::path& firmware, bool boot_check)
{
    sim::BoardOptions options;
    options.strict = false;
    std::unique_ptr<sim::Board> board;
    try {
        board = std::make_unique<sim::Board>(firmware.string(), options);
    } catch (const std::exception& e) {
        // The loader's message may already start with the path.
        std::string why = e.what();
        std::string prefix = firmware.string() + ": ";
        if (why.starts_with(prefix)) why.erase(0, prefix.size());
        throw Error("cannot load firmware image " + firmware.string() + ": " + why);
    }
    if (boot_check && board->vector_checksum() != 0) {
        char sum[16];
        std::snprintf(sum, sizeof sum, "0x%08x", board->vector_checksum());
        throw Error("firmware image " + firmware.string() + ": its first eight vector slots add " +
                    "up to " + sum + ", not 0: a boot ROM would not start it (slot 7 holds the " +
                    "checksum; `make firmware` writes Korvana-checksummed.bin and .hex)");
    }
    return board;
}

std::vector<std::uint8_t> save_desk_snapshot(sim::Board& board, sim::UsbHost& host,
                                             SourceFeed* feed)
{
    // As a session opened on them now would have it: what went before is not counted.
    SessionState state;
    const bool configured = host.state() == sim::UsbHost::State::Configured;
    state.audio_started = feed != nullptr && configured;
    state.reading = host.port_open();
    state.frame_interrupts_at_start = board.interrupt_count(sim::memory_map::kUsb.irq);
    if (configured) state.configured_interrupts = 0;
    state.faults_seen = board.faults().size();
    state.problems_seen = host.problems().size();
    return session_snapshot(board, host, feed, state, nullptr).save();
}

void load_desk_snapshot(sim::Board& board, sim::UsbHost& host, SourceFeed* feed,
                        std::span<const std::uint8_t> file, std::vector<std::uint8_t>& backup)
{
    SessionState state; // the session's own part is read and let go
    session_snapshot(board, host, feed, state, &backup).load(file);
}

std::unique_ptr<DeskBoard> open_board_session(std::unique_ptr<sim::Board> board,
                                              sim::usb::Port& cable, AudioSource* audio)
{
    return std::make_unique<VirtualBoard>(std::move(board), cable, audio);
}

} // namespace sim::desk
