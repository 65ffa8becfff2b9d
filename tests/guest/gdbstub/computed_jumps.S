// A loop that calls through a register, for the debugger to stop while it runs. The callee is reached only through
// the call in x9 and the return address only through the callee's return, each on a page of its own, away from the
// loop that takes most of the time: a breakpoint on either is seen only if those jumps look for breakpoints
// themselves once they go where they went before. The caller's page is entered by the call, a direct jump that
// the engine chains, and within it every jump up to the call through x9 is direct and chained as well: to a block
// that goes round its own start, and from a block's side exit, taken by a conditional branch forwards. A dispatch
// loop then jumps through a register to four handlers in turn, on a page of their own: that jump leads elsewhere than
// the time before each time, and finds its blocks in the jump cache.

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
    bl dispatch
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

    .balign 4096
dispatch:
    adr x11, handlers
    mov x12, #0
next_op:
    and x13, x12, #3
    ldr x14, [x11, x13, lsl #3]
    br x14
handled:
    add x12, x12, #1
    cmp x12, #16
    b.ne next_op
    ret

    .balign 8
handlers:
    .quad handler0, handler1, handler2, handler3

    .balign 4096
handler0:
    add x0, x0, #1
    b handled
handler1:
    add x0, x0, #2
    b handled
handler2:
    add x0, x0, #3
    b handled
handler3:
    add x0, x0, #4
    b handled
