// A call through a register for the debugger to stop while it runs: it goes to 24 targets in turn, four calls each,
// which uses up the moves that its chained jump makes at once, and then only to `settled`, on a page of its own, so
// that its chained jump follows that one once the call has settled there. x19 counts the calls.

    .text
    .global _start
_start:
    mov x19, #0
    adr x20, targets
    adr x21, settled
    mov x0, #0
loop:
    lsr x22, x19, #2
    add x11, x20, x22, lsl #4
    cmp x22, #24
    csel x11, x11, x21, lo
    add x19, x19, #1
call:
    blr x11
    b loop

    .balign 16
targets:
    .rept 24
    add x0, x0, #1
    ret
    .balign 16
    .endr

    .balign 4096
settled:
    add x0, x0, #2
    ret
