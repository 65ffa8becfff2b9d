// Page tables at EL3 of an AArch64 CPU: a walk of the 4 KB granule, its faults and their syndromes, and the
// hardware update of the access flag and of the dirty state.
//
// The program builds its tables, turns the MMU on and makes accesses. Before each that faults, the `expect` macro
// says which syndrome and fault address the handler must find; the handler then steps over the access. The result is
// a PSCI call through SMC: SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF otherwise, with
// the number of the failed step at FAILED_STEP.

#include "checks.inc"

    // Tables: level 1, level 2 and one level-3 table, in a block that is also mapped one to one.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    // Descriptor bits.
    .equ RO, 1 << 7
    .equ DBM, 1 << 51

    // The pages of the level-3 table, which covers VA 0x200000 to 0x3fffff.
    .equ VA_RW, 0x200000       // to PA 0x400000
    .equ VA_RO, 0x201000       // read-only
    .equ VA_NONE, 0x202000     // invalid
    .equ VA_NOAF, 0x203000     // access flag clear
    .equ VA_NOAF2, 0x205000    // the same, tried with hardware updates on
    .equ VA_DBM, 0x204000      // read-only but dirty-bit managed
    .equ VA_HIGH, 0x10000000000  // above the 39-bit range

// x27 the step, x24 the syndrome expected, x20 the fault address expected.
.macro expect step, esr, far
    mov x27, #\step
    ldr x24, =\esr
    ldr x20, =\far
.endm

.macro check_eq reg, value
    ldr x9, =\value
    cmp \reg, x9
    b.ne fail
.endm

    .text
    .global _start
_start:
    mov x27, #1
    mov x23, #0
    ldr x0, =vectors
    msr vbar_el3, x0

    // Clear the tables, then fill them.
    zero_tables L1, 0x3000

    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK     // this program
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK     // the targets of the pages, one to one
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK     // the tables, one to one
    put L3, 0, 0x400000 | AF | INNER_SHAREABLE | PAGE
    put L3, 1, 0x401000 | AF | INNER_SHAREABLE | RO | PAGE
    put L3, 3, 0x403000 | INNER_SHAREABLE | PAGE
    put L3, 4, 0x404000 | AF | INNER_SHAREABLE | RO | DBM | PAGE
    put L3, 5, 0x405000 | INNER_SHAREABLE | PAGE

    // MAIR index 0 is Normal write-back. TCR_EL3: T0SZ 25, write-back walks, inner shareable, 4 KB, 40-bit PA.
    mov x0, #0xff
    msr mair_el3, x0
    ldr x0, =(1 << 31) | (1 << 23) | (2 << 16) | (3 << 12) | (1 << 10) | (1 << 8) | 25
    msr tcr_el3, x0
    ldr x0, =L1
    msr ttbr0_el3, x0
    isb
    mrs x0, sctlr_el3
    orr x0, x0, #1
    msr sctlr_el3, x0
    isb

    // A page goes where its descriptor says.
    mov x27, #2
    ldr x0, =VA_RW
    ldr x1, =0x1234abcd
    str x1, [x0, #8]
    ldr x2, =0x400008
    ldr x3, [x2]
    cmp x3, x1
    b.ne fail

    // Stores to a read-only page: a permission fault at level 3, same level, with WnR.
    ldr x0, =VA_RO
    ldr x4, [x0]
    expect 3, 0x9600004f, VA_RO + 0x10
    str x1, [x0, #0x10]

    // An invalid descriptor: a translation fault at level 3.
    ldr x0, =VA_NONE
    expect 4, 0x96000007, VA_NONE
    ldr x4, [x0]

    // The access flag clear, without hardware management: an access flag fault at level 3.
    ldr x0, =VA_NOAF
    expect 5, 0x9600000b, VA_NOAF + 4
    ldr w4, [x0, #4]

    // Above the range: a translation fault at level 0.
    ldr x0, =VA_HIGH
    expect 6, 0x96000004, VA_HIGH
    ldr x4, [x0]

    // With the dirty state managed but not the access flag, a DBM page is still read-only.
    ldr x0, =VA_DBM
    expect 7, 0x9600004f, VA_DBM
    str x1, [x0]

    // A fault in the middle of a block restarts the access with the state of that point: the handler makes the page
    // valid and returns to the load, whose post-indexed base moves once, after earlier instructions of the block.
    ldr x0, =0x402008
    ldr x1, =0x5a5a1234
    str x1, [x0]
    ldr x0, =VA_NONE
    expect 11, 0x96000007, VA_NONE + 8
    mov x23, #1
    mov x5, #7
    add x0, x0, #8
    ldr x6, [x0], #16
    add x5, x5, #1
    mov x23, #0
    check_eq x5, 8
    check_eq x0, VA_NONE + 24
    check_eq x6, 0x5a5a1234

    // Hardware management on (TCR_EL3.HA and HD), where the CPU has both: the access sets the access flag in
    // memory...
    mrs x0, id_aa64mmfr1_el1
    and x0, x0, #0xf
    cmp x0, #2
    b.lt passed
    mrs x0, tcr_el3
    orr x0, x0, #(3 << 21)
    msr tcr_el3, x0
    isb
    mov x27, #8
    ldr x0, =VA_NOAF2
    ldr x4, [x0]
    ldr x0, =L3 + 8 * 5
    ldr x4, [x0]
    tbz x4, #10, fail

    // ...and a store to the DBM page succeeds, making it writable in memory.
    mov x27, #9
    ldr x0, =VA_DBM
    str x1, [x0, #8]
    ldr x0, =L3 + 8 * 4
    ldr x4, [x0]
    tbnz x4, #7, fail
    ldr x2, =0x404008
    ldr x3, [x2]
    cmp x3, x1
    b.ne fail

passed:
    mov x27, #10
    system_off

fail:
    // The MMU off first, in case the tables are what failed.
    mrs x0, sctlr_el3
    bic x0, x0, #1
    msr sctlr_el3, x0
    isb
    mov x0, #FAILED_STEP
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// Checks the syndrome and the fault address, and steps over the access; with x23 set it maps VA_NONE instead and
// returns to the access.
sync_handler:
    mrs x10, esr_el3
    cmp x10, x24
    b.ne fail
    mrs x10, far_el3
    cmp x10, x20
    b.ne fail
    cbz x23, 1f
    ldr x10, =L3 + 8 * 2
    ldr x11, =0x402000 | AF | INNER_SHAREABLE | PAGE
    str x11, [x10]
    dsb sy
    tlbi alle3
    dsb sy
    isb
    eret
1:  mrs x10, elr_el3
    add x10, x10, #4
    msr elr_el3, x10
    eret

unexpected:
    b fail

    .balign 2048
vectors:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 4
    b sync_handler
    .else
    b unexpected
    .endif
    .endr

    .ltorg
