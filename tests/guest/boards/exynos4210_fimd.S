// Shows a 32 x 16 window of red with a blue top row on a 64 x 48 screen through the Exynos4210 display controller,
// with 32-bit pixels in memory order, then waits.

    .equ FIMD, 0x11c00000
    .equ FRAME, 0x44000000

    .text
    .global _start
_start:
    // Only the first core draws.
    mrc p15, 0, r0, c0, c0, 5
    ands r0, r0, #3
    bne idle

    // The frame: 16 lines of 32 pixels, the first line blue, the rest red.
    ldr r0, =FRAME
    ldr r1, =0x000000ff
    mov r2, #32
1:  str r1, [r0], #4
    subs r2, r2, #1
    bne 1b
    ldr r1, =0x00ff0000
    mov r2, #(32 * 15)
2:  str r1, [r0], #4
    subs r2, r2, #1
    bne 2b

    ldr r0, =FIMD
    ldr r1, =(47 << 11) | 63            // the screen: 64 x 48
    str r1, [r0, #0x18]
    ldr r1, =(16 << 11) | 8             // the window from (16, 8)
    str r1, [r0, #0x40]
    ldr r1, =(47 << 11) | 23            // to (47, 23)
    str r1, [r0, #0x44]
    ldr r1, =FRAME
    str r1, [r0, #0xa0]
    mov r1, #128                        // 128 bytes a line, nothing skipped
    str r1, [r0, #0x100]
    ldr r1, =1 | (11 << 2) | (1 << 15)  // enabled, 8:8:8 in 32 bits, words swapped
    str r1, [r0, #0x20]
    mov r1, #3                          // scan out
    str r1, [r0]
idle:
    wfi
    b idle
