// What the host's speaker driver plays from an AudioSource, one 1 ms packet at a time.
#pragma once

#include "sim/desk/audio_source.h"
#include "sim/desk/record.h"
#include "sim/usbhost/speaker_driver.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace sim {
class Archive;
} // namespace sim

namespace sim::desk {

// Once a sound has ended the packets carry silence until the session has switched the stream
// off. A live input is played as a player does that keeps a small buffer: when it runs dry
// the stream pauses (an underrun) and goes on once a cushion of a few milliseconds has
// arrived again. As the input then brings as much as the stream takes, that cushion would
// stay as delay for the rest of the stream; so what the buffer never needed over a while is
// let go, the oldest sound first, in whole packets.
class SourceFeed final : public sim::SampleSource {
public:
    // What a session does with a live input's reads: it counts and keeps each one, and while
    // it re-executes a stretch run before, it gives the reads made then instead.
    class Reads {
    public:
        virtual ~Reads() = default;
        virtual bool feeding() const = 0; // re-executing: the reads come from again()
        // The read made at this point before, into `samples` (the count read, and whether the
        // input had ended after it); nullopt: the input itself is read.
        virtual std::optional<std::size_t> again(std::span<std::int16_t> samples, bool& ended) = 0;
        // A read of `asked` samples that gave `got` (fed again or not).
        virtual void read(std::span<const std::int16_t> got, std::size_t asked, bool ended) = 0;
    };

    explicit SourceFeed(AudioSource& source) : source_(source) {}
    SourceFeed(AudioSource& source, Reads& reads) : source_(source), reads_(&reads) {}

    bool ready() override;
    void fill(std::span<std::int16_t> samples) override;

    bool ended() const { return ended_; }
    std::uint64_t underruns() const { return underruns_; }
    // Samples of a live input let go as delay nobody needed.
    std::uint64_t dropped() const { return dropped_; }
    // A generated sound or a file is brought to where it was by reading as far again; a live
    // input goes on with what arrives next.
    void describe(sim::Archive& a) override;

    static constexpr std::size_t kPacket = 32;      // 1 ms
    static constexpr std::size_t kResume = 320;     // 10 ms, before a paused stream goes on
    static constexpr std::size_t kBuffer = 640;     // 20 ms; the rest waits in the pipe
    static constexpr std::size_t kMargin = 32;      // 1 ms kept beyond the packet being taken
    static constexpr unsigned kSettlePackets = 100; // the while over which the need is seen

private:
    void top_up();
    void settle();
    std::size_t take(std::span<std::int16_t> samples);

    bool source_ended() const
    {
        return reads_ != nullptr && reads_->feeding() ? input_ended_ : source_.ended();
    }

    AudioSource& source_;
    Reads* reads_ = nullptr;
    bool input_ended_ = false;   // a live input had ended after the last read
    std::uint64_t consumed_ = 0; // samples taken from the source
    std::uint64_t read_at_ = 0;  // where the source object itself stands
    bool ended_ = false;
    bool playing_ = false;
    std::uint64_t underruns_ = 0;
    std::uint64_t dropped_ = 0;
    std::deque<std::int16_t> queued_;
    // Over the packets since the last settling: the least the buffer held as a packet was
    // taken, and whether the input ever had less than the buffer's room (else the delay is
    // the writer's, ahead of real time, and letting sound go would not shorten it).
    unsigned packets_ = 0;
    std::size_t low_ = kBuffer;
    bool input_dry_ = false;
};

} // namespace sim::desk
