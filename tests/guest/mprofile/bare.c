// A program without the C library for boards whose memories all lie behind protection controllers: it says
// hello and exits through semihosting, with its stack in the subsystem's SRAM.

#include <stdint.h>

static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void reset(void) {
    semihost(0x04, "hello from the flash\n");            // SYS_WRITE0
    static const uint32_t exit_block[2] = {0x20026, 3};  // ADP_Stopped_ApplicationExit, status 3
    semihost(0x20, exit_block);                          // SYS_EXIT_EXTENDED
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void (*const vectors[2])(void) = {(void (*)(void))0x30008000, reset};
