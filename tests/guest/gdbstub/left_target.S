// A jump through a register, on a page of its own, that goes to a third target once it has gone to two others in
// turn: the target that it leaves then, which a breakpoint was set on meanwhile, is where it goes next. The jump
// makes each of its targets its prediction while it has had few, and keeps the one it leaves as a second prediction:
// one on a page with a breakpoint must not be taken. The program waits at `warm`, once the jump has gone to each
// target, until the debugger, which pauses it there, sets x9; a stop at a breakpoint would drop every block and
// with them the jump's predictions. The debugger sets the breakpoint on `left` meanwhile.

    .text
    .global _start
_start:
    mov x9, #0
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
    .global warm
warm:
    cbz x9, warm
    .global warm_end
warm_end:
    // The first jump to `third` may only bring it back into the jump cache, whose entries near the breakpoint's page
    // went; the second learns it from there.
    mov x0, x22
    bl jump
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
