/*
 * Keeps a run's snapshot and records, seeing the board through the callbacks in `Kept`. The caller
 * asks `pass` how far to run, runs the board, then calls `passed`, which takes the snapshot when
 * due. One writer serves both the record file and the rolling record. A run ends through `fault`
 * or `finish`, which close the record with the board's totals, and lines for the user gather in
 * `messages_` until taken.
 */
#include "run_keeper.h"

#include "sim/desk/error.h"

#include "sim/core/snapshot_file.h"

#include <algorithm>
#include <cstdio>

namespace sim::desk {

RunKeeper::RunKeeper(const RunOptions& options, std::uint64_t flash_hash, record::Start start,
                     Kept kept)
    : kept_(std::move(kept)), usbip_(start.usbip), snapshot_(options.snapshot),
      snapshot_at_(options.snapshot_at), rolling_path_(options.rolling_record),
      rolling_(options.rolling)
{
    // Either option needs the writer, so `rolling_` being true implies that `record_` is set.
    if (options.record || options.rolling) {
        record_ = std::make_unique<record::Writer>(flash_hash, std::move(start), options.record);
        record_->catch_up(kept_.totals().cycles); // where the board starts
    }
}

std::string RunKeeper::at() const
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", kept_.seconds());
    return text;
}

double RunKeeper::pass(double seconds) const
{
    const double now = kept_.seconds();
    // With the snapshot due at 2.000 s and the board at 1.995, a pass of 0.010 is cut to 0.005.
    // Once the time is reached passes are whole again, even while a snapshot is still waiting, so
    // the board can move on.
    if (snapshot_at_ && !snapshot_written_ && *snapshot_at_ > now)
        return std::min(seconds, *snapshot_at_ - now);
    return seconds;
}

void RunKeeper::passed()
{
    // Reached or gone by both count, so a snapshot that could not be taken is tried again after
    // later passes.
    if (snapshot_at_ && !snapshot_written_ && kept_.seconds() >= *snapshot_at_) take_snapshot();
}

void RunKeeper::take_snapshot()
{
    try {
        sim::snapshot::write_file(*snapshot_, kept_.save());
        snapshot_written_ = true;
        messages_.push_back("snapshot written to " + snapshot_->string() + " at board time " +
                            at() + " s");
    } catch (const sim::SnapshotError& e) {
        throw Error(e.what()); // the file cannot be written
    } catch (const Error& e) {
        if (!snapshot_at_) throw; // at the end of the run there is no later
        // Told once, however many passes the wait lasts.
        if (!snapshot_waiting_) messages_.push_back(std::string(e.what()) + "; trying again");
        snapshot_waiting_ = true;
    }
}

std::string RunKeeper::fault(std::string what)
{
    try {
        record::End end = kept_.totals();
        // Set before `what` grows below, so the record holds the bare fault.
        end.reason = "fault: " + what;
        if (record_) record_->finish(end);
        if (rolling_) {
            write_rolling(end.reason);
            what += "; " + messages_.back();
        }
    } catch (const Error& also) {
        // A failure to write is added to the message instead of thrown, so the fault itself still
        // reaches the user.
        what += std::string("; and ") + also.what();
    }
    return what;
}

void RunKeeper::write_rolling(const std::string& reason)
{
    record::End end = kept_.totals();
    end.reason = reason;
    record_->write_rolling(rolling_path_, end);
    messages_.push_back("the record of the last minutes is in " + rolling_path_.string() +
                        " (korvana-sim run --replay " + rolling_path_.string() + ")");
}

void RunKeeper::request()
{
    if (!rolling_) {
        messages_.push_back("SIGUSR1: no rolling record is kept (--no-rolling-record)");
        return;
    }
    try {
        // A failed write becomes a message and the run goes on.
        write_rolling("request");
    } catch (const Error& e) {
        messages_.push_back(e.what());
    }
}

void RunKeeper::finish()
{
    // Covers a snapshot asked for without a time, and one whose time the run did not reach.
    if (snapshot_ && !snapshot_written_) take_snapshot();
    if (!record_) return;
    record::End end = kept_.totals();
    end.reason = "end";
    record_->finish(end);
    if (record_->file_bytes() > 0)
        messages_.push_back("record written: " + std::to_string(record_->file_bytes()) +
                            " bytes; board time " + at() + " s, " + record::describe(end, usbip_));
}

} // namespace sim::desk
