// The microcontroller's memory map: every block the board decodes, with its interrupt line and
// its SYSAHBCLKCTRL bit (-1: none, or not checked; flash and SRAM are always clocked here).
// The board places its memories and models from this table alone and hands each model its
// entry; size is the address space the block decodes, its registers may end sooner.
#pragma once

#include "sim/core/peripheral.h"

#include <array>

namespace sim::memory_map {

// clang-format off
//                                  name                      base        size    irq  clock bit
inline constexpr Block kFlash              {"flash",                  0x00000000, 0x8000,  -1,  -1};
inline constexpr Block kSram               {"SRAM",                   0x10000000, 0x1000,  -1,  -1};
inline constexpr Block kUsbRam             {"USB RAM",                0x20004000, 0x0800,  -1,  27};
inline constexpr Block kUart               {"UART",                   0x40008000, 0x4000,  21,  12};
inline constexpr Block kTimer0             {"16-bit counter/timer 0", 0x4000C000, 0x4000,  16,   7};
inline constexpr Block kTimer1             {"16-bit counter/timer 1", 0x40010000, 0x4000,  17,   8};
inline constexpr Block kPinConfig          {"pin configuration",      0x40044000, 0x4000,  -1,  16};
inline constexpr Block kSystemControl      {"system control",         0x40048000, 0x4000,  -1,  -1};
inline constexpr Block kPinInterrupts      {"pin interrupts",         0x4004C000, 0x4000,  -1,  -1};
inline constexpr Block kGroup0             {"group interrupt",        0x4005C000, 0x4000,   8,  -1};
inline constexpr Block kGroup1             {"group interrupt",        0x40060000, 0x4000,   9,  -1};
inline constexpr Block kUsb                {"USB",                    0x40080000, 0x4000,  22,  14};
inline constexpr Block kGpio               {"GPIO",                   0x50000000, 0x4000,  -1,   6};
inline constexpr Block kSystemControlSpace {"System Control Space",   0xE000E000, 0x1000,  -1,  -1};
// clang-format on

inline constexpr std::array kBlocks{
    kFlash,         kSram,          kUsbRam, kUart,   kTimer0, kTimer1, kPinConfig,
    kSystemControl, kPinInterrupts, kGroup0, kGroup1, kUsb,    kGpio,   kSystemControlSpace};

// No two blocks share an address.
constexpr bool disjoint()
{
    for (std::size_t i = 0; i < kBlocks.size(); ++i)
        for (std::size_t j = i + 1; j < kBlocks.size(); ++j)
            if (kBlocks[i].base < kBlocks[j].base + kBlocks[j].size &&
                kBlocks[j].base < kBlocks[i].base + kBlocks[i].size)
                return false;
    return true;
}
static_assert(disjoint());

} // namespace sim::memory_map
