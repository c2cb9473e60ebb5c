@ SysTick, PendSV, ICSR and SLEEPONEXIT. Results: +0 SysTick count, +4 VECTACTIVE in SysTick,
@ +8 VECTACTIVE in PendSV, +12 PendSV count, +16 passes of the thread after SLEEPONEXIT.
#include "vectors.inc"

    vector_table pendsv=pendsv, systick=systick

    .equ results, 0x10000000
    .thumb_func
reset:
    ldr r7, =results
    movs r0, #0
    str r0, [r7]
    str r0, [r7, #12]
    str r0, [r7, #16]
    ldr r1, =0xE000ED04     @ ICSR: PendSV set pending
    ldr r0, =0x10000000
    str r0, [r1]
    nop
    ldr r1, =0xE000E010
    ldr r0, =999
    str r0, [r1, #4]        @ reload: every 1000 cycles
    movs r0, #0
    str r0, [r1, #8]
    movs r0, #7
    str r0, [r1]            @ core clock, interrupt, enabled
    ldr r1, =0xE000ED10
    movs r0, #2
    str r0, [r1]            @ SLEEPONEXIT
1:  wfi
    ldr r0, [r7, #16]       @ never again once a handler has run: it sleeps on its exit
    adds r0, #1
    str r0, [r7, #16]
    b 1b

    .thumb_func
systick:
    ldr r0, [r7]
    adds r0, #1
    str r0, [r7]
    ldr r1, =0xE000ED04
    ldr r0, [r1]
    lsls r0, #23
    lsrs r0, #23
    str r0, [r7, #4]
    bx lr

    .thumb_func
pendsv:
    ldr r0, [r7, #12]
    adds r0, #1
    str r0, [r7, #12]
    ldr r1, =0xE000ED04
    ldr r0, [r1]
    lsls r0, #23
    lsrs r0, #23
    str r0, [r7, #8]
    bx lr
