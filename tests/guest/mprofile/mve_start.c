// The start of a vector-extension program, linked with --wrap=_start beside vectors.c: access to the
// floating-point and vector unit is granted before the C library's start-up code, which may use it, runs.

#include <stdint.h>

extern void __real__start(void);

void __wrap__start(void) {
    *(volatile uint32_t*)0xe000ed88 |= 0xfu << 20;  // CPACR: full access to coprocessors 10 and 11
    __asm__ volatile("dsb\n\tisb");
    __real__start();
}
