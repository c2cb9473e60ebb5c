// The player in front of the host's speaker driver, fed by a live input whose samples come as
// the test lets them: the time here is the board's, one packet per millisecond.
#include "sim/desk/source_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>

namespace {

using sim::desk::SourceFeed;

// Samples numbered 1, 2, 3, ... in the order they arrive.
class LiveInput final : public sim::desk::AudioSource {
public:
    void arrive(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            waiting_.push_back(static_cast<std::int16_t>(++written_));
    }
    std::size_t read(std::span<std::int16_t> out) override
    {
        const std::size_t n = std::min(out.size(), waiting_.size());
        std::copy_n(waiting_.begin(), n, out.begin());
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    bool live() const override { return true; }
    std::string description() const override { return "live"; }
    std::int64_t written() const { return written_; }

private:
    std::deque<std::int16_t> waiting_;
    std::int64_t written_ = 0;
};

constexpr std::size_t kPacket = SourceFeed::kPacket;

// The host's 1 ms frames: a packet when the player is ready, none when it pauses.
struct Player {
    LiveInput input;
    SourceFeed feed{input};
    std::int64_t played = 0; // the number of the last sample sent
    std::size_t paused = 0;

    void frame()
    {
        if (!feed.ready()) {
            ++paused;
            return;
        }
        std::array<std::int16_t, kPacket> packet{};
        feed.fill(packet);
        for (const std::int16_t s : packet) {
            EXPECT_GT(s, played) << "a sample played twice or out of order";
            played = s;
        }
    }
    // The desk run's passes: what the writer wrote meanwhile is there when a pass begins.
    void pass(std::size_t ms)
    {
        input.arrive(ms * kPacket);
        for (std::size_t i = 0; i < ms; ++i)
            frame();
    }
    // Milliseconds a sample waits between its writing and its packet.
    double delay_ms() const { return double(input.written() - played) / double(kPacket); }
};

// A real-time input once it has been dry: the stream pauses, waits for its cushion and plays;
// the cushion is then let go, so the delay comes back to what the passes need.
TEST(SourceFeed, AfterAnUnderrunTheCushionIsLetGoOnceTheStreamFlows)
{
    Player p;
    for (int i = 0; i < 3; ++i)
        p.frame();
    EXPECT_EQ(p.paused, 3u) << "nothing to play yet";
    p.pass(2);
    p.pass(2);
    EXPECT_EQ(p.played, 0) << "played before its cushion";
    for (int i = 0; i < 3; ++i)
        p.pass(2);
    EXPECT_GT(p.played, 0);
    const double cushioned = p.delay_ms();
    for (int i = 0; i < 100; ++i)
        p.pass(2);
    std::printf("[ figures  ] delay of a real-time input in passes of 2 ms: %.1f ms with the "
                "cushion, %.1f ms once settled\n",
                cushioned, p.delay_ms());
    EXPECT_GE(cushioned, 8.0);
    EXPECT_LE(p.delay_ms(), 3.0);
    EXPECT_EQ(p.feed.underruns(), 0u);

    // Dry for 5 ms: an underrun, and the stream waits for its cushion again.
    for (int i = 0; i < 5; ++i)
        p.frame();
    EXPECT_EQ(p.feed.underruns(), 1u);
    const std::size_t paused = p.paused;
    p.pass(4);
    EXPECT_GT(p.paused, paused) << "went on before its cushion";
    for (int i = 0; i < 200; ++i)
        p.pass(2);
    EXPECT_LE(p.delay_ms(), 3.0);
    EXPECT_EQ(p.feed.underruns(), 1u);
}

// A writer ahead of real time keeps its own delay in the pipe: nothing is let go.
TEST(SourceFeed, AnInputAheadOfRealTimeLosesNothing)
{
    Player p;
    p.input.arrive(16000);
    for (int i = 0; i < 400; ++i)
        p.pass(1);
    EXPECT_EQ(p.feed.dropped(), 0u);
    EXPECT_EQ(p.played, 400 * std::int64_t(kPacket)) << "samples were skipped";
    EXPECT_EQ(p.feed.underruns(), 0u);
}

} // namespace
