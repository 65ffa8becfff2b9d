// Leaves an AArch64 EL3 for Secure SVC mode in A32 at the start of the A32 sweep, with every lower level in
// AArch32 and nothing trapped to EL3.

    .text
    .global _start
_start:
    mov x0, #0x30                                  // SCR_EL3: the RES1 bits; Secure, lower levels AArch32
    msr scr_el3, x0
    msr cptr_el3, xzr
    mov x0, #0x1d3                                 // A32 SVC mode, interrupts masked
    msr spsr_el3, x0
    ldr x0, =0x40100000
    msr elr_el3, x0
    isb
    eret
