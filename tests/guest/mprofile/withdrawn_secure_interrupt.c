// Secure code interrupted by an interrupt that targets Non-secure state stacks its callee-saved registers too, and
// here those stores withdraw the interrupt: the Secure main stack points into the interrupt controller, so that r4
// lands on the first clear-pending word. Nothing is left to take; the program goes on where it was.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define SAU_CTRL REG(0xe000edd0)
#define SAU_RNR REG(0xe000edd8)
#define SAU_RBAR REG(0xe000eddc)
#define SAU_RLAR REG(0xe000ede0)
#define ITNS0 REG(0xe000e380)
#define VTOR_NS REG(0xe002ed08)
#define MPC0_BLK_IDX REG(0x58007018)
#define MPC0_BLK_LUT REG(0x5800701c)

/// Non-secure memory, where the Non-secure vector table goes.
#define NS_TABLE ((volatile uint32_t*)0x00200000u)
/// Line 31: no device of the board drives it.
#define LINE 31

extern void _start(void);

static void fault(void) {
    printf("fault\n");
    exit(99);
}

/// HardFault and the configurable faults; the program has nothing else to take.
__attribute__((section(".vectors"), used)) void (*const vectors[8])(void) = {
    (void (*)(void))0x30008000, _start, fault, fault, fault, fault, fault, fault,
};

int main(void) {
    // The first KiB of the upper half of ssram-0 is Non-secure, for the SAU and for the block table of the memory
    // protection controller (one bit a KiB).
    SAU_RNR = 0;
    SAU_RBAR = (uint32_t)NS_TABLE;
    SAU_RLAR = ((uint32_t)NS_TABLE + 0x3e0) | 1;
    SAU_CTRL = 1;
    MPC0_BLK_IDX = 64;
    MPC0_BLK_LUT = 1;
    // A Non-secure handler that must not run: the table's entry is a Non-secure address with nothing there.
    NS_TABLE[16 + LINE] = 0x00201001;
    VTOR_NS = (uint32_t)NS_TABLE;
    ITNS0 = 1u << LINE;

    // The basic frame goes to 0xe000e2a0 up, past the implemented lines; the callee frame below it puts its
    // signature at 0xe000e278, which is no register, and r4 on the first clear-pending word.
    __asm__ volatile("  cpsid i\n"
                     "  mov r6, sp\n"
                     "  mov r0, #0x80000000\n"
                     "  ldr r1, =0xe000e280\n"  // clear-pending
                     "  str r0, [r1]\n"
                     "  ldr r1, =0xe000e100\n"  // set-enable
                     "  str r0, [r1]\n"
                     "  ldr r1, =0xe000e200\n"  // set-pending
                     "  str r0, [r1]\n"
                     "  ldr r5, =0xe000e2c0\n"
                     "  mov sp, r5\n"
                     "  mvn r4, #0\n"
                     "  cpsie i\n"
                     "  nop\n"
                     "  nop\n"
                     "  mov sp, r6\n" ::
                         : "r0", "r1", "r4", "r5", "r6", "memory");
    printf("still secure, line pending %lu\n", (unsigned long)(REG(0xe000e200) >> LINE & 1));
    return 0;
}
