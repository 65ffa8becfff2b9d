// An interrupt that the stacking of its own entry withdraws: with the main stack pointing into the interrupt
// controller's clear-pending words, the frame's first word clears the pending state of the interrupt being taken.
// Nothing is left to take, so the entry is abandoned and the program goes on where it was. The handler must not run.

#include <stdint.h>
#include <stdio.h>

static volatile uint32_t handled;

extern void _start(void);
void interrupt(void) { handled++; }
void fault(void) {
    printf("fault\n");
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) void (*const vectors[48])(void) = {
    (void (*)(void))0x20400000, _start, fault, fault, fault, fault, fault, 0, 0, 0, 0, fault, 0, 0, fault, fault,
    [47] = interrupt,
};

int main(void) {
    // The frame goes to 0xe000e280 up: r0 lands on the first clear-pending word, and the rest on the next seven.
    __asm__ volatile("  cpsid i\n"
                     "  mov r6, sp\n"
                     "  mov r0, #0x80000000\n"  // line 31, which no device drives
                     "  ldr r4, =0xe000e280\n"  // clear-pending
                     "  str r0, [r4]\n"
                     "  ldr r4, =0xe000e100\n"  // set-enable
                     "  str r0, [r4]\n"
                     "  ldr r4, =0xe000e200\n"  // set-pending
                     "  str r0, [r4]\n"
                     "  ldr r5, =0xe000e2a0\n"
                     "  mov sp, r5\n"
                     "  mvn r0, #0\n"
                     "  mvn r1, #0\n"
                     "  mvn r2, #0\n"
                     "  mvn r3, #0\n"
                     "  cpsie i\n"
                     "  nop\n"
                     "  nop\n"
                     "  mov sp, r6\n" ::
                         : "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r12", "lr", "memory");
    printf("handled %lu\n", (unsigned long)handled);
    return 0;
}
