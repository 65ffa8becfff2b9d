// The boot core of a BCM2836 that does nothing at all, so that the other three stay in the boot loader's
// stub and wait for their mailbox.
    .arm
    .global _start
_start:
1:  wfi
    b       1b
