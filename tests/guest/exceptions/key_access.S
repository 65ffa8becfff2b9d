// The access checks of the pointer authentication key registers at each level, with the MMU off: below EL2 they trap
// to EL2 while HCR_EL2.APK is clear and EL2 is enabled, and below EL3 to EL3 while SCR_EL3.APK is clear, EL2's trap
// coming first; EL3 never traps them. The same code writes and reads a key at each level under each setting, so
// that its block is found again under controls that have changed since it was made.
//
// The driver at EL3 sends the probe to EL1 or EL2 by an exception return, and the probe comes back by SMC. A trap is
// noted by the level that takes it, with the syndrome of the first one, and skipped. Built with ONLY_EL1, the program
// is for a CPU without EL2 and EL3, which starts at EL1, where nothing can trap the keys. A semihosting exit ends
// the run, with status 0 when every check passed and otherwise the number of the failed step.

#include "checks.inc"
    .equ SCR, (1 << 0 | 3 << 4 | 1 << 8 | 1 << 10)  // NS, the RES1 bits, HCE, RW
    .equ SCR_SECURE, (3 << 4 | 1 << 8 | 1 << 10)
    .equ SCR_APK, 1 << 16
    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34
    .equ HCR_APK, 1 << 40
    .equ EL1H, 0x3c5
    .equ EL2H, 0x3c9
    // MSR and MRS of APIAKeyLo_EL1, with x1 and x2.
    .equ WRITE_TRAP, 0x62300822
    .equ READ_TRAP, 0x62300843

// Runs the probe at the level of `spsr` under `scr` and `hcr`: with `trap_el` 0 it must write and read the key, and
// otherwise both of its accesses trap to that level, the first with the syndrome `esr`.
.macro probe step, scr, hcr, spsr, trap_el, esr=0
    mov x27, #\step
    ldr x0, =\scr
    msr scr_el3, x0
    ldr x0, =\hcr
    msr hcr_el2, x0
    isb
    mov x21, #0
    mov x25, #0
    mov x26, #0
    ldr x0, =\spsr
    msr spsr_el3, x0
    ldr x0, =probe_entry
    msr elr_el3, x0
    ldr x28, =1f
    add x1, x27, #0x500
    mov x2, #0
    eret
1:  check x26, \trap_el
    .if \trap_el
    check x25, 2
    check x21, \esr
    cbnz x2, fail
    .else
    cbnz x25, fail
    cmp x1, x2
    b.ne fail
    .endif
.endm

    .text
    .global _start
_start:
    mov x27, #1
    .ifdef ONLY_EL1
    mrs x0, currentel
    check x0, 1 << 2
    ldr x0, =vectors_fail
    msr vbar_el1, x0
    mov x20, #0
1:  add x1, x20, #0x500
    mov x2, #0
    bl key_probe
    cmp x1, x2
    b.ne fail
    add x20, x20, #1
    cmp x20, #20
    b.ne 1b
    mov x27, #0
    b fail
    .else
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =vectors_fail
    msr vbar_el1, x0
    mov x20, #0
round:
    // EL1 traps to EL2 without HCR_EL2.APK, whatever SCR_EL3.APK says, and to EL3 without SCR_EL3.APK.
    probe 2, SCR | SCR_APK, HCR_RW | HCR_APK, EL1H, 0
    probe 3, SCR | SCR_APK, HCR_RW, EL1H, 2, WRITE_TRAP
    probe 4, SCR, HCR_RW | HCR_APK, EL1H, 3, WRITE_TRAP
    probe 5, SCR, HCR_RW, EL1H, 2, WRITE_TRAP
    // Secure EL1, where EL2 is not enabled, ignores HCR_EL2.
    probe 6, SCR_SECURE | SCR_APK, HCR_RW, EL1H, 0
    probe 7, SCR_SECURE, HCR_RW, EL1H, 3, WRITE_TRAP
    // EL2 follows SCR_EL3.APK alone, with and without a host kernel.
    probe 8, SCR | SCR_APK, HCR_RW, EL2H, 0
    probe 9, SCR, HCR_RW | HCR_APK, EL2H, 3, WRITE_TRAP
    probe 10, SCR | SCR_APK, HCR_RW | HCR_E2H | HCR_TGE, EL2H, 0
    probe 11, SCR, HCR_RW | HCR_E2H | HCR_TGE | HCR_APK, EL2H, 3, WRITE_TRAP
    // EL3 under none of them.
    mov x27, #12
    msr scr_el3, xzr
    isb
    add x1, x20, #0x600
    bl key_probe
    cmp x1, x2
    b.ne fail
    add x20, x20, #1
    cmp x20, #8
    b.ne round
    // A trapped read has its own syndrome: the write is let through by EL2's control, the read is not.
    mov x27, #13
    ldr x0, =SCR | SCR_APK
    msr scr_el3, x0
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    isb
    mov x21, #0
    mov x25, #0
    mov x0, #EL1H
    msr spsr_el3, x0
    ldr x0, =read_probe_entry
    msr elr_el3, x0
    ldr x28, =2f
    eret
2:  check x25, 1
    check x21, READ_TRAP
    mov x27, #0
    .endif

    exit_on_fail

probe_entry:
    bl key_probe
    smc #0
    b .

read_probe_entry:
    mrs x2, apiakeylo_el1
    smc #0
    b .

key_probe:
    msr apiakeylo_el1, x1
    mrs x2, apiakeylo_el1
    ret

// A trap of the keys from a lower level: noted, and skipped.
.macro trap_handler el
    cbnz x25, 1f
    mrs x21, esr_el\el
1:  add x25, x25, #1
    mov x26, #\el
    mrs x0, elr_el\el
    add x0, x0, #4
    msr elr_el\el, x0
    eret
.endm

    .balign 2048
vectors_el3:
    .rept 8
    .balign 128
    b fail
    .endr
    .balign 128
    // A lower level's SMC gives control back to the driver, any other exception is a trap.
    mrs x0, esr_el3
    lsr x0, x0, #26
    cmp x0, #0x17
    b.ne 1f
    br x28
1:  trap_handler 3
    .rept 7
    .balign 128
    b fail
    .endr

    .balign 2048
vectors_el2:
    .rept 8
    .balign 128
    b fail
    .endr
    .balign 128
    trap_handler 2
    .rept 7
    .balign 128
    b fail
    .endr

    .balign 2048
vectors_fail:
    .rept 16
    .balign 128
    b fail
    .endr

    .ltorg

    .data
    .balign 8
exit_block:
    .quad 0, 0
