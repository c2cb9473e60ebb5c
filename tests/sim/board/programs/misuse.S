@ A misuse of a register in a run of accesses, then a lock-up: the report names the access that
@ made it, and a run prints it before it stops.
#include "vectors.inc"

    vector_table

    .global misuse_at
    .thumb_func
reset:
    ldr r1, =0x40048080     @ SYSAHBCLKCTRL
    ldr r2, =0x4000800C     @ UART LCR, its clock still off
    ldr r0, [r1]
    str r0, [r1]
misuse_at:
    str r0, [r2]
    ldr r0, [r1]
    .hword 0xDE00           @ undefined, no HardFault handler: a lock-up
