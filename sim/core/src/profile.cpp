/*
 * Charges cycles and instructions to functions, source lines and call edges as blocks of code run.
 * Callers pass running totals; charge() takes the difference from the last ones and gives it to
 * the function and block that were current, so it must run before either changes. A call is a
 * block ending in a call instruction and followed by a jump, a return is a block starting right
 * behind that instruction, and open calls wait on a stack. Exceptions use the same stack and put
 * the interrupted state back when they return. The reports read what has been charged so far.
 */
#include "sim/core/profile.h"

#include "sim/core/thumb.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace sim {
namespace {

constexpr std::uint32_t kFlashSize = Executor::kFlashSize;
constexpr std::size_t kMaxDepth = 256; // deeper stacks lose their oldest frames

// Site 0x104 calling function 3 gives 0x0000010400000003. The reports take the callee from the
// lower half and the site from the upper one.
std::uint64_t key(std::uint32_t site, int callee)
{
    return std::uint64_t{site} << 32 | static_cast<std::uint32_t>(callee);
}

} // namespace

// Flash not covered by a segment reads as 0xFF. An empty line table is treated like none, so
// lines_ is either null or has entries.
Profile::Profile(const ElfImage& image, const LineTable* lines)
    : by_halfword_(kFlashSize / 2, -1), flash_(kFlashSize, 0xFF), ends_call_(kFlashSize / 2, 0),
      lines_(lines != nullptr && !lines->empty() ? lines : nullptr), at_(kFlashSize / 2)
{
    for (const auto& segment : image.segments()) {
        if (segment.address < kFlashSize && !segment.bytes.empty()) {
            const std::size_t n =
                std::min<std::size_t>(segment.bytes.size(), kFlashSize - segment.address);
            std::memcpy(flash_.data() + segment.address, segment.bytes.data(), n);
        }
    }
    // Each function covers its size, a label of hand-written code up to the next symbol.
    const auto& symbols = image.by_address();
    for (auto it = symbols.begin(); it != symbols.end(); ++it) {
        const auto& s = it->second;
        const std::uint32_t start = it->first;
        if (start >= kFlashSize || (!s.function && s.size > 0)) continue; // data
        // A label at 0x100 with the next symbol at 0x140 covers 0x100 to 0x13F; the last one runs
        // to the end of flash.
        std::uint32_t end = s.size > 0 ? start + s.size : kFlashSize;
        if (s.size == 0 && std::next(it) != symbols.end()) end = std::next(it)->first;
        end = std::min(end, kFlashSize);
        const int index = static_cast<int>(names_.size());
        names_.push_back(s.name);
        for (std::uint32_t a = start; a < end; a += 2) {
            // A symbol with a size takes its halfwords even from an earlier label. A label fills
            // only those still free, so it cannot hide the function it stands in.
            if (by_halfword_[a / 2] < 0 || s.size > 0) by_halfword_[a / 2] = index;
        }
    }
    // Two rows that are no symbols: one for code that no function covers, one as the caller of
    // handlers. The accounts are sized after them because they share the index of names_.
    outside_ = static_cast<int>(names_.size());
    names_.push_back("(outside the image's functions)");
    exceptions_ = static_cast<int>(names_.size());
    names_.push_back("(exceptions)");
    self_.resize(names_.size());
    unplaced_.resize(names_.size());
    // Each halfword read as the start of an instruction: its size and estimated cycles, so
    // that a block's cost is spread without decoding it again each time it runs.
    if (lines_ != nullptr) {
        shape_.resize(kFlashSize / 2);
        for (std::uint32_t a = 0; a < kFlashSize; a += 2) {
            const auto i = thumb::decode(halfword(a), halfword(a + 2));
            // A 4-byte instruction of 4 cycles gives 0x44. The estimate is capped at 15 to stay
            // out of the size's bits.
            shape_[a / 2] =
                static_cast<std::uint8_t>(i.size << 4 | std::min<unsigned>(i.cycles, 15));
        }
    }
    // Word 1 of the vector table is the reset handler, so cost before the first block goes to its
    // function. Bit 0 marks Thumb code and is not part of the address.
    std::uint32_t reset = 0;
    std::memcpy(&reset, flash_.data() + 4, 4);
    current_ = function_at(reset & ~1u);
}

// Reads as 0 past the end, so the decoder can ask for the halfword after the last one.
std::uint16_t Profile::halfword(std::uint32_t address) const
{
    std::uint16_t v = 0;
    if (address + 1 < kFlashSize) std::memcpy(&v, flash_.data() + address, 2);
    return v;
}

int Profile::function_at(std::uint32_t address) const
{
    if (address < kFlashSize && by_halfword_[address / 2] >= 0) return by_halfword_[address / 2];
    return outside_;
}

// The answer is kept per start address as size << 1 | call: a 6-byte block ending in a call is
// stored as 13. 0 means nothing is known yet, and a block of another size at the same address is
// decoded anew. Blocks outside flash count as having no call.
bool Profile::ends_with_call(std::uint32_t address, std::uint32_t size)
{
    if (address >= kFlashSize) return false;
    std::uint16_t& known = ends_call_[address / 2];
    if ((known >> 1) == size && known != 0) return (known & 1) != 0;
    std::uint8_t kind = 0;
    for (std::uint32_t at = address; at < address + size;) {
        const auto i = thumb::decode(halfword(at), halfword(at + 2));
        kind = i.kind;
        at += i.size;
    }
    const bool call = (kind & thumb::Call) != 0;
    known = static_cast<std::uint16_t>(size << 1 | (call ? 1 : 0));
    return call;
}

LineTable::Position Profile::position(std::uint32_t address) const
{
    return lines_ ? lines_->at(address) : LineTable::Position{};
}

// The function's account gets the whole cost, and spread() places the same cost by address or in
// unplaced_.
void Profile::charge(const Cost& now)
{
    const Cost cost = now - last_;
    self_[static_cast<std::size_t>(current_)] += cost;
    spread(cost);
    last_ = now;
}

// A block's cost over its instructions: each its estimated cycles and one instruction, in
// order while they last; the last one takes what remains (a taken branch, waits).
void Profile::spread(const Cost& cost)
{
    if (cost.cycles == 0 && cost.instructions == 0) return;
    // Without lines to show, the function's account is all there is.
    if (lines_ == nullptr || block_size_ == 0 || block_ >= kFlashSize ||
        block_size_ > kFlashSize - block_) {
        unplaced_[static_cast<std::size_t>(current_)] += cost;
        return;
    }
    // With three 2-byte instructions estimated at 1 cycle each and a cost of 10 cycles and 3
    // instructions, the first two get 1 cycle each and the last gets 8, with one instruction
    // apiece.
    Cost left = cost;
    const std::uint32_t end = block_ + block_size_;
    for (std::uint32_t at = block_;;) {
        const std::uint8_t shape = shape_[at / 2]; // size in bytes << 4 | cycles
        const std::uint32_t next = at + (shape >> 4);
        Cost& here = at_[at / 2];
        // A size of 0 would never advance, so it ends the loop as well.
        if (next >= end || (shape >> 4) == 0) {
            here += left;
            return;
        }
        const Cost share{std::min<Cycles>(shape & 15, left.cycles),
                         std::min<std::uint64_t>(1, left.instructions)};
        here += share;
        left = left - share;
        at = next;
    }
}

// Called as a block starts, with the totals from before it runs. A BL at 0x100 ends its block at
// 0x104; if the next block starts at 0x200, a frame with return address 0x104 is opened for the
// function there, and the block that later starts at 0x104 closes it. A plain jump into another
// function only changes current_, so after a tail call the frame still closes at the first
// caller's return address.
void Profile::block(std::uint32_t address, std::uint32_t size, Cycles now,
                    std::uint64_t instructions)
{
    const Cost t{now, instructions};
    charge(t);
    // A return: the block starts where the innermost call left LR.
    if (!stack_.empty() && stack_.back().return_address == address) {
        close(stack_.back(), t, edges_, true);
        stack_.pop_back();
    }
    const int function = function_at(address);
    // A block at previous_end_ is the one behind the call, so there is no callee to open a frame
    // for.
    if (after_call_ && address != previous_end_) {
        if (stack_.size() >= kMaxDepth) stack_.erase(stack_.begin());
        Frame f;
        f.caller = current_;
        f.callee = function;
        f.return_address = previous_end_;
        f.start = t;
        f.exceptions_at_start = exception_time_;
        stack_.push_back(f);
    }
    current_ = function;
    after_call_ = ends_with_call(address, size);
    previous_end_ = address + size;
    block_ = address;
    block_size_ = size;
}

void Profile::exception_entered(unsigned number, Cycles now, std::uint64_t instructions)
{
    const Cost t{now, instructions};
    charge(t);
    std::uint32_t vector = 0;
    if (4 * number + 4 <= kFlashSize) std::memcpy(&vector, flash_.data() + 4 * number, 4);
    // return_address is left at its default: 0 there marks an exception's frame for close() and
    // exception_returned().
    Frame f;
    f.caller = exceptions_;
    f.callee = function_at(vector & ~1u);
    f.start = t;
    f.interrupted = current_;
    // The exception may come between a call instruction and its callee's first block. With these
    // two put back, that block still opens its frame.
    f.interrupted_call = after_call_;
    f.interrupted_end = previous_end_;
    if (stack_.size() >= kMaxDepth) stack_.erase(stack_.begin());
    stack_.push_back(f);
    current_ = f.callee;
    // Otherwise the handler's first block would pass for a callee of the interrupted code.
    after_call_ = false;
    block_ = vector & ~1u; // the entry's cost goes to the handler's first instruction
    block_size_ = 2;
}

// Closes the frames down to and including the nearest exception, then goes back to what it
// interrupted. With an empty stack there is nothing to go back to, and current_ stays until the
// next block.
void Profile::exception_returned(Cycles now, std::uint64_t instructions)
{
    const Cost t{now, instructions};
    charge(t);
    while (!stack_.empty() && stack_.back().return_address != 0) {
        close(stack_.back(), t, edges_, true); // calls the handler left unfinished
        stack_.pop_back();
    }
    if (stack_.empty()) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    close(f, t, edges_, true);
    exception_time_ += t - f.start;
    current_ = f.interrupted;
    after_call_ = f.interrupted_call;
    previous_end_ = f.interrupted_end;
    // The place where the interrupted block goes on is not recorded, so the cost up to the next
    // block is kept for the function without an address.
    block_size_ = 0;
}

// Open calls are closed at last_, which then jumps to the new totals. The gap between the two is
// charged to nobody, and the new totals may even be lower.
void Profile::resume(std::uint32_t pc, Cycles now, std::uint64_t instructions)
{
    for (const Frame& f : stack_)
        close(f, last_, edges_, true); // the calls open when it stopped, up to then
    stack_.clear();
    last_ = Cost{now, instructions};
    current_ = function_at(pc & ~1u);
    after_call_ = false;
    previous_end_ = 0;
    block_size_ = 0;
}

// Calls with the same return address and callee share an edge; kNoSite replaces the site for
// exceptions. A call open for 50 cycles with one 20-cycle handler inside is entered with 30, and
// the handler's own edge gets the 20.
void Profile::close(const Frame& f, const Cost& now, Edges& edges, bool count) const
{
    Edge& e = edges[key(f.return_address != 0 ? f.return_address : kNoSite, f.callee)];
    e.caller = f.caller;
    e.calls += count ? 1 : 0;
    Cost spent = now - f.start;
    if (f.return_address != 0) spent = spent - (exception_time_ - f.exceptions_at_start);
    e.cost += spent;
}

// Needed before a report that is to include the block still running, as its cost is otherwise
// charged only at the next event.
void Profile::settle(Cycles now, std::uint64_t instructions)
{
    charge(Cost{now, instructions});
}

Profile::Edges Profile::all_edges() const
{
    // A copy, so that a report leaves edges_ alone and a call still open is not entered twice when
    // it closes.
    Edges edges = edges_;
    // Calls still open (main never returns) count as made once, up to now.
    for (const Frame& f : stack_)
        close(f, last_, edges, true);
    return edges;
}

// The stack stays, since execution goes on inside those calls. Their starts move up to last_, so
// that cost from before the clearing does not come back when they close.
void Profile::clear()
{
    std::fill(self_.begin(), self_.end(), Cost{});
    std::fill(at_.begin(), at_.end(), Cost{});
    std::fill(unplaced_.begin(), unplaced_.end(), Cost{});
    edges_.clear();
    for (Frame& f : stack_) {
        f.start = last_;
        f.exceptions_at_start = exception_time_;
    }
}

Profile::Cost Profile::total() const
{
    Cost sum;
    for (const Cost& c : self_)
        sum += c;
    return sum;
}

// Inclusive cost is the function's own plus that of the edges leaving it. An edge from a function
// to itself is left out because that cost is already counted.
std::vector<Profile::Function> Profile::functions() const
{
    std::vector<Function> out;
    std::vector<Cost> calls(names_.size());
    for (const auto& [k, e] : all_edges()) {
        const auto caller = static_cast<std::size_t>(e.caller);
        if (caller != static_cast<std::size_t>(k & 0xFFFFFFFF)) calls[caller] += e.cost;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        Cost inclusive = self_[i];
        inclusive += calls[i];
        if (inclusive.cycles == 0 && inclusive.instructions == 0) continue;
        out.push_back(Function{names_[i], self_[i], inclusive});
    }
    std::stable_sort(out.begin(), out.end(), [](const Function& a, const Function& b) {
        return a.self.cycles > b.self.cycles;
    });
    return out;
}

void Profile::write_callgrind(std::ostream& out, const std::string& command) const
{
    const Cost sum = total();
    out << "# callgrind format\nversion: 1\ncreator: korvana-sim\n";
    out << "cmd: " << command << "\npositions: line\nevents: Cycles Instructions\n";
    out << "summary: " << sum.cycles << ' ' << sum.instructions << "\n\n";

    // Names are written in full once, then by number; file -1 is the unknown one.
    const std::vector<std::string> no_files;
    const auto& files = lines_ ? lines_->files() : no_files;
    std::vector<bool> file_named(files.size() + 1, false), named(names_.size(), false);
    // This and name() remember what they have named, so call them only where the text is printed;
    // a dropped result would leave a number without its name. File -1 becomes number 1, file 0
    // number 2.
    auto file = [&](int f) {
        const auto n = static_cast<std::size_t>(f + 1);
        if (file_named[n]) return "(" + std::to_string(n + 1) + ")";
        file_named[n] = true;
        return "(" + std::to_string(n + 1) + ") " + (f < 0 ? "???" : files[n - 1]);
    };
    auto name = [&](int i) {
        const auto n = static_cast<std::size_t>(i);
        if (named[n]) return "(" + std::to_string(i + 1) + ")";
        named[n] = true;
        return "(" + std::to_string(i + 1) + ") " + names_[n];
    };

    // Per function: its first address (for its file) and its cost by position.
    std::vector<std::uint32_t> start(names_.size(), kFlashSize);
    std::vector<std::map<std::pair<int, unsigned>, Cost>> by_line(names_.size());
    for (std::uint32_t h = 0; h < kFlashSize / 2; ++h) {
        const int f = by_halfword_[h];
        if (f < 0) continue;
        const auto n = static_cast<std::size_t>(f);
        start[n] = std::min(start[n], 2 * h);
        const Cost& c = at_[h];
        if (c.cycles == 0 && c.instructions == 0) continue;
        const auto p = position(2 * h);
        // Sorted by file, then line, so that a file's lines stand together.
        by_line[n][{p.file, p.line}] += c;
    }
    std::vector<std::vector<std::pair<std::uint64_t, Edge>>> calls(names_.size());
    for (const auto& [k, e] : all_edges())
        calls[static_cast<std::size_t>(e.caller)].emplace_back(k, e);

    for (std::size_t i = 0; i < names_.size(); ++i) {
        auto& lines = by_line[i];
        if (unplaced_[i].cycles != 0 || unplaced_[i].instructions != 0)
            lines[{lines.empty() ? position(start[i]).file : lines.begin()->first.first, 0}] +=
                unplaced_[i];
        if (lines.empty() && calls[i].empty()) continue;
        // start is still kFlashSize for a row without code, which gets the unknown file.
        int current = start[i] < kFlashSize ? position(start[i]).file : -1;
        out << "fl=" << file(current) << "\nfn=" << name(static_cast<int>(i)) << "\n";
        auto in_file = [&](int f) {
            if (f != current) out << "fi=" << file(f) << "\n";
            current = f;
        };
        for (const auto& [where, c] : lines) {
            in_file(where.first);
            out << where.second << ' ' << c.cycles << ' ' << c.instructions << "\n";
        }
        // Orders by call site, then callee, as the site is the key's upper half.
        std::sort(calls[i].begin(), calls[i].end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [k, e] : calls[i]) {
            // For return address 0x104, site - 2 is 0x102: the second half of a BL at 0x100, or a
            // BLX itself. Exceptions have no site and get the default position.
            const auto site = static_cast<std::uint32_t>(k >> 32);
            const int callee = static_cast<int>(k & 0xFFFFFFFF);
            // The call instruction ends at the return address (BL is 4 bytes, BLX 2).
            const auto at =
                site != kNoSite && site >= 2 ? position(site - 2) : LineTable::Position{};
            const auto callee_start = start[static_cast<std::size_t>(callee)];
            const auto target =
                callee_start < kFlashSize ? position(callee_start) : LineTable::Position{};
            in_file(at.file);
            out << "cfi=" << file(target.file) << "\ncfn=" << name(callee) << "\ncalls=" << e.calls
                << ' ' << target.line << "\n";
            // In this format the line after calls= holds the calling line and the inclusive cost
            // of those calls.
            out << at.line << ' ' << e.cost.cycles << ' ' << e.cost.instructions << "\n";
        }
        out << "\n";
    }
    out << "totals: " << sum.cycles << ' ' << sum.instructions << "\n";
}

} // namespace sim
