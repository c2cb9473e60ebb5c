// Interrupt-driven UART driver: pins, clock, line format and divisor, a receive ring and the
// latched line status.
#pragma once

#include <stdint.h>

#define SER_BUF_SIZE 128u
#define SER_BUF_MASK (SER_BUF_SIZE - 1u)

#ifdef __cplusplus
static_assert((SER_BUF_SIZE & SER_BUF_MASK) == 0, "the ring size is a power of two");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Byte ring with free-running indices: position = index & SER_BUF_MASK,
// unread count = (wrIdx - rdIdx) & SER_BUF_MASK, no full test.
typedef struct {
    uint8_t data[SER_BUF_SIZE];
    volatile uint32_t wrIdx;
    volatile uint32_t rdIdx;
} SER_BUF_T;

extern SER_BUF_T ser_in;  // receive ring, filled by UART_IRQHandler
extern SER_BUF_T ser_out; // transmit ring, drained by UART_IRQHandler
extern volatile uint32_t ser_txRestart;
extern volatile uint16_t ser_lineState;

void ser_OpenPort(void);
void ser_ClosePort(void);
// baudrate in bit/s, databits 5..8, parity as the CDC bParityType, stopbits as bCharFormat.
void ser_InitPort(uint32_t baudrate, uint32_t databits, uint32_t parity, uint32_t stopbits);
void ser_AvailChar(int* availChar);
// Takes *length bytes (no more than ser_AvailChar reported) into buffer; returns *length.
int ser_Read(char* buffer, const int* length);
// Stores the latched line status (overrun, parity, framing, break in bits 1..4) and clears it.
void ser_LineState(uint16_t* lineState);
void UART_IRQHandler(void);

#ifdef __cplusplus
}
#endif
