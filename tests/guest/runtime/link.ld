/* One image in RAM, which the loader zeroes beyond the file's contents. Each CPU has 256 KiB of stack. */

ENTRY(_start)

SECTIONS {
    . = load_address;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .ARM.exidx : { *(.ARM.exidx*) }
    .data : ALIGN(4096) { *(.data .data.* .got .got.*) }
    .bss : ALIGN(4096) { *(.bss .bss.* COMMON) }
    stacks_end = ALIGN(4096) + 8 * 256K;
}
