// Device application: brings up clocks, LED, the two 32 kHz timers, the virtual COM port and
// the USB device, waits for configuration, then turns the oldest 64 samples of the audio ring
// into a 66-byte spectrum frame at most once per cycle of the USB interrupt counter.
// Also the two timer handlers: audio playout position and the LED blinker.
#include "usbdmain.h"

#include "bounds.h"
#include "cdcuser.h"
#include "device.h"
#include "fct.h"
#include "gpio.h"
#include "usbcore.h"
#include "usbhw.h"

namespace {

constexpr uint32_t kFrameHeaderWords = 2;
constexpr uint32_t kSamplesPerFrame = 64; // N
constexpr uint32_t kRingSize = B_S;
constexpr uint32_t kFillMask = 0xFFu;
static_assert(kFrameHeaderWords + kSamplesPerFrame == FFT_FRAME_WORDS, "frame layout");
static_assert(kRingSize == kFillMask + 1u, "the fill level wraps at the ring size");

// Cycles between two requests of each sample timer at the 48 MHz core clock: its deadline.
constexpr uint32_t kCoreClockHz = 48000000u;
constexpr uint32_t kSampleCycles = kCoreClockHz / DATA_FREQ; // 1500
// A frame is due every 66 USB interrupts, and the USB interrupt comes at most twice a host
// frame: one made within 33 host frames is made before the next is due.
static_assert(USB_COUNT_CYCLE % USB_IRQS_PER_FRAME == 0, "whole host frames");
constexpr uint32_t kFrameRunCycles = USB_FRAME_CYCLES_MIN * (USB_COUNT_CYCLE / USB_IRQS_PER_FRAME);

// Interrupt priorities, 2 bits at the top of each byte of the priority words. A USB request
// can take far longer than a sample period or than the UART's FIFO lasts at its fastest line:
// the two sample timers (interrupts 16 and 17, word 4) stay at the highest level, the UART
// (interrupt 21, byte 1 of word 5) runs one level below them, the USB (interrupt 22, byte 2)
// and interrupt 23 two.
constexpr uint32_t kTimerPriorityWord = 0x00000000u;
constexpr uint32_t kSerialUsbPriorityWord = 0x80804040u;

constexpr uint32_t kFillHold = 0x20; // at or below: the playout position waits
constexpr uint32_t kFillTrim = 0xE0; // exactly here: one extra step

inline void start_sample_timer(TMR16_Type* timer, uint32_t period)
{
    timer->MR0 = period;
    timer->MCR = TMR_MCR_MR0I | TMR_MCR_MR0R;
    timer->TCR = TMR_TCR_CEN;
}

// The 64 oldest samples of the ring, from DataIn onwards in time order (wrapping at the
// ring's end), transformed in place.
void build_frame()
{
    uint32_t j = DataIn;
    for (uint32_t i = 0; i < kSamplesPerFrame; i++) {
        if (j == kRingSize) {
            j = 0;
        }
        FFTBuf[kFrameHeaderWords + i] = DataBuf[j];
        j++;
    }
    FCT_fixed(&FFTBuf[kFrameHeaderWords], &FFTBuf[kFrameHeaderWords]);
}

// The frame as sent: bits 8..15 of each word; the two header words give 0xFF, 0xFF.
void frame_bytes()
{
    for (uint32_t i = 0; i < FFT_FRAME_WORDS; i++) {
#ifdef KORVANA_PLANTED_SHIFTED_BINS
        // Only in the test image that proves the scenarios catch it: each value one bin late.
        uint32_t const from = i > kFrameHeaderWords ? i - 1u : i;
#else
        uint32_t const from = i;
#endif
        FFTData[i] = static_cast<uint8_t>(FFTBuf[from] >> 8);
    }
}

// Builds, transforms and sends (when the endpoint is idle) one frame.
__attribute__((noinline)) void produce_frame()
{
    KORVANA_RUN_DEADLINE(kFrameRunCycles);
    build_frame();
    frame_bytes();
    if (CDC_DepInEmpty != 0u) {
        CDC_DepInEmpty = 0;
        USB_WriteEP(CDC_DEP_IN, FFTData, FFT_FRAME_WORDS);
    }
}

} // namespace

extern "C" {

int16_t DataBuf[B_S];
volatile uint16_t DataIn;
volatile uint16_t DataOut;
volatile uint8_t DataRun;

volatile uint32_t warn_bit;
int32_t FFTBuf[FFT_FRAME_WORDS];
uint8_t FFTData[FFT_FRAME_WORDS];
volatile int32_t led_count;
volatile uint32_t led_status;

// Playout position: holds at 32 samples or fewer, one step above, two at exactly 224.
void TIMER16_0_IRQHandler(void)
{
    KORVANA_DEADLINE(kSampleCycles);
    KORVANA_INTERVAL(kSampleCycles);
    if (DataRun != 0u) {
        uint32_t const fill = static_cast<uint32_t>(DataIn - DataOut) & kFillMask;
        uint32_t out = DataOut;
        if (fill == kFillTrim) {
            out++;
        }
        if (fill > kFillHold) {
            out++;
        }
        DataOut = static_cast<uint16_t>(out & kFillMask);
    }
    TMR16B0->IR = TMR_IR_MR0;
}

// LED blinker: once configured, the pin changes at every 10 001st interrupt. While waiting for
// configuration the count stops one past the threshold, so it cannot overflow however long the
// wait; the first change after configuration then comes at the next interrupt, as it would
// with an unbounded count.
void TIMER16_1_IRQHandler(void)
{
    KORVANA_DEADLINE(kSampleCycles);
    KORVANA_INTERVAL(kSampleCycles);
    if (led_count <= LED_TOGGLE_COUNT) {
        led_count = led_count + 1;
    }
    if (warn_bit == 0u && led_count > LED_TOGGLE_COUNT) {
        GPIOSetBitValue(LED_PORT, LED_PIN, led_status);
        led_count = 0;
        led_status = led_status != 0u ? 0u : 1u;
    }
    TMR16B1->IR = TMR_IR_MR0;
}

} // extern "C"

int main()
{
    int32_t fft = 0;

    SystemCoreClockUpdate();

    SYSCON->SYSAHBCLKCTRL |= SYSAHBCLKCTRL_GPIO | SYSAHBCLKCTRL_CT16B0 | SYSAHBCLKCTRL_CT16B1 |
                             SYSAHBCLKCTRL_ADC; // 0x21C0
    GPIOSetDir(LED_PORT, LED_PIN, 1);
    GPIOSetBitValue(LED_PORT, LED_PIN, 0);

    NVIC->IP[4] = kTimerPriorityWord;
    NVIC->IP[5] = kSerialUsbPriorityWord;

    uint32_t const period = SystemCoreClock / DATA_FREQ - 1u;
    start_sample_timer(TMR16B0, period);
    NVIC_EnableIRQ(TIMER_16_0_IRQn);
    start_sample_timer(TMR16B1, period);
    NVIC_EnableIRQ(TIMER_16_1_IRQn);

    CDC_Init();
    USB_Init();
    USB_Connect(1);

    while (USB_Configuration == 0u) {
        GPIOSetBitValue(LED_PORT, LED_PIN, 1);
        warn_bit = 1;
    }
    warn_bit = 0;

    FFTBuf[0] = 0xFFFF;
    FFTBuf[1] = 0xFFFF;

    for (;;) {
        if (count == 0 && fft == 0) {
            // The ring is written by the USB interrupt: read it afresh.
            __COMPILER_BARRIER();
            produce_frame();
            fft = 1;
        }
        if (count == 1) {
            fft = 0;
        }
    }
}
