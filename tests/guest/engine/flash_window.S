// Loads through one base register share the lookup of their page in the TLB while nothing between them may change
// what the page holds: a store at a register offset between them that reaches a device may do so. Here the device is
// the virt board's second flash, whose reads come from its contents in read-array mode; a Read Status command written
// between two loads of it makes the second load read the status register instead, and a Read Array command after
// gives the contents back: whether the flash's page is the window's only one, or another page's accesses go on past
// the command as well.
//
// The program is the virt board's kernel. It ends through a semihosting exit whose status is 0 when the checks passed,
// and otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ FLASH1, 0x04000000
    .equ READ_STATUS, 0x70
    .equ READ_ARRAY, 0xff
    .equ STATUS_READY, 0x80
    .equ ROUNDS, 1000

    .text
    .global _start
_start:
    ldr x0, =FLASH1
    mov x2, #0
    mov w1, #READ_STATUS
    mov w6, #READ_ARRAY
    mov x7, #ROUNDS
    adr x9, words

round:
    // In read-array mode, the word at 0 as it lies in the flash; then the status after the command.
    mov x27, #1
    ldr w4, [x0, #4]
    str w1, [x0, x2]
    ldr w3, [x0]
    and w5, w3, #0xff
    cmp w5, #STATUS_READY
    b.ne fail
    // Back in read-array mode, the contents again.
    mov x27, #2
    str w6, [x0, x2]
    ldr w8, [x0, #4]
    cmp w8, w4
    b.ne fail
    subs x7, x7, #1
    b.ne round

    // The same with a page of RAM looked up after the flash's, whose accesses go on past the command too, in a block
    // of its own, where no command before has left the window's addends zero.
    mov x7, #ROUNDS
second_round:
    mov x27, #3
    ldr w4, [x0, #4]
    ldr x10, [x9]
    str w1, [x0, x2]
    ldr w3, [x0]
    ldr x11, [x9, #8]
    and w5, w3, #0xff
    cmp w5, #STATUS_READY
    b.ne fail
    mov x27, #4
    add x10, x10, x11
    cmp x10, #3
    b.ne fail
    str w6, [x0, x2]
    subs x7, x7, #1
    b.ne second_round

    mov x27, #0
fail:
    adr x1, exit_block
    str x27, [x1, #8]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000

    .data
    .balign 8
exit_block:
    .quad ADP_STOPPED_APPLICATION_EXIT
    .quad 0
words:
    .quad 1, 2
