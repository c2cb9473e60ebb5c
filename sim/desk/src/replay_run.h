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

namespace sim::desk {

class ReplayRun final : public RunMode {
public:
    // Throws Error for a record that cannot be replayed here.
    ReplayRun(const RunOptions& options, const std::filesystem::path& firmware);
    ~ReplayRun() override;

    std::vector<std::string> describe() const override;
    double seconds() const override { return board_->seconds(); }
    double slice() const override { return 0.010; }
    // Replays up to and including the next run of the board (the slice is the record's).
    void advance(double seconds) override;
    void exchange() override {}
    std::vector<std::string> take_messages() override;
    RunStatus status() const override;
    bool done() const override { return next_ == record_.entries.size(); }
    // Compares the end with the record's. Throws Divergence.
    void finish() override;

private:
    class RecordedSound;
    std::filesystem::path path_;
    std::unique_ptr<sim::Board> loaded_; // until the session takes it
    record::Record record_;
    std::unique_ptr<AudioSource> audio_;
    RecordedSound* recorded_ = nullptr; // audio_, when the record kept the samples
    Instruments instruments_;
    std::unique_ptr<DeskBoard> board_;
    std::size_t next_ = 0;
    std::vector<std::string> messages_;
    std::vector<std::uint8_t> port_;
    std::optional<std::ofstream> port_file_;
};

} // namespace sim::desk
