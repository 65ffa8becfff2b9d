// What EL1 sees of the system registers that EL2 stands in for, checked with the MMU off: MIDR_EL1 and MPIDR_EL1
// read VPIDR_EL2 and VMPIDR_EL2 at EL1 but not at EL2; DCZID_EL0.DZP says at EL1 that HCR_EL2.TDZ forbids DC ZVA;
// ISR_EL1 shows the virtual IRQ, FIQ and SError of HCR_EL2 at EL1 only where IMO, FMO and AMO route them; and, on a
// CPU with RAS, DISR_EL1 is VDISR_EL2 at EL1 under AMO, and reads as zero below EL3 while SCR_EL3.EA takes
// SErrors to EL3, whatever EL3 left in it.
//
// EL1 asks EL2 for a change with HVC and x28 at the code that EL2 is to run; that code returns with ERET. When
// every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU
// stops in a loop of WFI, and x27 holds the number of the failed step.

    .arch armv8.2-a+ras
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ VPIDR, 0x41ffd0f1
    .equ VMPIDR, 0x80010203
    .equ HCR_IMO, 1 << 4
    .equ HCR_FMO, 1 << 3
    .equ HCR_AMO, 1 << 5
    .equ HCR_VF, 1 << 6
    .equ HCR_VI, 1 << 7
    .equ HCR_VSE, 1 << 8
    .equ HCR_TDZ, 1 << 28
    .equ HCR_RW, 1 << 31
    .equ SCR_EA, 1 << 3
    .equ ISR_F, 1 << 6
    .equ ISR_I, 1 << 7
    .equ ISR_A, 1 << 8
    .equ DZP, 1 << 4

// Runs the code from here to the ERET at EL2.
.macro above insn, label
    adr x28, \label
    \insn #0
.endm

    .text
    .global _start
_start:
    mov x27, #1
    adr x0, vectors
    msr vbar_el3, x0
    msr vbar_el2, x0
    mrs x20, midr_el1
    mrs x21, mpidr_el1
    ldr x0, =VPIDR
    msr vpidr_el2, x0
    ldr x0, =VMPIDR
    msr vmpidr_el2, x0
    // Non-secure below EL3, AArch64 at EL2, HVC enabled, and SErrors taken to EL3, which leaves a value in DISR_EL1
    // where the CPU has RAS.
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10 | SCR_EA)
    msr scr_el3, x0
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #28, #4
    cbz x0, 1f
    mov x0, #0x77
    msr disr_el1, x0
1:
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    adr x0, at_el2
    msr elr_el3, x0
    mov x0, #0x3c9  // EL2h, interrupts masked
    msr spsr_el3, x0
    isb
    eret

at_el2:
    // 1: at EL2 itself, the real identification.
    mov x27, #1
    mrs x0, midr_el1
    cmp x0, x20
    b.ne fail
    mrs x0, mpidr_el1
    cmp x0, x21
    b.ne fail
    adr x0, at_el1
    msr elr_el2, x0
    mov x0, #0x3c5  // EL1h, interrupts masked
    msr spsr_el2, x0
    isb
    eret

at_el1:
    // 2: at EL1, what EL2 says.
    mov x27, #2
    mrs x0, midr_el1
    ldr x1, =VPIDR
    cmp x0, x1
    b.ne fail
    mrs x0, mpidr_el1
    ldr x1, =VMPIDR
    cmp x0, x1
    b.ne fail

    // 3: DC ZVA is permitted at EL1 until HCR_EL2.TDZ traps it.
    mov x27, #3
    mrs x0, dczid_el0
    tbnz x0, #4, fail
    above hvc, set_tdz
    mrs x0, dczid_el0
    tbz x0, #4, fail
    above hvc, check_dzp_at_el2

    // 4: the virtual interrupts show in ISR_EL1 at EL1 only where HCR_EL2 routes their kind.
    mov x27, #4
    above hvc, set_virtual_lines
    mrs x0, isr_el1
    cbnz x0, fail
    above hvc, set_routing
    mrs x0, isr_el1
    cmp x0, #(ISR_I | ISR_F | ISR_A)
    b.ne fail
    above hvc, check_isr_at_el2

    // 5: on a CPU with RAS, DISR_EL1 at EL1 under AMO is VDISR_EL2.
    mov x27, #5
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #28, #4
    cbz x0, done
    ldr x1, =0x80001234
    msr disr_el1, x1
    mrs x0, disr_el1
    cmp x0, x1
    b.ne fail
    above hvc, check_vdisr

    // 6: without AMO, DISR_EL1 at EL1 reads as zero while SCR_EL3.EA takes SErrors to EL3.
    mov x27, #6
    above hvc, clear_routing
    mrs x0, disr_el1
    cbnz x0, fail

done:
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
    b fail

// The code of the levels above.
set_tdz:
    mrs x0, hcr_el2
    orr x0, x0, #HCR_TDZ
    msr hcr_el2, x0
    isb
    eret
check_dzp_at_el2:
    // At EL2 DC ZVA is permitted whatever TDZ says; then TDZ off again.
    mrs x0, dczid_el0
    tbnz x0, #4, fail
    mrs x0, hcr_el2
    bic x0, x0, #HCR_TDZ
    msr hcr_el2, x0
    isb
    eret
set_virtual_lines:
    mrs x0, hcr_el2
    orr x0, x0, #(HCR_VI | HCR_VF | HCR_VSE)
    msr hcr_el2, x0
    isb
    eret
set_routing:
    mrs x0, hcr_el2
    orr x0, x0, #(HCR_IMO | HCR_FMO | HCR_AMO)
    msr hcr_el2, x0
    isb
    eret
check_isr_at_el2:
    // EL2 sees the physical lines, of which none is up.
    mrs x0, isr_el1
    cbnz x0, fail
    eret
check_vdisr:
    // EL2's own view of DISR_EL1 reads as zero too.
    ldr x1, =0x80001234
    mrs x0, vdisr_el2
    cmp x0, x1
    b.ne fail
    mrs x0, disr_el1
    cbnz x0, fail
    eret
clear_routing:
    mrs x0, hcr_el2
    bic x0, x0, #(HCR_IMO | HCR_FMO | HCR_AMO)
    bic x0, x0, #(HCR_VI | HCR_VF)
    bic x0, x0, #HCR_VSE
    msr hcr_el2, x0
    isb
    eret

fail:
    wfi
    b fail

// One table for EL2 and EL3: a synchronous exception from a lower level runs the code at x28; anything else fails.
    .balign 2048
vectors:
    .rept 8
    .balign 128
    b fail
    .endr
    .balign 128
    br x28
    .rept 7
    .balign 128
    b fail
    .endr
