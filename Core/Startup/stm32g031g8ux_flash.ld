/* Memory layout of the STM32G031G8Ux: 64 KiB flash, 8 KiB RAM.
 *
 * Flash: vector table, code, constant data, the initial values of the
 * initialised data. RAM: initialised data, zeroed data, then free space up to
 * the top, which the one stack uses (main and every interrupt handler).
 *
 * There is deliberately no heap and no `end` symbol: anything that pulls in the
 * C library's allocator (whose _sbrk needs `end`) fails to link.
 */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

/* Initial stack pointer: the top of RAM; the stack grows down. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

/* Free RAM that must remain after the zeroed data. Nothing allocates from a
 * heap, so the whole free space serves the stack; the heap figure is kept as a
 * reserve on top of the stack's. */
_Min_Heap_Size = 512;
_Min_Stack_Size = 1024;

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } >FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } >FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } >FLASH

    /* Unwind tables of the run-time library (the firmware has no exceptions). */
    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } >FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } >FLASH

    /* Static initialisers, run by Reset_Handler before main. */
    .preinit_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array*))
        __preinit_array_end = .;
    } >FLASH
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        __init_array_end = .;
    } >FLASH
    /* Never run: nothing is torn down. Kept so the linker places them. */
    .fini_array :
    {
        . = ALIGN(4);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array*))
        . = ALIGN(4);
    } >FLASH

    /* Initialised data: runs from RAM, its initial values stored in flash and
     * copied a 32-bit word at a time, hence the alignment of both ends. */
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } >RAM AT> FLASH
    _sidata = LOADADDR(.data);

    /* Zeroed data, cleared a 32-bit word at a time. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } >RAM

    /DISCARD/ :
    {
        *(.note.GNU-stack)
        *(.gnu_debuglink)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(.isr_vector) == 47 * 4, "the vector table must hold 47 words")
ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start the flash")
ASSERT(_sidata % 4 == 0, "initial values of the data must be word aligned")
ASSERT(_ebss + _Min_Heap_Size + _Min_Stack_Size <= _estack,
       "RAM: less than _Min_Heap_Size + _Min_Stack_Size left after the zeroed data")
