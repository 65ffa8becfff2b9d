// System calls on several vCPUs at once: each CPU drops to EL0, which calls EL1 many times over through the same
// code and the same vector, and EL1's vector counts the calls it sees with their syndrome and return address. Each
// CPU's count must come out whole. Built with CPUS set to the machine's CPU count; the secondaries are switched on
// through PSCI.

#include "guest.h"

enum { CALLS = 100000 };

static volatile uint64_t calls_seen[CPUS];
static volatile uint32_t finished;

// Returns the calls that the vector saw, or all ones where one of them had another syndrome or return address.
uint64_t make_calls(uint64_t calls);

__asm__(".pushsection .text.system_calls, \"ax\"\n"
        ".balign 2048\n"
        "call_vectors:\n"
        ".rept 8\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        ".balign 128\n"
        // From EL0: a call that counts, or the last, which goes back to make_calls' caller at EL1.
        "    mrs x10, esr_el1\n"
        "    mrs x11, elr_el1\n"
        "    ldr x12, =0x56000011\n"
        "    cmp x10, x12\n"
        "    b.ne 1f\n"
        "    adr x12, counted_call + 4\n"
        "    cmp x11, x12\n"
        "    b.ne 2f\n"
        "    add x20, x20, #1\n"
        "    eret\n"
        "1:  ldr x12, =0x56000012\n"
        "    cmp x10, x12\n"
        "    b.ne 2f\n"
        "    mov x0, x20\n"
        "    b 3f\n"
        "2:  mov x0, #-1\n"
        "3:  ldp x19, x20, [sp], #16\n"
        "    ldp x29, x30, [sp], #16\n"
        "    ret\n"
        ".rept 7\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        ".ltorg\n"
        "make_calls:\n"
        "    stp x29, x30, [sp, #-16]!\n"
        "    stp x19, x20, [sp, #-16]!\n"
        "    adr x1, call_vectors\n"
        "    msr vbar_el1, x1\n"
        "    mov x19, x0\n"
        "    mov x20, #0\n"
        "    mov x1, #0x3c0\n"
        "    msr spsr_el1, x1\n"
        "    adr x1, el0_calls\n"
        "    msr elr_el1, x1\n"
        "    isb\n"
        "    eret\n"
        "el0_calls:\n"
        "counted_call:\n"
        "    svc #0x11\n"
        "    subs x19, x19, #1\n"
        "    b.ne el0_calls\n"
        "    svc #0x12\n"
        "    b .\n"
        ".popsection\n");

void secondary_main(unsigned cpu) {
    calls_seen[cpu] = make_calls(CALLS);
    __atomic_fetch_add(&finished, 1, __ATOMIC_RELEASE);
}

int main(void) {
    for (uint64_t cpu = 1; cpu < CPUS; cpu++) {
        const int64_t result = psci_cpu_on(cpu, _start);
        CHECK(result == 0 || result == -4);  // on, or already on
    }
    calls_seen[0] = make_calls(CALLS);
    // On a shared thread the hint hands the thread over at once.
    while (__atomic_load_n(&finished, __ATOMIC_ACQUIRE) != CPUS - 1) {
        __asm__ volatile("yield");
    }
    for (unsigned cpu = 0; cpu < CPUS; cpu++) {
        CHECK_EQ(calls_seen[cpu], CALLS);
    }
    print("system call checks passed on %d CPUs\n", CPUS);
    return 0;
}
