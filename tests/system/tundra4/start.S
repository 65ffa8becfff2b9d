// Entry of the bare-metal test program for the Tundra4 board: a stack in the first DRAM bank, then C.
    .section .text.start
    .global _start
_start:
    ldr x0, =0x90000000
    mov sp, x0
    bl main
1:  wfi
    b 1b
