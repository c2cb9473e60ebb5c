// What a live run keeps of itself: the snapshot asked for (at a board time, or at the end),
// the record file, and the record of the last minutes held in memory, written when the run
// ends on a fault or on request. The board is seen through `Kept`, so that the run with the
// built-in host and the one served over USB/IP keep alike.
#pragma once

#include "sim/desk/record.h"
#include "sim/desk/run_options.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::desk {

class RunKeeper {
public:
    struct Kept {
        std::function<std::vector<std::uint8_t>()> save; // throws Error while it cannot be
        std::function<record::End()> totals;
        std::function<double()> seconds;
    };
    // Throws Error when the record file cannot be written.
    RunKeeper(const RunOptions& options, std::uint64_t flash_hash, record::Start start, Kept kept);

    // Where the board notes its inputs (null: no record is kept).
    record::Writer* writer() { return record_.get(); }
    // A pass of `seconds` of board time, cut at the snapshot's time.
    double pass(double seconds) const;
    // After a pass: the snapshot, once its time has come.
    void passed();
    // The run ends on the fault `what` (the board notes nothing any more): the record ends
    // with it and the last minutes are written. Returns the message for the user.
    std::string fault(std::string what);
    // SIGUSR1: the last minutes are written.
    void request();
    // The run's end (the board notes nothing any more): the snapshot if none was taken yet,
    // the record's end. Throws Error.
    void finish();
    std::vector<std::string> take_messages() { return std::exchange(messages_, {}); }

private:
    void take_snapshot();
    void write_rolling(const std::string& reason);
    std::string at() const;

    Kept kept_;
    bool usbip_;
    std::optional<std::filesystem::path> snapshot_;
    std::optional<double> snapshot_at_;
    bool snapshot_written_ = false;
    bool snapshot_waiting_ = false;
    std::filesystem::path rolling_path_;
    bool rolling_;
    std::unique_ptr<record::Writer> record_; // the --record file and the rolling record
    std::vector<std::string> messages_;
};

} // namespace sim::desk
