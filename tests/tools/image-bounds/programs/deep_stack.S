@ A program whose stack goes deeper than the room it keeps, without recursion: the reset
@ handler calls `deep` (508 bytes of locals and LR), which calls `leaf` (LR and r4).
#include "vectors.inc"
#include "bounds.inc"

    vector_table
    ram_symbols 0x100

    function reset
    bl deep
1:  b 1b

    function deep
    push {lr}
    sub sp, #508
    bl leaf
    add sp, #508
    pop {pc}

    function leaf
    push {r4, lr}
    movs r4, #1
    pop {r4, pc}
