// The vector table of a program that takes no exception: the initial stack (by default at the top of SSRAM2/3),
// the C library's start-up code, and an exit for every fault.

#include <unistd.h>

#ifndef STACK_TOP
#define STACK_TOP 0x20400000
#endif

extern void _start(void);

static void fault_handler(void) { _exit(98); }

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))STACK_TOP,
    _start,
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
