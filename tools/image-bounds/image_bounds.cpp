/*
 * Computes from an ELF image's machine code how deep the stack can grow, how many cycles its
 * handlers and timed runs take and how late they may end, then compares that with the limits.
 * read_notes() collects the facts the code states about itself, such as loop bounds, deadlines and
 * request intervals, from a section of the file. analyse() starts from the vector table, derives
 * priorities and enabled interrupts from the stores it finds, and fills a Report. Response times
 * come after the loop over the handlers, because each depends on the cost of the others. What
 * cannot be shown ends in an Unprovable exception rather than a guess. The Report then lists its
 * violations and prints itself.
 */
#include "image_bounds.h"

#include "timing.h"

#include <algorithm>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <array>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>

namespace bounds {
namespace {

constexpr std::uint32_t kIser = 0xE000E100;
// One byte for each interrupt, four to a word: the 32 bytes from kIprFirst to kIprLast cover
// interrupts 0 to 31.
constexpr std::uint32_t kIprFirst = 0xE000E400, kIprLast = 0xE000E41F;
constexpr std::uint32_t kShprFirst = 0xE000ED18, kShprLast = 0xE000ED23;
// 16 slots of the core followed by 32 interrupts, so slot 16 + n belongs to interrupt n, which is
// bit n of the enable word. The arithmetic with 16 in analyse() rests on this.
constexpr unsigned kVectors = 48;
constexpr std::uint32_t kSram = 0x1000;
constexpr std::uint32_t kUsbRam = 0x800;
// A response time past this has not converged: the requests ahead of it can take the whole core.
constexpr std::uint64_t kDiverged = 48'000'000;

// kUnbounded is a marker and not a duration, so it is turned into a word before it can be printed
// as a number.
std::string cycles_text(std::uint64_t c)
{
    return c == kUnbounded ? std::string("unbounded") : std::to_string(c);
}

// A C++ function's name as written in the source, without its parameters (the linker's own
// name if it is none).
std::string readable(const std::string& name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        return name;
    }
    // The demangler allocates its result with malloc, so it is copied here and released with free.
    std::string out(plain);
    std::free(plain);
    const std::string anonymous = "(anonymous namespace)::";
    // This has to come before the cut at the first '(' below: the marker itself starts with a
    // parenthesis, and a name such as "(anonymous namespace)::run()" would otherwise end up empty.
    // The search restarts after each removal because a name can hold the marker more than once.
    for (auto at = out.find(anonymous); at != std::string::npos; at = out.find(anonymous)) {
        out.erase(at, anonymous.size());
    }
    return out.substr(0, out.find('(')); // without its parameter list
}

// Each name of a path "a > b > c" readable.
std::string readable_path(const std::string& path)
{
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto at = path.find(" > ", from);
        // For the last name at is npos, and npos - from is still longer than what remains, so
        // substr takes everything to the end.
        out += readable(path.substr(from, at - from));
        if (at == std::string::npos) {
            return out;
        }
        out += " > ";
        from = at + 3;
    }
}

// Copies a T out of the file's bytes, or throws if it does not fit. Every access to ELF headers
// and note entries goes through here, so offsets taken from the file need no check of their own.
template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::size_t offset, const std::string& what)
{
    // Compared by subtraction, since offset + sizeof(T) could wrap for a huge offset and pass the
    // test. The first half keeps the subtraction from going below zero.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        throw std::runtime_error(what + ": truncated ELF file");
    }
    T v;
    // Copied rather than cast, as the offset need not be aligned for T.
    std::memcpy(&v, file.data() + offset, sizeof v);
    return v;
}

// The linker script's symbols are required: a missing one throws, so that no size is computed from
// a made-up zero.
std::uint32_t symbol_value(const sim::ElfImage& image, const char* name)
{
    const auto s = image.symbol(name);
    if (!s) {
        throw Unprovable(std::string("the image has no symbol ") + name);
    }
    return s->value;
}

} // namespace

// Walks the section headers, finds the sections named .korvana.bounds through the section name
// table and decodes their entries. An image without such a section gives an empty list, and
// several such sections are joined in file order. Malformed content throws std::runtime_error.
std::vector<Note> read_notes(const std::vector<std::uint8_t>& file, const std::string& what)
{
    const auto header = read_at<Elf32_Ehdr>(file, 0, what);
    // The header of the section that holds the section names; sh_name of every other section is an
    // offset into it.
    const auto names = read_at<Elf32_Shdr>(
        file, header.e_shoff + std::size_t{header.e_shstrndx} * header.e_shentsize, what);
    std::vector<Note> notes;
    for (unsigned k = 0; k < header.e_shnum; ++k) {
        const auto sh =
            read_at<Elf32_Shdr>(file, header.e_shoff + std::size_t{k} * header.e_shentsize, what);
        const std::size_t at = std::size_t{names.sh_offset} + sh.sh_name;
        // sizeof counts the terminating zero, so the comparison covers 16 bytes and a longer name
        // that merely starts the same way does not match.
        static constexpr char kName[] = ".korvana.bounds";
        if (at + sizeof kName > file.size() ||
            std::memcmp(file.data() + at, kName, sizeof kName) != 0) {
            continue;
        }
        if (sh.sh_size % 12 != 0) {
            throw std::runtime_error(what +
                                     ": .korvana.bounds is not a list of three-word entries");
        }
        // Each entry is kind, address and value, four bytes each: a section of 36 bytes gives
        // entries at 0, 12 and 24.
        for (std::size_t e = 0; e < sh.sh_size; e += 12) {
            const auto kind = read_at<std::uint32_t>(file, sh.sh_offset + e, what);
            const auto address = read_at<std::uint32_t>(file, sh.sh_offset + e + 4, what);
            const auto value = read_at<std::uint32_t>(file, sh.sh_offset + e + 8, what);
            // Checked before the cast to NoteKind below, so that no Note carries a kind outside
            // the enumeration. Entries with address 0 are checked too.
            if (kind < 1 || kind > 7) {
                throw std::runtime_error(what + ": unknown entry kind " + std::to_string(kind) +
                                         " in .korvana.bounds");
            }
            if (address != 0) { // 0: the code around it was dropped by the linker
                // Bit 0 of a code address only marks Thumb code. It is cleared so that notes
                // compare equal with the function starts used in analyse(), which have it cleared
                // as well: 0x1235 becomes 0x1234.
                notes.push_back(Note{static_cast<NoteKind>(kind), address & ~1u, value});
            }
        }
    }
    return notes;
}

// Builds the whole Report in one pass, in an order that matters: priorities and enabled interrupts
// first, then stack depth and cycles of each handler, and last the response times, which need all
// handlers. Throws Unprovable as soon as a bound cannot be justified.
Report analyse(const sim::ElfImage& image, const std::vector<Note>& notes)
{
    Program program(image);
    Report report;

    // Roots: the reset handler and every handler of the vector table.
    std::vector<std::uint32_t> roots;
    std::map<std::uint32_t, unsigned> vector_of;
    // Slot 0 holds the initial stack pointer and no handler, so the walk begins with the reset
    // vector in slot 1.
    for (unsigned v = 1; v < kVectors; ++v) {
        const auto w = program.word(v * 4);
        if (!w || *w == 0) {
            continue;
        }
        // A Cortex-M vector must have bit 0 set, as the core runs Thumb code only; the bit is then
        // cleared to get the function's address.
        if (!(*w & 1) || !program.is_function(*w)) {
            throw Unprovable("vector " + std::to_string(v) + " holds " + program.describe(*w) +
                             ", which is no Thumb function");
        }
        roots.push_back(*w & ~1u);
        vector_of.emplace(*w & ~1u, v); // the first slot a shared handler has
    }
    program.resolve(roots);

    // Priorities and the interrupts the code enables. The priorities are taken as the code
    // writes them (once, before it enables the interrupts): each a constant word.
    std::uint32_t enabled = 0;
    std::array<unsigned, 32> priority{}; // of each interrupt, 0 (highest) to 3
    for (const auto& s : program.stores()) {
        if (s.indexed) {
            // Only the 4 KB page is compared, because the index is unknown: a base of 0xE000E100
            // or 0xE000E400 both give 0xE000E000 and are refused, since the store might change an
            // enable bit or a priority. Indexed stores elsewhere have no effect on the analysis.
            if ((s.address & 0xFFFFF000u) == (kIser & 0xFFFFF000u)) {
                throw Unprovable("a store at an index the code computes into the system control "
                                 "space at " +
                                 program.describe(s.at));
            }
            continue;
        }
        if (s.address >= kShprFirst && s.address <= kShprLast) {
            throw Unprovable("a system handler's priority is set at " + program.describe(s.at) +
                             ": only interrupt priorities are followed");
        }
        if (s.address >= kIprFirst && s.address <= kIprLast) {
            if (s.value.kind != Value::Const || s.address % 4 != 0) {
                throw Unprovable("an interrupt priority that is not a constant word is set at " +
                                 program.describe(s.at));
            }
            for (unsigned k = 0; k < 4; ++k) {
                // The priority is the top two bits of each byte. For example 0xC0804000 written to
                // kIprFirst + 4 gives interrupts 4, 5, 6 and 7 the priorities 0, 1, 2 and 3.
                priority[(s.address - kIprFirst) + k] = (s.value.v >> (8 * k + 6)) & 3u;
            }
            report.priorities_set = true;
        }
        if (s.address == kIser) {
            if (s.value.kind != Value::Const) {
                throw Unprovable("an interrupt whose number is not a constant is enabled at " +
                                 program.describe(s.at));
            }
            // Writing ones to this register enables and writing zeros changes nothing, so the
            // stores add up instead of replacing one another.
            enabled |= s.value.v;
        }
    }
    for (unsigned irq = 0; irq < 32; ++irq) {
        if (enabled & (1u << irq)) {
            report.enabled_irqs.push_back(irq);
        }
    }

    // Stack: deepest point of each function, calls included.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> stack;
    // The functions on the current call chain. Meeting one of them again means recursion, for
    // which no depth can be given.
    std::set<std::uint32_t> active;
    // Returns the deepest stack use of a function in bytes with the call path that reaches it. It
    // is a std::function because the lambda calls itself; finished results are kept in stack, so a
    // function with many callers is walked once.
    std::function<std::pair<std::uint32_t, std::string>(std::uint32_t)> depth =
        [&](std::uint32_t a) -> std::pair<std::uint32_t, std::string> {
        if (const auto it = stack.find(a); it != stack.end()) {
            return it->second;
        }
        Function& f = program.function(a);
        if (!active.insert(a).second) {
            throw Unprovable("recursion through " + f.name);
        }
        std::uint32_t deepest = 0;
        std::string path = f.name;
        for (std::size_t b = 0; b < f.blocks.size(); ++b) {
            // sp is relative to the function's entry and goes negative as the stack grows: a push
            // of 16 bytes takes it from 0 to -16, which counts as 16 bytes deep.
            int sp = f.blocks[b].sp_in;
            for (const Insn& i : f.blocks[b].insns) {
                sp += i.sp_delta;
                deepest = std::max(deepest, static_cast<std::uint32_t>(-std::min(sp, 0)));
            }
            // Callees are entered at the block's last instruction, so that instruction's own
            // change to sp is taken back. With sp at -16 there and a callee needing 24 bytes, the
            // total is 40.
            int at_call = sp - f.blocks[b].last().sp_delta;
            for (std::uint32_t c : f.callees[b]) {
                const auto [d, p] = depth(c);
                const std::uint32_t total = static_cast<std::uint32_t>(-std::min(at_call, 0)) + d;
                // The path names a callee only when it goes deeper than the function does by
                // itself; on a tie the path found first stays.
                if (total > deepest) {
                    deepest = total;
                    path = f.name + " > " + p;
                }
            }
        }
        active.erase(a);
        return stack[a] = {deepest, path};
    };

    Timing timing(program, notes);
    auto function_holding = [&](std::uint32_t address) {
        const auto& symbols = image.by_address();
        // upper_bound gives the first symbol past the address, so stepping back starts at the one
        // at or before it. Symbols that are no functions, such as labels inside the code, are
        // passed over.
        auto it = symbols.upper_bound(address);
        while (it != symbols.begin()) {
            --it;
            if (it->second.function) {
                return it->first;
            }
        }
        throw Unprovable("a note at " + program.describe(address) + " is in no function");
    };
    const auto reset_vector = program.word(4);
    if (!reset_vector) {
        throw Unprovable("the image has no reset vector");
    }
    // The main stack is whatever the reset handler and all it calls can use; handlers are added on
    // top of it further down.
    std::tie(report.main_stack, report.main_stack_path) = depth(*reset_vector & ~1u);

    std::map<std::uint32_t, std::uint64_t> deadline, interval, per_interval;
    for (const Note& n : notes) {
        if (n.kind != NoteKind::Deadline && n.kind != NoteKind::Interval &&
            n.kind != NoteKind::PerInterval) {
            continue;
        }
        const std::uint32_t holder = function_holding(n.address);
        if (!vector_of.count(holder)) {
            throw Unprovable("a deadline note at " + program.describe(n.address) +
                             " is not inside an interrupt handler");
        }
        auto& into = n.kind == NoteKind::Deadline   ? deadline
                     : n.kind == NoteKind::Interval ? interval
                                                    : per_interval;
        // Keyed by the handler's start. If a handler has several notes of one kind, the last one
        // counts.
        into[holder] = n.value;
    }
    for (const auto& [holder, n] : per_interval) {
        // A count of zero would wrap in requests(), which subtracts one from it, and a count
        // without an interval has no window to refer to.
        if (!interval.count(holder) || n == 0) {
            throw Unprovable("the requests per interval of " + program.function(holder).name +
                             " are zero or stated without an interval");
        }
    }

    // A loop of a handler paced by time: the handler timed again with that loop bound to one
    // pass and to two gives its cost without the loop's further passes and what each adds.
    auto paced_loop = [&](std::uint32_t handler,
                          std::uint64_t full) -> std::optional<HandlerBound::PacedLoop> {
        std::optional<HandlerBound::PacedLoop> out;
        for (const Note& n : notes) {
            if (n.kind != NoteKind::PassInterval || function_holding(n.address) != handler) {
                continue;
            }
            // The interval becomes a divisor in interference(), hence no zero, and a HandlerBound
            // has room for one paced loop only.
            if (out || n.value == 0) {
                throw Unprovable("the pass interval at " + program.describe(n.address) +
                                 " is zero or not the only one of its handler");
            }
            // The two notes belong to the same loop when they carry the same address.
            const auto bound = std::find_if(notes.begin(), notes.end(), [&](const Note& b) {
                return b.kind == NoteKind::LoopBound && b.address == n.address;
            });
            if (bound == notes.end() || bound->value < 2) {
                throw Unprovable("the pass interval at " + program.describe(n.address) +
                                 " has no loop bound of two or more beside it");
            }
            // Works on a copy of the notes in which only this loop's bound differs, with a Timing
            // of its own, so the results already held in timing stay as they are.
            auto with_bound = [&](std::uint32_t passes) {
                std::vector<Note> changed = notes;
                for (Note& c : changed) {
                    if (c.kind == NoteKind::LoopBound && c.address == n.address) {
                        c.value = passes;
                    }
                }
                Timing t(program, changed, true);
                const auto w = t.function(handler);
                if (!w) {
                    throw Unprovable("the handler of " + program.describe(n.address) +
                                     " does not return with its loop cut short");
                }
                return *w;
            };
            const std::uint64_t once = with_bound(1), twice = with_bound(2);
            // Each pass costs the same at most, so the full bound is once plus the others.
            if (twice < once || once + (bound->value - 1) * (twice - once) < full) {
                throw Unprovable("the passes of the loop at " + program.describe(n.address) +
                                 " do not add up to its handler's bound");
            }
            // One pass is already in once, so the burst is the bound less one. With a bound of 10,
            // 300 cycles for one pass and 340 for two, this holds once 300, 40 a pass and a burst
            // of 9, which covers a full bound of up to 300 + 9 * 40 = 660.
            out = HandlerBound::PacedLoop{program.describe(n.address), once, twice - once, n.value,
                                          bound->value - 1u};
        }
        return out;
    };

    // Deepest handler of each priority level: a handler is preempted only by a higher level.
    std::array<std::uint32_t, 4> deepest_at{};
    std::array<std::string, 4> deepest_name{};
    for (const auto& [address, v] : vector_of) {
        // The reset handler is not an interrupting one: its depth is already the main stack.
        if (v == 1) {
            continue; // reset
        }
        HandlerBound h;
        h.exception = v;
        h.name = program.function(address).name;
        std::tie(h.stack, h.stack_path) = depth(address);
        const auto w = timing.function(address);
        // No cycle count means that the handler never returns. It is then left out of the nesting
        // and of the delays of others.
        h.stops = !w;
        // Exception 20 is interrupt 4. Slots below 16 have no enable bit here and are reported as
        // not enabled, with priority 0.
        h.enabled = v >= 16 && (enabled & (1u << (v - 16)));
        h.priority = v >= 16 ? priority[v - 16] : 0;
        if (w) {
            h.cycles = *w;
            h.cycle_path = timing.path(address);
            // The core pushes a frame of registers on entry, which comes on top of the handler's
            // own use. Handlers that are not enabled or never return do not count.
            if (h.enabled && h.stack + kExceptionFrameBytes > deepest_at[h.priority]) {
                deepest_at[h.priority] = h.stack + kExceptionFrameBytes;
                deepest_name[h.priority] = h.name;
            }
        }
        if (deadline.count(address)) {
            h.deadline = deadline[address];
        }
        if (interval.count(address)) {
            h.interval = interval[address];
        }
        if (per_interval.count(address)) {
            h.per_interval = per_interval[address];
        }
        if (w) {
            h.paced = paced_loop(address, *w);
        }
        report.handlers.push_back(std::move(h));
    }
    report.stack_bound = report.main_stack;
    // Handlers of one level cannot preempt each other, so each level adds its deepest one at most
    // once. With 200 bytes for main, 96 at level 3 and 64 at level 1 the bound is 360. The
    // condition decrements the unsigned level after testing it, so the body sees 3, 2, 1 and 0.
    for (unsigned level = 4; level-- > 0;) { // printed from the lowest level up
        if (!deepest_name[level].empty()) {
            report.stack_bound += deepest_at[level];
            report.stack_nesting.push_back(deepest_name[level]);
        }
    }
    report.masked = timing.masked();
    report.loop_bounds = timing.loop_bounds();

    // Response times. A handler of a higher level preempts, as often as its requests come; one
    // of the same level that is running, or a masked stretch, delays a request once, and then
    // the pending ones of that level with a lower exception number go first.
    auto cost = [](const HandlerBound& h) { return kEntryCycles + h.cycles + kReturnCycles; };
    auto runs = [&](const HandlerBound& h) {
        return !h.stops && h.exception >= 16 && (enabled & (1u << (h.exception - 16)));
    };
    std::uint64_t longest_masked = 0;
    for (const auto& m : report.masked) {
        longest_masked = std::max(longest_masked, m.cycles);
    }
    // Requests of j within a window: those that come an interval apart, and from each of them
    // to the next up to per_interval - 1 others (also before the window's first).
    auto requests = [](const HandlerBound& j, std::uint64_t window) {
        // The + 1 counts a request at the very start of the window. With an interval of 1000, a
        // window of 2500 and per_interval 3, spaced is 3 and the result 3 + 4 * 2 = 11; with
        // per_interval 1 it is just 3.
        const std::uint64_t spaced = window / *j.interval + 1;
        return spaced + (spaced + 1) * (j.per_interval - 1);
    };
    // Sums the cycles that handlers chosen by ahead can take within the window. It never shrinks
    // as the window grows, which the repeated rounds below rely on.
    auto interference = [&](std::uint64_t window, auto ahead) {
        std::uint64_t sum = 0;
        for (const auto& j : report.handlers) {
            if (!runs(j) || !ahead(j)) {
                continue;
            }
            // Without an interval the number of requests in a window has no limit, so no response
            // time could be given.
            if (!j.interval) {
                throw Unprovable(j.name +
                                 " can delay others but states no interval between its requests");
            }
            if (j.paced) {
                // Each request costs the handler with one pass; the further passes over all
                // requests come by their own interval, beside those already waiting.
                const auto& p = *j.paced;
                // For a window of 2500 with a pass each 500 cycles, a burst of 9 and 40 cycles a
                // pass, the second term is (5 + 9) * 40 = 560.
                sum += requests(j, window) * (kEntryCycles + p.once + kReturnCycles) +
                       (window / p.interval + p.burst) * p.per_pass;
            } else {
                sum += requests(j, window) * cost(j);
            }
        }
        return sum;
    };
    for (auto& h : report.handlers) {
        if (!h.deadline) {
            continue;
        }
        // The largest single delay is taken and not the sum: either a masked stretch or one
        // handler of the same level is under way when the request comes.
        std::uint64_t blocking = longest_masked;
        for (const auto& j : report.handlers) {
            if (&j != &h && runs(j) && j.priority == h.priority) {
                blocking = std::max(blocking, cost(j));
            }
        }
        // A lower number means a higher priority, and within one level the lower exception number
        // is served first.
        const auto ahead = [&h](const HandlerBound& j) {
            return j.priority < h.priority ||
                   (j.priority == h.priority && j.exception < h.exception);
        };
        // A request that comes while the handler runs for an earlier one waits for that run
        // (once: the next run serves every request that came meanwhile), unless requests come
        // further apart than the handler can take.
        auto own = [&](std::uint64_t window) {
            return !h.interval || h.per_interval > 1 || *h.interval < window
                       ? std::max(blocking, cost(h))
                       : blocking;
        };
        // The response time depends on the requests that arrive during it, so it is found by
        // repetition from a low start. With no blocking, a cost of 100 and a higher handler of
        // cost 50 every 120 cycles, w goes 100, 150, 200 and stays at 200, because 200 / 120 + 1
        // is still 2.
        std::uint64_t w = blocking + cost(h);
        for (int round = 0; round < 1000; ++round) {
            const std::uint64_t next = own(w) + cost(h) + interference(w, ahead);
            // Equal values mean that the window covers everything that arrives in it. Past
            // kDiverged the search is given up, and the response below becomes kUnbounded.
            if (next == w || next > kDiverged) {
                w = next;
                break;
            }
            w = next;
        }
        h.response = w > kDiverged ? kUnbounded : w;
    }
    for (const Note& n : notes) {
        if (n.kind != NoteKind::RunDeadline) {
            continue;
        }
        RunBound p;
        // Unlike a handler's deadline, this note may stand in any function; the bound is for one
        // run of that function from start to end.
        const auto holder = function_holding(n.address);
        p.name = program.function(holder).name;
        const auto w0 = timing.function(holder);
        if (!w0) {
            throw Unprovable(p.name + " has a deadline but never returns");
        }
        p.cycles = *w0;
        p.path = timing.path(holder);
        p.deadline = n.value;
        std::uint64_t w = p.cycles;
        for (int round = 0; round < 1000; ++round) {
            // Ordinary code is delayed by every enabled handler that returns, whatever its
            // priority, so the predicate accepts them all.
            const std::uint64_t next =
                p.cycles + interference(w, [](const HandlerBound&) { return true; });
            if (next == w || next > kDiverged) {
                w = next;
                break;
            }
            w = next;
        }
        p.response = w > kDiverged ? kUnbounded : w;
        report.runs.push_back(p);
    }
    report.function_cycles = timing.timed();

    // RAM.
    report.data = symbol_value(image, "_edata") - symbol_value(image, "_data");
    report.bss = symbol_value(image, "_ebss") - symbol_value(image, "_bss");
    // Here the symbol's value is itself a size in bytes, not an address to subtract from another.
    report.stack_room = symbol_value(image, "_StackMin");
    report.sram = kSram;
    report.usb_ram_size = kUsbRam;
    for (const Note& n : notes) {
        // Without such a note usb_ram stays unset, and both the check and the printed line leave
        // the USB RAM out.
        if (n.kind == NoteKind::UsbRam) {
            report.usb_ram = n.value;
        }
    }
    return report;
}

// Returns one sentence for each limit that is broken, and an empty list when none is. The known
// names silence missed deadlines only, never the memory checks, and may be given as the linker's
// name or the readable one.
std::vector<std::string> Report::violations(const std::set<std::string>& known) const
{
    std::vector<std::string> out;
    if (stack_bound > stack_room) {
        out.push_back("stack bound " + std::to_string(stack_bound) + " bytes exceeds the " +
                      std::to_string(stack_room) + " bytes the linker script keeps (_StackMin)");
    }
    if (data + bss + stack_bound > sram) {
        out.push_back("data, bss and the stack bound do not fit the SRAM");
    }
    if (usb_ram && *usb_ram > usb_ram_size) {
        out.push_back("the USB RAM layout needs " + std::to_string(*usb_ram) + " of " +
                      std::to_string(usb_ram_size) + " bytes");
    }
    for (const auto& h : handlers) {
        if (h.deadline && h.response && *h.response > *h.deadline && !known.count(h.name) &&
            !known.count(readable(h.name))) {
            out.push_back(readable(h.name) + " may end " + cycles_text(*h.response) +
                          " cycles after its request, past its deadline of " +
                          std::to_string(*h.deadline));
        }
    }
    for (const auto& p : runs) {
        if (p.response > p.deadline && !known.count(p.name) && !known.count(readable(p.name))) {
            out.push_back(readable(p.name) + " may take " + cycles_text(p.response) +
                          " cycles, past its deadline of " + std::to_string(p.deadline));
        }
    }
    return out;
}

void Report::print_functions(std::ostream& out) const
{
    for (const auto& [name, cycles] : function_cycles) {
        out << "function " << readable(name) << ": " << cycles << " cycles\n";
    }
}

void Report::print(std::ostream& out) const
{
    // Lines stay within 100 columns: a list goes on lines of its own, broken between items.
    auto list_lines = [&out](const std::string& label, const std::string& text,
                             const std::string& separator) {
        std::string line = "    " + label;
        std::size_t from = 0;
        // Runs at least once, so an empty text still prints its label. The first item stays on the
        // label's line whatever its length.
        for (bool first = true;; first = false) {
            const auto at = text.find(separator, from);
            const std::string item = text.substr(from, at == std::string::npos ? at : at - from);
            if (!first && line.size() + separator.size() + item.size() > 100) {
                // A path separator moves to the start of the next line, while a comma stays at the
                // end of the old one.
                out << line << (separator == " > " ? "" : separator.substr(0, 1)) << "\n";
                line = "      " + (separator == " > " ? std::string("> ") : "") + item;
            } else {
                line += (first ? "" : separator) + item;
            }
            if (at == std::string::npos) {
                break;
            }
            from = at + separator.size();
        }
        out << line << "\n";
    };
    auto path_lines = [&](const std::string& label, const std::string& path) {
        list_lines(label + ": ", readable_path(path), " > ");
    };
    out << "stack: bound " << stack_bound << " of " << stack_room << " bytes kept (_StackMin): "
        << (priorities_set ? "main and the deepest handler of each priority level, nested\n"
                           : "main and the deepest handler (no priorities set: no nesting)\n");
    path_lines("main " + std::to_string(main_stack), main_stack_path);
    // The nesting holds linker names only, so the handler is looked up again for its depth and
    // path.
    for (const auto& name : stack_nesting) {
        for (const auto& h : handlers) {
            if (h.name == name) {
                path_lines("+ frame " + std::to_string(kExceptionFrameBytes) + " + " +
                               readable(h.name) + " " + std::to_string(h.stack),
                           h.stack_path);
            }
        }
    }
    out << "RAM: data " << data << " + bss " << bss << " + stack bound " << stack_bound << " of "
        << sram << " bytes SRAM, "
        << static_cast<long>(sram) - static_cast<long>(data + bss + stack_bound) << " left";
    if (usb_ram) {
        out << "; USB RAM layout " << *usb_ram << " of " << usb_ram_size << " bytes";
    }
    out << "\n";
    std::string idle;
    for (const auto& h : handlers) {
        if (!h.stops && !h.enabled) {
            idle += (idle.empty() ? "" : ", ") + readable(h.name) + " " + std::to_string(h.cycles);
        }
    }
    if (!idle.empty()) {
        out << "handlers of interrupts the code never enables (cycles; not counted):\n";
        list_lines("", idle, ", ");
    }
    for (const auto& h : handlers) {
        if (h.stops || !h.enabled) {
            continue;
        }
        out << "handler " << readable(h.name) << " (priority " << h.priority << "): " << h.cycles
            << " cycles (+" << kEntryCycles + kReturnCycles << " entry and return), stack "
            << h.stack << " bytes";
        if (h.deadline) {
            // analyse() sets a response for each handler that has a deadline, so the value is
            // there whenever this branch is taken.
            out << "; worst delay " << cycles_text(*h.response) << " of " << *h.deadline
                << (*h.response > *h.deadline ? " MISSED" : "");
        }
        out << "\n";
        path_lines("longest", h.cycle_path);
        if (h.paced) {
            out << "    paced loop " << readable_path(h.paced->where) << ": " << h.paced->once
                << " cycles with one pass, +" << h.paced->per_pass << " a pass, one each "
                << h.paced->interval << " cycles and " << h.paced->burst << " waiting\n";
        }
    }
    std::string stops;
    for (const auto& h : handlers) {
        if (h.stops) {
            stops += (stops.empty() ? "" : ", ") + h.name;
        }
    }
    if (!stops.empty()) {
        out << "stop handlers (never return, not counted):\n";
        list_lines("", stops, ", ");
    }
    if (masked.empty()) {
        out << "masked stretches: none (no CPSID in the image)\n";
    }
    for (const auto& m : masked) {
        out << "masked stretch from " << readable_path(m.where) << ": " << m.cycles << " cycles\n";
    }
    for (const auto& p : runs) {
        out << "run of " << readable(p.name) << ": " << p.cycles << " cycles alone, "
            << cycles_text(p.response) << " with interrupts, of " << p.deadline
            << (p.response > p.deadline ? " MISSED" : "") << "\n";
        path_lines("longest", p.path);
    }
    for (const auto& [where, n] : loop_bounds) {
        out << "loop " << readable_path(where) << ": at most " << n << " passes\n";
    }
}

} // namespace bounds
