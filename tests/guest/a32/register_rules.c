// Instructions whose register choices the architecture calls unpredictable but whose bodies define them: the PC
// as an operand of the multiplies, a register list of a structure load past D31, MRRC into one register twice, and
// in Thumb a single load and store that write back their own data register. Written out as words, since the
// assembler refuses them. Prints what each gave.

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
}

int main(void) {
    arm_forms();
    thumb_forms();
    return 0;
}
