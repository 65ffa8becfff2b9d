// Reads and writes whose lengths reach far past the guest's memory, and names whose lengths reach far before it. The
// test runs it with an empty standard input and a standard output that takes everything, watches zova's memory, and
// expects exit status 3.

#include "guest.h"

enum {
    SYS_OPEN = 0x01,
    SYS_WRITE = 0x05,
    SYS_READ = 0x06,
    SYS_REMOVE = 0x0e,
    SYS_ERRNO = 0x13,
    SYS_EXIT_EXTENDED = 0x20,
};

static intptr_t call(uintptr_t operation, uintptr_t a, uintptr_t b, uintptr_t c) {
    const uintptr_t block[] = {a, b, c};
    return (intptr_t)semihost(operation, block);
}

static char buffer[16];
static const char name_end[] = "";

int main(void) {
    const uintptr_t longest = 0x7fffffff;
    const intptr_t in = call(SYS_OPEN, (uintptr_t) ":tt", 0, 3);
    const intptr_t out = call(SYS_OPEN, (uintptr_t) ":tt", 4, 3);
    CHECK(in > 0 && out > 0);
    // At the end of the input: nothing is read, and all of the length is left.
    CHECK_EQ(call(SYS_READ, in, (uintptr_t)buffer, longest), longest);
    // What memory there is from the buffer on is written, and the rest, past the end of RAM, is left.
    const intptr_t left = call(SYS_WRITE, out, (uintptr_t)buffer, longest);
    CHECK(left > 0 && (uintptr_t)left < longest);
    // A name of the longest length whose last byte, its NUL, is in RAM and whose start lies far before any memory:
    // the call fails as a fault.
    const uintptr_t name_length = longest - 1;
    CHECK_EQ(call(SYS_OPEN, (uintptr_t)name_end - name_length, 0, name_length), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 14);
    CHECK_EQ(call(SYS_REMOVE, (uintptr_t)name_end - name_length, name_length, 0), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 14);
    const uintptr_t exit_block[] = {0x20026, 3};
    semihost(SYS_EXIT_EXTENDED, exit_block);
    return 1;
}
