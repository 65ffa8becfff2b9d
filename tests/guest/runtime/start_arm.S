// Entry point of AArch32 test programs, for the A and R profiles from ARMv5 on.

    .syntax unified
    .arm
    .section .text.start, "ax"
    .global _start
    .type _start, %function
_start:
#ifdef __ARM_FP
#if __ARM_ARCH >= 6
    mov     r0, #(0xf << 20)        // CPACR: full access to coprocessors 10 and 11
    mcr     p15, 0, r0, c1, c0, 2
    mcr     p15, 0, r0, c7, c5, 4   // ISB
#endif
    mov     r0, #(1 << 30)          // FPEXC.EN
    vmsr    fpexc, r0
#endif

#if __ARM_ARCH >= 7
    mrc     p15, 0, r0, c0, c0, 5   // MPIDR
    and     r0, r0, #7
#else
    mov     r0, #0
#endif
    ldr     r1, =stacks_end
    sub     sp, r1, r0, lsl #18
    cmp     r0, #0
    bne     1f
    bl      main
    bl      exit
1:  bl      secondary_main
2:
#if __ARM_ARCH >= 7
    wfi
#endif
    b       2b

    .global semihost
    .type semihost, %function
semihost:
    svc     #0x123456
    bx      lr
