@ Interrupt controller behaviour: tail-chaining, one level, PRIMASK, frame realignment.
@ Results are stored in SRAM at `results`; the program ends with BKPT.
#include "vectors.inc"

    vector_table irq0, irq1, irq2

    .equ ISER, 0xE000E100
    .equ ISPR, 0xE000E200
    .equ results, 0x10000000
    @ results: +0 order log index, +4.. order log, +32 r0 seen by irq1, +36 irq1 ran inside irq0,
    @ +40 SP in irq2, +44 stacked xPSR in irq2, +48 SP before, +52 SP after, +56 taken while masked

    .thumb_func
reset:
    ldr r7, =results
    movs r0, #0
    movs r2, #0
clear:
    str r0, [r7, r2]
    adds r2, #4
    cmp r2, #64
    bne clear
    ldr r1, =ISER
    movs r0, #7
    str r0, [r1]            @ enable IRQ 0..2
    @ IRQ 0 pends IRQ 1 from inside its handler; IRQ 1 must follow by tail-chaining.
    ldr r1, =ISPR
    movs r0, #1
    movs r3, #0
    str r0, [r1]
    b 1f                    @ interrupts are taken between blocks
1:  nop
    @ PRIMASK holds IRQ 2 off.
    cpsid i
    movs r0, #4
    str r0, [r1]
    b 2f
2:  nop
    ldr r0, [r7, #40]       @ irq2 writes a nonzero SP here
    str r0, [r7, #56]
    @ Misalign the stack by 4, then let IRQ 2 in.
    mov r6, sp
    subs r6, #4
    mov sp, r6
    str r6, [r7, #48]
    cpsie i
    b 3f
3:  nop
    mov r6, sp
    str r6, [r7, #52]
    bkpt #0

    order_log

    .thumb_func
irq0:
    push {r4, lr}
    movs r0, #10
    bl log
    ldr r1, =ISPR
    movs r0, #2
    str r0, [r1]            @ pend IRQ 1: it must wait until this handler returns
    b 4f
4:  nop
    ldr r0, [r7, #32]
    str r0, [r7, #36]       @ nonzero if irq1 already ran
    ldr r0, =0x1234
    pop {r4, pc}

    .thumb_func
irq1:
    str r0, [r7, #32]       @ r0 as irq0 left it: 0x1234 after a tail-chain
    push {lr}
    movs r0, #11
    bl log
    pop {pc}

    .thumb_func
irq2:
    mov r0, sp
    str r0, [r7, #40]
    ldr r0, [r0, #28]
    str r0, [r7, #44]
    bx lr
