// A loop whose first block ends with a B to another page, whose code comes back by a jump to a register: the block
// runs on into that page. x19 counts the rounds at the loop's first instruction, x20 on the other page, and x21 holds
// x20 and three, so that where the debugger stops, the registers tell which instructions have run.

    .text
    .global _start
_start:
    mov x19, #0
    mov x20, #0
    adr x22, loop
loop:
    add x19, x19, #1
branch:
    b other

    .balign 4096
other:
    add x20, x20, #1
other_add:
    add x21, x20, #3
    cmp x21, x20
    b.eq 1f
    br x22
1:  b .
