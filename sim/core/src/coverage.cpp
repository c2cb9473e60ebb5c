/*
 * Counts how often each flash instruction ran and which way conditional branches went, and writes
 * the result as an lcov trace. Execution arrives as changes of flow: edge() closes the straight
 * run that began at `from_` and opens the next one at its target, while settle() counts the part
 * of a run still open. Runs are stored as differences in `starts_`, so recording one costs two
 * updates and reading a count takes a running sum. Call settle() before reading or merging, or the
 * open run is left out.
 */
#include "sim/core/coverage.h"

#include "sim/core/thumb.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace sim {

// Flash not covered by a segment reads as 0xFFFF. `starts_` has one element more than there are
// halfwords, because a run that ends on the last one puts its decrement just past it.
Coverage::Coverage(const ElfImage& image, const LineTable& lines)
    : image_(image), lines_(lines), flash_(kFlashSize / 2, 0xFFFF), starts_(kFlashSize / 2 + 1, 0),
      outcomes_(kFlashSize / 2), handlers_(kFlashSize / 2, false)
{
    for (const auto& segment : image.segments()) {
        if (segment.address >= kFlashSize || segment.bytes.empty()) continue;
        const std::size_t n =
            std::min<std::size_t>(segment.bytes.size(), kFlashSize - segment.address) & ~1u;
        std::memcpy(reinterpret_cast<std::uint8_t*>(flash_.data()) + (segment.address & ~1u),
                    segment.bytes.data(), n);
    }
    // Word 1 of the vector table is the reset handler, where the first run starts; bit 0 only
    // marks Thumb code and is cleared.
    std::uint32_t reset = 0;
    std::memcpy(&reset, flash_.data() + 2, 4);
    from_ = reset & ~1u;
    // Handlers from vector 2 on are marked so that edge() can tell an exception entry from a
    // branch. A vector left at 0xFFFFFFFF points outside flash and is skipped.
    for (unsigned n = 2; n < kVectors; ++n) {
        const std::uint32_t handler =
            (flash_[2 * n] | std::uint32_t{flash_[2 * n + 1]} << 16) & ~1u;
        if (handler < kFlashSize) handlers_[handler / 2] = true;
    }
}

// `last` is the address of the last instruction, not the end of it. ran(0x100, 0x106) adds 1 at
// halfword 0x80 and takes it off at 0x84, so the running sum is one higher for 0x80 to 0x83.
void Coverage::ran(std::uint32_t first, std::uint32_t last)
{
    if (first > last || last >= kFlashSize) return; // code outside flash, or not a straight run
    ++starts_[first / 2];
    --starts_[last / 2 + 1];
}

void Coverage::branch(std::uint32_t pc, bool taken)
{
    if (pc < kFlashSize) ++outcomes_[pc / 2][taken ? 0 : 1];
}

void Coverage::edge(std::uint32_t from, std::uint32_t to)
{
    from &= ~1u;
    to &= ~1u;
    // An exception entry names the instruction it interrupted, which has not run (it runs
    // after the return); a tail-chain names the return's BX or POP, which has. Handlers are
    // entered from nowhere else in the image.
    const bool entry =
        to < kFlashSize && handlers_[to / 2] && from + 2 < kFlashSize &&
        (thumb::decode(flash_[from / 2], flash_[from / 2 + 1]).kind & thumb::Branch) == 0;
    if (entry) {
        // Nothing is counted when the interrupted instruction is the first of its run, as none of
        // the run has executed yet.
        if (from > from_) ran(from_, from - 2);
    } else {
        ran(from_, from);
    }
    from_ = to;
}

// `pc` is the next instruction to run, so the count stops before it. Moving `from_` up to it keeps
// a later edge() from counting the same instructions twice.
void Coverage::settle(std::uint32_t pc)
{
    pc &= ~1u;
    if (pc > from_) ran(from_, pc - 2);
    from_ = pc;
}

// Differences add up element by element just as counts do. Both sides must come from the same
// image, since the entries are matched by flash address alone.
void Coverage::add(const Coverage& other)
{
    for (std::size_t h = 0; h < starts_.size(); ++h)
        starts_[h] += other.starts_[h];
    for (std::size_t h = 0; h < outcomes_.size(); ++h) {
        outcomes_[h][0] += other.outcomes_[h][0];
        outcomes_[h][1] += other.outcomes_[h][1];
    }
}

std::uint64_t Coverage::runs(std::uint32_t address) const
{
    if (address >= kFlashSize) return 0;
    std::int64_t sum = 0;
    for (std::uint32_t h = 0; h <= address / 2; ++h)
        sum += starts_[h];
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
}

std::array<std::uint64_t, 2> Coverage::outcomes(std::uint32_t address) const
{
    return address < kFlashSize ? outcomes_[address / 2] : std::array<std::uint64_t, 2>{};
}

void Coverage::write_lcov(std::ostream& out, const std::string& test) const
{
    // One pass sums up every count here, because runs() starts again from address 0 on each call.
    std::vector<std::uint64_t> runs(kFlashSize / 2);
    std::int64_t sum = 0;
    for (std::size_t h = 0; h < runs.size(); ++h) {
        sum += starts_[h];
        runs[h] = static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
    }
    struct Branch {
        std::uint32_t address;
        bool ran;
        std::array<std::uint64_t, 2> outcomes;
    };
    struct File {
        std::map<unsigned, std::uint64_t> lines; // every line with code: the most its code ran
        std::map<unsigned, std::vector<Branch>> branches;
        std::vector<std::pair<std::string, std::pair<unsigned, std::uint64_t>>> functions;
    };
    std::vector<File> files(lines_.files().size());
    // A line can own several pieces of code; it gets the highest count among them, so pieces that
    // ran 3 and 10 times give 10.
    for (const auto& s : lines_.statements()) {
        auto& count = files[static_cast<std::size_t>(s.position.file)].lines[s.position.line];
        count = std::max(count, runs[s.address / 2]);
    }
    for (std::uint32_t a = 0; a + 1 < kFlashSize;) {
        const auto i = thumb::decode(flash_[a / 2], a + 2 < kFlashSize ? flash_[a / 2 + 1] : 0);
        const auto at = lines_.at(a);
        if (at && lines_.is_code(a)) {
            auto& count = files[static_cast<std::size_t>(at.file)].lines[at.line];
            count = std::max(count, runs[a / 2]);
            if (i.kind & thumb::CondBranch)
                files[static_cast<std::size_t>(at.file)].branches[at.line].push_back(
                    {a, runs[a / 2] > 0, outcomes_[a / 2]});
        }
        // Code is stepped by instruction size, so that the second half of a 32-bit instruction is
        // not decoded as one of its own; data between code is stepped by halfword.
        a += lines_.is_code(a) ? i.size : 2u;
    }
    for (const auto& [address, symbol] : image_.by_address()) {
        if (!symbol.function || address >= kFlashSize) continue;
        const auto at = lines_.at(address);
        if (at)
            files[static_cast<std::size_t>(at.file)].functions.push_back(
                {symbol.name, {at.line, runs[address / 2]}});
    }

    for (std::size_t f = 0; f < files.size(); ++f) {
        const File& file = files[f];
        std::error_code error;
        // Sources that do not exist on this machine are left out; with the error code, a failed
        // look counts as missing instead of throwing.
        if (file.lines.empty() || !std::filesystem::exists(lines_.files()[f], error)) continue;
        out << "TN:" << test << "\nSF:" << lines_.files()[f] << "\n";
        std::size_t hit = 0;
        for (const auto& [name, where] : file.functions)
            out << "FN:" << where.first << ',' << name << "\n";
        for (const auto& [name, where] : file.functions) {
            out << "FNDA:" << where.second << ',' << name << "\n";
            hit += where.second > 0 ? 1 : 0;
        }
        out << "FNF:" << file.functions.size() << "\nFNH:" << hit << "\n";
        std::size_t branches = 0, taken = 0;
        for (const auto& [line, list] : file.branches) {
            for (std::size_t block = 0; block < list.size(); ++block) {
                const Branch& b = list[block];
                // Way 0 is taken, way 1 falls through. A branch that ran 5 times and was always
                // taken gives 5 and 0, so it adds two to BRF and one to BRH; a dash marks one that
                // never ran.
                for (unsigned way = 0; way < 2; ++way) {
                    out << "BRDA:" << line << ',' << block << ',' << way << ',';
                    if (b.ran)
                        out << b.outcomes[way];
                    else
                        out << '-';
                    out << "\n";
                    ++branches;
                    taken += b.outcomes[way] > 0 ? 1 : 0;
                }
            }
        }
        out << "BRF:" << branches << "\nBRH:" << taken << "\n";
        hit = 0;
        for (const auto& [line, count] : file.lines) {
            out << "DA:" << line << ',' << count << "\n";
            hit += count > 0 ? 1 : 0;
        }
        out << "LF:" << file.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
}

} // namespace sim
