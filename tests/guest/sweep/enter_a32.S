// Leaves an AArch64 EL3 for Secure SVC mode in A32 at the start of the A32 sweep, with every lower level in
// AArch32 and nothing trapped to EL3. Built with HYP, it leaves for Non-secure Hyp mode instead, with HVC enabled.
// Built with EL2_64, it keeps EL2 in AArch64 and leaves for Non-secure SVC mode under it: EL2 runs el2_setup,
// which follows this text, at the HVC #1 that the forms start with once the frame has set SVC mode up, and its
// vectors record any other exception as the A32 frame records one taken to Hyp mode. Built with EL3_TRAPS, it
// runs el3_setup, which follows this text, before it leaves for Secure SVC mode, and its own vectors record what the
// lower levels take to EL3, with 7 as the kind.

    .equ STATE, 0x413ff000                         // as the A32 frame has it
    .equ NO_EXCEPTION, 0xffffffff

    .text
    .global _start
_start:
    .ifdef HYP
    mov x0, #0x131                                 // SCR_EL3: the RES1 bits, NS and HCE; lower levels AArch32
    .else
    .ifdef EL2_64
    mov x0, #0x531                                 // SCR_EL3: the RES1 bits, NS, HCE and RW; EL1 AArch32
    .else
    mov x0, #0x30                                  // SCR_EL3: the RES1 bits; Secure, lower levels AArch32
    .endif
    .endif
    msr scr_el3, x0
    msr cptr_el3, xzr
    .ifdef EL3_TRAPS
    adr x0, vectors_el3
    msr vbar_el3, x0
    bl el3_setup
    isb
    .endif
    .ifdef EL2_64
    mov x0, #0x3c9                                 // EL2h, interrupts masked
    msr spsr_el3, x0
    adr x0, at_el2
    msr elr_el3, x0
    isb
    eret
    .endif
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

    .ifdef EL2_64
// EL1 in AArch32 with nothing trapped and the physical timer and counter open to it.
at_el2:
    adr x0, vectors_el2
    msr vbar_el2, x0
    msr hcr_el2, xzr
    ldr x0, =0x33ff                                // CPTR_EL2: its RES1 bits
    msr cptr_el2, x0
    mov x0, #3                                     // CNTHCTL_EL2: EL1PCTEN, EL1PCEN
    msr cnthctl_el2, x0
    msr hstr_el2, xzr
    isb
    mov x0, #0x1d3                                 // A32 SVC mode, interrupts masked
    msr spsr_el2, x0
    ldr x0, =0x40100000
    msr elr_el2, x0
    eret

// Notes the first exception of a form, its syndrome as the information and 6 as the kind, and returns after the
// A32 or T32 instruction that took it, as its IL says; or, for the HVC #1, sets the controls up. The form's x16 and
// x17 are the banked registers of IRQ mode, which the frame does not use.
el2_trap:
    mrs x16, esr_el2
    ldr x17, =0x4a000001                           // HVC #1 from AArch32
    cmp x16, x17
    b.ne 2f
    bl el2_setup
    isb
    eret
2:  ldr x16, =STATE
    ldr w17, [x16, #12]
    cmn w17, #1
    b.ne 1f
    mrs x17, esr_el2
    str w17, [x16, #8]
    mov w17, #6
    str w17, [x16, #12]
1:  mrs x16, esr_el2
    mrs x17, elr_el2
    add x17, x17, #2
    tbz x16, #25, 2f                               // IL: a 16-bit T32 instruction
    add x17, x17, #2
2:  msr elr_el2, x17
    eret

    .balign 2048
vectors_el2:
    .rept 16
    .balign 128
    b el2_trap
    .endr
    .ltorg
    .endif

    .ifdef EL3_TRAPS
// Notes the first exception of a form, its syndrome as the information and 7 as the kind, and returns after the A32
// or T32 instruction that took it, as its IL says.
el3_trap:
    ldr x16, =STATE
    ldr w17, [x16, #12]
    cmn w17, #1
    b.ne 1f
    mrs x17, esr_el3
    str w17, [x16, #8]
    mov w17, #7
    str w17, [x16, #12]
1:  mrs x16, esr_el3
    mrs x17, elr_el3
    add x17, x17, #2
    tbz x16, #25, 2f                               // IL: a 16-bit T32 instruction
    add x17, x17, #2
2:  msr elr_el3, x17
    eret

    .balign 2048
vectors_el3:
    .rept 16
    .balign 128
    b el3_trap
    .endr
    .ltorg
    .endif
