// Loads or stores through base registers in one block, one instruction after another or with arithmetic between, and
// the base moved by a constant or a write back (which share a lookup in the TLB for the bytes of all of them): each
// access must still fault, meet its watchpoint and its alignment check as it would alone, the ones before it done and
// the ones after it not yet, a load into the base register or another write of it moves the accesses after it, a store
// after a load of a page that is read-only and in the TLB faults, a watchpoint of loads or of stores is met only by the
// accesses of its kind among loads and stores through one base, whether the TLB holds the page or not, accesses through
// two base registers in turn each meet their own page, a TLB flush between two accesses makes the second walk the
// tables, and conditional branches between them change none of that; nor do stores of D registers straight from the
// vector registers where runs of doubles left their results. Checked at EL1 with 4 KB pages, at the edges of a
// page that the next one does not follow in the tables, of one that an unmapped one precedes, and where a run of loads
// and stores rewrites code that has run.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    // Where the handler keeps Q0 to Q5 as the first exception of a step found them, once SIMD and FP are enabled.
    .equ SNAPSHOT, 0x1100

    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    // Mapped, unmapped, unmapped, mapped, mapped, and read-only.
    .equ VA_FIRST, 0x200000
    .equ VA_HOLE, 0x201000
    .equ VA_AFTER_HOLE, 0x203000
    .equ VA_READ_ONLY, 0x205000
    .equ PA_FIRST, 0x400000
    .equ PA_THIRD, 0x401000
    .equ PA_FOURTH, 0x402000
    .equ PA_READ_ONLY, 0x403000
    .equ READ_ONLY, 1 << 7

    .equ SCTLR_A, 1 << 1
    .equ NO_EXCEPTION, 0xffffffff
    .equ ESR_TRANSLATION_L3, 0x96000007     // data abort, this EL, IL, translation fault at level 3
    .equ ESR_TRANSLATION_L3_W, 0x96000047   // the same for a store
    .equ ESR_PERMISSION_L3_W, 0x9600004f    // a store, permission fault at level 3
    .equ ESR_ALIGNMENT, 0x96000021
    .equ ESR_WATCHPOINT, 0xd6000022
    .equ ESR_WATCHPOINT_W, 0xd6000062
    .equ SENTINEL, 0x5a5a5a5a5a5a5a5a
    // The class, the fault status and whether it wrote; the rest describes the register of the access.
    .equ ESR_COMPARED, 0xfc00007f

.macro put_dword address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

// Runs the instructions (three to six) from label 1 with x9 = `address`, x2 to x4 holding SENTINEL; the first exception that they
// take must be `esr` (as ESR_COMPARED masks it), with FAR = `far`, at the instruction that `at` counts from the first (from 0); or none when
// `esr` is NO_EXCEPTION. The handler goes on after the instruction.
.macro expect step, esr, far, at, address, i1, i2, i3, i4, i5, i6
    mov x27, #\step
    ldr x2, =SENTINEL
    mov x3, x2
    mov x4, x2
    ldr x9, =\address
    ldr x28, =NO_EXCEPTION
    adr x24, 1f
    b 1f
    .balign 64
1:  \i1
    \i2
    \i3
    .ifnb \i4
    \i4
    .endif
    .ifnb \i5
    \i5
    .endif
    .ifnb \i6
    \i6
    .endif
    ldr x0, =\esr & ESR_COMPARED
    ldr x1, =ESR_COMPARED
    and x1, x28, x1
    cmp x1, x0
    b.ne fail
    .if \esr != NO_EXCEPTION
    ldr x0, =\far
    cmp x26, x0
    b.ne fail
    sub x0, x25, x24
    cmp x0, #4 * \at
    b.ne fail
    .endif
.endm

.macro equals reg, value
    ldr x16, =\value
    cmp \reg, x16
    b.ne fail
.endm

.macro untouched reg
    equals \reg, SENTINEL
.endm

// Q`n` as the handler kept it: `value` in its low half, zeros above.
.macro saved n, value
    mov x17, #SNAPSHOT + 16 * \n
    ldp x17, x18, [x17]
    equals x17, \value
    cbnz x18, fail
.endm

.macro double n, value
    fmov x17, d\n
    equals x17, \value
.endm

.macro doubleword address, value
    ldr x17, =\address
    ldr x17, [x17]
    equals x17, \value
.endm

    .text
    .global _start
_start:
    mov x27, #1
    put_dword PA_FIRST, 0x1111111111111111
    put_dword PA_FIRST + 8, 0x2222222222222222
    put_dword PA_FIRST + 0x10, 0x3333333333333333
    put_dword PA_FIRST + 0x18, 0x4444444444444444
    put_dword PA_FIRST + 0x20, VA_AFTER_HOLE + 0xff8
    put_dword PA_FIRST + 0x40, 0
    put_dword PA_FIRST + 0x48, 0x10
    put_dword PA_FIRST + 0xff8, 0x7777777777777777
    put_dword PA_THIRD, 0x8888888888888888
    put_dword PA_THIRD + 0xff8, 0x5555555555555555
    put_dword PA_FOURTH, 0x6666666666666666
    put_dword PA_READ_ONLY, 0x9999999999999999
    put_dword PA_READ_ONLY + 8, 0xaaaaaaaaaaaaaaaa
    put_dword PA_READ_ONLY + 16, 0xbbbbbbbbbbbbbbbb

    zero_tables L1, 0x3000
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put L3, 0, PA_FIRST | AF | INNER_SHAREABLE | PAGE
    put L3, 3, PA_THIRD | AF | INNER_SHAREABLE | PAGE
    put L3, 4, PA_FOURTH | AF | INNER_SHAREABLE | PAGE
    put L3, 5, PA_READ_ONLY | READ_ONLY | AF | INNER_SHAREABLE | PAGE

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

    // In one page.
    expect 3, NO_EXCEPTION, 0, 0, VA_FIRST, "ldr x2, [x9]", "ldr x3, [x9, #8]", "ldur w4, [x9, #0x15]"
    equals x2, 0x1111111111111111
    equals x3, 0x2222222222222222
    equals x4, 0x44333333
    // The last load runs into the page that is not mapped: the others are done.
    expect 4, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 16, "ldr x2, [x9]", "ldr x3, [x9, #8]", "ldr x4, [x9, #16]"
    equals x3, 0x7777777777777777
    untouched x4
    // The first is in the page that is not mapped, the others after it.
    expect 5, ESR_TRANSLATION_L3, VA_AFTER_HOLE - 8, 0, VA_AFTER_HOLE - 8, "ldr x2, [x9]", "ldr x3, [x9, #8]", "ldrh w4, [x9, #10]"
    untouched x2
    equals x3, 0x8888888888888888
    equals x4, 0x8888
    // One load crosses into the hole.
    expect 6, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 16, "ldr x2, [x9, #8]", "ldr x3, [x9, #12]", "ldrb w4, [x9, #4]"
    equals x2, 0x7777777777777777
    untouched x3
    // Stores: those before the fault reach memory.
    ldr x5, =0x1212121212121212
    ldr x6, =0x3434343434343434
    ldr x7, =0x5656565656565656
    expect 7, ESR_TRANSLATION_L3_W, VA_HOLE, 2, VA_HOLE - 16, "str x5, [x9]", "str x6, [x9, #8]", "str x7, [x9, #16]"
    ldr x9, =VA_HOLE - 16
    ldr x0, [x9]
    equals x0, 0x1212121212121212
    ldr x0, [x9, #8]
    equals x0, 0x3434343434343434
    // A load into the base register: the loads after it use the new base.
    expect 8, NO_EXCEPTION, 0, 0, VA_FIRST, "ldr x2, [x9, #0x18]", "ldr x9, [x9, #0x20]", "ldr x3, [x9]", "ldr x4, [x9, #8]"
    equals x2, 0x4444444444444444
    equals x3, 0x5555555555555555
    equals x4, 0x6666666666666666
    // A branch between two loads through one base, which the block runs on through: the second runs into the hole.
    expect 64, ESR_TRANSLATION_L3, VA_HOLE, 3, VA_HOLE - 16, "ldr x2, [x9]", "b 2f", "mov x2, #0", "2: ldr x3, [x9, #16]"
    equals x2, 0x1212121212121212
    untouched x3

    // Pairs in runs: LDP then a load into the hole, an STP across into the hole then a store before it, and an LDP
    // into the base register.
    expect 9, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 16, "ldp x2, x3, [x9]", "ldr x4, [x9, #16]", "ldr x5, [x9, #8]"
    equals x2, 0x1212121212121212
    equals x3, 0x3434343434343434
    untouched x4
    ldr x5, =0x1212121212121212
    ldr x7, =0x5656565656565656
    expect 10, ESR_TRANSLATION_L3_W, VA_HOLE, 0, VA_HOLE - 16, "stp x5, x6, [x9, #8]", "str x7, [x9]", "str w7, [x9, #4]"
    ldr x9, =VA_HOLE - 16
    ldr x0, [x9]
    equals x0, 0x5656565656565656
    // The pair stored neither half; the steps below read its first half's place as it would have stored it.
    ldr x0, [x9, #8]
    equals x0, 0x3434343434343434
    str x5, [x9, #8]
    expect 11, NO_EXCEPTION, 0, 0, VA_FIRST, "ldp x2, x9, [x9, #0x18]", "ldr x3, [x9]", "ldp w4, w5, [x9, #4]"
    equals x2, 0x4444444444444444
    equals x3, 0x5555555555555555
    equals x4, 0x55555555
    equals x5, 0x66666666

    // Accesses with other instructions between, or the base moved between them: the second runs into the hole after
    // an instruction, after the writeback of the first, and a store faults after a load of a read-only page.
    expect 16, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 8, "ldr x2, [x9]", "mov x5, #7", "ldr x3, [x9, #8]"
    equals x2, 0x1212121212121212
    equals x5, 7
    untouched x3
    expect 17, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 16, "ldr x2, [x9], #8", "ldr x3, [x9, #8]", "add x9, x9, #8"
    equals x2, 0x5656565656565656
    untouched x3
    equals x9, VA_HOLE
    // The page is in the TLB before, for reads.
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #16]
    expect 18, ESR_PERMISSION_L3_W, VA_READ_ONLY + 8, 1, VA_READ_ONLY, "ldr x2, [x9]", "str x3, [x9, #8]", "ldr x4, [x9, #16]"
    equals x2, 0x9999999999999999
    equals x4, 0xbbbbbbbbbbbbbbbb
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #8]
    equals x0, 0xaaaaaaaaaaaaaaaa

    // With alignment checks, each load is checked on its own.
    mrs x0, sctlr_el1
    orr x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb
    expect 12, ESR_ALIGNMENT, VA_FIRST + 4, 1, VA_FIRST, "ldr x2, [x9]", "ldr x3, [x9, #4]", "ldr x4, [x9, #16]"
    equals x2, 0x1111111111111111
    untouched x3
    equals x4, 0x3333333333333333
    mrs x0, sctlr_el1
    bic x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb

    // A watchpoint on the second access of a run, of loads and of stores.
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
    expect 13, ESR_WATCHPOINT, VA_FIRST + 0x18, 1, VA_FIRST, "ldr x2, [x9, #0x10]", "ldr x3, [x9, #0x18]", "ldr x4, [x9]"
    equals x2, 0x3333333333333333
    untouched x3
    expect 14, ESR_WATCHPOINT_W, VA_FIRST + 0x18, 1, VA_FIRST, "str x2, [x9, #0x8]", "str x3, [x9, #0x18]", "str x4, [x9]"
    // The same with an instruction between, and the base moved.
    expect 19, ESR_WATCHPOINT, VA_FIRST + 0x18, 2, VA_FIRST, "ldr x2, [x9, #0x10]", "add x9, x9, #0x10", "ldr x3, [x9, #8]"
    equals x2, 0x3333333333333333
    untouched x3
    equals x9, VA_FIRST + 0x10
    expect 20, ESR_WATCHPOINT_W, VA_FIRST + 0x18, 2, VA_FIRST, "str x2, [x9, #0x8]", "mov x5, #1", "str x3, [x9, #0x18]"
    expect 48, ESR_WATCHPOINT, VA_FIRST + 0x18, 2, VA_FIRST, "ldr x2, [x9, #0x10]", "mov x10, x9", "ldr x3, [x10, #0x18]"
    untouched x3
    // Loads and stores through one base, with a watchpoint of one kind: only the access of that kind meets it.
    ldr x0, =(0xff << 5) | (1 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    ldr x5, =0x4444444444444444
    expect 33, ESR_WATCHPOINT, VA_FIRST + 0x18, 2, VA_FIRST, "str x5, [x9, #0x18]", "ldr x2, [x9, #0x10]", "ldr x3, [x9, #0x18]"
    equals x2, 0x3333333333333333
    untouched x3
    // The same with the page already in the TLB for stores, whose lookup alone a page of loads and stores makes.
    ldr x9, =VA_FIRST
    str x5, [x9, #0x18]
    expect 49, ESR_WATCHPOINT, VA_FIRST + 0x18, 2, VA_FIRST, "str x5, [x9, #0x18]", "ldr x2, [x9, #0x10]", "ldr x3, [x9, #0x18]"
    equals x2, 0x3333333333333333
    untouched x3
    ldr x0, =(0xff << 5) | (2 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    expect 34, ESR_WATCHPOINT_W, VA_FIRST + 0x18, 2, VA_FIRST, "ldr x2, [x9, #0x18]", "ldr x3, [x9, #0x10]", "str x4, [x9, #0x18]"
    equals x2, 0x4444444444444444
    equals x3, 0x3333333333333333
    msr dbgwcr0_el1, xzr
    isb
    ldr x9, =VA_FIRST
    ldr x0, [x9, #8]
    equals x0, SENTINEL
    ldr x0, [x9, #0x18]
    equals x0, 0x4444444444444444

    // Conditional branches forwards between accesses through one base, which the block leaves by where taken: the
    // access after them runs into the hole, meets the watchpoint, or after a taken branch nothing of them runs.
    ldr x0, =(0xff << 5) | (3 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    expect 36, ESR_WATCHPOINT, VA_FIRST + 0x18, 2, VA_FIRST, "ldr x2, [x9, #0x10]", "cbz x2, fail", "ldr x3, [x9, #0x18]"
    equals x2, 0x3333333333333333
    untouched x3
    expect 37, ESR_WATCHPOINT_W, VA_FIRST + 0x18, 3, VA_FIRST, "str x2, [x9, #0x8]", "cmp x9, #0", "b.eq fail", "str x3, [x9, #0x18]"
    msr dbgwcr0_el1, xzr
    isb
    expect 38, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 8, "ldr x2, [x9]", "tbnz x2, #63, fail", "ldr x3, [x9, #8]"
    equals x2, 0x1212121212121212
    untouched x3
    ldr x10, =VA_READ_ONLY
    ldr x0, [x10]
    expect 39, ESR_PERMISSION_L3_W, VA_READ_ONLY + 8, 2, VA_READ_ONLY, "ldr x2, [x10]", "cbz x9, fail", "str x2, [x10, #8]"
    equals x2, 0x9999999999999999
    ldr x0, [x10, #8]
    equals x0, 0xaaaaaaaaaaaaaaaa
    // Taken, the branch leaves before the accesses after it, and a loop takes it every other round.
    mov x27, #40
    ldr x9, =VA_FIRST
    ldr x5, =0x0101010101010101
    mov x6, #8
    mov x7, #0
branch_loop:
3:  ldr x2, [x9, #0x40]
    tbnz x6, #0, 4f
    add x2, x2, x5
    str x2, [x9, #0x40]
    ldr x3, [x9, #0x48]
    add x7, x7, x3
4:  subs x6, x6, #1
    b.ne 3b
branch_loop_done:
    ldr x0, [x9, #0x40]
    equals x0, 0x0404040404040404
    equals x7, 0x40
    ldr x10, =VA_READ_ONLY
    expect 41, NO_EXCEPTION, 0, 0, VA_FIRST, "ldr x2, [x9, #0x18]", "cbnz x2, 2f", "str x2, [x10, #8]"
2:  equals x2, 0x4444444444444444
    equals x28, NO_EXCEPTION
    ldr x0, [x10, #8]
    equals x0, 0xaaaaaaaaaaaaaaaa

    // A base register written between two of its accesses, or moved by a constant into the next page.
    expect 21, ESR_TRANSLATION_L3, VA_HOLE + 16, 2, VA_FIRST, "ldr x2, [x9]", "movk x9, #0x1010", "ldr x3, [x9]"
    untouched x3
    ldr x10, =VA_HOLE + 8
    expect 29, ESR_TRANSLATION_L3, VA_HOLE + 8, 2, VA_FIRST, "ldr x2, [x9]", "mov x9, x10", "ldr x3, [x9]"
    untouched x3
    expect 22, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_FIRST + 0x10, "ldr x2, [x9]", "add x9, x9, #1, lsl #12", "ldr x3, [x9, #-16]"
    untouched x3
    expect 30, ESR_TRANSLATION_L3, VA_AFTER_HOLE - 8, 2, VA_AFTER_HOLE + 8, "ldr x2, [x9]", "sub x9, x9, #16", "ldr x3, [x9]"
    untouched x3
    // A base copied into another register by a move (and, which shares no lookup, an addition of a constant): accesses
    // through the copy run into the hole, write back, and store into the read-only page as they would alone, and a
    // write of either register leaves the other as it is.
    expect 42, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 8, "ldr x2, [x9]", "mov x10, x9", "ldr x3, [x10, #8]"
    untouched x3
    expect 43, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 8, "ldr x2, [x9]", "add x10, x9, #8", "ldr x3, [x10]"
    untouched x3
    expect 44, ESR_TRANSLATION_L3, VA_HOLE + 16, 3, VA_FIRST, "ldr x2, [x9]", "mov x10, x9", "movk x10, #0x1010", "ldr x3, [x10]"
    untouched x3
    expect 45, NO_EXCEPTION, 0, 0, VA_FIRST, "ldr x2, [x9, #0x10]", "mov x10, x9", "ldr x9, [x9, #0x20]", "ldr x3, [x10, #0x18]"
    equals x2, 0x3333333333333333
    equals x3, 0x4444444444444444
    equals x9, VA_AFTER_HOLE + 0xff8
    expect 46, ESR_TRANSLATION_L3, VA_HOLE, 3, VA_HOLE - 16, "ldr x2, [x9]", "mov x10, x9", "ldr x3, [x10], #8", "ldr x4, [x10, #8]"
    untouched x4
    equals x10, VA_HOLE - 8
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #16]
    expect 47, ESR_PERMISSION_L3_W, VA_READ_ONLY + 8, 2, VA_READ_ONLY, "ldr x2, [x9]", "mov x10, x9", "str x2, [x10, #8]"
    ldr x0, [x9, #8]
    equals x0, 0xaaaaaaaaaaaaaaaa
    // An access across the end of the page, with an instruction between.
    expect 23, ESR_TRANSLATION_L3, VA_HOLE, 2, VA_HOLE - 16, "ldr x2, [x9]", "mov x5, #7", "ldr x3, [x9, #12]"
    untouched x3
    // A store after a load and arithmetic on what it loaded, in a read-only page that is in the TLB for reads.
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #16]
    expect 24, ESR_PERMISSION_L3_W, VA_READ_ONLY + 8, 2, VA_READ_ONLY, "ldr x2, [x9]", "add x5, x2, #1", "str x5, [x9, #8]", "ldr x4, [x9, #16]"
    equals x4, 0xbbbbbbbbbbbbbbbb
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #8]
    equals x0, 0xaaaaaaaaaaaaaaaa
    // Two base registers in turn: each access of one meets its own page, before and after those of the other.
    ldr x10, =VA_AFTER_HOLE
    expect 25, NO_EXCEPTION, 0, 0, VA_FIRST, "ldr x2, [x9, #0x10]", "ldr x3, [x10]", "ldr x4, [x9, #0x18]", "ldr x5, [x10, #0xff8]"
    equals x2, 0x3333333333333333
    equals x3, 0x8888888888888888
    equals x4, 0x4444444444444444
    equals x5, 0x5555555555555555
    ldr x10, =VA_HOLE
    expect 26, ESR_TRANSLATION_L3, VA_HOLE + 8, 1, VA_FIRST, "ldr x2, [x9, #0x10]", "ldr x3, [x10, #8]", "ldr x4, [x9, #0x18]", "ldr x5, [x10]"
    equals x4, 0x4444444444444444
    ldr x10, =VA_READ_ONLY
    expect 27, ESR_PERMISSION_L3_W, VA_READ_ONLY, 1, VA_FIRST, "ldp x2, x3, [x9, #0x10]", "stp x2, x3, [x10]", "ldr x4, [x9, #0x18]", "str x4, [x10, #16]"
    equals x4, 0x4444444444444444
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9]
    equals x0, 0x9999999999999999
    // SIMD and FP registers: a load that runs into the hole after one that does not, and a store after a load of the
    // read-only page.
    mov x0, #3 << 20
    msr cpacr_el1, x0
    isb
    expect 31, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 16, "ldr q0, [x9]", "ldr d1, [x9, #12]", "ldr x2, [x9]"
    fmov x0, d0
    equals x0, 0x5656565656565656
    equals x2, 0x5656565656565656
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #16]
    expect 32, ESR_PERMISSION_L3_W, VA_READ_ONLY + 16, 1, VA_READ_ONLY, "ldp d0, d1, [x9]", "str d0, [x9, #16]", "ldr x2, [x9, #8]"
    fmov x0, d1
    equals x0, 0xaaaaaaaaaaaaaaaa
    equals x2, 0xaaaaaaaaaaaaaaaa
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #16]
    equals x0, 0xbbbbbbbbbbbbbbbb
    // A pair of Q registers whose second runs into the hole, after a load of the first's bytes: neither is written.
    ldr x0, =SENTINEL
    dup v0.2d, x0
    expect 35, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 24, "ldr x2, [x9]", "ldp q0, q1, [x9]", "ldr x3, [x9, #8]"
    fmov x0, d0
    untouched x0
    mov x0, v0.d[1]
    untouched x0
    // D and S registers loaded straight into vector registers. A pair that runs into the hole after a load that does
    // not: the load's value, with the rest of its register cleared, the pair's registers untouched, and the load after
    // them done once the handler goes on.
    ldr x9, =VA_HOLE - 12
    ldr x6, [x9]
    ldr x0, =SENTINEL
    movi v0.2d, #-1
    fmov d1, x0
    fmov d2, x0
    expect 50, ESR_TRANSLATION_L3, VA_HOLE, 1, VA_HOLE - 12, "ldr d0, [x9]", "ldp d1, d2, [x9, #8]", "ldr x2, [x9]"
    fmov x0, d0
    cmp x0, x6
    b.ne fail
    mov x5, v0.d[1]
    equals x5, 0
    fmov x5, d1
    equals x5, SENTINEL
    fmov x5, d2
    equals x5, SENTINEL
    cmp x2, x6
    b.ne fail
    // A pair across the edge of two mapped pages, which the slow path loads one register after the other, and an S
    // register after it: each value whole, the rest of each register cleared.
    movi v1.2d, #-1
    movi v2.2d, #-1
    movi v3.2d, #-1
    expect 51, NO_EXCEPTION, 0, 0, VA_AFTER_HOLE + 0xff0, "ldr d0, [x9]", "ldp d1, d2, [x9, #8]", "ldr s3, [x9, #0xc]"
    ldr x6, [x9, #8]
    ldr x7, [x9, #16]
    fmov x0, d1
    cmp x0, x6
    b.ne fail
    fmov x0, d2
    cmp x0, x7
    b.ne fail
    fmov x0, d3
    cmp x0, x6, lsr #32
    b.ne fail
    mov x0, v1.d[1]
    mov x1, v2.d[1]
    orr x0, x0, x1
    mov x1, v3.d[1]
    orr x5, x0, x1
    equals x5, 0
    // A watchpoint on the second register of the second pair: the first pair loaded, the second untouched.
    ldr x0, =VA_FIRST + 0x18
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (3 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    ldr x0, =SENTINEL
    fmov d2, x0
    fmov d3, x0
    expect 52, ESR_WATCHPOINT, VA_FIRST + 0x18, 1, VA_FIRST, "ldp d0, d1, [x9]", "ldp d2, d3, [x9, #0x10]", "ldr x2, [x9]"
    msr dbgwcr0_el1, xzr
    isb
    ldp x6, x7, [x9]
    fmov x0, d0
    cmp x0, x6
    b.ne fail
    fmov x0, d1
    cmp x0, x7
    b.ne fail
    fmov x5, d2
    equals x5, SENTINEL
    fmov x5, d3
    equals x5, SENTINEL
    // Stores of D registers after one operation on doubles, whose result no vector register keeps (a run takes two or
    // more): a pair that runs into the hole, after the result is in its register; a pair across the edge of two mapped
    // pages, which the slow path stores one after the other; and a watchpoint on the second register of a pair.
    // With the inexact flag set, the runs test their operands' ranges, not each result.
    mov x0, #0x10
    msr fpsr, x0
    ldr x6, =0x3ff8000000000000  // 1.5
    ldr x7, =0x4002000000000000  // 2.25
    ldr x9, =VA_HOLE - 24
    stp x6, x7, [x9]
    expect 53, ESR_TRANSLATION_L3_W, VA_HOLE, 2, VA_HOLE - 24, "ldp d0, d1, [x9]", "fadd d0, d0, d1", "stp d0, d1, [x9, #16]", "fadd d1, d0, d1"
    fmov x0, d0
    ldr x5, =0x400e000000000000  // 3.75
    cmp x0, x5
    b.ne fail
    fmov x0, d1
    ldr x1, =0x4018000000000000  // 6
    cmp x0, x1
    b.ne fail
    ldr x9, =VA_AFTER_HOLE + 0xfe8
    ldp x10, x11, [x9, #16]
    stp x6, x7, [x9]
    expect 54, NO_EXCEPTION, 0, 0, VA_AFTER_HOLE + 0xfe8, "ldp d0, d1, [x9]", "fadd d0, d0, d1", "stp d1, d0, [x9, #16]", "fadd d2, d0, d1"
    ldp x0, x1, [x9, #16]
    stp x10, x11, [x9, #16]
    cmp x0, x7
    b.ne fail
    cmp x1, x5
    b.ne fail
    ldr x9, =VA_FIRST + 0x100
    stp x6, x7, [x9]
    ldr x0, =VA_FIRST + 0x118
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (2 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    expect 55, ESR_WATCHPOINT_W, VA_FIRST + 0x118, 2, VA_FIRST + 0x100, "ldp d0, d1, [x9]", "fadd d0, d0, d1", "stp d0, d1, [x9, #0x10]", "fadd d2, d0, d1"
    msr dbgwcr0_el1, xzr
    isb
    fmov x0, d0
    cmp x0, x5
    b.ne fail
    // The same with runs of two operations, whose results the main line keeps in vector registers and the stores after
    // them take from there. 3.75 and 8.4375 from 1.5 and 2.25, then 12.1875 and 45.703125 from those. A D register
    // stored into the hole after a pair before it in its page: the pair written, the run's results in their registers
    // as the fault found them, and the instruction after it done once, after the handler.
    .equ D_THREE_75, 0x400e000000000000
    .equ D_EIGHT_4375, 0x4020e00000000000
    .equ D_TWELVE_1875, 0x4028600000000000
    .equ D_FORTY_FIVE_703125, 0x4046da0000000000
    ldr x9, =VA_HOLE - 16
    stp x6, x7, [x9]
    expect 56, ESR_TRANSLATION_L3_W, VA_HOLE, 4, VA_HOLE - 16, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "stp d3, d2, [x9]", "str d2, [x9, #16]", "fadd d2, d2, d3"
    saved 2, D_THREE_75
    saved 3, D_EIGHT_4375
    double 2, D_TWELVE_1875
    doubleword VA_HOLE - 16, D_EIGHT_4375
    doubleword VA_HOLE - 8, D_THREE_75
    // A D register stored across the end of the page into the hole: none of its bytes written.
    ldr x9, =VA_HOLE - 16
    stp x6, x7, [x9]
    expect 57, ESR_TRANSLATION_L3_W, VA_HOLE, 4, VA_HOLE - 16, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "stp d3, d2, [x9]", "stur d3, [x9, #12]", "fadd d2, d2, d3"
    saved 2, D_THREE_75
    saved 3, D_EIGHT_4375
    doubleword VA_HOLE - 8, D_THREE_75
    // A pair whose second register runs into the hole: neither is stored, and the place of the first keeps what the
    // store before the pair left there.
    ldr x9, =VA_HOLE - 16
    stp x6, x7, [x9]
    expect 58, ESR_TRANSLATION_L3_W, VA_HOLE, 4, VA_HOLE - 16, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "str d3, [x9, #8]", "stp d2, d3, [x9, #8]", "fadd d2, d2, d3"
    saved 2, D_THREE_75
    saved 3, D_EIGHT_4375
    doubleword VA_HOLE - 8, D_EIGHT_4375
    // A pair of one register across two mapped pages, which the slow path stores one unit after the other, and a run
    // after it that reads the registers that it stored.
    ldr x9, =VA_AFTER_HOLE + 0xff0
    ldp x10, x11, [x9]
    ldr x12, [x9, #16]
    stp x6, x7, [x9]
    expect 59, NO_EXCEPTION, 0, 0, VA_AFTER_HOLE + 0xff0, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "stp d3, d3, [x9, #8]", "fadd d4, d2, d3", "fmul d5, d4, d2"
    ldp x0, x1, [x9, #8]
    stp x10, x11, [x9]
    str x12, [x9, #16]
    equals x0, D_EIGHT_4375
    equals x1, D_EIGHT_4375
    double 4, D_TWELVE_1875
    double 5, D_FORTY_FIVE_703125
    // A watchpoint in the page: a pair beside it, which the slow path stores, then a run that reads its registers;
    // and a pair whose second register meets it, the first written and the watched doubleword not.
    ldr x9, =VA_FIRST + 0x100
    stp x6, x7, [x9]
    stp xzr, xzr, [x9, #0x10]
    ldr x0, =VA_FIRST + 0x118
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (2 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    expect 60, NO_EXCEPTION, 0, 0, VA_FIRST + 0x100, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "stp d2, d2, [x9]", "fadd d4, d2, d3", "fmul d5, d4, d2"
    double 4, D_TWELVE_1875
    double 5, D_FORTY_FIVE_703125
    doubleword VA_FIRST + 0x100, D_THREE_75
    doubleword VA_FIRST + 0x108, D_THREE_75
    stp x6, x7, [x9]
    // Two D registers stored one at a time beside it, the second through the page that the first looked up.
    stp x6, x7, [x9]
    expect 63, NO_EXCEPTION, 0, 0, VA_FIRST + 0x100, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "str d3, [x9]", "str d2, [x9, #8]", "fadd d4, d2, d3"
    double 4, D_TWELVE_1875
    doubleword VA_FIRST + 0x100, D_EIGHT_4375
    doubleword VA_FIRST + 0x108, D_THREE_75
    stp x6, x7, [x9]
    expect 61, ESR_WATCHPOINT_W, VA_FIRST + 0x118, 3, VA_FIRST + 0x100, "ldp d0, d1, [x9]", "fadd d2, d0, d1", "fmul d3, d2, d1", "stp d2, d3, [x9, #0x10]", "fadd d2, d2, d3"
    msr dbgwcr0_el1, xzr
    isb
    saved 2, D_THREE_75
    saved 3, D_EIGHT_4375
    doubleword VA_FIRST + 0x110, D_THREE_75
    doubleword VA_FIRST + 0x118, 0
    // A pair into the read-only page, in the TLB for reads, after a run on values of another page and a store there.
    ldr x9, =VA_READ_ONLY
    ldr x0, [x9, #8]
    ldr x10, =VA_FIRST + 0x100
    stp x6, x7, [x10]
    stp xzr, xzr, [x10, #0x10]
    expect 62, ESR_PERMISSION_L3_W, VA_READ_ONLY + 8, 4, VA_READ_ONLY, "ldp d0, d1, [x10]", "fadd d2, d0, d1", "fmul d3, d2, d1", "str d2, [x10, #0x10]", "stp d2, d3, [x9, #8]", "fadd d2, d2, d3"
    saved 2, D_THREE_75
    saved 3, D_EIGHT_4375
    doubleword VA_FIRST + 0x110, D_THREE_75
    doubleword VA_READ_ONLY + 8, 0xaaaaaaaaaaaaaaaa
    doubleword VA_READ_ONLY + 16, 0xbbbbbbbbbbbbbbbb
    // The page's entry flushed between two accesses: the table no longer maps it, but the TLB did.
    ldr x9, =VA_AFTER_HOLE + 0x1000
    ldr x0, [x9]
    put L3, 4, 0
    dsb ish
    expect 28, ESR_TRANSLATION_L3, VA_AFTER_HOLE + 0x1008, 2, VA_AFTER_HOLE + 0x1000, "ldr x2, [x9]", "tlbi vmalle1", "ldr x3, [x9, #8]"
    equals x2, 0x6666666666666666
    untouched x3
    put L3, 4, PA_FOURTH | AF | INNER_SHAREABLE | PAGE
    dsb ish
    tlbi vmalle1
    dsb ish
    isb

    // A run of stores that rewrites code that has run, then the code runs again.
    mov x27, #15
    adr x9, patched
    blr x9
    cmp x0, #1
    b.ne fail
    ldr w5, =0xd2800040  // mov x0, #2
    ldr w6, =0xd65f03c0  // ret
    adr x9, patched
    ldr w7, [x9]
    str w5, [x9]
    str w6, [x9, #4]
    str w6, [x9, #8]
    ldr w8, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    blr x9
    cmp x0, #2
    b.ne fail
    ldr w0, =0xd2800020  // mov x0, #1
    cmp w7, w0
    b.ne fail
    cmp w8, w5
    b.ne fail

    system_off

    fail_with_step

    .balign 4096
patched:
    mov x0, #1
    nop
    ret
    .balign 4096

// Synchronous exceptions from EL1 with SP_EL1 note the first syndrome, address and instruction of each step, and go
// on after the instruction.
    .balign 2048
vectors:
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    ldr x0, =NO_EXCEPTION
    cmp x28, x0
    b.ne 1f
    mrs x28, esr_el1
    mrs x26, far_el1
    mrs x25, elr_el1
    mrs x0, cpacr_el1
    tbz x0, #21, 1f
    mov x0, #SNAPSHOT
    stp q0, q1, [x0]
    stp q2, q3, [x0, #32]
    stp q4, q5, [x0, #64]
1:  mrs x0, elr_el1
    add x0, x0, #4
    msr elr_el1, x0
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .ltorg
