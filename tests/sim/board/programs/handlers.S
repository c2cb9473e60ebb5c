@ Synchronous faults reach the HardFault handler, which logs the stacked PC and goes on after
@ the faulting instruction; SVC reaches its handler; hints do not stop the core; code runs from
@ SRAM and USB RAM.
#include "vectors.inc"

    vector_table hardfault=hardfault, svc=svc_handler

    .equ results, 0x10000000 @ +0 faults, +4.. stacked PCs, +64 SVCs, +68 SRAM code's r0,
                             @ +72 USB RAM code's r0, +76 reached the end
    .global undefined_at, cbz_at, it_at, below_sram_at, bkpt_at, unaligned_at, wide_at
    .thumb_func
reset:
    ldr r7, =results
    movs r0, #0
    str r0, [r7]
    str r0, [r7, #64]
    ldr r1, =0x40048080     @ USB RAM's clock on
    ldr r0, [r1]
    ldr r2, =0x08000000
    orrs r0, r2
    str r0, [r1]
undefined_at:
    .hword 0xDE00           @ UDF
cbz_at:
    .hword 0xB100           @ CBZ r0: not ARMv6-M
it_at:
    .hword 0xBF08           @ IT EQ: not ARMv6-M
wide_at:
    .hword 0xE800, 0x0000   @ a 32-bit form ARMv6-M lacks
    ldr r1, =0x0FFFFFFC
below_sram_at:
    ldr r0, [r1]            @ just below SRAM: nothing there
bkpt_at:
    bkpt #1
    ldr r1, =0x10000102
unaligned_at:
    ldr r0, [r1]
    svc #3
    sev
    wfe                     @ the event SEV set: goes on at once
    yield
    @ A function copied to SRAM and to USB RAM, then called there.
    ldr r1, =0x10000800
    bl copy_and_call
    str r0, [r7, #68]
    ldr r1, =0x20004400
    bl copy_and_call
    str r0, [r7, #72]
    movs r0, #1
    str r0, [r7, #76]
1:  wfi
    b 1b

    .thumb_func
copy_and_call:              @ copies `ram_code` to r1 and calls it
    push {lr}
    ldr r2, =ram_code
    ldr r0, [r2]
    str r0, [r1]
    adds r1, #1
    blx r1
    pop {pc}

    .align 2
ram_code:
    movs r0, #42
    bx lr

    .thumb_func
hardfault:
    ldr r0, [r7]
    adds r0, #1
    str r0, [r7]
    lsls r0, #2
    ldr r1, [sp, #24]       @ stacked PC: the faulting instruction
    str r1, [r7, r0]
    ldrh r2, [r1]           @ past it: 4 bytes for a 32-bit form, else 2
    lsrs r2, #11
    cmp r2, #0x1D
    blo 2f
    adds r1, #2
2:  adds r1, #2
    str r1, [sp, #24]
    bx lr

    .thumb_func
svc_handler:
    ldr r0, [r7, #64]
    adds r0, #1
    str r0, [r7, #64]
    bx lr
