// Cortex-M0 core: interrupt numbers, the interrupt controller and a few core instructions.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define KORVANA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KORVANA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Every register block is reached through KORVANA_PERIPH(type, base), and every register is a
// member of type __IO (read/write), __I (read only) or __O (write only). On the target these are
// the block's bus address and plain volatile words.
//
// A host test defines KORVANA_HOST_PERIPH and supplies korvana_host_periph(), which maps a
// block's base address to host memory standing in for it, and korvana_host_read() and
// korvana_host_write(), through which every register access then goes, so that the test can
// model what the hardware does on an access (write-1-to-clear flags, shared addresses).
#ifdef KORVANA_HOST_PERIPH
#ifndef __cplusplus
#error "host register models need C++"
#endif
extern "C" void* korvana_host_periph(uint32_t base);
extern "C" uint32_t korvana_host_read(const void* reg);
extern "C" void korvana_host_write(void* reg, uint32_t value);

struct KorvanaHostReg {
    uint32_t raw;
    operator uint32_t() const { return korvana_host_read(this); }
    KorvanaHostReg& operator=(uint32_t v)
    {
        korvana_host_write(this, v);
        return *this;
    }
    KorvanaHostReg& operator|=(uint32_t v) { return *this = korvana_host_read(this) | v; }
    KorvanaHostReg& operator&=(uint32_t v) { return *this = korvana_host_read(this) & v; }
    KorvanaHostReg& operator^=(uint32_t v) { return *this = korvana_host_read(this) ^ v; }
};
#define __IO KorvanaHostReg
#define __I KorvanaHostReg
#define __O KorvanaHostReg
#define KORVANA_PERIPH(type, base) ((type*)korvana_host_periph((uint32_t)(base)))
#else
#define __IO volatile uint32_t
#define __I volatile const uint32_t
#define __O volatile uint32_t
#define KORVANA_PERIPH(type, base) ((type*)(base))
#endif

typedef enum IRQn {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    SVCall_IRQn = -5,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,

    FLEX_INT0_IRQn = 0,
    FLEX_INT1_IRQn = 1,
    FLEX_INT2_IRQn = 2,
    FLEX_INT3_IRQn = 3,
    FLEX_INT4_IRQn = 4,
    FLEX_INT5_IRQn = 5,
    FLEX_INT6_IRQn = 6,
    FLEX_INT7_IRQn = 7,
    GINT0_IRQn = 8,
    GINT1_IRQn = 9,
    SSP1_IRQn = 14,
    I2C_IRQn = 15,
    TIMER_16_0_IRQn = 16,
    TIMER_16_1_IRQn = 17,
    TIMER_32_0_IRQn = 18,
    TIMER_32_1_IRQn = 19,
    SSP0_IRQn = 20,
    UART_IRQn = 21,
    USB_IRQn = 22,
    USB_FIQn = 23,
    ADC_IRQn = 24,
    WDT_IRQn = 25,
    BOD_IRQn = 26,
    FMC_IRQn = 27,
    USBWakeup_IRQn = 30
} IRQn_Type;

// Nested vectored interrupt controller (only the enable and pending words of a 32-line part).
typedef struct {
    __IO ISER[1]; // 0xE000E100 set-enable: writing 1 in bit n enables interrupt n
    uint32_t RESERVED0[31];
    __IO ICER[1]; // 0xE000E180 clear-enable: writing 1 in bit n disables interrupt n
    uint32_t RESERVED1[31];
    __IO ISPR[1]; // 0xE000E200 set-pending
    uint32_t RESERVED2[31];
    __IO ICPR[1]; // 0xE000E280 clear-pending
    uint32_t RESERVED3[31];
    uint32_t RESERVED4[64];
    __IO IP[8]; // 0xE000E400 priorities
} NVIC_Type;

#define NVIC_BASE 0xE000E100u
#define NVIC KORVANA_PERIPH(NVIC_Type, NVIC_BASE)

#ifdef __cplusplus
#include <stddef.h>
KORVANA_STATIC_ASSERT(offsetof(NVIC_Type, ICER) == 0x80, "NVIC ICER offset");
KORVANA_STATIC_ASSERT(offsetof(NVIC_Type, ISPR) == 0x100, "NVIC ISPR offset");
KORVANA_STATIC_ASSERT(offsetof(NVIC_Type, ICPR) == 0x180, "NVIC ICPR offset");
KORVANA_STATIC_ASSERT(offsetof(NVIC_Type, IP) == 0x300, "NVIC IP offset");
#endif

// Static inline on purpose: every unit that uses them carries its own private copy.
static inline void NVIC_EnableIRQ(IRQn_Type IRQn)
{
    NVIC->ISER[0] = 1u << ((uint32_t)IRQn & 0x1Fu);
}

static inline void NVIC_DisableIRQ(IRQn_Type IRQn)
{
    NVIC->ICER[0] = 1u << ((uint32_t)IRQn & 0x1Fu);
}

// Drops a latched request; a line still held pends it again.
static inline void NVIC_ClearPendingIRQ(IRQn_Type IRQn)
{
    NVIC->ICPR[0] = 1u << ((uint32_t)IRQn & 0x1Fu);
}

static inline void __NOP(void)
{
    __asm volatile("nop");
}

#if defined(__arm__)
static inline void __enable_irq(void)
{
    __asm volatile("cpsie i" ::: "memory");
}
static inline void __disable_irq(void)
{
    __asm volatile("cpsid i" ::: "memory");
}
static inline void __DSB(void)
{
    __asm volatile("dsb 0xF" ::: "memory");
}
static inline void __ISB(void)
{
    __asm volatile("isb 0xF" ::: "memory");
}
static inline void __WFI(void)
{
    __asm volatile("wfi");
}
#else
// Native test builds: no interrupt runs beside the code under test.
static inline void __enable_irq(void) {}
static inline void __disable_irq(void) {}
#endif

// Unsigned division that gives 0 for a zero divisor. The core has no divide instruction and the
// run-time library's helper does not promise 0 there, so callers that rely on it use this.
static inline uint32_t __UDIV_OR_ZERO(uint32_t num, uint32_t den)
{
    return den == 0u ? 0u : num / den;
}

// Keeps the compiler from caching memory across this point (interrupt handlers share it).
static inline void __COMPILER_BARRIER(void)
{
    __asm volatile("" ::: "memory");
}
