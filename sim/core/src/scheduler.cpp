/*
 * Runs events in order of time, at most one per call. One-shot events are small heap entries whose
 * functions sit in reusable slots; lasting events keep their function and are armed while their id
 * is not 0. Cancelling frees a slot at once but leaves the heap entry until it reaches the top.
 * Functions are not saved: on loading, describe() empties the queue, restore() brings events back
 * one by one, and check_restored() compares the count.
 */
#include "sim/core/scheduler.h"

#include "sim/core/archive.h"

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
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
        events_[slot] = std::move(event);
        owners_[slot] = id;
    }
    heap_.push_back(Entry{at, id, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    next_known_ = false;
    return id;
}

std::uint32_t Scheduler::add_lasting(std::function<void()> event)
{
    lasting_.push_back(Lasting{0, 0, std::move(event)});
    // first_ points into lasting_, whose elements push_back() may have moved.
    changed();
    return static_cast<std::uint32_t>(lasting_.size() - 1);
}

void Scheduler::cancel(Machine::EventId id)
{
    const auto it =
        std::find_if(heap_.begin(), heap_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != heap_.end()) {
        // False if the event was cancelled before: its entry still waits in the heap, but the slot
        // may belong to another.
        if (owners_[it->slot] == id) {
            release(it->slot);
        }
        return;
    }
    for (Lasting& l : lasting_) {
        if (l.id == id) {
            l.id = 0;
            changed();
        }
    }
}

Scheduler::Lasting* Scheduler::first_lasting()
{
    if (first_known_) {
        return first_;
    }
    Lasting* first = nullptr;
    for (Lasting& l : lasting_) {
        if (l.id != 0 &&
            (first == nullptr || l.at < first->at || (l.at == first->at && l.id < first->id))) {
            first = &l;
        }
    }
    first_ = first;
    first_known_ = true;
    return first;
}

// An entry counts only while its slot's owner has the same id. If event 7 in slot 2 is cancelled
// and event 9 takes the slot, the entry of 7 finds owner 9 and is passed over.
void Scheduler::release(std::uint32_t slot)
{
    events_[slot] = nullptr;
    owners_[slot] = 0;
    free_slots_.push_back(slot);
    next_known_ = false;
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

Cycles Scheduler::earliest()
{
    drop_cancelled();
    const Lasting* l = first_lasting();
    const Cycles heap_at = heap_.empty() ? kNever : heap_.front().at;
    return l != nullptr ? std::min(l->at, heap_at) : heap_at;
}

// run_one() once something is due.
bool Scheduler::run_due(Cycles now)
{
    next_known_ = false;
    drop_cancelled();
    Lasting* l = first_lasting();
    // At equal times the lower id goes first, across both kinds of event.
    const bool from_heap =
        !heap_.empty() && (l == nullptr || heap_.front().at < l->at ||
                           (heap_.front().at == l->at && heap_.front().id < l->id));
    if (!from_heap) {
        if (l == nullptr || l->at > now) {
            return false;
        }
        // Disarmed before it runs, so that arming from within the event is not undone afterwards.
        l->id = 0;
        changed();
        l->event(); // runs in place: it may arm its slot again
        return true;
    }
    if (heap_.front().at > now) {
        return false;
    }
    // Move the event out before running it: it may schedule or cancel others.
    const std::uint32_t slot = heap_.front().slot;
    pop();
    auto event = std::move(events_[slot]);
    release(slot);
    event();
    return true;
}

} // namespace sim

namespace sim {

std::optional<Cycles> Scheduler::due(Machine::EventId id) const
{
    for (const Entry& e : heap_) {
        if (e.id == id && owners_[e.slot] == id) {
            return e.at;
        }
    }
    for (const Lasting& l : lasting_) {
        if (l.id == id) {
            return l.at;
        }
    }
    return std::nullopt;
}

// Scheduling under the saved id keeps the event's place in ties and lets it be cancelled by that
// id. next_id_ is then put back, so new ids go on from the loaded value.
void Scheduler::restore(Cycles at, Machine::EventId id, std::function<void()> event)
{
    const Machine::EventId next = next_id_;
    next_id_ = id;
    schedule(at, std::move(event));
    next_id_ = next;
}

std::size_t Scheduler::live() const
{
    std::size_t n = 0;
    for (const Entry& e : heap_) {
        n += owners_[e.slot] == e.id ? 1 : 0;
    }
    for (const Lasting& l : lasting_) {
        n += l.id != 0 ? 1 : 0;
    }
    return n;
}

void Scheduler::describe(Archive& a)
{
    a.section("scheduler");
    std::uint64_t waiting = live();
    a(next_id_)(waiting);
    if (a.loading()) {
        for (const Entry& e : heap_) {
            // A cancelled entry has already given up its slot; releasing it again would hand one
            // slot to two events.
            if (owners_[e.slot] == e.id) {
                release(e.slot);
            }
        }
        heap_.clear();
        for (Lasting& l : lasting_) {
            l.id = 0;
        }
        changed();
        saved_live_ = static_cast<std::size_t>(waiting);
    }
}

// Call it once the events have been restored and before any of them runs, or the counts differ.
void Scheduler::check_restored(Archive& a) const
{
    if (a.loading() && live() != saved_live_) {
        a.fail(std::to_string(saved_live_) + " events were waiting, " + std::to_string(live()) +
               " came back");
    }
}

} // namespace sim
