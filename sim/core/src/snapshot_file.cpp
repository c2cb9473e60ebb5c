/*
 * Wraps saved state in a checked envelope, moves it to and from disk, and loads it with a way
 * back. seal() writes header, payload and checksum, and unseal() checks them in turn before it
 * returns the payload. load() feeds that payload to the same describe function that produced it,
 * since an Archive either saves or loads. Failures are reported as SnapshotError, each with its
 * own message.
 */
#include "sim/core/snapshot_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace sim::snapshot {

namespace {

// Copies the value's bytes in the machine's own order, as get() reads them, so T must be trivially
// copyable.
template <class T>
void put(std::vector<std::uint8_t>& out, T v)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t at)
{
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::string hex64(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace

namespace {

// Layout: magic at 0, version at 8, flash hash at 12, length at 20, payload from 28, checksum in
// the last 8 bytes. The offsets used in close_envelope() and unseal() depend on an 8-byte magic
// and a 4-byte version.
void open_envelope(std::vector<std::uint8_t>& out, const Kind& kind, std::uint64_t flash_hash)
{
    out.insert(out.end(), kind.magic.begin(), kind.magic.end());
    put(out, kind.version);
    put(out, flash_hash);
    put(out, std::uint64_t{0}); // the length, once known
}

void close_envelope(std::vector<std::uint8_t>& out)
{
    const std::uint64_t length = out.size() - kHeaderBytes;
    // Filled in before hashing, because the checksum covers the header too.
    std::memcpy(out.data() + 20, &length, sizeof length);
    put(out, hash64(out));
}

} // namespace

std::vector<std::uint8_t> seal(const Kind& kind, std::span<const std::uint8_t> payload,
                               std::uint64_t flash_hash)
{
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderBytes + payload.size() + 8);
    open_envelope(out, kind, flash_hash);
    out.insert(out.end(), payload.begin(), payload.end());
    close_envelope(out);
    return out;
}

std::vector<std::uint8_t> seal(const Kind& kind, const Describe& describe, std::uint64_t flash_hash)
{
    std::vector<std::uint8_t> out;
    // Only a starting size; the payload's length is not known until describe() has run, and the
    // vector grows if needed.
    out.reserve(256 * 1024);
    open_envelope(out, kind, flash_hash);
    Archive a = Archive::saver(out);
    describe(a);
    close_envelope(out);
    return out;
}

// The result points into file, which must outlive it. The version is checked before the length and
// checksum, so a file of another format version is reported as such and not as damaged.
std::span<const std::uint8_t> unseal(const Kind& kind, std::span<const std::uint8_t> file,
                                     std::uint64_t flash_hash)
{
    const std::string what(kind.what);
    if (file.size() < kind.magic.size() ||
        std::memcmp(file.data(), kind.magic.data(), kind.magic.size()) != 0) {
        throw SnapshotError("not a " + what + " file of this board");
    }
    // Also keeps the subtractions below from wrapping around.
    if (file.size() < kHeaderBytes + 8) {
        throw SnapshotError("the " + what + " file is truncated (" + std::to_string(file.size()) +
                            " bytes)");
    }
    const auto version = get<std::uint32_t>(file, 8);
    if (version != kind.version) {
        throw SnapshotError("the " + what + " file has format version " + std::to_string(version) +
                            "; this program reads version " + std::to_string(kind.version));
    }
    const auto length = get<std::uint64_t>(file, 20);
    // A payload of 100 bytes makes a file of 28 + 100 + 8 = 136 bytes.
    if (length != file.size() - kHeaderBytes - 8) {
        throw SnapshotError(
            "the " + what + " file is " +
            (length > file.size() - kHeaderBytes - 8 ? "truncated" : "longer than it says") + " (" +
            std::to_string(file.size()) + " bytes, " + std::to_string(length + kHeaderBytes + 8) +
            " expected)");
    }
    const auto stored = get<std::uint64_t>(file, file.size() - 8);
    if (stored != hash64(file.first(file.size() - 8))) {
        throw SnapshotError("the " + what + " file is damaged (its checksum does not match)");
    }
    const auto image = get<std::uint64_t>(file, 12);
    if (image != flash_hash) {
        throw SnapshotError("the " + what + " file was taken with another firmware image (flash " +
                            hex64(image) + ", this image " + hex64(flash_hash) + ")");
    }
    return file.subspan(kHeaderBytes, static_cast<std::size_t>(length));
}

// Writes beside the target and renames at the end, so a failed write leaves an existing file as it
// was.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::filesystem::path temporary = path;
    temporary += ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a full disk may show only here; the stream is tested
        // afterwards.
        out.close();
        if (!out) {
            const std::string why = std::strerror(errno);
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw SnapshotError("cannot write " + path.string() + ": " + why);
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw SnapshotError("cannot write " + path.string() + ": " + error.message());
    }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw SnapshotError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    // The last read is usually short and sets the fail state, yet its bytes count: 70000 bytes
    // arrive as 65536 and 4464. The next read gets nothing and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        // Checked per chunk, so an oversized file is given up early instead of being read whole.
        if (bytes.size() > kMaxFileBytes) {
            throw SnapshotError(path.string() + " is larger than any file of ours");
        }
    }
    if (in.bad()) {
        throw SnapshotError("cannot read " + path.string());
    }
    return bytes;
}

// The present state is saved into backup before anything is loaded. If loading throws halfway,
// that state is loaded back and the exception passed on; after a success, backup still holds the
// state from before.
void load(std::span<const std::uint8_t> payload, const Describe& describe,
          std::vector<std::uint8_t>& backup)
{
    backup.clear();
    Archive saver = Archive::saver(backup);
    describe(saver);
    try {
        Archive a = Archive::loader(payload);
        describe(a);
        // Bytes left over mean that payload and describe() disagree on the layout, which counts as
        // a failure even though the reads succeeded.
        if (a.left() != 0) {
            a.fail(std::to_string(a.left()) + " bytes are left over");
        }
    } catch (...) {
        Archive back = Archive::loader(backup);
        describe(back);
        throw;
    }
}

} // namespace sim::snapshot
