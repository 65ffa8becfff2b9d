// Pointer authentication under each of its controls, the same code run again after each change: a key that
// SCTLR enables signs and authenticates, a disabled one leaves the pointer as it is and never traps, and an enabled
// one traps to EL2 while HCR_EL2.API is clear (but for EL0 under a host kernel) and else to EL3 while SCR_EL3.API
// is clear. PACGA has no enable and traps all the same.
//
// The driver at EL3 walks a table of settings, changing one control at a time, and runs `probe` at EL1 or EL0
// under each. The probe signs and authenticates a pointer with every key and form: the register forms, the hint
// forms, the combined load, call and return. A trap is logged by the level that takes it, with the syndrome and
// the address of the instruction, and skipped. Then the driver checks the probe's results and the log against the
// setting's enabled keys and trap level. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP (the
// run's number times 100, plus the check's).

#include "checks.inc"

    .equ ENIA, 1 << 31
    .equ ENIB, 1 << 30
    .equ ENDA, 1 << 27
    .equ ENDB, 1 << 13
    .equ ALL_KEYS, ENIA | ENIB | ENDA | ENDB

    // The keys in the probe's tables. GA, PACGA's, is never disabled.
    .equ IA, 1
    .equ IB, 2
    .equ DA, 4
    .equ DB, 8
    .equ GA, 16

    // Non-secure below, AArch64 at EL2, HVC allowed, RES1 bits 5:4. SCR_EL3.APK stays clear: the key registers trap
    // to EL3, which is how the levels below give control back to the driver, SMC being the PSCI firmware's.
    .equ SCR, (1 << 10) | (1 << 8) | (3 << 4) | 1
    .equ SCR_API, 1 << 17
    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34
    .equ HCR_API, (1 << 41) | (1 << 40)
    .equ HOST, HCR_RW | HCR_E2H | HCR_TGE

    .equ PAC_TRAP, 0x26000000
    .equ POINTER, 0x0000000000123450
    .equ MODIFIER, 0x77
    .equ PRESET, 0x5

// One setting: the controls, the level that the probe runs at, and what the checks expect of it.
.macro setting scr, hcr, sctlr_el1, sctlr_el2, el, keys, trap_el
    .quad \scr, \hcr, \sctlr_el1, \sctlr_el2, \el, \keys, \trap_el
.endm
    .equ SETTING_SIZE, 7 * 8

.macro fail_if cond, check
    mov x0, #\check
    b.\cond fail_check
.endm

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    ldr x0, =stack_el1
    msr sp_el1, x0
    ldr x0, =stack_el0
    msr sp_el0, x0
    // Five different keys.
    ldr x0, =0x0123456789abcdef
    msr apiakeylo_el1, x0
    add x0, x0, #1
    msr apiakeyhi_el1, x0
    add x0, x0, #1
    msr apibkeylo_el1, x0
    add x0, x0, #1
    msr apibkeyhi_el1, x0
    add x0, x0, #1
    msr apdakeylo_el1, x0
    add x0, x0, #1
    msr apdakeyhi_el1, x0
    add x0, x0, #1
    msr apdbkeylo_el1, x0
    add x0, x0, #1
    msr apdbkeyhi_el1, x0
    add x0, x0, #1
    msr apgakeylo_el1, x0
    add x0, x0, #1
    msr apgakeyhi_el1, x0
    // T0SZ 25 for both regimes: the code field is bits 54 to 39 and 63 to 56, with no top byte ignored.
    mov x0, #25
    msr tcr_el1, x0
    msr tcr_el2, x0
    msr mdcr_el2, xzr

    ldr x25, =settings
    mov x26, #1

next_setting:
    ldr x0, =settings_end
    cmp x25, x0
    b.eq passed
    ldp x0, x1, [x25]
    msr scr_el3, x0
    msr hcr_el2, x1
    ldp x0, x1, [x25, #16]
    msr sctlr_el1, x0
    msr sctlr_el2, x1
    isb
    ldr x22, =trap_log
    ldr x0, [x25, #32]
    cmp x0, #1
    mov x0, #0x3c5
    mov x1, #0x3c0
    csel x0, x0, x1, eq
    msr spsr_el3, x0
    ldr x0, =probe
    msr elr_el3, x0
    adr x28, probed
    eret

// Back from the probe through the SMC that the level below made.
probed:
    // The pairs of a sign and an authentication: a key that signs gives another pointer, which authenticates.
    ldr x20, =pairs
    ldr x19, =results
    ldr x5, [x25, #40]
    ldr x6, [x25, #48]
1:  ldr x7, [x20], #8
    cbz x7, 3f
    ldp x8, x9, [x19], #16
    ldr x1, =POINTER
    cmp x9, x1
    fail_if ne, 1
    tst x7, x5
    ccmp x6, #0, #0, ne
    b.eq 2f
    // Disabled or trapped: the pointer is left as it is.
    cmp x8, x1
    fail_if ne, 2
    b 1b
2:  cmp x8, x1
    fail_if eq, 3
    b 1b

3:  ldr x19, =combined
    // LDRAA loads the word through its pointer, unless it trapped.
    ldr x8, [x19]
    ldr x1, =loaded
    ldr x1, [x1]
    tst x5, #DA
    ccmp x6, #0, #4, ne
    mov x9, #PRESET
    csel x1, x1, x9, eq
    cmp x8, x1
    fail_if ne, 4
    // BLRAAZ and RETAA reach their targets, unless they trapped.
    tst x5, #IA
    ccmp x6, #0, #4, ne
    mov x1, #1
    mov x9, #2
    csel x1, x1, x9, eq
    ldp x8, x9, [x19, #8]
    cmp x8, x1
    fail_if ne, 5
    cmp x9, x1
    fail_if ne, 6
    // PACGA gives a code in the top half, unless it trapped.
    ldr x8, [x19, #24]
    cbnz x6, 5f
    tst x8, #0xffffffff
    fail_if ne, 7
    cmp x8, #PRESET
    fail_if eq, 8
    b 6f
5:  cmp x8, #PRESET
    fail_if ne, 9

    // Each instruction of an enabled key, and PACGA, trapped in turn where the setting traps, and no other.
6:  ldr x20, =trap_points
    ldr x19, =trap_log
    orr x5, x5, #GA
    lsl x9, x6, #56
    ldr x10, =PAC_TRAP
    orr x9, x9, x10
7:  ldp x7, x8, [x20], #16
    cbz x7, 8f
    tst x8, x5
    ccmp x6, #0, #4, ne
    b.eq 7b
    ldp x10, x11, [x19], #16
    cmp x10, x9
    fail_if ne, 10
    cmp x11, x7
    fail_if ne, 11
    b 7b
8:  cmp x19, x22
    fail_if ne, 12

    add x25, x25, #SETTING_SIZE
    add x26, x26, #1
    b next_setting

passed:
    system_off

fail_check:
    mov x1, #100
    madd x27, x26, x1, x0
    fail_with_step

// The code under test, at EL1 or EL0. Every instruction that may trap has a label in trap_points.
.macro sign_pair pac, aut, key
    mov x3, x1
tp_\pac: \pac x3, x2
    mov x4, x3
tp_\aut: \aut x4, x2
    stp x3, x4, [x19], #16
.endm

.macro hint_pair pac, aut
    mov x30, x1
tp_\pac: \pac
    mov x3, x30
tp_\aut: \aut
    stp x3, x30, [x19], #16
.endm

probe:
    ldr x19, =results
    ldr x1, =POINTER
    mov x2, #MODIFIER
    sign_pair pacia, autia
    sign_pair pacib, autib
    sign_pair pacda, autda
    sign_pair pacdb, autdb
    hint_pair paciasp, autiasp
    hint_pair pacibsp, autibsp
    hint_pair paciaz, autiaz
    mov x17, x1
    mov x16, x2
tp_pacia1716: pacia1716
    mov x3, x17
tp_autia1716: autia1716
    stp x3, x17, [x19], #16

    ldr x19, =combined
    mov x8, #PRESET
    ldr x5, =loaded
tp_pacdza: pacdza x5
tp_ldraa: ldraa x8, [x5]
    str x8, [x19]
    mov x8, #2
    ldr x7, =call_target
tp_paciza: paciza x7
tp_blraaz: blraaz x7
    str x8, [x19, #8]
    mov x8, #2
    adr x30, 1f
tp_paciasp_ret: paciasp
tp_retaa: retaa
    b 2f
1:  mov x8, #1
2:  str x8, [x19, #16]
    mov x8, #PRESET
tp_pacga: pacga x8, x1, x2
    str x8, [x19, #24]
    svc #0

call_target:
    mov x8, #1
    ret

// A PAC trap is logged with the level that took it and skipped. The SVC that ends the probe goes on up to EL3
// through reads of a key register, which trap.
.macro trap_handler el
    mrs x21, esr_el\el
    lsr x23, x21, #26
    cmp x23, #0x09
    b.ne 1f
    mov x23, #\el
    orr x21, x21, x23, lsl #56
    mrs x23, elr_el\el
    stp x21, x23, [x22], #16
    add x23, x23, #4
    msr elr_el\el, x23
    eret
1:
.endm

.macro vector_table handler
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 4 || \slot == 8
    b \handler
    .else
    mov x27, #(\slot + 90)
    b fail
    .endif
    .endr
.endm

el3_sync:
    trap_handler 3
    cmp x23, #0x18
    b.ne 1f
    br x28
1:  mov x27, #98
    b fail

el2_sync:
    trap_handler 2
    cmp x23, #0x15
    ccmp x23, #0x18, #4, ne
    b.ne 1f
    mrs x21, apiakeylo_el1
1:  mov x27, #97
    b fail

el1_sync:
    mrs x21, esr_el1
    lsr x23, x21, #26
    cmp x23, #0x15
    b.ne 1f
    mrs x21, apiakeylo_el1
1:  mov x27, #96
    b fail

    .balign 2048
vectors_el3:
    vector_table el3_sync

    .balign 2048
vectors_el2:
    vector_table el2_sync

    .balign 2048
vectors_el1:
    vector_table el1_sync

    .ltorg

    .data
    .balign 8
// Within a level each control changes on its own between two runs, so that the probe's code was translated under
// the setting before.
settings:
    setting SCR | SCR_API, HCR_RW | HCR_API, ALL_KEYS, 0, 1, IA | IB | DA | DB, 0
    setting SCR | SCR_API, HCR_RW | HCR_API, ENIA, 0, 1, IA, 0
    setting SCR | SCR_API, HCR_RW | HCR_API, ENIB | ENDB, 0, 1, IB | DB, 0
    setting SCR | SCR_API, HCR_RW, ENIB | ENDB, 0, 1, IB | DB, 2
    setting SCR | SCR_API, HCR_RW, ENIA | ENDA, 0, 1, IA | DA, 2
    setting SCR | SCR_API, HCR_RW, ALL_KEYS, 0, 1, IA | IB | DA | DB, 2
    setting SCR, HCR_RW, ALL_KEYS, 0, 1, IA | IB | DA | DB, 2
    setting SCR, HCR_RW | HCR_API, ALL_KEYS, 0, 1, IA | IB | DA | DB, 3
    setting SCR | SCR_API, HCR_RW | HCR_API, ALL_KEYS, 0, 1, IA | IB | DA | DB, 0
    setting SCR | SCR_API, HCR_RW | HCR_API, 0, 0, 1, 0, 0
    setting SCR | SCR_API, HCR_RW, 0, 0, 1, 0, 2
    setting SCR, HCR_RW, 0, 0, 1, 0, 2
    // EL0 under EL1, whose HCR_EL2.API traps it to EL2.
    setting SCR | SCR_API, HCR_RW, ALL_KEYS, 0, 0, IA | IB | DA | DB, 2
    setting SCR | SCR_API, HCR_RW | HCR_API, ALL_KEYS, 0, 0, IA | IB | DA | DB, 0
    // EL0 under a host kernel: SCTLR_EL2 governs, and HCR_EL2.API does not trap.
    setting SCR | SCR_API, HOST, 0, ENIA | ENDB, 0, IA | DB, 0
    setting SCR, HOST, 0, ENIA | ENDB, 0, IA | DB, 3
    setting SCR, HOST, 0, ALL_KEYS, 0, IA | IB | DA | DB, 3
settings_end:

// The sign and authentication pairs in the order of the results, by key.
pairs:
    .quad IA, IB, DA, DB, IA, IB, IA, IA, 0

// The instructions that may trap, in the order that they run, with their keys.
trap_points:
    .quad tp_pacia, IA, tp_autia, IA, tp_pacib, IB, tp_autib, IB
    .quad tp_pacda, DA, tp_autda, DA, tp_pacdb, DB, tp_autdb, DB
    .quad tp_paciasp, IA, tp_autiasp, IA, tp_pacibsp, IB, tp_autibsp, IB
    .quad tp_paciaz, IA, tp_autiaz, IA, tp_pacia1716, IA, tp_autia1716, IA
    .quad tp_pacdza, DA, tp_ldraa, DA, tp_paciza, IA, tp_blraaz, IA
    .quad tp_paciasp_ret, IA, tp_retaa, IA, tp_pacga, GA
    .quad 0, 0

loaded:
    .quad 0x1122334455667788
    .balign 16
results:
    .skip 8 * 16
combined:
    .skip 4 * 8
trap_log:
    .skip 32 * 16

    .balign 16
    .skip 1024
stack_el1:
    .skip 1024
stack_el0:
