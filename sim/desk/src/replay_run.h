// A record run again without the desk: the inputs come from the record at the board cycles
// they came at, the sound from its description or from the samples the record kept, and the
// board is checked against the record all the way (cycle of every input, the port bytes now
// and then, and the totals at the end).
#pragma once

#include "run_mode.h"

#include "instruments.h"
#include "sim/desk/audio_source.h"
#include "sim/desk/desk_board.h"
#include "sim/desk/record.h"
#include "sim/desk/run_options.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>

namespace sim::desk {

// The replay of options.replay: of a run with the built-in host or of one served over USB/IP,
// as the record says. Throws Error for a record that cannot be replayed here.
std::unique_ptr<RunMode> open_replay(const RunOptions& options,
                                     const std::filesystem::path& firmware);

// Board time as replays print it.
std::string seconds_text(double seconds);
// The entry a replay goes on from after its --from snapshot (loaded: the board at `cycle`
// with `inputs` inputs, `first` of them before the record began). Throws Error when the
// snapshot was not taken along the record.
std::size_t resume_index(const RunOptions& options, const record::Record& record,
                         std::uint64_t first, std::uint64_t inputs, std::uint64_t cycle);
// Compares a replay's end with the record's: throws Divergence, or returns the line to show.
std::string compare_ends(const record::End& now, const record::End& then, double seconds,
                         bool usbip);

// What --port-file asks a replay to keep: the bytes the port hands on, or a USB/IP run's
// replies. Throws Error when it cannot be written.
class PortFile {
public:
    explicit PortFile(const RunOptions& options);
    void write(std::span<const std::uint8_t> bytes);

private:
    std::optional<std::ofstream> file_;
};

// What both replays share: the record, the input they have come to, and the loop that hands
// the inputs to the board up to and including each run of it, what they hand on (port
// bytes, or a USB/IP run's replies) going to --port-file.
class Replay : public RunMode {
public:
    // Replays up to and including the next run of the board (the slice is the record's).
    void advance(double seconds) final;
    void exchange() override {}
    bool done() const override { return next_ == record_.entries.size(); }

protected:
    Replay(const RunOptions& options, record::Record record);
    // One input of the record; what it hands on is appended to `out`. Throws Divergence.
    virtual void replay(const record::Entry& e, std::vector<std::uint8_t>& out) = 0;
    // "replaying FILE: N inputs from board time T s`detail` (it ended: ...)"
    std::string heading(double seconds, const std::string& detail) const;

    std::filesystem::path path_;
    record::Record record_;
    std::size_t next_ = 0;
    std::vector<std::string> messages_;

private:
    std::vector<std::uint8_t> out_;
    PortFile port_file_;
};

class ReplayRun final : public Replay {
public:
    // Throws Error for a record that cannot be replayed here.
    ReplayRun(const RunOptions& options, const std::filesystem::path& firmware,
              std::unique_ptr<sim::Board> board, record::Record record);
    ~ReplayRun() override;

    std::vector<std::string> describe() const override;
    double seconds() const override { return board_->seconds(); }
    double slice() const override { return 0.010; }
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    // Compares the end with the record's. Throws Divergence.
    void finish() override;

private:
    class RecordedSound;
    void replay(const record::Entry& e, std::vector<std::uint8_t>& port) override;

    std::unique_ptr<sim::Board> loaded_; // until the session takes it
    std::unique_ptr<AudioSource> audio_;
    RecordedSound* recorded_ = nullptr; // audio_, when the record kept the samples
    Instruments instruments_;
    std::unique_ptr<DeskBoard> board_;
};

} // namespace sim::desk
