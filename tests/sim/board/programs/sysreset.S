@ SYSRESETREQ resets the board: SRAM keeps what it holds, the core starts again at `reset`.
@ Results: +0 a mark, +4 boots seen.
#include "vectors.inc"

    vector_table

    .equ results, 0x10000000
    .thumb_func
reset:
    ldr r7, =results
    ldr r0, [r7]
    ldr r1, =0x600D600D
    cmp r0, r1
    beq 1f
    str r1, [r7]            @ first boot
    movs r0, #0
    str r0, [r7, #4]
1:  ldr r0, [r7, #4]
    adds r0, #1
    str r0, [r7, #4]
    cmp r0, #3
    beq 2f
    ldr r1, =0xE000ED0C     @ AIRCR: SYSRESETREQ
    ldr r0, =0x05FA0004
    str r0, [r1]
    dsb
3:  b 3b                    @ the reset comes before this loop goes round
2:  wfi
    b 2b
