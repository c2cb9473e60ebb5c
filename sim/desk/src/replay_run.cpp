#include "replay_run.h"

#include "local_run.h"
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
    RecordedSound(const std::vector<record::Entry>& entries, std::string description)
        : description_(std::move(description))
    {
        for (const auto& e : entries)
            if (e.tag == record::Tag::Samples) reads_.push_back(&e);
    }
    std::size_t read(std::span<std::int16_t> out) override
    {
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
        const std::size_t n = std::min<std::size_t>(out.size(), read.got);
        record::unpack_samples(e.bytes, out.first(n));
        ended_ = read.ended;
        return n;
    }
    // Goes past the reads among the first `count` entries.
    void skip(const std::vector<record::Entry>& entries, std::size_t count)
    {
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

namespace {

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

} // namespace

ReplayRun::ReplayRun(const RunOptions& options, const std::filesystem::path& firmware)
    : path_(*options.replay), loaded_(load_board(firmware, options.boot_check)),
      record_(record::read(path_, loaded_->flash_hash())), instruments_(*loaded_, options, firmware)
{
    if (options.port_file) {
        port_file_.emplace(*options.port_file, std::ios::binary | std::ios::trunc);
        if (!*port_file_)
            throw Error(system_message("--port-file " + options.port_file->string(), errno));
    }
    const record::Start& start = record_.start;
    if (start.live) {
        auto recorded = std::make_unique<RecordedSound>(record_.entries, start.sound);
        recorded_ = recorded.get();
        audio_ = std::move(recorded);
    } else if (!start.sound.empty()) {
        if (sound_file_hash(start.sound) != start.sound_hash)
            throw Error(path_.string() + ": the sound " + start.sound +
                        " is not the one the record was made with");
        audio_ = make_audio_source(start.sound, start.loop);
    }
    board_ = open_board_session(std::move(loaded_), instruments_.cable(), audio_.get());
    if (!start.snapshot.empty()) {
        try {
            board_->load_snapshot(start.snapshot);
        } catch (const Error& e) {
            throw Error(path_.string() + ": its starting snapshot: " + e.what());
        }
    }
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
        if (board_->inputs() < first || board_->inputs() - first > record_.entries.size() ||
            (board_->inputs() - first < record_.entries.size() &&
             record_.entries[board_->inputs() - first].cycle < board_->totals().cycles))
            throw Error("--from " + options.from->string() + " was not taken along " +
                        path_.string());
        next_ = static_cast<std::size_t>(board_->inputs() - first);
        if (recorded_) recorded_->skip(record_.entries, next_);
    }
}

ReplayRun::~ReplayRun() = default;

std::vector<std::string> ReplayRun::describe() const
{
    std::vector<std::string> lines;
    lines.push_back("replaying " + path_.string() + ": " + std::to_string(record_.entries.size()) +
                    " inputs from board time " + seconds_text(board_->seconds()) + " s" +
                    (record_.start.sound.empty() ? "" : ", sound " + record_.start.sound) +
                    " (it ended: " + record_.end.reason + ")");
    for (auto& line : instruments_.describe())
        lines.push_back(std::move(line));
    return lines;
}

void ReplayRun::advance(double)
{
    while (next_ < record_.entries.size()) {
        const record::Entry& e = record_.entries[next_++];
        if (e.tag == record::Tag::Samples) continue; // read by the sound source as it plays
        port_.clear();
        board_->replay(e, port_);
        if (port_file_ && !port_.empty()) {
            port_file_->write(reinterpret_cast<const char*>(port_.data()),
                              static_cast<std::streamsize>(port_.size()));
            if (!*port_file_) throw Error(system_message("--port-file", errno));
        }
        if (recorded_ && !recorded_->divergence().empty())
            throw Divergence("the replay leaves the record by board time " +
                             seconds_text(board_->seconds()) + " s: " + recorded_->divergence());
        if (e.tag == record::Tag::Advance) return;
    }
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
    if (next_ < record_.entries.size()) return; // stopped early: nothing to compare
    const record::End now = board_->totals();
    const record::End& then = record_.end;
    const auto differ = [&](const char* what, std::uint64_t replayed, std::uint64_t recorded) {
        if (replayed != recorded)
            throw Divergence("the replay ends unlike the record at board time " +
                             seconds_text(board_->seconds()) + " s: " + what + " " +
                             std::to_string(replayed) + ", recorded " + std::to_string(recorded));
    };
    differ("cycles", now.cycles, then.cycles);
    differ("instructions", now.instructions, then.instructions);
    differ("port bytes", now.port_bytes, then.port_bytes);
    differ("port bytes' hash", now.port_hash, then.port_hash);
    messages_.push_back("the replay matches the record: board time " +
                        seconds_text(board_->seconds()) + " s, " + record::describe(now));
}

} // namespace sim::desk
