// The coprocessor 0 and 1 space of XScale cores. Without WITH_IWMMXT: the DSP accumulator, through MIA, MIAPH, MIAxy,
// MAR and MRA; the host build computes the same 40-bit sums in C. With it: the iwMMXt unit, whose operations the
// host build computes with a model of the unit in C (iwmmxt.inc).

#include "guest.h"

#ifdef WITH_IWMMXT
#include "iwmmxt.inc"
#else

static uint32_t state = 0xbb67ae85;

static uint32_t next(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

#ifdef __XSCALE__
// The instructions as words, since the assembler takes them only for an XScale target: MAR acc0, r2, r3, MRA r2, r3,
// acc0, and the multiply-accumulates of r1 (Rm) and r0 (Rs).
static void set_accumulator(uint64_t value) {
    register uint32_t low __asm__("r2") = (uint32_t)value, high __asm__("r3") = (uint32_t)(value >> 32);
    __asm__ volatile(".inst 0xec432000" : : "r"(low), "r"(high));
}

static uint64_t accumulator(void) {
    register uint32_t low __asm__("r2"), high __asm__("r3");
    __asm__ volatile(".inst 0xec532000" : "=r"(low), "=r"(high));
    return (uint64_t)high << 32 | low;
}

#define MIA_WORD_mia "0xee200011"
#define MIA_WORD_miaph "0xee280011"
#define MIA_WORD_miabb "0xee2c0011"
#define MIA_WORD_miabt "0xee2d0011"
#define MIA_WORD_miatb "0xee2e0011"
#define MIA_WORD_miatt "0xee2f0011"
#define MIA(kind, a, b)                                                             \
    do {                                                                            \
        register uint32_t rm __asm__("r1") = (a), rs __asm__("r0") = (b);           \
        __asm__ volatile(".inst " MIA_WORD_##kind : : "r"(rm), "r"(rs) : "memory"); \
    } while (0)
#else
static uint64_t acc;

static void set_accumulator(uint64_t value) { acc = value; }

static uint64_t accumulator(void) { return acc & 0xffffffffffull; }

static int64_t half(uint32_t x, int top) { return (int16_t)(top ? x >> 16 : x); }

static void mia(const char* kind, uint32_t a, uint32_t b) {
    if (kind[3] == 0) {
        acc += (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
    } else if (kind[3] == 'p') {
        acc += (uint64_t)(half(a, 0) * half(b, 0) + half(a, 1) * half(b, 1));
    } else {
        acc += (uint64_t)(half(a, kind[3] == 't') * half(b, kind[4] == 't'));
    }
}

#define MIA(kind, a, b) mia(#kind, a, b)
#endif

int main(void) {
#ifdef __XSCALE__
    // CPAR: coprocessor 0 may be used.
    __asm__ volatile("mcr p15, 0, %0, c15, c1, 0" : : "r"(1));
#endif
    uint64_t sum = 0;
    set_accumulator(0x12345678ull);
    for (int i = 0; i < 2000; i++) {
        const uint32_t a = next(), b = next();
        switch (i % 6) {
        case 0: MIA(mia, a, b); break;
        case 1: MIA(miaph, a, b); break;
        case 2: MIA(miabb, a, b); break;
        case 3: MIA(miabt, a, b); break;
        case 4: MIA(miatb, a, b); break;
        default: MIA(miatt, a, b); break;
        }
        sum = (sum ^ accumulator()) * 0x100000001b3ull;
        if (i % 97 == 0) {
            set_accumulator((uint64_t)next() << 32 | next());
        }
    }
    print("accumulator %016llx %010llx\n", (unsigned long long)sum, (unsigned long long)accumulator());
    return 0;
}
#endif
