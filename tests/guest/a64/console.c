// Semihosting for the empty board, which has none: the program's output goes to a buffer in memory, which the test
// reads through the monitor once the program has turned the machine off through PSCI.

#include "guest.h"

enum { SYS_WRITEC = 0x03, SYS_EXIT_EXTENDED = 0x20 };
enum { PSCI_SYSTEM_OFF = 0x84000008 };

char console_output[1 << 16];
size_t console_size;
int console_status = -1;

static _Noreturn void system_off(void) {
    for (;;) {
        register uint64_t function __asm__("x0") = PSCI_SYSTEM_OFF;
        __asm__ volatile("smc #0" : "+r"(function)::"memory");
    }
}

uintptr_t semihost(uintptr_t operation, const void* argument) {
    if (operation == SYS_WRITEC && console_size < sizeof(console_output)) {
        console_output[console_size++] = *(const char*)argument;
    } else if (operation == SYS_EXIT_EXTENDED) {
        console_status = (int)((const uintptr_t*)argument)[1];
        system_off();
    }
    return 0;
}
