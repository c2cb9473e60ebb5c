@ Two interrupts a level apart: interrupt 1 preempts interrupt 0, whose long loop would make it
@ miss its 150-cycle deadline if the two were at one level; the stack holds both frames.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0, irq1
    ram_symbols 0x400

    reset_two_levels

    function irq0
    push {r4, lr}
    sub sp, #56
    movs r2, #0
2:  adds r2, #1
    cmp r2, #200
    bne 2b
    add sp, #56
    pop {r4, pc}

    function irq1
    bound_note 2, 150
    bound_note 3, 10000
    push {lr}
    pop {pc}
    .ltorg
