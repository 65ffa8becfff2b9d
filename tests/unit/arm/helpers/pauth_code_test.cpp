// The pointer authentication code functions.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/helpers/pauth.h"
#include "arm/helpers/pauth_code.h"
#include "arm/sysregs/fields.h"
#include "base/zom/object.h"

namespace zova {
namespace {

/// The architected function as written from its definition, one cell at a time: what the fast form must match.
namespace reference {

// The state of the cipher is sixteen 4-bit cells; cell i is bits 4i+3 to 4i.
using CellTable = std::array<uint8_t, 16>;

constexpr unsigned cell(uint64_t value, unsigned i) { return (value >> (4 * i)) & 0xf; }

constexpr CellTable invert(const CellTable& table) {
    CellTable inverse{};
    for (unsigned i = 0; i < 16; i++) {
        inverse[table[i]] = i;
    }
    return inverse;
}

constexpr CellTable SBOX{0xb, 0x6, 0x8, 0xf, 0xc, 0x0, 0x9, 0xe, 0x3, 0x7, 0x4, 0x5, 0xd, 0x2, 0x1, 0xa};
constexpr CellTable INV_SBOX = invert(SBOX);

/// Cell i of the result is cell CELL_SHUFFLE[i] of the input.
constexpr CellTable CELL_SHUFFLE{13, 6, 11, 0, 7, 12, 1, 10, 8, 3, 14, 5, 2, 9, 4, 15};
constexpr CellTable INV_CELL_SHUFFLE = invert(CELL_SHUFFLE);

constexpr CellTable TWEAK_SHUFFLE{4, 5, 6, 7, 11, 2, 3, 8, 12, 13, 14, 15, 0, 1, 10, 9};
constexpr CellTable INV_TWEAK_SHUFFLE = invert(TWEAK_SHUFFLE);
/// The cells of the result of the tweak shuffle that are also rotated.
constexpr uint16_t TWEAK_ROTATED = 1u << 2 | 1u << 4 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 14 | 1u << 15;

constexpr std::array<uint64_t, 5> ROUND_CONSTANTS{
    0x0000000000000000, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89, 0x452821e638d01377,
};
constexpr uint64_t ALPHA = 0xc0ac29b7c97c50dd;

constexpr uint64_t substitute(uint64_t value, const CellTable& box) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        result |= uint64_t{box[cell(value, i)]} << (4 * i);
    }
    return result;
}

constexpr uint64_t shuffle(uint64_t value, const CellTable& table) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        result |= uint64_t{cell(value, table[i])} << (4 * i);
    }
    return result;
}

/// Rotates a cell left by `amount`.
constexpr unsigned rotate_cell(unsigned value, unsigned amount) {
    return ((value << amount) | (value >> (4 - amount))) & 0xf;
}

/// The cipher's MixColumns: each column of four cells, i, i+4, i+8 and i+12, is multiplied by a fixed matrix.
constexpr uint64_t mix_columns(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 4; i++) {
        const unsigned c0 = cell(value, i), c1 = cell(value, i + 4), c2 = cell(value, i + 8), c3 = cell(value, i + 12);
        const unsigned t0 = rotate_cell(c2, 1) ^ rotate_cell(c1, 2) ^ rotate_cell(c0, 1);
        const unsigned t1 = rotate_cell(c3, 1) ^ rotate_cell(c1, 1) ^ rotate_cell(c0, 2);
        const unsigned t2 = rotate_cell(c3, 2) ^ rotate_cell(c2, 1) ^ rotate_cell(c0, 1);
        const unsigned t3 = rotate_cell(c3, 1) ^ rotate_cell(c2, 2) ^ rotate_cell(c1, 1);
        result |= uint64_t{t3} << (4 * i) | uint64_t{t2} << (4 * (i + 4)) | uint64_t{t1} << (4 * (i + 8)) |
                  uint64_t{t0} << (4 * (i + 12));
    }
    return result;
}

/// A step of the tweak's LFSR: a right shift that feeds in bit 0 XOR bit 1.
constexpr unsigned tweak_rotate(unsigned value) { return (value >> 1) | (((value ^ (value >> 1)) & 1) << 3); }
constexpr unsigned tweak_unrotate(unsigned value) { return ((value << 1) & 0xf) | ((value ^ (value >> 3)) & 1); }

constexpr uint64_t tweak_shuffle(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        unsigned c = cell(value, TWEAK_SHUFFLE[i]);
        if (TWEAK_ROTATED & (1u << i)) {
            c = tweak_rotate(c);
        }
        result |= uint64_t{c} << (4 * i);
    }
    return result;
}

constexpr uint64_t tweak_unshuffle(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        unsigned c = cell(value, INV_TWEAK_SHUFFLE[i]);
        if (TWEAK_ROTATED & (1u << INV_TWEAK_SHUFFLE[i])) {
            c = tweak_unrotate(c);
        }
        result |= uint64_t{c} << (4 * i);
    }
    return result;
}

uint64_t reference_computepac(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
    const uint64_t modk0 = (key0 << 63) | ((key0 >> 1) ^ (key0 >> 63));
    uint64_t running_mod = modifier;
    uint64_t working = data ^ key0;

    for (unsigned i = 0; i < 5; i++) {
        working ^= key1 ^ running_mod ^ ROUND_CONSTANTS[i];
        if (i > 0) {
            working = mix_columns(shuffle(working, CELL_SHUFFLE));
        }
        working = substitute(working, SBOX);
        running_mod = tweak_shuffle(running_mod);
    }

    // The central rounds, with the reflection.
    working ^= modk0 ^ running_mod;
    working = mix_columns(shuffle(working, CELL_SHUFFLE));
    working = substitute(working, SBOX);
    working = mix_columns(shuffle(working, CELL_SHUFFLE));
    working ^= key1;
    working = shuffle(working, INV_CELL_SHUFFLE);
    working = substitute(working, INV_SBOX);
    working = mix_columns(working);
    working = shuffle(working, INV_CELL_SHUFFLE);
    working ^= key0 ^ running_mod;

    for (unsigned i = 0; i < 5; i++) {
        working = substitute(working, INV_SBOX);
        if (i < 4) {
            working = shuffle(mix_columns(working), INV_CELL_SHUFFLE);
        }
        running_mod = tweak_unshuffle(running_mod);
        working ^= ROUND_CONSTANTS[4 - i] ^ key1 ^ running_mod ^ ALPHA;
    }
    return working ^ modk0;
}

}  // namespace reference

/// Runs a check on each form of the architected function that the host can run: on words, and on byte shuffles.
template <class F>
void for_each_form(F check) {
    const bool host = pauth_code_on_shuffles;
    for (const bool shuffles : {false, true}) {
        if (shuffles && !host) {
            continue;
        }
        SCOPED_TRACE(shuffles ? "on byte shuffles" : "on words");
        pauth_code_on_shuffles = shuffles;
        check();
    }
    pauth_code_on_shuffles = host;
}

// The published test vector of the architected function.
TEST(PauthCode, ArchitectedMeetsPublishedVector) {
    constexpr uint64_t data = 0xfb623599da6e8127;
    constexpr uint64_t modifier = 0x477d469dec0b8762;
    constexpr uint64_t key0 = 0x84be85ce9804e94b;
    constexpr uint64_t key1 = 0xec2802d4e0a488e9;
    for_each_form([&] { EXPECT_EQ(pauth_computepac_architected(data, modifier, key0, key1), 0xc003b93999b33765); });
    EXPECT_EQ(reference::reference_computepac(data, modifier, key0, key1), 0xc003b93999b33765);
}

TEST(PauthCode, ArchitectedMatchesTheCellByCellForm) {
    // Inputs of one bit, all ones and random words, which reach every cell, permutation and S-box entry.
    std::vector<uint64_t> words = {0, ~uint64_t{0}};
    for (unsigned bit = 0; bit < 64; bit += 7) {
        words.push_back(uint64_t{1} << bit);
    }
    for_each_form([&] {
        std::mt19937_64 random(20261230);
        for (const uint64_t a : words) {
            for (const uint64_t b : words) {
                const uint64_t c = random(), d = random();
                for (const auto& [data, modifier, key0, key1] :
                     {std::array{a, b, c, d}, std::array{c, d, a, b}, std::array{a, c, b, d}, std::array{c, a, d, b}}) {
                    ASSERT_EQ(pauth_computepac_architected(data, modifier, key0, key1),
                              reference::reference_computepac(data, modifier, key0, key1))
                        << std::hex << data << " " << modifier << " " << key0 << " " << key1;
                }
            }
        }
        for (int i = 0; i < 200000; i++) {
            const uint64_t data = random(), modifier = random(), key0 = random(), key1 = random();
            ASSERT_EQ(pauth_computepac_architected(data, modifier, key0, key1),
                      reference::reference_computepac(data, modifier, key0, key1))
                << std::hex << data << " " << modifier << " " << key0 << " " << key1;
        }
    });
}

TEST(PauthCode, TheCacheGivesTheCodeOfExactlyItsInputs) {
    PauthCodeCache cache;
    std::mt19937_64 random(7);
    // Four zeros first, the inputs with which every entry starts; then inputs that share an entry and differ in one
    // word only, each asked for again after the other has replaced it.
    std::vector<std::array<uint64_t, 4>> inputs = {{0, 0, 0, 0}};
    for (int i = 0; i < 2000; i++) {
        const std::array<uint64_t, 4> base = {random(), random() & ~uint64_t{0xf}, random(), random()};
        inputs.push_back(base);
        for (int word = 0; word < 4; word++) {
            std::array<uint64_t, 4> other = base;
            other[word] ^= uint64_t{1} << (random() % 64);
            inputs.push_back(other);
            inputs.push_back(base);
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        for (const auto& [data, modifier, key0, key1] : inputs) {
            ASSERT_EQ(cache.architected(data, modifier, key0, key1),
                      pauth_computepac_architected(data, modifier, key0, key1))
                << std::hex << data << " " << modifier << " " << key0 << " " << key1;
        }
    }
}

TEST(PauthCode, ImplementationDefinedIsFixedAndUsesEveryInput) {
    constexpr uint64_t in[4] = {0x0000ffff12345678, 0x1122334455667788, 0x0123456789abcdef, 0xfedcba9876543210};
    const uint64_t code = pauth_computepac_impdef(in[0], in[1], in[2], in[3]);
    EXPECT_EQ(code, pauth_computepac_impdef(in[0], in[1], in[2], in[3]));

    // Flipping one bit of any input changes the code.
    for (int word = 0; word < 4; word++) {
        for (int bit : {0, 31, 63}) {
            uint64_t changed[4] = {in[0], in[1], in[2], in[3]};
            changed[word] ^= uint64_t{1} << bit;
            EXPECT_NE(pauth_computepac_impdef(changed[0], changed[1], changed[2], changed[3]), code)
                << "word " << word << " bit " << bit;
        }
    }
}

/// The helpers at EL1 of an unrealized CPU without EL2 or EL3, so that nothing traps.
class PauthTest : public ::testing::Test {
protected:
    ~PauthTest() override { object_unref(cpu_); }

    void SetUp() override {
        cpu_ = new_cpu();
        env_ = &cpu_->env;
    }

    static ARMCPU* new_cpu() {
        auto* cpu = static_cast<ARMCPU*>(object_new(std::string("max-arm-cpu")));
        ARMCPUState* env = &cpu->env;
        env->features |= arm_feature_bit(ARM_FEATURE_AARCH64);
        env->features &= ~(arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3));
        env->aarch64 = true;
        env->pstate = 1 << 2;  // EL1
        env->sysregs.sctlr_el[1] = SCTLR_ENIA | SCTLR_ENIB | SCTLR_ENDA | SCTLR_ENDB;
        // 48-bit ranges, TBI for both.
        env->sysregs.tcr_el[1] = 16 | 16u << 16 | uint64_t{3} << 37;
        env->keys.apia = {0x0123456789abcdef, 0xfedcba9876543210};
        env->keys.apib = {0x1111222233334444, 0x5555666677778888};
        env->keys.apda = {0x0f0f0f0f0f0f0f0f, 0xf0f0f0f0f0f0f0f0};
        return cpu;
    }

    ARMCPU* cpu_ = nullptr;
    ARMCPUState* env_ = nullptr;
};

TEST_F(PauthTest, TheCodeFieldFollowsEachChangeOfTheTranslationControls) {
    // One CPU goes through every setting in turn, each time after signing under the one before; a new CPU signs
    // under each setting alone. They must agree, for both halves of the address space and both kinds of key.
    const struct {
        const char* what;
        uint64_t tcr;
        int el;
    } settings[] = {
        {"48-bit ranges, TBI", 16 | 16u << 16 | uint64_t{3} << 37, 1},
        {"39-bit ranges, TBI", 25 | 25u << 16 | uint64_t{3} << 37, 1},
        {"39-bit ranges, no TBI", 25 | 25u << 16, 1},
        {"39-bit ranges, TBI for data only", 25 | 25u << 16 | uint64_t{3} << 37 | uint64_t{3} << 51, 1},
        {"the same at EL0", 25 | 25u << 16 | uint64_t{3} << 37 | uint64_t{3} << 51, 0},
        {"48 bits below, 42 above, at EL0", 16 | 22u << 16 | uint64_t{1} << 37, 0},
        {"48-bit ranges, TBI, again", 16 | 16u << 16 | uint64_t{3} << 37, 1},
    };
    constexpr uint64_t pointers[] = {0x00000012345678f0, 0xffffff8012345670};
    for (const auto& setting : settings) {
        ARMCPU* fresh = new_cpu();
        for (ARMCPU* cpu : {cpu_, fresh}) {
            cpu->env.sysregs.tcr_el[1] = setting.tcr;
            cpu->env.pstate = setting.el << 2;
            cpu->env.sysregs.sctlr_el[1] |= SCTLR_ENIA | SCTLR_ENDA;
        }
        for (const uint64_t ptr : pointers) {
            EXPECT_EQ(helper_pacia(env_, ptr, 7), helper_pacia(&fresh->env, ptr, 7)) << setting.what << std::hex << ptr;
            EXPECT_EQ(helper_pacda(env_, ptr, 7), helper_pacda(&fresh->env, ptr, 7)) << setting.what << std::hex << ptr;
        }
        object_unref(fresh);
    }
}

TEST_F(PauthTest, SignedPointersAuthenticateAndBadOnesAreMarked) {
    constexpr uint64_t ptr = 0x00007fff12345678;
    constexpr uint64_t modifier = 0x42;

    const uint64_t signed_ptr = helper_pacia(env_, ptr, modifier);
    EXPECT_NE(signed_ptr, ptr);
    EXPECT_EQ(signed_ptr & 0xff0000ffffffffff, ptr & 0xff0000ffffffffff) << "only bits 54:48 hold the code";
    EXPECT_EQ(helper_autia(env_, signed_ptr, modifier), ptr);
    EXPECT_EQ(helper_xpaci(env_, signed_ptr), ptr);

    // A wrong modifier or key leaves an error code in bits 54:53: 0b01 for an A key, 0b10 for a B key.
    EXPECT_EQ(helper_autia(env_, signed_ptr, modifier + 1), ptr | uint64_t{1} << 53);
    const uint64_t signed_b = helper_pacib(env_, ptr, modifier);
    EXPECT_EQ(helper_autib(env_, signed_b ^ uint64_t{1} << 50, modifier), ptr | uint64_t{2} << 53);

    // The top byte is not part of the code with TBI, and survives both ways.
    const uint64_t tagged = ptr | uint64_t{0x5a} << 56;
    EXPECT_EQ(helper_autda(env_, helper_pacda(env_, tagged, modifier), modifier), tagged);

    // An upper-range pointer keeps bit 55 and authenticates too.
    constexpr uint64_t kernel = 0xffff800012345678;
    EXPECT_EQ(helper_autia(env_, helper_pacia(env_, kernel, modifier), modifier), kernel);
}

TEST_F(PauthTest, NonCanonicalPointersNeverAuthenticate) {
    // Bits 54:48 not all equal: the code gets a flipped bit, so authentication fails.
    constexpr uint64_t bad = 0x0001000012345678;
    const uint64_t signed_ptr = helper_pacia(env_, bad, 0);
    EXPECT_NE(helper_autia(env_, signed_ptr, 0) & (uint64_t{3} << 53), 0u);
}

TEST_F(PauthTest, DisabledKeysPassPointersThrough) {
    env_->sysregs.sctlr_el[1] = 0;
    constexpr uint64_t ptr = 0x00007fff12345678;
    EXPECT_EQ(helper_pacia(env_, ptr, 1), ptr);
    EXPECT_EQ(helper_autia(env_, ptr | uint64_t{0x7f} << 48, 1), ptr | uint64_t{0x7f} << 48);
    // PACGA has no enable bit, and keeps only the top half of the code.
    EXPECT_EQ(helper_pacga(env_, ptr, 1) & 0xffffffff, 0u);
}

}  // namespace
}  // namespace zova
