@ as-flags: -march=armv4t
@ expect: ARM-mode
    .syntax unified
    .arm
    .text
f:  push {r4, lr}
    pop {r4, pc}
