// The alignment of the ordered loads and stores, checked at EL3 with the MMU on over normal memory: each must be
// aligned to its size, except that with LSE2 and SCTLR_EL3.nAA set one that lies within 16 aligned bytes runs, and
// one that crosses them still takes an alignment fault. The exclusive accesses stay aligned whatever nAA says.
//
// When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU stops in a loop of
// WFI, and x27 holds the number of the failed step.

    .arch armv8.4-a
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ SCTLR_M, 1 << 0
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
    // The identity map of the first GiB, where RAM is.
    adr x0, table
    mov x1, #BLOCK
    str x1, [x0]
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

    // With nAA clear, a misaligned ordered access faults even within 16 bytes.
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
2:

    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_NAA
    msr sctlr_el3, x0
    isb
    mrs x0, id_aa64mmfr2_el1
    ubfx x0, x0, #32, #4                        // AT: LSE2
    cbnz x0, 3f
    // Without LSE2 nAA is RES0, and they still fault.
    faults 6, 0, ldar w1, [x3]
    faults 7, 1, stlr x1, [x3]
    b done
3:
    // With it, within 16 bytes they run and see memory as plain accesses do.
    runs 10, ldar w1, [x3]
    ldr w4, [x3]
    cmp w1, w4
    b.ne fail
    add x5, x2, #8
    runs 11, ldar x1, [x5]
    ldr x4, [x5]
    cmp x1, x4
    b.ne fail
    add x5, x2, #5
    runs 12, ldarh w1, [x5]
    ldrh w4, [x5]
    cmp w1, w4
    b.ne fail
    runs 13, ldlar w1, [x3]
    mov w6, #0x5a5a
    add x5, x2, #3
    runs 14, stlrh w6, [x5]
    ldrh w4, [x5]
    cmp w4, w6
    b.ne fail
    mov x6, #0x0123
    movk x6, #0x4567, lsl #16
    movk x6, #0x89ab, lsl #32
    movk x6, #0xcdef, lsl #48
    add x5, x2, #17
    runs 15, stlr x6, [x5]
    ldur x4, [x2, #17]
    cmp x4, x6
    b.ne fail
    runs 16, stllr w6, [x3]
    runs 17, ldapr x1, [x3]
    ldur x4, [x3]
    cmp x1, x4
    b.ne fail
    runs 18, ldapurh w1, [x2, #7]
    runs 19, stlur w6, [x2, #21]

    // Across the 16 bytes they fault, as themselves.
    add x5, x2, #12
    faults 20, 0, ldar x1, [x5]
    faults 21, 1, stlr x1, [x5]
    add x5, x2, #15
    faults 22, 0, ldarh w1, [x5]
    faults 23, 0, ldapr w1, [x5]
    faults 24, 1, stlurh w1, [x2, #31]
    faults 25, 0, ldapur x1, [x2, #9]
    // A load that faults writes no register.
    mov x1, #7
    add x5, x2, #13
    faults 26, 0, ldar w1, [x5]
    cmp x1, #7
    b.ne fail

    // The exclusive accesses stay aligned to their size.
    faults 27, 0, ldaxr w1, [x3]
    faults 28, 0, ldxrh w1, [x3]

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
