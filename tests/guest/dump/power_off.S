// Waits until the word at `release` is not zero, then switches the machine off through PSCI.

    .equ PSCI_SYSTEM_OFF, 0x84000008

    .text
    .global _start
_start:
    adr x1, release
1:  ldr w2, [x1]
    cbz w2, 1b
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
2:  b 2b

    .balign 8
    .global release
release:
    .word 0
