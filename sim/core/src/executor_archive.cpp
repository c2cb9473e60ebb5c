// The executor's part of a snapshot: the core's architectural state, the clock and counters,
// and what the idle-loop finder has seen lately (it decides when time may jump, so a loaded
// board must see the same). The judgements of loops only repeat what the code says and are
// made again as they are needed; the runs of each block count from the load.
#include "sim/core/archive.h"
#include "sim/core/executor.h"

namespace sim {

void Executor::describe(Archive& a)
{
    a.section("core");
    if (a.saving() && (stepping_ || debug_break_ || stop_requested_ || reset_requested_ ||
                       returned_ || interrupts_held_ || caught_fault_)) {
        a.not_now("the core is in the middle of a run");
    }
    CoreState state = core_state();
    a(state);
    if (a.loading()) {
        set_core_state(state);
    }
    a.all(now_, instructions_, register_accesses_, register_writes_, words_loaded_, words_stored_,
          blocks_, indirect_blocks_, tail_chains_, entries_, loop_pc_, loop_instructions_,
          loop_accesses_, loop_stores_, loop_entries_, idle_pc_, lowest_sp_, exception_counts_,
          halted_, halt_report_, fault_report_, block_start_);
    if (a.loading()) {
        deadline_ = 0;
        stop_at_ = now_;
        skip_break_.reset();
    }
}

} // namespace sim
