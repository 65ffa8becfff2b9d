// Address translation for software and TLB maintenance at EL3 of an AArch64 CPU, in a bare-metal program.
//
// The program maps a few pages, turns the MMU on, and asks AT what they translate to: PAR_EL1 holds the address and
// attributes, or the fault. It then changes a mapping and checks that the soft TLB keeps the old one until a TLBI
// removes it, by the whole regime, by page and (where the CPU has them) by range. The result is a PSCI call through
// SMC: SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the
// failed step at FAILED_STEP.

    .equ FAILED_STEP, 0x1000
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ PSCI_CPU_OFF, 0x84000002

    // Tables: level 1, level 2 and one level-3 table, in a block that is also mapped one to one.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    // Descriptor bits.
    .equ VALID_TABLE, 3
    .equ BLOCK, 1
    .equ PAGE, 3
    .equ AF, 1 << 10
    .equ INNER_SHAREABLE, 3 << 8
    .equ RO, 1 << 7

    // The pages of the level-3 table, which covers VA 0x200000 to 0x3fffff.
    .equ VA_RW, 0x200000       // to PA 0x400000, and later to 0x401000
    .equ VA_RO, 0x201000       // read-only
    .equ VA_NONE, 0x202000     // invalid
    .equ PA_A, 0x400000
    .equ PA_B, 0x401000

    // PAR_EL1.
    .equ PAR_F, 1
    .equ PAR_RES1, 1 << 11

.macro step n
    mov x27, #\n
.endm

.macro check_eq reg, value
    ldr x9, =\value
    cmp \reg, x9
    b.ne fail
.endm

.macro put table, index, value
    ldr x0, =\table + 8 * \index
    ldr x1, =\value
    str x1, [x0]
.endm

// Points VA_RW at another page, in memory only.
.macro remap pa
    put L3, 0, \pa | AF | INNER_SHAREABLE | PAGE
    dsb sy
.endm

// Fails unless VA_RW reads as the word that the page at `pa` holds.
.macro reads_from pa
    ldr x0, =VA_RW
    ldr x1, [x0]
    ldr x2, =\pa
    ldr x3, [x2]
    cmp x1, x3
    b.ne fail
.endm

    .text
    .global _start
_start:
    step 1
    ldr x0, =vectors
    msr vbar_el3, x0

    ldr x0, =L1
    mov x1, #0x3000
1:  str xzr, [x0], #8
    subs x1, x1, #8
    b.ne 1b

    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK     // this program
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK     // the targets of the pages, one to one
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK     // the tables, one to one
    put L3, 0, PA_A | AF | INNER_SHAREABLE | PAGE
    put L3, 1, 0x402000 | AF | INNER_SHAREABLE | RO | PAGE
    // Two pages that tell each other apart.
    ldr x0, =PA_A
    mov x1, #0xaaaa
    str x1, [x0]
    ldr x0, =PA_B
    mov x1, #0xbbbb
    str x1, [x0]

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

    // A page that translates: its address, its MAIR attributes in bits 63-56 and its shareability in 8-7.
    step 2
    ldr x0, =VA_RW + 0x123
    at s1e3r, x0
    isb
    mrs x1, par_el1
    check_eq x1, (0xff << 56) | PA_A | PAR_RES1 | (3 << 7)

    // A write to a read-only page: a permission fault at level 3, in PAR and not as an exception.
    step 3
    ldr x0, =VA_RO
    at s1e3w, x0
    isb
    mrs x1, par_el1
    check_eq x1, PAR_RES1 | (0x0f << 1) | PAR_F
    // A read of it is fine.
    at s1e3r, x0
    isb
    mrs x1, par_el1
    tbnz x1, #0, fail

    // An invalid descriptor: a translation fault at level 3.
    step 4
    ldr x0, =VA_NONE
    at s1e3r, x0
    isb
    mrs x1, par_el1
    check_eq x1, PAR_RES1 | (0x07 << 1) | PAR_F

    // A changed descriptor takes effect once the regime's TLB is flushed. Until then the old translation stays
    // in use.
    step 5
    reads_from PA_A
    remap PA_B
    reads_from PA_A
    tlbi alle3
    dsb sy
    isb
    reads_from PA_B

    // The same by page.
    step 6
    remap PA_A
    reads_from PA_B
    ldr x0, =VA_RW >> 12
    tlbi vae3, x0
    dsb sy
    isb
    reads_from PA_A

    // And by range, where the CPU has the range operations: two 4 KB pages from VA_RW.
    step 7
    mrs x0, id_aa64isar0_el1
    ubfx x0, x0, #56, #4
    cmp x0, #2
    b.ne passed
    remap PA_B
    reads_from PA_A
    ldr x0, =(VA_RW >> 12) | (1 << 46)
    tlbi rvae3, x0
    dsb sy
    isb
    reads_from PA_B

passed:
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
    b .

fail:
    mov x0, #FAILED_STEP
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// Any exception is a failed check.
    .balign 2048
vectors:
    .rept 16
    .balign 128
    b fail
    .endr
