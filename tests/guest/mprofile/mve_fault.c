// A gather with write-back whose third access faults: the fault handler prints the vector of addresses, which
// must still hold the addresses of before the instruction, so that its restart reads the same elements.

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <arm_mve.h>

extern void _start(void);

static uint32_t table[4] = {11, 22, 33, 44};
static uint32_t addresses[4];
static uint32_t loaded[4];

/// Unassigned on the board: an access there is a bus fault, which escalates to HardFault.
#define UNMAPPED 0x70000000u

static void fault_handler(void) {
    __asm__ volatile("vstrw.32 q1, [%0]\n\tvstrw.32 q0, [%1]" : : "r"(addresses), "r"(loaded) : "memory");
    printf("addresses %lx %lx %lx %lx\n", (unsigned long)(addresses[0] - (uint32_t)table),
           (unsigned long)(addresses[1] - (uint32_t)table), (unsigned long)addresses[2],
           (unsigned long)(addresses[3] - (uint32_t)table));
    printf("loaded %lu %lu\n", (unsigned long)loaded[0], (unsigned long)loaded[1]);
    _exit(0);
}

static void reset_handler(void) {
    *(volatile uint32_t*)0xe000ed88 |= 0xfu << 20;
    __asm__ volatile("dsb\n\tisb");
    _start();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x20400000,
    reset_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    0,
    0,
    0,
    fault_handler,
    fault_handler,
    0,
    fault_handler,
    fault_handler,
};

int main(void) {
    const uint32_t base = (uint32_t)table - 4;
    uint32_t bases[4] = {base, base + 4, UNMAPPED - 4, base + 8};
    setvbuf(stdout, NULL, _IONBF, 0);
    __asm__ volatile("vldrw.u32 q1, [%0]\n\t"
                     "vmov.i32 q0, #0\n\t"
                     "vldrw.u32 q0, [q1, #4]!\n\t"
                     :
                     : "r"(bases)
                     : "memory");
    printf("no fault\n");
    return 1;
}
