// Which loads and stores of a block share the lookup in the TLB of a page that an earlier access checked, and which
// look it up themselves: nothing that may change the TLB or the base register unnoticed may come between.

#include <random>
#include <string_view>

#include "tests/unit/arm/translate/a64_harness.h"

namespace zova::a64_test {
namespace {

enum : uint32_t {
    LDR_X1_X9 = 0xf9400121,        // ldr x1, [x9]
    LDR_X2_X9_8 = 0xf9400522,      // ldr x2, [x9, #8]
    LDR_X3_X9_16 = 0xf9400923,     // ldr x3, [x9, #16]
    LDR_X2_X9_4096 = 0xf9480122,   // ldr x2, [x9, #4096]
    LDR_X1_X9_POST = 0xf8410521,   // ldr x1, [x9], #16
    LDP_X1_X2_X9 = 0xa9400921,     // ldp x1, x2, [x9]
    STR_X1_X9_8 = 0xf9000521,      // str x1, [x9, #8]
    STR_X2_X9_16 = 0xf9000922,     // str x2, [x9, #16]
    LDR_X3_X10 = 0xf9400143,       // ldr x3, [x10]
    LDR_X2_X10_X11 = 0xf86b6942,   // ldr x2, [x10, x11]
    LDR_X4_X11 = 0xf9400164,       // ldr x4, [x11]
    LDR_X5_X12 = 0xf9400185,       // ldr x5, [x12]
    LDR_X6_X13 = 0xf94001a6,       // ldr x6, [x13]
    LDR_X1_SP = 0xf94003e1,        // ldr x1, [sp]
    LDR_X2_SP_8 = 0xf94007e2,      // ldr x2, [sp, #8]
    ADD_X5_1 = 0x910004a5,         // add x5, x5, #1
    ADD_X9_16 = 0x91004129,        // add x9, x9, #16
    SUB_X9_16 = 0xd1004129,        // sub x9, x9, #16
    MOV_X9_X10 = 0xaa0a03e9,       // mov x9, x10
    CMN_SP_16 = 0xb10043ff,        // cmn sp, #16
    FADD_D0 = 0x1e622820,          // fadd d0, d1, d2
    DSB_SY = 0xd5033f9f,           // dsb sy
    B_PLUS_8 = 0x14000002,         // b .+8
    B_NEXT_PAGE = 0x14000400,      // b .+4096
    LDR_Q0_X9 = 0x3dc00120,        // ldr q0, [x9]
    LDP_D1_D2_X9_16 = 0x6d410921,  // ldp d1, d2, [x9, #16]
    STR_D0_X9 = 0xfd000120,        // str d0, [x9]
    STP_Q1_Q2_X9_16 = 0xad008921,  // stp q1, q2, [x9, #16]
};

bool is_page_lookup(TCGOpcode opc) {
    return opc == TCGOpcode::zova_page_addend || opc == TCGOpcode::zova_page_addend_after;
}

bool is_guest_access(TCGOpcode opc) {
    const std::string_view name = tcg_op_def(opc).name;
    return (name.starts_with("zova_") && !is_page_lookup(opc)) || name.find("atomic") != name.npos ||
           name.find("cmpxchg") != name.npos;
}

bool is_kept(TCGOpcode opc) {
    return opc == TCGOpcode::zova_ld_kept || opc == TCGOpcode::zova_st_kept || opc == TCGOpcode::zova_ld_pair_kept ||
           opc == TCGOpcode::zova_st_pair_kept;
}

/// What the last translation made of its accesses.
struct Accesses {
    int lookups = 0;     ///< Of pages, for the accesses after them.
    unsigned kinds = 0;  ///< The kinds of access that the lookups are for, together.
    int kept = 0;        ///< Through such a lookup.
    int checked = 0;     ///< With a lookup of their own.
    bool last_kept = false;
    bool checked_after_lookup = false;  ///< An access with its own lookup between a page's lookup and a kept access.
};

Accesses accesses_of_last() {
    Accesses seen;
    bool checked_since_lookup = false;
    for (const TCGOp* op : tcg_ctx->ops) {
        if (is_page_lookup(op->opc)) {
            seen.lookups++;
            seen.kinds |= unsigned(op->consts[1]);
        } else if (is_kept(op->opc)) {
            seen.kept++;
            seen.last_kept = true;
            seen.checked_after_lookup |= checked_since_lookup;
        } else if (is_guest_access(op->opc)) {
            seen.checked++;
            seen.last_kept = false;
            checked_since_lookup = seen.lookups > 0;
        }
    }
    return seen;
}

/// Whether the last translation wrote `reg` other than by adding a constant to it.
bool writes_other_than_step(int reg) {
    const TCGTempIdx global = cpu_X[reg].index;
    for (const TCGOp* op : tcg_ctx->ops) {
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            const bool step = (op->opc == TCGOpcode::add || op->opc == TCGOpcode::sub) && op->input(0) == global &&
                              tcg_ctx->temps[op->input(1)].kind == TEMP_CONST;
            if (op->args[i] == global && !step) {
                return true;
            }
        }
    }
    return false;
}

Accesses translate_block_of(std::span<const uint32_t> words) {
    const uint8_t* code;
    int steps;
    translator().translate_block(words, &code, &steps);
    return accesses_of_last();
}

struct Case {
    const char* what;
    std::vector<uint32_t> words;
    int lookups, kept, checked;
    unsigned kinds;
};

TEST(A64CheckedPages, AccessesShareALookupOnlyWhileNothingBetweenCanChangeThePageOrTheBase) {
    const Case cases[] = {
        {"arithmetic between", {LDR_X1_X9, ADD_X5_1, FADD_D0, LDR_X2_X9_8}, 1, 2, 0, PAGE_LOADS},
        {"the base stepped", {LDR_X1_X9, ADD_X9_16, LDR_X2_X9_8, SUB_X9_16, LDR_X3_X9_16}, 1, 3, 0, PAGE_LOADS},
        {"a write back", {LDR_X1_X9_POST, LDR_X2_X9_8}, 1, 2, 0, PAGE_LOADS},
        {"a pair", {LDP_X1_X2_X9, LDR_X3_X9_16}, 1, 2, 0, PAGE_LOADS},
        {"the base moved", {LDR_X1_X9, MOV_X9_X10, LDR_X2_X9_8}, 0, 0, 2, 0},
        {"a barrier", {LDR_X1_X9, DSB_SY, LDR_X2_X9_8}, 0, 0, 2, 0},
        {"another form of access", {LDR_X1_X9, LDR_X2_X10_X11, LDR_X2_X9_8}, 0, 0, 3, 0},
        {"a branch that the block runs on through", {LDR_X1_X9, B_PLUS_8, DSB_SY, LDR_X2_X9_8}, 1, 2, 0, PAGE_LOADS},
        {"a branch to another page, where the block ends", {LDR_X1_X9, B_NEXT_PAGE, LDR_X2_X9_8}, 0, 0, 1, 0},
        {"too far apart", {LDR_X1_X9, LDR_X2_X9_4096}, 0, 0, 2, 0},
        {"stores", {STR_X1_X9_8, ADD_X5_1, STR_X2_X9_16}, 1, 2, 0, PAGE_STORES},
        {"a store between loads", {LDR_X1_X9, STR_X1_X9_8, LDR_X3_X9_16}, 1, 3, 0, PAGE_LOADS_AND_STORES},
        {"a load, then a store of what it loaded", {LDR_X1_X9, ADD_X5_1, STR_X1_X9_8}, 1, 2, 0, PAGE_LOADS_AND_STORES},
        {"two bases in turn", {LDR_X1_X9, LDR_X3_X10, LDR_X2_X9_8}, 2, 3, 0, PAGE_LOADS},
        {"four bases in turn", {LDR_X1_X9, LDR_X3_X10, LDR_X4_X11, LDR_X5_X12, LDR_X2_X9_8}, 4, 5, 0, PAGE_LOADS},
        {"a fifth base between", {LDR_X1_X9, LDR_X3_X10, LDR_X4_X11, LDR_X5_X12, LDR_X6_X13, LDR_X2_X9_8}, 0, 0, 6, 0},
        {"a comparison with the stack pointer", {LDR_X1_SP, CMN_SP_16, LDR_X2_SP_8}, 1, 2, 0, PAGE_LOADS},
        {"a lone access", {LDR_X1_X9, ADD_X5_1}, 0, 0, 1, 0},
        {"SIMD and FP registers",
         {LDR_Q0_X9, LDP_D1_D2_X9_16, STR_D0_X9, STP_Q1_Q2_X9_16},
         1,
         5,
         0,
         PAGE_LOADS_AND_STORES},
    };
    for (const Case& c : cases) {
        const Accesses seen = translate_block_of(c.words);
        EXPECT_EQ(seen.lookups, c.lookups) << c.what;
        EXPECT_EQ(seen.kept, c.kept) << c.what;
        EXPECT_EQ(seen.checked, c.checked) << c.what;
        EXPECT_EQ(seen.kinds, c.kinds) << c.what;
    }
}

// Between two loads through x9, and through the stack pointer, a random word of the groups that hold arithmetic
// and accesses: where the second load uses the page that the first looked up, no access with a lookup of its own
// came between, and the word wrote the base only by a step.
TEST(A64CheckedPages, NoWordBetweenTwoAccessesOfAPageChecksItsOwnOrMovesTheBaseUnseen) {
    std::mt19937 random(0x5eed);
    constexpr uint32_t GROUPS[] = {0x10000000, 0x12000000, 0x0a000000, 0x1a000000, 0x0e000000,
                                   0x1e000000, 0x08000000, 0x18000000, 0x38000000, 0x28000000};
    int kept_across = 0;
    for (int base : {9, 31}) {
        const uint32_t first = base == 9 ? LDR_X1_X9 : LDR_X1_SP, second = base == 9 ? LDR_X2_X9_8 : LDR_X2_SP_8;
        for (int n = 0; n < 20000; n++) {
            // The group's bits 28:25, and random others.
            const uint32_t group = GROUPS[n % std::size(GROUPS)];
            const uint32_t word = (random() & ~0x1e000000u) | (group & 0x1e000000u);
            const uint32_t block[] = {first, word, second};
            const Accesses seen = translate_block_of(block);
            if (!seen.last_kept) {
                continue;
            }
            kept_across++;
            EXPECT_FALSE(seen.checked_after_lookup) << std::hex << word;
            translator().translate(word);
            const Accesses alone = accesses_of_last();
            if (alone.checked == 0) {
                EXPECT_FALSE(writes_other_than_step(base)) << std::hex << word;
            }
        }
    }
    EXPECT_GT(kept_across, 10000);
}

}  // namespace
}  // namespace zova::a64_test
