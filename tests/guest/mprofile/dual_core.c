// Both CPUs of an SSE-200 board: the first gives the second its vector table and releases it from its wait; the
// second reads its own number from its CPU identity block and rings the first through a message-handling unit.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define INITSVTOR1 REG(0x50021114)
#define CPUWAIT REG(0x50021118)
#define CPUID REG(0x4001f000)
#define MHU0_CPU0INTR_STAT REG(0x40003000)
#define MHU0_CPU0INTR_SET REG(0x40003004)
#define NVIC_ISPR0 REG(0xe000e200)

extern void _start(void);

static void fault(void) {
    printf("fault\n");
    exit(99);
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x30008000,
    _start,
    fault,
    fault,
    fault,
    fault,
    fault,
    fault,
    0,
    0,
    0,
    fault,
    fault,
    0,
    fault,
    fault,
};

static volatile uint32_t second_cpu_id = 0xffffffff;
static volatile uint32_t second_cpu_done;

/// The second CPU: no C library, a stack of its own.
static void second_cpu_main(void) {
    second_cpu_id = CPUID;
    MHU0_CPU0INTR_SET = 0x5;
    second_cpu_done = 1;
    for (;;) {
        __asm__ volatile("wfi");
    }
}

__attribute__((aligned(128))) void (*const second_cpu_vectors[16])(void) = {
    (void (*)(void))0x30010000,
    second_cpu_main,
};

int main(void) {
    printf("first cpu %lu\n", (unsigned long)CPUID);
    printf("second cpu waits %lu\n", (unsigned long)(CPUWAIT >> 1) & 1);
    INITSVTOR1 = (uint32_t)second_cpu_vectors;
    CPUWAIT = 0;
    while (!second_cpu_done) {
    }
    printf("second cpu %lu\n", (unsigned long)second_cpu_id);
    printf("doorbell %lx pending %lu\n", (unsigned long)MHU0_CPU0INTR_STAT, (unsigned long)(NVIC_ISPR0 >> 6) & 1);
    return 2;
}
