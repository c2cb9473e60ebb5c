// What the host's speaker driver plays from an AudioSource, one 1 ms packet at a time.
#pragma once

#include "sim/desk/audio_source.h"
#include "sim/desk/record.h"
#include "sim/usbhost/speaker_driver.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace sim {
class Archive;
class Board;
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
    explicit SourceFeed(AudioSource& source) : source_(source) {}
    // In a session: `board` stamps the reads a record keeps, `inputs` counts a live input's
    // reads among the session's inputs and, in `outside`, among those from outside the board.
    SourceFeed(AudioSource& source, const sim::Board& board, std::uint64_t& inputs,
               std::uint64_t& outside)
        : source_(source), board_(&board), inputs_(&inputs), outside_(&outside)
    {
    }
    // A live input's reads go to `log` (null: none); a session's feed only.
    void record_to(record::Writer* log) { log_ = board_ != nullptr ? log : nullptr; }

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

    AudioSource& source_;
    const sim::Board* board_ = nullptr;
    std::uint64_t* inputs_ = nullptr;
    std::uint64_t* outside_ = nullptr;
    record::Writer* log_ = nullptr;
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
