// Reports a guest panic through the pvpanic-pci function of the virt board: finds it on the bus, gives its BAR
// an address, and writes the panic event.

    .equ ECAM, 0x4010000000
    .equ PVPANIC_ID, 0x00111b36  // device and vendor
    .equ BAR, 0x10000000
    .equ PANICKED, 1

    .text
    .global _start
_start:
    ldr x0, =ECAM
    ldr w3, =PVPANIC_ID
    mov x1, #0
    mov x7, #0x100000  // 32 devices of 8 functions
1:  ldr w2, [x0, x1]
    cmp w2, w3
    b.eq 2f
    add x1, x1, #0x8000
    cmp x1, x7
    b.lo 1b
    b .
2:  add x0, x0, x1
    ldr w4, =BAR
    str w4, [x0, #0x10]
    mov w4, #2  // memory space enable
    strh w4, [x0, #4]
    ldr x5, =BAR
    mov w6, #PANICKED
    strb w6, [x5]
    b .

    .ltorg
