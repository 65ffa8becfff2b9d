// Stores to and loads from RAM in the second memory node, one store to the UART's data register, then the machine
// switches itself off.
    .equ UART_DATA, 0x09000000
    .equ SECOND_NODE, 0x44000000
    .text
    .global _start
_start:
    ldr     x1, =SECOND_NODE + 0x1230
    mov     x0, #100
1:  str     x0, [x1]
    ldr     x2, [x1, #8]
    subs    x0, x0, #1
    b.ne    1b
    ldr     x3, =UART_DATA
    mov     w4, #'.'
    strb    w4, [x3]
    movz    w0, #0x0008
    movk    w0, #0x8400, lsl #16        // PSCI SYSTEM_OFF
    hvc     #0
