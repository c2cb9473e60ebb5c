// Seeds of file_formats: the example scenarios, a saved-frames file, envelopes of a record and
// a snapshot that are almost right, and records as runs write them (with the built-in host and
// served over USB/IP, every kind of entry in each), whole and as their entries alone.
#include "seed_folder.h"

#include "sim/desk/record.h"
#include "sim/desk/served_session.h"
#include "sim/usbip/usbip_protocol.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace record = sim::desk::record;
using record::Tag;

// The image hash the fuzz target reads records against.
constexpr std::uint64_t kFlashHash = 0x4b4f5256414e4131ull;

// The byte in front is the one the fuzz target takes modulo 5 to pick its reader; body follows
// unchanged, zero bytes included.
std::vector<std::uint8_t> Tagged(std::uint8_t kind, const std::string& body)
{
    std::vector<std::uint8_t> bytes{kind};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A record made by the writer of the runs: `entries` in order, each run closed at the cycle of
// the next entry that is no sound read (early when that is `cut`), then the end.
std::vector<std::uint8_t> Recorded(record::Start start, const std::vector<record::Entry>& entries,
                                   std::uint64_t cut)
{
    // The process id in the name keeps two seed writers running at once from overwriting each
    // other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("file_formats-seed-" + std::to_string(::getpid()) + ".rec");
    record::End end;
    end.reason = "end";
    {
        // The writer lives only in this block, so it is finished and destroyed before the file is
        // read back below.
        record::Writer writer(kFlashHash, std::move(start), path);
        writer.catch_up(0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const record::Entry& e = entries[i];
            // A stop with a check stands for steps and is not added as an entry: the writer is
            // moved on to the cycle in check instead, 1'000'007 in LocalRun. A stop without one is
            // added like other entries.
            if (e.tag == Tag::DebuggerStop && e.check) {
                writer.catch_up(*e.check); // the debugger's steps
                continue;
            }
            writer.add(e);
            if (e.tag != Tag::Advance) continue;
            // Reads that follow an Advance must be added before its run is closed. In LocalRun the
            // Advance at index 6 takes the Samples at 7 with it, next becomes 8, and the run
            // closes at that entry's cycle, 960'000.
            std::size_t next = i + 1; // sound reads come while the board runs
            while (next < entries.size() && entries[next].tag == Tag::Samples)
                writer.add(entries[next++]);
            // The loop's own ++i then goes on at next, so no read is added twice.
            i = next - 1;
            // An Advance with nothing but reads after it closes at its own cycle, as no later
            // entry gives one.
            const std::uint64_t to = next < entries.size() ? entries[next].cycle : e.cycle;
            writer.ran(to, to == cut);
        }
        // Needs at least one entry; the last one's cycle is taken as the end, 1'480'007 for
        // LocalRun.
        end.cycles = entries.back().cycle;
        writer.finish(end);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return file;
}

// The entries of a record's chunks, unpacked.
std::vector<std::uint8_t> EntriesOf(const std::vector<std::uint8_t>& file)
{
    std::vector<std::uint8_t> entries;
    // The chunks start after a 20-byte head. Each has a kind byte, a 4-byte length, that many
    // bytes of body and an 8-byte checksum: a chunk at 20 with length 100 is followed by one at
    // 133.
    for (std::size_t at = 20; at + 5 <= file.size();) {
        std::uint32_t length;
        std::memcpy(&length, file.data() + at + 1, 4);
        // A 'Z' body opens with its unpacked size in 4 bytes, which length counts too, so the zlib
        // stream begins at at + 9 and is length - 4 long. Other kinds are passed over.
        if (file[at] == 'Z') {
            std::uint32_t unpacked;
            std::memcpy(&unpacked, file.data() + at + 5, 4);
            std::vector<std::uint8_t> piece(unpacked);
            // zlib reads the room in piece from size and writes the bytes produced back to it.
            uLongf size = unpacked;
            uncompress(piece.data(), &size, file.data() + at + 9, length - 4);
            entries.insert(entries.end(), piece.begin(), piece.end());
        }
        at += 5 + length + 8;
    }
    return entries;
}

// check stays empty unless given, and Recorded depends on that to tell a plain stop from steps.
record::Entry At(Tag tag, std::uint64_t cycle, std::uint64_t value = 0,
                 std::vector<std::uint8_t> bytes = {},
                 std::optional<std::uint64_t> check = std::nullopt)
{
    return {tag, cycle, value, std::move(bytes), check};
}

std::vector<std::uint8_t> Text(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The cycles must fit the values, at 48 cycles for each 1000 of an Advance: 10'000'000 leads from
// 480'000 to 960'000. The Advance at 960'000 would reach 1'440'000 but is cut at 1'000'000, the
// cut that main passes for this run.
std::vector<record::Entry> LocalRun()
{
    std::vector<std::int16_t> ramp(64);
    // Rises from -9000 to 9900, so both signs get packed. The subtraction wraps in size_t for i
    // below 30, and the cast to 16 bits brings the negative value back.
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i * 300 - 9000);
    return {
        At(Tag::Advance, 0, 10'000'000),
        At(Tag::LineCoding, 480'000, 0, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}),
        At(Tag::ControlLines, 480'000, 3),
        At(Tag::PortReading, 480'000, 1),
        At(Tag::PortOutput, 480'000, 0, Text("bytes for bulk OUT")),
        At(Tag::UartWrite, 480'000, 9600, Text("uart\n")),
        At(Tag::Advance, 480'000, 10'000'000),
        At(Tag::Samples, 500'000, record::SampleRead{64, 64, false}.value(),
           record::pack_samples(ramp)),
        At(Tag::Take, 960'000, 128, {}, 0x1234567890ABCDEFull),
        At(Tag::Advance, 960'000, 10'000'000), // ended early by a break point
        At(Tag::DebuggerStop, 1'000'000),
        At(Tag::DebuggerStop, 1'000'000, 0, {}, 1'000'007), // three steps
        At(Tag::Advance, 1'000'007, 10'000'000),
        At(Tag::Take, 1'480'007, 256),
    };
}

// Here an Advance of 1'000'001 spans 48'000 cycles. Entries of the same cycle count in list order,
// so the unlink at 96'000 comes after the submit it names by sequence number 2.
std::vector<record::Entry> ServedRun()
{
    sim::usbip::CmdSubmit descriptor;
    descriptor.seqnum = 1;
    descriptor.devid = 0x10002;
    descriptor.direction = sim::usbip::kDirIn;
    descriptor.transfer_buffer_length = 18;
    // A device-descriptor read with its numbers low byte first; the 18 at the end matches
    // transfer_buffer_length.
    const std::uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::memcpy(descriptor.setup, setup, 8);
    sim::usbip::CmdSubmit sound; // isochronous OUT: its data kept packed as samples
    sound.seqnum = 2;
    sound.devid = 0x10002;
    sound.direction = sim::usbip::kDirOut;
    sound.ep = 1;
    sound.number_of_packets = 2;
    // i moves by two because each sample gives two bytes, low byte first: the first, -4000 or
    // 0xF060, becomes 0x60, 0xF0.
    for (int i = 0; i < 192; i += 2) {
        const auto s = static_cast<std::int16_t>(i * 40 - 4000);
        sound.data.push_back(static_cast<std::uint8_t>(s & 0xFF));
        sound.data.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    sound.transfer_buffer_length = static_cast<std::uint32_t>(sound.data.size());
    sound.iso = {{0, 192, 0, 0}, {192, 192, 0, 0}};
    sim::usbip::CmdUnlink unlink;
    unlink.seqnum = 3;
    unlink.devid = 0x10002;
    unlink.unlink_seqnum = 2;
    // submit_entry is given no cycle, so the entry gets it here.
    auto submitted = [](const sim::usbip::CmdSubmit& cmd, std::uint64_t cycle) {
        record::Entry e = sim::desk::submit_entry(cmd);
        e.cycle = cycle;
        return e;
    };
    return {
        At(Tag::Advance, 0, 1'000'001),
        At(Tag::UsbipAttach, 48'000, 0, Text("127.0.0.1:40000")),
        submitted(descriptor, 48'000),
        At(Tag::Advance, 48'000, 1'000'001),
        submitted(sound, 96'000),
        At(Tag::UsbipUnlink, 96'000, 0, sim::usbip::encode(unlink)),
        At(Tag::UsbipReplies, 96'000, 96, {}, 0x1234567890ABCDEFull),
        At(Tag::Advance, 96'000, 1'000'001), // ended early by a break point
        At(Tag::DebuggerStop, 120'000),
        At(Tag::DebuggerStop, 120'000, 0, {}, 120'004),
        At(Tag::UsbipDetach, 120'004),
        At(Tag::Advance, 120'004, 1'000'001),
        At(Tag::UsbipReplies, 168'004, 144, {}, 0x0FEDCBA987654321ull),
    };
}

} // namespace

int main(int argc, char** argv)
{
    SeedFolder seeds(argc, argv);
    for (const auto& entry : std::filesystem::directory_iterator(KORVANA_SCENARIOS)) {
        if (entry.path().extension() != ".yaml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        seeds.Save("scenario-" + entry.path().stem().string(), Tagged(0, text));
    }
    // Four fixed columns, then 64 bins from 0 Hz to 15750 Hz in steps of 250. Only bin 8, at 2000
    // Hz, is not zero. Header and row grow in one loop to keep their column counts equal.
    std::string csv = "frame,time_s,utc,uart_hex";
    std::string row = "1,0.033,2026-12-21T18:00:00Z,4b6f";
    for (int bin = 0; bin < 64; ++bin) {
        csv += "," + std::to_string(bin * 250) + " Hz";
        row += "," + std::to_string(bin == 8 ? 200 : 0);
    }
    seeds.Save("frames", Tagged(3, csv + "\n" + row + "\n"));
    // 60 characters end the row just after the comma that follows bin 11, with no line break.
    seeds.Save("frames-cut", Tagged(3, csv + "\n" + row.substr(0, 60)));
    // The right magic and then only zeros. The explicit lengths matter: a plain C string would
    // stop at the first zero byte.
    seeds.Save("record-magic", Tagged(1, std::string("KORVREC1", 8) + std::string(28, '\0')));
    // Each cut is the cycle of the first DebuggerStop in its list; with another number Recorded
    // would close that run as one that was not ended early.
    const struct {
        const char* name;
        std::vector<record::Entry> entries;
        std::uint64_t cut;
        bool usbip;
    } runs[] = {{"local", LocalRun(), 1'000'000, false}, {"usbip", ServedRun(), 120'000, true}};
    for (const auto& run : runs) {
        record::Start start;
        start.usbip = run.usbip;
        if (!run.usbip) {
            start.sound = "-";
            start.live = true;
        }
        const auto file = Recorded(start, run.entries, run.cut);
        std::vector<std::uint8_t> whole{1};
        whole.insert(whole.end(), file.begin(), file.end());
        seeds.Save(std::string("record-") + run.name, whole);
        // Reader 4 takes the next byte's bit 0 as the USB/IP flag, so it has to match the run the
        // entries came from. They go in unpacked, since the target packs and seals them itself.
        std::vector<std::uint8_t> entries{4, static_cast<std::uint8_t>(run.usbip ? 1 : 0)};
        const auto unpacked = EntriesOf(file);
        entries.insert(entries.end(), unpacked.begin(), unpacked.end());
        seeds.Save(std::string("entries-") + run.name, entries);
    }
    seeds.Save("snapshot-magic", Tagged(2, std::string("KORVSNAP", 8) + std::string(28, '\1')));
    return 0;
}
