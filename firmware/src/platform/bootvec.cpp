// Start-up: the 48-word vector table at flash address 0, the reset handler that fills RAM from
// the linker's section table, sets up the clocks and enters main, and the default handlers.
// Every handler is weak, so a unit that defines one by name takes its slot at link time.
#include "bootvec.h"

#include "clockinit.h"

int main();

extern "C" {

#define KORVANA_WEAK_DEFAULT __attribute__((weak, alias("IntDefaultHandler")))

void FLEX_INT0_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT1_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT2_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT3_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT4_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT5_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT6_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FLEX_INT7_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void GINT0_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void GINT1_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void SSP1_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void I2C_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void TIMER16_0_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void TIMER16_1_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void TIMER32_0_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void TIMER32_1_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void SSP0_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void UART_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void USB_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void USB_FIQHandler(void) KORVANA_WEAK_DEFAULT;
void ADC_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void WDT_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void BOD_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void FMC_IRQHandler(void) KORVANA_WEAK_DEFAULT;
void USBWakeup_IRQHandler(void) KORVANA_WEAK_DEFAULT;

__attribute__((used, section(".isr_vector"))) korvana_vector_t g_pfnVectors[BOOTVEC_VECTORS] = {
    reinterpret_cast<void (*)(void)>(&_vStackTop), // 0  initial main stack pointer
    ResetISR,                                      // 1  reset
    NMI_Handler,                                   // 2
    HardFault_Handler,                             // 3
    nullptr,
    nullptr,
    nullptr, // 4-6 reserved
    nullptr, // 7  reserved
    nullptr,
    nullptr,
    nullptr,        // 8-10 reserved
    SVCall_Handler, // 11
    nullptr,
    nullptr,              // 12-13 reserved
    PendSV_Handler,       // 14
    SysTick_Handler,      // 15
    FLEX_INT0_IRQHandler, // 16 IRQ 0
    FLEX_INT1_IRQHandler,
    FLEX_INT2_IRQHandler,
    FLEX_INT3_IRQHandler,
    FLEX_INT4_IRQHandler,
    FLEX_INT5_IRQHandler,
    FLEX_INT6_IRQHandler,
    FLEX_INT7_IRQHandler, // 23 IRQ 7
    GINT0_IRQHandler,     // 24 IRQ 8
    GINT1_IRQHandler,     // 25 IRQ 9
    nullptr,
    nullptr,
    nullptr,
    nullptr,              // 26-29 IRQ 10-13 reserved
    SSP1_IRQHandler,      // 30 IRQ 14
    I2C_IRQHandler,       // 31 IRQ 15
    TIMER16_0_IRQHandler, // 32 IRQ 16
    TIMER16_1_IRQHandler, // 33 IRQ 17
    TIMER32_0_IRQHandler, // 34 IRQ 18
    TIMER32_1_IRQHandler, // 35 IRQ 19
    SSP0_IRQHandler,      // 36 IRQ 20
    UART_IRQHandler,      // 37 IRQ 21
    USB_IRQHandler,       // 38 IRQ 22
    USB_FIQHandler,       // 39 IRQ 23
    ADC_IRQHandler,       // 40 IRQ 24
    WDT_IRQHandler,       // 41 IRQ 25
    BOD_IRQHandler,       // 42 IRQ 26
    FMC_IRQHandler,       // 43 IRQ 27
    nullptr,
    nullptr,              // 44-45 IRQ 28-29 reserved
    USBWakeup_IRQHandler, // 46 IRQ 30
    nullptr,              // 47 IRQ 31 reserved
};

__attribute__((section(".after_vectors"))) void data_init(uint32_t romstart, uint32_t start,
                                                          uint32_t len)
{
    // Word copies through volatile pointers, so the compiler keeps the loop as written.
    volatile uint32_t const* src = reinterpret_cast<uint32_t const*>(romstart);
    volatile uint32_t* dst = reinterpret_cast<uint32_t*>(start);
    for (uint32_t offset = 0; offset < len; offset += 4u) {
        *dst++ = *src++;
    }
}

__attribute__((section(".after_vectors"))) void bss_init(uint32_t start, uint32_t len)
{
    volatile uint32_t* dst = reinterpret_cast<uint32_t*>(start);
    for (uint32_t offset = 0; offset < len; offset += 4u) {
        *dst++ = 0u;
    }
}

__attribute__((section(".after_vectors"), noreturn)) void ResetISR(void)
{
    // The table bounds are separate linker symbols: compare them as addresses.
    uint32_t const* SectionTableAddr = __data_section_table;
    auto below = [&SectionTableAddr](uint32_t const* end) {
        return reinterpret_cast<uintptr_t>(SectionTableAddr) < reinterpret_cast<uintptr_t>(end);
    };

    while (below(__data_section_table_end)) {
        uint32_t const LoadAddr = *SectionTableAddr++;
        uint32_t const ExeAddr = *SectionTableAddr++;
        uint32_t const SectionLen = *SectionTableAddr++;
        data_init(LoadAddr, ExeAddr, SectionLen);
    }
    while (below(__bss_section_table_end)) {
        uint32_t const ExeAddr = *SectionTableAddr++;
        uint32_t const SectionLen = *SectionTableAddr++;
        bss_init(ExeAddr, SectionLen);
    }

    SystemInit();

    // The run-time library has no start-up entry of its own here: main is entered directly.
    main();
    for (;;) {}
}

// Each handler stops in an endless loop at its own address.
#define KORVANA_STOP_HANDLER(name)                                                                 \
    __attribute__((section(".after_vectors"), weak)) void name(void)                               \
    {                                                                                              \
        for (;;) {}                                                                                \
    }
KORVANA_STOP_HANDLER(NMI_Handler)
KORVANA_STOP_HANDLER(HardFault_Handler)
KORVANA_STOP_HANDLER(SVCall_Handler)
KORVANA_STOP_HANDLER(PendSV_Handler)
KORVANA_STOP_HANDLER(SysTick_Handler)
KORVANA_STOP_HANDLER(IntDefaultHandler)
#undef KORVANA_STOP_HANDLER

} // extern "C"
