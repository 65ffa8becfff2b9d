// A jump through a register, on a page of its own, that goes to a third target once it has gone to two others in
// turn: the target that it leaves then, which a breakpoint was set on meanwhile, is where it goes next. The jump
// makes each of its targets its prediction while it has had few, and keeps the one it leaves as a second prediction:
// one on a page with a breakpoint must not be taken. The debugger stops the program at `warm`, once the jump has gone
// to each target, and sets the breakpoint on `left` there.

    .text
    .global _start
_start:
    adr x20, left
    adr x21, other
    adr x22, third
    mov x0, x22
    bl jump
    mov x23, #3
1:  mov x0, x21
    bl jump
    mov x0, x20
    bl jump
    subs x23, x23, #1
    b.ne 1b
warm:
    nop
    mov x0, x22
    bl jump
    mov x0, x20
    bl jump
    mov x0, x21
    bl jump
done:
    b done

    .balign 4096
jump:
    br x0

    .balign 4096
left:
    add x1, x1, #1
    ret

    .balign 4096
other:
    add x2, x2, #1
    ret

    .balign 4096
third:
    add x3, x3, #1
    ret
