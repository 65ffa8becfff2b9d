// A guest that keeps its CPU on its interrupt controller for ever, at EL3 on the virt board: as chosen by the one
// macro that the test defines, it reads the acknowledge register of a GICv3 (ACK_SYSREG) or of a GICv2 (ACK_MMIO) in
// a loop, or takes the interrupt of a timer whose comparison is past again and again without acknowledging it
// (TIMER_STORM). The word at COUNT counts the loop's rounds, or the interrupts taken.

    .arch armv8.4-a
    .equ COUNT, 0x40200000
    .equ GICD, 0x08000000
    .equ GICR_SGI, 0x080b0000
    .equ GICC, 0x08010000

    .text
    .global _start
_start:
    ldr x1, =COUNT
    mov x2, #0
#if defined(ACK_SYSREG)
1:  mrs x0, S3_0_C12_C12_0      // ICC_IAR1_EL1
    add x2, x2, #1
    str x2, [x1]
    b 1b
#elif defined(ACK_MMIO)
    ldr x5, =GICC
    mov w0, #1
    str w0, [x5]                // GICC_CTLR: group 0 signalled
1:  ldr w0, [x5, #0xc]          // GICC_IAR
    add x2, x2, #1
    str x2, [x1]
    b 1b
#elif defined(TIMER_STORM)
    ldr x0, =vectors
    msr vbar_el3, x0
    mrs x0, scr_el3
    orr x0, x0, #(3 << 1)       // IRQ and FIQ to EL3
    msr scr_el3, x0
    ldr x5, =GICD
    mov w0, #0x37               // both groups 1 and group 0, with affinity routing
    str w0, [x5]
    ldr x5, =GICR_SGI - 0x10000
    str wzr, [x5, #0x14]        // GICR_WAKER: awake
    ldr x5, =GICR_SGI
    mov w0, #(1 << 30)          // the EL1 physical timer's interrupt
    str w0, [x5, #0x80]         // GICR_IGROUPR0: Non-secure group 1
    str w0, [x5, #0x100]        // GICR_ISENABLER0
    mov x0, #0xff
    msr S3_0_C4_C6_0, x0        // ICC_PMR_EL1
    mov x0, #3
    msr S3_6_C12_C12_7, x0      // ICC_IGRPEN1_EL3: both groups 1
    msr cntp_cval_el0, xzr
    mov x0, #1
    msr cntp_ctl_el0, x0
    isb
    msr daifclr, #0xf
1:  wfi
    b 1b

    .balign 2048
vectors:
    .rept 16
    .balign 128
    add x2, x2, #1
    str x2, [x1]
    eret
    .endr
#else
#error "no loop chosen"
#endif
