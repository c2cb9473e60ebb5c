// What the image's bound checker (tools/image-bounds) cannot see in the machine code, written
// beside the code it is about. Each macro leaves a three-word entry (kind, address of this point,
// value) in the section .korvana.bounds, which is not loaded: it costs no flash and no cycle.
// On the host (the unit tests' native builds) they are empty.
#pragma once

#if defined(__arm__)
#define KORVANA_BOUND_NOTE(kind, value)                                                            \
    __asm volatile("1:\n\t.pushsection .korvana.bounds,\"\",%%progbits\n\t.word %c0, 1b, %c1\n\t"  \
                   ".popsection" ::"i"(kind),                                                      \
                   "i"(value))
#else
#define KORVANA_BOUND_NOTE(kind, value) ((void)0)
#endif

// The innermost loop around this point passes it at most n times each time it is entered. The
// point must be on every pass.
#define KORVANA_LOOP_BOUND(n) KORVANA_BOUND_NOTE(1, n)
// In an interrupt handler: it must end within this many cycles of its request.
#define KORVANA_DEADLINE(cycles) KORVANA_BOUND_NOTE(2, cycles)
// In an interrupt handler: its requests come at least this many cycles apart.
#define KORVANA_INTERVAL(cycles) KORVANA_BOUND_NOTE(3, cycles)
// Beside KORVANA_INTERVAL: from one of the requests that come that interval apart to the next,
// at most n requests in all (that one included).
#define KORVANA_PER_INTERVAL(n) KORVANA_BOUND_NOTE(7, n)
// In a function of the main loop: one run of it, interrupts included, within this many cycles.
#define KORVANA_RUN_DEADLINE(cycles) KORVANA_BOUND_NOTE(4, cycles)
// In a loop of an interrupt handler: beyond the first pass of each run, the loop's passes over
// all runs of the handler come at least this many cycles apart (a pass for each character the
// line brings), so its cost is counted by time as well as by request.
#define KORVANA_PASS_INTERVAL(cycles) KORVANA_BOUND_NOTE(6, cycles)
// Bytes of USB RAM the USB driver lays out.
#define KORVANA_USB_RAM(bytes) KORVANA_BOUND_NOTE(5, bytes)
