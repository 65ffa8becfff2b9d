// The only process of the Linux test on the Tundra4 board: it runs once on each of the eight CPUs, then powers
// the machine off, or resets it when a CPU is missing.

#include <stdint.h>

static long sys(long n, long a, long b, long c, long d) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

#define SYS_SCHED_SETAFFINITY 122
#define SYS_GETCPU 168
#define SYS_REBOOT 142
#define REBOOT_MAGIC1 0xfee1dead
#define REBOOT_MAGIC2 672274793
#define REBOOT_POWER_OFF 0x4321fedc
#define REBOOT_RESTART 0x01234567

void _start(void) {
    int all = 1;
    for (unsigned cpu = 0; cpu < 8; cpu++) {
        uint64_t mask = 1ull << cpu;
        unsigned where = ~0u;
        all &= sys(SYS_SCHED_SETAFFINITY, 0, sizeof mask, (long)&mask, 0) == 0;
        all &= sys(SYS_GETCPU, (long)&where, 0, 0, 0) == 0 && where == cpu;
    }
    sys(SYS_REBOOT, REBOOT_MAGIC1, REBOOT_MAGIC2, all ? REBOOT_POWER_OFF : REBOOT_RESTART, 0);
    for (;;) {
    }
}
