/*
 * Keeps a gapless window of numbered inputs: entry n sits at index n - first_, and trimming at
 * either end keeps that true.
 */
#include "input_log.h"

namespace sim::desk {

void InputLog::clear(std::uint64_t next)
{
    items_.clear();
    first_ = next;
    bytes_ = 0;
    last_pass_.reset();
}

void InputLog::add(const record::Entry& e)
{
    if (e.tag == record::Tag::Advance) last_pass_ = end();
    // Until pass_ended is called, a run counts as ending where it began.
    items_.push_back(Item{e, e.cycle});
    items_.back().entry.bytes.shrink_to_fit();
    bytes_ += size_of(items_.back());
}

void InputLog::pass_ended(std::uint64_t cycle)
{
    // The Advance may have been trimmed away meanwhile.
    if (last_pass_ && holds(*last_pass_)) items_[*last_pass_ - first_].pass_end = cycle;
}

std::optional<std::uint64_t> InputLog::pass_across(std::uint64_t n, std::uint64_t cycle) const
{
    // A run holds no entries but the sound read during it, so the Advance is near.
    for (std::uint64_t i = n; i > first_;) {
        const Item& item = items_[--i - first_];
        if (item.entry.tag == record::Tag::Samples) continue;
        // With an Advance at 7 ending at cycle 900 and Samples at 8, pass_across(9, 600) gives
        // 900, but pass_across(9, 900) gives nothing.
        if (item.entry.tag != record::Tag::Advance || item.pass_end <= cycle) return std::nullopt;
        return item.pass_end;
    }
    return std::nullopt;
}

void InputLog::forget_before(std::uint64_t n)
{
    while (!items_.empty() && first_ < n) {
        bytes_ -= size_of(items_.front());
        items_.pop_front();
        ++first_;
    }
}

void InputLog::forget_from(std::uint64_t n)
{
    while (!items_.empty() && end() > n) {
        bytes_ -= size_of(items_.back());
        items_.pop_back();
    }
    if (last_pass_ && *last_pass_ >= end()) last_pass_.reset();
}

} // namespace sim::desk
