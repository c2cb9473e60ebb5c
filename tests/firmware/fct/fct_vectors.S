// The least a Cortex-M0 image needs to start on the virtual board: the initial stack pointer
// (the top of its 4 KB of SRAM) and a reset handler that waits, so that the transform can be
// called from thread mode; and the 66-word frame buffer the main loop transforms in place.
    .syntax unified
    .cpu cortex-m0
    .thumb

    .text
    .global vectors
vectors:
    .word 0x10001000
    .word reset

    .thumb_func
    .global reset
reset:
    b reset

    .bss
    .balign 4
    .global fct_frame
fct_frame:
    .space 66 * 4
