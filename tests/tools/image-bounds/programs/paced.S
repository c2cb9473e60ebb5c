@ Interrupt 1 preempts interrupt 0 every 200 cycles and drains a queue in its loop: up to 18
@ passes in one run, but beyond the first of each run the passes come 100 cycles apart, so
@ counted by time it leaves interrupt 0 its 1,800-cycle deadline; counted as 18 passes at
@ every request (built with -DUNPACED, without the pass interval) it would not.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0, irq1
    ram_symbols 0x400

    reset_two_levels

    function irq0
    bound_note 2, 1800
    bound_note 3, 100000
    busy 200
    bx lr

    function irq1
    bound_note 3, 200
    ldr r1, =0x10000000     @ the queue's count
3:  bound_note 1, 18
#ifndef UNPACED
    bound_note 6, 100
#endif
    ldr r0, [r1]
    subs r0, #1
    str r0, [r1]
    bne 3b
    bx lr
    .ltorg
