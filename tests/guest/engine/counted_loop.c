// A loop whose guest instructions are known, for measuring host instructions per guest instruction: each round
// stores its number, so that whoever reads the counter twice knows how many instructions ran between. A round is
// 17 instructions, and 2 more when its number is a multiple of 8. It holds what translated code most often merges
// or takes apart: a comparison fused with its branch, a side exit, loads and stores that share one page's lookup,
// an access across two pages that takes its slow path, a helper, a call and return, and a direct branch.

#include "guest.h"

// The counter that the host reads, then two pages: three words for the accesses that share a lookup at the start
// of the first, and the last four bytes of the first, where a doubleword access crosses into the second.
volatile uint64_t rounds __attribute__((aligned(64)));
static uint8_t pages[2 * 4096] __attribute__((aligned(4096)));

uint64_t counted_loop(volatile uint64_t* counter, uint8_t* data, uint8_t* across, uint64_t limit);

// On pages of its own, so that the code around the loop and the called function are blocks of their own.
__asm__(".pushsection .text.counted_loop, \"ax\"\n"
        ".arch_extension crc\n"
        ".balign 4096\n"
        ".global counted_loop\n"
        "counted_loop:\n"
        "    stp x29, x30, [sp, #-48]!\n"
        "    stp x19, x20, [sp, #16]\n"
        "    stp x21, x22, [sp, #32]\n"
        "    mov x19, x0\n"
        "    mov x20, x1\n"
        "    mov x21, x2\n"
        "    mov x22, x3\n"
        "    mov x0, #0\n"
        "    mov x4, #0\n"
        "    mov x5, #0\n"
        "    mov x6, #0\n"
        ".balign 64\n"
        "1:  add x0, x0, #1\n"
        "    str x0, [x19]\n"
        "    ldr x1, [x20]\n"
        "    ldr x2, [x20, #8]\n"
        "    add x1, x1, x2\n"
        "    str x1, [x20, #16]\n"
        "    ldr x3, [x21]\n"
        "    crc32cx w4, w4, x3\n"
        "    bl counted_step\n"
        "    tst x0, #7\n"
        "    b.ne 2f\n"
        "    eor x5, x5, x0\n"
        "    add x5, x5, #1\n"
        "2:  b 3f\n"
        "    udf #0\n"
        "3:  cmp x0, x22\n"
        "    b.ne 1b\n"
        "    add x0, x4, x5\n"
        "    add x0, x0, x6\n"
        "    ldp x19, x20, [sp, #16]\n"
        "    ldp x21, x22, [sp, #32]\n"
        "    ldp x29, x30, [sp], #48\n"
        "    ret\n"
        ".balign 4096\n"
        "counted_step:\n"
        "    add x6, x6, x0\n"
        "    eor x6, x6, x6, lsr #3\n"
        "    ret\n"
        ".popsection\n");

int main(void) {
    // Effectively for ever: the host ends the program.
    counted_loop(&rounds, pages, pages + 4096 - 4, ~0ull);
    print("counted loop ended\n");
    return 0;
}
