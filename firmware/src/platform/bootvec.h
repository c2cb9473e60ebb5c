// Start-up unit: vector table, reset handler, memory initialisation and default handlers.
#pragma once

#include <stdint.h>

#define BOOTVEC_VECTORS 48u

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*const korvana_vector_t)(void);
extern korvana_vector_t g_pfnVectors[BOOTVEC_VECTORS];

void ResetISR(void);
// Copies len bytes (rounded up to whole words) from romstart to start.
void data_init(uint32_t romstart, uint32_t start, uint32_t len);
// Clears len bytes (rounded up to whole words) from start.
void bss_init(uint32_t start, uint32_t len);

void NMI_Handler(void);
void HardFault_Handler(void);
void SVCall_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void IntDefaultHandler(void);

// Provided by the linker script.
extern uint32_t _vStackTop;
extern uint32_t __data_section_table[];
extern uint32_t __data_section_table_end[];
extern uint32_t __bss_section_table[];
extern uint32_t __bss_section_table_end[];

#ifdef __cplusplus
}
#endif
