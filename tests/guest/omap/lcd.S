@ Shows a 16 x 8 picture on the OMAP310 LCD controller: a frame of 16-bit 5:6:5 pixels behind its palette,
@ the top half red and the bottom half blue, fetched through the DMA controller's LCD channel.

        .arch   armv4t
        .text
        .global _start
_start:
        ldr     sp, =0x10100000
        ldr     r4, =frame
        @ The palette's first entry names 16 bits per pixel.
        ldr     r0, =0x4000
        strh    r0, [r4]
        add     r5, r4, #0x200          @ the pixels follow the 512-byte palette
        ldr     r0, =0xf800             @ red
        mov     r6, #64
1:      strh    r0, [r5], #2
        subs    r6, r6, #1
        bne     1b
        mov     r0, #0x1f               @ blue
        mov     r6, #64
2:      strh    r0, [r5], #2
        subs    r6, r6, #1
        bne     2b

        @ Frame 1 of the LCD channel: its top and its last half-word.
        ldr     r7, =0xfffedb00         @ the DMA controller's OMAP 3.1 LCD channel registers
        mov     r0, r4, lsl #16
        mov     r0, r0, lsr #16
        strh    r0, [r7, #0x02]
        mov     r0, r4, lsr #16
        strh    r0, [r7, #0x04]
        sub     r1, r5, #2
        mov     r0, r1, lsl #16
        mov     r0, r0, lsr #16
        strh    r0, [r7, #0x06]
        mov     r0, r1, lsr #16
        strh    r0, [r7, #0x08]

        ldr     r7, =0xfffec000
        mov     r0, #15
        str     r0, [r7, #0x04]         @ 16 pixels wide
        mov     r0, #7
        str     r0, [r7, #0x08]         @ 8 rows
        mov     r0, #0x81               @ TFT, enabled
        str     r0, [r7, #0x00]
        ldr     r0, [r7, #0x10]         @ the palette was loaded
        tst     r0, #0x40
        adreq   r0, failed
        adrne   r0, ready
        bl      puts
3:      b       3b

@ Writes the string at r0 on UART1.
puts:   ldr     r2, =0xfffb0000
1:      ldrb    r1, [r0], #1
        cmp     r1, #0
        bxeq    lr
2:      ldrb    r3, [r2, #0x14]
        tst     r3, #0x20
        beq     2b
        strb    r1, [r2, #0x00]
        b       1b

ready:  .asciz  "lcd: ready\n"
failed: .asciz  "lcd: no palette\n"
        .align  2
        .ltorg
        .bss
        .align  9
frame:  .space  0x200 + 16 * 8 * 2
