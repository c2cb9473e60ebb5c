// Records of a run: every input that reaches the board from outside, with the board cycle it
// came at, so that a replay gives the same run bit for bit. The layout of the file is in
// sim/README.md ("Records"). A record is written as it grows (in chunks, each with its own
// checksum) and ends with an end chunk; the last minutes are also kept in memory, starting at
// a snapshot, to be written when a run ends on a fault or on request.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::desk::record {

enum class Tag : std::uint8_t {
    Advance = 'A',      // value: nanoseconds the board was asked to run; check: the cycle
                        // it really ended at, when a debugger ended it sooner (version 3 on)
    PortReading = 'R',  // value: 1 while the host reads the port
    PortOutput = 'O',   // bytes: queued for bulk OUT
    LineCoding = 'L',   // bytes: the 7 bytes of SET_LINE_CODING
    ControlLines = 'C', // value: SET_CONTROL_LINE_STATE bits
    UartWrite = 'U',    // value: the sender's rate (0: the board's); bytes: onto the wire
    Samples = 'S',      // value: samples_value(); bytes: those a live input gave, packed
                        // (pack_samples)
    Take = 'T',         // value: port bytes handed to the program so far; check: their hash
    DebuggerStop = 'G', // a debugger held the board here; check: the cycle its steps took
                        // the board on to (version 3 on)
    // A run served over USB/IP (see usbip_record.h for the bytes):
    UsbipAttach = 'I',  // bytes: the client's name
    UsbipSubmit = 'P',  // value: 1 if the OUT data is packed as samples; bytes: the command
    UsbipUnlink = 'K',  // bytes: the command
    UsbipDetach = 'D',  // the client has gone: its URBs in flight are dropped
    UsbipReplies = 'Y', // value: bytes the board has answered so far; check: their hash
};

// A Samples entry's value: how many samples were asked for and given, and whether the input
// had ended after the read.
struct SampleRead {
    std::uint64_t asked = 0, got = 0;
    bool ended = false;
    std::uint64_t value() const { return asked << 21 | got << 1 | (ended ? 1 : 0); }
    static SampleRead of(std::uint64_t v) { return {v >> 21, (v >> 1) & 0xFFFFF, (v & 1) != 0}; }
};

struct Entry {
    Tag tag = Tag::Advance;
    std::uint64_t cycle = 0; // board cycle at which it came
    std::uint64_t value = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> check;
};

std::string describe(const Entry& e); // for messages: "UART write of 3 bytes"

// Samples as a Samples entry keeps them, losslessly: a fixed polynomial predictor (order 0 to
// 3, the best for these samples) and its residuals Rice-coded.
std::vector<std::uint8_t> pack_samples(std::span<const std::int16_t> samples);
void unpack_samples(std::span<const std::uint8_t> bytes, std::span<std::int16_t> samples);

struct Start {
    std::string sound; // the --audio value; empty: none
    bool loop = false;
    bool live = false;                  // the sound's samples are in the record
    std::uint64_t sound_hash = 0;       // a sound file's contents (0: not a file)
    std::vector<std::uint8_t> snapshot; // the state the record starts from; empty: reset
    bool usbip = false;                 // served over USB/IP (version 2 on)
};

struct End {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t port_bytes = 0;
    std::uint64_t port_hash = 0;
    std::string reason; // "end", "fault: ...", "request"
};

// "N cycles, N instructions, N port bytes (hash H)"; a USB/IP run's bytes are its replies.
std::string describe(const End& e, bool usbip = false);

struct Record {
    Start start;
    std::vector<Entry> entries;
    End end;
};

// The running hash of the port bytes that Take entries carry.
class PortHash {
public:
    PortHash() = default;
    PortHash(std::uint64_t count, std::uint64_t value) : h_(value), count_(count) {}
    void add(std::span<const std::uint8_t> bytes)
    {
        for (std::uint8_t b : bytes)
            h_ = (h_ ^ b) * 0x100000001B3ull;
        count_ += bytes.size();
    }
    std::uint64_t value() const { return h_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t h_ = 0xCBF29CE484222325ull;
    std::uint64_t count_ = 0;
};

class Writer {
public:
    // `file`: the record to write as it grows (none: only the rolling one in memory). Throws
    // Error when the file cannot be written.
    Writer(std::uint64_t flash_hash, Start start, std::optional<std::filesystem::path> file,
           double rolling_seconds = 120, double checkpoint_seconds = 10);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Never writes (it may be called while the board runs); flush() does, between runs.
    // An Advance entry opens a run of the board, and ran() closes it.
    void add(const Entry& e);
    // The run ended at `cycle`; `early`: sooner than its entry asks (a debugger's stop), so
    // the entry gets that cycle.
    void ran(std::uint64_t cycle, bool early);
    // Before an input at `cycle`: when the board has moved since the record last had it (a
    // debugger's steps), the record notes the steps first (a DebuggerStop with `cycle`), and
    // that entry is returned, as it is an input like any other. A board gone back (earlier
    // than the record has it) adds nothing. The first call tells where the board starts.
    std::optional<Entry> catch_up(std::uint64_t cycle);
    void flush();
    // The rolling record starts again at snapshots taken now and then.
    bool wants_checkpoint(std::uint64_t ns) const { return ns >= next_checkpoint_ns_; }
    void checkpoint(std::uint64_t ns, std::vector<std::uint8_t> snapshot);
    void checkpoint_failed(std::uint64_t ns) { next_checkpoint_ns_ = ns + 100'000'000; }

    // Ends the record file with `end` (once). Throws Error when it cannot be written.
    void finish(const End& end);
    // Writes the last minutes, from the oldest snapshot kept, ending with `end`.
    void write_rolling(const std::filesystem::path& path, const End& end);
    // Bytes of the record file so far.
    std::uint64_t file_bytes() const { return file_bytes_; }
    // Bytes held for the rolling record.
    std::size_t rolling_bytes() const;

private:
    struct Segment {
        std::vector<std::uint8_t> snapshot;
        std::vector<std::vector<std::uint8_t>> pieces; // encoded entries, one chunk each
        std::uint64_t start_ns = 0;
    };
    void close_piece();
    void put_entry(const Entry& e);

    std::uint64_t flash_hash_;
    Start start_;
    std::optional<std::filesystem::path> path_;
    std::filesystem::path partial_;
    std::ofstream out_;
    std::uint64_t file_bytes_ = 0;
    std::uint64_t chunks_ = 0;
    bool finished_ = false;
    std::vector<std::uint8_t> piece_;
    std::uint64_t piece_cycle_ = 0;         // the cycle the next entry's is counted from
    std::optional<std::uint64_t> board_at_; // where the record has the board between runs
    bool running_ = false;
    std::size_t run_entry_ = 0, run_entry_end_ = 0; // the open run's entry in piece_
    std::deque<Segment> segments_;
    std::uint64_t rolling_ns_;
    std::uint64_t checkpoint_ns_;
    std::uint64_t next_checkpoint_ns_;
};

// A whole record in memory: its header, `start`, the chunks of entries as a writer keeps them
// (`pieces`, each made by pack_entries) and `end`.
std::vector<std::uint8_t> whole(std::uint64_t flash_hash, const Start& start,
                                std::span<const std::span<const std::uint8_t>> pieces,
                                const End& end);
// Entries as one chunk holds them unpacked, packed for it. Throws Error.
std::vector<std::uint8_t> pack_entries(std::span<const std::uint8_t> entries);

// Reads a whole record; throws Error for one that is not a record, of another version, for
// another image (`flash_hash`), damaged or cut short.
Record read(const std::filesystem::path& path, std::uint64_t flash_hash);
Record parse(std::span<const std::uint8_t> file, std::uint64_t flash_hash);

} // namespace sim::desk::record
