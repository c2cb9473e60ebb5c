#include "sim/core/scheduler.h"

#include <algorithm>

namespace sim {

Machine::EventId Scheduler::schedule(Cycles at, std::function<void()> event)
{
    const Machine::EventId id = next_id_++;
    std::uint32_t slot;
    if (free_slots_.empty()) {
        slot = static_cast<std::uint32_t>(events_.size());
        events_.push_back(std::move(event));
        owners_.push_back(id);
        lasting_.push_back(false);
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
        events_[slot] = std::move(event);
        owners_[slot] = id;
    }
    heap_.push_back(Entry{at, id, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

std::uint32_t Scheduler::add_lasting(std::function<void()> event)
{
    const auto slot = static_cast<std::uint32_t>(events_.size());
    events_.push_back(std::move(event));
    owners_.push_back(0);
    lasting_.push_back(true);
    return slot;
}

Machine::EventId Scheduler::arm(std::uint32_t slot, Cycles at)
{
    const Machine::EventId id = next_id_++;
    owners_[slot] = id;
    heap_.push_back(Entry{at, id, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

void Scheduler::cancel(Machine::EventId id)
{
    const auto it =
        std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != heap_.end() && owners_[it->slot] == id) {
        if (lasting_[it->slot]) {
            disarm(it->slot);
        } else {
            release(it->slot);
        }
    }
}

void Scheduler::release(std::uint32_t slot)
{
    events_[slot] = nullptr;
    owners_[slot] = 0;
    free_slots_.push_back(slot);
}

void Scheduler::pop()
{
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
}

void Scheduler::drop_cancelled()
{
    while (!heap_.empty() && owners_[heap_.front().slot] != heap_.front().id) {
        pop();
    }
}

Cycles Scheduler::next_due()
{
    drop_cancelled();
    return heap_.empty() ? kNever : heap_.front().at;
}

bool Scheduler::run_one(Cycles now)
{
    drop_cancelled();
    if (heap_.empty() || heap_.front().at > now) {
        return false;
    }
    // Move the event out before running it: it may schedule or cancel others.
    const std::uint32_t slot = heap_.front().slot;
    pop();
    if (lasting_[slot]) {
        owners_[slot] = 0;
        events_[slot](); // stays in place: it may arm its slot again
        return true;
    }
    auto event = std::move(events_[slot]);
    release(slot);
    event();
    return true;
}

} // namespace sim
