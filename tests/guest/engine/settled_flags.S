// A comparison with zero of a sum of squares, which a run of double-precision arithmetic shows positive, settles the
// flags for the conditional branch just after it. Other code of a region may come to that branch too, with flags of
// its own: a loop that goes back to it, and a branch forwards to it that the region joins there. The branch must then
// test the flags that it finds. Each part counts the rounds that come to the branch from the other code, where it is
// not taken; the first tier alone and regions must count them all.
//
// The program starts on the empty board, with RAM from 0. It ends through a semihosting exit whose status is 0 when
// the checks passed, and otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ROUNDS, 20000
    // The even rounds of 1 to ROUNDS - 1, which come to the branch from the other code.
    .equ EVEN_ROUNDS, (ROUNDS - 1) / 2

    .text
    .global _start
_start:
    fmov d1, #1.0
    fmov d2, #2.0
    mov x6, #ROUNDS

    // A loop back to the branch.
    mov x27, #1
    mov x1, #0
    mov x5, #0
loop_round:
    fmul d3, d1, d1
    fmul d4, d2, d2
    fadd d8, d3, d4
    fcmp d8, #0.0
loop_branch:
    b.ne loop_next
    add x1, x1, #1
loop_next:
    add x5, x5, #1
    cmp x5, x6
    b.ge loop_done
    tst x5, #1
    b.eq loop_branch
    b loop_round
loop_done:
    mov x0, #EVEN_ROUNDS
    cmp x1, x0
    b.ne fail

    // A branch forwards to the branch.
    mov x27, #2
    mov x1, #0
    mov x5, #0
join_round:
    add x5, x5, #1
    cmp x5, x6
    b.ge join_done
    tst x5, #1
    b.eq join_branch
    fmul d3, d1, d1
    fmul d4, d2, d2
    fadd d8, d3, d4
    fcmp d8, #0.0
join_branch:
    b.ne join_round
    add x1, x1, #1
    b join_round
join_done:
    mov x0, #EVEN_ROUNDS
    cmp x1, x0
    b.ne fail

    mov x27, #0
fail:
    ldr x1, =exit_block
    ldr x0, =ADP_STOPPED_APPLICATION_EXIT
    stp x0, x27, [x1]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000
    b .

    .ltorg

    .balign 4096
exit_block:
    .quad 0, 0
