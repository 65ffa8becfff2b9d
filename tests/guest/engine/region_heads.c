// Loops whose way round comes back to code that the region translated before it came to the branch back: one that an
// unconditional branch ran on into, whose flags come from either side of it, and one that the code before it falls
// into; and one that carries more registers from round to round than a region holds, most of them written in it,
// past a join. Each computes what the same loop in C does.

#include "guest.h"

enum { CALLS = 3000 };

uint64_t ran_on_loop(uint64_t count);
uint64_t fallen_into_loop(uint64_t count);
uint64_t carried_loop(uint64_t count);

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
        ".global carried_loop\n"
        "carried_loop:\n"
        "    mov x1, #1\n"
        "    mov x2, #2\n"
        "    mov x3, #3\n"
        "    mov x4, #4\n"
        "    mov x5, #5\n"
        "    mov x6, #6\n"
        "    mov x7, #7\n"
        "    mov x8, #8\n"
        "    mov x9, #9\n"
        "    mov x10, #10\n"
        "    mov x11, #11\n"
        "    mov x12, #12\n"
        "    mov x13, #0\n"
        "6:  add x1, x1, x2\n"
        "    eor x2, x2, x3, ror #7\n"
        "    add x3, x3, x4\n"
        "    eor x4, x4, x5, lsl #3\n"
        "    add x5, x5, x6\n"
        "    eor x6, x6, x7, lsr #5\n"
        "    add x7, x7, x8\n"
        "    eor x8, x8, x9\n"
        "    add x9, x9, x10\n"
        "    eor x10, x10, x11, ror #13\n"
        "    add x11, x11, x12\n"
        "    tbz x1, #4, 7f\n"
        "    add x12, x12, x1\n"
        "    b 8f\n"
        "7:  eor x12, x12, x13\n"
        "8:  add x13, x13, #1\n"
        "    cmp x13, x0\n"
        "    b.lo 6b\n"
        "    add x0, x1, x2\n"
        "    eor x0, x0, x3\n"
        "    add x0, x0, x4\n"
        "    eor x0, x0, x5\n"
        "    add x0, x0, x6\n"
        "    eor x0, x0, x7\n"
        "    add x0, x0, x8\n"
        "    eor x0, x0, x9\n"
        "    add x0, x0, x10\n"
        "    eor x0, x0, x11\n"
        "    add x0, x0, x12\n"
        "    eor x0, x0, x13\n"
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

static uint64_t ror(uint64_t value, unsigned bits) { return value >> bits | value << (64 - bits); }

static uint64_t carried_model(uint64_t count) {
    uint64_t x[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0};
    do {
        x[1] += x[2];
        x[2] ^= ror(x[3], 7);
        x[3] += x[4];
        x[4] ^= x[5] << 3;
        x[5] += x[6];
        x[6] ^= x[7] >> 5;
        x[7] += x[8];
        x[8] ^= x[9];
        x[9] += x[10];
        x[10] ^= ror(x[11], 13);
        x[11] += x[12];
        if (x[1] & 16) {
            x[12] += x[1];
        } else {
            x[12] ^= x[13];
        }
        x[13]++;
    } while (x[13] < count);
    return (((((((((((x[1] + x[2]) ^ x[3]) + x[4]) ^ x[5]) + x[6]) ^ x[7]) + x[8]) ^ x[9]) + x[10]) ^ x[11]) + x[12]) ^
           x[13];
}

int main(void) {
    // Called through registers, so that each function is entered as a block of its own.
    uint64_t (*volatile ran_on)(uint64_t) = ran_on_loop;
    uint64_t (*volatile fallen_into)(uint64_t) = fallen_into_loop;
    uint64_t (*volatile carried)(uint64_t) = carried_loop;
    for (uint64_t i = 0; i < CALLS; i++) {
        const uint64_t count = i % 13;
        CHECK_EQ(ran_on(count), ran_on_model(count));
        CHECK_EQ(fallen_into(count + 1), fallen_into_model(count + 1));
        CHECK_EQ(carried(count * 7 + 1), carried_model(count * 7 + 1));
    }
    print("region head checks passed\n");
    return 0;
}
