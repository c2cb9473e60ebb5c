// The way back in a debugging session: the whole state (board, host and whatever the run keeps
// beside them) at each stop the debugger saw, so that reverse-stepi and reverse-continue go
// back to one of them exactly. Going forward again from a state gone back to drops the stops
// that lay ahead of it; the oldest go first once the history is over its size.
#pragma once

#include "sim/core/peripheral.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sim::gdb {

class History {
public:
    // Save throws (sim::SnapshotError) when the state cannot be kept now; Load takes what Save
    // gave.
    using Save = std::function<std::vector<std::uint8_t>()>;
    using Load = std::function<void(std::span<const std::uint8_t>)>;
    enum class Why : std::uint8_t { Step, Hit, Other }; // Hit: a break point or watchpoint

    History(Save save, Load load, std::size_t max_bytes = std::size_t{256} << 20)
        : save_(std::move(save)), load_(std::move(load)), max_bytes_(max_bytes)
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
};

} // namespace sim::gdb
