// A command written to the virt board's second flash between two loads of it, in one block: the command takes the
// flash out of its read-array mode, which changes the memory map, and the load after it reads the device's status,
// not the array that the load before it read from memory.

#include "guest.h"

enum { FLASH = 0x04000000, PATTERN = 0x11111111, READ_STATUS = 0x70, READ_ARRAY = 0xff };

int main(void) {
    uint32_t before, after;
    // The first load puts the page in the TLB; the branch ends its block.
    __asm__ volatile("ldr w2, [%2, #8]\n"
                     "b 1f\n"
                     "1: ldr %w0, [%2]\n"
                     "str %w3, [%2]\n"
                     "ldr %w1, [%2, #4]\n"
                     : "=&r"(before), "=&r"(after)
                     : "r"((uintptr_t)FLASH), "r"(READ_STATUS)
                     : "x2", "memory");
    CHECK_EQ(before, PATTERN);
    CHECK(after != PATTERN);
    CHECK_EQ(after, *(volatile uint32_t*)(uintptr_t)(FLASH + 4));
    *(volatile uint32_t*)(uintptr_t)FLASH = READ_ARRAY;
    CHECK_EQ(*(volatile uint32_t*)(uintptr_t)(FLASH + 4), PATTERN);
    print("flash command checked\n");
    return 0;
}
