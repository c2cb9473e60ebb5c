#include "sim/scheduler.h"

namespace sim {

Machine::EventId Scheduler::schedule(Cycles at, std::function<void()> event) {
    const Machine::EventId id = next_id_++;
    queue_.push(Entry{at, id, std::move(event)});
    live_.insert(id);
    return id;
}

void Scheduler::cancel(Machine::EventId id) { live_.erase(id); }

void Scheduler::drop_cancelled() {
    while (!queue_.empty() && live_.find(queue_.top().id) == live_.end()) {
        queue_.pop();
    }
}

Cycles Scheduler::next_due() {
    drop_cancelled();
    return queue_.empty() ? kNever : queue_.top().at;
}

bool Scheduler::run_one(Cycles now) {
    drop_cancelled();
    if (queue_.empty() || queue_.top().at > now) {
        return false;
    }
    // Move the event out before running it: it may schedule or cancel others.
    auto event = std::move(const_cast<Entry&>(queue_.top()).event);
    live_.erase(queue_.top().id);
    queue_.pop();
    event();
    return true;
}

} // namespace sim
