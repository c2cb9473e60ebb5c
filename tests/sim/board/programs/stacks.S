@ MSP, PSP and EXC_RETURN: a handler's LR for a thread on the process stack, for a nested
@ handler and for a thread on the main stack; returns by BX LR, POP {pc} and an explicit value.
#include "vectors.inc"

    vector_table irq0, irq1, irq2

    .equ results, 0x10000000 @ +0 LR in irq0, +4 LR in irq1, +8 LR in irq2, +12 CONTROL after,
                             @ +16 PSP after, +20 MSP after, +24 PSP before
    .thumb_func
reset:
    ldr r7, =results
    ldr r1, =0xE000E400     @ IRQ 1 more urgent than IRQ 0
    ldr r0, =0x00000080
    str r0, [r1]
    ldr r1, =0xE000E100
    movs r0, #7
    str r0, [r1]
    ldr r0, =0x10000C00
    msr psp, r0
    str r0, [r7, #24]
    movs r0, #2
    msr control, r0         @ thread mode on the process stack
    isb
    ldr r1, =0xE000E200
    movs r0, #1
    str r0, [r1]            @ IRQ 0 (it pends IRQ 1, which nests)
    nop
    mrs r0, control
    str r0, [r7, #12]
    mrs r0, psp
    str r0, [r7, #16]
    mrs r0, msp
    str r0, [r7, #20]
    movs r0, #0
    msr control, r0         @ back on the main stack
    isb
    ldr r1, =0xE000E200
    movs r0, #4
    str r0, [r1]            @ IRQ 2
    nop
1:  wfi
    b 1b

    .thumb_func
irq0:
    mov r0, lr
    str r0, [r7]
    push {r4, lr}
    ldr r1, =0xE000E200
    movs r0, #2
    str r0, [r1]
    nop
    pop {r4, pc}

    .thumb_func
irq1:
    mov r0, lr
    str r0, [r7, #4]
    bx lr

    .thumb_func
irq2:
    mov r0, lr
    str r0, [r7, #8]
    ldr r0, =0xFFFFFFF9
    bx r0
