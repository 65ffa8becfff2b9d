// VLDM, which is no beat-wise instruction, returned to with ECI bits that say beats are done: it runs whole and
// leaves no beats done for the vector instruction after it, which runs whole too. An SVC's handler puts the ECI
// bits into the frame, and the instruction after the SVC is the one returned to.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern void _start(void);
void any_exception(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))STACK_TOP,
    _start,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    0,
    0,
    0,
    0,
    any_exception,
};

static volatile uint32_t eci;

void exception_seen(uint32_t* frame, uint32_t ipsr) {
    if ((ipsr & 0x1ff) != 11) {
        printf("unexpected exception %lu at %08lx\n", (unsigned long)(ipsr & 0x1ff), (unsigned long)frame[6]);
        exit(99);
    }
    // ECI lives where ICI does: xPSR bits 15:12, with the IT bits clear.
    frame[7] |= eci << 12;
}

__asm__(".text\n"
        ".thumb_func\n"
        "any_exception:\n"
        "  mrs r0, msp\n"
        "  mrs r1, ipsr\n"
        "  push {r4, lr}\n"
        "  bl exception_seen\n"
        "  pop {r4, pc}\n");

static const uint32_t words[4] = {1, 2, 3, 4};

int main(void) {
    // Beat A0 of the instruction, or with 5 also of the next, is done.
    const uint32_t states[] = {1, 5};
    for (unsigned i = 0; i < sizeof states / sizeof states[0]; i++) {
        uint32_t loaded[4], vector[4];
        eci = states[i];
        __asm__ volatile("vmov.i32 q1, #0\n\t"
                         "svc 0\n\t"
                         "vldm %2, {s0-s3}\n\t"
                         "vmov.i32 q1, #7\n\t"
                         "vstrw.32 q0, [%0]\n\t"
                         "vstrw.32 q1, [%1]\n\t"
                         :
                         : "r"(loaded), "r"(vector), "r"(words)
                         : "memory", "q0", "q1");
        printf("eci %lu: loaded %lu %lu %lu %lu, then %lu %lu %lu %lu\n", (unsigned long)states[i],
               (unsigned long)loaded[0], (unsigned long)loaded[1], (unsigned long)loaded[2], (unsigned long)loaded[3],
               (unsigned long)vector[0], (unsigned long)vector[1], (unsigned long)vector[2], (unsigned long)vector[3]);
    }
    return 0;
}
