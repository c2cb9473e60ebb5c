@ The interrupt 0 handler runs `count_to` as often as a word in RAM says, a loop bounded by a
@ note beside it, `count_to` again with a constant count of 3, and `pick` with an argument that
@ rules out its long way (a constant the code computes); with NO_BOUND it also waits in `spin`,
@ a loop without a bound; with UNRESOLVED it calls a pointer read from RAM, which no table of the
@ image resolves.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0
    ram_symbols 0x200

    .equ ISER, 0xE000E100

    function reset
    ldr r1, =ISER
    movs r0, #1
    str r0, [r1]
1:  b 1b

    function irq0
    push {r4, lr}
    ldr r4, =0x10000000
    ldr r0, [r4]
    bl count_to
    movs r0, #3
    bl count_to
    movs r0, #5
    movs r1, #4
    bics r0, r1 @ 1, computed
    bl pick
#ifdef NO_BOUND
    bl spin
#endif
#ifdef UNRESOLVED
    ldr r1, [r4, #4]
    blx r1
#endif
    pop {r4, pc}

    function count_to
    movs r1, #0
2:  bound_note 1, 12
    adds r1, #1
    cmp r1, r0
    bne 2b
    movs r0, r1
    bx lr

    function pick
    cmp r0, #1
    beq 4f
    .rept 40
    nop
    .endr
4:  bx lr

    function spin
    ldr r1, =0x10000000
3:  ldr r2, [r1]
    cmp r2, #0
    bne 3b
    bx lr
    .ltorg
