@ The reset handler masks interrupts for a loop of 100 passes counted from the code; the
@ interrupt 0 handler must end within 300 cycles of its request, which the masked stretch
@ alone exceeds. `stretch` is the masked part as a function, for the board to time.
#include "vectors.inc"
#include "bounds.inc"

    vector_table irq0
    ram_symbols 0x100

    .equ ISER, 0xE000E100

    function reset
    ldr r1, =ISER
    movs r0, #1
    str r0, [r1]
    bl stretch
1:  b 1b

    function stretch
    cpsid i
    movs r2, #0
2:  adds r2, #1
    cmp r2, #100
    bne 2b
    cpsie i
    bx lr

    function irq0
    bound_note 2, 300
    bound_note 3, 1500
    bx lr
    .ltorg
