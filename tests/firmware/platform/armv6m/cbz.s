@ as-flags: -mcpu=cortex-m3
@ expect: CBZ/CBNZ
    .syntax unified
    .thumb
    .text
f:  cbz r0, 1f
    movs r0, #2
1:  bx lr
