// A CPU whose timer fired is switched off and on again through PSCI, on the virt board at EL1: CPU 1 fires its
// virtual timer and switches itself off with the timer still firing; CPU 0 waits until it is off, switches it on
// again, waits until it runs, and ends the emulator. The test reads in the interrupt controller's trace that the
// timer's line went down with the reset of CPU 1.

    .equ PSCI_CPU_OFF, 0x84000002
    .equ PSCI_CPU_ON, 0xc4000003
    .equ PSCI_AFFINITY_INFO, 0xc4000004
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ AFFINITY_OFF, 1

    .text
    .global _start
_start:
    mrs x0, mpidr_el1
    and x0, x0, #0xff
    cbnz x0, park
    mov x1, #1
    adr x2, fire_and_stop
    bl cpu_on
1:  ldr x0, =PSCI_AFFINITY_INFO
    mov x1, #1
    mov x2, #0
    hvc #0
    cmp x0, #AFFINITY_OFF
    b.ne 1b
    mov x1, #1
    adr x2, run
    bl cpu_on
    adr x1, running
2:  ldr x0, [x1]
    cbz x0, 2b
    ldr x0, =PSCI_SYSTEM_OFF
    hvc #0
park:
    wfi
    b park

// CPU_ON of the CPU x1 at x2.
cpu_on:
    ldr x0, =PSCI_CPU_ON
    mov x3, #0
    hvc #0
    ret

fire_and_stop:
    msr cntv_cval_el0, xzr
    mov x0, #1
    msr cntv_ctl_el0, x0
    isb
    ldr x0, =PSCI_CPU_OFF
    hvc #0
    b .

run:
    adr x1, running
    mov x0, #1
    str x0, [x1]
3:  wfi
    b 3b

    .data
    .balign 8
running:
    .quad 0
