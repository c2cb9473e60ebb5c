@ Two interrupts a level apart: interrupt 1 preempts interrupt 0, whose long loop would make it
@ miss its 150-cycle deadline if the two were at one level; the stack holds both frames.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0, irq1
    ram_symbols 0x400

    .equ ISER, 0xE000E100
    .equ IPR0, 0xE000E400

    function reset
    ldr r1, =IPR0
    ldr r0, =0x00000040     @ interrupt 0 at level 1, interrupt 1 at level 0
    str r0, [r1]
    ldr r1, =ISER
    movs r0, #3
    str r0, [r1]
1:  b 1b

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
