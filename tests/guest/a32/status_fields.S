// MSR writes only the status bits that the CPU implements: the others read back as zero, from the CPSR as from the
// SPSR. Bits 23 to 21 (SSBS, PAN and DIT from ARMv8.x) are none of these cores'; before ARMv6 neither are the GE bits
// nor E. The run ends with status 0 when every check passed, otherwise with the number of the failed step.

#include "exit_status.inc"

    .syntax unified
    .arm
#ifdef BEFORE_V6
    .equ ABSENT, 0x00ef0200
#else
    .equ ABSENT, 0x00e00000
#endif

    .text
    .global _start
_start:
    // The CPSR, with the mode and the masks kept.
    mov r11, #1
    mrs r0, cpsr
    ldr r1, =0x00ef0000
    orr r1, r0, r1
    msr cpsr_fsxc, r1
    mrs r2, cpsr
    ldr r3, =ABSENT
    tst r2, r3
    bne fail
    // Every field of the SPSR.
    mov r11, #2
    mvn r1, #0
    msr spsr_fsxc, r1
    mrs r2, spsr
    tst r2, r3
    bne fail
    mov r11, #3
    ldr r1, =0xf8000000
    and r2, r2, r1
    cmp r2, r1
    bne fail
    // One field at a time: the control byte, which no other write disturbs.
    mov r11, #4
    mov r1, #0
    msr spsr_fsxc, r1
    mvn r1, #0
    msr spsr_c, r1
    mrs r2, spsr
    cmp r2, #0xff
    bne fail
    mov r11, #0
fail:
    exit_with_status
    .ltorg

