// Device application: main loop, the audio sample ring and the two 32 kHz timer handlers.
#pragma once

#include <stdint.h>

#include "usbaudio.h"

#define LED_PORT 0u
#define LED_PIN 7u

// Frame words: two header words and the 64 transform values.
#define FFT_FRAME_WORDS 66u

// LED timer interrupts between two LED changes, minus one.
#define LED_TOGGLE_COUNT 10000

#ifdef __cplusplus
extern "C" {
#endif

extern int16_t DataBuf[B_S];      // sample ring, filled in slots of P_S samples at start of frame
extern volatile uint16_t DataIn;  // slot the next packet goes to (multiple of P_S)
extern volatile uint16_t DataOut; // playout position 0..B_S-1
extern volatile uint8_t DataRun;  // 1 while playout runs

extern volatile uint32_t warn_bit; // 1 while waiting for configuration
extern int32_t FFTBuf[FFT_FRAME_WORDS];
extern uint8_t FFTData[FFT_FRAME_WORDS];
extern volatile int32_t led_count;
extern volatile uint32_t led_status;

void TIMER16_0_IRQHandler(void);
void TIMER16_1_IRQHandler(void);

#ifdef __cplusplus
}
#endif
