/*
 * Keeps timed events in a heap, earliest in front. Cancelling only notes the id, and the entry
 * stays queued until it reaches the front. next_due() and run_one() therefore both clear cancelled
 * entries there first.
 */
#include "sim/scheduler.h"

#include <algorithm>

namespace sim {

Machine::EventId Scheduler::schedule(Cycles at, std::function<void()> event) {
    const Machine::EventId id = next_id_++;
    heap_.push_back(Entry{at, id, std::move(event)});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

void Scheduler::cancel(Machine::EventId id) {
    const bool queued = std::any_of(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
    // An id no longer queued, or noted twice, would stay in cancelled_, since each dropped entry
    // erases one note.
    if (queued && std::find(cancelled_.begin(), cancelled_.end(), id) == cancelled_.end()) {
        cancelled_.push_back(id);
    }
}

void Scheduler::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
}

void Scheduler::drop_cancelled() {
    while (!heap_.empty() && !cancelled_.empty()) {
        const auto it = std::find(cancelled_.begin(), cancelled_.end(), heap_.front().id);
        if (it == cancelled_.end()) {
            return;
        }
        cancelled_.erase(it);
        pop();
    }
}

Cycles Scheduler::next_due() {
    drop_cancelled();
    return heap_.empty() ? kNever : heap_.front().at;
}

bool Scheduler::run_one(Cycles now) {
    drop_cancelled();
    if (heap_.empty() || heap_.front().at > now) {
        return false;
    }
    // Move the event out before running it: it may schedule or cancel others.
    auto event = std::move(heap_.front().event);
    // Comes before event(), which could schedule an earlier entry that pop() would then remove
    // instead.
    pop();
    event();
    return true;
}

} // namespace sim
