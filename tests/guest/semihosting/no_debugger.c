// A semihosting call that the configuration sends to a debugger, with none attached: it fails at once with EIO.
// The test expects exit status 3.

#include "guest.h"

enum {
    SYS_OPEN = 0x01,
    SYS_ERRNO = 0x13,
    SYS_EXIT_EXTENDED = 0x20,
};

int main(void) {
    static const char name[] = "missing.txt";
    const uintptr_t open_block[] = {(uintptr_t)name, 0, sizeof name - 1};
    CHECK_EQ((intptr_t)semihost(SYS_OPEN, open_block), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 5);
    const uintptr_t exit_block[] = {0x20026, 3};
    semihost(SYS_EXIT_EXTENDED, exit_block);
    return 1;
}
