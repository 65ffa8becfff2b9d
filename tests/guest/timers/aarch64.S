// The generic timers and the cycle and event counters, in a bare-metal program on the empty board.
//
// The program starts at EL3 and checks each timer at the level that owns it: the Secure physical timer at EL3, the
// timers of Secure EL2 there where the CPU has it, the EL2 physical and (with the host extensions) virtual timers
// at EL2, and the EL1 physical and virtual timers at EL1.
// The board has no interrupt controller, so the checks poll ISTATUS. The result is a PSCI call through SMC:
// SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed
// step at FAILED_STEP.

    .equ FAILED_STEP, 0x1000
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ PSCI_CPU_OFF, 0x84000002
    // CNTx_CTL.
    .equ ENABLE, 1
    .equ IMASK, 2
    .equ ISTATUS, 4
    .equ OFFSET, 0x100000000
    // Ticks that no check waits for: some milliseconds, against the 70 seconds of OFFSET at 62.5 MHz.
    .equ LATER, 0x100000
    // Far longer than any wait for a timer set a few hundred ticks ahead needs.
    .equ POLLS, 0x4000000

.macro step n
    mov x27, #\n
.endm

// Waits for ISTATUS in the control register `reg`, or fails.
.macro wait_for_status reg
    ldr x1, =POLLS
1:  mrs x0, \reg
    tbnz x0, #2, 2f
    subs x1, x1, #1
    b.ne 1b
    b fail
2:
.endm

// Fails unless ISTATUS in `reg` is clear.
.macro expect_quiet reg
    mrs x0, \reg
    tbnz x0, #2, fail
.endm

    .text
    .global _start
_start:
    step 1
    ldr x0, =vectors
    msr vbar_el3, x0
    msr vbar_el2, x0
    msr vbar_el1, x0
    // Non-secure below EL3, AArch64 at EL2 and EL1; the Secure timer open to Secure EL1, which is not used.
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10 | 1 << 11)
    msr scr_el3, x0
    // Event counting is allowed in Secure state.
    mov x0, #(1 << 17)
    msr mdcr_el3, x0
    isb

    // The counter runs, at the frequency that CNTFRQ says.
    step 2
    mrs x0, cntfrq_el0
    cbz x0, fail
    mrs x1, cntpct_el0
    mov x2, #0x10000
3:  subs x2, x2, #1
    b.ne 3b
    mrs x3, cntpct_el0
    cmp x3, x1
    b.ls fail

    // The Secure physical timer, by its timer value.
    step 3
    mov x0, #ENABLE
    msr cntps_ctl_el1, x0
    mov x0, #200
    msr cntps_tval_el1, x0
    isb
    wait_for_status cntps_ctl_el1
    // The timer value then counts on below zero.
    mrs x0, cntps_tval_el1
    tbz w0, #31, fail
    msr cntps_ctl_el1, xzr

    // With Secure EL2, its own timers, apart from those of Non-secure EL2.
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #36, #4
    cbz x0, no_sel2
    step 14
    // Secure below EL3 with Secure EL2, AArch64. The SMC is PSCI's, so the end of the Secure EL2 part comes back
    // to EL3 as a trapped floating-point instruction, and on to sel2_done.
    ldr x0, =(1 << 8 | 1 << 10 | 1 << 18)
    msr scr_el3, x0
    ldr x0, =sel2_vectors
    msr vbar_el3, x0
    mov x0, #(1 << 10)                             // CPTR_EL3.TFP
    msr cptr_el3, x0
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_sel2
    msr elr_el3, x0
    eret

at_sel2:
    // The Secure EL2 physical timer, by its timer value; the Non-secure EL2 timer does not see it.
    step 15
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    msr cnthp_ctl_el2, xzr
    mov x0, #ENABLE
    msr cnthps_ctl_el2, x0
    mov x0, #200
    msr cnthps_tval_el2, x0
    isb
    wait_for_status cnthps_ctl_el2
    expect_quiet cnthp_ctl_el2
    mrs x0, cnthps_tval_el2
    tbz w0, #31, fail
    msr cnthps_ctl_el2, xzr
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #8, #4
    cbz x0, sel2_end

    // Its virtual timer, by its compare value, against the counter itself.
    step 16
    mrs x0, cntpct_el0
    add x0, x0, #300
    msr cnthvs_cval_el2, x0
    mov x0, #ENABLE
    msr cnthvs_ctl_el2, x0
    isb
    wait_for_status cnthvs_ctl_el2
    msr cnthvs_ctl_el2, xzr

    // With E2H the EL0 names of the timers reach those of Secure EL2, not those of Non-secure EL2.
    step 17
    mov x0, #(1 << 31)
    orr x0, x0, #(1 << 34)
    msr hcr_el2, x0
    isb
    msr cnthv_ctl_el2, xzr
    mov x0, #ENABLE
    msr cntp_ctl_el0, x0
    msr cntv_ctl_el0, x0
    isb
    mrs x0, cnthps_ctl_el2
    tbz x0, #0, fail
    mrs x0, cnthvs_ctl_el2
    tbz x0, #0, fail
    mrs x0, cnthp_ctl_el2
    tbnz x0, #0, fail
    mrs x0, cnthv_ctl_el2
    tbnz x0, #0, fail
    msr cntp_ctl_el0, xzr
    msr cntv_ctl_el0, xzr
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    isb
sel2_end:
    fmov d0, xzr

sel2_done:
    step 18
    ldr x0, =vectors
    msr vbar_el3, x0
    msr cptr_el3, xzr
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10 | 1 << 11)
    msr scr_el3, x0
    isb
no_sel2:

    // CNTVOFF moves the virtual counter of the levels below EL2 and of EL2 without E2H.
    step 4
    ldr x0, =OFFSET
    msr cntvoff_el2, x0
    isb

    // Down to EL2h with everything masked.
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    step 5
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    // EL1 may use the physical counter and timer.
    mov x0, #3
    msr cnthctl_el2, x0
    isb
    mrs x1, cntpct_el0
    mrs x2, cntvct_el0
    sub x3, x1, x2
    ldr x4, =OFFSET
    cmp x3, x4
    b.hi fail
    sub x4, x4, #0x1000
    cmp x3, x4
    b.lo fail

    // EL2's physical timer, by its compare value.
    step 6
    mrs x0, cntpct_el0
    add x0, x0, #300
    msr cnthp_cval_el2, x0
    mov x0, #ENABLE
    msr cnthp_ctl_el2, x0
    isb
    wait_for_status cnthp_ctl_el2
    msr cnthp_ctl_el2, xzr

    // EL2's virtual timer compares with the counter itself, not with the offset one.
    step 7
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #8, #4
    cbz x0, no_vhe
    mov x0, #ENABLE
    msr cnthv_ctl_el2, x0
    mov x0, #LATER
    msr cnthv_tval_el2, x0
    isb
    expect_quiet cnthv_ctl_el2
    mrs x0, cnthv_tval_el2
    sxtw x0, w0
    cmp x0, #LATER
    b.gt fail
    cmp x0, #0
    b.le fail
    mov x0, #300
    msr cnthv_tval_el2, x0
    isb
    wait_for_status cnthv_ctl_el2
    msr cnthv_ctl_el2, xzr
no_vhe:

    // Down to EL1h.
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    // The virtual timer, by its timer value, counts in virtual time.
    step 8
    mov x0, #ENABLE
    msr cntv_ctl_el0, x0
    mov x0, #LATER
    msr cntv_tval_el0, x0
    isb
    mrs x0, cntv_cval_el0
    mrs x1, cntvct_el0
    sub x0, x0, x1
    cmp x0, #LATER
    b.gt fail
    cmp x0, #0
    b.le fail
    expect_quiet cntv_ctl_el0
    mov x0, #400
    msr cntv_tval_el0, x0
    isb
    wait_for_status cntv_ctl_el0

    // Masking leaves the status as it is.
    step 9
    mov x0, #(ENABLE | IMASK)
    msr cntv_ctl_el0, x0
    isb
    wait_for_status cntv_ctl_el0
    // Disabling clears it.
    msr cntv_ctl_el0, xzr
    isb
    expect_quiet cntv_ctl_el0

    // A compare value that the offset carries past the top of the counter is never reached.
    step 10
    mov x0, #-16
    msr cntv_cval_el0, x0
    mov x0, #ENABLE
    msr cntv_ctl_el0, x0
    isb
    mov x2, #0x10000
4:  subs x2, x2, #1
    b.ne 4b
    expect_quiet cntv_ctl_el0
    msr cntv_ctl_el0, xzr

    // The physical timer, by its compare value.
    step 11
    mrs x0, cntpct_el0
    add x0, x0, #500
    msr cntp_cval_el0, x0
    mov x0, #ENABLE
    msr cntp_ctl_el0, x0
    isb
    wait_for_status cntp_ctl_el0
    msr cntp_ctl_el0, xzr

    // The cycle counter advances once enabled.
    step 12
    mov x0, #1
    msr pmcr_el0, x0
    mov x0, #(1 << 31)
    msr pmcntenset_el0, x0
    isb
    mrs x1, pmccntr_el0
    mov x2, #0x10000
5:  subs x2, x2, #1
    b.ne 5b
    mrs x3, pmccntr_el0
    cmp x3, x1
    b.ls fail

    // A software increment carries a counter out of its low 32 bits and sets its overflow flag. The counters of
    // PMUv3p5 are 64 bits wide, so only the low half is sure to read as zero.
    step 13
    msr pmevtyper0_el0, xzr
    mov x0, #0xffffffff
    msr pmevcntr0_el0, x0
    mov x0, #1
    msr pmcntenset_el0, x0
    msr pmovsclr_el0, x0
    msr pmswinc_el0, x0
    isb
    mrs x0, pmevcntr0_el0
    cbnz w0, fail
    mrs x0, pmovsclr_el0
    tbz x0, #0, fail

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

// While Secure EL2 runs: its trapped floating-point instruction, a synchronous exception from a lower level at
// offset 0x400, ends that part.
    .balign 2048
sel2_vectors:
    .rept 8
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x0, esr_el3
    lsr x0, x0, #26
    cmp x0, #0x07
    b.ne fail
    b sel2_done
    .rept 7
    .balign 128
    b fail
    .endr
