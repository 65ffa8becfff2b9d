// What the self-checking assembly programs that start at EL3 without the runtime share: `fp_and_sve_on`, and the
// end, `fail`, which ends the emulator through semihosting's SYS_EXIT_EXTENDED with x27 as the exit status. A
// program sets x27 to the number of each check before it, and to 0 before it goes to `fail` when every check
// passed.

    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ SYS_EXIT_EXTENDED, 0x20

/// Floating point for EL1 and below, and SVE for EL3 and below with ZCR_EL3.LEN = `length` (15: the longest that the
/// CPU has).
.macro fp_and_sve_on length=15
    mov x0, #(3 << 20)                     // CPACR_EL1.FPEN
    msr cpacr_el1, x0
    mrs x0, cptr_el3
    orr x0, x0, #(1 << 8)                  // CPTR_EL3.EZ
    msr cptr_el3, x0
    isb
    mov x0, #\length
    msr zcr_el3, x0
    isb
.endm

.macro exit_status
fail:
    adr x1, 1f
    ldr x0, =ADP_STOPPED_APPLICATION_EXIT
    str x0, [x1]
    str x27, [x1, #8]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000
    b .
    .ltorg
    .balign 16
1:  .quad 0, 0
.endm
