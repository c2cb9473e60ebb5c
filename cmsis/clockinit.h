// System clock set-up: the 12 MHz crystal, the system PLL and the USB PLL, 48 MHz core and USB clocks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Core clock in Hz; 48 000 000 from the start (initialised data), kept by SystemInit.
extern uint32_t SystemCoreClock;

// Brings up the oscillator and both PLLs and switches the core to 48 MHz. Called once at reset.
void SystemInit(void);

// Recomputes SystemCoreClock from the clock registers.
void SystemCoreClockUpdate(void);

#ifdef __cplusplus
}
#endif
