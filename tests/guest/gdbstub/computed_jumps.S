// A loop that calls through a register, for the debugger to stop while it runs. The callee is reached only through
// the call in x9 and the return address only through the callee's return, each on a page of its own, away from the
// loop that takes most of the time: a breakpoint on either is seen only if those jumps look for breakpoints
// themselves once they go where they went before. The caller's page is entered by the call, a direct jump that
// the engine chains, and within it every jump up to the call through x9 is direct and chained as well: to a block
// that goes round its own start, and from a block's side exit, taken by a conditional branch forwards.

    .text
    .global _start
_start:
    adr x9, callee
    mov x0, #0
loop:
    mov x1, #512
1:  subs x1, x1, #1
    b.ne 1b
    bl caller
    b loop

    .balign 4096
caller:
    mov x10, x30
    mov x2, #4
spin:
    subs x2, x2, #1
spin_test:
    b.ne spin
    cbz x2, call_callee
    nop
call_callee:
    blr x9
returned:
    mov x30, x10
    ret

    .balign 4096
callee:
    add x0, x0, #1
    ret
