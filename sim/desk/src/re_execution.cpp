#include "re_execution.h"

#include <cstdio>

namespace sim::desk {

sim::gdb::Replay* ReExecutor::keep_inputs()
{
    keeping_ = true;
    kept_.clear(run_.inputs());
    return this;
}

void ReExecutor::go_back(std::span<const std::uint8_t> state)
{
    const bool began = !frontier_;
    if (began) {
        frontier_ = run_.totals();
        tell(ReExecution::Begins); // the instruments are told at the furthest point
    }
    try {
        run_.load(state);
    } catch (const Error&) {
        if (began) caught_up();
        throw;
    }
    pass_end_.reset();
    const std::uint64_t inputs = run_.inputs();
    if (inputs < kept_.first() || inputs > kept_.end()) {
        abandon("a stop older than the inputs kept");
        return;
    }
    pass_end_ = kept_.pass_across(inputs, run_.board().now());
    if (at_frontier()) caught_up();
}

sim::Stop ReExecutor::run_until(sim::Cycles cycle)
{
    return frontier_ ? follow(cycle, false) : run_.board().run_until(cycle);
}

sim::Stop ReExecutor::step()
{
    sim::Board& board = run_.board();
    return frontier_ ? follow(board.cycle_at_ns(board.ns_now() + 1'000'000'000), true)
                     : board.step();
}

void ReExecutor::changed()
{
    if (frontier_) {
        abandon("the debugger changed the board");
        return;
    }
    kept_.clear(run_.inputs());
    pass_end_.reset();
}

// Feeds the kept inputs at the cycles they came and ends each run of the board where it ended
// (several runs of the board when an input or the end of a run falls inside the stretch).
sim::Stop ReExecutor::follow(sim::Cycles until, bool step)
{
    sim::Board& board = run_.board();
    for (;;) {
        const sim::Cycles now = board.now();
        if (pass_end_ && now >= *pass_end_) {
            if (now > *pass_end_) {
                lose("a run of the board ends later");
                return sim::Stop::Reached;
            }
            pass_end_.reset();
            run_.end_pass();
            continue;
        }
        if (board.halted()) return sim::Stop::Halted;
        if (at_frontier()) {
            caught_up();
            if (step) return board.step();
            return now < until ? board.run_until(until) : sim::Stop::Reached;
        }
        if (now >= until) return sim::Stop::Reached;
        sim::Cycles target = until;
        const std::uint64_t next = run_.inputs();
        if (pass_end_) {
            target = std::min(target, *pass_end_);
        } else if (kept_.holds(next)) {
            const record::Entry& e = kept_.at(next);
            if (e.cycle < now || e.tag == record::Tag::Samples) {
                lose("the board passed " + record::describe(e));
                return sim::Stop::Reached;
            }
            if (e.cycle == now) {
                if (!feed(e)) return sim::Stop::Reached;
                continue;
            }
            target = std::min(target, e.cycle); // the debugger stepped the board between
        } else {
            target = std::min(target, frontier_->cycles);
        }
        const sim::Stop stop = step ? board.step(target) : board.run_until(target);
        if (stop == sim::Stop::Reached) continue;
        // A break point, a watchpoint, the step done or a halt: a run that ends there has
        // ended before the debugger hears of it.
        if (pass_end_ && board.now() == *pass_end_) {
            pass_end_.reset();
            run_.end_pass();
        }
        return stop;
    }
}

// One kept input at its cycle; false when the board is no longer where the run was.
bool ReExecutor::feed(const record::Entry& e)
{
    if (e.tag == record::Tag::Advance) {
        pass_end_ = kept_.pass_end(run_.inputs());
        run_.count_input();
        return true;
    }
    try {
        run_.feed_again(e);
    } catch (const Divergence& d) {
        lose(d.what());
        return false;
    }
    return true;
}

bool ReExecutor::at_frontier() const
{
    return frontier_ && !pass_end_ && !kept_.holds(run_.inputs()) &&
           run_.board().now() >= frontier_->cycles;
}

// Back at the furthest point: as the run had it, or after other instructions or with other
// bytes handed on (another run).
void ReExecutor::caught_up()
{
    const record::End now = run_.totals();
    if (now.instructions != frontier_->instructions) {
        lose("it comes back after " + std::to_string(now.instructions) + " instructions, not " +
             std::to_string(frontier_->instructions));
        return;
    }
    if (now.port_bytes != frontier_->port_bytes || now.port_hash != frontier_->port_hash) {
        lose("it comes back having handed on " + std::to_string(now.port_bytes) +
             " bytes that differ from the " + std::to_string(frontier_->port_bytes) +
             " handed on before");
        return;
    }
    frontier_.reset();
    tell(ReExecution::CaughtUp);
}

void ReExecutor::lose(const std::string& why)
{
    kept_.forget_from(run_.inputs());
    pass_end_.reset();
    frontier_.reset();
    notes_.push_back("re-execution left the run as it went at board time " + seconds_text() +
                     " s (" + why + "); from here the inputs come as they come");
    tell(ReExecution::Abandoned);
}

// Before the furthest point, the run goes another way from here: what came after is not fed
// again, and the instruments go on from here.
void ReExecutor::abandon(const std::string& why)
{
    kept_.clear(run_.inputs());
    pass_end_.reset();
    frontier_.reset();
    notes_.push_back(why + " at board time " + seconds_text() +
                     " s, before the furthest point the run had reached: from here it is "
                     "another run, and the capture, profile and record go on from here");
    tell(ReExecution::Abandoned);
}

std::string ReExecutor::seconds_text() const
{
    char at[32];
    std::snprintf(at, sizeof at, "%.6f", run_.board().seconds());
    return at;
}

} // namespace sim::desk
