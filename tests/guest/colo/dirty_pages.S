// Writes one word of every page of 48 MiB from 0x40400000, pass after pass, so that each checkpoint carries all
// of them.
    .text
    .global _start
_start:
    mov     x2, #0
1:  ldr     x0, =0x40400000
    mov     x1, #0
    ldr     x3, =0x3000000
2:  str     x2, [x0, x1]
    add     x1, x1, #4096
    cmp     x1, x3
    b.lt    2b
    add     x2, x2, #1
    b       1b
