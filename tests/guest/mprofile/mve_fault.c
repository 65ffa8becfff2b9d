// A gather with write-back whose third access faults: the exit from the fault prints the vector of addresses,
// which must still hold the addresses of before the instruction, so that its restart reads the same elements.

#include <stdint.h>
#include <stdio.h>

static uint32_t table[4] = {11, 22, 33, 44};
static uint32_t addresses[4];
static uint32_t loaded[4];

/// In the vendor part of the system region, where nothing is mapped: an access is a bus fault, which escalates
/// to HardFault.
#define UNMAPPED 0xf0000000u

extern void __real__exit(int status);

/// Linked with --wrap=_exit: the fault handler's exit, which comes straight from the fault, first reports the
/// vector registers.
void __wrap__exit(int status) {
    if (status == 98) {
        __asm__ volatile("vstrw.32 q1, [%0]\n\tvstrw.32 q0, [%1]" : : "r"(addresses), "r"(loaded) : "memory");
        printf("addresses %lx %lx %lx %lx\n", (unsigned long)(addresses[0] - (uint32_t)table),
               (unsigned long)(addresses[1] - (uint32_t)table), (unsigned long)addresses[2],
               (unsigned long)(addresses[3] - (uint32_t)table));
        printf("loaded %lu %lu\n", (unsigned long)loaded[0], (unsigned long)loaded[1]);
        status = 0;
    }
    __real__exit(status);
}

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
