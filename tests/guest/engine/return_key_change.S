// Returns whose key is not their call's: a callee that changes whether floating point traps before it returns. The
// instruction after each call is an FMOV, which must trap where the return left floating point trapped and run where
// it did not, whatever the call's own key was and whatever the return predictions of earlier calls from the same place
// hold. The calls go round often enough for their predictions and landings to be made and taken.
//
// In the first part the calls are made with floating point enabled, and the callee traps it in odd rounds; in the
// second they are made with it trapped, and the callee enables it in odd rounds. The handler of the trap counts it
// and goes on after the FMOV, leaving the traps as they were; each round sets them again before its call.
//
// The program starts at EL3 on the empty board, with RAM from 0. It ends through a semihosting exit whose status is
// 0 when the checks passed, and otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ROUNDS, 2000
    .equ CPTR_TFP, 1 << 10
    .equ EC_FP_ACCESS, 0x07

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    isb

    // The first part: calls with floating point enabled.
    mov x20, #0             // the traps taken
    mov x5, #0
enabled_round:
    msr cptr_el3, xzr
    isb
    and x6, x5, #1
    bl change_traps
    fmov d0, x5
    add x5, x5, #1
    cmp x5, #ROUNDS
    b.ne enabled_round
    mov x27, #2
    cmp x20, #ROUNDS / 2
    b.ne fail

    // The second part: calls with floating point trapped.
    mov x27, #3
    mov x20, #0
    mov x5, #0
trapped_round:
    mov x0, #CPTR_TFP
    msr cptr_el3, x0
    isb
    and x6, x5, #1
    bl change_traps
    fmov d0, x5
    add x5, x5, #1
    cmp x5, #ROUNDS
    b.ne trapped_round
    mov x27, #4
    cmp x20, #ROUNDS / 2
    b.ne fail
    mov x27, #0
    b fail

// In odd rounds (x6 set), flips whether floating point traps; returns through the link register.
change_traps:
    cbz x6, 1f
    mrs x0, cptr_el3
    eor x0, x0, #CPTR_TFP
    msr cptr_el3, x0
    isb
1:
    ret

// The trap of an FMOV: counted, and the FMOV skipped.
el3_sync:
    mrs x0, esr_el3
    lsr x0, x0, #26
    cmp x0, #EC_FP_ACCESS
    b.ne fail
    add x20, x20, #1
    mrs x0, elr_el3
    add x0, x0, #4
    msr elr_el3, x0
    eret

fail:
    ldr x1, =exit_block
    ldr x0, =ADP_STOPPED_APPLICATION_EXIT
    stp x0, x27, [x1]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000
    b .

    .ltorg

// EL3's vectors: a synchronous exception at EL3 itself; any other exception fails the step it came in.
    .balign 2048
vectors_el3:
    .rept 4
    b fail
    .balign 128
    .endr
    b el3_sync
    .balign 128
    .rept 11
    b fail
    .balign 128
    .endr

    .balign 16
exit_block:
    .quad 0, 0
