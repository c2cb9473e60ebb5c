#include "sim/gdb/history.h"

#include "sim/core/archive.h"

namespace sim::gdb {

void History::stopped(Why why, Cycles cycle, std::string reply)
{
    // A stop at the state the board was brought back to keeps what is known about it.
    if (at_ < kept_.size() && kept_[at_].cycle == cycle) return;
    resuming();
    std::vector<std::uint8_t> state;
    try {
        state = save_();
    } catch (const SnapshotError&) {
        // The host is in the middle of a request: this stop cannot be gone back to.
        at_ = kept_.size();
        return;
    }
    bytes_ += state.size();
    kept_.push_back(Kept{why, cycle, std::move(reply), std::move(state)});
    while (bytes_ > max_bytes_ && kept_.size() > 1) {
        bytes_ -= kept_.front().state.size();
        kept_.pop_front();
    }
    at_ = kept_.size() - 1;
}

void History::resuming()
{
    // What lay ahead of a stop gone back to is another future now.
    while (at_ + 1 < kept_.size()) {
        bytes_ -= kept_.back().state.size();
        kept_.pop_back();
    }
}

void History::go_to(std::size_t index)
{
    load_(kept_[index].state);
    at_ = index;
}

History::Back History::step_back()
{
    if (at_ == 0 || kept_.empty()) return Back::AtStart;
    // Not at a kept stop (its state could not be saved): the last one kept is the one before.
    go_to(at_ < kept_.size() ? at_ - 1 : kept_.size() - 1);
    return Back::Done;
}

History::Back History::continue_back()
{
    if (kept_.empty()) return Back::AtStart;
    std::size_t i = at_ < kept_.size() ? at_ : kept_.size();
    while (i > 0) {
        --i;
        if (kept_[i].why == Why::Hit) {
            go_to(i);
            return Back::Done;
        }
    }
    go_to(0);
    return Back::AtStart;
}

void History::checkpoint(Cycles cycle, std::uint64_t instructions, std::uint64_t inputs)
{
    moved_to(cycle);
    if (!points_.empty() && points_.back().cycle == cycle) return;
    try {
        std::vector<std::uint8_t> state = save_();
        point_bytes_ += state.size();
        points_.push_back(Checkpoint{cycle, instructions, inputs, std::move(state)});
    } catch (const SnapshotError&) {
        // The host is in the middle of a request: the next one.
    }
    // The inputs before the oldest are needed no more; the oldest go while they or the inputs
    // since the oldest are over their size (these may grow while no checkpoint can be taken).
    const auto trim = [&] {
        if (replay_ != nullptr)
            replay_->forget_before(points_.empty() ? inputs : points_.front().inputs);
    };
    const auto over = [&] {
        return (point_bytes_ > max_point_bytes_ && points_.size() > 1) ||
               (replay_ != nullptr && replay_->bytes() > max_input_bytes_);
    };
    for (trim(); !points_.empty() && over(); trim()) {
        point_bytes_ -= points_.front().state.size();
        points_.pop_front();
    }
}

std::pair<std::size_t, std::size_t> History::usable(Cycles cycle) const
{
    std::size_t end = points_.size();
    while (end > 0 && points_[end - 1].cycle >= cycle)
        --end;
    if (replay_ != nullptr) return {0, end};
    std::size_t first = end;
    const std::uint64_t now = inputs();
    while (first > 0 && points_[first - 1].inputs == now)
        --first;
    return {first, end};
}

void History::changed()
{
    points_.clear();
    point_bytes_ = 0;
    if (replay_ != nullptr) replay_->changed();
}

void History::moved_to(Cycles cycle)
{
    while (!points_.empty() && points_.back().cycle > cycle) {
        point_bytes_ -= points_.back().state.size();
        points_.pop_back();
    }
    while (!kept_.empty() && kept_.back().cycle > cycle) {
        bytes_ -= kept_.back().state.size();
        kept_.pop_back();
    }
    at_ = !kept_.empty() && kept_.back().cycle == cycle ? kept_.size() - 1 : kept_.size();
}

} // namespace sim::gdb
