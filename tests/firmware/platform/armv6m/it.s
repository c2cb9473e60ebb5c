@ as-flags: -mcpu=cortex-m3
@ expect: IT is not
    .syntax unified
    .thumb
    .text
f:  cmp r0, #0
    it eq
    moveq r0, #1
    bx lr
