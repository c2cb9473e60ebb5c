// GPIO driver: pin direction and level, and the pin- and group-interrupt handlers.
#pragma once

#include <stdint.h>

#define PORT0 0u
#define PORT1 1u

#define CHANNEL0 0u
#define CHANNEL1 1u
#define CHANNEL2 2u
#define CHANNEL3 3u
#define CHANNEL4 4u
#define CHANNEL5 5u
#define CHANNEL6 6u
#define CHANNEL7 7u

#define GROUP0 0u
#define GROUP1 1u

#ifdef __cplusplus
extern "C" {
#endif

// dir != 0: pin bitPosi of port portNum becomes an output; dir == 0: an input.
void GPIOSetDir(uint32_t portNum, uint32_t bitPosi, uint32_t dir);
// bitVal != 0 drives the pin high, bitVal == 0 low; other pins of the port are untouched.
void GPIOSetBitValue(uint32_t portNum, uint32_t bitPosi, uint32_t bitVal);

void FLEX_INT0_IRQHandler(void);
void FLEX_INT1_IRQHandler(void);
void FLEX_INT2_IRQHandler(void);
void FLEX_INT3_IRQHandler(void);
void FLEX_INT4_IRQHandler(void);
void FLEX_INT5_IRQHandler(void);
void FLEX_INT6_IRQHandler(void);
void FLEX_INT7_IRQHandler(void);
void GINT0_IRQHandler(void);
void GINT1_IRQHandler(void);

// Diagnostic event counters of the pin-interrupt channels and the group interrupts.
// gpio.cpp defines GPIO_COUNTER_STORAGE as empty before including this, to define them.
#ifndef GPIO_COUNTER_STORAGE
#define GPIO_COUNTER_STORAGE extern
#endif
#define KORVANA_FLEX_COUNTERS(n)                                                                   \
    GPIO_COUNTER_STORAGE volatile uint32_t flex_int##n##_counter;                                  \
    GPIO_COUNTER_STORAGE volatile uint32_t flex_int##n##_level_counter;                            \
    GPIO_COUNTER_STORAGE volatile uint32_t flex_int##n##_rising_edge_counter;                      \
    GPIO_COUNTER_STORAGE volatile uint32_t flex_int##n##_falling_edge_counter;
KORVANA_FLEX_COUNTERS(0)
KORVANA_FLEX_COUNTERS(1)
KORVANA_FLEX_COUNTERS(2)
KORVANA_FLEX_COUNTERS(3)
KORVANA_FLEX_COUNTERS(4)
KORVANA_FLEX_COUNTERS(5)
KORVANA_FLEX_COUNTERS(6)
KORVANA_FLEX_COUNTERS(7)
#undef KORVANA_FLEX_COUNTERS

GPIO_COUNTER_STORAGE volatile uint32_t gint0_counter;
GPIO_COUNTER_STORAGE volatile uint32_t gint1_counter;
GPIO_COUNTER_STORAGE volatile uint32_t gint0_level_counter;
GPIO_COUNTER_STORAGE volatile uint32_t gint1_level_counter;
GPIO_COUNTER_STORAGE volatile uint32_t gint0_edge_counter;
GPIO_COUNTER_STORAGE volatile uint32_t gint1_edge_counter;

#ifdef __cplusplus
}
#endif
