// Pairs and 128-bit accesses, which look the TLB up once for both of their halves: each half must still fault,
// meet its alignment check and its watchpoint as two accesses would, the first before the second, and a load that
// faults writes no register. Checked at EL1 with 4 KB pages, at the edges of a page that the next one does not
// follow in the tables, of one that an unmapped one precedes, and of two that are mapped.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    // Mapped, unmapped, unmapped, mapped, mapped.
    .equ VA_FIRST, 0x200000
    .equ VA_HOLE, 0x201000
    .equ VA_AFTER_HOLE, 0x203000
    .equ PA_FIRST, 0x400000
    .equ PA_THIRD, 0x401000
    .equ PA_FOURTH, 0x402000

    .equ SCTLR_A, 1 << 1
    .equ NO_EXCEPTION, 0xffffffff
    .equ ESR_TRANSLATION_L3, 0x96000007     // data abort, this EL, IL, translation fault at level 3
    .equ ESR_TRANSLATION_L3_W, 0x96000047   // the same for a store
    .equ ESR_ALIGNMENT, 0x96000021
    .equ ESR_WATCHPOINT, 0xd6000022
    .equ ESR_WATCHPOINT_W, 0xd6000062
    .equ SENTINEL, 0x5a5a5a5a5a5a5a5a

.macro put_dword address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

// Runs `insn` with x9 = `address`; it must take the exception `esr` with FAR = `far`, or none when `esr` is
// NO_EXCEPTION. x2, x3, d0 and d1 hold SENTINEL before.
.macro expect step, esr, far, address, insn:vararg
    mov x27, #\step
    ldr x2, =SENTINEL
    mov x3, x2
    fmov d0, x2
    fmov d1, x2
    ldr x9, =\address
    ldr x28, =NO_EXCEPTION
    \insn
    ldr x0, =\esr
    cmp x28, x0
    b.ne fail
    .if \esr != NO_EXCEPTION
    ldr x0, =\far
    cmp x26, x0
    b.ne fail
    .endif
.endm

// After a faulting load: no register written.
.macro untouched
    ldr x0, =SENTINEL
    cmp x2, x0
    b.ne fail
    cmp x3, x0
    b.ne fail
    fmov x1, d0
    cmp x1, x0
    b.ne fail
    fmov x1, d1
    cmp x1, x0
    b.ne fail
.endm

.macro equals reg, value
    ldr x0, =\value
    cmp \reg, x0
    b.ne fail
.endm

    .text
    .global _start
_start:
    mov x27, #1
    put_dword PA_FIRST, 0x1111111111111111
    put_dword PA_FIRST + 8, 0x2222222222222222
    put_dword PA_FIRST + 0x10, 0x3333333333333333
    put_dword PA_FIRST + 0x18, 0x4444444444444444
    put_dword PA_THIRD + 0xff8, 0x5555555555555555
    put_dword PA_FOURTH, 0x6666666666666666

    zero_tables L1, 0x3000
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put L3, 0, PA_FIRST | AF | INNER_SHAREABLE | PAGE
    put L3, 3, PA_THIRD | AF | INNER_SHAREABLE | PAGE
    put L3, 4, PA_FOURTH | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    mrs x0, sctlr_el1
    orr x0, x0, #1
    bic x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb
    mov x0, #(3 << 20)  // CPACR_EL1.FPEN
    msr cpacr_el1, x0
    isb

    // The second half runs into the page that is not mapped: the fault is there.
    expect 3, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, ldp x2, x3, [x9]
    untouched
    expect 4, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 4, ldp w2, w3, [x9]
    untouched
    expect 5, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, ldr q0, [x9]
    untouched
    expect 6, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, ldp d0, d1, [x9]
    untouched
    expect 7, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 4, ldp s0, s1, [x9]
    untouched
    expect 8, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 8, stp x2, x3, [x9]
    expect 9, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 8, str q0, [x9]
    // The first half is in the page that is not mapped.
    expect 10, ESR_TRANSLATION_L3, VA_AFTER_HOLE - 8, VA_AFTER_HOLE - 8, ldp x2, x3, [x9]
    untouched
    expect 11, ESR_TRANSLATION_L3_W, VA_AFTER_HOLE - 4, VA_AFTER_HOLE - 4, stp w2, w3, [x9]
    // Two mapped pages: each half from its own.
    expect 12, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0xff8, ldp x2, x3, [x9]
    equals x2, 0x5555555555555555
    equals x3, 0x6666666666666666
    expect 13, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0xff8, ldr q0, [x9]
    mov x4, v0.d[0]
    mov x5, v0.d[1]
    equals x4, 0x5555555555555555
    equals x5, 0x6666666666666666

    // With alignment checks, a pair is checked against the size of one of its registers, and a Q register
    // against sixteen bytes.
    mrs x0, sctlr_el1
    orr x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb
    expect 14, ESR_ALIGNMENT, VA_FIRST + 4, VA_FIRST + 4, ldp x2, x3, [x9]
    untouched
    expect 15, ESR_ALIGNMENT, VA_FIRST + 8, VA_FIRST + 8, ldr q0, [x9]
    untouched
    expect 16, NO_EXCEPTION, 0, VA_FIRST + 8, ldp x2, x3, [x9]
    equals x2, 0x2222222222222222
    equals x3, 0x3333333333333333
    expect 17, NO_EXCEPTION, 0, VA_FIRST + 0x10, ldr q0, [x9]
    mov x4, v0.d[0]
    mov x5, v0.d[1]
    equals x4, 0x3333333333333333
    equals x5, 0x4444444444444444
    expect 18, NO_EXCEPTION, 0, VA_FIRST + 4, ldp w2, w3, [x9]
    equals x2, 0x11111111
    equals x3, 0x22222222
    mrs x0, sctlr_el1
    bic x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb

    // A watchpoint on the second half only, of loads and stores: the watchpoint's exception, and no register
    // written.
    msr oslar_el1, xzr
    ldr x0, =(1 << 15) | (1 << 13)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8
    ldr x0, =VA_FIRST + 0x18
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (3 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    expect 19, ESR_WATCHPOINT, VA_FIRST + 0x18, VA_FIRST + 0x10, ldp x2, x3, [x9]
    untouched
    expect 20, ESR_WATCHPOINT, VA_FIRST + 0x18, VA_FIRST + 0x10, ldr q0, [x9]
    untouched
    expect 21, ESR_WATCHPOINT_W, VA_FIRST + 0x18, VA_FIRST + 0x10, stp x2, x3, [x9]
    // The same page, the other doublewords.
    expect 22, NO_EXCEPTION, 0, VA_FIRST, ldp x2, x3, [x9]
    equals x2, 0x1111111111111111
    equals x3, 0x2222222222222222
    msr dbgwcr0_el1, xzr
    isb

    // Write backs: a fault of either half leaves the base as it was, and no register written; otherwise the base
    // moves by the immediate, before the access when pre-indexed and after it when post-indexed.
    expect 23, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE + 8, ldp x2, x3, [x9, #-16]!
    untouched
    equals x9, VA_HOLE + 8
    expect 24, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE + 8, stp x2, x3, [x9, #-16]!
    equals x9, VA_HOLE + 8
    expect 25, ESR_TRANSLATION_L3, VA_AFTER_HOLE - 8, VA_AFTER_HOLE - 24, ldp x2, x3, [x9, #16]!
    untouched
    equals x9, VA_AFTER_HOLE - 24
    expect 26, ESR_TRANSLATION_L3_W, VA_AFTER_HOLE - 8, VA_AFTER_HOLE - 8, stp x2, x3, [x9], #16
    equals x9, VA_AFTER_HOLE - 8
    expect 27, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, ldp x2, x3, [x9], #16
    untouched
    equals x9, VA_HOLE - 8
    expect 28, ESR_TRANSLATION_L3, VA_AFTER_HOLE - 8, VA_AFTER_HOLE, ldr x2, [x9, #-8]!
    untouched
    equals x9, VA_AFTER_HOLE
    expect 29, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 16, str x2, [x9, #16]!
    equals x9, VA_HOLE - 16
    expect 30, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE, ldr x2, [x9], #8
    untouched
    equals x9, VA_HOLE
    expect 31, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE + 8, ldp d0, d1, [x9, #-16]!
    untouched
    equals x9, VA_HOLE + 8
    expect 32, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE + 8, str q0, [x9, #-16]!
    equals x9, VA_HOLE + 8
    expect 33, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE + 8, ldr q0, [x9, #-16]!
    untouched
    equals x9, VA_HOLE + 8
    // Across the edge of two mapped pages, from a base in the second.
    expect 34, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0x1008, ldp x2, x3, [x9, #-16]!
    equals x2, 0x5555555555555555
    equals x3, 0x6666666666666666
    equals x9, VA_AFTER_HOLE + 0xff8
    expect 35, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0xff8, ldp x2, x3, [x9], #16
    equals x2, 0x5555555555555555
    equals x3, 0x6666666666666666
    equals x9, VA_AFTER_HOLE + 0x1008
    expect 36, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0x1000, ldr x2, [x9, #-8]!
    equals x2, 0x5555555555555555
    equals x9, VA_AFTER_HOLE + 0xff8
    // The stack pointer as the base: a store of a pair across the edge, read back, and a fault that leaves it.
    mov x10, sp
    ldr x0, =VA_AFTER_HOLE + 0x1008
    mov sp, x0
    ldr x2, =0x7777777777777777
    ldr x3, =0x8888888888888888
    mov x27, #37
    stp x2, x3, [sp, #-16]!
    mov x9, sp
    equals x9, VA_AFTER_HOLE + 0xff8
    ldp x4, x5, [sp], #16
    mov x9, sp
    equals x9, VA_AFTER_HOLE + 0x1008
    equals x4, 0x7777777777777777
    equals x5, 0x8888888888888888
    mov x27, #38
    ldr x0, =VA_HOLE + 8
    mov sp, x0
    ldr x28, =NO_EXCEPTION
    stp x2, x3, [sp, #-16]!
    mov x9, sp
    mov sp, x10
    equals x28, ESR_TRANSLATION_L3_W
    equals x26, VA_HOLE
    equals x9, VA_HOLE + 8
    // A load whose base is also its transfer register keeps the address that it wrote back.
    expect 39, NO_EXCEPTION, 0, VA_FIRST, .inst 0xf8408d29  // ldr x9, [x9, #8]!
    equals x9, VA_FIRST + 8
    // A store of its base stores the base as it was.
    ldr x0, =VA_FIRST + 0x20
    str xzr, [x0]
    expect 40, NO_EXCEPTION, 0, VA_FIRST + 0x10, str x9, [x9, #16]
    ldr x0, =VA_FIRST + 0x20
    ldr x1, [x0]
    equals x1, VA_FIRST + 0x10

    system_off

    fail_with_step

// Synchronous exceptions from EL1 with SP_EL1 note the syndrome and the address, and go on after the instruction.
    .balign 2048
vectors:
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x28, esr_el1
    mrs x26, far_el1
    mrs x0, elr_el1
    add x0, x0, #4
    msr elr_el1, x0
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .ltorg
