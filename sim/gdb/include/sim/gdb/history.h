// The way back in a debugging session: the whole state (board, host and whatever the run keeps
// beside them) at each stop the debugger saw, and checkpoints taken while the board runs, from
// which the stub re-executes forward to any earlier instruction. Going forward again from a
// state gone back to drops what lay ahead of it; the oldest go first once over the size.
#pragma once

#include "sim/core/peripheral.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim::gdb {

class History {
public:
    // Save throws (sim::SnapshotError) when the state cannot be kept now; Load takes what Save
    // gave.
    using Save = std::function<std::vector<std::uint8_t>()>;
    using Load = std::function<void(std::span<const std::uint8_t>)>;
    enum class Why : std::uint8_t { Step, Hit, Other }; // Hit: a break point or watchpoint

    History(Save save, Load load, std::size_t max_bytes = std::size_t{256} << 20,
            std::size_t max_checkpoint_bytes = std::size_t{64} << 20)
        : save_(std::move(save)), load_(std::move(load)), max_bytes_(max_bytes),
          max_point_bytes_(max_checkpoint_bytes)
    {
    }

    // The board has stopped for the debugger at `cycle`, told with `reply`: its state is kept.
    void stopped(Why why, Cycles cycle, std::string reply);
    // The board is about to go forward from the stop it is at.
    void resuming();

    enum class Back : std::uint8_t { Done, AtStart };
    // To the stop before the current one (AtStart: there is none; nothing changes).
    Back step_back();
    // To the last stop at a break point or watchpoint before the current one; to the oldest
    // stop kept (AtStart) when there is none.
    Back continue_back();
    // The stop the board is at, when it has gone back: what made it.
    Why why() const { return at_ < kept_.size() ? kept_[at_].why : Why::Other; }
    // The stop reply the client had at the stop the board is at.
    std::string reply() const { return at_ < kept_.size() ? kept_[at_].reply : "T05"; }
    std::size_t stops() const { return kept_.size(); }

    // A checkpoint: the state at `cycle` after `instructions`, with `outside` inputs from
    // outside the board so far. Re-executing from it is exact only while no input came since.
    struct Checkpoint {
        Cycles cycle;
        std::uint64_t instructions;
        std::uint64_t outside;
        std::vector<std::uint8_t> state;
    };
    // Keeps one (nothing when the state cannot be saved now); later ones are dropped first.
    void checkpoint(Cycles cycle, std::uint64_t instructions, std::uint64_t outside);
    // The checkpoints re-execution can start from to reach `cycle` with `outside` inputs so
    // far: the indices [first, second), oldest first.
    std::pair<std::size_t, std::size_t> usable(Cycles cycle, std::uint64_t outside) const;
    std::size_t checkpoints() const { return points_.size(); }
    const Checkpoint& checkpoint_at(std::size_t i) const { return points_[i]; }
    void restore(std::size_t i) { load_(points_[i].state); }
    std::size_t checkpoint_bytes() const { return point_bytes_; }
    // The count of inputs from outside the board so far (none: always 0).
    void set_outside(std::function<std::uint64_t()> count) { outside_ = std::move(count); }
    std::uint64_t outside() const { return outside_ ? outside_() : 0; }
    // The board has been brought by re-execution to `cycle`: what lay ahead is dropped.
    void moved_to(Cycles cycle);

private:
    struct Kept {
        Why why;
        Cycles cycle;
        std::string reply;
        std::vector<std::uint8_t> state;
    };
    void go_to(std::size_t index);

    Save save_;
    Load load_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::deque<Kept> kept_;
    std::size_t at_ = 0; // the stop the board is at (kept_.size(): none of them)
    std::size_t max_point_bytes_;
    std::size_t point_bytes_ = 0;
    std::deque<Checkpoint> points_; // oldest first
    std::function<std::uint64_t()> outside_;
};

} // namespace sim::gdb
