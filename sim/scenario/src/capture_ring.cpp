/*
 * Holds a pcap stream of the cable's packets in an anonymous memory file and cuts it down to the
 * recent past. Packets between host and device pass through the CapturePort, whose PcapWriter
 * writes to that file. recent() picks the records from a given time on, and both trim(), which
 * rewrites the memory file, and save(), which writes a file on disk, use its result.
 */
#include "capture_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim::scenario {

namespace {

constexpr std::size_t kFileHeader = 24, kRecordHeader = 16;
constexpr off_t kTrimAt = 2 << 20; // bytes held before old packets are dropped

// Reads little-endian whatever the machine: 01 02 00 00 gives 513. The cast keeps a top byte of
// 0x80 or more from overflowing a signed int.
std::uint32_t get32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// The seek leaves the file position at the end and pread() does not move it, so writing can go on
// there. A short read shortens the result.
std::vector<std::uint8_t> read_all(int fd)
{
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

CaptureRing::CaptureRing(usb::Port& device, const Machine& clock)
    : fd_(::memfd_create("korvana-capture", MFD_CLOEXEC))
{
    if (!fd_)
        throw std::runtime_error(std::string("cannot hold a capture: ") + std::strerror(errno));
    writer_ = std::make_unique<usb::PcapWriter>(fd_.get());
    port_ = std::make_unique<usb::CapturePort>(device, clock, *writer_, /*start_of_frames=*/false);
}

CaptureRing::~CaptureRing() = default;

std::vector<std::uint8_t> CaptureRing::recent(std::uint64_t from_ns) const
{
    const auto all = read_all(fd_.get());
    if (all.size() < kFileHeader) return all;
    std::vector<std::uint8_t> kept(all.begin(), all.begin() + kFileHeader);
    for (std::size_t at = kFileHeader; at + kRecordHeader <= all.size();) {
        // Widened before multiplying, since 32 bits of nanoseconds hold little more than 4 s.
        const std::uint64_t ns =
            std::uint64_t{get32(&all[at])} * 1'000'000'000u + get32(&all[at + 4]);
        const std::size_t length = get32(&all[at + 8]);
        const std::size_t end = at + kRecordHeader + length;
        // A record that is cut short ends the walk and is left out.
        if (end > all.size()) break;
        if (ns >= from_ns)
            kept.insert(kept.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(end));
        // A 10-byte packet at 24 puts the next record at 50.
        at = end;
    }
    return kept;
}

void CaptureRing::trim(std::uint64_t now_ns, std::uint64_t keep_ns)
{
    if (::lseek(fd_.get(), 0, SEEK_END) < kTrimAt) return;
    // Read before the file is emptied; early in a run the start is 0 rather than a wrapped
    // subtraction.
    const auto kept = recent(now_ns > keep_ns ? now_ns - keep_ns : 0);
    // Truncating does not move the file position; without the seek the rewrite would start behind
    // a gap of zeros.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return;
    std::size_t done = 0;
    while (done < kept.size()) {
        const ssize_t put = ::write(fd_.get(), kept.data() + done, kept.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
}

void CaptureRing::save(const std::filesystem::path& path, std::uint64_t now_ns,
                       std::uint64_t keep_ns) const
{
    const auto kept = recent(now_ns > keep_ns ? now_ns - keep_ns : 0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(kept.data()),
              static_cast<std::streamsize>(kept.size()));
    // Also catches a file that could not be opened, as the stream has been in a failed state since
    // then.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace sim::scenario
