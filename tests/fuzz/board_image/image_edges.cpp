// Built without sanitizers and coverage (see CMakeLists.txt): it runs for every branch the
// emulated core takes, and instrumented it cost as much as the core's own work.
#include "image_edges.h"

#include <bit>
#include <cstring>

namespace boardfuzz {

// Sites from a sweep of flash, instruction by instruction, starting again at every symbol and
// skipping sized objects (tables, literal pools between functions decode as anything).
ImageEdges::ImageEdges(const sim::ElfImage& image, const sim::Executor& core,
                       std::span<std::uint8_t> map)
    : core_(core), map_(map)
{
    std::uint32_t end = 0;
    for (const auto& s : image.segments())
        if (s.executable && s.address < sim::Executor::kFlashSize)
            end = std::max(
                end, std::min<std::uint32_t>(s.address + static_cast<std::uint32_t>(s.bytes.size()),
                                             sim::Executor::kFlashSize));
    site_.assign(end / 2, kNone);
    enum : std::uint8_t { kCode, kStart, kData };
    std::vector<std::uint8_t> mark(end / 2 + 2, kCode);
    for (const auto& [address, symbol] : image.by_address()) {
        if (address >= end) continue;
        const bool data = !symbol.function && symbol.size != 0;
        for (std::uint32_t at = address; data && at < std::min(end, address + symbol.size); at += 2)
            mark[at / 2] = kData;
        if (!data) mark[address / 2] = kStart;
    }
    auto half = [&](std::uint32_t at) -> std::uint16_t {
        std::uint16_t v = 0;
        core.read_memory(at, &v, 2);
        return v;
    };
    std::size_t next = kHashed + 2 * kExceptions;
    for (std::uint32_t at = 0; at + 2 <= end;) {
        if (mark[at / 2] == kData) {
            at += 2;
            continue;
        }
        const std::uint16_t first = half(at);
        const auto i = sim::thumb::decode(first, half(at + 2));
        if ((i.kind & sim::thumb::CondBranch) != 0) {
            site_[at / 2] = static_cast<std::uint32_t>(next) | kCond;
            next += 2;
        } else if (((i.kind & sim::thumb::Call) != 0 && i.size == 4) || (first >> 11) == 0x1C) {
            site_[at / 2] = static_cast<std::uint32_t>(next++); // BL, B
        }
        // BX, BLX, POP {pc} and writes to PC count in the hashed block by their target.
        at += i.size == 4 && mark[at / 2 + 1] != kCode ? 2 : i.size;
    }
    slots_ = next;
    for (unsigned n = 0; n < kExceptions; ++n) {
        std::uint32_t v = 0;
        core.read_memory(4 * (n % 48), &v, 4);
        handler_[n] = v & ~1u;
    }
    restart();
}

void ImageEdges::restart()
{
    level_ = static_cast<unsigned>(core_.active_exception()) % kExceptions;
}

void ImageEdges::branch(std::uint32_t pc, bool taken)
{
    const std::uint32_t site = pc / 2 < site_.size() ? site_[pc / 2] : kNone;
    if ((site & kCond) != 0)
        bump((site & kSlot) + (taken ? 1 : 0));
    else
        bump(hashed(pc, taken ? 1 : 0));
}

void ImageEdges::edge(std::uint32_t from, std::uint32_t to)
{
    const unsigned level = static_cast<unsigned>(core_.active_exception()) % kExceptions;
    if (level != level_) {
        // Entered: the handler's own counter; returned: the one of the level left.
        const bool entered = level != 0 && to == handler_[level];
        bump(kHashed + (entered ? level : kExceptions + level_));
        level_ = level;
        return;
    }
    const std::uint32_t site = from / 2 < site_.size() ? site_[from / 2] : kNone;
    if ((site & kCond) != 0) return; // counted by branch()
    bump(site != kNone ? site : hashed(from, to));
}

void ImageEdges::tally()
{
    // Eight counters at a time: the top bit of each byte that is not zero, the new ones of
    // them counted and kept.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        std::uint64_t word;
        std::memcpy(&word, map_.data() + 8 * i, sizeof word);
        const std::uint64_t fresh = (((word & kLow7) + kLow7) | word) & ~kLow7 & ~seen_[i];
        reached_ += static_cast<std::size_t>(std::popcount(fresh));
        seen_[i] |= fresh;
    }
}

std::size_t ImageEdges::hashed(std::uint32_t from, std::uint32_t to)
{
    const std::uint32_t h = (from >> 1) * 0x9E3779B1u ^ (to >> 1) * 0x85EBCA77u;
    return (h ^ h >> 15) % kHashed;
}

inline void ImageEdges::bump(std::size_t slot)
{
    std::uint8_t& c = map_[slot < map_.size() ? slot : kHashed + slot % (map_.size() - kHashed)];
    c = static_cast<std::uint8_t>(c == 0xFF ? 0xFF : c + 1);
}

} // namespace boardfuzz
