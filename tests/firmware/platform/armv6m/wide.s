@ as-flags: -mcpu=cortex-m3
@ expect: 32-bit Thumb-2
    .syntax unified
    .thumb
    .text
f:  udiv r0, r0, r1
    bx lr
