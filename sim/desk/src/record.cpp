/*
 * Turns the inputs of a board run into a chunked, checksummed record and reads such a record back.
 * Writer appends entries to an open piece, deflates it when it closes, and keeps the result both
 * in memory segments and, when a path was given, in a partial file that finish renames. Each
 * segment starts at a snapshot, so write_rolling can make a shorter record from the oldest one
 * still held. parse checks header, chunk order and checksums before it decodes entries.
 * pack_samples and unpack_samples are a separate lossless coder for 16-bit sound.
 */
#include "sim/desk/record.h"

#include "sim/desk/error.h"

#include "sim/core/archive.h"
#include "sim/core/snapshot_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::desk::record {

namespace {

constexpr std::array<char, 8> kMagic = {'K', 'O', 'R', 'V', 'R', 'E', 'C', '1'};
// 1: without the start's USB/IP flag; 2: without the cycle of a run a debugger ended early.
constexpr std::uint32_t kVersion = 3;
// Magic, version and flash hash: 20 bytes, after which the first chunk starts.
constexpr std::size_t kHeader = 8 + 4 + 8;
constexpr std::size_t kPieceBytes = 32 * 1024; // a chunk goes out when its entries reach this
// The tags are ASCII letters, below 0x80, so the top bit of the tag byte is free to say that an
// 8-byte check cycle follows the entry's bytes.
constexpr std::uint8_t kHasCheck = 0x80;
constexpr std::uint32_t kMaxPiece = 16u << 20;       // what a chunk of entries may unpack to
constexpr std::uint64_t kMaxEntryBytes = 1ull << 30; // and all of them
constexpr std::size_t kGone = SIZE_MAX;              // an entry no longer in the open chunk

// A chunk of entries as the file keeps it: the unpacked length, then the entries deflated.
std::vector<std::uint8_t> deflated(std::span<const std::uint8_t> piece)
{
    // zlib takes size as the room available and hands it back as the length used, which is why the
    // buffer starts at the worst case and is cut down afterwards.
    uLongf size = compressBound(static_cast<uLong>(piece.size()));
    std::vector<std::uint8_t> out(4 + size);
    const auto length = static_cast<std::uint32_t>(piece.size());
    std::memcpy(out.data(), &length, 4);
    if (compress2(out.data() + 4, &size, piece.data(), static_cast<uLong>(piece.size()), 6) != Z_OK)
        throw Error("cannot compress the record");
    out.resize(4 + size);
    return out;
}

// Seven bits to a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02. Small cycle differences therefore take one or two bytes.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v)
{
    // The bytes go out in the host's own order and Cursor::get copies them back the same way, so a
    // record moves only between machines of like byte order.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes)
{
    put_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads what put_* wrote, with every length checked against what is there.
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> bytes, std::string where)
        : bytes_(bytes), where_(std::move(where))
    {
    }
    bool done() const { return at_ == bytes_.size(); }
    std::uint64_t varint()
    {
        std::uint64_t v = 0;
        // Ten bytes at most, with shifts 0 to 63, which is enough for 64 bits. If the tenth still
        // has its top bit set, the number is refused.
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        fail("a number runs on");
    }
    std::uint8_t byte()
    {
        need(1);
        return bytes_[at_++];
    }
    template <class T>
    T get()
    {
        need(sizeof(T));
        T v;
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::vector<std::uint8_t> bytes()
    {
        const std::uint64_t n = varint();
        // The length comes from the file, so it is checked before the vector is allocated and
        // before at_ + n is formed.
        need(n);
        std::vector<std::uint8_t> v(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                    bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += static_cast<std::size_t>(n);
        return v;
    }
    [[noreturn]] void fail(const std::string& why) const
    {
        throw Error("the record is damaged (" + where_ + ": " + why + ")");
    }

private:
    void need(std::uint64_t n) const
    {
        // at_ never passes the size, so the subtraction cannot wrap. Written as at_ + n > size, a
        // huge n could overflow and slip through.
        if (n > bytes_.size() - at_) fail("it ends early");
    }
    std::span<const std::uint8_t> bytes_;
    std::string where_;
    std::size_t at_ = 0;
};

// Takes the tag without its kHasCheck bit. A new kind of entry has to be added here as well, or
// parse refuses the records that hold it.
bool known(std::uint8_t tag)
{
    for (char t : {'A', 'R', 'O', 'L', 'C', 'U', 'S', 'T', 'G', 'I', 'P', 'K', 'D', 'Y'})
        if (tag == static_cast<std::uint8_t>(t)) return true;
    return false;
}

// Layout: kind (1 byte), payload length (4), payload, hash (8), so 13 bytes around the payload.
// The hash covers kind and length too and takes the chunk's index, which parse counts again from
// 0; writers must number chunks without gaps.
std::vector<std::uint8_t> chunk(char kind, std::span<const std::uint8_t> payload,
                                std::uint64_t index)
{
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 13);
    out.push_back(static_cast<std::uint8_t>(kind));
    put(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The argument is worked out before put appends to out, so the hash covers what stands before
    // it and not itself.
    put(out, sim::hash64(out, index));
    return out;
}

std::vector<std::uint8_t> header(std::uint64_t flash_hash)
{
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    put(out, kVersion);
    put(out, flash_hash);
    return out;
}

// parse reads these fields in the same order. The USB/IP flag stays last because version 1 ends
// before it.
std::vector<std::uint8_t> encode(const Start& s)
{
    std::vector<std::uint8_t> out;
    put_bytes(out, {reinterpret_cast<const std::uint8_t*>(s.sound.data()), s.sound.size()});
    out.push_back(s.loop ? 1 : 0);
    out.push_back(s.live ? 1 : 0);
    put(out, s.sound_hash);
    put_bytes(out, s.snapshot);
    out.push_back(s.usbip ? 1 : 0);
    return out;
}

std::vector<std::uint8_t> encode(const End& e)
{
    std::vector<std::uint8_t> out;
    put(out, e.cycles);
    put(out, e.instructions);
    put(out, e.port_bytes);
    put(out, e.port_hash);
    put_bytes(out, {reinterpret_cast<const std::uint8_t*>(e.reason.data()), e.reason.size()});
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

namespace {

// Bits, most significant first.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint32_t value, unsigned bits)
    {
        for (unsigned i = bits; i-- > 0;) {
            // acc_ needs no clearing between bytes: eight shifts push the old bits out.
            acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((value >> i) & 1));
            if (++used_ == 8) {
                out_.push_back(acc_);
                used_ = 0;
            }
        }
    }
    void flush()
    {
        // The last bits move to the top of the byte and zeros fill the rest. Three bits 101 go out
        // as 10100000.
        if (used_ != 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - used_)));
        used_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint8_t acc_ = 0;
    unsigned used_ = 0;
};

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> in) : in_(in) {}
    // Bits past the end read as 0: a damaged entry gives wrong samples, never a bad read.
    std::uint32_t get(unsigned bits)
    {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < bits; ++i, ++at_) {
            const std::size_t byte = at_ / 8;
            const unsigned bit = byte < in_.size() ? (in_[byte] >> (7 - at_ % 8)) & 1u : 0u;
            v = v << 1 | bit;
        }
        return v;
    }
    bool past_end() const { return at_ / 8 >= in_.size(); }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

// The residual of a fixed polynomial predictor of `order` (0 to 3) at sample i >= order.
std::int32_t residual(std::span<const std::int16_t> s, std::size_t i, unsigned order)
{
    switch (order) {
    case 0: return s[i];
    case 1: return s[i] - s[i - 1];
    case 2: return s[i] - 2 * s[i - 1] + s[i - 2];
    default: return s[i] - 3 * s[i - 1] + 3 * s[i - 2] - s[i - 3];
    }
}

// Folds signed values into unsigned ones with small magnitudes first: 0, -1, 1, -2 become 0, 1, 2,
// 3. The Rice code needs this, as its length grows with the value.
std::uint32_t zigzag(std::int32_t v)
{
    return v >= 0 ? static_cast<std::uint32_t>(v) << 1 : (static_cast<std::uint32_t>(-v) << 1) - 1;
}

// Twenty bits are enough for the plain form: an order 3 residual of 16-bit samples reaches 262140
// at most, which zigzags to 524280, below 2^20.
constexpr unsigned kEscape = 24; // a quotient this long is written plainly instead (20 bits)

} // namespace

// A header byte (predictor order in bits 6-7, Rice parameter in bits 0-4), the first `order`
// samples plainly, then each residual zigzagged and Rice-coded.
std::vector<std::uint8_t> pack_samples(std::span<const std::int16_t> samples)
{
    std::vector<std::uint8_t> out;
    if (samples.empty()) return out;
    unsigned order = 0;
    std::uint64_t best = UINT64_MAX;
    // Tries each order that leaves at least one residual and keeps the one with the smallest sum;
    // on a tie the lower order stays. For 10, 12, 14, 16 the sums are 104, 12, 0 and 0, so order 2
    // is taken.
    for (unsigned o = 0; o <= 3 && o < samples.size(); ++o) {
        std::uint64_t sum = 0;
        for (std::size_t i = o; i < samples.size(); ++i)
            sum += zigzag(residual(samples, i, o));
        if (sum < best) {
            best = sum;
            order = o;
        }
    }
    const std::uint64_t mean = best / std::max<std::size_t>(1, samples.size() - order);
    unsigned k = 0;
    // Picks the largest k with 2^k <= mean + 1, up to 20, so that a typical quotient stays near
    // one. A mean of 10 gives k = 3, since 8 <= 11 < 16. The limit also keeps k within the five
    // header bits.
    while (k < 20 && (std::uint64_t{1} << (k + 1)) <= mean + 1)
        ++k;
    out.push_back(static_cast<std::uint8_t>(order << 6 | k));
    BitWriter bits(out);
    for (std::size_t i = 0; i < order; ++i)
        bits.put(static_cast<std::uint16_t>(samples[i]), 16);
    for (std::size_t i = order; i < samples.size(); ++i) {
        const std::uint32_t u = zigzag(residual(samples, i, order));
        const std::uint32_t q = u >> k;
        if (q >= kEscape) {
            // Here the ones have no closing zero: the reader stops counting at kEscape and takes
            // the next 20 bits as the whole value. Both sides must agree on these two widths.
            bits.put((1u << kEscape) - 1, kEscape);
            bits.put(u, 20);
            continue;
        }
        // With k = 1, a residual of -3 zigzags to 5, so q is 2 and the low bit is 1: the bits are
        // 1101.
        bits.put(((1u << q) - 1) << 1, q + 1); // q ones and a zero
        bits.put(u & ((1u << k) - 1), k);
    }
    bits.flush();
    return out;
}

// The number of samples is not in the bytes; the caller's span gives it and must be as long as
// what was packed. With empty bytes the samples are left as they were.
void unpack_samples(std::span<const std::uint8_t> bytes, std::span<std::int16_t> samples)
{
    if (bytes.empty() || samples.empty()) return;
    const unsigned order = bytes[0] >> 6, k = bytes[0] & 0x1F;
    BitReader bits(bytes.subspan(1));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i < order) {
            samples[i] = static_cast<std::int16_t>(bits.get(16));
            continue;
        }
        unsigned q = 0;
        while (q < kEscape && bits.get(1) == 1)
            ++q;
        const std::uint32_t u = q == kEscape ? bits.get(20) : (q << k) | bits.get(k);
        // Undoes zigzag: 5 is odd and gives -3, 6 is even and gives 3.
        const std::int32_t e =
            (u & 1) ? -static_cast<std::int32_t>((u + 1) >> 1) : static_cast<std::int32_t>(u >> 1);
        std::int32_t predicted = 0;
        // The same predictors as in residual, solved for the sample. They look back at samples
        // already restored, and the first `order` plain ones make sure those exist.
        switch (order) {
        case 0: predicted = 0; break;
        case 1: predicted = samples[i - 1]; break;
        case 2: predicted = 2 * samples[i - 1] - samples[i - 2]; break;
        default: predicted = 3 * samples[i - 1] - 3 * samples[i - 2] + samples[i - 3]; break;
        }
        samples[i] = static_cast<std::int16_t>(predicted + e);
    }
}

// Text for people, also used in the notes on a re-execution that leaves its run. A tag outside the
// cases falls through to the question mark.
std::string describe(const Entry& e)
{
    const std::string n = std::to_string(e.bytes.size());
    switch (e.tag) {
    case Tag::Advance:
        return "a run of " + std::to_string(e.value) + " ns" +
               (e.check ? " to cycle " + std::to_string(*e.check) : "");
    case Tag::PortReading: return e.value ? "the port read again" : "the port left unread";
    case Tag::PortOutput: return "port output of " + n + " bytes";
    case Tag::LineCoding: return "a new line coding";
    case Tag::ControlLines: return "control lines " + std::to_string(e.value);
    case Tag::UartWrite: return "UART input of " + n + " bytes";
    case Tag::Samples:
        return "a read of " + std::to_string(SampleRead::of(e.value).asked) + " sound samples";
    case Tag::Take: return "port bytes handed on (" + std::to_string(e.value) + " so far)";
    case Tag::DebuggerStop:
        return e.check ? "a debugger's steps to cycle " + std::to_string(*e.check)
                       : "a debugger stop";
    case Tag::UsbipAttach: return "a USB/IP client's import";
    case Tag::UsbipSubmit: return "a USB/IP submit of " + n + " bytes";
    case Tag::UsbipUnlink: return "a USB/IP unlink";
    case Tag::UsbipDetach: return "a USB/IP client's disconnect";
    case Tag::UsbipReplies: return "USB/IP replies (" + std::to_string(e.value) + " bytes so far)";
    }
    return "?";
}

std::string describe(const End& e, bool usbip)
{
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.port_hash));
    return std::to_string(e.cycles) + " cycles, " + std::to_string(e.instructions) +
           " instructions, " + std::to_string(e.port_bytes) +
           (usbip ? " USB/IP reply bytes (hash " : " port bytes (hash ") + hash + ")";
}

Writer::Writer(std::uint64_t flash_hash, Start start, std::optional<std::filesystem::path> file,
               double rolling_seconds, double checkpoint_seconds)
    : flash_hash_(flash_hash), start_(std::move(start)), path_(std::move(file)),
      rolling_ns_(static_cast<std::uint64_t>(rolling_seconds * 1e9)),
      checkpoint_ns_(static_cast<std::uint64_t>(checkpoint_seconds * 1e9)),
      next_checkpoint_ns_(checkpoint_ns_)
{
    // The first segment begins at the start's own snapshot, so a rolling record can be written
    // before any checkpoint has been taken.
    segments_.push_back(Segment{start_.snapshot, {}, 0});
    if (!path_) return;
    // The file grows under another name and gets its real one in finish, so an unfinished run does
    // not leave a half record at the path asked for.
    partial_ = *path_;
    partial_ += ".partial";
    out_.open(partial_, std::ios::binary | std::ios::trunc);
    if (!out_) throw Error(system_message("--record " + path_->string(), errno));
    const auto head = header(flash_hash_);
    const auto first = chunk('S', encode(start_), chunks_++);
    out_.write(reinterpret_cast<const char*>(head.data()),
               static_cast<std::streamsize>(head.size()));
    out_.write(reinterpret_cast<const char*>(first.data()),
               static_cast<std::streamsize>(first.size()));
    file_bytes_ = head.size() + first.size();
}

Writer::~Writer()
{
    if (path_ && !finished_) {
        out_.close();
        // The form with an error code is used because a destructor must not throw.
        std::error_code ignored;
        std::filesystem::remove(partial_, ignored); // no end: no record
    }
}

void Writer::add(const Entry& e)
{
    if (e.tag == Tag::Advance) {
        running_ = true;
        // Taken before put_entry, so it is the offset of the entry's tag byte; run_entry_end_ is
        // the offset just past the entry. ran needs both to add a check cycle later.
        run_entry_ = piece_.size();
    }
    put_entry(e);
    if (e.tag == Tag::Advance) run_entry_end_ = piece_.size();
    // While a run is under way its end is not known yet, so the board's position is left for ran
    // to set.
    if (!running_) board_at_ = e.cycle;
}

// Ends the run that an Advance opened; without one it does nothing. For an early end, the check
// bit is set in the entry's tag and the cycle is inserted behind the entry. Entries after it just
// shift by 8 bytes, as their cycles are differences between entries and do not depend on offsets.
// The Advance must still be in the open piece, so a piece closed during the run makes an early end
// throw.
void Writer::ran(std::uint64_t cycle, bool early)
{
    if (!running_) return;
    running_ = false;
    board_at_ = cycle;
    if (!early) return;
    // Entries of the run (sound reads) may follow its own: the cycle goes into the entry.
    if (run_entry_ == kGone) throw Error("the record cannot keep where a run of the board ended");
    piece_[run_entry_] |= kHasCheck;
    std::vector<std::uint8_t> check;
    put(check, cycle);
    piece_.insert(piece_.begin() + static_cast<std::ptrdiff_t>(run_entry_end_), check.begin(),
                  check.end());
}

// Notes a board that moved without a recorded run. With the board last known at 1000 and now at
// 1500, it adds a DebuggerStop at cycle 1000 with check 1500 and returns it. The first call only
// sets the position, and during a run there is nothing to note. It belongs before the next input
// is added, because the entry carries the older cycle.
std::optional<Entry> Writer::catch_up(std::uint64_t cycle)
{
    if (running_) return std::nullopt;
    if (!board_at_ || cycle <= *board_at_) {
        if (!board_at_) board_at_ = cycle;
        return std::nullopt;
    }
    Entry steps{Tag::DebuggerStop, *board_at_, 0, {}, cycle};
    put_entry(steps);
    board_at_ = cycle;
    return steps;
}

void Writer::put_entry(const Entry& e)
{
    piece_.push_back(
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(e.tag) | (e.check ? kHasCheck : 0)));
    // Cycles are stored as differences within a piece: 1000 then 1300 are written as 1000 and 300.
    // Entries must come in cycle order; a smaller cycle would wrap here and parse would refuse the
    // record as running backwards.
    put_varint(piece_, e.cycle - piece_cycle_);
    piece_cycle_ = e.cycle;
    put_varint(piece_, e.value);
    put_bytes(piece_, e.bytes);
    if (e.check) put(piece_, *e.check);
}

void Writer::flush()
{
    if (piece_.size() >= kPieceBytes) close_piece();
}

void Writer::close_piece()
{
    if (piece_.empty()) return;
    auto packed = deflated(piece_);
    piece_.clear();
    // The offsets kept for the run point into the piece just emptied, so they are marked as gone.
    // The cycle base goes back to 0, which lets each chunk be decoded without the one before it.
    run_entry_ = kGone;
    piece_cycle_ = 0;
    if (path_ && !finished_) {
        const auto c = chunk('Z', packed, chunks_++);
        out_.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
        out_.flush();
        if (!out_) throw Error(system_message("--record " + path_->string(), errno));
        file_bytes_ += c.size();
    }
    // Kept as a bare payload without index or hash, since write_rolling numbers the chunks anew
    // once older segments are dropped.
    segments_.back().pieces.push_back(std::move(packed));
}

void Writer::checkpoint(std::uint64_t ns, std::vector<std::uint8_t> snapshot)
{
    // Entries from before the snapshot must land in the segment that ends here; otherwise they
    // would be fed again to a board that has already had them.
    close_piece();
    segments_.push_back(Segment{std::move(snapshot), {}, ns});
    next_checkpoint_ns_ = ns + checkpoint_ns_;
    // Keep the segments that reach back over the window, and one more that starts before it.
    while (segments_.size() > 2 && ns - segments_[1].start_ns >= rolling_ns_)
        segments_.pop_front();
}

std::size_t Writer::rolling_bytes() const
{
    // Counts the open piece unpacked and the closed ones deflated, so the figure can drop when a
    // piece closes.
    std::size_t n = piece_.size();
    for (const Segment& s : segments_) {
        n += s.snapshot.size();
        for (const auto& p : s.pieces)
            n += p.size();
    }
    return n;
}

void Writer::finish(const End& end)
{
    if (!path_ || finished_) return;
    // Steps a debugger made after the last input become an entry first, so that the entries reach
    // the cycle the end states.
    catch_up(end.cycles);
    close_piece();
    const auto c = chunk('E', encode(end), chunks_++);
    out_.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
    // Closing writes out what is still buffered, so the stream is tested after it and not before.
    out_.close();
    finished_ = true;
    if (!out_) throw Error(system_message("--record " + path_->string(), errno));
    file_bytes_ += c.size();
    std::error_code error;
    std::filesystem::rename(partial_, *path_, error);
    if (error) throw Error("--record " + path_->string() + ": " + error.message());
}

void Writer::write_rolling(const std::filesystem::path& path, const End& end)
{
    close_piece();
    Start start = start_;
    // The other start fields stay as they were; the entries that follow are those since this
    // snapshot.
    start.snapshot = segments_.front().snapshot;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const Segment& s : segments_)
        for (const auto& p : s.pieces)
            pieces.emplace_back(p);
    // The debugger's steps since the last input end this file only: the run that goes on has
    // them as an input when its next one comes, so that its entries keep their numbers.
    std::vector<std::uint8_t> steps;
    // The position is copied first because catch_up moves it. piece_ was emptied above, so it
    // holds just the steps entry here. Restoring the position afterwards lets the next catch_up
    // cover the whole stretch again in one entry.
    if (const auto at = board_at_; catch_up(end.cycles)) {
        steps = deflated(piece_);
        piece_.clear();
        piece_cycle_ = 0;
        board_at_ = at;
        pieces.emplace_back(steps);
    }
    try {
        sim::snapshot::write_file(path, whole(flash_hash_, start, pieces, end));
    } catch (const sim::SnapshotError& e) {
        throw Error(e.what());
    }
}

// Gives entries the same form as close_piece does, ready to be handed to whole as a piece.
std::vector<std::uint8_t> pack_entries(std::span<const std::uint8_t> entries)
{
    return deflated(entries);
}

// Pieces are already deflated payloads in order of time. Chunks are numbered from 0 here, whatever
// numbers they had in another file.
std::vector<std::uint8_t> whole(std::uint64_t flash_hash, const Start& start,
                                std::span<const std::span<const std::uint8_t>> pieces,
                                const End& end)
{
    std::vector<std::uint8_t> file = header(flash_hash);
    std::uint64_t index = 0;
    const auto append = [&](char kind, std::span<const std::uint8_t> payload) {
        const auto c = chunk(kind, payload, index++);
        file.insert(file.end(), c.begin(), c.end());
    };
    append('S', encode(start));
    for (const auto& p : pieces)
        append('Z', p);
    append('E', encode(end));
    return file;
}

Record parse(std::span<const std::uint8_t> file, std::uint64_t flash_hash)
{
    if (file.size() < kMagic.size() || std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0)
        throw Error("not a record of this board");
    if (file.size() < kHeader) throw Error("the record is truncated");
    Cursor head(file.subspan(8, kHeader - 8), "header");
    const auto version = head.get<std::uint32_t>();
    if (version < 1 || version > kVersion)
        throw Error("the record has format version " + std::to_string(version) +
                    "; this program reads versions 1 to " + std::to_string(kVersion));
    if (head.get<std::uint64_t>() != flash_hash)
        throw Error("the record was made with another firmware image");
    Record r;
    bool started = false, ended = false;
    std::uint64_t total = 0; // bytes of entries unpacked
    std::uint64_t index = 0;
    for (std::size_t at = kHeader; at < file.size(); ++index) {
        if (ended) throw Error("the record is damaged (something follows its end)");
        // The least a chunk takes is 5 bytes before the payload and 8 after. This check also keeps
        // the subtraction for the length below from wrapping.
        if (file.size() - at < 5 + 8) throw Error("the record is truncated");
        const char kind = static_cast<char>(file[at]);
        std::uint32_t length;
        std::memcpy(&length, file.data() + at + 1, 4);
        if (length > file.size() - at - 5 - 8) throw Error("the record is truncated");
        const auto whole = file.subspan(at, 5 + length);
        std::uint64_t stored;
        std::memcpy(&stored, file.data() + at + 5 + length, 8);
        // Compared before the payload is decoded, so damage is reported by chunk number and not as
        // some odd entry.
        if (stored != sim::hash64(whole, index))
            throw Error("the record is damaged (chunk " + std::to_string(index) +
                        ": its checksum does not match)");
        Cursor c(whole.subspan(5), "chunk " + std::to_string(index));
        if (!started && kind != 'S') c.fail("it does not begin with its start");
        if (kind == 'S') {
            if (started) c.fail("a second start");
            started = true;
            r.start.sound = as_text(c.bytes());
            r.start.loop = c.byte() != 0;
            r.start.live = c.byte() != 0;
            r.start.sound_hash = c.get<std::uint64_t>();
            r.start.snapshot = c.bytes();
            if (version >= 2) {
                const std::uint8_t usbip = c.byte();
                if (usbip > 1) c.fail("a flag holds " + std::to_string(usbip));
                r.start.usbip = usbip != 0;
            }
        } else if (kind == 'Z') {
            const std::uint32_t unpacked = c.get<std::uint32_t>();
            // The length is checked before memory is taken for it. Sixty-four chunks of 16 MiB
            // just reach the total allowed; one more byte is refused.
            if (unpacked > kMaxPiece) c.fail("a chunk too large");
            total += unpacked;
            if (total > kMaxEntryBytes) throw Error("the record is larger than any of ours");
            std::vector<std::uint8_t> piece(unpacked);
            uLongf size = unpacked;
            // Skips the kind and chunk length (5 bytes) and the unpacked length (4) to reach the
            // deflated data.
            const auto packed = whole.subspan(5 + 4);
            if (uncompress(piece.data(), &size, packed.data(), static_cast<uLong>(packed.size())) !=
                    Z_OK ||
                size != unpacked)
                c.fail("its entries do not unpack");
            Cursor entries(piece, "chunk " + std::to_string(index));
            // Starts at 0 for each chunk, as the writer's cycle base does.
            std::uint64_t cycle = 0;
            while (!entries.done()) {
                Entry e;
                const std::uint8_t tag = entries.byte();
                if (!known(tag & ~kHasCheck)) entries.fail("an entry of unknown kind");
                e.tag = static_cast<Tag>(tag & ~kHasCheck);
                cycle += entries.varint();
                e.cycle = cycle;
                e.value = entries.varint();
                e.bytes = entries.bytes();
                if (tag & kHasCheck) e.check = entries.get<std::uint64_t>();
                // Compares with the last entry of earlier chunks too. Equal cycles are allowed, as
                // several inputs can come at one cycle.
                if (!r.entries.empty() && e.cycle < r.entries.back().cycle)
                    entries.fail("board time runs backwards");
                r.entries.push_back(std::move(e));
            }
        } else if (kind == 'E') {
            r.end.cycles = c.get<std::uint64_t>();
            r.end.instructions = c.get<std::uint64_t>();
            r.end.port_bytes = c.get<std::uint64_t>();
            r.end.port_hash = c.get<std::uint64_t>();
            r.end.reason = as_text(c.bytes());
            ended = true;
        } else {
            c.fail("a chunk of unknown kind");
        }
        at += 5 + length + 8;
    }
    // Also reached by a bare header with no chunks. Entries are optional, but the end is not.
    if (!ended) throw Error("the record is truncated (it has no end)");
    return r;
}

Record read(const std::filesystem::path& path, std::uint64_t flash_hash)
{
    try {
        return parse(sim::snapshot::read_file(path), flash_hash);
    } catch (const sim::SnapshotError& e) {
        // An error thrown from this handler does not enter the one below, so the path is added
        // only to what parse reports.
        throw Error(e.what());
    } catch (const Error& e) {
        throw Error(path.string() + ": " + e.what());
    }
}

} // namespace sim::desk::record
