// EL0 makes system calls without end, and EL1's vector returns from each at once: x19 counts the calls, x20 the
// vector's runs. The vector lies on a page of its own, away from the calls.

    .text
    .global _start
_start:
    ldr x0, =vectors
    msr vbar_el1, x0
    mov x0, #(1 << 0 | 3 << 4 | 1 << 10)  // SCR_EL3: NS, the RES1 bits, RW
    msr scr_el3, x0
    mov x0, #(1 << 31)                    // HCR_EL2: RW
    msr hcr_el2, x0
    isb
    mov x0, #0x3c5
    msr spsr_el3, x0
    ldr x0, =at_el1
    msr elr_el3, x0
    eret
at_el1:
    mov x19, #0
    mov x20, #0
    msr spsr_el1, xzr
    ldr x0, =loop
    msr elr_el1, x0
    eret

loop:
    add x19, x19, #1
call:
    svc #0
    b loop

    .balign 4096
vectors:
    .rept 8
    .balign 128
    b .
    .endr
    .balign 128
vector:
    add x20, x20, #1
    eret
    .rept 7
    .balign 128
    b .
    .endr
