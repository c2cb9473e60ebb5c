@ The stack pointer moved outside RAM, then an interrupt: the frame cannot be pushed.
#include "vectors.inc"

    vector_table irq0

    .thumb_func
reset:
    ldr r0, =0x30000000
    mov sp, r0
    ldr r1, =0xE000E100
    movs r0, #1
    str r0, [r1]
    ldr r1, =0xE000E200
    .global pend
pend:
    str r0, [r1]
    b wait
wait:
    b wait

    .thumb_func
irq0:
    bx lr
