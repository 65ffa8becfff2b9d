// Address spaces at EL1: two sets of tables map the same virtual pages, of data and of code, to different pages
// under different ASIDs. The program switches between them by writing TTBR0_EL1 and checks that each ASID sees its
// own pages, also after the other's entries were invalidated by VA and ASID, by ASID and by all, when its code page
// was written through an entry made before that page held code, after its own were invalidated by its ASID, with
// 16-bit ASIDs, and with the ASID taken from TTBR1_EL1. Also a range invalidation that ends past a moved block.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    // Two sets of tables for a 39-bit range, starting at level 1, in a block that both map one to one.
    .equ A_L1, 0x800000
    .equ A_L2, 0x801000
    .equ A_L3, 0x802000
    .equ B_L1, 0x803000
    .equ B_L2, 0x804000
    .equ B_L3, 0x805000

    // The virtual pages that the two ASIDs see differently, and the physical pages behind them.
    .equ VA_DATA, 0x200000
    .equ VA_CODE, 0x201000
    .equ PA_DATA_A, 0x400000  // holds 10
    .equ PA_DATA_B, 0x401000  // holds 11
    .equ PA_CODE_1, 0x402000  // returns 1
    .equ PA_CODE_2, 0x403000  // returns 2
    .equ PA_DATA_C, 0x404000  // holds 12
    // A 2 MB block that moves, the last below 1 GB, so that the region of large pages that holds it and this
    // program's block ends with it.
    .equ VA_LARGE, 0x3fe00000
    .equ PA_LARGE_1, 0xc00000  // holds 40
    .equ PA_LARGE_2, 0xa00000  // holds 41

    .equ TCR_AS, 1 << 36
    .equ TCR_A1, 1 << 22

// TTBR0_EL1 with an ASID in its top bits.
.macro use table, asid
    ldr x0, =\table | (\asid << 48)
    msr ttbr0_el1, x0
    isb
.endm

.macro check_data step, value
    mov x27, #\step
    ldr x9, =VA_DATA
    ldr x1, [x9]
    cmp x1, #\value
    b.ne fail
.endm

// Twice, so that the second call finds the block that the first one made.
.macro check_call step, value
    mov x27, #\step
    ldr x9, =VA_CODE
    blr x9
    cmp x0, #\value
    b.ne fail
    mov x0, #0
    blr x9
    cmp x0, #\value
    b.ne fail
.endm

.macro sync_tables
    dsb ish
    isb
.endm

    .text
    .global _start
_start:
    mov x27, #1
    // The pages behind the two address spaces, written with the MMU off.
    put_word PA_DATA_A, 10
    put_word PA_DATA_B, 11
    put_word PA_DATA_C, 12
    put_word PA_LARGE_1, 40
    put_word PA_LARGE_2, 41
    put_word PA_CODE_1, 0xd2800020      // mov x0, #1
    put_word PA_CODE_1 + 4, 0xd65f03c0  // ret
    put_word PA_CODE_2, 0xd2800040      // mov x0, #2
    put_word PA_CODE_2 + 4, 0xd65f03c0  // ret
    ic iallu

    zero_tables A_L1, 0x6000

    // Both map this program, the physical pages and the tables one to one, as global blocks.
    .irp table, A, B
    put \table\()_L1, 0, \table\()_L2 | VALID_TABLE
    put \table\()_L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L2, 1, \table\()_L3 | VALID_TABLE
    put \table\()_L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    .endr
    put A_L3, 0, PA_DATA_A | NG | AF | INNER_SHAREABLE | PAGE
    put A_L3, 1, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 0, PA_DATA_B | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 1, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    use A_L1, 1
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // Each ASID sees its own pages, and again after the other one ran.
    check_data 3, 10
    check_call 4, 1
    use B_L1, 2
    check_data 5, 11
    check_call 6, 2
    use A_L1, 1
    check_data 7, 10
    check_call 8, 1

    // While ASID 2 runs, ASID 1's data page moves, and its entry is invalidated by VA and ASID.
    use B_L1, 2
    check_data 9, 11
    put A_L3, 0, PA_DATA_C | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(1 << 48) | (VA_DATA >> 12)
    tlbi vae1, x0
    sync_tables
    use A_L1, 1
    check_data 10, 12
    check_call 11, 1

    // Then its code page, invalidated by ASID.
    use B_L1, 2
    check_call 12, 2
    put A_L3, 1, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =1 << 48
    tlbi aside1, x0
    sync_tables
    use A_L1, 1
    check_call 13, 2
    check_data 14, 12

    // Back as they were, invalidated by all.
    use B_L1, 2
    check_data 15, 11
    put A_L3, 0, PA_DATA_A | NG | AF | INNER_SHAREABLE | PAGE
    put A_L3, 1, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    tlbi vmalle1
    sync_tables
    use A_L1, 1
    check_data 16, 10
    check_call 17, 1

    // A range invalidation that starts in the last page of a block and ends past it invalidates the whole block,
    // also the first page, which was used before. Only where the CPU has range invalidation.
    mrs x0, id_aa64isar0_el1
    ubfx x0, x0, #56, #4
    cmp x0, #2
    b.ne no_range_invalidation
    put A_L2, 511, PA_LARGE_1 | AF | INNER_SHAREABLE | BLOCK
    sync_tables
    mov x27, #40
    ldr x9, =VA_LARGE
    ldr w1, [x9]
    cmp w1, #40
    b.ne fail
    put A_L2, 511, PA_LARGE_2 | AF | INNER_SHAREABLE | BLOCK
    dsb ish
    ldr x0, =(1 << 46) | ((VA_LARGE + 0x1ff000) >> 12)  // 4 KB pages, two of them
    sys #0, c8, c6, #1, x0  // tlbi rvae1
    sync_tables
    mov x27, #41
    ldr w1, [x9]
    cmp w1, #41
    b.ne fail
no_range_invalidation:

    // A store through ASID 1's entry for its code page, after that page came to hold code while ASID 2 ran, must
    // reach the code.
    check_data 32, 10
    ldr x9, =VA_CODE
    ldr w1, =0xd2800020  // mov x0, #1, as it was: the store makes the entry writable
    str w1, [x9]
    use B_L1, 2
    mov x27, #33
    ldr x9, =PA_CODE_1   // the same page, through the global block
    blr x9
    cmp x0, #1
    b.ne fail
    use A_L1, 1
    ldr x9, =VA_CODE
    ldr w1, =0xd2800060  // mov x0, #3
    str w1, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    mov x27, #34
    ldr x9, =PA_CODE_1
    blr x9
    cmp x0, #3
    b.ne fail
    check_call 35, 3
    ldr x9, =VA_CODE
    ldr w1, =0xd2800020
    str w1, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    check_call 36, 1

    // ASID 1's own data page moves while it runs, and is invalidated by its ASID; and back again.
    put A_L3, 0, PA_DATA_C | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =1 << 48
    tlbi aside1is, x0
    sync_tables
    check_data 37, 12
    put A_L3, 0, PA_DATA_A | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =1 << 48
    tlbi aside1, x0
    sync_tables
    check_data 38, 10

    // With 16-bit ASIDs, two that share their low byte are two address spaces.
    mrs x0, tcr_el1
    orr x0, x0, #TCR_AS
    msr tcr_el1, x0
    isb
    use A_L1, 0x101
    check_data 18, 10
    check_call 19, 1
    use B_L1, 0x201
    check_data 20, 11
    check_call 21, 2
    use A_L1, 0x101
    check_data 22, 10
    check_call 23, 1

    // With A1, the ASID is TTBR1_EL1's, and that of TTBR0_EL1 counts for nothing.
    mrs x0, tcr_el1
    orr x0, x0, #TCR_A1
    msr tcr_el1, x0
    ldr x0, =0x105 << 48
    msr ttbr1_el1, x0
    use A_L1, 0x77
    check_data 24, 10
    check_call 25, 1
    use B_L1, 0x77
    ldr x0, =0x205 << 48
    msr ttbr1_el1, x0
    isb
    check_data 26, 11
    check_call 27, 2
    use A_L1, 0x77
    ldr x0, =0x105 << 48
    msr ttbr1_el1, x0
    isb
    check_data 28, 10
    check_call 29, 1
    use A_L1, 0x88
    check_data 30, 10
    check_call 31, 1

    system_off

    fail_with_step

    failing_vectors

    .ltorg
