// The longest run of each exception handler seen so far, in core cycles from its entry (or its
// tail-chained start) to its return, entry and return costs included and the handlers that
// preempted it left out: what image-bounds bounds. Handed to the executor as its profile sink
// while a run is measured.
#pragma once

#include "sim/core/executor.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class HandlerClock final : public ProfileSink {
public:
    static constexpr unsigned kExceptions = 48;

    void block(std::uint32_t, std::uint32_t, Cycles, std::uint64_t) override {}
    void exception_entered(unsigned number, Cycles now, std::uint64_t) override
    {
        open_.push_back({number % kExceptions, now, 0});
    }
    void exception_returned(Cycles now, std::uint64_t) override
    {
        if (open_.empty()) {
            return;
        }
        const Open run = open_.back();
        open_.pop_back();
        longest_[run.number] = std::max(longest_[run.number], now - run.since - run.nested);
        if (!open_.empty()) {
            open_.back().nested += now - run.since; // the preempted handler's time stood still
        }
    }
    // 0 when the handler never ran.
    Cycles longest(unsigned exception) const { return longest_.at(exception); }

private:
    struct Open {
        unsigned number;
        Cycles since;
        Cycles nested; // cycles of handlers that preempted this one
    };
    std::vector<Open> open_;
    std::array<Cycles, kExceptions> longest_{};
};

} // namespace sim
