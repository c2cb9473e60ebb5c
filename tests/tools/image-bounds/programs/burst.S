@ Interrupt 1 preempts interrupt 0; its requests come 10,000 cycles apart with up to two more
@ between (three from one to the next), so a request of its own can wait for a run under way,
@ and interrupt 0, whose requests come 100,000 apart, meets up to five of them.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0, irq1
    ram_symbols 0x400

    reset_two_levels

    function irq0
    bound_note 2, 3000
    bound_note 3, 100000
    busy 200
    bx lr

    function irq1
    bound_note 2, 5000
    bound_note 3, 10000
    bound_note 7, 3
    busy 50
    bx lr
