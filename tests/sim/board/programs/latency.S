@ Interrupt timing: an interrupt pended by a store is taken before the next instruction, and a
@ timer read sees the cycle of its own access.
#include "vectors.inc"

    vector_table irq0

    .equ results, 0x10000000 @ +0 r5 seen by irq0, +4 timer ticks across 20 NOPs
    .thumb_func
reset:
    ldr r7, =results
    ldr r1, =0xE000E100
    movs r0, #1
    str r0, [r1]            @ enable IRQ 0
    movs r5, #0
    ldr r1, =0xE000E200
    str r0, [r1]            @ pend it: irq0 records how far the thread got
    .rept 30
    adds r5, #1
    .endr
    @ Counter/timer 0 counts core cycles: its clock on, then enabled.
    ldr r1, =0x40048080
    ldr r0, [r1]
    movs r2, #0x80
    orrs r0, r2
    str r0, [r1]
    ldr r1, =0x4000C000
    movs r0, #1
    str r0, [r1, #4]        @ TCR: run
    ldr r2, [r1, #8]        @ TC
    .rept 20
    nop
    .endr
    ldr r3, [r1, #8]
    subs r3, r3, r2
    str r3, [r7, #4]
1:  wfi
    b 1b

    .thumb_func
irq0:
    str r5, [r7]
    bx lr
