// Leaves an AArch64 EL3 for Secure SVC mode in A32 at the start of the A32 sweep, with every lower level in
// AArch32 and nothing trapped to EL3. Built with HYP, it leaves for Non-secure Hyp mode instead, with HVC enabled.

    .text
    .global _start
_start:
    .ifdef HYP
    mov x0, #0x131                                 // SCR_EL3: the RES1 bits, NS and HCE; lower levels AArch32
    .else
    mov x0, #0x30                                  // SCR_EL3: the RES1 bits; Secure, lower levels AArch32
    .endif
    msr scr_el3, x0
    msr cptr_el3, xzr
    .ifdef HYP
    mov x0, #0x1da                                 // A32 Hyp mode, interrupts masked
    .else
    mov x0, #0x1d3                                 // A32 SVC mode, interrupts masked
    .endif
    msr spsr_el3, x0
    ldr x0, =0x40100000
    msr elr_el3, x0
    isb
    eret
