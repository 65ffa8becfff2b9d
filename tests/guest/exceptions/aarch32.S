// The routing of external aborts on an AArch32 CPU with EL3, with the MMU off: with SCR.EA set they go to Monitor
// mode from every mode, Monitor mode and Hyp mode included, whatever EL2 asks for; with it clear they stay in the
// Abort mode of their security state.
//
// The program starts in Secure Supervisor mode. Before each exception the `expect` macro says which vector the
// handler must be reached through, the fault status, return address and fault address it must find, and where and
// in which mode execution goes on. Steps that need EL2 or the large physical address extension are left out on a CPU
// without them. When every check passed a semihosting exit ends the run with status 0; otherwise with the
// number of the failed step.

    .syntax unified
    .arm
    .arch_extension sec
    .arch_extension virt

#include "aarch32_checks.inc"

    .equ NOT_CHECKED, 0xffffffff
    .equ MASK_AI, 0x180
    .equ SCR_EA, 1 << 3
    .equ TTBCR_EAE, 1 << 31

    // The vectors: a table's number in bits 4 and up, the slot's in bits 0-2.
    .equ MON, 0x10
    .equ SEC, 0x20
    .equ NSEC, 0x30
    .equ HYP, 0x40
    .equ PREFETCH_ABORT, 3
    .equ DATA_ABORT, 4
    .equ SMC_CALL, 2

// Registers of the checks: r11 the step, r10 the vector expected, r9 the fault status (NOT_CHECKED: none), r8 the
// return address (0: any), r7 the fault address (0: not checked), r6 where to go on (0: the return address), r4 the
// mode word to go on in (0: as saved). r5 is the status of a synchronous external abort from Non-secure PL0 or PL1,
// r12 the vector taken.
.macro expect step, vector, fsr, lr, next, spsr=0, far=0
    mov r11, #\step
    ldr r10, =\vector
    ldr r9, =\fsr
    ldr r8, =\lr
    ldr r6, =\next
    ldr r4, =\spsr
    ldr r7, =\far
.endm

.macro vectors name, table
    .balign 32
\name:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7
    b \name\()_\slot
    .endr
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7
\name\()_\slot:
    mov r12, #(\table | \slot)
    b \name\()_handler
    .endr
.endm

// The checks common to the handlers: the vector, and the mode and masks that entry set.
.macro check_entry mode, mask
    cmp r12, r10
    bne fail
    mrs r0, cpsr
    and r1, r0, #0x1f
    cmp r1, #\mode
    bne fail
    and r1, r0, #\mask
    cmp r1, #\mask
    bne fail
.endm

// The fault status and address of the abort in r12's slot, read into r0 and r1, checked against r9 and r7.
.macro check_fault
    cmn r9, #1
    beq 2f
    and r0, r12, #7
    cmp r0, #PREFETCH_ABORT
    mrceq p15, 0, r0, c5, c0, 1  // IFSR
    mrceq p15, 0, r1, c6, c0, 2  // IFAR
    mrcne p15, 0, r0, c5, c0, 0  // DFSR
    mrcne p15, 0, r1, c6, c0, 0  // DFAR
    cmp r0, r9
    bne fail
    cmp r7, #0
    beq 2f
    cmp r1, r7
    bne fail
2:
.endm

// Returns from a PL1 mode or Monitor mode to r6 (or where entry would), in r4's mode (or the saved one).
.macro go_on
    cmp r8, #0
    beq 1f
    cmp lr, r8
    bne fail
1:  cmp r4, #0
    msrne spsr_cxsf, r4
    cmp r6, #0
    moveq r6, lr
    movs pc, r6
.endm

    .text
    .global _start
_start:
    mov r11, #1
    mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #MODE_SVC
    bne fail
    ldr r0, =mon_vectors
    mcr p15, 0, r0, c12, c0, 1  // MVBAR
    ldr r0, =sec_vectors
    mcr p15, 0, r0, c12, c0, 0  // the Secure VBAR
    // The short-descriptor status of an external abort with a decode error is 0x008, the long one 0x210.
    mov r5, #0x8
    mov r0, #SCR_EA
    mcr p15, 0, r0, c1, c1, 0  // SCR
    isb
    ldr r3, =UNMAPPED

    // Secure Supervisor mode, a PL1 mode at EL3: a load and an instruction fetch.
    expect 10, MON | DATA_ABORT, 0x8, secure_load + 8, secure_fetch, 0, UNMAPPED
secure_load:
    ldr r0, [r3]
    b fail
secure_fetch:
    expect 11, MON | PREFETCH_ABORT, 0x8, UNMAPPED + 4, in_monitor, MODE_MON | MASK_AIF, UNMAPPED
    blx r3
    b fail

    // Monitor mode itself.
in_monitor:
    expect 12, MON | DATA_ABORT, 0x8, monitor_load + 8, non_secure_set_up, 0, UNMAPPED
monitor_load:
    ldr r0, [r3]
    b fail

    // Non-secure Supervisor mode. Where the Secure TTBCR asks for the long format, Monitor mode's report from
    // Non-secure state has it too.
non_secure_set_up:
    mrc p15, 0, r0, c0, c1, 4  // ID_MMFR0: VMSA 5 and up has the long format
    and r0, r0, #0xf
    cmp r0, #5
    blo 1f
    mov r0, #TTBCR_EAE
    mcr p15, 0, r0, c2, c0, 2  // the Secure TTBCR
    ldr r5, =0x210
1:  mov r0, #(SCR_NS | SCR_EA | SCR_HCE)
    mcr p15, 0, r0, c1, c1, 0
    isb
    ldr r0, =nsec_vectors
    mcr p15, 0, r0, c12, c0, 0  // the Non-secure VBAR
    mov r0, #0
    mcr p15, 0, r0, c5, c0, 0  // the Non-secure DFSR, which must stay as it is
    expect 13, MON | DATA_ABORT, 0, non_secure_load + 8, to_hyp, MODE_MON | MASK_AIF, UNMAPPED
    mov r9, r5
    ldr r0, =(MODE_SVC | MASK_AIF)
    msr spsr_cxsf, r0
    ldr lr, =non_secure_load
    movs pc, lr
non_secure_load:
    ldr r0, [r3]
    b fail

    // Monitor mode's report left the Non-secure DFSR as it was.
to_hyp:
    mov r11, #14
    mrc p15, 0, r0, c5, c0, 0
    cmp r0, #0
    bne fail
    mrc p15, 0, r0, c0, c1, 1  // ID_PFR1: the virtualization field
    tst r0, #0xf000
    beq secure_abort_mode

    // Hyp mode, which reports in the long format.
    expect 15, MON | DATA_ABORT, 0x210, hyp_load + 8, hyp_tge, 0, UNMAPPED
    ldr r0, =(MODE_HYP | MASK_AIF)
    msr spsr_cxsf, r0
    ldr lr, =hyp_entry
    movs pc, lr
hyp_entry:
    ldr r0, =hyp_vectors
    mcr p15, 4, r0, c12, c0, 0  // HVBAR
    isb
hyp_load:
    ldr r0, [r3]
    b fail

    // User mode under HCR.TGE, which would take it to Hyp mode.
hyp_tge:
    mrc p15, 4, r0, c1, c1, 0  // HCR
    orr r0, r0, #HCR_TGE
    mcr p15, 4, r0, c1, c1, 0
    isb
    expect 16, MON | DATA_ABORT, 0, user_load + 8, hyp_tge_off, MODE_HYP | MASK_AIF, UNMAPPED
    mov r9, r5
    mov r0, #MODE_USR
    msr spsr_cxsf, r0
    ldr r0, =user_load
    msr elr_hyp, r0
    eret
user_load:
    ldr r0, [r3]
    b fail

hyp_tge_off:
    mrc p15, 4, r0, c1, c1, 0
    bic r0, r0, #HCR_TGE
    mcr p15, 4, r0, c1, c1, 0
    isb
    expect 17, MON | SMC_CALL, NOT_CHECKED, 0, secure_abort_mode, MODE_MON | MASK_AIF
    smc #0

    // With SCR.EA clear, an abort in Secure state stays in Secure Abort mode.
secure_abort_mode:
    mov r0, #0
    mcr p15, 0, r0, c1, c1, 0
    isb
    expect 18, SEC | DATA_ABORT, 0, secure_abort_load + 8, passed, 0, UNMAPPED
    mov r9, r5
    ldr r0, =(MODE_SVC | MASK_AIF)
    msr spsr_cxsf, r0
    ldr lr, =secure_abort_load
    movs pc, lr
secure_abort_load:
    ldr r0, [r3]
    b fail

    passed_and_failed

// Monitor mode reads the Secure fault registers with SCR.NS clear, and puts SCR back before it goes on.
mon_vectors_handler:
    check_entry MODE_MON, MASK_AIF
    mrc p15, 0, r2, c1, c1, 0
    bic r0, r2, #SCR_NS
    mcr p15, 0, r0, c1, c1, 0
    isb
    check_fault
    mcr p15, 0, r2, c1, c1, 0
    isb
    go_on

sec_vectors_handler:
    check_entry MODE_ABT, MASK_AI
    check_fault
    go_on

// Nothing may reach the Non-secure or the Hyp vectors.
nsec_vectors_handler:
hyp_vectors_handler:
    b fail

    vectors mon_vectors, MON
    vectors sec_vectors, SEC
    vectors nsec_vectors, NSEC
    vectors hyp_vectors, HYP

    .ltorg
    .balign 8
exit_block:
    .word 0, 0
