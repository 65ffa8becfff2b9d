// The GIC field of ID_AA64PFR0 and ID_PFR1 against the board's interrupt controller, checked at EL3: it reads as 1
// behind a GICv3, whose system registers then run, and as 0 behind a GICv2, whose CPU interface is in memory alone
// and where ICC_SRE_EL3 is undefined. HAVE_GIC_SYSREGS is 1 for the first case and 0 for the second.
//
// When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU stops in a loop of
// WFI, and x27 holds the number of the failed step.

    .arch armv8-a
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ NO_EXCEPTION, 0xff

    .text
    .global _start
_start:
    adr x0, vectors
    msr vbar_el3, x0
    isb

    // 1: ID_AA64PFR0.GIC.
    mov x27, #1
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #24, #4
    cmp x0, #HAVE_GIC_SYSREGS
    b.ne fail

    // 2: ID_PFR1.GIC, the same for AArch32.
    mov x27, #2
    mrs x0, id_pfr1_el1
    ubfx x0, x0, #28, #4
    cmp x0, #HAVE_GIC_SYSREGS
    b.ne fail

    // 3: ICC_SRE_EL3 runs where the field says the interface is there, and is undefined (class 0) elsewhere.
    mov x27, #3
    mov x28, #NO_EXCEPTION
    mrs x0, icc_sre_el3
.if HAVE_GIC_SYSREGS
    cmp x28, #NO_EXCEPTION
.else
    cmp x28, #0
.endif
    b.ne fail

    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
fail:
    wfi
    b fail

    // Every exception notes its class in x28 and goes on after the instruction that took it.
    .balign 2048
vectors:
    .rept 16
    mrs x28, esr_el3
    lsr x28, x28, #26
    mrs x29, elr_el3
    add x29, x29, #4
    msr elr_el3, x29
    eret
    .balign 128
    .endr
