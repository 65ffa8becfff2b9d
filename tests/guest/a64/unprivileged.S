// Unprivileged loads and stores: at EL1, LDTR and STTR take EL0's permissions, PAN does not apply to them, and with
// PSTATE.UAO set they are ordinary accesses, to which it does. At EL2 they take EL0's permissions where EL2 hosts EL0
// (HCR_EL2.E2H and TGE set), and EL2's own otherwise. A refused access faults with the syndrome of its own kind, and
// leaves its register as it was.
//
// The program starts at EL3, maps its pages, drops to EL2 and then to EL1, with the same tables at both. The run ends with status 0 when every check passed,
// otherwise with the number of the failed step.

    .arch armv8.2-a
#include "../runtime/el3_program.S"
    .equ NO_EXCEPTION, 0xffffffff

    // Tables for a 39-bit range, starting at level 1, in a block that they map one to one.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

#include "../mmu/tables.inc"
    .equ EL0_ACCESS, 1 << 6
    .equ READ_ONLY, 1 << 7
    .equ PXN, 1 << 53
    .equ UXN, 1 << 54
    .equ PAGE_FLAGS, AF | INNER_SHAREABLE | PAGE | PXN | UXN

    // The pages: EL1 only, EL0 and EL1, read only for both, read only for EL1 alone.
    .equ VA_PRIVILEGED, 0x200000
    .equ VA_SHARED, 0x201000
    .equ VA_READ_ONLY, 0x202000
    .equ VA_PRIVILEGED_READ_ONLY, 0x203000

    // Data aborts from the current level: EC 0x25 with IL and a permission fault at level 3, and a write's WnR.
    .equ LOAD_REFUSED, 0x9600000f
    .equ STORE_REFUSED, LOAD_REFUSED | 1 << 6

    .equ HCR_RW, 1 << 31
    .equ HCR_E2H, 1 << 34
    .equ HCR_TGE, 1 << 27

.macro put_at address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

/// Fails with `step` unless `reg` holds `value`.
.macro check step, reg, value
    mov x27, #\step
    ldr x16, =\value
    cmp \reg, x16
    b.ne fail
.endm

/// Runs `insn`, which must fault with `syndrome`, and fails with `step` otherwise.
.macro refused step, syndrome, insn:vararg
    ldr x28, =NO_EXCEPTION
    \insn
    check \step, x28, \syndrome
.endm

/// Runs `insn`, which must not fault, and fails with `step` otherwise.
.macro allowed step, insn:vararg
    ldr x28, =NO_EXCEPTION
    \insn
    check \step, x28, NO_EXCEPTION
.endm

    .text
    .global _start
_start:
    mov x27, #1
    zero_tables L1, 0x3000

    // This program and the tables are mapped one to one, for EL1 alone; the pages behind the test's addresses
    // are 0x400000 and up, whose first word holds their number.
    put_at L1, L2 | VALID_TABLE
    put_at L2, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put_at L2 + 8, L3 | VALID_TABLE
    put_at L2 + 32, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put_at L3, 0x400000 | PAGE_FLAGS
    put_at L3 + 8, 0x401000 | PAGE_FLAGS | EL0_ACCESS
    put_at L3 + 16, 0x402000 | PAGE_FLAGS | EL0_ACCESS | READ_ONLY
    put_at L3 + 24, 0x403000 | PAGE_FLAGS | READ_ONLY
    put_at 0x400000, 0x11
    put_at 0x401000, 0x22
    put_at 0x402000, 0x33
    put_at 0x403000, 0x44

    // EL2 and EL1 are Non-secure and AArch64; EL2 first, as the host of EL0.
    ldr x0, =vectors
    msr vbar_el1, x0
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =(1 << 10) | (1 << 8) | 1
    msr scr_el3, x0
    ldr x0, =HCR_RW | HCR_E2H | HCR_TGE
    msr hcr_el2, x0
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    mov x27, #50
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #8, #4
    cbz x0, to_el1
    mov x0, #0xff
    msr mair_el2, x0
    // The EL2&0 regime's TCR has the layout of TCR_EL1's.
    ldr x0, =(2 << 32) | (1 << 23) | (3 << 12) | (1 << 10) | (1 << 8) | 25
    msr tcr_el2, x0
    ldr x0, =L1
    msr ttbr0_el2, x0
    isb
    mrs x0, sctlr_el2
    orr x0, x0, #1
    orr x0, x0, #(1 << 23)
    msr sctlr_el2, x0
    isb
    ldr x9, =VA_PRIVILEGED
    ldr x10, =VA_SHARED
    mov x3, #-1
    refused 51, LOAD_REFUSED, ldtr x3, [x9]
    check 52, x3, -1
    refused 53, STORE_REFUSED, sttr x7, [x9, #8]
    allowed 54, ldtr x3, [x10]
    check 55, x3, 0x22
    allowed 56, ldr x3, [x9]
    check 57, x3, 0x11
    // Without TGE, EL2 keeps its own permissions.
    ldr x0, =HCR_RW | HCR_E2H
    msr hcr_el2, x0
    isb
    allowed 58, ldtr x3, [x9]
    check 59, x3, 0x11
    allowed 60, sttr x7, [x9, #8]
    ldr x0, =HCR_RW | HCR_E2H | HCR_TGE
    msr hcr_el2, x0
    isb
    refused 61, LOAD_REFUSED, ldtrb w3, [x9, #3]

    // The MMU off again, and on to EL1.
    mrs x0, sctlr_el2
    bic x0, x0, #1
    msr sctlr_el2, x0
    isb
to_el1:
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    mov x27, #2
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    isb
    // The MMU on; exceptions leave PAN as it is.
    mrs x0, sctlr_el1
    orr x0, x0, #1
    orr x0, x0, #(1 << 23)
    msr sctlr_el1, x0
    isb

    ldr x9, =VA_PRIVILEGED
    ldr x10, =VA_SHARED
    ldr x11, =VA_READ_ONLY
    ldr x12, =VA_PRIVILEGED_READ_ONLY

    // Ordinary accesses have EL1's permissions, unprivileged ones EL0's.
    allowed 3, ldr x3, [x9]
    check 4, x3, 0x11
    mov x3, #-1
    refused 5, LOAD_REFUSED, ldtr x3, [x9]
    check 6, x3, -1
    refused 7, LOAD_REFUSED, ldtrb w4, [x9, #1]
    refused 8, LOAD_REFUSED, ldtrsh x5, [x9, #2]
    refused 9, STORE_REFUSED, sttr x7, [x9]
    allowed 10, ldtr x3, [x10]
    check 11, x3, 0x22
    mov x8, #0x2222
    allowed 12, sttrh w8, [x10, #8]
    ldrh w3, [x10, #8]
    check 13, x3, 0x2222
    allowed 14, ldtrsw x6, [x11]
    check 15, x6, 0x33
    refused 16, STORE_REFUSED, sttrh w8, [x11]
    refused 17, STORE_REFUSED, sttr x7, [x12]
    refused 18, LOAD_REFUSED, ldtrsw x6, [x12]
    allowed 19, ldr x3, [x12]
    check 20, x3, 0x44
    refused 21, STORE_REFUSED, str x7, [x11]

    // PAN keeps EL1's ordinary accesses from EL0's pages, but not its unprivileged ones.
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #20, #4
    cbz x0, no_pan
    msr pan, #1
    refused 30, LOAD_REFUSED, ldr x3, [x10]
    refused 31, STORE_REFUSED, str x7, [x11]
    allowed 32, ldtr x3, [x10]
    check 33, x3, 0x22
    allowed 34, ldr x3, [x9]
    allowed 35, sttr x7, [x10, #16]

    // With UAO, unprivileged accesses are ordinary ones: EL1's permissions, and PAN.
    mrs x0, id_aa64mmfr2_el1
    ubfx x0, x0, #4, #4
    cbz x0, no_uao
    msr uao, #1
    refused 40, LOAD_REFUSED, ldtr x3, [x10]
    allowed 41, ldtr x3, [x9]
    check 42, x3, 0x11
    allowed 43, ldtrb w4, [x12]
    check 44, x4, 0x44
    refused 45, STORE_REFUSED, sttr x7, [x12]
    msr pan, #0
    allowed 46, ldtr x3, [x10]
    allowed 47, sttr x7, [x9, #8]
    msr uao, #0
    refused 48, LOAD_REFUSED, ldtr x3, [x9]
no_uao:
    msr pan, #0
no_pan:
    mov x27, #0
    exit_status

    .balign 2048
vectors:
    // Synchronous exceptions from EL1 with SP_EL1 (the second group of four slots); the others fail.
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x28, esr_el1
    mrs x17, elr_el1
    add x17, x17, #4
    msr elr_el1, x17
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .balign 2048
vectors_el2:
    // Synchronous exceptions from EL2 with SP_EL2; the others fail.
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x28, esr_el2
    mrs x17, elr_el2
    add x17, x17, #4
    msr elr_el2, x17
    eret
    .rept 11
    .balign 128
    b fail
    .endr
