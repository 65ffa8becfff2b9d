// A command written to the virt board's second flash between two loads of it, in one block: the command takes the
// flash out of its read-array mode, which changes the memory map, and the load after it reads the device's status,
// not the array that the load before it read from memory. So do loads of D and S registers after it, which go
// straight into vector registers where the page is memory, and a store of one, and a store of the result of a run of
// doubles straight from its vector register.

#include "guest.h"

enum { FLASH = 0x04000000, PATTERN = 0x11111111, PROGRAM = 0x40, READ_STATUS = 0x70, READ_ARRAY = 0xff };
// With the inexact flag set, runs of doubles test their operands' ranges, not each result.
enum { FPSR_INEXACT = 0x10 };

int main(void) {
    uint32_t before, after;
    uint64_t single, first, second, word;
    // The command in each word of a doubleword.
    static volatile uint64_t read_array = (uint64_t)READ_ARRAY << 32 | READ_ARRAY;
    // The first load puts the page in the TLB; the branch ends its block. Another command, stored from a D register
    // that a load just wrote, ends the status reads.
    __asm__ volatile("ldr w2, [%6, #8]\n"
                     "b 1f\n"
                     "1: ldr %w0, [%6]\n"
                     "str %w7, [%6]\n"
                     "ldr %w1, [%6, #4]\n"
                     "ldr d0, [%6, #8]\n"
                     "ldp d1, d2, [%6, #16]\n"
                     "ldr s3, [%6, #32]\n"
                     "ldr d4, [%8]\n"
                     "str d4, [%6]\n"
                     "fmov %2, d0\n"
                     "fmov %3, d1\n"
                     "fmov %4, d2\n"
                     "fmov %5, d3\n"
                     : "=&r"(before), "=&r"(after), "=&r"(single), "=&r"(first), "=&r"(second), "=&r"(word)
                     : "r"((uintptr_t)FLASH), "r"(READ_STATUS), "r"(&read_array)
                     : "x2", "d0", "d1", "d2", "d3", "d4", "memory");
    CHECK_EQ(*(volatile uint32_t*)(uintptr_t)(FLASH + 4), PATTERN);
    *(volatile uint32_t*)(uintptr_t)FLASH = READ_STATUS;
    CHECK_EQ(before, PATTERN);
    CHECK(after != PATTERN);
    CHECK_EQ(after, *(volatile uint32_t*)(uintptr_t)(FLASH + 4));
    const uint64_t pattern64 = (uint64_t)PATTERN << 32 | PATTERN;
    CHECK(single != pattern64);
    CHECK_EQ(single, *(volatile uint64_t*)(uintptr_t)(FLASH + 8));
    CHECK_EQ(first, *(volatile uint64_t*)(uintptr_t)(FLASH + 16));
    CHECK_EQ(second, *(volatile uint64_t*)(uintptr_t)(FLASH + 24));
    CHECK_EQ(word, *(volatile uint32_t*)(uintptr_t)(FLASH + 32));
    *(volatile uint32_t*)(uintptr_t)FLASH = READ_ARRAY;
    CHECK_EQ(*(volatile uint32_t*)(uintptr_t)(FLASH + 4), PATTERN);
    // Back in read-array mode, the same loads read the array.
    __asm__ volatile("ldr d0, [%4, #8]\n"
                     "ldp d1, d2, [%4, #16]\n"
                     "ldr s3, [%4, #32]\n"
                     "fmov %0, d0\n"
                     "fmov %1, d1\n"
                     "fmov %2, d2\n"
                     "fmov %3, d3\n"
                     : "=&r"(single), "=&r"(first), "=&r"(second), "=&r"(word)
                     : "r"((uintptr_t)FLASH)
                     : "d0", "d1", "d2", "d3", "memory");
    CHECK_EQ(single, pattern64);
    CHECK_EQ(first, pattern64);
    CHECK_EQ(second, pattern64);
    CHECK_EQ(word, PATTERN);

    // A store to the device of a double that a run of two products left in a vector register for the main line,
    // after a command to program a word: the store's low word is the data, its high word (0x70 in its low byte) the
    // command after it, which reads the status. 2.56... times 1.25 twice is 0x4010007012345678, about 4.
    static volatile uint64_t operands[2] = {0x40047b70bb2445b8, 0x3ff4000000000000};
    uint32_t status;
    __asm__ volatile("msr fpsr, %[inexact]\n"
                     "str %w[program], [%[flash], #0x40]\n"
                     "ldp d0, d1, [%[operands]]\n"
                     "fmul d2, d0, d1\n"
                     "fmul d3, d2, d1\n"
                     "str d3, [%[flash], #0x40]\n"
                     "ldr %w[status], [%[flash], #0x40]\n"
                     : [status] "=&r"(status)
                     : [flash] "r"((uintptr_t)FLASH), [program] "r"(PROGRAM), [operands] "r"(operands),
                       [inexact] "r"((uint64_t)FPSR_INEXACT)
                     : "d0", "d1", "d2", "d3", "memory");
    CHECK(status != PATTERN);
    *(volatile uint32_t*)(uintptr_t)FLASH = READ_ARRAY;
    CHECK_EQ(*(volatile uint32_t*)(uintptr_t)(FLASH + 0x40), 0x12345678);
    CHECK_EQ(*(volatile uint32_t*)(uintptr_t)(FLASH + 0x44), PATTERN);
    print("flash command checked\n");
    return 0;
}
