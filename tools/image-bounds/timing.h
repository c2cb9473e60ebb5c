// Worst-case cycles from the control-flow graph: loops are collapsed innermost first, each to
// its bound times its longest pass plus its longest way out, and the longest path through what
// remains is the bound. Calls add their callee's bound.
#pragma once

#include "program.h"

#include <memory>
#include <tuple>

namespace bounds {

class Timing {
public:
    // With `own_bounds`, loop bounds come from these notes alone and are kept to this timing
    // (to time a function again with a loop bound changed).
    Timing(Program& program, const std::vector<Note>& notes, bool own_bounds = false);

    // The argument registers r0..r3 a caller passes, where they are constants.
    using Args = std::array<std::optional<std::uint32_t>, 4>;

    // Longest run of the function from entry to return; nullopt if it never returns. With
    // constant arguments, the branches they decide go one way only.
    std::optional<std::uint64_t> function(std::uint32_t address, const Args& args = {});
    // Calls on the longest path, heaviest callee first at each level.
    std::string path(std::uint32_t address);
    // Longest stretch from each CPSID to the CPSIE that ends it, in every analysed function.
    std::vector<MaskedStretch> masked();
    // The bound of every loop looked at, and where it came from.
    const std::map<std::string, std::uint32_t>& loop_bounds() const { return loop_bounds_; }
    // Bound of every function timed so far (those that return), by name.
    std::map<std::string, std::uint64_t> timed() const;

private:
    struct Summary {
        std::uint64_t total = 0;
        bool exits = false;   // leaves the loop
        bool returns = false; // leaves the function from inside
    };
    enum class Mode { ToLatch, ToExit, ToUnmask };
    struct Node {
        bool loop;
        int id;
    };

    // The register values and the branches that can go each way, for one function called with
    // constant arguments.
    struct Context {
        std::vector<Registers> regs_in;
        std::vector<bool> reached;
    };

    std::optional<std::uint64_t> block_cost(Function& f, int b);
    Registers regs_before(const Function& f, int b, std::size_t k, const Context* c) const;
    bool feasible(const Function& f, int b, std::size_t edge, const Context* c) const;
    Context make_context(Function& f, const Args& args) const;
    Node node_of(const Function& f, int region, int block) const;
    std::optional<std::uint64_t>
    longest(Function& f, int region, Node n, Mode mode,
            std::map<std::pair<bool, int>, std::optional<std::uint64_t>>& memo);
    std::optional<std::uint64_t>
    follow(Function& f, int region, const Edge& e, Mode mode,
           std::map<std::pair<bool, int>, std::optional<std::uint64_t>>& memo);
    Summary& summary(Function& f, int loop);
    std::uint32_t bound(Function& f, int loop);
    std::optional<std::uint32_t> induction_bound(Function& f, const Loop& l);

    Program& program_;
    const std::vector<Note>& notes_;
    std::map<std::uint32_t, std::optional<std::uint64_t>> wcet_;
    std::map<std::uint32_t, std::string> heaviest_;
    std::set<std::uint32_t> active_;
    std::map<std::tuple<std::uint32_t, int, const Context*>, Summary> summaries_;
    std::map<std::pair<std::uint32_t, Args>, std::optional<std::uint64_t>> with_args_;
    std::map<std::pair<std::uint32_t, Args>, std::unique_ptr<Context>> contexts_;
    const Context* context_ = nullptr; // of the function being timed; null: the code's own values
    std::map<std::string, std::uint32_t> loop_bounds_;
    bool own_bounds_ = false;
};

} // namespace bounds
