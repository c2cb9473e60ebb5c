// The envelope of snapshot and record files: a magic word naming the kind, the format
// version, the hash of the flash contents the state belongs to, the payload's length, the
// payload and a checksum over all of it. A file is taken whole or refused with one line that
// says why; loading puts the state back as it was when a file turns out bad part way.
#pragma once

#include "sim/core/archive.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::snapshot {

struct Kind {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::string_view what; // "snapshot", "record": for messages
};
inline constexpr Kind kSnapshot{{'K', 'O', 'R', 'V', 'S', 'N', 'A', 'P'}, 3, "snapshot"};

constexpr std::size_t kHeaderBytes = 8 + 4 + 8 + 8;
constexpr std::size_t kMaxFileBytes = 256u << 20; // more is no file of ours

using Describe = std::function<void(Archive&)>;

// The whole file for `payload`, or for what `describe` saves (built in place).
std::vector<std::uint8_t> seal(const Kind& kind, std::span<const std::uint8_t> payload,
                               std::uint64_t flash_hash);
std::vector<std::uint8_t> seal(const Kind& kind, const Describe& describe,
                               std::uint64_t flash_hash);
// The payload of `file`, or SnapshotError: not this kind, another version, damaged,
// truncated, or taken with another image (`flash_hash`).
std::span<const std::uint8_t> unseal(const Kind& kind, std::span<const std::uint8_t> file,
                                     std::uint64_t flash_hash);

// Whole files: written beside the target and renamed over it, so a reader never finds half of
// one; read with a bound. Both throw SnapshotError naming the path.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Loads `payload` through `describe`, which must use all of it; if anything is wrong the
// state saved just before (into `backup`, whose room is kept for the next time) is loaded
// again and the error passed on.
void load(std::span<const std::uint8_t> payload, const Describe& describe,
          std::vector<std::uint8_t>& backup);

} // namespace sim::snapshot
