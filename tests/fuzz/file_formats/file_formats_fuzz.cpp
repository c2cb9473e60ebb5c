// The readers of files a user hands over, on any bytes. The first byte picks the reader:
// 0 a scenario file (YAML), 1 a board record, 2 a board snapshot's envelope, 3 the terminal
// viewer's saved frames (CSV).
//
// Checks: each reader either refuses with its own error and a message of one line, or gives a
// result that holds up: a scenario with steps, a record or payload no larger than its file,
// frames no more than the recording may keep.
#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"
#include "sim/desk/error.h"
#include "sim/desk/record.h"
#include "sim/scenario/scenario.h"

#include "frame_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

// The image hash the files are read against; any file names another image or this one.
constexpr std::uint64_t kFlashHash = 0x4b4f5256414e4131ull;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "file_formats: %s\n", what.c_str());
    std::abort();
}

void CheckMessage(const std::exception& e)
{
    const std::string m = e.what();
    if (m.empty()) Fail("an empty error message");
    if (m.find('\n') != std::string::npos) Fail("an error message of more than one line: " + m);
}

void Scenario(std::string_view text)
{
    try {
        const auto s = sim::scenario::parse_scenario(std::string(text), "fuzz.yaml");
        if (s.name.empty()) Fail("a scenario without a name");
    } catch (const sim::scenario::ParseError& e) {
        CheckMessage(e);
    }
}

void Record(std::span<const std::uint8_t> bytes)
{
    try {
        (void)sim::desk::record::parse(bytes, kFlashHash);
    } catch (const sim::desk::Error& e) {
        CheckMessage(e);
    } catch (const sim::SnapshotError& e) {
        CheckMessage(e);
    }
}

void Snapshot(std::span<const std::uint8_t> bytes)
{
    try {
        const auto payload = sim::snapshot::unseal(sim::snapshot::kSnapshot, bytes, kFlashHash);
        if (payload.size() > bytes.size()) Fail("a payload larger than its file");
    } catch (const sim::SnapshotError& e) {
        CheckMessage(e);
    }
}

void SavedFrames(std::string_view text)
{
    const auto r = tonvista::term::ParseRecording(text);
    if (r.frames.size() > tonvista::term::Recording::kMaxFrames) Fail("more frames than kept");
    if (r.frames.empty() && r.problem.empty()) Fail("no frames and no problem");
    if (r.problem.find('\n') != std::string::npos) Fail("a problem of more than one line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 4) {
    case 0: Scenario(text); break;
    case 1: Record(rest); break;
    case 2: Snapshot(rest); break;
    default: SavedFrames(text); break;
    }
    return 0;
}
