// What HardFault reports of the cause that reached it, with no debug monitor enabled: a BKPT is a debug event
// (HFSR.DEBUGEVT, with DFSR.BKPT), an undefined instruction while UsageFault is disabled a forced fault
// (HFSR.FORCED). The program prints the status registers that each case left, then clears them.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define SCB_HFSR REG(0xe000ed2c)
#define SCB_DFSR REG(0xe000ed30)
#define SCB_CFSR REG(0xe000ed28)

static volatile uint32_t exception, hfsr, dfsr;

extern void _start(void);
void any_exception(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x20400000, _start, any_exception, any_exception, any_exception, any_exception, any_exception,
};

void exception_seen(uint32_t* frame, uint32_t ipsr) {
    exception = ipsr & 0x1ff;
    hfsr = SCB_HFSR;
    dfsr = SCB_DFSR;
    SCB_HFSR = hfsr;
    SCB_DFSR = dfsr;
    SCB_CFSR = SCB_CFSR;
    if (exception != 3) {
        printf("unexpected exception %lu at %08lx\n", (unsigned long)exception, (unsigned long)frame[6]);
        exit(99);
    }
    // Both cases are 16-bit instructions.
    frame[6] += 2;
}

// The handler finds the frame on the main stack and returns through EXC_RETURN, which stays in lr.
__attribute__((naked)) void any_exception(void) { __asm__("mrs r0, msp\n  mrs r1, ipsr\n  b exception_seen\n"); }

int main(void) {
    __asm__ volatile("bkpt 1" ::: "memory");
    printf("bkpt: exception %lu, hfsr %08lx, dfsr %lx\n", (unsigned long)exception, (unsigned long)hfsr,
           (unsigned long)dfsr);
    __asm__ volatile("udf 0" ::: "memory");
    printf("udf: exception %lu, hfsr %08lx, dfsr %lx\n", (unsigned long)exception, (unsigned long)hfsr,
           (unsigned long)dfsr);
    return 0;
}
