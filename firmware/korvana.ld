/* Memory layout of the Korvana image: 32 KB flash at 0, 4 KB SRAM, 2 KB USB RAM.
 * Flash: the 48-word vector table at 0, then the global section table that ResetISR walks,
 * then code, constants and the load image of the initialised data.
 * USB RAM belongs to the USB controller (endpoint list and buffers); no variable goes there. */

MEMORY
{
    MFlash32 (rx)  : ORIGIN = 0x00000000, LENGTH = 0x8000
    RamLoc4  (rwx) : ORIGIN = 0x10000000, LENGTH = 0x1000
    RamUsb2  (rwx) : ORIGIN = 0x20004000, LENGTH = 0x800
}

__top_MFlash32 = 0x00000000 + 0x8000;
__top_RamLoc4  = 0x10000000 + 0x1000;
__top_RamUsb2  = 0x20004000 + 0x800;

/* Room the main stack needs at least above the zero-initialised data: the worst case that
 * image-bounds proves (616 bytes: main, and an exception frame with the deepest handler of
 * each priority level, nested) and a margin of 64 bytes, rounded up to 8. The build fails when
 * the proven bound exceeds it. */
_StackMin = 0x2A8; /* 680 */

ENTRY(ResetISR)

SECTIONS
{
    .isr_vector 0x00000000 :
    {
        __vectors_start__ = ABSOLUTE(.);
        KEEP(*(.isr_vector))
        __vectors_end__ = ABSOLUTE(.);

        /* The global section table, directly after the vectors: data entries (load, run,
         * length), then zero-fill entries (start, length). */
        __section_table_start = .;
        __data_section_table = .;
        LONG(LOADADDR(.data));
        LONG(ADDR(.data));
        LONG(SIZEOF(.data));
        LONG(LOADADDR(.data_RAM2));
        LONG(ADDR(.data_RAM2));
        LONG(SIZEOF(.data_RAM2));
        __data_section_table_end = .;
        __bss_section_table = .;
        LONG(ADDR(.bss));
        LONG(SIZEOF(.bss));
        LONG(ADDR(.bss_RAM2));
        LONG(SIZEOF(.bss_RAM2));
        __bss_section_table_end = .;
        __section_table_end = .;
    } > MFlash32

    .text :
    {
        *(.after_vectors*)
        *(.text*)
        . = ALIGN(4);
    } > MFlash32

    .rodata :
    {
        *(.rodata .rodata.* .constdata .constdata.*)
        . = ALIGN(4);
    } > MFlash32

    /* Static constructors would never run: ResetISR enters main directly. */
    .init_array :
    {
        KEEP(*(.preinit_array*))
        KEEP(*(.init_array*))
        KEEP(*(.fini_array*))
    } > MFlash32

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > MFlash32

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > MFlash32

    . = ALIGN(4);
    _etext = .;

    .data_RAM2 : ALIGN(4)
    {
        *(.data.$RAM2*)
        *(.data.$RamUsb2*)
        . = ALIGN(4);
    } > RamUsb2 AT > MFlash32

    .data : ALIGN(4)
    {
        _data = .;
        *(.data*)
        . = ALIGN(4);
        _edata = .;
    } > RamLoc4 AT > MFlash32

    .bss_RAM2 (NOLOAD) : ALIGN(4)
    {
        *(.bss.$RAM2*)
        *(.bss.$RamUsb2*)
        . = ALIGN(4);
    } > RamUsb2

    .bss (NOLOAD) : ALIGN(4)
    {
        _bss = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RamLoc4

    _vStackTop = __top_RamLoc4;

    /* Notes for the bound checker (tools/image-bounds): kept in the ELF file, never loaded. */
    .korvana.bounds 0 (INFO) :
    {
        KEEP(*(.korvana.bounds))
    }

    /DISCARD/ :
    {
        *(.comment)
    }
}

ASSERT(__vectors_end__ - __vectors_start__ == 48 * 4, "the vector table must be 48 words")
ASSERT(__data_section_table == 48 * 4, "the section table must follow the vector table")
ASSERT(SIZEOF(.init_array) == 0, "static constructors or destructors are not supported")
ASSERT(SIZEOF(.data_RAM2) == 0 && SIZEOF(.bss_RAM2) == 0, "USB RAM holds no variables")
ASSERT(_ebss + _StackMin <= _vStackTop, "not enough SRAM left for the stack")
