// Loops whose way round comes back to code that the region translated before it came to the branch back: one that an
// unconditional branch ran on into, whose flags come from either side of it, and one that the code before it falls
// into. Both compute what the same loops in C do.

#include "guest.h"

enum { CALLS = 3000 };

uint64_t ran_on_loop(uint64_t count);
uint64_t fallen_into_loop(uint64_t count);

// On a page of their own, so that their callers' blocks do not run on into them. In ran_on_loop the branch at 3 reads
// the flags of the comparison before the loop on its first round, and those of the logical operation in the loop,
// which leaves them in another form, after it.
__asm__(".pushsection .text.region_heads, \"ax\"\n"
        ".balign 4096\n"
        ".global ran_on_loop\n"
        "ran_on_loop:\n"
        "    mov x1, #0\n"
        "    mov x2, #0\n"
        "    cmp x0, #0\n"
        "    b 3f\n"
        "2:  add x1, x1, x2\n"
        "    ands x3, x2, #3\n"
        "    add x2, x2, #1\n"
        "    b 3f\n"
        "3:  b.eq 4f\n"
        "    add x1, x1, #100\n"
        "4:  cmp x2, x0\n"
        "    b.lt 2b\n"
        "    mov x0, x1\n"
        "    ret\n"
        ".global fallen_into_loop\n"
        "fallen_into_loop:\n"
        "    mov x1, #7\n"
        "    mov x2, #0\n"
        "1:  eor x1, x2, x1, lsl #1\n"
        "    add x2, x2, #1\n"
        "    tbz x1, #3, 5f\n"
        "    sub x1, x1, #1\n"
        "5:  cmp x2, x0\n"
        "    b.lo 1b\n"
        "    mov x0, x1\n"
        "    ret\n"
        ".popsection\n");

static uint64_t ran_on_model(uint64_t count) {
    uint64_t sum = 0, i = 0;
    int equal = count == 0;
    for (;;) {
        if (!equal) {
            sum += 100;
        }
        if ((int64_t)i >= (int64_t)count) {
            return sum;
        }
        sum += i;
        equal = (i & 3) == 0;
        i++;
    }
}

static uint64_t fallen_into_model(uint64_t count) {
    uint64_t value = 7, i = 0;
    do {
        value = i ^ value << 1;
        i++;
        if (value & 8) {
            value--;
        }
    } while (i < count);
    return value;
}

int main(void) {
    // Called through registers, so that each function is entered as a block of its own.
    uint64_t (*volatile ran_on)(uint64_t) = ran_on_loop;
    uint64_t (*volatile fallen_into)(uint64_t) = fallen_into_loop;
    for (uint64_t i = 0; i < CALLS; i++) {
        const uint64_t count = i % 13;
        CHECK_EQ(ran_on(count), ran_on_model(count));
        CHECK_EQ(fallen_into(count + 1), fallen_into_model(count + 1));
    }
    print("region head checks passed\n");
    return 0;
}
