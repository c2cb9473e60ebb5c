// The way back in a debugging session: the whole state (board, host and whatever the run keeps
// beside them) at each stop the debugger saw, and checkpoints taken while the board runs, from
// which the stub re-executes forward to any earlier instruction, with the inputs from outside
// fed again where they came (a Replay). Going forward again from a state gone back to drops the
// stops and checkpoints that lay ahead of it; the oldest go first once over the size.
#pragma once

#include "sim/core/executor.h"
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

// What re-execution runs the board through: from a state gone back to, the inputs that came
// from outside are fed again at the board times they came, so that the run goes as it went.
class Replay {
public:
    virtual ~Replay() = default;
    // As Board::run_until and Board::step, with the inputs fed on the way.
    virtual Stop run_until(Cycles cycle) = 0;
    virtual Stop step() = 0;
    // The checkpoints taken before `inputs` inputs had come are gone: their inputs may go too.
    virtual void forget_before(std::uint64_t inputs) = 0;
    // Bytes held for the inputs.
    virtual std::size_t bytes() const = 0;
    // The debugger has changed the board: what lies ahead is another run, whose inputs come as
    // they come from now on.
    virtual void changed() = 0;
};

class History {
public:
    // Save throws (sim::SnapshotError) when the state cannot be kept now; Load takes what Save
    // gave.
    using Save = std::function<std::vector<std::uint8_t>()>;
    using Load = std::function<void(std::span<const std::uint8_t>)>;
    enum class Why : std::uint8_t { Step, Hit, Other }; // Hit: a break point or watchpoint

    History(Save save, Load load, std::size_t max_bytes = std::size_t{256} << 20,
            std::size_t max_checkpoint_bytes = std::size_t{64} << 20,
            std::size_t max_input_bytes = std::size_t{16} << 20)
        : save_(std::move(save)), load_(std::move(load)), max_bytes_(max_bytes),
          max_point_bytes_(max_checkpoint_bytes), max_input_bytes_(max_input_bytes)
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

    // A checkpoint: the state at `cycle` after `instructions`, when `inputs` inputs had come.
    struct Checkpoint {
        Cycles cycle;
        std::uint64_t instructions;
        std::uint64_t inputs;
        std::vector<std::uint8_t> state;
    };
    // Keeps one (nothing when the state cannot be saved now); later ones are dropped first,
    // the oldest when they, or the inputs since the oldest, are over their size.
    void checkpoint(Cycles cycle, std::uint64_t instructions, std::uint64_t inputs);
    // The checkpoints re-execution can start from to reach `cycle`: the indices [first,
    // second), oldest first. Without a Replay only those after which no input came.
    std::pair<std::size_t, std::size_t> usable(Cycles cycle) const;
    std::size_t checkpoints() const { return points_.size(); }
    const Checkpoint& checkpoint_at(std::size_t i) const { return points_[i]; }
    void restore(std::size_t i) { load_(points_[i].state); }
    std::size_t checkpoint_bytes() const { return point_bytes_; }
    // Re-execution goes through `replay` (null: the board alone, exact only while nothing came
    // from outside: the count `inputs` gives, which a checkpoint keeps).
    void set_replay(Replay* replay) { replay_ = replay; }
    Replay* replay() const { return replay_; }
    void set_inputs(std::function<std::uint64_t()> count) { inputs_ = std::move(count); }
    std::uint64_t inputs() const { return inputs_ ? inputs_() : 0; }
    // The board has been brought by re-execution to `cycle`: what lay ahead is dropped.
    void moved_to(Cycles cycle);
    // The debugger has changed the board: re-executing from a checkpoint would not bring it
    // back, so they go (the stops kept stay: each is a state the board was in).
    void changed();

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
    std::size_t max_input_bytes_;
    Replay* replay_ = nullptr;
    std::function<std::uint64_t()> inputs_;
};

} // namespace sim::gdb
