// Runs the rest of its command line, after the program's name, as a host command through semihosting, and ends with
// 0 when the command succeeded.

#include "guest.h"

enum { SYS_SYSTEM = 0x12, SYS_GET_CMDLINE = 0x15 };

static size_t length_of(const char* text) {
    size_t n = 0;
    while (text[n]) {
        n++;
    }
    return n;
}

int main(void) {
    char cmdline[512];
    uintptr_t cmdline_block[] = {(uintptr_t)cmdline, sizeof cmdline};
    CHECK_EQ(semihost(SYS_GET_CMDLINE, cmdline_block), 0);
    const char* command = cmdline;
    while (*command && *command != ' ') {
        command++;
    }
    CHECK(*command == ' ');
    command++;
    const uintptr_t system_block[] = {(uintptr_t)command, length_of(command)};
    return semihost(SYS_SYSTEM, system_block) == 0 ? 0 : 1;
}
