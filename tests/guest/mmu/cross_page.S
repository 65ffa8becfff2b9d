// Direct branches from one page to another: a call, a conditional branch and the run of code off the end of a
// page. A call or a jump to another page is chained to the block there under a test of where that page maps; it must
// follow either page's rewrite, the second page's moves and its unmapping, and a fault there must leave the pc and the
// link register that the instructions before it left. Each leads to a virtual page that two address spaces map to different code, so a jump that was chained under
// one must not be taken under the other; nor after the page moves and its entry is invalidated, by VA and by all;
// and the code that it leads to is rewritten once. One jump to a computed address is taken to each of those pages
// in turn, and must follow the tables and the rewrite just the same, and so must a call through a register that a loop
// makes again and again, whose prediction was checked under the tables before. A return goes where its address maps when it
// returns: the callee changes the address space, or moves the caller's page, itself or through a call of its own.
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

    // The virtual pages of code: the caller and the page that is run off the end of are the same for both ASIDs,
    // the pages after them are not.
    .equ VA_CALLER, 0x201000
    .equ VA_CALLEE, 0x202000
    .equ VA_RUN_OFF, 0x203000
    .equ VA_RUN_INTO, 0x204000
    .equ PA_CODE_1, 0x402000  // returns 1
    .equ PA_CODE_2, 0x403000  // returns 2
    .equ PA_CALLER, 0x405000
    .equ PA_RUN_OFF, 0x406000
    // The caller's page for the returns maps to other code in each ASID; the callees are the same for both.
    .equ VA_HOME, 0x205000
    .equ VA_CALLEES, 0x206000
    .equ PA_HOME_1, 0x407000  // returns 1
    .equ PA_HOME_2, 0x408000  // returns 2
    .equ PA_CALLEES, 0x409000
    .equ CHANGE_SPACE, VA_CALLEES           // to the TTBR0_EL1 in x11
    .equ MOVE_HOME, VA_CALLEES + 0x10       // the descriptor in x12 at x13, invalidated by the VA and ASID in x14
    .equ JUST_RETURN, VA_CALLEES + 0x30
    .equ NESTED_MOVE_HOME, VA_CALLEES + 0x40     // calls MOVE_HOME, then returns
    .equ NESTED_CHANGE_SPACE, VA_CALLEES + 0x50  // calls CHANGE_SPACE, then returns

// TTBR0_EL1 with an ASID in its top bits.
.macro use table, asid
    ldr x0, =\table | (\asid << 48)
    msr ttbr0_el1, x0
    isb
.endm

// Three times, so that the jump is chained and then taken chained.
.macro check_call step, target, value
    mov x27, #\step
    ldr x9, =\target
    .rept 3
    mov x0, #0
    blr x9
    cmp x0, #\value
    b.ne fail
    .endr
.endm

// Four times through the one jump to a computed address in `through_x9`, which is predicted to lead where it led
// last, so that the prediction is made, taken, chained and taken chained, and then met by another target or another
// mapping.
.macro check_jump step, target, value
    mov x27, #\step
    ldr x9, =\target
    .rept 4
    mov x0, #0
    bl through_x9
    cmp x0, #\value
    b.ne fail
    .endr
.endm

// Eight rounds of the loop in `loop_x9`, whose one call through a register leads to `target`: from the fourth
// round on, the call's prediction holds and has been checked against the TLB, so that it is taken as checked, until
// the tables or the address space change.
.macro check_loop step, target, value
    mov x27, #\step
    ldr x9, =\target
    mov x4, #\value
    bl loop_x9
.endm

// Each way there.
.macro check_calls step, value
    check_call \step, VA_CALLER, \value
    check_call \step + 1, VA_CALLER + 0x10, \value
    check_call \step + 2, VA_RUN_OFF + 0xffc, \value
.endm

// Calls VA_HOME, which calls `callee` and returns `value`, `times` times.
.macro home_calls callee, value, times=3
    ldr x9, =VA_HOME
    ldr x15, =\callee
    .rept \times
    mov x0, #0
    blr x9
    cmp x0, #\value
    b.ne fail
    .endr
.endm

.macro sync_tables
    dsb ish
    isb
.endm

    .text
    .global _start
_start:
    mov x27, #1
    mov x28, #0
    // The code, written with the MMU off.
    put_word PA_CODE_1, 0xd2800020           // mov x0, #1
    put_word PA_CODE_1 + 4, 0xd65f03c0       // ret
    put_word PA_CODE_2, 0xd2800040           // mov x0, #2
    put_word PA_CODE_2 + 4, 0xd65f03c0       // ret
    put_word PA_CALLER, 0xaa1e03ea           // mov x10, x30
    put_word PA_CALLER + 4, 0x940003ff       // bl VA_CALLEE
    put_word PA_CALLER + 8, 0xaa0a03fe       // mov x30, x10
    put_word PA_CALLER + 0xc, 0xd65f03c0     // ret
    put_word PA_CALLER + 0x10, 0xeb00001f    // cmp x0, x0
    put_word PA_CALLER + 0x14, 0x54007f60    // b.eq VA_CALLEE
    put_word PA_CALLER + 0x18, 0x14000000    // b .
    put_word PA_CALLER + 0x20, 0xd28000a1    // mov x1, #5
    put_word PA_CALLER + 0x24, 0x140003fb    // b VA_CALLEE + 0x10
    put_word PA_CALLER + 0x30, 0xaa1e03ea    // mov x10, x30
    put_word PA_CALLER + 0x34, 0x940003fb    // bl VA_CALLEE + 0x20
    put_word PA_CALLER + 0x38, 0xaa0a03fe    // mov x30, x10
    put_word PA_CALLER + 0x3c, 0xd65f03c0    // ret
    .irp code, 1, 2
    put_word PA_CODE_\code + 0x10, 0x91000020 | \code << 10  // add x0, x1, #code
    put_word PA_CODE_\code + 0x14, 0xd65f03c0  // ret
    put_word PA_CODE_\code + 0x20, 0xf9400040  // ldr x0, [x2]
    put_word PA_CODE_\code + 0x24, 0xd65f03c0  // ret
    .endr
    put_word PA_RUN_OFF + 0xffc, 0xd503201f  // nop, and on into VA_RUN_INTO
    .irp home, 1, 2
    put_word PA_HOME_\home, 0xaa1e03ea       // mov x10, x30
    put_word PA_HOME_\home + 4, 0xd63f01e0   // blr x15
    put_word PA_HOME_\home + 8, 0xd2800000 | \home << 5  // mov x0, #home
    put_word PA_HOME_\home + 0xc, 0xaa0a03fe // mov x30, x10
    put_word PA_HOME_\home + 0x10, 0xd65f03c0 // ret
    .endr
    put_word PA_CALLEES, 0xd518200b          // msr ttbr0_el1, x11
    put_word PA_CALLEES + 4, 0xd5033fdf      // isb
    put_word PA_CALLEES + 8, 0xd65f03c0      // ret
    put_word PA_CALLEES + 0x10, 0xf90001ac   // str x12, [x13]
    put_word PA_CALLEES + 0x14, 0xd5033b9f   // dsb ish
    put_word PA_CALLEES + 0x18, 0xd508872e   // tlbi vae1, x14
    put_word PA_CALLEES + 0x1c, 0xd5033b9f   // dsb ish
    put_word PA_CALLEES + 0x20, 0xd5033fdf   // isb
    put_word PA_CALLEES + 0x24, 0xd65f03c0   // ret
    put_word PA_CALLEES + 0x30, 0xd65f03c0   // ret
    put_word PA_CALLEES + 0x40, 0xaa1e03f0   // mov x16, x30
    put_word PA_CALLEES + 0x44, 0x97fffff3   // bl MOVE_HOME
    put_word PA_CALLEES + 0x48, 0xaa1003fe   // mov x30, x16
    put_word PA_CALLEES + 0x4c, 0xd65f03c0   // ret
    put_word PA_CALLEES + 0x50, 0xaa1e03f0   // mov x16, x30
    put_word PA_CALLEES + 0x54, 0x97ffffeb   // bl CHANGE_SPACE
    put_word PA_CALLEES + 0x58, 0xaa1003fe   // mov x30, x16
    put_word PA_CALLEES + 0x5c, 0xd65f03c0   // ret
    ic iallu

    zero_tables A_L1, 0x6000

    // Both map this program, the physical pages and the tables one to one, as global blocks.
    .irp table, A, B
    put \table\()_L1, 0, \table\()_L2 | VALID_TABLE
    put \table\()_L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L2, 1, \table\()_L3 | VALID_TABLE
    put \table\()_L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L3, 1, PA_CALLER | AF | INNER_SHAREABLE | PAGE
    put \table\()_L3, 3, PA_RUN_OFF | AF | INNER_SHAREABLE | PAGE
    put \table\()_L3, 6, PA_CALLEES | AF | INNER_SHAREABLE | PAGE
    .endr
    put A_L3, 5, PA_HOME_1 | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 5, PA_HOME_2 | NG | AF | INNER_SHAREABLE | PAGE
    put A_L3, 2, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    put A_L3, 4, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 2, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 4, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    use A_L1, 1
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // Each ASID reaches its own code, and again after the other one ran.
    check_calls 3, 1
    check_jump 30, VA_CALLEE, 1
    check_loop 50, VA_CALLEE, 1
    use B_L1, 2
    check_loop 51, VA_CALLEE, 2
    check_calls 6, 2
    check_jump 31, VA_CALLEE, 2
    check_jump 32, VA_CALLER, 2
    use A_L1, 1
    check_jump 33, VA_CALLER, 1
    check_calls 9, 1
    check_jump 34, VA_CALLEE, 1
    check_loop 52, VA_CALLEE, 1

    // The page that ASID 1 calls moves, and its entry is invalidated by VA and ASID; then back, invalidated by all.
    put A_L3, 2, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(1 << 48) | (VA_CALLEE >> 12)
    tlbi vae1, x0
    sync_tables
    check_call 12, VA_CALLER, 2
    check_call 13, VA_CALLER + 0x10, 2
    check_call 14, VA_RUN_OFF + 0xffc, 1
    check_jump 35, VA_CALLEE, 2
    check_loop 53, VA_CALLEE, 2
    put A_L3, 2, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    tlbi vmalle1
    sync_tables
    check_jump 36, VA_CALLEE, 1
    check_loop 54, VA_CALLEE, 1
    check_calls 15, 1

    // While ASID 2 runs, the page that ASID 1 calls moves, invalidated by VA and ASID, and then back, invalidated by
    // ASID: the loop that ran under ASID 1 last follows it each time ASID 1 comes back, as it does after a visit to
    // ASID 2 that invalidates nothing.
    use B_L1, 2
    use A_L1, 1
    check_loop 56, VA_CALLEE, 1
    use B_L1, 2
    put A_L3, 2, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(1 << 48) | (VA_CALLEE >> 12)
    tlbi vae1, x0
    sync_tables
    use A_L1, 1
    check_loop 57, VA_CALLEE, 2
    use B_L1, 2
    put A_L3, 2, PA_CODE_1 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =1 << 48
    tlbi aside1, x0
    sync_tables
    use A_L1, 1
    check_loop 58, VA_CALLEE, 1

    // A jump to another page after a write of x1, under each ASID, then with the write rewritten, on the caller's
    // page. A call to a load that faults, whose handler returns 9 to the return address: the fault must come with
    // the load's pc and the link register that the call wrote, and an instruction abort with the callee's entry
    // once its page is unmapped.
    use A_L1, 1
    check_call 40, VA_CALLER + 0x20, 6
    use B_L1, 2
    check_call 41, VA_CALLER + 0x20, 7
    ldr x9, =PA_CALLER + 0x20
    ldr w1, =0xd28000c1  // mov x1, #6
    str w1, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    check_call 42, VA_CALLER + 0x20, 8
    use A_L1, 1
    check_call 43, VA_CALLER + 0x20, 7
    ldr x2, =0x300000
    ldr x28, =VA_CALLEE + 0x20
    ldr x29, =VA_CALLER + 0x38
    check_call 44, VA_CALLER + 0x30, 9
    use B_L1, 2
    check_call 45, VA_CALLER + 0x30, 9
    put B_L3, 2, 0
    dsb ish
    ldr x0, =(2 << 48) | (VA_CALLEE >> 12)
    tlbi vae1, x0
    sync_tables
    check_call 46, VA_CALLER + 0x30, 9
    put B_L3, 2, PA_CODE_2 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(2 << 48) | (VA_CALLEE >> 12)
    tlbi vae1, x0
    sync_tables
    check_call 47, VA_CALLER + 0x30, 9
    mov x28, #0
    use A_L1, 1

    // The code that the jumps lead to is rewritten, through the one-to-one block.
    ldr x9, =PA_CODE_1
    ldr w1, =0xd2800060  // mov x0, #3
    str w1, [x9]
    dsb ish
    ic iallu
    dsb ish
    isb
    check_jump 37, VA_CALLEE, 3
    check_loop 55, VA_CALLEE, 3
    check_calls 18, 3
    use B_L1, 2
    check_calls 21, 2
    check_jump 38, VA_CALLEE, 2

    // A call from VA_HOME returns there three times under ASID 1, and then once from a callee that changes the ASID
    // to 2 before it returns, where the page holds other code.
    mov x27, #24
    .rept 3
    use A_L1, 1
    home_calls JUST_RETURN, 1
    ldr x11, =B_L1 | (2 << 48)
    home_calls CHANGE_SPACE, 2, 1
    .endr
    // The same with a callee that moves the page under ASID 1 and invalidates its entry by VA, then moved back.
    mov x27, #25
    use A_L1, 1
    .rept 3
    home_calls JUST_RETURN, 1
    ldr x12, =PA_HOME_2 | NG | AF | INNER_SHAREABLE | PAGE
    ldr x13, =A_L3 + 8 * 5
    ldr x14, =(1 << 48) | (VA_HOME >> 12)
    home_calls MOVE_HOME, 2, 1
    put A_L3, 5, PA_HOME_1 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(1 << 48) | (VA_HOME >> 12)
    tlbi vae1, x0
    sync_tables
    .endr

    // The same two calls deep: the return to VA_HOME comes after the callee's own return, from a call made before
    // the change, so it must not go where that call expected.
    mov x27, #26
    .rept 3
    use A_L1, 1
    home_calls JUST_RETURN, 1
    ldr x11, =B_L1 | (2 << 48)
    home_calls NESTED_CHANGE_SPACE, 2, 1
    .endr
    mov x27, #27
    use A_L1, 1
    .rept 3
    home_calls JUST_RETURN, 1
    ldr x12, =PA_HOME_2 | NG | AF | INNER_SHAREABLE | PAGE
    ldr x13, =A_L3 + 8 * 5
    ldr x14, =(1 << 48) | (VA_HOME >> 12)
    home_calls NESTED_MOVE_HOME, 2, 1
    put A_L3, 5, PA_HOME_1 | NG | AF | INNER_SHAREABLE | PAGE
    dsb ish
    ldr x0, =(1 << 48) | (VA_HOME >> 12)
    tlbi vae1, x0
    sync_tables
    .endr

    system_off

through_x9:
    br x9

// Calls x9 eight times, each to return x4.
loop_x9:
    mov x5, x30
    mov x3, #8
loop_x9_round:
1:  mov x0, #0
    blr x9
    cmp x0, x4
    b.ne fail
    subs x3, x3, #1
    b.ne 1b
    ret x5

    fail_with_step

// A synchronous exception at EL1 that the step expects: at the pc in x28, with the link register in x29. Returns 9
// to the link register.
el1_sync:
    cbz x28, fail
    mrs x0, elr_el1
    cmp x0, x28
    b.ne fail
    cmp x30, x29
    b.ne fail
    msr elr_el1, x30
    mov x0, #9
    eret

    .balign 2048
vectors:
    .irp slot, 0, 1, 2, 3
    .balign 128
    b fail
    .endr
    .balign 128
    b el1_sync
    .irp slot, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    b fail
    .endr

    .ltorg
