// What a bare-metal test program can count on. It starts in main() on the first CPU, at the level that
// the machine gave it, with a stack, floating point on and the MMU off. Its output and main's result
// reach the test through semihosting. Programs that use only print and the checks also build for the host.

#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if __STDC_HOSTED__
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define print printf
#else
// Knows %c, %s, %d, %u and %x, with a width, a leading 0, and l, ll or z.
__attribute__((format(printf, 1, 2))) void print(const char* format, ...);
_Noreturn void exit(int status);
uintptr_t semihost(uintptr_t operation, const void* argument);

void* memcpy(void* to, const void* from, size_t size);
void* memmove(void* to, const void* from, size_t size);
void* memset(void* to, int byte, size_t size);
int memcmp(const void* a, const void* b, size_t size);

// Up to eight CPUs can enter at _start. The others each get a stack and run this, which by default sleeps.
void _start(void);
void secondary_main(unsigned cpu);
#endif

static inline void check_equal(uint64_t actual, uint64_t expected, const char* what, const char* file, int line) {
    if (actual != expected) {
        print("%s:%d: %s is 0x%llx, not 0x%llx\n", file, line, what, (unsigned long long)actual,
              (unsigned long long)expected);
        exit(1);
    }
}

#define CHECK_EQ(actual, expected) check_equal((uint64_t)(actual), (uint64_t)(expected), #actual, __FILE__, __LINE__)
#define CHECK(condition) check_equal(!!(condition), 1, #condition, __FILE__, __LINE__)
#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

#define MMIO32(address) (*(volatile uint32_t*)(uintptr_t)(address))
#define MMIO64(address) (*(volatile uint64_t*)(uintptr_t)(address))

#ifdef __aarch64__
#define STRINGIFY(name) #name
#define READ_SYSREG(name)                                            \
    ({                                                               \
        uint64_t value_;                                             \
        __asm__ volatile("mrs %0, " STRINGIFY(name) : "=r"(value_)); \
        value_;                                                      \
    })
#define WRITE_SYSREG(name, value) \
    __asm__ volatile("msr " STRINGIFY(name) ", %0; isb" ::"r"((uint64_t)(value)) : "memory")

// Starts the CPU of affinity `target` at `entry` by PSCI's CPU_ON, through HVC as the virt board's firmware takes it;
// PSCI's status.
static inline int64_t psci_cpu_on(uint64_t target, void (*entry)(void)) {
    register uint64_t x0 __asm__("x0") = 0xc4000003;  // CPU_ON, 64-bit
    register uint64_t x1 __asm__("x1") = target;
    register uint64_t x2 __asm__("x2") = (uintptr_t)entry;
    register uint64_t x3 __asm__("x3") = 0;
    __asm__ volatile("hvc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
    return (int64_t)x0;
}
#endif
