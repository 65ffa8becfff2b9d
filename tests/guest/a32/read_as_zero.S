// Registers that keep nothing, as this system builds them: vector catch and the debug channel's interrupt enables,
// the TLB lockdown and memory remap registers of the cores before ARMv7, the XScale data cache lock, the StrongARM
// read buffer and the OMAP's implementation-defined c15 space. Each read must give zero, whatever the target
// register held before and whatever was written to the register, in place of leaving the target as it was. The
// model's group is chosen by a define. The run ends with status 0 when every check passed, otherwise with the
// number of the failed step.

#include "exit_status.inc"

    .syntax unified
    .equ SENTINEL, 0x5a5a1234

// Writes the sentinel to the register, then reads it into a target that holds the sentinel: both must leave zero.
.macro reads_zero step, cp, opc1, crn, crm, opc2
    mov r11, #\step
    ldr r1, =SENTINEL
    mcr \cp, \opc1, r1, \crn, \crm, \opc2
    mrc \cp, \opc1, r1, \crn, \crm, \opc2
    cmp r1, #0
    bne fail
.endm

    .text
    .global _start
_start:
#if defined(DEBUG_V7)
    reads_zero 1, p14, 0, c0, c7, 0   // DBGVCR
    reads_zero 2, p14, 0, c0, c2, 0   // DBGDCCINT
#elif defined(PRE_V7)
    reads_zero 1, p15, 0, c10, c0, 0  // TLB lockdown
    reads_zero 2, p15, 0, c10, c1, 0
    reads_zero 3, p15, 0, c10, c2, 0  // PRRR
    reads_zero 4, p15, 0, c10, c2, 1  // NMRR
#elif defined(XSCALE)
    reads_zero 1, p15, 0, c9, c2, 0   // data cache lock
#elif defined(STRONGARM)
    reads_zero 1, p15, 0, c9, c0, 0   // read buffer
    reads_zero 2, p15, 0, c10, c0, 0  // TLB lockdown
#elif defined(OMAP)
    reads_zero 1, p15, 0, c15, c0, 0
    reads_zero 2, p15, 0, c15, c0, 5
#else
#error "no group of registers chosen"
#endif
    mov r11, #0
fail:
    exit_with_status
    .ltorg

