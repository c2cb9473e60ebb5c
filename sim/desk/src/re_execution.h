// Re-execution for the debugger's way back, whichever run drives the board: the inputs the run
// has had since the oldest checkpoint are kept as a record has them, and from a state gone back
// to they are fed again at the cycles they came, each run of the board ending where it ended,
// up to the furthest point the run had reached. A board that leaves the run as it went there
// is said once, and the run goes on from it as another one.
#pragma once

#include "sim/desk/desk_board.h"
#include "sim/desk/record.h"

#include "input_log.h"

#include "sim/board/board.h"
#include "sim/gdb/history.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::desk {

// What a run gives re-execution: its board, its count of inputs, and how it takes an input
// again and ends a run of the board.
class ReExecuted {
public:
    virtual ~ReExecuted() = default;
    virtual sim::Board& board() = 0;
    virtual std::uint64_t inputs() const = 0;
    // A kept Advance is reached: re-execution runs the board itself, the run only counts it.
    virtual void count_input() = 0;
    // One kept input other than an Advance, as it came; throws Divergence where the board is
    // not where the run was.
    virtual void feed_again(const record::Entry& e) = 0;
    // What the run does after each run of the board.
    virtual void end_pass() = 0;
    // Where the run stands (what it has handed on counted in the port's bytes and hash).
    virtual record::End totals() const = 0;
    // Loads a state it saved; throws Error and leaves the run as it was.
    virtual void load(std::span<const std::uint8_t> state) = 0;
};

class ReExecutor final : public sim::gdb::Replay {
public:
    explicit ReExecutor(ReExecuted& run) : run_(run) {}

    // From now on the inputs are kept (the debugger can go back).
    sim::gdb::Replay* keep_inputs();
    // An input of the run as it came (not while re-executing), and the end of a run of the
    // board it began with an Advance.
    void keep(const record::Entry& e)
    {
        if (keeping_) kept_.add(e);
    }
    bool keeping() const { return keeping_; }
    void pass_ended(std::uint64_t cycle)
    {
        if (keeping_) kept_.pass_ended(cycle);
    }

    // Loads `state` (an earlier one the run saved) to re-execute from it.
    void go_back(std::span<const std::uint8_t> state);
    bool active() const { return frontier_.has_value(); }
    void on_re_execution(std::function<void(ReExecution)> listener)
    {
        listener_ = std::move(listener);
    }
    // The run's totals at the furthest point it has reached.
    record::End furthest() const { return frontier_ ? *frontier_ : run_.totals(); }
    // Re-executes up to `until`, or one step when `step`; returns as Board::run_until or
    // Board::step do. At the furthest point the board goes on as usual.
    sim::Stop follow(sim::Cycles until, bool step);
    // The board has left the run as it went: what was kept ahead is another future.
    void lose(const std::string& why);
    const InputLog& kept() const { return kept_; }
    // What the user is told (the run left as it went, another run from here).
    std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

    // --- sim::gdb::Replay
    sim::Stop run_until(sim::Cycles cycle) override;
    sim::Stop step() override;
    void forget_before(std::uint64_t inputs) override { kept_.forget_before(inputs); }
    std::size_t bytes() const override { return kept_.bytes(); }
    void changed() override;

private:
    bool feed(const record::Entry& e);
    bool at_frontier() const;
    void caught_up();
    void abandon(const std::string& why);
    std::string seconds_text() const;
    void tell(ReExecution what)
    {
        if (listener_) listener_(what);
    }

    ReExecuted& run_;
    bool keeping_ = false;
    InputLog kept_;
    std::optional<record::End> frontier_; // re-executing: the furthest point the run reached
    std::optional<sim::Cycles> pass_end_; // re-executing a run of the board that ends there
    std::function<void(ReExecution)> listener_;
    std::vector<std::string> notes_;
};

} // namespace sim::desk
