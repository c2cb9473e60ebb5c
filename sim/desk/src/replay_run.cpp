/*
 * Runs a recorded session again and stops it where it departs from the record. `open_replay` loads
 * the board, reads the record against its flash hash and picks the runner for the built-in host or
 * USB/IP. `Replay::advance` then hands over entries up to the next board run, with `next_` marking
 * the place in the record that `done`, `resume_index` and `finish` work with. Live sound takes a
 * second path: the board pulls samples through `RecordedSound`, which keeps its own place among
 * the entries and notes a mismatch for `ReplayRun::replay` to throw. At the end `compare_ends`
 * checks the totals.
 */
#include "replay_run.h"

#include "local_run.h"
#include "usbip_replay_run.h"
#include "sim/desk/virtual_board.h"

#include "sim/board/board.h"
#include "sim/core/snapshot_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::desk {

// The samples a live input gave, handed out again read by read.
class ReplayRun::RecordedSound final : public AudioSource {
public:
    // Keeps pointers into `entries` rather than copies, so the vector must outlive this source and
    // must not be changed. `ReplayRun` passes its own `record_.entries`.
    RecordedSound(const std::vector<record::Entry>& entries, std::string description)
        : description_(std::move(description))
    {
        for (const auto& e : entries)
            if (e.tag == record::Tag::Samples) reads_.push_back(&e);
    }
    std::size_t read(std::span<std::int16_t> out) override
    {
        // A read has to ask for as many samples as the recorded one did. On a mismatch the entry
        // is not consumed and 0 samples go back. The first divergence is kept, since later ones
        // may merely follow from it.
        if (next_ == reads_.size() ||
            record::SampleRead::of(reads_[next_]->value).asked != out.size()) {
            if (divergence_.empty())
                divergence_ =
                    next_ == reads_.size()
                        ? "the sound input is read more often than the record has"
                        : "the sound input is read for " + std::to_string(out.size()) +
                              " samples where the record has " +
                              std::to_string(record::SampleRead::of(reads_[next_]->value).asked);
            return 0;
        }
        const record::Entry& e = *reads_[next_++];
        const auto read = record::SampleRead::of(e.value);
        // `got` may be below what was asked: a read of 480 that got 200 fills the first 200
        // samples and returns 200. The minimum also keeps the unpacking inside `out`.
        const std::size_t n = std::min<std::size_t>(out.size(), read.got);
        record::unpack_samples(e.bytes, out.first(n));
        ended_ = read.ended;
        return n;
    }
    // Goes past the reads among the first `count` entries.
    void skip(const std::vector<record::Entry>& entries, std::size_t count)
    {
        // `count` must not exceed the number of entries, which `resume_index` ensures. With
        // Samples, Advance, Samples and a count of 2, one read is passed and the next one served
        // is the third entry. `ended_` is left as the last passed read had it.
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].tag == record::Tag::Samples)
                ended_ = record::SampleRead::of(reads_[next_++]->value).ended;
    }
    bool live() const override { return true; }
    bool ended() const override { return ended_; }
    std::string description() const override { return description_; }
    const std::string& divergence() const { return divergence_; }

private:
    std::string description_;
    std::vector<const record::Entry*> reads_;
    std::size_t next_ = 0;
    bool ended_ = false;
    std::string divergence_;
};

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

PortFile::PortFile(const RunOptions& options)
{
    // Without the option `file_` stays empty, and `write` then drops what it is given.
    if (!options.port_file) return;
    file_.emplace(*options.port_file, std::ios::binary | std::ios::trunc);
    if (!*file_) throw Error(system_message("--port-file " + options.port_file->string(), errno));
}

void PortFile::write(std::span<const std::uint8_t> bytes)
{
    if (!file_ || bytes.empty()) return;
    file_->write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    if (!*file_) throw Error(system_message("--port-file", errno));
}

std::unique_ptr<RunMode> open_replay(const RunOptions& options,
                                     const std::filesystem::path& firmware)
{
    // The board comes first because the record is read against the hash of the flash it holds.
    auto board = load_board(firmware, options.boot_check);
    record::Record record = record::read(*options.replay, board->flash_hash());
    if (record.start.usbip)
        return std::make_unique<UsbipReplayRun>(options, firmware, std::move(board),
                                                std::move(record));
    return std::make_unique<ReplayRun>(options, firmware, std::move(board), std::move(record));
}

std::size_t resume_index(const RunOptions& options, const record::Record& record,
                         std::uint64_t first, std::uint64_t inputs, std::uint64_t cycle)
{
    const auto& entries = record.entries;
    // The first test keeps the unsigned subtraction from wrapping. A difference equal to the
    // number of entries is allowed: the snapshot was taken after the last input. Otherwise the
    // next input must not lie in the board's past: with `first` 5 and `inputs` 8 the replay goes
    // on at entry 3, but if that entry is at cycle 900 and the board at 1000, the snapshot is
    // refused.
    if (inputs < first || inputs - first > entries.size() ||
        (inputs - first < entries.size() && entries[inputs - first].cycle < cycle))
        throw Error("--from " + options.from->string() + " was not taken along " +
                    options.replay->string());
    return static_cast<std::size_t>(inputs - first);
}

std::string compare_ends(const record::End& now, const record::End& then, double seconds,
                         bool usbip)
{
    const auto differ = [&](const char* what, std::uint64_t replayed, std::uint64_t recorded) {
        if (replayed != recorded)
            throw Divergence("the replay ends unlike the record at board time " +
                             seconds_text(seconds) + " s: " + what + " " +
                             std::to_string(replayed) + ", recorded " + std::to_string(recorded));
    };
    // The first difference throws, so the order decides which one is reported. The hash comes last
    // and catches output of equal length but different content. The `reason` of the two ends is
    // not compared.
    differ("cycles", now.cycles, then.cycles);
    differ("instructions", now.instructions, then.instructions);
    differ(usbip ? "USB/IP reply bytes" : "port bytes", now.port_bytes, then.port_bytes);
    differ(usbip ? "USB/IP replies' hash" : "port bytes' hash", now.port_hash, then.port_hash);
    return "the replay matches the record: board time " + seconds_text(seconds) + " s, " +
           record::describe(now, usbip);
}

Replay::Replay(const RunOptions& options, record::Record record)
    : path_(*options.replay), record_(std::move(record)), port_file_(options)
{
}

void Replay::advance(double)
{
    // Entries before an Advance are handed over in the same call. The loop also ends when the
    // record runs out without a further Advance, which makes `done` true.
    while (next_ < record_.entries.size()) {
        const record::Entry& e = record_.entries[next_++];
        // The buffer is reused, so it is emptied for each entry; otherwise earlier bytes would go
        // to the port file again.
        out_.clear();
        replay(e, out_);
        port_file_.write(out_);
        if (e.tag == record::Tag::Advance) return;
    }
}

std::string Replay::heading(double seconds, const std::string& detail) const
{
    return "replaying " + path_.string() + ": " + std::to_string(record_.entries.size()) +
           " inputs from board time " + seconds_text(seconds) + " s" + detail +
           " (it ended: " + record_.end.reason + ")";
}

ReplayRun::ReplayRun(const RunOptions& options, const std::filesystem::path& firmware,
                     std::unique_ptr<sim::Board> board, record::Record record)
    : Replay(options, std::move(record)), loaded_(std::move(board)),
      instruments_(*loaded_, options, firmware)
{
    const record::Start& start = record_.start;
    // A live input cannot be opened again with the same samples, so they come from the record.
    // `audio_` owns the source, and `recorded_` is a plain pointer to it for `skip` and the
    // divergence check.
    if (start.live) {
        auto recorded = std::make_unique<RecordedSound>(record_.entries, start.sound);
        recorded_ = recorded.get();
        audio_ = std::move(recorded);
    } else if (!start.sound.empty()) {
        // Other sound contents would feed the board other samples, so the hash is compared before
        // the source is opened.
        if (sound_file_hash(start.sound) != start.sound_hash)
            throw Error(path_.string() + ": the sound " + start.sound +
                        " is not the one the record was made with");
        audio_ = make_audio_source(start.sound, start.loop);
    }
    // The session takes the board over and leaves `loaded_` null. `instruments_` was built from
    // the board before this, and the session is given its cable and the sound. `board_` is
    // declared last, so it is destroyed before both.
    board_ = open_board_session(std::move(loaded_), instruments_.cable(), audio_.get());
    if (!start.snapshot.empty()) {
        try {
            board_->load_snapshot(start.snapshot);
        } catch (const Error& e) {
            throw Error(path_.string() + ": its starting snapshot: " + e.what());
        }
    }
    // Read after the starting snapshot and before the `--from` one, because loading either can
    // change the input count. It is the base that turns the later count into an index in the
    // record.
    const std::uint64_t first = board_->inputs();
    if (options.from) {
        // A snapshot taken while the record was made (or replayed): the replay goes on from
        // the input it had come to.
        try {
            board_->load_snapshot(sim::snapshot::read_file(*options.from));
        } catch (const sim::SnapshotError& e) {
            throw Error("--from: " + std::string(e.what()));
        } catch (const Error& e) {
            throw Error("--from " + options.from->string() + ": " + e.what());
        }
        next_ = resume_index(options, record_, first, board_->inputs(), board_->totals().cycles);
        // The sound source has its own position and must pass the same entries as `next_`, or the
        // first read would get samples from the record's beginning.
        if (recorded_) recorded_->skip(record_.entries, next_);
    }
}

ReplayRun::~ReplayRun() = default;

std::vector<std::string> ReplayRun::describe() const
{
    std::vector<std::string> lines{heading(
        board_->seconds(), record_.start.sound.empty() ? "" : ", sound " + record_.start.sound)};
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

void ReplayRun::replay(const record::Entry& e, std::vector<std::uint8_t>& port)
{
    if (e.tag == record::Tag::Samples) return; // read by the sound source as it plays
    board_->replay(e, port);
    // The sound source only notes a mismatch while the board runs, so it is looked at after each
    // entry handed to the board.
    if (recorded_ && !recorded_->divergence().empty())
        throw Divergence("the replay leaves the record by board time " +
                         seconds_text(board_->seconds()) + " s: " + recorded_->divergence());
}

std::vector<std::string> ReplayRun::take_messages()
{
    auto messages = std::move(messages_);
    messages_.clear();
    for (auto& r : board_->take_reports())
        messages.push_back(std::move(r));
    return messages;
}

RunStatus ReplayRun::status() const
{
    RunStatus s = board_status(*board_);
    s.port_bytes = board_->totals().port_bytes;
    return s;
}

void ReplayRun::finish()
{
    instruments_.finish();
    // The recorded totals belong to the record's last entry, so they can be compared only once all
    // entries were replayed.
    if (next_ < record_.entries.size()) return; // stopped early: nothing to compare
    messages_.push_back(
        compare_ends(board_->totals(), record_.end, board_->seconds(), /*usbip=*/false));
}

} // namespace sim::desk
