// The flags that FCCMP and FCCMPE leave for the blocks after theirs, whichever way their condition went, after each
// of the instructions whose flags the translator keeps in a form of its own: an SVE WHILE, a comparison and an
// addition of general registers, a logical operation, a conditional comparison, and FCMP. Each check ends its block
// after the FCCMP with an ISB, and reads NZCV in the next.
//
// At EL3 with the MMU off; the result goes out through semihosting: exit status 0 when every check passed, else the
// number of the check that failed.

    .arch armv8.2-a+sve
#include "../runtime/el3_program.S"
    .equ N, 0x80000000
    .equ Z, 0x40000000
    .equ C, 0x20000000
    .equ V, 0x10000000

/// Check `step`: `setter` sets the flags, then FCCMP of s1 (1.0) and s2 (2.0), which gives N alone, or the
/// immediate C where `cond` fails; the next block must find `want`.
.macro check step, want, setter, cond, fccmp=fccmp
    mov x27, #\step
    \setter
    \fccmp s1, s2, #2, \cond
    isb
    mrs x0, nzcv
    ldr x1, =\want
    cmp x0, x1
    b.ne fail
.endm

    .text
    .global _start
_start:
    fp_and_sve_on
    fmov s1, #1.0
    fmov s2, #2.0
    mov x3, #3
    mov x5, #5

    // An SVE WHILE with no active element (N clear, Z and C set), and with all of them (N set, Z and C clear).
    check 1, N, "whilelo p2.s, x5, x3", pl
    check 2, C, "whilelo p2.s, x5, x3", mi
    check 3, N, "whilelo p2.s, xzr, x5", mi
    check 4, C, "whilelo p2.s, xzr, x5", pl
    check 5, N, "whilelo p2.s, x5, x3", eq, fccmpe
    // A comparison of general registers: 3 - 5 leaves N, and 5 - 3 C.
    check 6, N, "cmp x3, x5", lt
    check 7, C, "cmp x3, x5", ge
    check 8, N, "cmp w5, w3", hi
    check 9, C, "cmp w5, w3", ls
    check 10, N, "adds x0, x3, x5", pl
    check 11, C, "adds x0, x3, x5", mi
    // A logical operation: 3 AND 5 is 1, which clears every flag.
    check 12, N, "ands x0, x3, x5", ne
    check 13, C, "ands x0, x3, x5", eq
    check 14, N, "tst w3, #4", eq
    // A conditional comparison and FCMP, whose flags are plain.
    check 15, N, "ccmp x3, x5, #0, al", lt
    check 16, N, "fcmp s2, s1", gt
    check 17, C, "fcmp s2, s1", lt

    mov x27, #0
    exit_status
