// The way back's bounds: checkpoints and the inputs kept to re-execute from them go together,
// the oldest first, whichever is over its size; with no checkpoint left nothing is kept.
#include "sim/gdb/history.h"

#include "sim/core/archive.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Inputs numbered from 0, each one kilobyte; forgetting trims them.
class KeptInputs final : public sim::gdb::Replay {
public:
    sim::Stop run_until(sim::Cycles) override { return sim::Stop::Reached; }
    sim::Stop step() override { return sim::Stop::Break; }
    void forget_before(std::uint64_t inputs) override { first = std::max(first, inputs); }
    std::size_t bytes() const override { return (end - first) * 1024; }
    void changed() override { first = end; }
    std::uint64_t first = 0, end = 0;
};

struct Way {
    explicit Way(bool saving = true, std::size_t point_bytes = 300,
                 std::size_t input_bytes = 1 << 20)
        : saves(saving),
          history([this] { return save(); }, [](auto) {}, 1 << 20, point_bytes, input_bytes)
    {
        history.set_replay(&inputs);
    }
    std::vector<std::uint8_t> save()
    {
        if (!saves) throw sim::SnapshotError("the host is enumerating the device");
        return std::vector<std::uint8_t>(100);
    }
    // A checkpoint every 1000 cycles with `come` more inputs since the last.
    void run(int checkpoints, std::uint64_t come)
    {
        for (int i = 0; i < checkpoints; ++i) {
            inputs.end += come;
            cycle += 1000;
            history.checkpoint(cycle, cycle / 2, inputs.end);
        }
    }
    KeptInputs inputs;
    bool saves;
    sim::Cycles cycle = 0;
    sim::gdb::History history;
};

TEST(History, CheckpointsAndTheInputsSinceTheOldestGoTogether)
{
    const struct {
        const char* name;
        std::size_t point_bytes, input_bytes;
        int checkpoints;
        std::uint64_t come;
        std::size_t kept;
    } cases[] = {
        // Three checkpoints fit: the inputs before the oldest of them go.
        {"checkpoints over their size", 300, 1 << 20, 5, 10, 3},
        // 30 inputs of a kilobyte fit: those since two checkpoints back are kept.
        {"inputs over their size", 1 << 20, 30 * 1024, 6, 20, 2},
        // Inputs that come faster than the bound allows from one checkpoint to the next.
        {"inputs too many for one", 1 << 20, 10 * 1024, 3, 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Way way(true, c.point_bytes, c.input_bytes);
        way.run(c.checkpoints, c.come);
        ASSERT_EQ(way.history.checkpoints(), c.kept);
        EXPECT_LE(way.history.checkpoint_bytes(), c.point_bytes);
        EXPECT_LE(way.inputs.bytes(), std::max<std::size_t>(c.input_bytes, c.come * 1024));
        // The inputs kept are those since the oldest checkpoint, every one of them.
        EXPECT_EQ(way.inputs.first, way.history.checkpoint_at(0).inputs);
        const auto [first, end] = way.history.usable(way.cycle + 1);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(end, c.kept);
    }
}

TEST(History, WithNoCheckpointNoInputIsKeptAndAChangeDropsThemAll)
{
    Way busy(false);
    busy.run(4, 10); // the host never lets a checkpoint be taken
    EXPECT_EQ(busy.history.checkpoints(), 0u);
    EXPECT_EQ(busy.inputs.bytes(), 0u);

    Way way;
    way.run(3, 10);
    ASSERT_EQ(way.history.checkpoints(), 3u);
    way.history.changed(); // the debugger wrote memory: re-executing would not bring it back
    EXPECT_EQ(way.history.checkpoints(), 0u);
    EXPECT_EQ(way.history.checkpoint_bytes(), 0u);
    EXPECT_EQ(way.inputs.bytes(), 0u);
}

} // namespace
