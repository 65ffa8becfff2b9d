// Entry point of AArch64 test programs, at any exception level above EL0.

    .section .text.start, "ax"
    .global _start
_start:
    mov     x0, #(3 << 20)          // CPACR_EL1.FPEN
    msr     cpacr_el1, x0
    isb

    mrs     x0, mpidr_el1
    and     x0, x0, #7
    ldr     x1, =stacks_end
    sub     x1, x1, x0, lsl #18
    mov     sp, x1
    cbnz    x0, 1f
    bl      main
    b       exit
1:  bl      secondary_main
2:  wfi
    b       2b

    // A program for a machine without semihosting may have a semihost() of its own.
    .weak   semihost
semihost:
    hlt     #0xf000
    ret
