// The stack limit of Armv8-M: every instruction that moves SP below MSPLIM takes the STKOF UsageFault before it
// writes SP or stores below the limit, whatever kind of instruction it is: an adjustment of SP by an immediate or
// a register, a move to SP, a push, and a load or store that writes SP back. Each case runs with SP 40 bytes above
// the limit, room for the fault's own frame, and the handler goes on at the case's return address. An SP that is
// written with its bottom bits set reads back with them clear. The program prints a line for each case.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)

enum { SHCSR_USGFAULTENA = 1 << 18, CFSR_STKOF = 1 << 20 };

static volatile uint32_t faults, cfsr, exception;

extern void _start(void);
void any_exception(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))STACK_TOP, _start, any_exception, any_exception, any_exception, any_exception, any_exception,
};

// Called with MSPLIM cleared, so that the handler's own stack may reach below it.
void exception_seen(uint32_t* frame, uint32_t ipsr) {
    faults++;
    exception = ipsr & 0x1ff;
    cfsr = SCB_CFSR;
    SCB_CFSR = cfsr;  // write one to clear
    if (exception != 6) {
        printf("unexpected exception %lu at %08lx\n", (unsigned long)exception, (unsigned long)frame[6]);
        exit(99);
    }
    // The cases are leaf functions: go on at their return address.
    frame[6] = frame[5] & ~1u;
}

__asm__(".text\n"
        ".thumb_func\n"
        "any_exception:\n"
        "  mrs r3, msplim\n"
        "  mov r0, #0\n"
        "  msr msplim, r0\n"
        "  mrs r0, msp\n"
        "  mrs r1, ipsr\n"
        "  push {r3, lr}\n"
        "  bl exception_seen\n"
        "  pop {r3, lr}\n"
        "  msr msplim, r3\n"
        "  bx lr\n"

        // run_case(function): calls the case with MSPLIM 40 bytes below SP; returns the SP that it left, as an
        // offset from the SP that it began with.
        ".thumb_func\n"
        "run_case:\n"
        "  push {r4, r5, r6, lr}\n"
        "  mov r4, sp\n"
        "  sub r1, r4, #40\n"
        "  msr msplim, r1\n"
        "  mov r5, r0\n"
        "  mov r0, #0\n"
        "  mov r1, #0\n"
        "  blx r5\n"
        "  mov r0, sp\n"
        "  mov r1, #0\n"
        "  msr msplim, r1\n"
        "  mov sp, r4\n"
        "  sub r0, r0, r4\n"
        "  pop {r4, r5, r6, pc}\n");

// Each case is entered with SP 40 bytes above the limit.
#define STACK_CASE(name, insns) __asm__(".text\n.thumb_func\n" #name ":\n" insns "\n  bx lr\n")
STACK_CASE(sub_sp_t16, "sub sp, #48");
STACK_CASE(sub_sp_t32, "sub.w sp, sp, #48");
STACK_CASE(subw_sp, "subw sp, sp, #48");
STACK_CASE(add_sp_register, "mvn r1, #47\n add sp, r1");
STACK_CASE(mov_sp, "sub r1, sp, #48\n mov sp, r1");
STACK_CASE(mov_sp_t32, "sub r1, sp, #48\n mov.w sp, r1");
STACK_CASE(push_many, "push {r0-r12, lr}");
STACK_CASE(stmdb_sp, "stmdb sp!, {r0-r12}");
STACK_CASE(str_pre, "str r0, [sp, #-48]!");
STACK_CASE(ldr_post, "ldr r1, [sp], #-48");
STACK_CASE(strd_pre, "strd r0, r1, [sp, #-48]!");
STACK_CASE(within_limit, "sub sp, #40");
STACK_CASE(pop_within, "sub sp, #8\n pop {r0}");
// An SP of 3 above a word boundary reads as the boundary.
STACK_CASE(odd_sp, "add r1, sp, #3\n mov sp, r1");

uint32_t run_case(void (*function)(void));
void sub_sp_t16(void), sub_sp_t32(void), subw_sp(void), add_sp_register(void), mov_sp(void), mov_sp_t32(void),
    push_many(void), stmdb_sp(void), str_pre(void), ldr_post(void), strd_pre(void), within_limit(void),
    pop_within(void), odd_sp(void);

static const struct {
    const char* name;
    void (*function)(void);
} cases[] = {
    {"sub_sp_t16", sub_sp_t16}, {"sub_sp_t32", sub_sp_t32},
    {"subw_sp", subw_sp},       {"add_sp_register", add_sp_register},
    {"mov_sp", mov_sp},         {"mov_sp_t32", mov_sp_t32},
    {"push_many", push_many},   {"stmdb_sp", stmdb_sp},
    {"str_pre", str_pre},       {"ldr_post", ldr_post},
    {"strd_pre", strd_pre},     {"within_limit", within_limit},
    {"pop_within", pop_within}, {"odd_sp", odd_sp},
};

int main(void) {
    SCB_SHCSR |= SHCSR_USGFAULTENA;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        faults = 0;
        cfsr = 0;
        const int32_t moved = (int32_t)run_case(cases[i].function);
        printf("%s: %lu faults, stkof %d, sp %+ld\n", cases[i].name, (unsigned long)faults, (cfsr & CFSR_STKOF) != 0,
               (long)moved);
    }
    return 0;
}
