// Acquire and release: C11 atomics of each size, which the compiler makes into the exclusive load-acquire and
// store-release instructions, and each of those instructions and the plain ordered loads and stores written out.
// On A profile also the exclusives of two words, the speculation barrier and the instruction preloads. Prints what
// each gave.

#include <stdatomic.h>
#include <stdint.h>

#if __ARM_ARCH_PROFILE == 'M' || defined(__linux__)
#include <stdio.h>
#define print printf
#else
#include "guest.h"
#endif

static _Atomic uint8_t byte = 0xf0;
static _Atomic uint16_t half = 0x1234;
static _Atomic uint32_t word = 100;

static void c11_atomics(void) {
    // 0xf0 + 0x20 wraps to 0x10; 0x10 | 0x0c = 0x1c; 0x1c & 0x36 = 0x14.
    const unsigned added = atomic_fetch_add(&byte, 0x20);
    const unsigned ored = atomic_fetch_or(&byte, 0x0c);
    const unsigned anded = atomic_fetch_and(&byte, 0x36);
    print("byte %02x %02x %02x %02x\n", added, ored, anded, (unsigned)atomic_load(&byte));
    const unsigned swapped = atomic_exchange(&half, 0xbeef);
    const unsigned subtracted = atomic_fetch_sub(&half, 0x00ef);
    print("half %04x %04x %04x\n", swapped, subtracted, (unsigned)atomic_load(&half));
    uint32_t expected = 100;
    const int first = atomic_compare_exchange_strong(&word, &expected, 250);
    expected = 100;
    const int second = atomic_compare_exchange_strong(&word, &expected, 7);
    const unsigned before = atomic_fetch_sub(&word, 50);
    atomic_store(&word, atomic_load(&word) + 1);
    print("word %d %d %lu %u %lu\n", first, second, (unsigned long)expected, before, (unsigned long)atomic_load(&word));
}

static void ordered_instructions(void) {
    static volatile uint32_t memory[4];
    uint32_t b, h, w, status = 0, value;
    __asm__ volatile("stlb %1, [%0]" : : "r"(&memory[0]), "r"(0x1a2b3c4du) : "memory");
    __asm__ volatile("stlh %1, [%0]" : : "r"(&memory[1]), "r"(0x55667788u) : "memory");
    __asm__ volatile("stl %1, [%0]" : : "r"(&memory[2]), "r"(0x99aabbccu) : "memory");
    __asm__ volatile("ldab %0, [%1]" : "=r"(b) : "r"(&memory[0]) : "memory");
    __asm__ volatile("ldah %0, [%1]" : "=r"(h) : "r"(&memory[1]) : "memory");
    __asm__ volatile("lda %0, [%1]" : "=r"(w) : "r"(&memory[2]) : "memory");
    print("ordered %lx %lx %lx\n", (unsigned long)b, (unsigned long)h, (unsigned long)w);

    // Each exclusive pair: load, add one, store; the store succeeds, so its status is 0.
    uint32_t sum = 0;
    __asm__ volatile("ldaexb %0, [%1]" : "=&r"(value) : "r"(&memory[0]) : "memory");
    __asm__ volatile("stlexb %0, %1, [%2]" : "=&r"(status) : "r"(value + 1), "r"(&memory[0]) : "memory");
    sum += status;
    __asm__ volatile("ldaexh %0, [%1]" : "=&r"(value) : "r"(&memory[1]) : "memory");
    __asm__ volatile("stlexh %0, %1, [%2]" : "=&r"(status) : "r"(value + 1), "r"(&memory[1]) : "memory");
    sum += status;
    __asm__ volatile("ldaex %0, [%1]" : "=&r"(value) : "r"(&memory[2]) : "memory");
    __asm__ volatile("stlex %0, %1, [%2]" : "=&r"(status) : "r"(value + 1), "r"(&memory[2]) : "memory");
    sum += status;
    // A store-exclusive with no load-exclusive before it fails, and stores nothing.
    __asm__ volatile("clrex\n stlex %0, %1, [%2]" : "=&r"(status) : "r"(0u), "r"(&memory[2]) : "memory");
    print("exclusive %lu %lu %lx %lx %lx\n", (unsigned long)sum, (unsigned long)status, (unsigned long)memory[0],
          (unsigned long)memory[1], (unsigned long)memory[2]);
}

#if __ARM_ARCH_PROFILE != 'M'
static _Atomic uint64_t dword = 0xffffffffu;

static void a_profile_only(void) {
    // 0xffffffff + 0x100000001 carries into the high word: 0x200000000.
    const uint64_t before = atomic_fetch_add(&dword, 0x100000001ull);
    const uint64_t after = atomic_load(&dword);
    print("dword %llx %llx\n", (unsigned long long)before, (unsigned long long)after);

    static volatile uint64_t pair = 0x0123456789abcdefull;
    uint64_t loaded;
    uint32_t status;
    __asm__ volatile("ldaexd %Q0, %R0, [%1]" : "=&r"(loaded) : "r"(&pair) : "memory");
    const uint64_t stored = loaded ^ 0xffffffff00000000ull;
    __asm__ volatile("stlexd %0, %Q1, %R1, [%2]" : "=&r"(status) : "r"(stored), "r"(&pair) : "memory");
    print("pair %llx %lu %llx\n", (unsigned long long)loaded, (unsigned long)status, (unsigned long long)pair);

    // The barrier and the preloads change nothing that a program sees.
    uint32_t x = 5;
    __asm__ volatile(".arch_extension sb\n"
                     "pli [%1, #64]\n"
                     "pli [%1, %2]\n"
                     "sb\n"
                     "add %0, %0, #1\n"
                     : "+r"(x)
                     : "r"(&x), "r"(16u)
                     : "memory");
    print("barrier %lu\n", (unsigned long)x);
}
#endif

int main(void) {
    c11_atomics();
    ordered_instructions();
#if __ARM_ARCH_PROFILE != 'M'
    a_profile_only();
#endif
    return 0;
}
