@ Planted faults: each function, reached through the board's call, commits one.
#include "vectors.inc"

    @ Memory layout symbols, as the firmware's linker script provides them, for the watchmen.
    .global _data, _ebss, _vStackTop
    .set _data, 0x10000000
    .set _ebss, 0x10000100
    .set _vStackTop, 0x10001000

    vector_table spin_handler

    .thumb_func
reset:
    b reset_wait
reset_wait:
    wfi
    b reset_wait

    .global unclaimed
    .thumb_func
unclaimed:
    ldr r1, =0x40070000
    movs r2, #1
    adds r2, #2
    .global unclaimed_load
unclaimed_load:
    ldr r0, [r1]
    bx lr

    .global flash_store
    .thumb_func
flash_store:
    ldr r1, =0x00000100
    movs r0, #1
    .global flash_store_at
flash_store_at:
    str r0, [r1]
    bx lr

    .global clock_off
    .thumb_func
clock_off:
    ldr r1, =0x4000800C     @ UART LCR, UART clock still off
    movs r0, #3
    .global clock_off_at
clock_off_at:
    str r0, [r1]
    bx lr

    .global hang_in_handler
    .thumb_func
hang_in_handler:
    ldr r1, =0xE000E100
    movs r0, #1
    str r0, [r1]
    ldr r1, =0xE000E200
    str r0, [r1]
    b 1f
1:  bx lr

    .thumb_func
spin_handler:
    b spin_handler

    .global unaligned
    .thumb_func
unaligned:
    ldr r1, =0x10000101
    .global unaligned_load
unaligned_load:
    ldr r0, [r1]
    bx lr

    .global stray_store
    .thumb_func
stray_store:                @ a write between bss and the stack, far below SP
    ldr r1, =0x10000400
    movs r0, #7
    str r0, [r1]
    bx lr

    .global deep_stack
    .thumb_func
deep_stack:                 @ uses 256 bytes of stack, touching both ends, then returns
    sub sp, #256
    movs r0, #1
    str r0, [sp]
    str r0, [sp, #252]
    add sp, #256
    bx lr

    .global count_loop
    .thumb_func
count_loop:                 @ r0 iterations of a 3-instruction loop, returns 0
1:  subs r0, #1
    nop
    bne 1b
    bx lr
