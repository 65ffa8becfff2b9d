// Reset entry of the test firmware: a stack at the top of the first megabyte of RAM, then C.
    .section .text.start
    .global _start
_start:
    ldr x0, =0x40100000
    mov sp, x0
    bl main
1:  wfi
    b 1b
