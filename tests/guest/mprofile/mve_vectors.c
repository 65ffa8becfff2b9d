// The vector table of a vector-extension program: the reset handler grants access to the floating-point and
// vector unit before the C library's start-up code runs, and every fault exits.

#include <stdint.h>
#include <unistd.h>

extern void _start(void);

static void fault_handler(void) { _exit(98); }

/// CPACR: full access to coprocessors 10 and 11.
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
