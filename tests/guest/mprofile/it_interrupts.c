// Interrupts that arrive inside IT blocks: SysTick fires every few hundred cycles while a loop runs IT blocks whose
// instructions count what they did; the handler notes how often the IT state in the stacked xPSR was not zero and
// disturbs the flags and the registers that the block uses, which the return must bring back. Every instruction
// that should run has run once, and every one that should be skipped was skipped, however the interrupts fell.

#include <stdint.h>
#include <stdio.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define SYST_CSR REG(0xe000e010)
#define SYST_RVR REG(0xe000e014)
#define SYST_CVR REG(0xe000e018)

enum { XPSR_IT = 0x0600fc00 };

static volatile uint32_t ticks, inside_blocks;

void systick_seen(const uint32_t* frame) {
    ticks++;
    if (frame[7] & XPSR_IT) {
        inside_blocks++;
    }
}

// The handler: r0-r3 and the flags are the thread's no more when it returns through its frame.
__asm__(".text\n"
        ".thumb_func\n"
        ".global systick_handler\n"
        "systick_handler:\n"
        "  mrs r0, msp\n"
        "  push {r4, lr}\n"
        "  bl systick_seen\n"
        "  pop {r4, lr}\n"
        "  movs r0, #1\n"  // Z clear, N clear
        "  movs r1, #0\n"
        "  mvn r2, #0\n"
        "  mvn r3, #0\n"
        "  bx lr\n");
void systick_handler(void);

// it_loop(count, out): count times a block of four under EQ and NE with Z set, and one of three under NE and EQ
// with Z clear; out gets how many of the instructions that had to run did (r2) and how many of those that had to be
// skipped did not (r3 counts the ones that ran).
__asm__(".text\n"
        ".thumb_func\n"
        ".global it_loop\n"
        "it_loop:\n"
        "  push {r4-r6, lr}\n"
        "  mov r6, r1\n"
        "  movs r4, #0\n"
        "  movs r5, #0\n"
        "1:\n"
        "  movs r2, #0\n"
        "  movs r3, #0\n"
        "  cmp r2, #0\n"  // Z set
        "  ittet eq\n"
        "  addeq r2, r2, #1\n"
        "  addeq r2, r2, #1\n"
        "  addne r3, r3, #1\n"
        "  addeq r2, r2, #1\n"
        "  cmp r2, #0\n"  // Z clear
        "  itet ne\n"
        "  addne r2, r2, #1\n"
        "  addeq r3, r3, #1\n"
        "  addne r2, r2, #1\n"
        "  add r4, r4, r2\n"
        "  add r5, r5, r3\n"
        "  subs r0, r0, #1\n"
        "  bne 1b\n"
        "  str r4, [r6]\n"
        "  str r5, [r6, #4]\n"
        "  pop {r4-r6, pc}\n");
void it_loop(uint32_t count, uint32_t out[2]);

extern void _start(void);

static void fault_handler(void) {
    printf("unexpected fault\n");
    for (;;) {
    }
}

#ifndef STACK_TOP
#define STACK_TOP 0x20400000
#endif

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))STACK_TOP,
    _start,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    fault_handler,
    0,
    0,
    0,
    0,
    fault_handler,
    fault_handler,
    0,
    fault_handler,
    systick_handler,
};

int main(void) {
    SYST_RVR = 97;
    SYST_CVR = 0;
    SYST_CSR = 7;  // on, interrupting, from the CPU's clock
    enum { COUNT = 20000 };
    // Until the interrupts have fallen inside the blocks often enough to show what they do there.
    unsigned rounds = 0, run = 0, skipped = 0;
    do {
        uint32_t out[2];
        it_loop(COUNT, out);
        rounds++;
        run += out[0] == 5u * COUNT;
        skipped += out[1] == 0;
    } while (inside_blocks < 100 && rounds < 1000);
    SYST_CSR = 0;
    printf("interrupts inside it blocks %d, every instruction that had to run ran %d, every one to skip skipped %d\n",
           inside_blocks >= 100, run == rounds, skipped == rounds);
    return 4;
}
