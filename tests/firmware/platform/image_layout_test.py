#!/usr/bin/env python3
"""Checks the linked firmware image: vector table, section table and memory placement.

usage: image_layout_test.py ELF TOOL_PREFIX   (TOOL_PREFIX e.g. /usr/bin/arm-none-eabi-)

Catches what a link can get wrong without any compiler error: a handler whose name does not
match its weak slot (the slot silently stays on the default handler), a section table that
no longer matches the sections, variables placed in USB RAM, an image that outgrows flash.
"""

import struct
import subprocess
import sys
import tempfile

SRAM = (0x10000000, 0x10001000)
USB_RAM = (0x20004000, 0x20004800)
FLASH_TOP = 0x8000

# Slot -> handler name; None: reserved, must be 0.
SLOTS = {
    0: "_vStackTop", 1: "ResetISR", 2: "NMI_Handler", 3: "HardFault_Handler",
    11: "SVCall_Handler", 14: "PendSV_Handler", 15: "SysTick_Handler",
    **{16 + n: f"FLEX_INT{n}_IRQHandler" for n in range(8)},
    24: "GINT0_IRQHandler", 25: "GINT1_IRQHandler",
    30: "SSP1_IRQHandler", 31: "I2C_IRQHandler",
    32: "TIMER16_0_IRQHandler", 33: "TIMER16_1_IRQHandler",
    34: "TIMER32_0_IRQHandler", 35: "TIMER32_1_IRQHandler", 36: "SSP0_IRQHandler",
    37: "UART_IRQHandler", 38: "USB_IRQHandler", 39: "USB_FIQHandler",
    40: "ADC_IRQHandler", 41: "WDT_IRQHandler", 42: "BOD_IRQHandler", 43: "FMC_IRQHandler",
    46: "USBWakeup_IRQHandler",
}
# Handlers the firmware's units define; every other interrupt slot keeps the default.
DEFINED = {"FLEX_INT%d_IRQHandler" % n for n in range(8)} | {
    "GINT0_IRQHandler", "GINT1_IRQHandler", "TIMER16_0_IRQHandler", "TIMER16_1_IRQHandler",
    "UART_IRQHandler", "USB_IRQHandler"}
STOP_HANDLERS = ["NMI_Handler", "HardFault_Handler", "SVCall_Handler", "PendSV_Handler",
                 "SysTick_Handler", "IntDefaultHandler"]

failures = []


def expect(cond, message):
    if not cond:
        failures.append(message)


def symbols(prefix, elf):
    out = subprocess.run([prefix + "nm", elf], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3:
            table.setdefault(fields[2], (int(fields[0], 16), fields[1]))
    return table


def section_bytes(prefix, elf, name):
    with tempfile.NamedTemporaryFile() as tmp:
        subprocess.run([prefix + "objcopy", "-O", "binary", "-j", name, elf, tmp.name], check=True)
        return open(tmp.name, "rb").read()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    elf, prefix = sys.argv[1], sys.argv[2]
    try:
        open(elf, "rb").close()
    except OSError:
        sys.exit(f"image_layout_test: no firmware image at {elf} (build the firmware first)")

    sym = symbols(prefix, elf)
    addr = {name: value for name, (value, _) in sym.items()}
    head = section_bytes(prefix, elf, ".isr_vector")
    expect(len(head) == 48 * 4 + 10 * 4, f"vector table and section table are {len(head)} bytes, not 232")
    words = struct.unpack("<%dI" % (len(head) // 4), head)
    vectors, table = words[:48], words[48:]

    expect(vectors[0] == SRAM[1] == addr.get("_vStackTop"), f"slot 0 is {vectors[0]:#x}, not the top of SRAM")
    for slot in range(1, 48):
        name = SLOTS.get(slot)
        if name is None:
            expect(vectors[slot] == 0, f"reserved slot {slot} holds {vectors[slot]:#x}")
            continue
        expect(vectors[slot] & 1 == 1, f"slot {slot} ({name}) has no Thumb bit")
        expect(vectors[slot] & ~1 == addr.get(name), f"slot {slot} does not hold {name}")
        if slot >= 16:
            default = vectors[slot] & ~1 == addr["IntDefaultHandler"]
            if name in DEFINED:
                expect(not default, f"{name} is not linked in: slot {slot} still holds the default handler")
            else:
                expect(default, f"slot {slot} ({name}) should be the default handler")
    stops = [addr[n] for n in STOP_HANDLERS]
    expect(len(set(stops)) == len(stops), "the exception handlers do not each have their own address")

    expected_table = (
        addr["_etext"], addr["_data"], addr["_edata"] - addr["_data"],
        addr["_etext"], USB_RAM[0], 0,
        addr["_bss"], addr["_ebss"] - addr["_bss"],
        USB_RAM[0], 0,
    )
    expect(tuple(table) == expected_table,
           "section table " + " ".join(f"{w:#x}" for w in table) +
           " does not match " + " ".join(f"{w:#x}" for w in expected_table))
    expect(addr["__data_section_table"] == 48 * 4 and addr["__bss_section_table_end"] == 58 * 4,
           "section table symbols misplaced")
    expect(addr["_data"] == SRAM[0] and addr["_bss"] == addr["_edata"], "data and bss are not packed from the start of SRAM")
    expect(addr["_ebss"] <= SRAM[1] - 0x200, f"SRAM leaves less than 512 bytes of stack (bss ends at {addr['_ebss']:#x})")
    expect(addr["_etext"] + addr["_edata"] - addr["_data"] <= FLASH_TOP, "image does not fit in 32 KB of flash")

    in_usb_ram = [n for n, (v, t) in sym.items() if USB_RAM[0] <= v < USB_RAM[1] and t in "bBdD"]
    expect(not in_usb_ram, "variables in USB RAM: " + ", ".join(sorted(in_usb_ram)))

    data = section_bytes(prefix, elf, ".data")
    clock = addr["SystemCoreClock"] - addr["_data"]
    expect(struct.unpack_from("<I", data, clock)[0] == 48000000, "SystemCoreClock does not start at 48 MHz")

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("image layout: vector table, section table and placement as required")
    return 0


if __name__ == "__main__":
    sys.exit(main())
