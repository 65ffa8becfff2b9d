// Loads and stores through one base register before and after a comparison with zero of a double, and the
// conditional branch after it, share one lookup of their page where the block runs on at the branch's target. Where
// the comparison is a sum of squares, translation settles it and the block follows the branch; where it is a
// difference of unknown sign, the branch goes either way, and the way that it does not take moves the base to
// another page before it reads through it. Each way must read the word of its own page.
//
// The program starts on the empty board, with RAM from 0. It ends through a semihosting exit whose status is 0 when
// the checks passed, and otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ROUNDS, 20000
    .equ PAGE, 4096

    .text
    .global _start
_start:
    ldr x0, =first_page
    fmov d1, #1.0
    mov x6, #ROUNDS

    // The sum of squares: the branch is always taken, and the square root of 3 * 3 + 4 * 4 is stored after it.
    mov x27, #1
    mov x1, #0
    mov x5, #0
sum_round:
    ldr d3, [x0]
    ldr d4, [x0, #8]
    fmul d5, d3, d3
    fmul d6, d4, d4
    fadd d8, d5, d6
    fcmp d8, #0.0
    b.pl sum_root
    add x0, x0, #PAGE
    b fail
sum_root:
    fsqrt d9, d8
    str d9, [x0, #32]
    ldr x3, [x0, #16]
    add x1, x1, x3
    add x5, x5, #1
    cmp x5, x6
    b.ne sum_round
    ldr x2, =ROUNDS * 7
    cmp x1, x2
    b.ne fail
    ldr d9, [x0, #32]
    fmov d10, #5.0
    fcmp d9, d10
    b.ne fail

    // A difference of 2.0 or 0.5 and 1.0, in turn: the branch is taken in the odd rounds, and in the even ones the
    // way after it reads the next page's word through the moved base.
    mov x27, #2
    mov x1, #0
    mov x5, #0
difference_round:
    ldr d3, [x0, #40]
    ldr d4, [x0, #48]
    fsub d8, d3, d1
    fcmp d8, #0.0
    b.pl difference_taken
    add x0, x0, #PAGE
    ldr x3, [x0, #16]
    sub x0, x0, #PAGE
    b difference_next
difference_taken:
    ldr x3, [x0, #16]
difference_next:
    add x1, x1, x3
    // The two values change places for the next round.
    str d4, [x0, #40]
    str d3, [x0, #48]
    add x5, x5, #1
    cmp x5, x6
    b.ne difference_round
    // Half the rounds read 7 and half 1000.
    ldr x2, =ROUNDS / 2 * 1007
    cmp x1, x2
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

    .data
    .balign PAGE
first_page:
    .double 3.0, 4.0
    .quad 7
    .quad 0
    .double 0.0
    .double 2.0, 0.5
    .balign PAGE
second_page:
    .quad 0, 0
    .quad 1000
    .balign PAGE
exit_block:
    .quad 0, 0
