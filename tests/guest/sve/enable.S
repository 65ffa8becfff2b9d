// Turns SVE on at the current exception level and below, with the longest vector length that the CPU has.

    .arch   armv8-a+sve
    .text
    .global sve_enable
sve_enable:
    mov     x1, #15                 // ZCR_ELx.LEN: the most, which the CPU lowers to what it has
    mrs     x0, currentel
    cmp     x0, #(3 << 2)
    b.ne    1f
    mrs     x0, cptr_el3
    orr     x0, x0, #(1 << 8)       // CPTR_EL3.EZ
    msr     cptr_el3, x0
    isb
    msr     zcr_el3, x1
    mrs     x0, currentel
1:  cmp     x0, #(2 << 2)
    b.lt    2f
    mrs     x0, cptr_el2
    bic     x0, x0, #(1 << 8)       // CPTR_EL2.TZ
    msr     cptr_el2, x0
    isb
    msr     zcr_el2, x1
2:  mrs     x0, cpacr_el1
    orr     x0, x0, #(3 << 16)      // CPACR_EL1.ZEN
    msr     cpacr_el1, x0
    isb
    msr     zcr_el1, x1
    isb
    ret
