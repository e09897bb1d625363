/* The RP2350's memory as the firmware sees it: code and read-only data run in place from the
 * QSPI flash through the XIP window at 0x10000000; the 520 KiB of SRAM at 0x20000000 hold the
 * data, the code that must run while the flash is busy (.time_critical: interrupt paths served
 * during a page program), the bss and the main stack. The start-up code copies .data and
 * .time_critical from their load addresses in flash. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 520K
}

__main_stack_size = 4K;

ENTRY(t2_reset)

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .text : {
    *(.text*)
    *(.rodata*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  . = ALIGN(8);
  .time_critical : ALIGN(8) {
    __time_critical_start = .;
    *(.time_critical*)
    . = ALIGN(8);
    __time_critical_end = .;
  } > RAM AT > FLASH
  __time_critical_load = LOADADDR(.time_critical);
  .data : ALIGN(8) {
    __data_start = .;
    *(.data*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM
  .main_stack (NOLOAD) : {
    . = ALIGN(8);
    __main_stack_bottom = .;
    . += __main_stack_size;
    __main_stack_top = .;
  } > RAM
  end = __main_stack_top;
  __end__ = end;
  __sram_start = ORIGIN(RAM);
  __sram_end = ORIGIN(RAM) + LENGTH(RAM);
  /DISCARD/ : { *(.ARM.attributes) }
}
