// SVE byte loads and stores (LD1B, ST1B, LDFF1B, LDNF1B into byte elements) and what their predicate makes of the
// pages: only active bytes are read, written, translated, watched and checked. Prefixes of every length and
// scattered predicates and the whole vector, within a page, at the edge of a page that an unmapped one follows,
// across such a hole with the active bytes on one side, on a watched doubleword, on a read-only page and over code
// that has run. A load that
// faults leaves its register as it was, and a store that faults writes nothing; the flags of the WHILE before it are
// what the exception saves. The first-fault and no-fault loads
// stop at the hole and clear FFR from there. Any vector length from 16 bytes up.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .arch armv8.2-a+sve2

    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    .equ READ_ONLY, 1 << 7

    // Mapped, unmapped, unmapped, mapped, mapped, and read-only.
    .equ VA_FIRST, 0x200000
    .equ VA_HOLE, 0x201000
    .equ VA_AFTER_HOLE, 0x203000
    .equ VA_BUFFER, 0x204000
    .equ VA_READ_ONLY, 0x205000
    .equ PA_FIRST, 0x400000
    .equ PA_THIRD, 0x401000
    .equ PA_BUFFER, 0x402000
    .equ PA_READ_ONLY, 0x403000

    // Scratch in the identity-mapped first block, after the program: a Z register, a predicate, FFR and a predicate
    // to load.
    .equ Z_IMAGE, 0x180000
    .equ P_IMAGE, 0x180400
    .equ FFR_IMAGE, 0x180500
    .equ P_PATTERN, 0x180600

    .equ NO_EXCEPTION, 0xffffffff
    .equ ESR_TRANSLATION_L3, 0x96000007     // data abort, this EL, IL, translation fault at level 3
    .equ ESR_TRANSLATION_L3_W, 0x96000047   // the same for a store
    .equ ESR_PERMISSION_L3_W, 0x9600004f    // a store, permission fault at level 3
    .equ ESR_WATCHPOINT, 0xd6000022
    .equ ESR_WATCHPOINT_W, 0xd6000062
    // The class, the fault status and whether it wrote.
    .equ ESR_COMPARED, 0xfc00007f
    .equ ESR_SVC, 0x56000000                // SVC #0 from AArch64, IL
    .equ SENTINEL, 0x5a
    .equ UNTOUCHED, 0xee

// Runs the instructions from label 1 with x9 = `address`; the first exception that they take must be `esr` (as
// ESR_COMPARED masks it), with FAR = `far`; or none when `esr` is NO_EXCEPTION. The handler goes on after the
// instruction.
.macro expect step, esr, far, address, i1, i2=""
    mov x27, #\step
    ldr x9, =\address
    ldr x28, =NO_EXCEPTION
    b 1f
    .balign 64
1:  \i1
    \i2
    ldr x0, =\esr & ESR_COMPARED
    ldr x1, =ESR_COMPARED
    and x1, x28, x1
    cmp x1, x0
    b.ne fail
    .if \esr != NO_EXCEPTION
    ldr x0, =\far
    cmp x26, x0
    b.ne fail
    .endif
.endm

// P0 as the first `count` bytes.
.macro prefix count
    ldr x11, =\count
    whilelo p0.b, xzr, x11
.endm

// P0 from a pattern that repeats a doubleword of predicate bits.
.macro pattern bits
    ldr x0, =\bits
    ldr x1, =P_PATTERN
    str x0, [x1]
    str x0, [x1, #8]
    str x0, [x1, #16]
    str x0, [x1, #24]
    ldr p0, [x1]
.endm

    .text
    .global _start
_start:
    mov x27, #1
    // The source pages hold 7i + 3 at byte i; the buffer and the read-only page hold UNTOUCHED.
    ldr x0, =PA_FIRST
    mov x1, #0
    mov w2, #3
1:  strb w2, [x0, x1]
    add w2, w2, #7
    add x1, x1, #1
    cmp x1, #0x2000
    b.ne 1b
    ldr x0, =PA_BUFFER
    mov w2, #UNTOUCHED
    mov x1, #0
1:  strb w2, [x0, x1]
    add x1, x1, #1
    cmp x1, #0x2000
    b.ne 1b

    zero_tables L1, 0x3000
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put L3, 0, PA_FIRST | AF | INNER_SHAREABLE | PAGE
    put L3, 3, PA_THIRD | AF | INNER_SHAREABLE | PAGE
    put L3, 4, PA_BUFFER | AF | INNER_SHAREABLE | PAGE
    put L3, 5, PA_READ_ONLY | READ_ONLY | AF | INNER_SHAREABLE | PAGE

    // SVE for EL1 at the longest length, and EL1 Non-secure and AArch64.
    mrs x0, cptr_el3
    orr x0, x0, #(1 << 8)
    msr cptr_el3, x0
    isb
    mov x1, #15
    msr zcr_el3, x1
    mrs x0, cptr_el2
    bic x0, x0, #(1 << 8)
    msr cptr_el2, x0
    isb
    msr zcr_el2, x1
    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    mrs x0, cpacr_el1
    orr x0, x0, #(3 << 16)
    orr x0, x0, #(3 << 20)
    msr cpacr_el1, x0
    isb
    mov x1, #15
    msr zcr_el1, x1
    isb
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb
    rdvl x13, #1

    // Prefixes within a page, from none to more than the vector.
    .irp count, 0, 1, 5, 15, 16, 17, 31, 47, 63, 64, 65, 255, 256, 1000
    prefix \count
    expect 3, NO_EXCEPTION, 0, VA_FIRST + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_FIRST + 0x100
    bl check_load
    .endr
    // Scattered predicates.
    .irp bits, 0xa5a5a5a5a5a5a5a5, 0x8000000000000001, 0x00ff00ff00ff00ff, 0xfffefffffffffff7, 0x1
    pattern \bits
    expect 4, NO_EXCEPTION, 0, VA_FIRST + 0x233, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_FIRST + 0x233
    bl check_load
    .endr

    // Stores of the same predicates: inactive bytes keep what they held.
    index z1.b, #1, #1
    .irp count, 0, 1, 15, 16, 17, 63, 64, 1000
    prefix \count
    ldr x10, =VA_BUFFER + 0x100
    bl fill_untouched
    expect 5, NO_EXCEPTION, 0, VA_BUFFER + 0x100, "st1b {z1.b}, p0, [x9]"
    bl check_store
    .endr
    .irp bits, 0xa5a5a5a5a5a5a5a5, 0x8000000000000001, 0xfffefffffffffff7
    pattern \bits
    ldr x10, =VA_BUFFER + 0x3f1
    bl fill_untouched
    expect 6, NO_EXCEPTION, 0, VA_BUFFER + 0x3f1, "st1b {z1.b}, p0, [x9]"
    bl check_store
    .endr

    // At the end of a page that a hole follows: up to its last byte, then one byte into the hole, which faults and
    // leaves the register, or the memory, as it was.
    prefix 16
    expect 7, NO_EXCEPTION, 0, VA_HOLE - 16, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_HOLE - 16
    bl check_load
    expect 8, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 15, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    bl check_sentinel
    ldr x10, =VA_HOLE - 15
    mov w0, #UNTOUCHED
    .irp at, 0, 1, 14
    strb w0, [x10, #\at]
    .endr
    expect 9, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 15, "st1b {z1.b}, p0, [x9]"
    .irp at, 0, 1, 14
    ldrb w0, [x10, #\at]
    cmp w0, #UNTOUCHED
    b.ne fail
    .endr
    // Across the hole with the active bytes before it, and with them only in it.
    prefix 8
    expect 10, NO_EXCEPTION, 0, VA_HOLE - 8, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_HOLE - 8
    bl check_load
    pattern 0xff00ff00ff00ff00
    expect 11, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    bl check_sentinel
    expect 12, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 8, "st1b {z1.b}, p0, [x9]"
    // After the hole with the bytes before it inactive.
    pattern 0xffffffffffff0000
    expect 13, NO_EXCEPTION, 0, VA_AFTER_HOLE - 16, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_AFTER_HOLE - 16
    bl check_load
    // Through a register offset, which the way to the helper adds again: the fault is at the hole, and a load
    // after the hole reads the offset's bytes.
    prefix 16
    mov x8, #15
    expect 33, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 30, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9, x8]"
    bl check_sentinel
    expect 34, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 30, "st1b {z1.b}, p0, [x9, x8]"
    mov x8, #0x40
    expect 35, NO_EXCEPTION, 0, VA_AFTER_HOLE + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9, x8]"
    ldr x10, =VA_AFTER_HOLE + 0x140
    bl check_load

    // A read-only page loads, and a store to it faults at its first active byte.
    pattern 0xfffffffffffffff0
    expect 14, NO_EXCEPTION, 0, VA_READ_ONLY, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_READ_ONLY
    bl check_load
    expect 15, ESR_PERMISSION_L3_W, VA_READ_ONLY + 4, VA_READ_ONLY, "st1b {z1.b}, p0, [x9]"

    // Every byte active: the store writes the whole vector where it lies in one page, and where it runs into a hole
    // or a read-only page it faults at the first byte that it cannot write and writes none.
    ptrue p0.b
    ldr x10, =VA_BUFFER + 0x500
    bl fill_untouched
    expect 25, NO_EXCEPTION, 0, VA_BUFFER + 0x500, "st1b {z1.b}, p0, [x9]"
    bl check_store
    ldr x10, =VA_HOLE - 8
    mov w0, #UNTOUCHED
    .irp at, 0, 1, 7
    strb w0, [x10, #\at]
    .endr
    expect 26, ESR_TRANSLATION_L3_W, VA_HOLE, VA_HOLE - 8, "st1b {z1.b}, p0, [x9]"
    .irp at, 0, 1, 7
    ldrb w0, [x10, #\at]
    cmp w0, #UNTOUCHED
    b.ne fail
    .endr
    expect 27, ESR_PERMISSION_L3_W, VA_READ_ONLY, VA_READ_ONLY - 8, "st1b {z1.b}, p0, [x9]"
    ldr x10, =VA_READ_ONLY - 8
    .irp at, 0, 1, 7
    ldrb w0, [x10, #\at]
    cmp w0, #UNTOUCHED
    b.ne fail
    .endr

    // First-fault and no-fault loads up to the hole: the bytes before it are loaded, the rest zero, and FFR
    // cleared from the hole on. A first-fault load whose first active byte is in the hole faults; a no-fault one
    // does not, and clears FFR from there.
    ptrue p0.b
    setffr
    expect 16, NO_EXCEPTION, 0, VA_HOLE - 16, "mov z0.b, #SENTINEL", "ldff1b {z0.b}, p0/z, [x9]"
    mov x11, #16
    bl check_first_fault
    setffr
    expect 17, NO_EXCEPTION, 0, VA_HOLE - 16, "mov z0.b, #SENTINEL", "ldnf1b {z0.b}, p0/z, [x9]"
    mov x11, #16
    bl check_first_fault
    setffr
    expect 18, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE, "mov z0.b, #SENTINEL", "ldff1b {z0.b}, p0/z, [x9]"
    bl check_sentinel
    setffr
    expect 19, NO_EXCEPTION, 0, VA_HOLE, "ldnf1b {z0.b}, p0/z, [x9]"
    mov x11, #0
    bl check_first_fault

    // A watchpoint on the doubleword at 0x108: met by an active byte of it, not by inactive ones, and the register
    // or the memory is left as it was.
    msr oslar_el1, xzr
    ldr x0, =(1 << 15) | (1 << 13)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8
    ldr x0, =VA_FIRST + 0x108
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (3 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    prefix 8
    expect 20, NO_EXCEPTION, 0, VA_FIRST + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    ldr x10, =VA_FIRST + 0x100
    bl check_load
    pattern 0x00ff00ff00ff00ff
    expect 21, NO_EXCEPTION, 0, VA_FIRST + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    bl check_load
    prefix 9
    expect 22, ESR_WATCHPOINT, VA_FIRST + 0x108, VA_FIRST + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    bl check_sentinel
    expect 23, ESR_WATCHPOINT_W, VA_FIRST + 0x108, VA_FIRST + 0x100, "st1b {z1.b}, p0, [x9]"
    ptrue p0.b
    expect 28, ESR_WATCHPOINT, VA_FIRST + 0x108, VA_FIRST + 0x100, "mov z0.b, #SENTINEL", "ld1b {z0.b}, p0/z, [x9]"
    bl check_sentinel
    expect 29, ESR_WATCHPOINT_W, VA_FIRST + 0x108, VA_FIRST + 0x100, "st1b {z1.b}, p0, [x9]"
    msr dbgwcr0_el1, xzr
    isb
    ldr x10, =VA_FIRST + 0x100
    .irp at, 0, 8
    ldrb w0, [x10, #\at]
    cmp w0, #(7 * (0x100 + \at) + 3) & 0xff
    b.ne fail
    .endr

    // A store of bytes that rewrites code that has run, then the code runs again.
    mov x27, #24
    adr x9, patched
    blr x9
    cmp x0, #1
    b.ne fail
    ldr x0, =Z_IMAGE
    ldr w1, =0xd2800040  // mov x0, #2
    str w1, [x0]
    ldr w1, =0xd65f03c0  // ret
    str w1, [x0, #4]
    ldr z2, [x0]
    prefix 8
    adr x9, patched
    st1b {z2.b}, p0, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    blr x9
    cmp x0, #2
    b.ne fail
    // Again with every byte active.
    mov x27, #30
    ldr x0, =Z_IMAGE
    ldr w1, =0xd2800060  // mov x0, #3
    str w1, [x0]
    ldr z2, [x0]
    ptrue p0.b
    adr x9, patched
    st1b {z2.b}, p0, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    blr x9
    cmp x0, #3
    b.ne fail

    // The flags of a WHILE are what the exception saves where the load that its predicate governs faults, and what
    // the code after the load reads: N for the first byte active, C for the last not, of 4, 16 and 1000 bytes.
    .irp count, 4, 16, 1000
    mov x27, #31
    ldr x11, =\count
    ldr x9, =VA_HOLE - 3
    ldr x28, =NO_EXCEPTION
    mov x25, #0
    mov x0, #0x10000000     // V, which no WHILE leaves
    msr nzcv, x0
    b 1f
    .balign 64
1:  whilelo p0.b, xzr, x11
    ld1b {z0.b}, p0/z, [x9]
    mrs x24, nzcv
    bl check_while_flags
    ldr x0, =ESR_TRANSLATION_L3 & ESR_COMPARED
    ldr x1, =ESR_COMPARED
    and x1, x28, x1
    cmp x1, x0
    b.ne fail
    and x0, x25, #0xf0000000
    cmp x0, x24
    b.ne fail
    .endr

    // And what the next block reads, after a jump to a register ends the WHILE's block.
    .irp count, 0, 4, 16, 1000
    mov x27, #32
    ldr x11, =\count
    adr x3, 2f
    mov x0, #0x10000000     // V, which no WHILE leaves
    msr nzcv, x0
    b 1f
    .balign 64
1:  whilelo p0.b, xzr, x11
    br x3
2:  mrs x24, nzcv
    bl check_while_flags
    .endr

    // An SVC in the WHILE's block saves its flags in SPSR, counting up or down, and the code after the return reads
    // them. The handler goes on after the instruction that ELR names, the NOP after the SVC.
    .irp count, 0, 4, 16, 1000
    mov x27, #33
    ldr x11, =\count
    ldr x28, =NO_EXCEPTION
    mov x25, #0
    mov x0, #0x10000000     // V, which no WHILE leaves
    msr nzcv, x0
    b 1f
    .balign 64
1:  whilelo p0.b, xzr, x11
    svc #0
    nop
    mrs x24, nzcv
    bl check_while_flags
    bl check_svc_saved
    mov x27, #34
    ldr x28, =NO_EXCEPTION
    mov x25, #0
    mov x0, #0x10000000
    msr nzcv, x0
    b 1f
    .balign 64
1:  whilegt p0.b, x11, xzr
    svc #0
    nop
    mrs x24, nzcv
    bl check_while_down_flags
    bl check_svc_saved
    .endr

    system_off

// Fails unless x24 holds the flags of a WHILELO of x11 bytes from 0.
check_while_flags:
    mov x0, #0x60000000     // none active: Z, and C for the last
    mov x1, #0x80000000     // some: N
    mov x2, #0xa0000000     // and not the last: C as well
    cmp x11, x13
    csel x1, x2, x1, lo
    cmp x11, #0
    csel x0, x0, x1, eq
    cmp x0, x24
    b.ne fail
    ret

// Fails unless x24 holds the flags of a WHILEGT of bytes from x11 down to 0, which fills the predicate from its last.
check_while_down_flags:
    mov x0, #0x60000000     // none active: Z, and C for the last
    mov x1, #0              // some: the last, and not the first
    mov x2, #0x80000000     // all: N for the first as well
    cmp x11, x13
    csel x1, x2, x1, hs
    cmp x11, #0
    csel x0, x0, x1, eq
    cmp x0, x24
    b.ne fail
    ret

// Fails unless an SVC was taken and saved the flags of x24 in SPSR.
check_svc_saved:
    ldr x0, =ESR_SVC & ESR_COMPARED
    ldr x1, =ESR_COMPARED
    and x1, x28, x1
    cmp x1, x0
    b.ne fail
    and x0, x25, #0xf0000000
    cmp x0, x24
    b.ne fail
    ret

// Z0 against the bytes from x10 under P0: active bytes hold memory's, inactive ones zero.
check_load:
    ldr x12, =Z_IMAGE
    str z0, [x12]
    ldr x14, =P_IMAGE
    str p0, [x14]
    mov x0, #0
1:  lsr x1, x0, #3
    ldrb w2, [x14, x1]
    and x3, x0, #7
    lsr w2, w2, w3
    ldrb w4, [x12, x0]
    tbz w2, #0, 2f
    ldrb w5, [x10, x0]
    cmp w4, w5
    b.ne fail
    b 3f
2:  cbnz w4, fail
3:  add x0, x0, #1
    cmp x0, x13
    b.lo 1b
    ret

// Z0 holds SENTINEL in every byte.
check_sentinel:
    ldr x12, =Z_IMAGE
    str z0, [x12]
    mov x0, #0
1:  ldrb w4, [x12, x0]
    cmp w4, #SENTINEL
    b.ne fail
    add x0, x0, #1
    cmp x0, x13
    b.lo 1b
    ret

// The vector's bytes from x10 set to UNTOUCHED.
fill_untouched:
    mov x0, #0
    mov w1, #UNTOUCHED
1:  strb w1, [x10, x0]
    add x0, x0, #1
    cmp x0, x13
    b.lo 1b
    ret

// The bytes from x10 against Z1 (byte i holds i + 1) under P0: inactive bytes hold UNTOUCHED.
check_store:
    ldr x14, =P_IMAGE
    str p0, [x14]
    mov x0, #0
1:  lsr x1, x0, #3
    ldrb w2, [x14, x1]
    and x3, x0, #7
    lsr w2, w2, w3
    ldrb w4, [x10, x0]
    add w5, w0, #1
    and w5, w5, #0xff
    tst w2, #1
    mov w6, #UNTOUCHED
    csel w5, w5, w6, ne
    cmp w4, w5
    b.ne fail
    add x0, x0, #1
    cmp x0, x13
    b.lo 1b
    ret

// After a first-fault or no-fault load from VA_HOLE - 16 (or from VA_HOLE when x11 is 0) under an all-true P0: the
// first x11 bytes loaded and FFR set for them, and FFR clear for the others, whose bytes FFR says nothing of.
check_first_fault:
    ldr x12, =Z_IMAGE
    str z0, [x12]
    rdffr p1.b
    ldr x14, =FFR_IMAGE
    str p1, [x14]
    ldr x10, =VA_HOLE - 16
    mov x0, #0
1:  lsr x1, x0, #3
    ldrb w2, [x14, x1]
    and x3, x0, #7
    lsr w2, w2, w3
    and w2, w2, #1
    cmp x0, x11
    cset w3, lo
    cmp w2, w3
    b.ne fail
    cbz w3, 2f
    ldrb w4, [x12, x0]
    ldrb w5, [x10, x0]
    cmp w4, w5
    b.ne fail
2:  add x0, x0, #1
    cmp x0, x13
    b.lo 1b
    ret

    fail_with_step

    .balign 4096
patched:
    mov x0, #1
    nop
    ret
    .balign 4096

// Synchronous exceptions from EL1 with SP_EL1 note the first syndrome and address of each step, and go on after the
// instruction.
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
    mrs x25, spsr_el1
1:  mrs x0, elr_el1
    add x0, x0, #4
    msr elr_el1, x0
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .ltorg
