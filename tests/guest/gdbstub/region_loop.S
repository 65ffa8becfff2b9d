// A loop that runs on into another, which goes round for ever counting in x0: translated again as a region, the first
// loop's region takes the second in, whose way round is then a jump to a head within the region. The debugger stops
// the machine while that loop runs, and sets a breakpoint within it.

    .text
    .global _start
_start:
    mov x0, #0
    mov x1, #1000
warm:
    subs x1, x1, #1
    b.ne warm
spin:
    add x0, x0, #1
spin_point:
    add x2, x0, #3
    b spin
spin_end:
