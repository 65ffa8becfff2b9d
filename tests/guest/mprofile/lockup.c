// An undefined instruction in the HardFault handler: the fault cannot escalate any further, and the CPU locks up.

#include <stdio.h>

static void hardfault_handler(void) {
    printf("in HardFault\n");
    __asm__ volatile("udf #1");
}

static void other_handler(void) {
    for (;;) {
    }
}

extern void _start(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x20400000,
    _start,
    other_handler,
    hardfault_handler,
    other_handler,
    other_handler,
    other_handler,
    other_handler,
    0,
    0,
    0,
    other_handler,
    other_handler,
    0,
    other_handler,
    other_handler,
};

int main(void) {
    printf("before the fault\n");
    __asm__ volatile("udf #0");  // A disabled UsageFault escalates to HardFault.
    printf("not reached\n");
    return 0;
}
