#include "sim/desk/source_feed.h"

#include <algorithm>

namespace desk {

bool SourceFeed::ready()
{
    if (!source_.live() || ended_) return true;
    top_up();
    if (source_.ended() && queued_.empty()) {
        ended_ = true;
        return true;
    }
    if (playing_ && queued_.size() < kPacket) {
        playing_ = false;
        ++underruns_;
    }
    if (!playing_ && (queued_.size() >= kResume || source_.ended())) {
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
    const std::size_t spare = low_ > kPacket + kMargin ? low_ - kPacket - kMargin : 0;
    if (input_dry_ && !source_.ended()) {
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
        got = ended_ ? 0 : source_.read(samples);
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
    const std::size_t got = source_.read(std::span<std::int16_t>(chunk, wanted));
    if (got < wanted) input_dry_ = true;
    queued_.insert(queued_.end(), chunk, chunk + got);
}

} // namespace desk
