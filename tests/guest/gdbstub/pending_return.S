// A call whose callee runs long, for the debugger to stop while it runs and set a breakpoint where it returns to: the
// call hands its return the landing of that block, which it was chained to long before. The callee lies on a page of
// its own, so that the breakpoint leaves its blocks as they are, and its return is one that the landing would take.
// x19 counts the calls.

    .text
    .global _start
_start:
    mov x19, #0
loop:
    bl callee
returned:
    add x19, x19, #1
    b loop

    .balign 4096
callee:
    mov x9, #0x40
1:  subs x9, x9, #1
    b.ne 1b
    ret
