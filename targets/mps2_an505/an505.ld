/* The emulated MPS2 AN505 board (Cortex-M33, secure state): code in SSRAM1 at 0x10000000, data
 * in SSRAM2 at 0x38000000, sized like the RP2350's 520 KiB of SRAM so that an image that fits
 * here fits there. The main stack (handlers, start-up) sits at the top of RAM. */
MEMORY
{
  CODE (rx) : ORIGIN = 0x10000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x38000000, LENGTH = 520K
}

__main_stack_size = 4K;

ENTRY(an505_reset)

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > CODE
  .text : {
    *(.text*)
    *(.time_critical*)
    *(.rodata*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > CODE
  .ARM.exidx : { *(.ARM.exidx*) } > CODE
  . = ALIGN(8);
  __data_load = .;
  .data : AT(__data_load) {
    __data_start = .;
    *(.data*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM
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
  /DISCARD/ : { *(.ARM.attributes) }
}
