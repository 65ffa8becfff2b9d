// The alignment of the ordered, exclusive and atomic accesses, checked at EL3 with the MMU on over normal memory.
// Without LSE2 each must be aligned to its size. With LSE2 one that lies within 16 aligned bytes runs, whatever
// SCTLR_EL3.nAA says, and one that crosses them takes an alignment fault, unless it is an ordered load or store and
// nAA is set. SCTLR_EL3.A makes every misaligned access fault.
//
// When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU stops in a loop of
// WFI, and x27 holds the number of the failed step.

    .arch armv8.4-a
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ SCTLR_M, 1 << 0
    .equ SCTLR_A, 1 << 1
    .equ SCTLR_C, 1 << 2
    .equ SCTLR_NAA, 1 << 6
    .equ SCTLR_I, 1 << 12
    // A data abort at the current level with an alignment fault; its WnR bit, for a store.
    .equ ALIGNMENT_FAULT, (0x25 << 26) | 0x21
    .equ FAULT_MASK, (0x3f << 26) | 0x3f
    .equ WNR, 1 << 6
    .equ NO_EXCEPTION, -1
    // 39-bit addresses from a level-1 table, 4 KiB granule, cached and inner shareable walks, 40-bit output.
    .equ TCR_VALUE, 25 | (1 << 8) | (1 << 10) | (3 << 12) | (2 << 16)
    .equ MAIR_VALUE, 0xff                       // attribute 0: normal memory, write-back
    .equ BLOCK, 1 | (3 << 8) | (1 << 10)        // a 1 GiB block, inner shareable, accessed, attribute 0
    .equ GIB, 1 << 30

// Runs one access that must complete, x26 left as NO_EXCEPTION.
.macro runs step, insn:vararg
    mov x27, #\step
    mov x26, #NO_EXCEPTION
    \insn
    cmn x26, #1
    b.ne fail
.endm

// Runs one access that must take an alignment fault, with WnR as `write` says.
.macro faults step, write, insn:vararg
    mov x27, #\step
    mov x26, #NO_EXCEPTION
    \insn
    ldr x0, =FAULT_MASK
    and x1, x26, x0
    ldr x0, =ALIGNMENT_FAULT
    cmp x1, x0
    b.ne fail
    ubfx x1, x26, #6, #1
    cmp x1, #\write
    b.ne fail
.endm

    .text
    .global _start
_start:
    adr x0, vectors
    msr vbar_el3, x0
    // The identity map of the first two GiB, where RAM is on the empty board and on virt.
    adr x0, table
    mov x1, #BLOCK
    str x1, [x0]
    orr x1, x1, #GIB
    str x1, [x0, #8]
    msr ttbr0_el3, x0
    ldr x0, =TCR_VALUE
    msr tcr_el3, x0
    mov x0, #MAIR_VALUE
    msr mair_el3, x0
    dsb sy
    isb
    mov x0, #(SCTLR_M | SCTLR_C | SCTLR_I)
    msr sctlr_el3, x0
    isb

    // The scratch bytes: 0, 1, 2 ... 31, at an address aligned to 16.
    adr x2, scratch
    mov x0, #0
1:  strb w0, [x2, x0]
    add x0, x0, #1
    cmp x0, #32
    b.ne 1b
    add x3, x2, #1

    mrs x0, id_aa64mmfr2_el1
    ubfx x0, x0, #32, #4                        // AT: LSE2
    cbnz x0, lse2

    // Without LSE2 each faults when it is not aligned to its size, and nAA is RES0.
    bl misaligned_faults
    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_NAA
    msr sctlr_el3, x0
    isb
    bl misaligned_faults
    b done

lse2:
    // Within 16 bytes they run, nAA clear or set, and see memory as plain accesses do.
    bl within_16_runs
    bl across_16_faults
    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_NAA
    msr sctlr_el3, x0
    isb
    bl within_16_runs
    // Under nAA an ordered access may cross the 16 bytes; an exclusive or atomic one still may not.
    add x5, x2, #12
    runs 60, ldar x1, [x5]
    ldur x4, [x5]
    cmp x1, x4
    b.ne fail
    add x5, x2, #15
    runs 61, ldarh w1, [x5]
    runs 62, ldapr w1, [x5]
    ldur w4, [x5]
    cmp w1, w4
    b.ne fail
    runs 63, ldapur x1, [x2, #9]
    ldur x4, [x2, #9]
    cmp x1, x4
    b.ne fail
    mov x6, #0x1111
    movk x6, #0x2222, lsl #16
    movk x6, #0x3333, lsl #32
    movk x6, #0x4444, lsl #48
    add x5, x2, #12
    runs 64, stlr x6, [x5]
    ldur x4, [x5]
    cmp x4, x6
    b.ne fail
    runs 65, stlurh w6, [x2, #31]
    ldurh w4, [x2, #31]
    cmp w4, w6, uxth
    b.ne fail
    add x5, x2, #12
    faults 66, 0, ldaxr x1, [x5]
    faults 67, 0, cas x1, x6, [x5]
    faults 68, 0, ldadd x1, x6, [x5]

    // SCTLR_EL3.A makes every misaligned access fault, within 16 bytes too.
    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_A
    msr sctlr_el3, x0
    isb
    bl misaligned_faults
    faults 70, 0, ldapur w1, [x2, #1]
    add x5, x2, #4
    faults 71, 0, ldxp w1, w4, [x5]
    faults 72, 0, casp w0, w1, w6, w7, [x5]
    b done

// Misaligned within 16 bytes, each takes an alignment fault.
misaligned_faults:
    mov x28, x30
    faults 1, 0, ldar w1, [x3]
    faults 2, 1, stlrh w1, [x3]
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #16, #4                        // LO
    cbz x0, 1f
    faults 3, 0, ldlar x1, [x3]
1:  mrs x0, id_aa64isar1_el1
    ubfx x0, x0, #20, #4                        // LRCPC
    cbz x0, 2f
    faults 4, 0, ldapr w1, [x3]
    faults 5, 0, ldaprh w1, [x3]
2:  faults 6, 0, ldaxr w1, [x3]
    faults 7, 0, ldxrh w1, [x3]
    // A store-exclusive checks its alignment before the monitor, which CLREX has cleared, and writes no status.
    clrex
    mov w7, #9
    faults 11, 1, stxr w7, x1, [x3]
    cmp w7, #9
    b.ne fail
    faults 12, 1, stlxrh w7, w1, [x3]
    add x5, x2, #4
    faults 13, 1, stxp w7, w1, w4, [x5]
    add x5, x2, #8
    faults 14, 1, stlxp w7, x1, x4, [x5]
    mrs x0, id_aa64isar0_el1
    ubfx x0, x0, #20, #4                        // ATOMIC
    cbz x0, 3f
    faults 8, 0, cas w1, w6, [x3]
    faults 9, 0, ldaddh w1, w6, [x3]
    faults 10, 0, swp x1, x6, [x3]
3:  ret x28

// Misaligned within 16 bytes, each runs and sees or changes memory as plain accesses do.
within_16_runs:
    mov x28, x30
    runs 20, ldar w1, [x3]
    ldr w4, [x3]
    cmp w1, w4
    b.ne fail
    add x5, x2, #8
    runs 21, ldar x1, [x5]
    ldr x4, [x5]
    cmp x1, x4
    b.ne fail
    add x5, x2, #5
    runs 22, ldarh w1, [x5]
    ldrh w4, [x5]
    cmp w1, w4
    b.ne fail
    runs 23, ldlar w1, [x3]
    mov w6, #0x5a5a
    add x5, x2, #3
    runs 24, stlrh w6, [x5]
    ldrh w4, [x5]
    cmp w4, w6
    b.ne fail
    mov x6, #0x0123
    movk x6, #0x4567, lsl #16
    movk x6, #0x89ab, lsl #32
    movk x6, #0xcdef, lsl #48
    add x5, x2, #17
    runs 25, stlr x6, [x5]
    ldur x4, [x2, #17]
    cmp x4, x6
    b.ne fail
    runs 26, stllr w6, [x3]
    runs 27, ldapr x1, [x3]
    ldur x4, [x3]
    cmp x1, x4
    b.ne fail
    runs 28, ldapurh w1, [x2, #7]
    runs 29, stlur w6, [x2, #21]

    // The exclusive accesses: a store to the loaded bytes succeeds.
    add x5, x2, #3
    runs 30, ldaxr x1, [x5]
    ldur x4, [x5]
    cmp x1, x4
    b.ne fail
    runs 31, stlxr w7, x6, [x5]
    cbnz w7, fail
    ldur x4, [x5]
    cmp x4, x6
    b.ne fail
    add x5, x2, #4
    runs 32, ldxp w1, w4, [x5]
    ldp w8, w9, [x5]
    cmp w1, w8
    b.ne fail
    cmp w4, w9
    b.ne fail
    mov w8, #0x7777
    runs 33, stxp w7, w8, w6, [x5]
    cbnz w7, fail
    ldp w9, w10, [x5]
    cmp w9, w8
    b.ne fail
    cmp w10, w6
    b.ne fail
    add x5, x2, #18
    runs 34, ldxrh w1, [x5]
    ldrh w4, [x5]
    cmp w1, w4
    b.ne fail
    clrex

    // The atomic operations, each returning the old value.
    add x5, x2, #1
    ldr w8, [x5]
    mov w1, w8
    mov w9, #0x1234
    runs 40, casal w1, w9, [x5]
    cmp w1, w8
    b.ne fail
    ldr w4, [x5]
    cmp w4, w9
    b.ne fail
    // A compare that fails leaves memory as it was.
    mov w1, #0
    runs 41, cas w1, w8, [x5]
    cmp w1, w9
    b.ne fail
    ldr w4, [x5]
    cmp w4, w9
    b.ne fail
    add x5, x2, #20
    ldp w0, w1, [x5]
    mov w8, #0x42
    mov w9, #0x43
    runs 42, caspa w0, w1, w8, w9, [x5]
    ldp w10, w11, [x5]
    cmp w10, w8
    b.ne fail
    cmp w11, w9
    b.ne fail
    add x5, x2, #6
    ldr x8, [x5]
    mov x9, #5
    runs 43, ldaddal x9, x1, [x5]
    cmp x1, x8
    b.ne fail
    ldr x4, [x5]
    add x8, x8, #5
    cmp x4, x8
    b.ne fail
    add x5, x2, #13
    ldrh w8, [x5]
    mov w9, #0x8001
    runs 44, ldsmaxh w9, w1, [x5]
    cmp w1, w8
    b.ne fail
    add x5, x2, #27
    ldr w8, [x5]
    mov w9, #0x0f0f
    runs 45, swpl w9, w1, [x5]
    cmp w1, w8
    b.ne fail
    ldr w4, [x5]
    cmp w4, w9
    b.ne fail
    ret x28

// Crossing 16 aligned bytes, with nAA clear, each faults as itself.
across_16_faults:
    mov x28, x30
    add x5, x2, #12
    faults 50, 0, ldar x1, [x5]
    faults 51, 1, stlr x1, [x5]
    add x5, x2, #15
    faults 52, 0, ldarh w1, [x5]
    faults 53, 0, ldapr w1, [x5]
    faults 54, 1, stlurh w1, [x2, #31]
    faults 55, 0, ldapur x1, [x2, #9]
    // A load that faults writes no register.
    mov x1, #7
    add x5, x2, #13
    faults 56, 0, ldar w1, [x5]
    cmp x1, #7
    b.ne fail
    add x5, x2, #12
    faults 57, 0, ldaxr x1, [x5]
    faults 58, 0, ldxp w1, w4, [x5]
    faults 59, 0, casp w0, w1, w6, w7, [x5]
    add x5, x2, #13
    mov x1, #7
    faults 80, 0, cas w1, w6, [x5]
    cmp x1, #7
    b.ne fail
    add x5, x2, #9
    faults 81, 0, ldadd x6, x1, [x5]
    add x5, x2, #15
    faults 82, 0, swph w6, w1, [x5]
    ret x28

done:
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
    b .

fail:
    wfi
    b fail

// Records the first exception, and goes on after the instruction that took it.
handler:
    cmn x26, #1
    b.ne 1f
    mrs x26, esr_el3
1:  mrs x0, elr_el3
    add x0, x0, #4
    msr elr_el3, x0
    eret

    .balign 2048
vectors:
    .rept 16
    .balign 128
    b handler
    .endr

    .data
    .balign 4096
table:
    .fill 512, 8, 0
    .balign 16
scratch:
    .fill 32, 1, 0
