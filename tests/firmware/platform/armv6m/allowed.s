@ as-flags: -mcpu=cortex-m0
@ expect: pass
@ Everything here is ARMv6-M: 16-bit Thumb, the six 32-bit encodings, a literal pool.
    .syntax unified
    .thumb
    .text
    .global allowed
    .type allowed, %function
allowed:
    push {r4, lr}
    movs r0, #1
    ldr r1, =0x12345678
    bl allowed
    mrs r2, primask
    msr primask, r2
    dmb
    dsb
    isb
    cpsid i
    wfi
    nop
    beq 1f
1:  pop {r4, pc}
    .ltorg
