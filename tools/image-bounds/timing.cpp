/*
 * Bounds the cycles of a function as a longest-path search over its blocks. function() starts
 * longest() at the entry block; longest() prices a block through block_cost(), which goes back to
 * function() for callees, and takes its out edges through follow(). An inner loop is one node,
 * whose price summary() gets by running the same search inside the loop and multiplying by
 * bound(). context_ selects the register values in use, so it is swapped around the timing of a
 * function, and masked() runs the search with another end point. path() and timed() read what
 * function() has stored.
 */
#include "timing.h"

#include <algorithm>

namespace bounds {
namespace {

// Routines of the run-time library, whose source is not ours to annotate, with their bound.
// __udivsi3 (134 instructions, jumping into its loop) goes round its 49-instruction loop once
// per quotient byte after the first: at most (134 + 3 * 49) instructions of at most 3 cycles.
struct LibraryRoutine {
    const char* function;
    std::uint64_t cycles;
};
// function() matches these by name before its test for irreducible flow, so the jump into the loop
// is not refused. The entry comes to (134 + 147) * 3 = 843 cycles.
constexpr LibraryRoutine kLibraryRoutines[] = {{"__udivsi3", (134 + 3 * 49) * 3}};

// Numbered as in the condition field of a Thumb conditional branch. After a compare, c means "no
// borrow", so 2, 3, 8 and 9 are the unsigned orderings and 10 to 13 the signed ones; the default
// case serves 13.
bool condition_holds(unsigned cond, bool n, bool z, bool c, bool v)
{
    switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    default: return z || n != v;
    }
}

} // namespace

// Both references are kept, not copied: the program and the notes must outlive this object.
Timing::Timing(Program& program, const std::vector<Note>& notes, bool own_bounds)
    : program_(program), notes_(notes), own_bounds_(own_bounds)
{
}

// Cycles of the block's own instructions plus its costliest callee. nullopt means that control
// does not come out of the block, which longest() takes as no path through it.
std::optional<std::uint64_t> Timing::block_cost(Function& f, int b)
{
    const Block& blk = f.blocks[static_cast<std::size_t>(b)];
    std::uint64_t cycles = 0;
    for (const Insn& i : blk.insns) {
        cycles += i.info.cycles;
    }
    const Flow flow = blk.last().flow;
    if (flow == Flow::Stop) {
        return std::nullopt;
    }
    const auto& callees = f.callees[static_cast<std::size_t>(b)];
    if (callees.empty()) {
        return cycles;
    }
    // The call is the block's last instruction, so the registers are replayed up to just before
    // it. Those of r0 to r3 that are constant there go to function(), which may then rule out
    // branches in the callee.
    const Registers at_call = regs_before(f, b, blk.insns.size() - 1, context_);
    Args args;
    for (unsigned k = 0; k < 4; ++k) {
        if (at_call[k].kind == Value::Const) {
            args[k] = at_call[k].v;
        }
    }
    if (flow == Flow::Switch) {
        args = {}; // the case helpers are timed for any index
    }
    std::optional<std::uint64_t> worst;
    for (std::uint32_t c : callees) {
        const auto w = function(c, args);
        // A callee that never returns adds no path past the call. Callees with nullopt, 40 and 25
        // give 40.
        if (w && (!worst || *w > *worst)) {
            worst = *w;
        }
    }
    if (!worst) {
        return std::nullopt; // every callee stops
    }
    return cycles + *worst;
}

// Replays the first k instructions of the block on its entry values. A null context means the
// values the program holds for any caller; otherwise those worked out for one set of constant
// arguments.
Registers Timing::regs_before(const Function& f, int b, std::size_t k, const Context* c) const
{
    const Block& blk = f.blocks[static_cast<std::size_t>(b)];
    Registers r = c ? c->regs_in[static_cast<std::size_t>(b)] : blk.regs_in;
    for (std::size_t i = 0; i < k; ++i) {
        r = transfer(r, blk.insns[i], program_);
    }
    return r;
}

// An edge out of a conditional branch is impossible when the flags it tests come from a CMP of
// constants in the same block and say the other way.
bool Timing::feasible(const Function& f, int b, std::size_t edge, const Context* ctx) const
{
    const Block& blk = f.blocks[static_cast<std::size_t>(b)];
    // make_context() never got to this block, so its entry values in the context mean nothing and
    // its edges lead nowhere.
    if (ctx && !ctx->reached[static_cast<std::size_t>(b)]) {
        return false;
    }
    const Insn& branch = blk.last();
    if (branch.flow != Flow::Cond || blk.out.size() != 2 || blk.out[0].to == blk.out[1].to) {
        return true;
    }
    // Walks back from the instruction before the branch to the nearest one that writes flags, and
    // decides on that one alone. If none is found, the flags come from an earlier block and both
    // edges stay possible.
    for (std::size_t k = blk.insns.size() - 1; k-- > 0;) {
        const Insn& i = blk.insns[k];
        if (!(i.info.writes & sim::thumb::kFlags)) {
            continue;
        }
        const Registers r = regs_before(f, b, k, ctx);
        std::optional<std::uint32_t> a, c;
        if ((i.op & 0xF800) == 0x2800) { // CMP Rn, #imm
            if (r[(i.op >> 8) & 7].kind == Value::Const) {
                a = r[(i.op >> 8) & 7].v;
                c = i.op & 0xFF;
            }
        } else if ((i.op & 0xFFC0) == 0x4280) { // CMP Rn, Rm
            const Value& n = r[i.op & 7];
            const Value& m = r[(i.op >> 3) & 7];
            if (n.kind == Value::Const && m.kind == Value::Const) {
                a = n.v;
                c = m.v;
            }
        }
        // The flags come from something other than a compare, or an operand is not constant.
        // Keeping both edges can only raise the bound; dropping one could hide the longest path.
        if (!a) {
            return true;
        }
        // Flags of the subtraction a - c. For 3 against 5, d is 0xFFFFFFFE: n is set, z, carry and
        // overflow are clear, so condition 11 (n != v) holds and edge 1 is the possible one.
        const std::uint32_t d = *a - *c;
        const bool taken = condition_holds((branch.op >> 8) & 0xF, d >> 31, d == 0, *a >= *c,
                                           (((*a ^ *c) & (*a ^ d)) >> 31) != 0);
        return taken == (edge == 1); // edge 0 falls through, edge 1 is the branch's target
    }
    return true;
}

// Spreads register values from the entry block over the edges that are feasible with them, until
// nothing changes. Blocks left with reached false cannot run with these arguments. feasible() is
// given the half-built context, and a block whose entry values weaken is queued again, so an edge
// ruled out at first can still open later.
Timing::Context Timing::make_context(Function& f, const Args& args) const
{
    Context c;
    c.regs_in.assign(f.blocks.size(), Registers{});
    c.reached.assign(f.blocks.size(), false);
    for (unsigned k = 0; k < 4; ++k) {
        c.regs_in[0][k] =
            args[k] ? Value{Value::Const, *args[k], {}} : Value{Value::Argument, k, {}};
    }
    c.reached[0] = true;
    std::vector<int> work{0};
    while (!work.empty()) {
        const int b = work.back();
        work.pop_back();
        const Block& blk = f.blocks[static_cast<std::size_t>(b)];
        Registers r = c.regs_in[static_cast<std::size_t>(b)];
        for (const Insn& i : blk.insns) {
            r = transfer(r, i, program_);
        }
        for (std::size_t e = 0; e < blk.out.size(); ++e) {
            if (!feasible(f, b, e, &c)) {
                continue;
            }
            const auto to = static_cast<std::size_t>(blk.out[e].to);
            // The first way into a block hands over its registers as they are; later ways in are
            // merged with them below.
            if (!c.reached[to]) {
                c.reached[to] = true;
                c.regs_in[to] = r;
                work.push_back(blk.out[e].to);
                continue;
            }
            bool changed = false;
            for (unsigned k = 0; k < 16; ++k) {
                // Two ways in that disagree leave the register without a value: r0 = 1 on one and
                // r0 = 2 on the other tells nothing about r0. Registers already Unknown are
                // skipped, so a block is queued again only while it loses knowledge, and the work
                // list runs dry.
                if (!(c.regs_in[to][k] == r[k]) && c.regs_in[to][k].kind != Value::Unknown) {
                    c.regs_in[to][k] = Value{};
                    changed = true;
                }
            }
            if (changed) {
                work.push_back(blk.out[e].to);
            }
        }
    }
    return c;
}

// The node that stands for a block when the search runs in a region: the block itself if the
// region is its innermost loop, else the loop around it that lies directly in the region. With
// region -1, the whole function, a block in loop 2 inside loop 1 gives loop 1. The block must lie
// in the region, as the climb has no other end.
Timing::Node Timing::node_of(const Function& f, int region, int block) const
{
    int l = f.loop_of[static_cast<std::size_t>(block)];
    if (l == region) {
        return {false, block};
    }
    while (f.loops[static_cast<std::size_t>(l)].parent != region) {
        l = f.loops[static_cast<std::size_t>(l)].parent;
    }
    return {true, l};
}

// Cost from an edge, its own extra cycles included, to the end that the mode asks for; nullopt if
// it leads to another end. ToLatch ends at the edge back to the header, ToExit at an edge out of
// the region, ToUnmask at a block that unmasks interrupts.
std::optional<std::uint64_t>
Timing::follow(Function& f, int region, const Edge& e, Mode mode,
               std::map<std::pair<bool, int>, std::optional<std::uint64_t>>& memo)
{
    const bool in_region = region < 0 || f.loops[static_cast<std::size_t>(region)].body.count(e.to);
    if (region >= 0 && e.to == f.loops[static_cast<std::size_t>(region)].header) {
        // A masked stretch that comes round to the header could last any number of passes, so no
        // single path measures it.
        if (mode == Mode::ToUnmask) {
            throw Unprovable("interrupts stay masked into the next pass of the loop at " +
                             program_.describe(f.blocks[static_cast<std::size_t>(e.to)].start));
        }
        return mode == Mode::ToLatch ? std::optional<std::uint64_t>(e.extra) : std::nullopt;
    }
    if (!in_region) {
        // The search knows just the region the stretch began in, so a stretch that leaves it is
        // refused, not cut short.
        if (mode == Mode::ToUnmask) {
            throw Unprovable("interrupts stay masked out of the loop at " +
                             program_.describe(f.blocks[static_cast<std::size_t>(e.to)].start));
        }
        return mode == Mode::ToExit ? std::optional<std::uint64_t>(e.extra) : std::nullopt;
    }
    const auto rest = longest(f, region, node_of(f, region, e.to), mode, memo);
    if (!rest) {
        return std::nullopt;
    }
    return e.extra + *rest;
}

// Longest path from a node to the end that the mode asks for, or nullopt if there is none. The
// recursion ends because follow() stops at the region's header and inner loops are single nodes,
// which holds for reducible flow; callers refuse the rest beforehand.
std::optional<std::uint64_t>
Timing::longest(Function& f, int region, Node n, Mode mode,
                std::map<std::pair<bool, int>, std::optional<std::uint64_t>>& memo)
{
    // The key holds neither region, mode nor context, so a memo must serve one combination of
    // them.
    const auto key = std::make_pair(n.loop, n.id);
    if (const auto it = memo.find(key); it != memo.end()) {
        return it->second;
    }
    std::optional<std::uint64_t> best;
    auto take = [&best](std::optional<std::uint64_t> v) {
        if (v && (!best || *v > *best)) {
            best = v;
        }
    };
    if (!n.loop) {
        const Block& blk = f.blocks[static_cast<std::size_t>(n.id)];
        const auto cost = block_cost(f, n.id);
        if (cost) {
            const Flow flow = blk.last().flow;
            // Tested before the return case, so a last instruction that both unmasks and returns
            // ends the stretch instead of being reported.
            if (mode == Mode::ToUnmask && blk.last().unmasks) {
                best = cost;
            } else if (flow == Flow::Return || flow == Flow::Tail || flow == Flow::TailReg) {
                if (mode == Mode::ToUnmask) {
                    throw Unprovable(f.name + " returns with interrupts masked at " +
                                     program_.describe(blk.last().address));
                }
                // A return inside a loop counts as a way out of that loop too. In ToLatch mode it
                // leaves best empty, as the pass does not go round again.
                if (mode == Mode::ToExit) {
                    best = cost;
                }
            } else {
                for (std::size_t k = 0; k < blk.out.size(); ++k) {
                    if (!feasible(f, n.id, k, context_)) {
                        continue;
                    }
                    const auto rest = follow(f, region, blk.out[k], mode, memo);
                    if (rest) {
                        take(*cost + *rest);
                    }
                }
            }
        }
    } else {
        const Loop& l = f.loops[static_cast<std::size_t>(n.id)];
        // The loop is priced as a whole below, which would carry the stretch past an unmask in its
        // body, so such a loop is refused.
        if (mode == Mode::ToUnmask) {
            for (int b : l.body) {
                if (f.blocks[static_cast<std::size_t>(b)].last().unmasks) {
                    throw Unprovable(
                        "interrupts unmasked inside a loop at " +
                        program_.describe(f.blocks[static_cast<std::size_t>(l.header)].start) +
                        " that a masked stretch enters");
                }
            }
        }
        const Summary s = summary(f, n.id);
        // The total already includes the way out, so a loop that returns from inside needs nothing
        // after it.
        if (s.returns && mode == Mode::ToExit) {
            best = s.total;
        }
        if (s.returns && mode == Mode::ToUnmask) {
            throw Unprovable(f.name + " may return with interrupts masked from the loop at " +
                             program_.describe(f.blocks[static_cast<std::size_t>(l.header)].start));
        }
        // Every feasible edge out of the body is charged the full total, whichever exit gave the
        // longest way out. An edge may leave several loops at once; follow() then sees that it
        // leaves the region as well.
        if (s.exits) {
            for (int b : l.body) {
                const auto& out = f.blocks[static_cast<std::size_t>(b)].out;
                for (std::size_t k = 0; k < out.size(); ++k) {
                    const Edge& e = out[k];
                    if (!l.body.count(e.to) && feasible(f, b, k, context_)) {
                        const auto rest = follow(f, region, e, mode, memo);
                        if (rest) {
                            take(s.total + *rest);
                        }
                    }
                }
            }
        }
    }
    memo[key] = best;
    return best;
}

// Cost of a loop from entry to way out, kept per context because constant arguments can close
// branches in the body. The returned reference stays good while other loops are added, as std::map
// does not move its elements.
Timing::Summary& Timing::summary(Function& f, int loop)
{
    const auto key = std::make_tuple(f.start, loop, context_);
    if (const auto it = summaries_.find(key); it != summaries_.end()) {
        return it->second;
    }
    const Loop& l = f.loops[static_cast<std::size_t>(loop)];
    std::map<std::pair<bool, int>, std::optional<std::uint64_t>> latch_memo, exit_memo;
    const Node head{false, l.header};
    // Two searches from the header: the longest pass that comes back to it, and the longest that
    // leaves. Each has its own memo because the modes differ.
    const auto iteration = longest(f, loop, head, Mode::ToLatch, latch_memo);
    const auto out = longest(f, loop, head, Mode::ToExit, exit_memo);
    Summary s;
    for (int b : l.body) {
        const Flow flow = f.blocks[static_cast<std::size_t>(b)].last().flow;
        s.returns =
            s.returns || flow == Flow::Return || flow == Flow::Tail || flow == Flow::TailReg;
        for (const Edge& e : f.blocks[static_cast<std::size_t>(b)].out) {
            s.exits = s.exits || !l.body.count(e.to);
        }
    }
    if (out) { // a loop that never ends (a stop) needs no bound
        const std::uint32_t n = bound(f, loop);
        // The bound counts the passes that go round again; the pass that leaves is in *out. With a
        // bound of 9, a longest pass of 12 and a way out of 7, the total is 9 * 12 + 7 = 115. If
        // no feasible path comes back to the header, a pass counts as 0.
        s.total = n * iteration.value_or(0) + *out;
    } else {
        // With both flags cleared, longest() finds no path through this loop.
        s.exits = s.returns = false;
    }
    return summaries_[key] = s;
}

// Passes of the loop that go round again. A note in the source goes before what induction_bound()
// can work out, and a loop with neither is refused.
std::uint32_t Timing::bound(Function& f, int loop)
{
    Loop& l = f.loops[static_cast<std::size_t>(loop)];
    // The bound stored in the loop belongs to the Program, so other timings of it see it. With own
    // bounds it is neither read here nor written below, which keeps trial bounds from leaking.
    if (l.bound && !own_bounds_) {
        return *l.bound;
    }
    const std::string where = program_.describe(f.blocks[static_cast<std::size_t>(l.header)].start);
    std::optional<std::uint32_t> found;
    std::string from;
    for (const Note& n : notes_) {
        if (n.kind != NoteKind::LoopBound || n.address < f.start || n.address >= f.end) {
            continue;
        }
        const int b = f.block_at(n.address);
        // The note must sit in this loop itself; one in an inner loop bounds that loop.
        if (b < 0 || f.loop_of[static_cast<std::size_t>(b)] != loop) {
            continue;
        }
        for (int latch : l.latches) {
            // The marker's block has to dominate each latch. Otherwise a pass could go round
            // without meeting the marker, and its value would not limit the passes.
            if (!f.dominators[static_cast<std::size_t>(latch)][static_cast<std::size_t>(b)]) {
                throw Unprovable("the loop bound at " + program_.describe(n.address) +
                                 " is not on every pass of the loop at " + where);
            }
        }
        // The search goes on, so if several notes fit, the last one in the list counts.
        found = n.value;
        from = "marker";
    }
    if (!found) {
        found = induction_bound(f, l);
        from = "code";
    }
    if (!found) {
        throw Unprovable("no bound for the loop at " + where +
                         ": write its bound beside it in the source (KORVANA_LOOP_BOUND)");
    }
    if (!own_bounds_) {
        l.bound = found;
        l.bound_from = from;
        loop_bounds_[where + " (" + from + ")"] = *found;
    }
    return *found;
}

// A counter that only a constant step changes in the loop, starting from a constant and
// compared with a constant by the one test that leaves the loop: the passes are counted by
// stepping it until the test lets it out.
std::optional<std::uint32_t> Timing::induction_bound(Function& f, const Loop& l)
{
    int exit_block = -1;
    for (int b : l.body) {
        for (const Edge& e : f.blocks[static_cast<std::size_t>(b)].out) {
            if (!l.body.count(e.to)) {
                // Two blocks that can leave would need two tests followed together, so one exit
                // block is required, and no return from inside.
                if (exit_block >= 0 && exit_block != b) {
                    return std::nullopt;
                }
                exit_block = b;
            }
        }
        const Flow flow = f.blocks[static_cast<std::size_t>(b)].last().flow;
        if (flow == Flow::Return || flow == Flow::Tail || flow == Flow::TailReg) {
            return std::nullopt;
        }
    }
    if (exit_block < 0) {
        return std::nullopt;
    }
    const Block& x = f.blocks[static_cast<std::size_t>(exit_block)];
    if (x.last().flow != Flow::Cond) {
        return std::nullopt;
    }
    for (int latch : l.latches) {
        // The test must be met on every pass; a pass that went round it would not be counted.
        if (!f.dominators[static_cast<std::size_t>(latch)][static_cast<std::size_t>(exit_block)]) {
            return std::nullopt;
        }
    }
    // The instruction that sets the flags the exit branch tests.
    int setter = -1;
    for (int k = static_cast<int>(x.insns.size()) - 2; k >= 0; --k) {
        if (x.insns[static_cast<std::size_t>(k)].info.writes & sim::thumb::kFlags) {
            setter = k;
            break;
        }
    }
    if (setter < 0) {
        return std::nullopt;
    }
    const std::uint16_t op = x.insns[static_cast<std::size_t>(setter)].op;
    unsigned reg = 0;
    std::uint32_t limit = 0;
    enum { Compare, Step } test;
    if ((op & 0xF800) == 0x2800) { // CMP Rn, #imm
        reg = (op >> 8) & 7;
        limit = op & 0xFF;
        test = Compare;
    } else if ((op & 0xF000) == 0x3000) { // ADDS/SUBS Rdn, #imm: compared with 0
        // Here the counter's own step sets the flags, as in SUBS followed by BNE, so no limit is
        // needed.
        reg = (op >> 8) & 7;
        test = Step;
    } else {
        return std::nullopt;
    }
    // The one step of the counter in the loop.
    std::optional<std::int64_t> step;
    std::pair<int, int> step_at{-1, -1};
    for (int b : l.body) {
        const Block& blk = f.blocks[static_cast<std::size_t>(b)];
        for (std::size_t k = 0; k < blk.insns.size(); ++k) {
            const Insn& i = blk.insns[k];
            const bool call =
                i.flow == Flow::Call || i.flow == Flow::CallReg || i.flow == Flow::Switch;
            // A callee may change r0 to r3 under the ARM calling convention, so a counter there is
            // lost over a call. Higher registers are preserved.
            if (call && (reg < 4)) {
                return std::nullopt;
            }
            if (!(i.info.writes & (1u << reg))) {
                continue;
            }
            std::int64_t s = 0;
            if ((i.op & 0xF000) == 0x3000 && ((i.op >> 8) & 7) == reg) {
                // Bit 11 tells SUBS from ADDS: 0x3801 is SUBS r0, #1 and gives -1.
                s = (i.op & 0x0800) ? -static_cast<std::int64_t>(i.op & 0xFF) : (i.op & 0xFF);
            } else if ((i.op & 0xFC00) == 0x1C00 && (i.op & 7) == reg && ((i.op >> 3) & 7) == reg) {
                const std::int64_t imm = (i.op >> 6) & 7;
                // The three-operand form with a 3-bit immediate, accepted when source and
                // destination are both the counter. Bit 9 is the subtract bit: 0x1E40 is SUBS r0,
                // r0, #1 and gives -1.
                s = (i.op & 0x0200) ? -imm : imm;
            } else {
                return std::nullopt;
            }
            // A second step, even an equal one, could run on some passes and not on others.
            if (step) {
                return std::nullopt;
            }
            step = s;
            step_at = {b, static_cast<int>(k)};
        }
    }
    if (!step || *step == 0) {
        return std::nullopt;
    }
    // Its value on entry: the same constant from every way in.
    std::optional<std::uint32_t> init;
    for (int p : f.blocks[static_cast<std::size_t>(l.header)].in) {
        if (l.body.count(p)) {
            continue;
        }
        // Taken from the program's own values, not from context_, because bound() may store the
        // result for every later caller.
        Registers r = program_.regs_at_end(f, p);
        r = transfer(r, f.blocks[static_cast<std::size_t>(p)].last(), program_);
        if (r[reg].kind != Value::Const || (init && *init != r[reg].v)) {
            return std::nullopt;
        }
        init = r[reg].v;
    }
    if (!init) {
        return std::nullopt;
    }
    bool step_first = false; // the step comes before the test in a pass
    if (step_at.first == exit_block) {
        // Equal positions mean that the step itself sets the flags; it then counts as coming
        // before the test.
        step_first = step_at.second <= setter;
    } else if (f.dominators[static_cast<std::size_t>(exit_block)]
                           [static_cast<std::size_t>(step_at.first)]) {
        step_first = true;
    } else if (!f.dominators[static_cast<std::size_t>(step_at.first)]
                            [static_cast<std::size_t>(exit_block)]) {
        // Neither block dominates the other, so the order of step and test can differ between
        // passes.
        return std::nullopt;
    }
    const Insn& branch = x.last();
    const unsigned cond = (branch.op >> 8) & 0xF;
    const int taken = f.block_at(branch.target);
    // Tells which outcome of the branch ends the loop: taken if its target lies outside the body,
    // not taken otherwise.
    const bool taken_leaves = !l.body.count(taken);
    std::uint32_t v = *init;
    // From 0 with step 1 and a compare with 10 that loops while not equal, a step before the test
    // gives 9, as the tenth pass leaves; a test before the step gives 10. A counter that has not
    // got out after a million tests yields no bound.
    for (std::uint32_t passes = 0; passes < 1'000'000; ++passes) {
        const std::uint32_t before = v;
        std::uint32_t tested = v;
        if (step_first) {
            tested = v + static_cast<std::uint32_t>(*step);
        }
        bool n, z, c, o;
        if (test == Compare) {
            const std::uint32_t r = tested - limit;
            n = r >> 31;
            z = r == 0;
            c = tested >= limit;
            o = ((tested ^ limit) & (tested ^ r)) >> 31;
        } else {
            // flags of the step itself, from the value before it
            const std::uint32_t a =
                step_first ? before : tested - static_cast<std::uint32_t>(*step);
            const std::uint32_t imm = static_cast<std::uint32_t>(*step < 0 ? -*step : *step);
            const std::uint32_t r = *step < 0 ? a - imm : a + imm;
            n = r >> 31;
            z = r == 0;
            // Carry means "no borrow" for a subtraction and "wrapped past 32 bits" for an
            // addition.
            c = *step < 0 ? a >= imm : r < a;
            o = *step < 0 ? (((a ^ imm) & (a ^ r)) >> 31) : ((~(a ^ imm) & (a ^ r)) >> 31);
        }
        if (condition_holds(cond, n, z, c, o) == taken_leaves) {
            return passes;
        }
        v += static_cast<std::uint32_t>(*step);
    }
    return std::nullopt;
}

// Worst case of one function, cached by address and, with constant arguments, by those too.
// nullopt is cached like a number: it says that the function does not return, not that it is
// untimed.
std::optional<std::uint64_t> Timing::function(std::uint32_t address, const Args& args)
{
    // Bit 0 of a code address marks Thumb state. The tables are keyed by the even address, so both
    // forms must meet in one entry.
    address &= ~1u;
    const bool plain = !args[0] && !args[1] && !args[2] && !args[3];
    if (!plain) {
        const auto key = std::make_pair(address, args);
        if (const auto it = with_args_.find(key); it != with_args_.end()) {
            return it->second;
        }
        // Run first because it refuses recursion and unbounded loops, and its result caps the one
        // for these arguments.
        const auto general = function(address); // checks and paths of the function as such
        Function& f = program_.function(address);
        const bool library =
            std::any_of(std::begin(kLibraryRoutines), std::end(kLibraryRoutines),
                        [&f](const LibraryRoutine& r) { return f.name == r.function; });
        if (!general || !f.irreducible.empty() || library) {
            return with_args_[key] = general;
        }
        // summaries_ uses the context's address in its keys, so the context is kept in contexts_
        // after this timing is over.
        auto& context = contexts_[key];
        context = std::make_unique<Context>(make_context(f, args));
        // Timings nest through block_cost(), so the caller's context has to come back afterwards.
        const Context* saved = context_;
        context_ = context.get();
        active_.insert(address);
        std::map<std::pair<bool, int>, std::optional<std::uint64_t>> memo;
        auto w = longest(f, -1, node_of(f, -1, 0), Mode::ToExit, memo);
        active_.erase(address);
        context_ = saved;
        // Both numbers bound the same call, so the smaller holds. A nullopt stays: with these
        // arguments the function does not return.
        if (w && *w > *general) {
            w = general;
        }
        return with_args_[key] = w;
    }
    if (const auto it = wcet_.find(address); it != wcet_.end()) {
        return it->second;
    }
    Function& f = program_.function(address);
    for (const LibraryRoutine& lib : kLibraryRoutines) {
        if (f.name == lib.function) {
            return wcet_[address] = lib.cycles;
        }
    }
    if (!f.irreducible.empty()) {
        throw Unprovable("cannot bound the cycles of " + f.irreducible);
    }
    // The address stays in active_ while its callees are timed, so meeting it again means that the
    // function can reach itself.
    if (!active_.insert(address).second) {
        throw Unprovable("recursion through " + f.name);
    }
    std::map<std::pair<bool, int>, std::optional<std::uint64_t>> memo;
    const Context* saved = context_;
    // The caller's context is indexed by the caller's blocks and must not be applied to this
    // function.
    context_ = nullptr;
    const auto w = longest(f, -1, node_of(f, -1, 0), Mode::ToExit, memo);
    context_ = saved;
    // The heaviest callee of the whole function stands for its path.
    std::uint64_t heaviest = 0;
    for (std::size_t b = 0; b < f.blocks.size(); ++b) {
        for (std::uint32_t c : f.callees[b]) {
            const auto cw = wcet_.count(c) ? wcet_[c] : std::nullopt;
            // On equal cost the later callee wins. Callees that never return have no cost and are
            // passed over.
            if (cw && *cw >= heaviest) {
                heaviest = *cw;
                heaviest_[address] = program_.function(c).name;
            }
        }
    }
    active_.erase(address);
    return wcet_[address] = w;
}

// Tables are walked by address, so of functions sharing a name the one at the highest address is
// reported.
std::map<std::string, std::uint64_t> Timing::timed() const
{
    std::map<std::string, std::uint64_t> out;
    for (const auto& [address, w] : wcet_) {
        if (w) {
            out[program_.image().by_address().at(address).name] = *w;
        }
    }
    return out;
}

// Follows heaviest_ from callee to callee. A function that has not been timed, or has no callee
// recorded, ends the chain.
std::string Timing::path(std::uint32_t address)
{
    std::string out = program_.function(address).name;
    std::set<std::string> seen{out};
    for (auto it = heaviest_.find(address & ~1u); it != heaviest_.end();) {
        out += " > " + it->second;
        // A name met before is still printed once more, then ends the walk; without this a cycle
        // of names would never end.
        if (!seen.insert(it->second).second) {
            break;
        }
        const auto sym = program_.image().symbol(it->second);
        it = sym ? heaviest_.find(sym->value & ~1u) : heaviest_.end();
    }
    return out;
}

// Starts at each block whose last instruction masks interrupts and takes the longest way to an
// unmask. The first stretch that cannot be bounded throws, so no partial list comes back.
std::vector<MaskedStretch> Timing::masked()
{
    std::vector<MaskedStretch> out;
    for (auto& [start, f] : program_.functions()) {
        for (std::size_t b = 0; b < f.blocks.size(); ++b) {
            if (!f.blocks[b].last().masks) {
                continue;
            }
            if (!f.irreducible.empty()) {
                throw Unprovable("cannot bound a masked stretch in " + f.irreducible);
            }
            // The innermost loop around the mask is the region, so the stretch has to end within
            // the same pass of that loop.
            const int region = f.loop_of[b];
            // One memo serves all edges of the block, since they share region and mode.
            std::map<std::pair<bool, int>, std::optional<std::uint64_t>> memo;
            std::optional<std::uint64_t> best;
            for (const Edge& e : f.blocks[b].out) {
                const auto w = follow(f, region, e, Mode::ToUnmask, memo);
                if (w && (!best || *w > *best)) {
                    best = w;
                }
            }
            if (!best) {
                throw Unprovable("interrupts masked at " +
                                 program_.describe(f.blocks[b].last().address) +
                                 " are never unmasked");
            }
            out.push_back(MaskedStretch{program_.describe(f.blocks[b].last().address), *best + 1});
        }
    }
    return out;
}

} // namespace bounds
