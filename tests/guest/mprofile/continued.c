// An exception return whose xPSR holds ICI bits, as when the exception interrupted a load or store multiple part
// way: the LDM, STM, PUSH or POP that the return goes back to starts again from its first register and completes,
// where any other instruction takes the INVSTATE UsageFault; and BKPT takes its own exception (a HardFault, with no
// debug monitor enabled), whatever the ICI bits. An SVC's handler puts the ICI bits into the frame, and the
// instruction after the SVC is the one returned to. The program prints a line for each case.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)
#define SCB_HFSR REG(0xe000ed2c)

enum { SHCSR_USGFAULTENA = 1 << 18, CFSR_INVSTATE = 1 << 17 };
// ICI of a multiple that had done its first register, r1: xPSR bits 15:12 hold its number.
enum { XPSR_ICI_R1 = 1 << 12 };

static volatile uint32_t exception, cfsr;

extern void _start(void);
void any_exception(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x20400000,
    _start,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    0,
    0,
    0,
    0,
    any_exception,
};

void exception_seen(uint32_t* frame, uint32_t ipsr) {
    exception = ipsr & 0x1ff;
    if (exception == 11) {
        frame[7] |= XPSR_ICI_R1;
        return;
    }
    cfsr = SCB_CFSR;
    SCB_CFSR = cfsr;
    SCB_HFSR = SCB_HFSR;
    if (exception != 3 && exception != 6) {
        printf("unexpected exception %lu at %08lx\n", (unsigned long)exception, (unsigned long)frame[6]);
        exit(99);
    }
    // Past the instruction that faulted, with no ICI bits left; the cases are leaf functions.
    frame[6] = frame[5] & ~1u;
    frame[7] &= ~(0x3fu << 10 | 3u << 25);
}

__asm__(".text\n"
        ".thumb_func\n"
        "any_exception:\n"
        "  mrs r0, msp\n"
        "  mrs r1, ipsr\n"
        "  push {r4, lr}\n"
        "  bl exception_seen\n"
        "  pop {r4, pc}\n");

// Each case: r0 points at two words, 0x11 and 0x22, with room below them; it returns r1 + r2. The SVC comes right
// before the instruction returned to.
#define ICI_CASE(name, insns) \
    __asm__(".text\n.thumb_func\n" #name ":\n  mov r1, #0\n  mov r2, #0\n" insns "\n  add r0, r1, r2\n  bx lr\n")
ICI_CASE(ldm, "svc 0\n ldm r0, {r1, r2}");
ICI_CASE(ldm_wide, "svc 0\n ldm.w r0, {r1, r2, r3}");
ICI_CASE(stm, "mov r1, #0x11\n mov r2, #0x22\n svc 0\n stmdb r0, {r1, r2}\n sub r3, r0, #8\n mov r1, #0\n"
              " mov r2, #0\n ldm r3, {r1, r2}");
ICI_CASE(push_pop, "mov r1, #0x11\n mov r2, #0x22\n svc 0\n push {r1, r2}\n mov r1, #0\n mov r2, #0\n svc 0\n"
                   " pop {r1, r2}");
ICI_CASE(add, "svc 0\n add r1, r1, #0x33");

uint32_t ldm(uint32_t*), ldm_wide(uint32_t*), stm(uint32_t*), push_pop(uint32_t*), add(uint32_t*);
void breakpoint(void);
__asm__(".text\n.thumb_func\nbreakpoint:\n  svc 0\n  bkpt 1\n  bx lr\n");

static uint32_t words[8];

int main(void) {
    SCB_SHCSR |= SHCSR_USGFAULTENA;
    uint32_t (*const cases[])(uint32_t*) = {ldm, ldm_wide, stm, push_pop, add};
    const char* const names[] = {"ldm", "ldm_wide", "stm", "push_pop", "add"};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        words[4] = 0x11;
        words[5] = 0x22;
        exception = 0;
        cfsr = 0;
        const uint32_t sum = cases[i](&words[4]);
        if (exception == 11) {
            printf("%s: sum %lx\n", names[i], (unsigned long)sum);
        } else {
            printf("%s: exception %lu, invstate %d\n", names[i], (unsigned long)exception, (cfsr & CFSR_INVSTATE) != 0);
        }
    }
    exception = 0;
    breakpoint();
    printf("bkpt: exception %lu, invstate %d\n", (unsigned long)exception, (cfsr & CFSR_INVSTATE) != 0);
    return 0;
}
