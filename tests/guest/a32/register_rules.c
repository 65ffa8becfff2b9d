// Instructions whose register choices the architecture calls unpredictable but whose bodies define them: the PC
// as an operand of the multiplies (MLS, SMMUL, MUL, SMLAL<x><y>, SMLALD and SMUAD), and in Thumb LDRT into the PC, a
// register list of a structure load past D31, MRRC into one register twice, and in Thumb a single load and store that
// write back their own data register; and the unallocated memory hints. Written out as words, since the assembler
// refuses them. Prints what each gave.

#include <stdint.h>
#include <stdio.h>

static void arm_forms(void) {
    uint32_t result, at;
    // mls r0, r1, r2, pc: the PC reads as the instruction's address + 8, so the result is 8 - 3 * 5 past it.
    __asm__ volatile("mov r1, #3\n\tmov r2, #5\n\tadr %1, 1f\n1:\t.inst 0xe060f291\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r1", "r2");
    printf("mls %ld\n", (long)(int32_t)(result - at));
    // smmul r0, pc, r1 with r1 = 2^30: a quarter of the instruction's address + 8.
    __asm__ volatile("mov r1, #0x40000000\n\tadr %1, 1f\n1:\t.inst 0xe750f11f\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r1");
    printf("smmul %ld\n", (long)(int32_t)(result * 4 - at));
    // mul r0, pc, r1 with r1 = 3: three times the instruction's address + 8.
    __asm__ volatile("mov r1, #3\n\tadr %1, 1f\n1:\t.inst 0xe000019f\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r1");
    printf("mul %ld\n", (long)(int32_t)(result - 3 * at));
    // smlalbb r0, r1, pc, r2 with r2 = 1 and r0 = r1 = 0: the bottom halfword of the address + 8, sign-extended to
    // 64 bits.
    uint32_t high_word;
    __asm__ volatile("mov r0, #0\n\tmov r1, #0\n\tmov r2, #1\n\tadr %2, 1f\n1:\t.inst 0xe141028f\n\tmov %0, r0\n\t"
                     "mov %1, r1"
                     : "=r"(result), "=r"(high_word), "=r"(at)
                     :
                     : "r0", "r1", "r2");
    const int32_t bottom = (int16_t)(at + 8);
    printf("smlalbb %d %d\n", result == (uint32_t)bottom, high_word == (bottom < 0 ? 0xffffffffu : 0));
    // smlald r0, r1, pc, r2 with r2 = 1 and r0 = r1 = 0: the same through the dual form, whose second product is 0.
    __asm__ volatile("mov r0, #0\n\tmov r1, #0\n\tmov r2, #1\n\tadr %2, 1f\n1:\t.inst 0xe741021f\n\tmov %0, r0\n\t"
                     "mov %1, r1"
                     : "=r"(result), "=r"(high_word), "=r"(at)
                     :
                     : "r0", "r1", "r2");
    const int32_t dual_bottom = (int16_t)(at + 8);
    printf("smlald %d %d\n", result == (uint32_t)dual_bottom, high_word == (dual_bottom < 0 ? 0xffffffffu : 0));
    // smuad r0, pc, r2 with r2 = 1: the bottom halfword of the address + 8, sign-extended.
    __asm__ volatile("mov r2, #1\n\tadr %1, 1f\n1:\t.inst 0xe700f21f\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r2");
    printf("smuad %d\n", result == (uint32_t)(int32_t)(int16_t)(at + 8));
    // Memory hints that no instruction has: NOPs on a core with the multiprocessing extensions.
    __asm__ volatile(".inst 0xf419f301\n\t.inst 0xf69b5e04" ::: "memory");
    printf("hints\n");

    // vld4.8 {d29, d30, d31, d0}, [r0]: the fourth register of the list is D0 again, which gets bytes 3, 7, 11 ...
    static uint8_t bytes[32];
    for (int i = 0; i < 32; i++) {
        bytes[i] = i;
    }
    uint32_t low, high;
    __asm__ volatile("mov r0, %2\n\t.inst 0xf460d00f\n\tvmov %0, %1, d0"
                     : "=r"(low), "=r"(high)
                     : "r"(bytes)
                     : "r0", "d0", "d29", "d30", "d31", "memory");
    printf("vld4 %08lx %08lx\n", (unsigned long)low, (unsigned long)high);

    // mrrc p15, 1, r2, r2, c14 (the virtual counter): the register ends with the high word, read between two reads
    // of both words.
    uint32_t before, same, after, low_word;
    __asm__ volatile(".inst 0xec510f1e\n\tmov %0, r1\n\t.inst 0xec522f1e\n\tmov %1, r2\n\t.inst 0xec510f1e\n\t"
                     "mov %2, r1\n\tmov %3, r0"
                     : "=r"(before), "=r"(same), "=r"(after), "=r"(low_word)
                     :
                     : "r0", "r1", "r2");
    printf("mrrc %d\n", same >= before && same <= after);
}

__attribute__((target("thumb"), noinline)) static void thumb_forms(void) {
    static uint32_t memory[3] = {0x11111111, 0x22222222, 0x33333333};
    uint32_t loaded, base;
    // ldr r3, [r3, #4]!: the write-back comes before the load's own write, so r3 holds what was loaded.
    __asm__ volatile("mov r3, %1\n\t.inst.w 0xf8533f04\n\tmov %0, r3" : "=r"(loaded) : "r"(&memory[0]) : "r3");
    printf("ldr %08lx\n", (unsigned long)loaded);
    // str r3, [r3, #-4]!: the base is stored as it was, and then moves down a word.
    __asm__ volatile("mov r3, %1\n\t.inst.w 0xf8433d04\n\tmov %0, r3" : "=r"(base) : "r"(&memory[2]) : "r3", "memory");
    printf("str %d %d\n", memory[1] == (uint32_t)(uintptr_t)&memory[2], base == (uint32_t)(uintptr_t)&memory[1]);
    // mul.w r0, r1, pc with r1 = 3: three times the instruction's address + 4, which is not rounded down here.
    uint32_t result, at;
    __asm__ volatile("mov r1, #3\n\tadr %1, 1f\n\t.balign 4\n1:\t.inst.w 0xfb01f00f\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r1");
    printf("mul.w %ld\n", (long)(int32_t)(result - 3 * (at & ~1u)));
    // smuad r0, pc, r2 with r2 = 1: the bottom halfword of the address + 4, sign-extended.
    __asm__ volatile("mov r2, #1\n\tadr %1, 1f\n\t.balign 4\n1:\t.inst.w 0xfb2ff002\n\tmov %0, r0"
                     : "=r"(result), "=r"(at)
                     :
                     : "r0", "r2");
    printf("smuad.w %d\n", result == (uint32_t)(int32_t)(int16_t)((at & ~1u) + 4));
    // ldrt pc, [r3]: the word loaded is a branch to it, which stays in Thumb state with its bottom bit set and so
    // skips the instruction after.
    static uint32_t target;
    uint32_t branched;
    __asm__ volatile("adr r2, 2f\n\torr r2, r2, #1\n\tstr r2, [%1]\n\tmov r3, %1\n\tmov %0, #1\n\t"
                     ".inst.w 0xf853fe00\n\tmov %0, #2\n\t.balign 4\n2:"
                     : "=&r"(branched)
                     : "r"(&target)
                     : "r2", "r3", "memory");
    printf("ldrt %lu\n", (unsigned long)branched);
}

int main(void) {
    arm_forms();
    thumb_forms();
    return 0;
}
