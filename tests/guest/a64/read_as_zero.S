// Registers that keep nothing, as this system builds them: MDCCINT_EL1, the debug channel's interrupt enables, and
// DBGVCR32_EL2, vector catch for an AArch32 EL1. Read at EL3 into a target that holds a value, after a write of that
// value, each must give zero in place of leaving the target as it was. The run ends with status 0 when every check
// passed, otherwise with the number of the failed step.

#include "../runtime/el3_program.S"
    .equ SENTINEL, 0x5a5a12345a5a1234

.macro reads_zero step, reg
    mov x27, #\step
    ldr x1, =SENTINEL
    msr \reg, x1
    mrs x1, \reg
    cbnz x1, fail
.endm

    .text
    .global _start
_start:
    reads_zero 1, mdccint_el1
    reads_zero 2, dbgvcr32_el2
    mov x27, #0
    exit_status
