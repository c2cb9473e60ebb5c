/*
 * Supplies blocks of samples from a sound source. One that is not live is read directly in fill();
 * a live one passes through a queue that ready() tops up, so ready() has to be called before
 * fill(). Playback reads go through take(), whose count of consumed samples lets describe() find
 * the place again when a snapshot is loaded.
 */
#include "sim/desk/source_feed.h"

#include "sim/core/archive.h"

#include <algorithm>

namespace sim::desk {

bool SourceFeed::ready()
{
    if (!source_.live() || ended_) return true;
    top_up();
    if (source_ended() && queued_.empty()) {
        ended_ = true;
        return true;
    }
    if (playing_ && queued_.size() < kPacket) {
        playing_ = false;
        ++underruns_;
    }
    // Resuming asks for kResume samples while pausing happens below kPacket; an ended source
    // resumes with less, so that its tail still plays.
    if (!playing_ && (queued_.size() >= kResume || source_ended())) {
        playing_ = true;
        packets_ = 0;
        low_ = kBuffer;
        input_dry_ = false;
    }
    if (playing_) settle();
    return playing_;
}

void SourceFeed::settle()
{
    low_ = std::min(low_, queued_.size());
    if (++packets_ < kSettlePackets) return;
    // low_ is the lowest level in this window, so what stayed above a packet and the margin was
    // never needed. Whole packets are dropped: with kPacket at 100, a spare of 250 loses 200.
    const std::size_t spare = low_ > kPacket + kMargin ? low_ - kPacket - kMargin : 0;
    if (input_dry_ && !source_ended()) {
        const std::size_t drop = spare / kPacket * kPacket;
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(drop));
        dropped_ += drop;
    }
    packets_ = 0;
    low_ = kBuffer;
    input_dry_ = false;
}

void SourceFeed::fill(std::span<std::int16_t> samples)
{
    std::size_t got = 0;
    if (!source_.live()) {
        got = ended_ ? 0 : take(samples);
        if (got < samples.size()) ended_ = true;
    } else {
        got = std::min(samples.size(), queued_.size());
        std::copy_n(queued_.begin(), got, samples.begin());
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(got), samples.end(), std::int16_t{0});
}

void SourceFeed::top_up()
{
    std::int16_t chunk[kBuffer];
    if (queued_.size() >= kBuffer) return;
    const std::size_t wanted = kBuffer - queued_.size();
    const std::size_t got = take(std::span<std::int16_t>(chunk, wanted));
    if (got < wanted) input_dry_ = true;
    queued_.insert(queued_.end(), chunk, chunk + got);
}

std::size_t SourceFeed::take(std::span<std::int16_t> samples)
{
    std::optional<std::size_t> again;
    // While reads_ is feeding it can supply the samples, and the source is then left unread.
    if (source_.live() && reads_ != nullptr && reads_->feeding())
        again = reads_->again(samples, input_ended_);
    const std::size_t got = again ? *again : source_.read(samples);
    consumed_ += got;
    read_at_ = consumed_;
    if (!source_.live()) return got;
    if (!again) input_ended_ = source_.ended(); // the input's end counts as input too
    if (reads_ != nullptr) reads_->read(samples.first(got), samples.size(), input_ended_);
    return got;
}

void SourceFeed::describe(sim::Archive& a)
{
    std::string sound = source_.description();
    a.all(sound, ended_, playing_, underruns_, dropped_, queued_, packets_, low_, input_dry_,
          consumed_);
    if (a.loading() && sound != source_.description())
        a.refuse("the snapshot plays " + sound + ", this run " + source_.description());
    if (a.loading() && !source_.live() && !source_.seek(consumed_)) {
        // Reading only goes forward, so a target behind read_at_ needs a restart. Going from 5000
        // back to 3000 restarts and then discards 1024, 1024 and 952 samples.
        if (read_at_ > consumed_) { // an earlier snapshot: from the start again
            if (!source_.restart()) a.refuse("the sound cannot go back to the snapshot's place");
            read_at_ = 0;
        }
        std::int16_t scratch[1024];
        while (read_at_ < consumed_) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::size(scratch), consumed_ - read_at_));
            const std::size_t got = source_.read(std::span(scratch, n));
            read_at_ += got;
            if (got < n) break;
        }
        if (read_at_ != consumed_) a.refuse("the sound is shorter than where the snapshot was");
    }
    read_at_ = consumed_;
}

} // namespace sim::desk
