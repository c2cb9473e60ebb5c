@ Two-bit priorities: a more urgent interrupt preempts a running handler, and of two pending
@ the more urgent goes first whatever its number. Results: the order log at `results`.
#include "vectors.inc"

    vector_table irq0, irq1, irq2

    .equ results, 0x10000000 @ +0 count, +4.. log
    .thumb_func
reset:
    ldr r7, =results
    movs r0, #0
    str r0, [r7]
    ldr r1, =0xE000E400     @ IPR0: IRQ 0 level 2, IRQ 1 level 0, IRQ 2 level 1
    ldr r0, =0x00400080
    str r0, [r1]
    ldr r1, =0xE000E100
    movs r0, #7
    str r0, [r1]
    ldr r1, =0xE000E200
    movs r0, #1
    str r0, [r1]            @ IRQ 0, which pends IRQ 1: nested inside it
    nop
    cpsid i
    movs r0, #5
    str r0, [r1]            @ IRQ 0 and IRQ 2 at once: IRQ 2 is more urgent
    cpsie i
    nop
1:  wfi
    b 1b

    order_log

    .thumb_func
irq0:
    push {lr}
    movs r0, #10
    bl log
    ldr r1, =0xE000E200
    ldr r0, [r7]
    cmp r0, #1
    bne 2f
    movs r0, #2
    str r0, [r1]            @ first time: pend IRQ 1
2:  movs r0, #12
    bl log
    pop {pc}

    .thumb_func
irq1:
    push {lr}
    movs r0, #11
    bl log
    pop {pc}

    .thumb_func
irq2:
    push {lr}
    movs r0, #13
    bl log
    pop {pc}
