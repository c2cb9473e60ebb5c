// UART driver: receive-interrupt driven, 128-byte rings, line format and divisor from a CDC
// line coding, and the line status latched by the last interrupt for the CDC serial state.
#include "serial.h"

#include "bounds.h"
#include "device.h"

extern "C" {

SER_BUF_T ser_in;
SER_BUF_T ser_out;
volatile uint32_t ser_txRestart;
volatile uint16_t ser_lineState;

} // extern "C"

namespace {

constexpr uint32_t kLineStatusMask = UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI; // 0x1E

// The fastest line the UART runs: divisor 2 at 48 MHz (1.5 Mbit/s), 32 clocks a bit, and the
// shortest character (start, 5 data bits, stop). A faster rate runs at this one: at divisor 1
// the characters' requests could take most of the core and leave the USB interrupt none.
constexpr uint32_t kMinDivisor = 2u;
constexpr uint32_t kCyclesPerBit = 16u * kMinDivisor;
constexpr uint32_t kShortestCharBits = 7u;
constexpr uint32_t kCharCycles = kCyclesPerBit * kShortestCharBits; // 224
constexpr uint32_t kRxFifoDepth = 16u;
// A request for each character would cost more cycles than a character lasts on the fastest
// lines, so a line whose shortest character is under kFastCharCycles raises a request only for
// 8 characters, or when the line has been quiet for the character time-out (3.5 to 4.5
// characters: under 0.1 ms there, so the bytes still leave in the same USB frame). Slower
// lines keep a request for each character. Either way requests come kRequestCycles apart,
// and the characters they drain come kCharCycles apart.
constexpr uint32_t kFastCharCycles = 1200u;
constexpr uint32_t kTimeoutChars = 3u;
constexpr uint32_t kFastTrigger = 8u;
constexpr uint32_t kFcrTrigger8 = 0x80u;
constexpr uint32_t kFcrOnAndReset = 7u;
constexpr uint32_t kRequestCycles = kTimeoutChars * kCharCycles; // 336
static_assert(kFastTrigger - 1u >= kTimeoutChars && kFastCharCycles >= kRequestCycles,
              "no request comes sooner than the time-out after the FIFO was drained");
// The request comes with the 8th character at the latest; the FIFO overflows when the 17th is
// complete.
constexpr uint32_t kRxDeadlineCycles = (kRxFifoDepth + 1u - kFastTrigger) * kCharCycles;
// The drain takes a character in far fewer cycles than the line brings one, so it ends with
// the FIFO's 16 and at most one that came meanwhile.
constexpr uint32_t kDrainPasses = kRxFifoDepth + 2u;

// The shortest character of a line format (start, data, parity, one stop bit) in core cycles.
uint32_t char_cycles(uint32_t dll, uint32_t lcr)
{
    uint32_t const bits = 2u + 5u + (lcr & 3u) + ((lcr & 0x08u) != 0u ? 1u : 0u);
    return 16u * (dll & 0xFFFFu) * bits;
}

template <typename Reg>
inline void select_pin_function(Reg& pin, uint32_t func)
{
    pin &= ~IOCON_FUNC_MASK;
    pin |= func;
}

inline void ring_reset(SER_BUF_T& ring)
{
    ring.wrIdx = 0u;
    ring.rdIdx = ring.wrIdx;
}

inline uint32_t ring_count(SER_BUF_T const& ring)
{
    return (ring.wrIdx - ring.rdIdx) & SER_BUF_MASK;
}

uint32_t word_length_bits(uint32_t databits)
{
    switch (databits) {
    case 5u: return 0u;
    case 6u: return 1u;
    case 7u: return 2u;
    default: return 3u;
    }
}

uint32_t stop_bits(uint32_t stopbits)
{
    return (stopbits == 1u || stopbits == 2u) ? 0x04u : 0u;
}

uint32_t parity_bits(uint32_t parity)
{
    switch (parity) {
    case 1u: return 0x08u; // odd
    case 2u: return 0x18u; // even
    case 3u: return 0x28u; // forced 1 (mark)
    case 4u: return 0x38u; // forced 0 (space)
    default: return 0u;    // none
    }
}

} // namespace

extern "C" {

void ser_OpenPort(void)
{
    NVIC_DisableIRQ(UART_IRQn);
    select_pin_function(IOCON->PIO0_18, 1u); // receive line
    select_pin_function(IOCON->PIO0_19, 1u); // transmit line
    SYSCON->SYSAHBCLKCTRL |= SYSAHBCLKCTRL_UART;
    SYSCON->UARTCLKDIV = 1u;
}

void ser_ClosePort(void)
{
    IOCON->PIO0_18 &= ~IOCON_FUNC_MASK;
    IOCON->PIO0_19 &= ~IOCON_FUNC_MASK;
    UART->IER = 0u;
    NVIC_DisableIRQ(UART_IRQn);
}

void ser_InitPort(uint32_t baudrate, uint32_t databits, uint32_t parity, uint32_t stopbits)
{
    uint32_t const lcr = word_length_bits(databits) | parity_bits(parity) | stop_bits(stopbits);

    ring_reset(ser_out);
    ring_reset(ser_in);

    // Truncating divisions; a zero clock divider or a zero rate gives the divisor 0.
    uint32_t const Fdiv = SYSCON->UARTCLKDIV;
    uint32_t dll = __UDIV_OR_ZERO(__UDIV_OR_ZERO(SystemCoreClock, Fdiv) / 16u, baudrate);
    if (dll != 0u && dll < kMinDivisor) {
        dll = kMinDivisor;
    }

    UART->FDR = 0u;
    UART->LCR = UART_LCR_DLAB | lcr;
    UART->DLL = dll & 0xFFu;
    UART->DLM = (dll >> 8) & 0xFFu;
    UART->LCR = lcr;
    UART->IER = UART_IER_RBR | UART_IER_THRE;
    // FIFOs on, both reset; receive trigger at 1 character, 8 on the fastest lines.
    UART->FCR = kFcrOnAndReset | (char_cycles(dll, lcr) < kFastCharCycles ? kFcrTrigger8 : 0u);
    ser_txRestart = 1u;
    NVIC_EnableIRQ(UART_IRQn);
}

void ser_AvailChar(int* availChar)
{
    *availChar = static_cast<int>(ring_count(ser_in));
}

// Only this side moves rdIdx, so it is kept in a register; wrIdx is read again only while the
// ring looks empty.
int ser_Read(char* buffer, const int* length)
{
    int const bytesRead = *length;
    uint32_t rd = ser_in.rdIdx;
    uint32_t wr = ser_in.wrIdx;
    for (int n = 0; n < bytesRead; n++) {
        // Callers ask for no more than ser_AvailChar reported, so this never waits.
        while (rd == wr) {
            KORVANA_LOOP_BOUND(1);
            wr = ser_in.wrIdx;
        }
        KORVANA_LOOP_BOUND(64); // callers take at most a bulk packet
        buffer[n] = static_cast<char>(ser_in.data[rd & SER_BUF_MASK]);
        rd++;
    }
    ser_in.rdIdx = rd;
    return bytesRead;
}

void ser_LineState(uint16_t* lineState)
{
    // The UART interrupt preempts the USB one, which calls this: read and clear as one step, or
    // a status the interrupt latches in between would be lost.
    __disable_irq();
    *lineState = ser_lineState;
    ser_lineState = 0u;
    __enable_irq();
}

void UART_IRQHandler(void)
{
    KORVANA_DEADLINE(kRxDeadlineCycles);
    KORVANA_INTERVAL(kRequestCycles);
    uint32_t const iir = UART->IIR;
    // Reading LSR clears its error bits, so the errors every read of this pass reported are kept
    // for the latch; otherwise the reads that drain the FIFO would hide them from it.
    uint32_t errors = 0u;

    if ((iir & (UART_IIR_RDA | UART_IIR_CTI)) != 0u) {
        for (;;) {
            KORVANA_LOOP_BOUND(kDrainPasses);
            KORVANA_PASS_INTERVAL(kCharCycles);
            uint32_t const lsr = UART->LSR;
            errors |= lsr;
            if ((lsr & UART_LSR_RDR) == 0u) {
                break;
            }
            ser_in.data[ser_in.wrIdx & SER_BUF_MASK] = static_cast<uint8_t>(UART->RBR);
            ser_in.wrIdx = ser_in.wrIdx + 1u;
        }
    }

    if ((iir & UART_IIR_THRE) != 0u) {
        if (ser_out.rdIdx != ser_out.wrIdx) {
            UART->THR = ser_out.data[ser_out.rdIdx & SER_BUF_MASK];
            ser_out.rdIdx = ser_out.rdIdx + 1u;
            ser_txRestart = 0u;
        } else {
            ser_txRestart = 1u;
        }
    }

    ser_lineState = static_cast<uint16_t>((errors | UART->LSR) & kLineStatusMask);
}

} // extern "C"
