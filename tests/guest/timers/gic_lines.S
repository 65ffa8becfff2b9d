// Each generic timer's line reaches the interrupt controller of the board: at EL3, each timer in turn is enabled
// with a comparator of 0, so that it fires at once, and its status is checked before it is switched off again. The
// test reads the controller's trace for the interrupt of each line. The timers of EL2 and of Secure EL2 are there
// only on a CPU that has them.
//
// When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU stops in a loop of
// WFI, and x27 holds the number of the failed step.

    .arch armv8.4-a
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ SCR_EEL2, 1 << 18
    .equ CTL_ENABLE, 1 << 0
    .equ CTL_ISTATUS, 1 << 2

// Fires the timer whose control and comparator registers are named, and checks that it says so.
.macro fire step, ctl, cval
    mov x27, #\step
    msr \cval, xzr
    mov x0, #CTL_ENABLE
    msr \ctl, x0
    isb
    mrs x0, \ctl
    tbz x0, #2, fail
    msr \ctl, xzr
    isb
.endm

    .text
    .global _start
_start:
    fire 1, cntp_ctl_el0, cntp_cval_el0
    fire 2, cntv_ctl_el0, cntv_cval_el0
    fire 3, cnthp_ctl_el2, cnthp_cval_el2
    fire 4, cntps_ctl_el1, cntps_cval_el1

    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #8, #4                         // VH
    cbz x0, 1f
    fire 5, cnthv_ctl_el2, cnthv_cval_el2
1:
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #36, #4                        // SEL2
    cbz x0, done
    // EL3 reaches the timers of Secure EL2 with Secure EL2 enabled.
    mrs x0, scr_el3
    orr x0, x0, #SCR_EEL2
    msr scr_el3, x0
    isb
    fire 6, cnthps_ctl_el2, cnthps_cval_el2
    fire 7, cnthvs_ctl_el2, cnthvs_cval_el2

done:
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
    b .

fail:
    wfi
    b fail
