// A call whose callee runs long, for the debugger to stop while it runs and set a breakpoint where it returns to: the
// call hands its return the landing of that block, which it was chained to long before. x19 counts the calls.

    .text
    .global _start
_start:
    mov x19, #0
loop:
    bl callee
returned:
    add x19, x19, #1
    b loop

callee:
    mov x9, #0x40
1:  subs x9, x9, #1
    b.ne 1b
    ret
