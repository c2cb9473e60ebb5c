// The sound the host model plays, handed to its speaker driver one packet at a time.
#pragma once

#include "sim/desk/audio_source.h"
#include "sim/usbhost/speaker_driver.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>

namespace desk {

// The host plays from an AudioSource; once it has ended the packets carry silence until
// the session has switched the stream off. A live input is played as a player does that
// keeps a small buffer: when it runs dry the stream pauses (an underrun) and goes on once a
// few milliseconds have arrived again.
class SourceFeed final : public sim::SampleSource {
public:
    explicit SourceFeed(AudioSource& source) : source_(source) {}

    bool ready() override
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
        if (!playing_ && (queued_.size() >= kResume || source_.ended())) playing_ = true;
        return playing_;
    }

    void fill(std::span<std::int16_t> samples) override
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
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(got), samples.end(),
                  std::int16_t{0});
    }

    bool ended() const { return ended_; }
    std::uint64_t underruns() const { return underruns_; }

private:
    static constexpr std::size_t kPacket = 32;  // 1 ms
    static constexpr std::size_t kResume = 320; // 10 ms, before a paused stream goes on
    static constexpr std::size_t kBuffer = 640; // 20 ms; the rest waits in the pipe

    void top_up()
    {
        std::int16_t chunk[kBuffer];
        if (queued_.size() >= kBuffer) return;
        const std::size_t got =
            source_.read(std::span<std::int16_t>(chunk, kBuffer - queued_.size()));
        queued_.insert(queued_.end(), chunk, chunk + got);
    }

    AudioSource& source_;
    bool ended_ = false;
    bool playing_ = false;
    std::uint64_t underruns_ = 0;
    std::deque<std::int16_t> queued_;
};

} // namespace desk
