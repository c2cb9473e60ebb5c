// The record's writer on its own: where a debugger's steps go among the entries.
#include "sim/desk/record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using sim::desk::record::Tag;
namespace record = sim::desk::record;

constexpr std::uint64_t kFlash = 0x1234;

record::Record read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    return record::parse(file, kFlash);
}

// Steps a debugger took after the last input end a rolling record written then, while the
// record that goes on notes them once, before its next input, so that its entries keep the
// numbers the run counts.
TEST(RecordWriter, StepsBeforeARollingWriteEndItAndComeOnceInTheRecordThatGoesOn)
{
    const fs::path dir =
        fs::temp_directory_path() / ("korvana-writer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        record::Writer writer(kFlash, {}, dir / "run.rec");
        writer.catch_up(0);
        writer.add({Tag::Advance, 0, 1'000'000, {}, {}});
        writer.ran(100, true); // a break point
        writer.write_rolling(dir / "rolling.rec", {150, 0, 0, 0, "request"});
        const auto steps = writer.catch_up(200);
        ASSERT_TRUE(steps);
        EXPECT_EQ(steps->cycle, 100u);
        EXPECT_EQ(steps->check, std::optional<std::uint64_t>(200));
        EXPECT_FALSE(writer.catch_up(120)); // back (re-executing): nothing
        writer.add({Tag::PortReading, 200, 1, {}, {}});
        writer.finish({200, 0, 0, 0, "end"});
    }
    const auto rolling = read(dir / "rolling.rec");
    ASSERT_EQ(rolling.entries.size(), 2u);
    EXPECT_EQ(rolling.entries[0].check, std::optional<std::uint64_t>(100));
    EXPECT_EQ(rolling.entries[1].tag, Tag::DebuggerStop);
    EXPECT_EQ(rolling.entries[1].check, std::optional<std::uint64_t>(150));

    const auto whole = read(dir / "run.rec");
    ASSERT_EQ(whole.entries.size(), 3u);
    EXPECT_EQ(whole.entries[1].tag, Tag::DebuggerStop);
    EXPECT_EQ(whole.entries[1].cycle, 100u);
    EXPECT_EQ(whole.entries[1].check, std::optional<std::uint64_t>(200));
    EXPECT_EQ(whole.entries[2].tag, Tag::PortReading);
    fs::remove_all(dir);
}

} // namespace
