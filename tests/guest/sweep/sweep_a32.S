// The frame of the A32 sweep: the program starts in Secure SVC mode with the MMU off, at EL1 under an AArch64 EL3
// or at the reset of an AArch32 CPU, or in Hyp mode, and records the first exception that each form takes. The
// forms follow this text, each between a call of form_start and one of form_end: in a sweep from Secure SVC mode,
// those of Monitor mode between calls of enter_monitor and leave_monitor where EL3 is AArch32, those of SVC mode,
// then, after a call of enter_user, those of User mode, which end with the SVC of the end; in a sweep of Hyp mode,
// only its own. Built with HYP_START, the program leaves Secure SVC mode for Hyp mode through Monitor mode; under
// an AArch64 EL3 it starts in Hyp mode. Monitor mode gives NSACR the value of the symbol NSACR, which opens cp10
// and cp11 unless the build defines another.
//
// A record is two words: the information (the fault status of an abort, the syndrome of an exception taken to Hyp
// mode, else 0), then the kind of exception: 1 undefined instruction, 2 supervisor or hypervisor call, 3 prefetch
// abort, 4 data abort, 5 interrupt, 6 trap to Hyp mode; both all ones for none.

    .syntax unified
    .arm
    .equ RAM, 0x40000000
    .equ CODE_SIZE, 0x1000000
    .equ SCRATCH, RAM + CODE_SIZE + 0x200000
    // The next result, the record of the current form, two registers that the vectors save, and the mark of the end
    // from User mode.
    .equ STATE, RAM + CODE_SIZE + 0x3ff000
    .equ RESULTS, RAM + CODE_SIZE + 0x400000
    // The ID registers that advertise the features, as the test reads them.
    .equ ID_REGISTERS, STATE + 0x800
    .equ END_MARK, 0x5a5a5a5a
    .ifndef NSACR
    .equ NSACR, 3 << 10
    .endif

    .text
    .global _start
_start:
    ldr r0, =STATE
    ldr r1, =RESULTS
    mvn r2, #0
    str r1, [r0]
    str r2, [r0, #8]
    str r2, [r0, #12]
    mov r2, #0
    str r2, [r0, #24]
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0                     // VBAR
    mrc p15, 0, r0, c1, c0, 0                      // SCTLR: low vectors, exceptions in A32, no alignment checks
    bic r0, r0, #(1 << 13)
    bic r0, r0, #(1 << 30)
    bic r0, r0, #(1 << 1)
    mcr p15, 0, r0, c1, c0, 0
    mrc p15, 0, r0, c1, c0, 2                      // CPACR: cp10 and cp11 at every level
    orr r0, r0, #(0xf << 20)
    mcr p15, 0, r0, c1, c0, 2
    mov r0, #3                                     // CNTKCTL: PL0PCTEN, PL0VCTEN, and PL0VTEN, PL0PTEN
    orr r0, r0, #(3 << 8)
    mcr p15, 0, r0, c14, c1, 0
    mov r0, #1                                     // PMUSERENR: EN
    mcr p15, 0, r0, c9, c14, 0
    isb
    ldr r0, =ID_REGISTERS
    mrc p15, 0, r1, c0, c1, 0                      // ID_PFR0
    str r1, [r0]
    mrc p15, 0, r1, c0, c1, 2                      // ID_DFR0
    str r1, [r0, #4]
    mrc p15, 0, r1, c0, c1, 7                      // ID_MMFR3
    str r1, [r0, #8]
    mrc p15, 0, r1, c0, c2, 6                      // ID_MMFR4
    str r1, [r0, #12]
    mrc p15, 0, r1, c0, c2, 2                      // ID_ISAR2
    str r1, [r0, #16]
    mrc p15, 0, r1, c0, c2, 5                      // ID_ISAR5
    str r1, [r0, #20]
    mrc p15, 0, r1, c0, c2, 7                      // ID_ISAR6
    str r1, [r0, #24]
    vmrs r1, mvfr1
    str r1, [r0, #28]
    mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #0x1a
    beq hyp_init
    .ifdef HYP_START
    // To Hyp mode from Monitor mode, with Non-secure state, HVC enabled and the FP unit open to Non-secure state.
    cps #0x16
    mrc p15, 0, r0, c1, c1, 0                      // SCR: NS, HCE
    orr r0, r0, #1
    orr r0, r0, #(1 << 8)
    mcr p15, 0, r0, c1, c1, 0
    ldr r0, =NSACR                                 // NSACR
    mcr p15, 0, r0, c1, c1, 2
    isb
    mov r0, #0x1da                                 // Hyp mode, interrupts masked
    msr spsr_cxsf, r0
    adr lr, hyp_init
    movs pc, lr
    .else
    b forms
    .endif

// Hyp mode's own vectors, no traps of the FP unit, exceptions in A32, and the physical timer and counter open to
// PL1.
hyp_init:
    ldr r0, =hyp_vectors
    mcr p15, 4, r0, c12, c0, 0                     // HVBAR
    ldr r0, =0x33ff                                // HCPTR: its RES1 bits, TCP10 and TCP11 clear
    mcr p15, 4, r0, c1, c1, 2
    mrc p15, 4, r0, c1, c0, 0                      // HSCTLR: exceptions in A32, no alignment checks
    bic r0, r0, #(1 << 30)
    bic r0, r0, #(1 << 1)
    mcr p15, 4, r0, c1, c0, 0
    mov r0, #3                                     // CNTHCTL: PL1PCTEN, PL1PCEN
    mcr p15, 4, r0, c14, c1, 0
    isb
    b forms

// Leaves Hyp mode for Non-secure SVC mode, whose exceptions go to this frame's vectors, and returns there.
enter_ns_svc:
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0                     // VBAR
    mov r0, #0x1d3                                 // SVC mode, interrupts masked
    msr spsr_cxsf, r0
    msr elr_hyp, lr
    eret

// Before a form: r0 to r12 to the scratch page, FPSCR to 0 and the FP unit on, no exception recorded. The record is
// cleared last, so that where a control traps the FP unit its trap here is not taken for the form's.
form_start:
    mrs r1, cpsr
    and r1, r1, #0x1f
    cmp r1, #0x10                                  // User mode has no FPEXC
    movne r1, #0x40000000
    vmsrne fpexc, r1
    mov r1, #0
    vmsr fpscr, r1
    ldr r0, =STATE
    mvn r1, #0
    str r1, [r0, #8]
    str r1, [r0, #12]
    ldr r0, =SCRATCH
    .irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    mov r\n, r0
    .endr
    bx lr

// After a form: its record to the next result.
form_end:
    ldr r0, =STATE
    ldr r1, [r0]
    ldr r2, [r0, #8]
    ldr r3, [r0, #12]
    str r2, [r1]
    str r3, [r1, #4]
    add r1, r1, #8
    str r1, [r0]
    bx lr

// Goes on in Monitor mode, or back in SVC mode, whose LR is each its own.
enter_monitor:
    mov r0, lr
    cps #0x16
    bx r0

leave_monitor:
    mov r0, lr
    cps #0x13
    bx r0

// Goes on in User mode, whose LR is its own.
enter_user:
    mov r0, lr
    cps #0x10
    bx r0

// The end, from User mode.
end_in_user:
    ldr r0, =STATE
    mov r1, #1
    str r1, [r0, #24]
    svc #0

// The end: the mark after the results, which the test waits for.
finish:
    ldr r0, =STATE
    ldr r1, [r0]
    ldr r2, =END_MARK
    str r2, [r1]
    dsb sy
1:  wfi
    b 1b

// Records the exception if it is the form's first, and returns after the instruction: `adjust` is what the
// return address of the exception lies beyond the next instruction of an A32 form; `t32_offset`, where it is not
// zero, what it lies beyond the instruction that took the exception in a T32 form, whose next instruction lies two or
// four bytes on as its first halfword says. Uses only its own banked sp and lr.
    .macro handler kind, adjust, status, t32_offset
handler_\kind:
    ldr sp, =STATE
    .if \kind == 2
    ldr lr, [sp, #24]
    cmp lr, #1
    beq finish
    .endif
    str r0, [sp, #16]
    ldr r0, [sp, #12]
    cmn r0, #1
    bne 1f
    mov r0, #\kind
    str r0, [sp, #12]
    .if \status == 1
    mrc p15, 0, r0, c5, c0, 0                      // DFSR
    .elseif \status == 2
    mrc p15, 0, r0, c5, c0, 1                      // IFSR
    .else
    mov r0, #0
    .endif
    str r0, [sp, #8]
1:
    .if \t32_offset
    mrs r0, spsr
    tst r0, #1 << 5                                // T
    beq 2f
    sub lr, lr, #\t32_offset
    ldrh r0, [lr], #2
    cmp r0, #0xe800                                // the first halfword of a 32-bit instruction
    addhs lr, lr, #2
    ldr r0, [sp, #16]
    movs pc, lr
2:
    .endif
    ldr r0, [sp, #16]
    subs pc, lr, #\adjust
    .endm

    handler 1, 0, 0, 2
    handler 2, 0, 0, 0
    handler 3, 0, 2, 4
    handler 4, 4, 1, 8
    handler 5, 4, 0, 0

// The same for an exception taken to Hyp mode, which returns to ELR_hyp, with the syndrome as its information:
// `after` says that the return lies after the instruction at ELR_hyp, two or four bytes on in a T32 form as its
// first halfword says, and four in an A32 one.
    .macro hyp_handler kind, after
hyp_handler_\kind:
    ldr sp, =STATE
    str r0, [sp, #16]
    ldr r0, [sp, #12]
    cmn r0, #1
    bne 1f
    mov r0, #\kind
    str r0, [sp, #12]
    mrc p15, 4, r0, c5, c2, 0                      // HSR
    str r0, [sp, #8]
1:
    .if \after
    str r1, [sp, #20]
    mrs r0, elr_hyp
    mrs r1, spsr
    tst r1, #1 << 5                                // T
    addeq r0, r0, #4
    beq 2f
    ldrh r1, [r0], #2
    cmp r1, #0xe800                                // the first halfword of a 32-bit instruction
    addhs r0, r0, #2
2:  msr elr_hyp, r0
    ldr r1, [sp, #20]
    .endif
    ldr r0, [sp, #16]
    eret
    .endm

    hyp_handler 1, 1
    hyp_handler 2, 0
    hyp_handler 3, 1
    hyp_handler 4, 1
    hyp_handler 5, 0
    hyp_handler 6, 1

    .balign 32
hyp_vectors:
    b .
    b hyp_handler_1
    b hyp_handler_2
    b hyp_handler_3
    b hyp_handler_4
    b hyp_handler_6
    b hyp_handler_5
    b hyp_handler_5

    .balign 32
vectors:
    b .
    b handler_1
    b handler_2
    b handler_3
    b handler_4
    b .
    b handler_5
    b handler_5
    .ltorg

forms:
