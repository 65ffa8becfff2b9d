// A semihosting call that the debugger serves, made by the second CPU while the first waits with a value of its
// own in X0: the reply reaches the CPU that called, and only it.

#include "guest.h"

enum { SYS_OPEN = 0x01, SYS_WRITE = 0x05 };
enum { MARK = 0x5eed };

static volatile uint32_t second_done;
static volatile uintptr_t second_handle, second_unwritten;

void secondary_main(unsigned cpu) {
    (void)cpu;
    static const char console[] = ":tt";
    static const char text[] = "written by the second cpu\n";
    const uintptr_t open_block[] = {(uintptr_t)console, 4, sizeof(console) - 1};  // mode "w"
    second_handle = semihost(SYS_OPEN, open_block);
    const uintptr_t write_block[] = {second_handle, (uintptr_t)text, sizeof(text) - 1};
    second_unwritten = semihost(SYS_WRITE, write_block);
    __atomic_store_n(&second_done, 1, __ATOMIC_RELEASE);
}

int main(void) {
    CHECK_EQ(psci_cpu_on(1, _start), 0);
    // The wait keeps its mark in X0 throughout.
    uint64_t mark;
    __asm__ volatile("mov x0, %1\n"
                     "1: ldar w2, [%2]\n"
                     "   cbz w2, 1b\n"
                     "   mov %0, x0"
                     : "=r"(mark)
                     : "i"(MARK), "r"(&second_done)
                     : "x0", "x2", "memory");
    CHECK_EQ(mark, MARK);
    CHECK((intptr_t)second_handle >= 0);
    CHECK_EQ(second_unwritten, 0);
    return 5;
}
