// GPIO driver: pin direction and level through the port registers, and the handlers of the
// eight pin interrupts and the two group interrupts, which count what they see.
#define GPIO_COUNTER_STORAGE // this unit defines the counters
#include "gpio.h"

#include "device.h"

namespace {

// Ties one channel to its four global counters by reference, so a single body serves all eight
// handlers and its increments land in the globals.
struct FlexCounters {
    volatile uint32_t& entries;
    volatile uint32_t& level;
    volatile uint32_t& rising;
    volatile uint32_t& falling;
};

// One pin-interrupt channel: count the entry, then the level or the edge it reports.
inline void flex_int_event(uint32_t channel, FlexCounters const& c)
{
    uint32_t const m = 1u << channel;
    // Counted before the pending test, so an entry that finds no request still shows here and in
    // no other counter.
    c.entries = c.entries + 1u;
    if ((PINT->IST & m) == 0u) {
        return;
    }
    if ((PINT->ISEL & m) != 0u) {
        c.level = c.level + 1u; // level-sensitive: nothing is cleared
        return;
    }
    // Rising is tested first: with both edges latched, one entry counts only the rising one.
    if ((PINT->RISE & m) != 0u) {
        c.rising = c.rising + 1u;
        // Writing a one clears the latch, so a plain store of the mask (0x08 for channel 3) leaves
        // the other channels alone.
        PINT->RISE = m;
    } else if ((PINT->FALL & m) != 0u) {
        c.falling = c.falling + 1u;
        PINT->FALL = m;
    }
    PINT->IST = m;
}

inline void gint_event(GINT_Type* gint, volatile uint32_t& entries, volatile uint32_t& level,
                       volatile uint32_t& edge)
{
    entries = entries + 1u;
    if ((gint->CTRL & GINT_CTRL_INT) == 0u) {
        return;
    }
    if ((gint->CTRL & GINT_CTRL_TRIG) != 0u) {
        level = level + 1u;
    } else {
        edge = edge + 1u;
    }
    // The pending flag is cleared by writing it as one; the OR keeps the other control bits.
    gint->CTRL |= GINT_CTRL_INT;
}

} // namespace

extern "C" {

// Read-modify-write of the whole port's direction word, so a change made by an interrupt in
// between would be lost. bitPosi must be below 32; neither argument is checked.
void GPIOSetDir(uint32_t portNum, uint32_t bitPosi, uint32_t dir)
{
    if (dir != 0u) {
        GPIO->DIR[portNum] |= 1u << bitPosi;
    } else {
        GPIO->DIR[portNum] &= ~(1u << bitPosi);
    }
}

// Only the one bit written acts, with no read first, so main and the LED timer interrupt can both
// call this without disturbing other pins.
void GPIOSetBitValue(uint32_t portNum, uint32_t bitPosi, uint32_t bitVal)
{
    if (bitVal != 0u) {
        GPIO->SET[portNum] = 1u << bitPosi;
    } else {
        GPIO->CLR[portNum] = 1u << bitPosi;
    }
}

#define KORVANA_FLEX_HANDLER(n)                                                                    \
    void FLEX_INT##n##_IRQHandler(void)                                                            \
    {                                                                                              \
        flex_int_event(CHANNEL##n,                                                                 \
                       FlexCounters{flex_int##n##_counter, flex_int##n##_level_counter,            \
                                    flex_int##n##_rising_edge_counter,                             \
                                    flex_int##n##_falling_edge_counter});                          \
    }
KORVANA_FLEX_HANDLER(0)
KORVANA_FLEX_HANDLER(1)
KORVANA_FLEX_HANDLER(2)
KORVANA_FLEX_HANDLER(3)
KORVANA_FLEX_HANDLER(4)
KORVANA_FLEX_HANDLER(5)
KORVANA_FLEX_HANDLER(6)
KORVANA_FLEX_HANDLER(7)
#undef KORVANA_FLEX_HANDLER

void GINT0_IRQHandler(void)
{
    // The counters share one type, so only their order (entries, level, edge) tells them apart.
    gint_event(GINT0, gint0_counter, gint0_level_counter, gint0_edge_counter);
}

void GINT1_IRQHandler(void)
{
    gint_event(GINT1, gint1_counter, gint1_level_counter, gint1_edge_counter);
}

} // extern "C"
