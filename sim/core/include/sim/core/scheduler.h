// Timed events on the virtual clock, run in time order; events due at the same cycle run in
// the order they were scheduled, so every run is reproducible.
#pragma once

#include "sim/core/peripheral.h"

#include <optional>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

namespace sim {

class Archive;

class Scheduler {
public:
    static constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

    Machine::EventId schedule(Cycles at, std::function<void()> event);
    void cancel(Machine::EventId id);

    // A lasting slot for an event armed again and again: the callable stays put, and the few
    // lasting events stand beside the heap with their times, so arming one is two stores.
    // Arming again drops the earlier arming, as does disarm().
    std::uint32_t add_lasting(std::function<void()> event);
    Machine::EventId arm(std::uint32_t slot, Cycles at)
    {
        lasting_[slot].at = at;
        lasting_[slot].id = next_id_;
        changed();
        return next_id_++;
    }
    void disarm(std::uint32_t slot)
    {
        lasting_[slot].id = 0;
        changed();
    }

    // Snapshots. The due time of a live event; events and armings put back with their ids.
    std::optional<Cycles> due(Machine::EventId id) const;
    void restore(Cycles at, Machine::EventId id, std::function<void()> event);
    void restore_lasting(std::uint32_t slot, Cycles at, Machine::EventId id)
    {
        lasting_[slot].at = at;
        lasting_[slot].id = id;
        changed();
    }
    // Saves the id counter and how many events wait; a load drops every waiting event, and the
    // owners put theirs back, after which check_restored() finds the count again.
    void describe(Archive& a);
    void check_restored(Archive& a) const;

    // Cycle of the earliest live event, kNever when none is waiting (kept until events change).
    Cycles next_due()
    {
        if (!next_known_) {
            next_at_ = earliest();
            next_known_ = true;
        }
        return next_at_;
    }
    // Runs one event due at or before `now`; false when none is due.
    bool run_one(Cycles now) { return next_due() <= now && run_due(now); }

private:
    // The heap holds plain records; the events themselves stay put in their slots, so that
    // reordering the heap moves no callables.
    struct Entry {
        Cycles at;
        Machine::EventId id;
        std::uint32_t slot;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const
        {
            return a.at != b.at ? a.at > b.at : a.id > b.id;
        }
    };
    struct Lasting {
        Cycles at = 0;
        Machine::EventId id = 0; // 0 while not armed
        std::function<void()> event;
    };
    // What is waiting has changed: the earliest is looked for again.
    void changed()
    {
        first_known_ = false;
        next_known_ = false;
    }
    Cycles earliest();
    bool run_due(Cycles now);
    void drop_cancelled();
    void pop();
    // The armed lasting event that comes first (time, then id), or null.
    Lasting* first_lasting();

    void release(std::uint32_t slot);
    std::size_t live() const;

    std::size_t saved_live_ = 0; // what the last load expects back

    std::vector<Entry> heap_; // a heap ordered by Later: the earliest at the front
    std::vector<std::function<void()>> events_; // by slot
    // By slot: the event it holds, 0 when free. A heap record whose slot no longer holds its
    // event was cancelled and is dropped when it comes to the front.
    std::vector<Machine::EventId> owners_;
    std::vector<std::uint32_t> free_slots_;
    std::deque<Lasting> lasting_; // by lasting slot; a deque, so that one runs in place
    Lasting* first_ = nullptr;    // what first_lasting() found, while first_known_
    bool first_known_ = true;
    Cycles next_at_ = kNever; // what next_due() found, while next_known_
    bool next_known_ = false;
    Machine::EventId next_id_ = 1;
};

} // namespace sim
