#include "sim/core/profile.h"

#include "sim/core/thumb.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr std::uint32_t kFlashSize = Executor::kFlashSize;
constexpr std::size_t kMaxDepth = 256; // deeper stacks lose their oldest frames

std::uint64_t key(int caller, int callee)
{
    return std::uint64_t(static_cast<std::uint32_t>(caller)) << 32 |
           static_cast<std::uint32_t>(callee);
}

} // namespace

Profile::Profile(const ElfImage& image)
    : by_halfword_(kFlashSize / 2, -1), flash_(kFlashSize, 0xFF), ends_call_(kFlashSize / 2, 0)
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
        std::uint32_t end = s.size > 0 ? start + s.size : kFlashSize;
        if (s.size == 0 && std::next(it) != symbols.end()) end = std::next(it)->first;
        end = std::min(end, kFlashSize);
        const int index = static_cast<int>(names_.size());
        names_.push_back(s.name);
        for (std::uint32_t a = start; a < end; a += 2) {
            if (by_halfword_[a / 2] < 0 || s.size > 0) by_halfword_[a / 2] = index;
        }
    }
    outside_ = static_cast<int>(names_.size());
    names_.push_back("(outside the image's functions)");
    exceptions_ = static_cast<int>(names_.size());
    names_.push_back("(exceptions)");
    self_.resize(names_.size());
    std::uint32_t reset = 0;
    std::memcpy(&reset, flash_.data() + 4, 4);
    current_ = function_at(reset & ~1u);
}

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

void Profile::charge(const Cost& now)
{
    self_[static_cast<std::size_t>(current_)] += now - last_;
    last_ = now;
}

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
}

void Profile::exception_entered(unsigned number, Cycles now, std::uint64_t instructions)
{
    const Cost t{now, instructions};
    charge(t);
    std::uint32_t vector = 0;
    if (4 * number + 4 <= kFlashSize) std::memcpy(&vector, flash_.data() + 4 * number, 4);
    Frame f;
    f.caller = exceptions_;
    f.callee = function_at(vector & ~1u);
    f.start = t;
    f.interrupted = current_;
    f.interrupted_call = after_call_;
    f.interrupted_end = previous_end_;
    if (stack_.size() >= kMaxDepth) stack_.erase(stack_.begin());
    stack_.push_back(f);
    current_ = f.callee;
    after_call_ = false;
}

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
}

void Profile::close(const Frame& f, const Cost& now, std::unordered_map<std::uint64_t, Edge>& edges,
                    bool count) const
{
    Edge& e = edges[key(f.caller, f.callee)];
    e.calls += count ? 1 : 0;
    Cost spent = now - f.start;
    if (f.return_address != 0) spent = spent - (exception_time_ - f.exceptions_at_start);
    e.cost += spent;
}

void Profile::settle(Cycles now, std::uint64_t instructions)
{
    charge(Cost{now, instructions});
}

void Profile::clear()
{
    std::fill(self_.begin(), self_.end(), Cost{});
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

std::vector<Profile::Function> Profile::functions() const
{
    auto edges = edges_;
    for (const Frame& f : stack_)
        close(f, last_, edges, true);
    std::vector<Function> out;
    std::vector<Cost> calls(names_.size());
    for (const auto& [k, e] : edges) {
        const auto caller = static_cast<std::size_t>(k >> 32);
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
    auto edges = edges_;
    // Calls still open (main never returns) count as made once, up to now.
    for (const Frame& f : stack_)
        close(f, last_, edges, true);
    const Cost sum = total();
    out << "# callgrind format\nversion: 1\ncreator: korvana-sim\n";
    out << "cmd: " << command << "\npositions: line\nevents: Cycles Instructions\n";
    out << "summary: " << sum.cycles << ' ' << sum.instructions << "\n\n";
    out << "fl=(1) ???\n"; // no line table: every function is in one unknown file
    std::vector<std::vector<std::pair<int, Edge>>> calls(names_.size());
    for (const auto& [k, e] : edges) {
        calls[static_cast<std::size_t>(k >> 32)].emplace_back(static_cast<int>(k & 0xFFFFFFFF), e);
    }
    std::vector<bool> named(names_.size(), false);
    auto name = [&](int i) {
        const auto n = static_cast<std::size_t>(i);
        if (named[n]) return "(" + std::to_string(i + 1) + ")";
        named[n] = true;
        return "(" + std::to_string(i + 1) + ") " + names_[n];
    };
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (self_[i].cycles == 0 && self_[i].instructions == 0 && calls[i].empty()) continue;
        out << "fn=" << name(static_cast<int>(i)) << "\n";
        out << "0 " << self_[i].cycles << ' ' << self_[i].instructions << "\n";
        std::sort(calls[i].begin(), calls[i].end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [callee, e] : calls[i]) {
            out << "cfn=" << name(callee) << "\ncalls=" << e.calls << " 0\n";
            out << "0 " << e.cost.cycles << ' ' << e.cost.instructions << "\n";
        }
        out << "\n";
    }
    out << "totals: " << sum.cycles << ' ' << sum.instructions << "\n";
}

} // namespace sim
