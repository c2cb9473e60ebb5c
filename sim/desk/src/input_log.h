// The inputs a run has had since the oldest checkpoint the debugger can go back to, in the
// order they came, as a record has them (its entries, numbered by the session's count of
// inputs), and for each run of the board (an Advance) the cycle where it ended: all that
// re-executing from a checkpoint needs to go as the run went. Held in memory, trimmed as the
// checkpoints go.
#pragma once

#include "sim/desk/record.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace sim::desk {

class InputLog {
public:
    // Nothing kept; the next entry is number `next`.
    void clear(std::uint64_t next);
    // Appends `e`, number end().
    void add(const record::Entry& e);
    // The run the last Advance began ended at `cycle`.
    void pass_ended(std::uint64_t cycle);

    std::uint64_t first() const { return first_; }
    std::uint64_t end() const { return first_ + items_.size(); }
    bool holds(std::uint64_t n) const { return n >= first_ && n < end(); }
    const record::Entry& at(std::uint64_t n) const { return items_[n - first_].entry; }
    // The cycle where the run of the Advance numbered `n` ended.
    std::uint64_t pass_end(std::uint64_t n) const { return items_[n - first_].pass_end; }
    // The end of the run that was under way at `cycle` before entry `n` came, if one was.
    std::optional<std::uint64_t> pass_across(std::uint64_t n, std::uint64_t cycle) const;

    // Entries before number `n` are let go; from `n` on (another future).
    void forget_before(std::uint64_t n);
    void forget_from(std::uint64_t n);
    // Bytes held, entries and their bytes.
    std::size_t bytes() const { return bytes_; }

private:
    struct Item {
        record::Entry entry;
        std::uint64_t pass_end = 0;
    };
    static std::size_t size_of(const Item& item)
    {
        return sizeof(Item) + item.entry.bytes.capacity();
    }

    std::deque<Item> items_;
    std::uint64_t first_ = 0;
    std::size_t bytes_ = 0;
    std::optional<std::uint64_t> last_pass_; // the number of the last Advance
};

} // namespace sim::desk
