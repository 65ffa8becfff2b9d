// The semihosting calls of the ARM interface, from a bare-metal program. The test gives the path of a host file
// that the program may create as its second argument, and expects exit status 3.

#include "guest.h"

enum {
    SYS_OPEN = 0x01,
    SYS_CLOSE = 0x02,
    SYS_WRITE0 = 0x04,
    SYS_WRITE = 0x05,
    SYS_READ = 0x06,
    SYS_ISERROR = 0x08,
    SYS_ISTTY = 0x09,
    SYS_SEEK = 0x0a,
    SYS_FLEN = 0x0c,
    SYS_REMOVE = 0x0e,
    SYS_ERRNO = 0x13,
    SYS_GET_CMDLINE = 0x15,
    SYS_HEAPINFO = 0x16,
    SYS_EXIT_EXTENDED = 0x20,
    SYS_ELAPSED = 0x30,
    SYS_TICKFREQ = 0x31,
};

static size_t length_of(const char* text) {
    size_t n = 0;
    while (text[n]) {
        n++;
    }
    return n;
}

static intptr_t call(uintptr_t operation, uintptr_t a, uintptr_t b, uintptr_t c) {
    const uintptr_t block[] = {a, b, c};
    return (intptr_t)semihost(operation, block);
}

static intptr_t open_file(const char* name, uintptr_t mode) {
    return call(SYS_OPEN, (uintptr_t)name, mode, length_of(name));
}

static uint64_t l1_table[512] __attribute__((aligned(4096)));

/// Turns the MMU on at the current level with the first GiB mapped to itself, where RAM is, and nothing above.
static void map_the_first_gigabyte_only(void) {
    l1_table[0] = 0x00000000 | 1 << 10 | 3 << 8 | 1;           // AF, inner shareable, attribute 0, block
    const uint64_t tcr_low = 25 | 1 << 8 | 1 << 10 | 3 << 12;  // 39 bits, write-back walks, inner shareable
    __asm__ volatile("dsb sy" ::: "memory");
    switch (READ_SYSREG(CurrentEL) >> 2 & 3) {
    case 3:
        WRITE_SYSREG(mair_el3, 0xff);
        WRITE_SYSREG(tcr_el3, tcr_low | 2 << 16 | 1 << 23 | 1u << 31);
        WRITE_SYSREG(ttbr0_el3, (uintptr_t)l1_table);
        __asm__ volatile("tlbi alle3; dsb sy; isb" ::: "memory");
        WRITE_SYSREG(sctlr_el3, READ_SYSREG(sctlr_el3) | 1 | 1 << 2 | 1 << 12);
        break;
    case 2:
        WRITE_SYSREG(mair_el2, 0xff);
        WRITE_SYSREG(tcr_el2, tcr_low | 2 << 16 | 1 << 23 | 1u << 31);
        WRITE_SYSREG(ttbr0_el2, (uintptr_t)l1_table);
        __asm__ volatile("tlbi alle2; dsb sy; isb" ::: "memory");
        WRITE_SYSREG(sctlr_el2, READ_SYSREG(sctlr_el2) | 1 | 1 << 2 | 1 << 12);
        break;
    default:
        WRITE_SYSREG(mair_el1, 0xff);
        WRITE_SYSREG(tcr_el1, tcr_low | 1 << 23 | 2ull << 32);
        WRITE_SYSREG(ttbr0_el1, (uintptr_t)l1_table);
        __asm__ volatile("tlbi vmalle1; dsb sy; isb" ::: "memory");
        WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
        break;
    }
    __asm__ volatile("isb" ::: "memory");
}

int main(void) {
    semihost(SYS_WRITE0, "written whole\n");

    // The command line: the program's name, then the path of the scratch file.
    char cmdline[256];
    uintptr_t cmdline_block[] = {(uintptr_t)cmdline, sizeof cmdline};
    CHECK_EQ(semihost(SYS_GET_CMDLINE, cmdline_block), 0);
    CHECK_EQ(cmdline_block[1], length_of(cmdline));
    const char* path = cmdline;
    while (*path && *path != ' ') {
        path++;
    }
    CHECK(*path == ' ');
    path++;
    // Two words, whatever number of options gave them.
    for (const char* rest = path; *rest; rest++) {
        CHECK(*rest != ' ');
    }
    uintptr_t too_small[] = {(uintptr_t)cmdline, length_of(cmdline)};
    CHECK_EQ((intptr_t)semihost(SYS_GET_CMDLINE, too_small), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 7);

    // ":tt" in a write mode is the host's standard output.
    const intptr_t tt = open_file(":tt", 4);
    CHECK(tt > 0);
    CHECK_EQ(call(SYS_WRITE, tt, (uintptr_t) "to stdout\n", 10), 0);
    const uintptr_t tt_block[] = {tt};
    CHECK_EQ(semihost(SYS_CLOSE, tt_block), 0);

    // The feature file.
    const intptr_t features = open_file(":semihosting-features", 0);
    CHECK(features > 0);
    const uintptr_t features_block[] = {features};
    CHECK_EQ(semihost(SYS_FLEN, features_block), 5);
    char magic[5];
    CHECK_EQ(call(SYS_READ, features, (uintptr_t)magic, 5), 0);
    CHECK(magic[0] == 'S' && magic[3] == 'B' && magic[4] == 3);
    CHECK_EQ(semihost(SYS_CLOSE, features_block), 0);
    CHECK_EQ(open_file(":semihosting-features", 4), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 13);

    // A host file: written, measured, sought, read back and removed.
    const intptr_t file = open_file(path, 6);
    CHECK(file > 0);
    const uintptr_t file_block[] = {file};
    CHECK_EQ(semihost(SYS_ISTTY, file_block), 0);
    CHECK_EQ(call(SYS_WRITE, file, (uintptr_t) "0123456789", 10), 0);
    CHECK_EQ(semihost(SYS_FLEN, file_block), 10);
    const uintptr_t seek_block[] = {file, 4};
    CHECK_EQ(semihost(SYS_SEEK, seek_block), 0);
    // Into a buffer that is not mapped: the call fails as a whole, nothing counts as read, and errno says why.
    map_the_first_gigabyte_only();
    const uintptr_t unmapped = 0x40000000;
    CHECK_EQ(call(SYS_READ, file, unmapped, 8), 8);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 14);
    CHECK_EQ(semihost(SYS_SEEK, seek_block), 0);
    char back[8] = {0};
    // Asking for 8 bytes where 6 are left: 2 were not read.
    CHECK_EQ(call(SYS_READ, file, (uintptr_t)back, 8), 2);
    CHECK(back[0] == '4' && back[5] == '9');
    CHECK_EQ(semihost(SYS_CLOSE, file_block), 0);
    // A closed descriptor: the whole length is reported as not written.
    CHECK_EQ(call(SYS_WRITE, file, (uintptr_t) "x", 1), 1);
    const uintptr_t remove_block[] = {(uintptr_t)path, length_of(path)};
    CHECK_EQ(semihost(SYS_REMOVE, remove_block), 0);
    CHECK_EQ(open_file(path, 0), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 2);

    const intptr_t minus_one = -1, zero = 0;
    CHECK_EQ(semihost(SYS_ISERROR, &minus_one), 1);
    CHECK_EQ(semihost(SYS_ISERROR, &zero), 0);
    CHECK_EQ(semihost(SYS_TICKFREQ, 0), 1000000000);
    uint64_t before, after;
    CHECK_EQ(semihost(SYS_ELAPSED, &before), 0);
    CHECK_EQ(semihost(SYS_ELAPSED, &after), 0);
    CHECK(after > before);
    CHECK_EQ((intptr_t)semihost(SYS_ELAPSED, (const void*)unmapped), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 14);
    uintptr_t heap[4];
    const uintptr_t heap_block[] = {(uintptr_t)heap};
    CHECK_EQ(semihost(SYS_HEAPINFO, heap_block), 0);
    CHECK(heap[1] > heap[0]);

    // An operation that does not exist fails, and the program goes on.
    CHECK_EQ((intptr_t)semihost(0x99, 0), -1);
    CHECK_EQ(semihost(SYS_ERRNO, 0), 38);

    print("all checks passed\n");
    const uintptr_t exit_block[] = {0x20026, 3};
    semihost(SYS_EXIT_EXTENDED, exit_block);
    return 1;
}
