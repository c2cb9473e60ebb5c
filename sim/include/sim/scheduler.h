// Timed events on the virtual clock, run in time order; events due at the same cycle run in
// the order they were scheduled, so every run is reproducible.
#pragma once

#include "sim/peripheral.h"

#include <functional>
#include <limits>
#include <vector>

namespace sim {

class Scheduler {
public:
    static constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

    Machine::EventId schedule(Cycles at, std::function<void()> event);
    void cancel(Machine::EventId id);

    // Cycle of the earliest live event, kNever when none is waiting.
    Cycles next_due();
    // Runs one event due at or before `now`; false when none is due.
    bool run_one(Cycles now);

private:
    struct Entry {
        Cycles at;
        Machine::EventId id;
        std::function<void()> event;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.at != b.at ? a.at > b.at : a.id > b.id;
        }
    };
    void drop_cancelled();
    void pop();

    std::vector<Entry> heap_; // a heap ordered by Later: the earliest at the front
    std::vector<Machine::EventId> cancelled_; // still queued but not to run (few at any time)
    Machine::EventId next_id_ = 1;
};

} // namespace sim
