// What AArch32 User mode takes to Hyp mode under HCR.TGE, with the MMU off: supervisor calls of both lengths, an
// undefined instruction, an alignment fault, a prefetch abort and a breakpoint instruction, each at the Hyp Trap vector with its whole HSR,
// ELR_hyp, SPSR_hyp, the fault address register of an abort and the state of Hyp mode after entry: masks set and
// the instruction set of HSCTLR.TE. On ARMv8, an ERET of Hyp mode to a mode that it may not return to stays in Hyp
// mode at ELR_hyp with PSTATE.IL set, which the next instruction takes as an illegal state.
//
// Built with IN_HYP the program starts in Non-secure Hyp mode; otherwise in Secure Supervisor mode, from where it goes
// to Hyp mode through Monitor mode. IL is the syndrome's IL bit where an ARMv8 CPU sets it and ARMv7 clears it. r11
// holds the number of the step; a semihosting exit ends the run, with status 0 when every check passed and otherwise
// the number of the failed step.

    .syntax unified
    .arm
    .arch_extension sec
    .arch_extension virt

#include "aarch32_checks.inc"

    .equ CPSR_IL, 1 << 20
    .equ HSCTLR_TE, 1 << 30

    // The record of the last Hyp Trap: HSR, ELR_hyp, SPSR_hyp, the CPSR in the handler, HDFAR and HIFAR.
    .equ SEEN_HSR, 0
    .equ SEEN_ELR, 4
    .equ SEEN_SPSR, 8
    .equ SEEN_CPSR, 12
    .equ SEEN_HDFAR, 16
    .equ SEEN_HIFAR, 20

// Runs `code` in User mode with the CPSR `spsr` and goes on at `next` once Hyp mode took its trap, which must have
// the syndrome `hsr` and return to `elr`, from User mode in the instruction set of `spsr`; the handler ran in Hyp
// mode with A, I and F masked.
.macro run_user step, code, next, hsr, elr, spsr=MODE_USR
    mov r11, #\step
    ldr r10, =\next
    ldr r0, =\spsr
    msr spsr_cxsf, r0
    ldr r0, =\code
    msr elr_hyp, r0
    eret
\next:
    check_seen SEEN_HSR, 0xffffffff, \hsr
    check_seen SEEN_ELR, 0xffffffff, \elr
    check_seen SEEN_SPSR, 0x1f | THUMB, \spsr & (0x1f | THUMB)
    check_seen SEEN_CPSR, 0x1f | THUMB | MASK_AIF | CPSR_IL, MODE_HYP | MASK_AIF
.endm

    .text
    .global _start
_start:
    .ifndef IN_HYP
    mov r11, #1
    cps #MODE_MON
    mov r0, #(SCR_NS | SCR_HCE)
    mcr p15, 0, r0, c1, c1, 0                      // SCR
    isb
    ldr r0, =(MASK_AIF | MODE_HYP)
    msr spsr_cxsf, r0
    ldr lr, =in_hyp
    movs pc, lr
    .endif

in_hyp:
    mov r11, #2
    mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #MODE_HYP
    bne fail
    ldr sp, =hyp_stack_top
    ldr r0, =hyp_vectors
    mcr p15, 4, r0, c12, c0, 0                     // HVBAR
    mrc p15, 4, r0, c1, c0, 0                      // HSCTLR: A32 handlers, little-endian
    bic r0, r0, #HSCTLR_TE
    bic r0, r0, #(1 << 25)
    mcr p15, 4, r0, c1, c0, 0
    ldr r0, =HCR_TGE
    mcr p15, 4, r0, c1, c1, 0                      // HCR
    mov r0, #0
    mcr p15, 4, r0, c1, c1, 3                      // HSTR
    isb

    // A supervisor call returns after itself, IL saying its length.
    run_user 3, a32_svc, after_a32_svc, 0x46000042, a32_svc + 4
    run_user 4, t32_svc, after_t32_svc, 0x44000043, t32_svc + 2, MODE_USR | THUMB
    // An undefined instruction and the aborts return to themselves.
    run_user 5, a32_udf, after_a32_udf, IL, a32_udf
    // An alignment fault in Hyp's own format, the long one, whatever TTBCR says; the address in HDFAR.
    ldr r1, =word + 1
    run_user 6, a32_unaligned, after_unaligned, 0x90000021 | IL, a32_unaligned
    check_seen SEEN_HDFAR, 0xffffffff, word + 1
    // A fetch from nowhere: an external abort, with the address in HIFAR.
    run_user 7, UNMAPPED, after_prefetch, 0x80000010 | IL, UNMAPPED
    check_seen SEEN_HIFAR, 0xffffffff, UNMAPPED

    // A breakpoint instruction, for which HSR has no class of its own: a prefetch abort of a debug event.
    run_user 8, a32_bkpt, after_bkpt, 0x80000022 | IL, a32_bkpt

    // With HSCTLR.TE the handler runs in T32.
    mov r11, #9
    ldr r0, =hyp_thumb_vectors
    mcr p15, 4, r0, c12, c0, 0
    mrc p15, 4, r0, c1, c0, 0
    orr r0, r0, #HSCTLR_TE
    mcr p15, 4, r0, c1, c0, 0
    isb
    ldr r10, =after_thumb_entry
    mov r0, #MODE_USR
    msr spsr_cxsf, r0
    ldr r0, =a32_svc
    msr elr_hyp, r0
    eret
after_thumb_entry:
    mrc p15, 4, r0, c1, c0, 0
    bic r0, r0, #HSCTLR_TE
    mcr p15, 4, r0, c1, c0, 0
    ldr r0, =hyp_vectors
    mcr p15, 4, r0, c12, c0, 0
    isb
    check_seen SEEN_HSR, 0xffffffff, 0x46000042
    check_seen SEEN_CPSR, 0x1f | MASK_AIF, MODE_HYP | MASK_AIF

    .ifdef IN_HYP
    // Hyp mode cannot return to Monitor mode: it stays, with the flags of the SPSR and IL set, and the next
    // instruction is undefined as an illegal state, at Hyp mode's own vector.
    mov r11, #10
    ldr r10, =after_illegal
    ldr r0, =(0x80000000 | MASK_AIF | MODE_MON)
    msr spsr_cxsf, r0
    ldr r0, =illegal_resume
    msr elr_hyp, r0
    eret
illegal_resume:
    b fail
after_illegal:
    mov r11, #11
    check_seen SEEN_HSR, 0xffffffff, 0x3a000000
    check_seen SEEN_ELR, 0xffffffff, illegal_resume
    check_seen SEEN_SPSR, 0x8000001f | CPSR_IL, 0x80000000 | MODE_HYP | CPSR_IL
    check_seen SEEN_CPSR, 0x1f | CPSR_IL, MODE_HYP
    .endif

    passed_and_failed

// Records the trap and goes on at r10, in Hyp mode.
hyp_trap_handler:
    ldr r1, =seen
    mrc p15, 4, r0, c5, c2, 0                      // HSR
    str r0, [r1, #SEEN_HSR]
    mrs r0, elr_hyp
    str r0, [r1, #SEEN_ELR]
    mrs r0, spsr
    str r0, [r1, #SEEN_SPSR]
    mrs r0, cpsr
    str r0, [r1, #SEEN_CPSR]
    mrc p15, 4, r0, c6, c0, 0                      // HDFAR
    str r0, [r1, #SEEN_HDFAR]
    mrc p15, 4, r0, c6, c0, 2                      // HIFAR
    str r0, [r1, #SEEN_HIFAR]
    bx r10

    .balign 32
hyp_vectors:
    b fail
    b hyp_trap_handler                             // undefined in Hyp mode: the illegal state
    b fail
    b fail
    b fail
    b hyp_trap_handler                             // Hyp Trap
    b fail
    b fail

// The same in T32, for HSCTLR.TE, which only a handler that entry left in T32 reaches: MRS reads no T bit. The Hyp
// Trap notes the CPSR and goes on in A32.
    .balign 32
    .thumb
hyp_thumb_vectors:
    .rept 5
    b.w fail_thumb
    .endr
    b.w thumb_trap
    b.w fail_thumb
    b.w fail_thumb
thumb_trap:
    ldr r1, =seen
    mrc p15, 4, r0, c5, c2, 0
    str r0, [r1, #SEEN_HSR]
    mrs r0, cpsr
    str r0, [r1, #SEEN_CPSR]
    bx r10
fail_thumb:
    ldr r0, =fail
    bx r0
    .arm

    .balign 4
a32_svc:
    svc #0x42
    .balign 4
t32_svc:
    .hword 0xdf43                                  // svc #0x43
    .balign 4
a32_bkpt:
    bkpt #0x12
    .balign 4
a32_udf:
    .inst 0xe7f000f0                               // udf #0
    .balign 4
a32_unaligned:
    ldrex r2, [r1]

    .ltorg
    .data
    exit_block_and_record 6
word:
    .word 0
    .balign 8
    .space 256
hyp_stack_top:
