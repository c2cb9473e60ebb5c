// The readers of files a user hands over, on any bytes. The first byte picks the reader:
// 0 a scenario file (YAML), 1 a board record, 2 a board snapshot's envelope, 3 the terminal
// viewer's saved frames (CSV), 4 a record's entries, sealed here into a record (with the
// checksums and the deflating a mutation would otherwise never get past; the next byte's bit 0
// makes it a record of a run served over USB/IP).
//
// Each entry of a record that reads is decoded as a replay decodes it: sound reads unpacked,
// USB/IP submits and unlinks read back into commands.
//
// Checks: each reader either refuses with its own error and a message of one line, or gives a
// result that holds up: a scenario with steps, a payload no larger than its file, a submit that
// a record keeps again as the same command, frames no more than the recording may keep.
#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"
#include "sim/desk/error.h"
#include "sim/desk/record.h"
#include "sim/desk/served_session.h"
#include "sim/scenario/scenario.h"
#include "sim/usbip/usbip_protocol.h"

#include "frame_file.h"

#include <algorithm>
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

namespace record = sim::desk::record;

// What a replay reads of an entry beyond the record's own layout.
void Decode(const record::Entry& e)
{
    switch (e.tag) {
    case record::Tag::Samples: {
        // A read hands over no more than the host asked for (a packet's worth, here a bound).
        const auto read = record::SampleRead::of(e.value);
        std::vector<std::int16_t> samples(
            static_cast<std::size_t>(std::min<std::uint64_t>({read.asked, read.got, 1u << 16})));
        record::unpack_samples(e.bytes, samples);
        break;
    }
    case record::Tag::UsbipSubmit: {
        const sim::usbip::CmdSubmit cmd = sim::desk::submit_of(e);
        const auto again = sim::desk::submit_of(sim::desk::submit_entry(cmd));
        if (sim::usbip::encode(again) != sim::usbip::encode(cmd))
            Fail("a submit the record keeps as another command");
        break;
    }
    case record::Tag::UsbipUnlink: (void)sim::desk::unlink_of(e); break;
    default: break; // a value and a check, read as they are
    }
}

void Record(std::span<const std::uint8_t> bytes)
{
    try {
        for (const record::Entry& e : record::parse(bytes, kFlashHash).entries)
            Decode(e);
    } catch (const sim::desk::Error& e) {
        CheckMessage(e);
    } catch (const sim::SnapshotError& e) {
        CheckMessage(e);
    }
}

// `entries` as the one chunk of entries of a record that is otherwise whole (from reset, no
// sound), each chunk with its checksum.
std::vector<std::uint8_t> Sealed(std::span<const std::uint8_t> entries, bool usbip)
{
    record::Start start;
    start.usbip = usbip;
    const auto piece = record::pack_entries(entries);
    const std::span<const std::uint8_t> pieces[] = {piece};
    return record::whole(kFlashHash, start, pieces, {});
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
    switch (data[0] % 5) {
    case 0: Scenario(text); break;
    case 1: Record(rest); break;
    case 2: Snapshot(rest); break;
    case 3: SavedFrames(text); break;
    default:
        if (!rest.empty()) Record(Sealed(rest.subspan(1), (rest[0] & 1) != 0));
        break;
    }
    return 0;
}
