/*
 * Drives a simulated board and its USB host through simulated time and presents both as one
 * session. Calls that feed the board pass through note(), which counts them and logs them before
 * they take effect; replay() sends logged entries back into the same methods and throws as soon as
 * the cycle, byte count or hash disagrees. advance_ns() is the hub: it runs the board, then starts
 * or stops the audio, brings the UART and frame counts up to date and writes a checkpoint when one
 * is due. The received port bytes are shared by count_frames() and take_port_input(), and are
 * dropped only once both have passed them.
 */
#include "sim/desk/sim_board_session.h"

#include "sim/desk/error.h"
#include "sim/desk/source_feed.h"

#include "sim/board/board.h"
#include "sim/board/frame_finder.h"
#include "sim/models/usb_device.h"
#include "sim/usbhost/board_snapshot.h"
#include "sim/usbhost/usb_host.h"

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

namespace desk {

namespace {

// Bytes on the UART wire, counted as they leave it.
class UartWire {
public:
    // Characters go out back to back: a write made while the wire is busy starts where the
    // previous one ends. With free_ns_ at 250 and char_ns at 100, two bytes sent at time 200 end
    // at 350 and 450.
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
        // sent() queues the end times in ascending order, so the loop can stop at the first one
        // still in the future.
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

// The leading 1 is the start bit: 8 data bits, no parity and 1 stop bit make 10 bits on the wire.
unsigned char_bits(const sim::UartFormat& f)
{
    return 1 + f.data_bits + (f.parity == sim::Parity::None ? 0 : 1) + f.stop_bits;
}

class SimBoardSession final : public BoardSession {
    static constexpr std::uint64_t kStepNs = 1'000'000;

public:
    SimBoardSession(std::unique_ptr<sim::Board> board, sim::usb::Port& cable, AudioSource* audio)
        : board_(std::move(board)), host_(*board_, cable)
    {
        if (audio) feed_.emplace(*audio, *board_, inputs_, outside_);
        // Subtracted from later readings, so that a board which has already run does not bring its
        // old interrupts into the frame counts.
        frame_interrupts_at_start_ = board_->interrupt_count(sim::memory_map::kUsb.irq);
    }

    double seconds() const override { return board_->seconds(); }

    void advance(double seconds) override
    {
        // Whole nanoseconds, rounded up: any remainder moves the board on.
        advance_ns(
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(seconds * 1e9))));
    }

    // Takes the exact count, so that replay() can repeat a logged advance without a second
    // rounding from seconds.
    void advance_ns(std::uint64_t ns)
    {
        // Logged before the board moves: the entry then carries the cycle at which the advance
        // begins, which is the one replay() compares.
        note(record::Tag::Advance, ns);
        // In steps of a millisecond, ending after the one in which bulk IN brought bytes.
        const std::size_t had = host_.port_bytes().size();
        // Comparing sizes works here because the host's buffer is shortened only in
        // count_frames(), after the loop. An advance of 2,500,000 ns runs as two steps of
        // 1,000,000 and one of 500,000, but ends after the first if that one brings port bytes.
        for (std::uint64_t done = 0; done < ns && host_.port_bytes().size() == had;) {
            const std::uint64_t step = std::min(kStepNs, ns - done);
            auto stop = board_->run_for_ns(step);
            if (stop == sim::Stop::Halted || board_->halted()) {
                // Under a debugger a halted board is a stop it reports, and it holds the board.
                if (board_->executor().debugger_attached()) break;
                throw Error("the board stopped: " + board_->halt_report());
            }
            if (stop == sim::Stop::Break) break; // a debugger's stop: it holds the board now
            done += step;
        }
        // The flag is set before the throw, so a caller that catches the error can go on advancing
        // without meeting it again each time.
        if (host_.state() == sim::UsbHost::State::Failed && !failure_reported_) {
            failure_reported_ = true;
            throw Error("the USB host gave up on the device: " + host_.failure());
        }
        // Audio starts at the end of the first advance that leaves the host configured.
        // audio_started_ stays set afterwards, so a stream that has ended is not opened a second
        // time.
        if (feed_ && host_.state() == sim::UsbHost::State::Configured) {
            if (!audio_started_) {
                audio_started_ = true;
                host_.start_audio(*feed_);
            } else if (feed_->ended() && host_.streaming()) {
                host_.stop_audio(); // the player has finished, as a real one closes the stream
            }
        }
        wire_.advance(board_->ns_now());
        count_frames();
        if (log_ != nullptr) log_->flush();
        // Comes after the audio, wire and frame updates, so that a checkpoint holds the same state
        // a caller finds between two advances.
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
        // The flags overlap: a configured device also counts as enumerated, and every state but
        // Detached, Failed included, counts as attached.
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
        c.frames_sent = frames_sent_;
        // The firmware computes one frame per 66 USB interrupts; those the host did not get
        // found the endpoint busy (one may still be on its way).
        std::uint64_t interrupts =
            board_->interrupt_count(sim::memory_map::kUsb.irq) - frame_interrupts_at_start_;
        // Nothing counts as computed before the host is configured. After that, 6,650 interrupts
        // make 100 frames, since the division drops the unfinished one.
        std::uint64_t computed =
            configured_interrupts_ ? (interrupts - *configured_interrupts_) / 66 : 0;
        // The 1 allows for the frame on its way: 100 computed and 97 sent give 2 dropped, 99 sent
        // give 0. Comparing first keeps the unsigned subtraction from wrapping.
        c.frames_dropped = computed > frames_sent_ + 1 ? computed - frames_sent_ - 1 : 0;
        c.audio_packets = host_.audio_packets();
        c.audio_underruns = feed_ ? feed_->underruns() : 0;
        c.uart_bytes = wire_.done();
        return c;
    }

    std::vector<std::string> take_reports() override
    {
        std::vector<std::string> reports;
        const auto& faults = board_->faults();
        // The index survives between calls, so a fault is handed out once. This relies on the list
        // only growing at its end, as does the loop over the host's problems below.
        for (; faults_seen_ < faults.size(); ++faults_seen_)
            reports.push_back("board: " + faults[faults_seen_]);
        // The host's list is built on each call, so it is looked at only now and then.
        if (board_->seconds() >= next_problem_check_) {
            // Counted in board time, so a board that stands still does not trigger another look at
            // the list.
            next_problem_check_ = board_->seconds() + 0.25;
            auto problems = host_.problems();
            for (; problems_seen_ < problems.size(); ++problems_seen_)
                reports.push_back("USB host: " + problems[problems_seen_]);
        }
        return reports;
    }

    void set_port_reading(bool reading) override
    {
        // Only a change reaches the log and the host; repeating the current value adds no entry.
        if (reading != reading_) {
            note(record::Tag::PortReading, reading ? 1 : 0);
            reading_ = reading;
            host_.read_port(reading);
        }
    }

    void take_port_input(std::vector<std::uint8_t>& bytes) override
    {
        const auto& all = host_.port_bytes();
        const std::span fresh(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
        bytes.insert(bytes.end(), fresh.begin(), fresh.end());
        // A position in the host's buffer, not a running total: count_frames() lowers it when
        // bytes are removed from the front. The total that goes into the record comes from
        // port_hash_.
        taken_ = all.size();
        // An empty take leaves no entry and no count, so how often a caller polls does not show in
        // the record.
        if (fresh.empty()) return;
        port_hash_.add(fresh);
        // Counted here and not in outside_, because a take brings nothing into the board.
        ++inputs_;
        if (log_ != nullptr) {
            // The hash goes with every tenth of a second of board time, to find where a replay
            // left the record without filling it.
            const bool check = board_->ns_now() >= next_check_ns_;
            if (check) next_check_ns_ = board_->ns_now() + 100'000'000;
            log_->add({record::Tag::Take,
                       board_->now(),
                       port_hash_.count(),
                       {},
                       check ? std::optional(port_hash_.value()) : std::nullopt});
        }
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
        // The entry holds the same bytes that go to the device; replay() decodes them by position
        // and insists on seven.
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
        // A call without a rate is noted as 0, which replay() turns back into an absent rate.
        note(record::Tag::UartWrite, rate.value_or(0), bytes);
        sim::UartFormat format = board_->uart().format();
        if (rate) format.baud = *rate;
        if (format.baud == 0)
            format.baud = 9600; // the UART is not set up yet: the sender keeps its own rate
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        board_->uart_send(text, format);
        // The time per character is its bits divided by the rate, rounded to whole nanoseconds: 10
        // bits at 9600 baud take 1,041,667 ns.
        wire_.sent(bytes.size(), board_->ns_now(),
                   static_cast<std::uint64_t>(std::llround(char_bits(format) * 1e9 / format.baud)));
    }

    std::size_t uart_pending() const override { return wire_.pending(); }

    // The writer is borrowed and must stay alive until another call replaces it; null turns the
    // session's logging off. The sound feed gets the same writer, so its entries land in the same
    // record.
    void record_to(record::Writer* log) override
    {
        log_ = log;
        if (feed_) feed_->record_to(log);
    }

    // Entries have to be applied in order, each with the board at exactly its cycle. Since they go
    // through the methods of a live run, the input counters advance as they did then, and a log
    // that is set receives the entries again.
    void replay(const record::Entry& e, std::vector<std::uint8_t>& port) override
    {
        using record::Tag;
        if (e.cycle != board_->now())
            diverge("the record has " + record::describe(e) + " at cycle " +
                    std::to_string(e.cycle) + ", the board is at cycle " +
                    std::to_string(board_->now()));
        switch (e.tag) {
        case Tag::Advance: advance_ns(e.value); return;
        case Tag::PortReading: set_port_reading(e.value != 0); return;
        case Tag::PortOutput: send_port_output(e.bytes); return;
        case Tag::LineCoding: {
            // Checked first, as the decoding below indexes all seven bytes.
            if (e.bytes.size() != 7)
                diverge("a line coding of " + std::to_string(e.bytes.size()) + " bytes");
            LineCoding coding;
            // The rate is little-endian: bytes 00 c2 01 00 give 0x0001c200, which is 115200. The
            // last byte is made unsigned before its shift by 24, so that a value of 128 or more
            // does not run into the sign bit of an int.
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
            // The count is compared first, so that missing or extra bytes are reported as such.
            // The hash then finds bytes that differ at equal count, in those entries that carry
            // one.
            if (port_hash_.count() != e.value)
                diverge(std::to_string(port_hash_.count()) + " port bytes where the record has " +
                        std::to_string(e.value));
            if (e.check && *e.check != port_hash_.value())
                diverge("the port bytes differ from the record's (same count, " +
                        std::to_string(e.value) + ")");
            return;
        }
        case Tag::DebuggerStop: debugger_stopped(); return;
        case Tag::Samples: return; // the sound source takes them
        }
    }

    void debugger_stopped() override { note(record::Tag::DebuggerStop, 0); }
    std::uint64_t inputs() const override { return inputs_; }
    std::uint64_t outside_inputs() const override { return outside_; }

    record::End totals() const override
    {
        return {board_->now(), board_->instructions(), port_hash_.count(), port_hash_.value(), {}};
    }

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

private:
    // Counts even when no log is set, so inputs_ does not depend on whether the run is recorded.
    // Advances and debugger stops are entries but not outside inputs.
    void note(record::Tag tag, std::uint64_t value, std::span<const std::uint8_t> bytes = {})
    {
        ++inputs_;
        if (tag != record::Tag::Advance && tag != record::Tag::DebuggerStop) ++outside_;
        if (log_ != nullptr)
            log_->add({tag, board_->now(), value, {bytes.begin(), bytes.end()}, std::nullopt});
    }
    [[noreturn]] void diverge(const std::string& what) const
    {
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", board_->seconds());
        throw Divergence("the replay leaves the record at board time " + std::string(at) +
                         " s: " + what);
    }

    // The callbacks capture this, so the result must not outlive the session; the callers here use
    // it at once. One description serves saving and loading, with the archive deciding the
    // direction.
    sim::BoardSnapshot snapshot()
    {
        return {*board_,
                host_,
                feed_ ? &*feed_ : nullptr,
                [this](sim::Archive& a) { describe(a); },
                [this](sim::Archive& a) { describe_sound(a); },
                &snapshot_backup_};
    }
    void describe_sound(sim::Archive& a)
    {
        a.section("desk sound");
        // Saving writes whether a feed exists. Loading overwrites the local with the stored
        // answer, which is then compared with this run's feed, as the two kinds of run cannot
        // continue each other.
        bool sound = feed_.has_value();
        a(sound);
        if (a.loading() && sound != feed_.has_value())
            throw sim::SnapshotError(sound ? "the snapshot plays sound and this run has none "
                                             "(give it the --audio it was taken with)"
                                           : "the snapshot plays no sound and this run does");
    }
    void describe(sim::Archive& a)
    {
        a.section("desk session");
        if (feed_ && !host_.streaming()) feed_->describe(a); // else the host described it
        // On saving, these locals carry the current count and hash out; on loading, they are
        // overwritten and the hash object is rebuilt from them. The order of the fields is the
        // layout of the section, so both directions have to walk it alike.
        std::uint64_t hashed = port_hash_.count(), hash = port_hash_.value();
        a.all(hashed, hash, next_check_ns_, inputs_);
        if (a.loading()) port_hash_ = record::PortHash(hashed, hash);
        a.all(audio_started_, failure_reported_, reading_, taken_, packets_seen_, frames_sent_,
              frame_interrupts_at_start_, configured_interrupts_, wire_, faults_seen_,
              problems_seen_, next_problem_check_);
    }

    // A frame arrives as a 64-byte packet that starts with the header and a 2-byte packet.
    void count_frames()
    {
        // Taken once, at the end of the first advance that finds the host configured, so that
        // interrupts from the set-up phase do not pass for computed frames.
        if (!configured_interrupts_ && host_.state() == sim::UsbHost::State::Configured)
            configured_interrupts_ =
                board_->interrupt_count(sim::memory_map::kUsb.irq) - frame_interrupts_at_start_;
        const auto& packets = host_.port_packets();
        const auto& bytes = host_.port_bytes();
        // A frame needs two neighbouring packets, so the newest packet waits until its successor
        // has arrived. A match uses up both: the index moves once in the body and once in the loop
        // header.
        for (; packets_seen_ + 1 < packets.size(); ++packets_seen_) {
            const auto& first = packets[packets_seen_];
            const auto& second = packets[packets_seen_ + 1];
            if (sim::frames::opens_frame(std::span(bytes).subspan(first.offset, first.length),
                                         second.length)) {
                ++frames_sent_;
                ++packets_seen_;
            }
        }
        // Forget what has been counted and handed on, so that a long run keeps no history.
        std::size_t done = 0;
        // Whole packets leave from the front, and only when the caller has taken their last byte.
        // With counted packets of 64 and 2 bytes and taken_ at 64, the first goes and the second
        // stays.
        while (done < packets_seen_ && packets[done].offset + packets[done].length <= taken_)
            ++done;
        // Both positions count from the front of the host's lists, so they must shrink by what was
        // removed there; otherwise the next take would skip bytes.
        taken_ -= host_.forget_port_packets(done);
        packets_seen_ -= done;
    }

    std::unique_ptr<sim::Board> board_;
    // Has to stay below board_: it is built from the board, and members are destroyed in reverse
    // order, so the host goes first.
    sim::UsbHost host_;
    std::optional<SourceFeed> feed_;
    bool audio_started_ = false;
    bool failure_reported_ = false;
    bool reading_ = false;
    std::size_t taken_ = 0;
    std::size_t packets_seen_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frame_interrupts_at_start_ = 0;
    // Empty until the host is configured; counters() then reports no computed frames.
    std::optional<std::uint64_t> configured_interrupts_;
    UartWire wire_;
    std::size_t faults_seen_ = 0;
    std::size_t problems_seen_ = 0;
    double next_problem_check_ = 0;
    // Kept in the session because snapshot() passes its address to a short-lived object.
    std::vector<std::uint8_t> snapshot_backup_;
    record::Writer* log_ = nullptr;
    record::PortHash port_hash_;
    std::uint64_t outside_ = 0; // of them from outside (not kept by a snapshot: a count)
    std::uint64_t inputs_ = 0;  // entries of a record so far, made or replayed
    std::uint64_t next_check_ns_ = 0;
};

} // namespace

// Failures while building the board leave here as Error with the path in front, whatever exception
// type they began as.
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
        // Keeps the path from appearing twice: "a.bin: too short" is cut to "too short" before the
        // path is put in front again.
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

// The session takes ownership of the board. The cable and the audio source remain the caller's,
// and a null audio gives a session without sound.
std::unique_ptr<BoardSession> open_board_session(std::unique_ptr<sim::Board> board,
                                                 sim::usb::Port& cable, AudioSource* audio)
{
    return std::make_unique<SimBoardSession>(std::move(board), cable, audio);
}

} // namespace desk
