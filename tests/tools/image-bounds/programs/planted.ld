/* Planted programs for image-bounds: code from address 0, the bound notes kept, and the RAM
 * symbols of the firmware's linker script (4 words of bss, no data). */
ENTRY(reset)
SECTIONS
{
    .text 0 : { *(.text*) }
    .korvana.bounds 0 (INFO) : { KEEP(*(.korvana.bounds)) }
}
_data = 0x10000000;
_edata = 0x10000000;
_bss = 0x10000000;
_ebss = 0x10000010;
