// Single A64 instructions, translated, compiled and run on a bare CPU state, against what the host computes.
// The words are the cross assembler's encodings of the instructions in the comments.

#include <gtest/gtest.h>

#include <nmmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "arm/helpers/vec.h"
#include "arm/helpers/vec_ops.h"
#include "arm/sysregs/cpreg_table.h"
#include "jit/exec/tb_table.h"
#include "jit/fpu/softfloat.h"
#include "jit/tcg/lanes.h"
#include "jit/tcg/x86_64/host_features.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

using u64 = uint64_t;
using u32 = uint32_t;
using i64 = int64_t;
using i32 = int32_t;
using u128 = unsigned __int128;

struct Flags {
    bool n, z, c, v;
    u32 word() const { return n << 31 | z << 30 | c << 29 | v << 28; }
};

/// The flags of a + b + carry of `bits` bits.
Flags add_flags(u64 a, u64 b, bool carry, int bits) {
    const u64 mask = bits == 64 ? ~u64{0} : (u64{1} << bits) - 1;
    a &= mask;
    b &= mask;
    const u128 wide = u128{a} + b + carry;
    const u64 result = u64(wide) & mask;
    const u64 sign = u64{1} << (bits - 1);
    return {(result & sign) != 0, result == 0, (wide >> bits) != 0, ((~(a ^ b) & (a ^ result)) & sign) != 0};
}

class A64Exec : public ::testing::Test {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{12345};

    /// Runs one instruction on the state.
    void run(u32 insn) {
        const uint8_t* code = nullptr;
        a64_test::translator().fp_host_modes = arm_fp_host_modes(env.get());
        ASSERT_TRUE(a64_test::translator().translate(insn, &code, true)) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    /// Runs the words as one block on the state; `steps` is how many times the translator was called for them. Where
    /// the block leaves by a side exit for a later word, as a run of double arithmetic done one operation at a time
    /// does, the words from there on run as the next block, as the engine would run them.
    void run_block(const std::vector<u32>& words, int* steps) { a64_test::run_words(env.get(), words, steps); }

    /// Values with the edges that arithmetic gets wrong, then random ones.
    u64 value(int i) {
        static constexpr u64 edges[] = {0,          1,          ~u64{0},    0x8000000000000000, 0x7fffffffffffffff,
                                        0x80000000, 0x7fffffff, 0xffffffff, 0x100000000,        0xfffffffe};
        return i < int(std::size(edges)) ? edges[i] : random() >> (random() % 64);
    }

    u32 nzcv() const { return arm_nzcv_read(env.get()); }
    void set_nzcv(u32 word) { arm_nzcv_write(env.get(), word); }
};

struct IntegerCase {
    const char* name;
    u32 insn;
    std::function<u64(u64 a, u64 b, u64 c, u32 nzcv)> result;
    std::function<u32(u64 a, u64 b, u64 c, u32 nzcv)> flags;  ///< Null when they are left alone.
};

u64 w(u64 x) { return u32(x); }

/// CRC-32C as the host's instruction computes it, with no inversion before or after.
[[gnu::target("sse4.2")]] u64 host_crc32c(u64 acc, u64 data, int bytes) {
    return bytes == 4 ? _mm_crc32_u32(u32(acc), u32(data)) : u32(_mm_crc32_u64(u32(acc), data));
}

// The state keeps the X registers in an order of its own: what generated code writes to each register number is what
// the rest of the system reads as that register, and no other register changes.
TEST_F(A64Exec, EachRegisterNumberReachesItsOwnRegister) {
    for (u32 n = 0; n < 32; n++) {
        for (u32 k = 0; k < 32; k++) {
            env->xregs[k] = 1000 * u64{k};
        }
        run(0x91000000 | (n + 1) << 10 | n << 5 | n);  // add xn, xn, #(n + 1), where 31 is SP
        for (u32 k = 0; k < 32; k++) {
            EXPECT_EQ(env->xregs[k], 1000 * u64{k} + (k == n ? n + 1 : 0)) << "add to register " << n;
        }
    }
}

TEST_F(A64Exec, IntegerDataProcessingMatchesTheHost) {
    const IntegerCase cases[] = {
        {"adds x0, x1, x2", 0xab020020, [](u64 a, u64 b, u64, u32) { return a + b; },
         [](u64 a, u64 b, u64, u32) { return add_flags(a, b, false, 64).word(); }},
        {"subs w0, w1, w2", 0x6b020020, [](u64 a, u64 b, u64, u32) { return w(a - b); },
         [](u64 a, u64 b, u64, u32) { return add_flags(a, ~b, true, 32).word(); }},
        {"adcs x0, x1, x2", 0xba020020, [](u64 a, u64 b, u64, u32 f) { return a + b + (f >> 29 & 1); },
         [](u64 a, u64 b, u64, u32 f) { return add_flags(a, b, f >> 29 & 1, 64).word(); }},
        {"sbcs w0, w1, w2", 0x7a020020, [](u64 a, u64 b, u64, u32 f) { return w(a + ~b + (f >> 29 & 1)); },
         [](u64 a, u64 b, u64, u32 f) { return add_flags(a, ~b, f >> 29 & 1, 32).word(); }},
        {"ccmp x1, x2, #4, ne", 0xfa421024, [](u64, u64, u64, u32) { return u64{0x5a5a}; },
         [](u64 a, u64 b, u64, u32 f) { return (f >> 30 & 1) ? 4u << 28 : add_flags(a, ~b, true, 64).word(); }},
        // Immediate flags that no subtraction gives, Z alone among them: the comparison of a constant as an addition.
        {"ccmp w1, #7, #4, ls", 0x7a479824, [](u64, u64, u64 c, u32) { return c; },
         [](u64 a, u64, u64, u32 f) {
             return (!(f >> 29 & 1) || (f >> 30 & 1)) ? add_flags(a, ~u64{7}, true, 32).word() : 4u << 28;
         }},
        {"ccmp x1, #31, #7, ne", 0xfa5f1827, [](u64, u64, u64 c, u32) { return c; },
         [](u64 a, u64, u64, u32 f) { return !(f >> 30 & 1) ? add_flags(a, ~u64{31}, true, 64).word() : 7u << 28; }},
        {"ccmp w1, #1, #7, eq", 0x7a410827, [](u64, u64, u64 c, u32) { return c; },
         [](u64 a, u64, u64, u32 f) { return (f >> 30 & 1) ? add_flags(a, ~u64{1}, true, 32).word() : 7u << 28; }},
        {"ccmp x1, #5, #4, lt", 0xfa45b824, [](u64, u64, u64 c, u32) { return c; },
         [](u64 a, u64, u64, u32 f) {
             return (f >> 31) != (f >> 28 & 1) ? add_flags(a, ~u64{5}, true, 64).word() : 4u << 28;
         }},
        // Z alone of registers: the comparison, or the addition of two zeros.
        {"ccmp w1, w2, #4, hi", 0x7a428024, [](u64, u64, u64 c, u32) { return c; },
         [](u64 a, u64 b, u64, u32 f) {
             return (f >> 29 & 1) && !(f >> 30 & 1) ? add_flags(a, ~b, true, 32).word() : 4u << 28;
         }},
        {"csinc x0, x1, x2, lt", 0x9a82b420,
         [](u64 a, u64 b, u64, u32 f) { return ((f >> 31) != (f >> 28 & 1)) ? a : b + 1; }, nullptr},
        {"csneg w0, w1, w2, hi", 0x5a828420,
         [](u64 a, u64 b, u64, u32 f) { return (f >> 29 & 1) && !(f >> 30 & 1) ? w(a) : w(-b); }, nullptr},
        {"csetm w0, ne", 0x5a9f03e0, [](u64, u64, u64, u32 f) { return (f >> 30 & 1) ? 0 : w(~u64{0}); }, nullptr},
        {"csetm x0, lt", 0xda9fa3e0,
         [](u64, u64, u64, u32 f) { return (f >> 31) != (f >> 28 & 1) ? ~u64{0} : 0; }, nullptr},
        {"csinv w0, w1, wzr, eq", 0x5a9f0020,
         [](u64 a, u64, u64, u32 f) { return (f >> 30 & 1) ? w(a) : w(~u64{0}); }, nullptr},
        {"csneg x0, x1, xzr, hi", 0xda9f8420,
         [](u64 a, u64, u64, u32 f) { return (f >> 29 & 1) && !(f >> 30 & 1) ? a : 0; }, nullptr},
        {"csinc w0, w1, wzr, ne", 0x1a9f1420, [](u64 a, u64, u64, u32 f) { return (f >> 30 & 1) ? 1 : w(a); },
         nullptr},
        {"madd x0, x1, x2, x3", 0x9b020c20, [](u64 a, u64 b, u64 c, u32) { return c + a * b; }, nullptr},
        {"msub w0, w1, w2, w3", 0x1b028c20, [](u64 a, u64 b, u64 c, u32) { return w(c - a * b); }, nullptr},
        {"smulh x0, x1, x2", 0x9b427c20,
         [](u64 a, u64 b, u64, u32) { return u64((__int128(i64(a)) * i64(b)) >> 64); }, nullptr},
        {"umulh x0, x1, x2", 0x9bc27c20, [](u64 a, u64 b, u64, u32) { return u64((u128{a} * b) >> 64); }, nullptr},
        {"smaddl x0, w1, w2, x3", 0x9b220c20,
         [](u64 a, u64 b, u64 c, u32) { return c + u64(i64(i32(a)) * i32(b)); }, nullptr},
        {"umsubl x0, w1, w2, x3", 0x9ba28c20, [](u64 a, u64 b, u64 c, u32) { return c - w(a) * w(b); }, nullptr},
        {"sdiv x0, x1, x2", 0x9ac20c20,
         [](u64 a, u64 b, u64, u32) {
             return b == 0 ? 0 : (i64(a) == INT64_MIN && i64(b) == -1) ? a : u64(i64(a) / i64(b));
         },
         nullptr},
        {"udiv w0, w1, w2", 0x1ac20820, [](u64 a, u64 b, u64, u32) { return w(b) == 0 ? 0 : w(a) / w(b); }, nullptr},
        {"lsl x0, x1, x2", 0x9ac22020, [](u64 a, u64 b, u64, u32) { return a << (b & 63); }, nullptr},
        {"lsr w0, w1, w2", 0x1ac22420, [](u64 a, u64 b, u64, u32) { return w(a) >> (b & 31); }, nullptr},
        {"asr x0, x1, x2", 0x9ac22820, [](u64 a, u64 b, u64, u32) { return u64(i64(a) >> (b & 63)); }, nullptr},
        {"ror w0, w1, w2", 0x1ac22c20, [](u64 a, u64 b, u64, u32) { return u64(std::rotr(u32(a), b & 31)); }, nullptr},
        {"lsl w0, w1, #3", 0x531d7020, [](u64 a, u64, u64, u32) { return w(a << 3); }, nullptr},
        {"lsl w0, w1, #31", 0x53010020, [](u64 a, u64, u64, u32) { return w(a << 31); }, nullptr},
        {"lsr w0, w1, #7", 0x53077c20, [](u64 a, u64, u64, u32) { return w(a) >> 7; }, nullptr},
        {"lsr w0, w1, #31", 0x531f7c20, [](u64 a, u64, u64, u32) { return w(a) >> 31; }, nullptr},
        {"asr w0, w1, #9", 0x13097c20, [](u64 a, u64, u64, u32) { return w(u64(i32(a) >> 9)); }, nullptr},
        {"asr w0, w1, #1", 0x13017c20, [](u64 a, u64, u64, u32) { return w(u64(i32(a) >> 1)); }, nullptr},
        {"mov w0, w1", 0x2a0103e0, [](u64 a, u64, u64, u32) { return w(a); }, nullptr},
        {"sxtw x0, w1", 0x93407c20, [](u64 a, u64, u64, u32) { return u64(i64(i32(a))); }, nullptr},
        {"uxth w0, w1", 0x53003c20, [](u64 a, u64, u64, u32) { return a & 0xffff; }, nullptr},
        {"sxtb w0, w1", 0x13001c20, [](u64 a, u64, u64, u32) { return w(u64(int8_t(a))); }, nullptr},
        {"add w0, w1, #5", 0x11001420, [](u64 a, u64, u64, u32) { return w(a + 5); }, nullptr},
        {"add w0, w1, w2, lsl #3", 0x0b020c20, [](u64 a, u64 b, u64, u32) { return w(a + (b << 3)); }, nullptr},
        {"neg w0, w1", 0x4b0103e0, [](u64 a, u64, u64, u32) { return w(-a); }, nullptr},
        {"mul w0, w1, w2", 0x1b027c20, [](u64 a, u64 b, u64, u32) { return w(a * b); }, nullptr},
        {"cneg w0, w1, ne", 0x5a810420, [](u64 a, u64, u64, u32 f) { return (f >> 30 & 1) ? w(a) : w(-a); }, nullptr},
        {"ubfx x0, x1, #5, #17", 0xd3455420, [](u64 a, u64, u64, u32) { return (a >> 5) & 0x1ffff; }, nullptr},
        {"sbfx w0, w1, #3, #9", 0x13032c20,
         [](u64 a, u64, u64, u32) { return w(u64(i64(i32(u32(a) << 20)) >> 23)); }, nullptr},
        {"bfi x0, x1, #12, #20", 0xb3744c20,
         [](u64 a, u64, u64 c, u32) { return (c & ~(u64{0xfffff} << 12)) | ((a & 0xfffff) << 12); }, nullptr},
        {"bfxil w0, w1, #7, #11", 0x33074420,
         [](u64 a, u64, u64 c, u32) { return w((c & ~u64{0x7ff}) | ((a >> 7) & 0x7ff)); }, nullptr},
        {"extr x0, x1, x2, #13", 0x93c23420, [](u64 a, u64 b, u64, u32) { return (b >> 13) | (a << 51); }, nullptr},
        {"clz w0, w1", 0x5ac01020, [](u64 a, u64, u64, u32) { return u64(std::countl_zero(u32(a))); }, nullptr},
        {"cls x0, x1", 0xdac01420,
         [](u64 a, u64, u64, u32) { return u64(std::countl_zero(a ^ u64(i64(a) >> 63)) - 1); },
         nullptr},
        {"rbit x0, x1", 0xdac00020,
         [](u64 a, u64, u64, u32) {
             u64 r = 0;
             for (int i = 0; i < 64; i++) r |= ((a >> i) & 1) << (63 - i);
             return r;
         },
         nullptr},
        {"rev x0, x1", 0xdac00c20, [](u64 a, u64, u64, u32) { return __builtin_bswap64(a); }, nullptr},
        {"rev16 w0, w1", 0x5ac00420,
         [](u64 a, u64, u64, u32) { return w(((a & 0x00ff00ff) << 8) | ((a >> 8) & 0x00ff00ff)); }, nullptr},
        {"rev32 x0, x1", 0xdac00820,
         [](u64 a, u64, u64, u32) { return u64(__builtin_bswap32(u32(a))) | u64(__builtin_bswap32(u32(a >> 32))) << 32; },
         nullptr},
        {"ands x0, x1, #0xff00ff00ff00ff00", 0xf2089c20,
         [](u64 a, u64, u64, u32) { return a & 0xff00ff00ff00ff00; },
         [](u64 a, u64, u64, u32) {
             const u64 r = a & 0xff00ff00ff00ff00;
             return u32((r >> 63) << 31 | (r == 0) << 30);
         }},
        {"orr w0, w1, #0x3c3c3c3c", 0x3206cc20, [](u64 a, u64, u64, u32) { return w(a | 0x3c3c3c3c); }, nullptr},
        {"eor x0, x1, #0x5555555555555555", 0xd200f020,
         [](u64 a, u64, u64, u32) { return a ^ 0x5555555555555555; }, nullptr},
        {"bics w0, w1, w2, lsl #3", 0x6a220c20, [](u64 a, u64 b, u64, u32) { return w(a & ~(b << 3)); },
         [](u64 a, u64 b, u64, u32) {
             const u32 r = u32(a & ~(b << 3));
             return (r >> 31) << 31 | (r == 0) << 30;
         }},
        {"movk x0, #48879, lsl #16", 0xf2b7dde0,
         [](u64, u64, u64 c, u32) { return (c & ~u64{0xffff0000}) | u64{0xbeef} << 16; }, nullptr},
        {"mov w0, #-67", 0x12800840, [](u64, u64, u64, u32) { return u64{0xffffffbd}; }, nullptr},
        {"add x0, x1, w2, sxtw #2", 0x8b22c820, [](u64 a, u64 b, u64, u32) { return a + (u64(i64(i32(b))) << 2); },
         nullptr},
        {"sub x0, x1, w2, uxtb #1", 0xcb220420, [](u64 a, u64 b, u64, u32) { return a - ((b & 0xff) << 1); }, nullptr},
        {"crc32b w0, w1, w2", 0x1ac24020,
         [](u64 a, u64 b, u64, u32) {
             const uint8_t byte = b;
             return w(~crc32(~u32(a), &byte, 1));
         },
         nullptr},
        {"crc32x w0, w1, x2", 0x9ac24c20,
         [](u64 a, u64 b, u64, u32) { return w(~crc32(~u32(a), reinterpret_cast<const Bytef*>(&b), 8)); }, nullptr},
        {"crc32cw w0, w1, w2", 0x1ac25820, [](u64 a, u64 b, u64, u32) { return host_crc32c(a, b, 4); },
         nullptr},
        {"crc32cx w0, w1, x2", 0x9ac25c20, [](u64 a, u64 b, u64, u32) { return host_crc32c(a, b, 8); },
         nullptr},
    };
    for (const IntegerCase& test : cases) {
        if (std::string_view(test.name).starts_with("crc32c") && !__builtin_cpu_supports("sse4.2")) {
            continue;
        }
        for (int i = 0; i < 200; i++) {
            const u64 a = value(i), b = value((i * 7) % 200), c = random();
            const u32 flags_in = u32(random()) & 0xf0000000;
            env->xregs[0] = c;
            env->xregs[1] = a;
            env->xregs[2] = b;
            env->xregs[3] = c;
            if (test.insn == 0xfa421024) {
                env->xregs[0] = 0x5a5a;
            }
            set_nzcv(flags_in);
            run(test.insn);
            ASSERT_EQ(env->xregs[0], test.result(a, b, c, flags_in))
                << test.name << std::hex << " a=" << a << " b=" << b << " c=" << c << " nzcv=" << flags_in;
            const u32 expected_flags = test.flags ? test.flags(a, b, c, flags_in) : flags_in;
            ASSERT_EQ(nzcv(), expected_flags) << test.name << std::hex << " a=" << a << " b=" << b;
        }
    }
}

TEST_F(A64Exec, CompareAndTestBranchesTestTheirWidthAndBitAlone) {
    // Each to #8, at the block's start, so that the block ends with it, and before an addition and a nop, so that it
    // leaves by a side exit.
    struct Case {
        const char* name;
        u32 insn;
        std::function<bool(u64)> taken;
    };
    const Case cases[] = {
        {"cbz w0", 0x34000040, [](u64 x) { return u32(x) == 0; }},
        {"cbnz w0", 0x35000040, [](u64 x) { return u32(x) != 0; }},
        {"cbz x0", 0xb4000040, [](u64 x) { return x == 0; }},
        {"cbnz x0", 0xb5000040, [](u64 x) { return x != 0; }},
        {"tbz w0, #31", 0x36f80040, [](u64 x) { return !(x >> 31 & 1); }},
        {"tbnz w0, #31", 0x37f80040, [](u64 x) { return (x >> 31 & 1) != 0; }},
        {"tbz x0, #63", 0xb6f80040, [](u64 x) { return !(x >> 63); }},
        {"tbnz x0, #63", 0xb7f80040, [](u64 x) { return (x >> 63) != 0; }},
        {"tbz w0, #5", 0x36280040, [](u64 x) { return !(x >> 5 & 1); }},
        {"tbnz x0, #40", 0xb7400040, [](u64 x) { return (x >> 40 & 1) != 0; }},
    };
    constexpr u32 ADD_X2_X2_1 = 0x91000442, NOP = 0xd503201f;
    const u64 values[] = {0,
                          1,
                          0x20,
                          0x80000000,
                          0xffffffff00000000,
                          0x7fffffff,
                          0x8000000000000000,
                          0x0000010000000000,
                          ~u64{0},
                          0x7fffffffffffffff,
                          0x80000000ffffffff};
    for (const Case& test : cases) {
        for (const u64 x : values) {
            for (const bool alone : {true, false}) {
                *env = ARMCPUState{};
                env->xregs[0] = x;
                const std::vector<u32> words =
                    alone ? std::vector<u32>{test.insn} : std::vector<u32>{test.insn, ADD_X2_X2_1, NOP};
                const uint8_t* code = nullptr;
                int steps = 0;
                ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps));
                env->pc = a64_test::PC;
                const uintptr_t result = tcg_tb_exec(env.get(), code);
                const std::string where =
                    std::string(test.name) + (alone ? " alone " : " in a block ") + std::to_string(x);
                if (alone || test.taken(x)) {
                    EXPECT_EQ(env->pc, a64_test::PC + (test.taken(x) ? 8 : 4)) << where;
                } else {
                    EXPECT_EQ(result, 0u) << where;
                }
                EXPECT_EQ(env->xregs[2], alone || test.taken(x) ? 0 : 1) << where;
                EXPECT_EQ(env->xregs[0], x) << test.name;
            }
        }
    }
}

/// Zero, all ones, each single bit and each bit clear, the words' halves, and each single bit below an upper word of
/// garbage, which the 32-bit forms ignore.
std::vector<u64> bit_edges() {
    std::vector<u64> values = {0, ~u64{0}, 0x8000000000000001, 0xffffffff, 0xffffffff00000000, 0x0123456789abcdef};
    for (int i = 0; i < 64; i++) {
        values.push_back(u64{1} << i);
        values.push_back(~(u64{1} << i));
        values.push_back((u64{1} << (i % 32)) | 0xa5a5a5a500000000);
    }
    return values;
}

u64 reversed_bits(u64 a, int bits) {
    u64 r = 0;
    for (int i = 0; i < bits; i++) {
        r |= ((a >> i) & 1) << (bits - 1 - i);
    }
    return r;
}

// RBIT is inline, and with a CLZ of its result into the same register after it, both are one count of trailing
// zeros: exact in both widths for every edge, and only for that pair, which the translator then takes in one step.
TEST_F(A64Exec, ReversedBitsAndTheCountOfTrailingZerosTheyMakeWithClz) {
    struct Case {
        const char* name;
        std::vector<u32> words;
        int steps;  ///< The translator's steps for the words: 1 where the pair is taken as one.
        u64 x0, x1;
    };
    for (const u64 a : bit_edges()) {
        const u64 low = u32(a);
        const u64 ctz64 = a ? std::countr_zero(a) : 64, ctz32 = low ? std::countr_zero(u32(low)) : 32;
        const Case cases[] = {
            {"rbit x0, x1", {0xdac00020}, 1, reversed_bits(a, 64), a},
            {"rbit w0, w1", {0x5ac00020}, 1, reversed_bits(low, 32), a},
            {"rbit x0, x1; clz x0, x0", {0xdac00020, 0xdac01000}, 1, ctz64, a},
            {"rbit w0, w1; clz w0, w0", {0x5ac00020, 0x5ac01000}, 1, ctz32, a},
            {"rbit x1, x1; clz x1, x1", {0xdac00021, 0xdac01021}, 1, 0x5a5a, ctz64},
            {"rbit w1, w1; clz w1, w1", {0x5ac00021, 0x5ac01021}, 1, 0x5a5a, ctz32},
            // The reversed value stays in x1, or the widths differ: each instruction on its own.
            {"rbit x1, x1; clz x0, x1", {0xdac00021, 0xdac01020}, 2, ctz64, reversed_bits(a, 64)},
            {"rbit x0, x1; clz w0, w0",
             {0xdac00020, 0x5ac01000},
             2,
             u64(std::countl_zero(u32(reversed_bits(a, 64)))),
             a},
            {"rbit w0, w1; clz x0, x0", {0x5ac00020, 0xdac01000}, 2, u64(std::countl_zero(reversed_bits(low, 32))), a},
        };
        for (const Case& c : cases) {
            env->xregs[0] = 0x5a5a;
            env->xregs[1] = a;
            int steps = 0;
            if (c.words.size() == 1) {
                run(c.words[0]);
            } else {
                run_block(c.words, &steps);
                EXPECT_EQ(steps, c.steps) << c.name;
            }
            ASSERT_EQ(env->xregs[0], c.x0) << c.name << std::hex << " of " << a;
            ASSERT_EQ(env->xregs[1], c.x1) << c.name << std::hex << " of " << a;
        }
    }
}

TEST_F(A64Exec, AdrpGivesThePageOfItsOwnInstructionWhereverItStandsInTheBlock) {
    constexpr u32 NOP = 0xd503201f;
    // adrp x3, #imm, with immlo in bits 30 and 29 and immhi in bits 23 to 5.
    const auto adrp = [](int64_t pages) {
        const u32 imm = u32(pages) & 0x1fffff;
        return 0x90000003u | (imm & 3) << 29 | (imm >> 2) << 5;
    };
    for (const int64_t pages :
         {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{0x12345}, int64_t{-0x100000}, int64_t{0xfffff}}) {
        for (const int before : {0, 1, 5, 300}) {
            std::vector<u32> words(size_t(before), NOP);
            words.push_back(adrp(pages));
            // add x4, x3, #0x9b0: the pair that addresses a symbol
            words.push_back(0x9126c064);
            *env = ARMCPUState{};
            int steps = 0;
            run_block(words, &steps);
            const u64 pc = a64_test::PC + 4 * u64(before);
            const u64 page = (pc & ~u64{0xfff}) + u64(pages) * 4096;
            EXPECT_EQ(env->xregs[3], page) << pages << " after " << before;
            EXPECT_EQ(env->xregs[4], page + 0x9b0) << pages << " after " << before;
        }
    }
}

/// Lanes of a vector register.
template <class T>
T lane(const ARMCPUState& env, int reg, int i) {
    return lane_get<T>(&env.vfp.zregs[reg], i);
}

template <class T>
void set_lane(ARMCPUState& env, int reg, int i, T value) {
    lane_set<T>(&env.vfp.zregs[reg], i, value);
}

template <class F>
F bits_to(u64 bits) {
    F value;
    std::memcpy(&value, &bits, sizeof(F));
    return value;
}

template <class F>
u64 to_bits(F value) {
    std::conditional_t<sizeof(F) == 4, u32, u64> bits;
    std::memcpy(&bits, &value, sizeof(F));
    return bits;
}

class A64ExecVector : public A64Exec {
protected:
    /// Fills the first registers with random bytes.
    void randomize() {
        for (int reg = 0; reg < 4; reg++) {
            for (int i = 0; i < 32; i++) {
                set_lane<u64>(*env, reg, i, random());
            }
        }
    }

    /// Random singles or doubles of moderate size, with a few exact integers and negative values among them.
    template <class F>
    void random_floats(int reg) {
        std::uniform_real_distribution<F> spread(-1e6, 1e6);
        for (int i = 0; i < int(16 / sizeof(F)); i++) {
            const F value = i == 0 ? F(3) : i == 1 ? F(-2.5) : spread(random);
            set_lane<std::conditional_t<sizeof(F) == 4, u32, u64>>(*env, reg, i, to_bits(value));
        }
    }

    /// Whether the register is zero from byte `from` up to the vector length, which is 16 bytes here.
    bool high_zero(int reg, int from) const {
        for (int i = from; i < 16; i++) {
            if (lane<uint8_t>(*env, reg, i) != 0) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(A64ExecVector, IntegerVectorsMatchTheHost) {
    for (int round = 0; round < 20; round++) {
        randomize();
        ARMCPUState before = *env;
        run(0x0e228420);  // add v0.8b, v1.8b, v2.8b
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint8_t>(*env, 0, i), uint8_t(lane<uint8_t>(before, 1, i) + lane<uint8_t>(before, 2, i)));
        }
        ASSERT_TRUE(high_zero(0, 8));

        std::fill(std::begin(env->vfp.qc), std::end(env->vfp.qc), 0u);
        run(0x4e220c20);  // sqadd v0.16b, v1.16b, v2.16b
        bool saturated = false;
        for (int i = 0; i < 16; i++) {
            const int sum = lane<int8_t>(before, 1, i) + lane<int8_t>(before, 2, i);
            saturated |= sum != std::clamp(sum, -128, 127);
            ASSERT_EQ(lane<int8_t>(*env, 0, i), std::clamp(sum, -128, 127));
        }
        ASSERT_EQ((vfp_read_fpsr(env.get()) & FPSCR_QC) != 0, saturated);

        run(0x6e62c020);  // umull2 v0.4s, v1.8h, v2.8h
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), u32(lane<uint16_t>(before, 1, 4 + i)) * lane<uint16_t>(before, 2, 4 + i));
        }

        env->xregs[1] = random();
        run(0x4e020c20);  // dup v0.8h, w1
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint16_t>(*env, 0, i), uint16_t(env->xregs[1]));
        }
        ARMCPUState saved = *env;
        run(0x4e1c1c20);  // mov v0.s[3], w1
        ASSERT_EQ(lane<u64>(*env, 0, 0), lane<u64>(saved, 0, 0));
        ASSERT_EQ(lane<u32>(*env, 0, 3), u32(env->xregs[1]));

        run(0x0e133c20);  // umov w0, v1.b[9]
        ASSERT_EQ(env->xregs[0], lane<uint8_t>(before, 1, 9));
        run(0x4e0e2c20);  // smov x0, v1.h[3]
        ASSERT_EQ(env->xregs[0], u64(i64(lane<int16_t>(before, 1, 3))));

        run(0x6f05e4c0);  // movi v0.2d, #0xff00ff0000ffff00
        ASSERT_EQ(lane<u64>(*env, 0, 0), 0xff00ff0000ffff00u);
        ASSERT_EQ(lane<u64>(*env, 0, 1), 0xff00ff0000ffff00u);

        for (int i = 0; i < 16; i++) {
            set_lane<uint8_t>(*env, 3, i, uint8_t(random() % 40));
        }
        before = *env;
        run(0x4e032020);  // tbl v0.16b, {v1.16b, v2.16b}, v3.16b
        for (int i = 0; i < 16; i++) {
            const int index = lane<uint8_t>(before, 3, i);
            const uint8_t expected = index < 32 ? lane<uint8_t>(before, 1 + index / 16, index % 16) : 0;
            ASSERT_EQ(lane<uint8_t>(*env, 0, i), expected);
        }

        run(0x6e022820);  // ext v0.16b, v1.16b, v2.16b, #5
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(lane<uint8_t>(*env, 0, i),
                      i + 5 < 16 ? lane<uint8_t>(before, 1, i + 5) : lane<uint8_t>(before, 2, i - 11));
        }
        run(0x4e427820);  // zip2 v0.8h, v1.8h, v2.8h
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint16_t>(*env, 0, i), lane<uint16_t>(before, 1 + (i & 1), 4 + i / 2));
        }
        run(0x4e821820);  // uzp1 v0.4s, v1.4s, v2.4s
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), lane<u32>(before, 1 + i / 2, 2 * (i % 2)));
        }
        run(0x4e71b820);  // addv h0, v1.8h
        uint16_t sum = 0;
        for (int i = 0; i < 8; i++) {
            sum += lane<uint16_t>(before, 1, i);
        }
        ASSERT_EQ(lane<uint16_t>(*env, 0, 0), sum);
        ASSERT_TRUE(high_zero(0, 2));

        run(0x4ea09820);  // cmeq v0.4s, v1.4s, #0
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), lane<u32>(before, 1, i) == 0 ? ~0u : 0u);
        }
        run(0x6f400420);  // ushr v0.2d, v1.2d, #64
        ASSERT_TRUE(high_zero(0, 0));
        run(0x4f200420);  // sshr v0.4s, v1.4s, #32
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<i32>(*env, 0, i), lane<i32>(before, 1, i) < 0 ? -1 : 0);
        }
        run(0x0f0d9c20);  // sqrshrn v0.8b, v1.8h, #3
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<int8_t>(*env, 0, i), std::clamp((lane<int16_t>(before, 1, i) + 4) >> 3, -128, 127));
        }
        ASSERT_TRUE(high_zero(0, 8));
        run(0x4f72c820);  // sqdmulh v0.8h, v1.8h, v2.h[7]
        for (int i = 0; i < 8; i++) {
            const int product = 2 * lane<int16_t>(before, 1, i) * lane<int16_t>(before, 2, 7);
            ASSERT_EQ(lane<int16_t>(*env, 0, i), std::clamp(product >> 16, -32768, 32767));
        }

        run(0x2e213821);  // shll v1.8h, v1.8b, #8: the destination is the source
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint16_t>(*env, 1, i), uint16_t(lane<uint8_t>(before, 1, i) << 8));
        }
    }
}

TEST_F(A64ExecVector, FloatingPointMatchesTheHost) {
    for (int round = 0; round < 50; round++) {
        random_floats<float>(1);
        random_floats<float>(2);
        ARMCPUState before = *env;
        run(0x1e222820);  // fadd s0, s1, s2
        ASSERT_EQ(lane<u32>(*env, 0, 0),
                  to_bits(bits_to<float>(lane<u32>(before, 1, 0)) + bits_to<float>(lane<u32>(before, 2, 0))));
        ASSERT_TRUE(high_zero(0, 4));
        run(0x4e22d420);  // fadd v0.4s, v1.4s, v2.4s
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i),
                      to_bits(bits_to<float>(lane<u32>(before, 1, i)) + bits_to<float>(lane<u32>(before, 2, i))));
        }
        run(0x0e617820);  // fcvtl v0.2d, v1.2s
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(lane<u64>(*env, 0, i), to_bits(double(bits_to<float>(lane<u32>(before, 1, i)))));
        }
        {
            // The destination is the source: the first wide result must not overwrite the second single.
            const ARMCPUState widened = *env;
            run(0x0e617821);  // fcvtl v1.2d, v1.2s
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(lane<u64>(*env, 1, i), to_bits(double(bits_to<float>(lane<u32>(before, 1, i)))));
            }
            *env = widened;
        }
        for (int i = 0; i < 4; i++) {
            set_lane<i32>(*env, 1, i, i32(random()));
        }
        before = *env;
        run(0x4e21d820);  // scvtf v0.4s, v1.4s
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), to_bits(float(lane<i32>(before, 1, i))));
        }

        random_floats<double>(1);
        random_floats<double>(2);
        random_floats<double>(3);
        set_lane<u64>(*env, 1, 1, to_bits(1e300 * (round % 2 ? 1 : -1)));  // beyond the integers
        before = *env;
        const double a = bits_to<double>(lane<u64>(before, 1, 0)), b = bits_to<double>(lane<u64>(before, 2, 0)),
                     c = bits_to<double>(lane<u64>(before, 3, 0));
        run(0x1e620820);  // fmul d0, d1, d2
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(a * b));
        run(0x1f420c20);  // fmadd d0, d1, d2, d3
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(std::fma(a, b, c)));
        set_lane<u64>(*env, 0, 0, lane<u64>(before, 3, 0));
        set_lane<u64>(*env, 0, 1, lane<u64>(before, 3, 1));
        run(0x4fc21820);  // fmla v0.2d, v1.2d, v2.d[1]
        for (int i = 0; i < 2; i++) {
            const double expected =
                std::fma(bits_to<double>(lane<u64>(before, 1, i)), bits_to<double>(lane<u64>(before, 2, 1)),
                         bits_to<double>(lane<u64>(before, 3, i)));
            ASSERT_EQ(lane<u64>(*env, 0, i), to_bits(expected));
        }
        run(0x4ee1b820);  // fcvtzs v0.2d, v1.2d, which saturates
        for (int i = 0; i < 2; i++) {
            const double x = bits_to<double>(lane<u64>(before, 1, i));
            const i64 expected = x >= 0x1p63 ? INT64_MAX : x < -0x1p63 ? INT64_MIN : i64(x);
            ASSERT_EQ(lane<i64>(*env, 0, i), expected);
        }
        run(0x1e780020);  // fcvtzs w0, d1
        ASSERT_EQ(env->xregs[0], u64(u32(a >= 0x1p31 ? INT32_MAX : a < -0x1p31 ? INT32_MIN : i32(a))));
        env->xregs[1] = random();
        run(0x9e630020);  // ucvtf d0, x1
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(double(env->xregs[1])));

        run(0x1e622020);  // fcmp d1, d2
        const u32 expected_flags = a < b ? 0x80000000 : a == b ? 0x60000000 : 0x20000000;
        ASSERT_EQ(nzcv(), expected_flags);
    }
}

/// One AdvSIMD instruction on d = v0, n = v1, m = v2, against a model of each lane.
struct LaneCase {
    u32 insn;
    const char* text;
    int bits;   ///< The element width.
    int bytes;  ///< The bytes computed; the rest of the register must be zero.
    u64 (*lane)(u64 d, u64 n, u64 m, int bits);
};

i64 sext_lane(u64 value, int bits) { return bits == 64 ? i64(value) : i64(value << (64 - bits)) >> (64 - bits); }
u64 mask_lane(int bits) { return bits == 64 ? ~u64{0} : (u64{1} << bits) - 1; }
u64 rounded_shift(u64 value, int shift, int bits, bool is_signed) {
    const __int128 wide = is_signed ? __int128(sext_lane(value, bits)) : __int128(value);
    return u64((wide >> shift) + ((wide >> (shift - 1)) & 1)) & mask_lane(bits);
}
u64 register_shift(u64 value, u64 count_lane, int bits, bool is_signed) {
    const int count = int8_t(count_lane);
    const __int128 wide = is_signed ? __int128(sext_lane(value, bits)) : __int128(value);
    return count >= bits ? 0 : u64(count >= 0 ? wide << count : wide >> std::min(-count, bits)) & mask_lane(bits);
}

TEST_F(A64ExecVector, InlineExpandedOperationsMatchTheirLanes) {
    // clang-format off
    const LaneCase cases[] = {
        {0x4e624420, "sshl v0.8h, v1.8h, v2.8h", 16, 16, [](u64, u64 n, u64 m, int b) { return register_shift(n, m, b, true); }},
        {0x6ea24420, "ushl v0.4s, v1.4s, v2.4s", 32, 16, [](u64, u64 n, u64 m, int b) { return register_shift(n, m, b, false); }},
        {0x5ee24420, "sshl d0, d1, d2", 64, 8, [](u64, u64 n, u64 m, int b) { return register_shift(n, m, b, true); }},
        {0x4e228c20, "cmtst v0.16b, v1.16b, v2.16b", 8, 16, [](u64, u64 n, u64 m, int b) { return (n & m) != 0 ? mask_lane(b) : 0; }},
        {0x4e629420, "mla v0.8h, v1.8h, v2.8h", 16, 16, [](u64 d, u64 n, u64 m, int b) { return (d + n * m) & mask_lane(b); }},
        {0x6ea29420, "mls v0.4s, v1.4s, v2.4s", 32, 16, [](u64 d, u64 n, u64 m, int b) { return (d - n * m) & mask_lane(b); }},
        {0x4e227c20, "saba v0.16b, v1.16b, v2.16b", 8, 16, [](u64 d, u64 n, u64 m, int b) {
            const i64 x = sext_lane(n, b), y = sext_lane(m, b);
            return (d + u64(x > y ? x - y : y - x)) & mask_lane(b); }},
        {0x6ea27420, "uabd v0.4s, v1.4s, v2.4s", 32, 16, [](u64, u64 n, u64 m, int) { return n > m ? n - m : m - n; }},
        {0x4f101420, "ssra v0.8h, v1.8h, #16", 16, 16, [](u64 d, u64 n, u64, int b) { return (d + u64(sext_lane(n, b) >> 15)) & mask_lane(b); }},
        {0x6f083420, "ursra v0.16b, v1.16b, #8", 8, 16, [](u64 d, u64 n, u64, int b) { return (d + (n >> 7)) & mask_lane(b); }},
        {0x4f202420, "srshr v0.4s, v1.4s, #32", 32, 16, [](u64, u64, u64, int) { return u64{0}; }},
        {0x6f7d2420, "urshr v0.2d, v1.2d, #3", 64, 16, [](u64, u64 n, u64, int b) { return rounded_shift(n, 3, b, false); }},
        {0x2f0d4420, "sri v0.8b, v1.8b, #3", 8, 8, [](u64 d, u64 n, u64, int) { return (d & 0xe0) | (n >> 3); }},
        {0x2f275420, "sli v0.2s, v1.2s, #7", 32, 8, [](u64 d, u64 n, u64, int b) { return ((d & 0x7f) | (n << 7)) & mask_lane(b); }},
        {0x4f100420, "sshr v0.8h, v1.8h, #16", 16, 16, [](u64, u64 n, u64, int b) { return u64(sext_lane(n, b) >> 15) & mask_lane(b); }},
        {0x6f080420, "ushr v0.16b, v1.16b, #8", 8, 16, [](u64, u64, u64, int) { return u64{0}; }},
        {0x4f7f5420, "shl v0.2d, v1.2d, #63", 64, 16, [](u64, u64 n, u64, int) { return n << 63; }},
        {0x7f401420, "usra d0, d1, #64", 64, 8, [](u64 d, u64, u64, int) { return d; }},
        {0x4e609820, "cmeq v0.8h, v1.8h, #0", 16, 16, [](u64, u64 n, u64, int b) { return n == 0 ? mask_lane(b) : 0; }},
        {0x4ea0a820, "cmlt v0.4s, v1.4s, #0", 32, 16, [](u64, u64 n, u64, int b) { return sext_lane(n, b) < 0 ? mask_lane(b) : 0; }},
        {0x6e428420, "sqrdmlah v0.8h, v1.8h, v2.8h", 16, 16, [](u64 d, u64 n, u64 m, int b) {
            const i64 sum = (sext_lane(d, b) << 16) + 2 * sext_lane(n, b) * sext_lane(m, b) + (1 << 15);
            return u64(std::clamp<i64>(sum >> 16, -32768, 32767)) & mask_lane(b); }},
        {0x7ee22c20, "uqsub d0, d1, d2", 64, 8, [](u64, u64 n, u64 m, int) { return n > m ? n - m : 0; }},
    };
    // clang-format on
    for (const LaneCase& c : cases) {
        for (int round = 0; round < 8; round++) {
            randomize();
            if (round == 0) {
                // Small shift counts and zero lanes, which random bytes rarely give.
                for (int i = 0; i < 16; i++) {
                    set_lane<uint8_t>(*env, 2, i, uint8_t(int(i % 2 ? -1 : 1) * (i * 3)));
                    set_lane<uint8_t>(*env, 1, i, i % 3 == 0 ? 0 : lane<uint8_t>(*env, 1, i));
                }
            }
            const ARMCPUState before = *env;
            run(c.insn);
            const auto get = [&](const ARMCPUState& state, int reg, int i) {
                return lane<u64>(state, reg, i * c.bits / 64) >> (i * c.bits % 64) & mask_lane(c.bits);
            };
            for (int i = 0; i < c.bytes * 8 / c.bits; i++) {
                ASSERT_EQ(get(*env, 0, i), c.lane(get(before, 0, i), get(before, 1, i), get(before, 2, i), c.bits))
                    << c.text << " lane " << i;
            }
            ASSERT_TRUE(high_zero(0, c.bytes)) << c.text;
        }
    }
}

TEST_F(A64ExecVector, NarrowingShiftsMatchTheirLanes) {
    struct NarrowCase {
        uint32_t insn;
        const char* text;
        int bits;  ///< Of the narrow elements.
        int count;
        bool high;
        int rd;
    };
    const NarrowCase cases[] = {
        {0x0f0f8420, "shrn v0.8b, v1.8h, #1", 8, 1, false, 0},
        {0x0f088420, "shrn v0.8b, v1.8h, #8", 8, 8, false, 0},
        {0x4f0c8420, "shrn2 v0.16b, v1.8h, #4", 8, 4, true, 0},
        {0x0f1f8420, "shrn v0.4h, v1.4s, #1", 16, 1, false, 0},
        {0x0f108420, "shrn v0.4h, v1.4s, #16", 16, 16, false, 0},
        {0x4f178420, "shrn2 v0.8h, v1.4s, #9", 16, 9, true, 0},
        {0x0f3f8420, "shrn v0.2s, v1.2d, #1", 32, 1, false, 0},
        {0x0f208420, "shrn v0.2s, v1.2d, #32", 32, 32, false, 0},
        {0x4f2c8420, "shrn2 v0.4s, v1.2d, #20", 32, 20, true, 0},
        // The destination is the source.
        {0x0f0d8421, "shrn v1.8b, v1.8h, #3", 8, 3, false, 1},
        {0x4f0b8421, "shrn2 v1.16b, v1.8h, #5", 8, 5, true, 1},
    };
    for (const NarrowCase& c : cases) {
        for (int round = 0; round < 8; round++) {
            randomize();
            const ARMCPUState before = *env;
            run(c.insn);
            const int lanes = 64 / c.bits;
            for (int i = 0; i < lanes; i++) {
                const u64 wide =
                    lane<u64>(before, 1, 2 * i * c.bits / 64) >> (2 * i * c.bits % 64) & mask_lane(2 * c.bits);
                const int at = (c.high ? lanes : 0) + i;
                const u64 got = lane<u64>(*env, c.rd, at * c.bits / 64) >> (at * c.bits % 64) & mask_lane(c.bits);
                ASSERT_EQ(got, wide >> c.count & mask_lane(c.bits)) << c.text << " lane " << i;
            }
            if (c.high) {
                ASSERT_EQ(lane<u64>(*env, c.rd, 0), lane<u64>(before, c.rd, 0)) << c.text;
            } else {
                ASSERT_TRUE(high_zero(c.rd, 8)) << c.text;
            }
        }
    }
}

TEST_F(A64ExecVector, ScalarConversionsFromIntegersMatchTheHost) {
    // Exact values, values that round (more significant bits than the format holds), the extremes and negative ones.
    const u64 values[] = {0,
                          1,
                          u64(-1),
                          12345,
                          u64(-98765),
                          (u64{1} << 53) + 1,
                          (u64{1} << 24) + 1,
                          0x7fffffffffffffff,
                          0x8000000000000000,
                          0x7fffffff,
                          0x80000000,
                          0xffffffff00000001,
                          0x123456789abcdef1};
    const auto inexact = [&] { return (vfp_read_fpsr(env.get()) & FPSCR_IXC) != 0; };
    const auto clear_flags = [&] {
        for (FloatStatus* status :
             {&env->vfp.fp_status, &env->vfp.fp_status_f16, &env->vfp.std_fp_status, &env->vfp.std_fp_status_f16}) {
            status->exception_flags = 0;
        }
    };
    // Whether a magnitude has more significant bits than a format of `digits` holds.
    const auto rounds = [](u64 magnitude, int digits) {
        return magnitude != 0 && 64 - std::countl_zero(magnitude) - std::countr_zero(magnitude) > digits;
    };
    for (const u64 value : values) {
        for (int round = 0; round < 2; round++) {
            randomize();
            set_lane<u64>(*env, 1, 0, value);
            const u32 word = u32(value);
            clear_flags();
            run(0x5e61d820);  // scvtf d0, d1
            ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(double(i64(value)))) << value;
            ASSERT_EQ(inexact(), rounds(i64(value) < 0 ? -value : value, 53)) << value;
            ASSERT_TRUE(high_zero(0, 8));
            clear_flags();
            run(0x7e61d820);  // ucvtf d0, d1
            ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(double(value))) << value;
            ASSERT_TRUE(high_zero(0, 8));
            clear_flags();
            run(0x5e21d820);  // scvtf s0, s1
            ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(float(i32(word)))) << value;
            ASSERT_EQ(inexact(), rounds(i32(word) < 0 ? u32(-word) : word, 24)) << value;
            ASSERT_TRUE(high_zero(0, 4));
            run(0x7e21d820);  // ucvtf s0, s1
            ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(float(word))) << value;
            ASSERT_TRUE(high_zero(0, 4));
            run(0x7f3de420);  // ucvtf s0, s1, #3
            ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(float(word) / 8)) << value;
            ASSERT_TRUE(high_zero(0, 4));
        }
    }
}

TEST_F(A64ExecVector, ScalarPairwiseAndReducingFormsMatchTheHost) {
    for (int round = 0; round < 20; round++) {
        randomize();
        random_floats<float>(3);
        const ARMCPUState before = *env;
        env->vfp.qc[0] = 0;
        run(0x5e220c20);  // sqadd b0, b1, b2
        const int sum = lane<int8_t>(before, 1, 0) + lane<int8_t>(before, 2, 0);
        ASSERT_EQ(lane<int8_t>(*env, 0, 0), std::clamp(sum, -128, 127));
        ASSERT_TRUE(high_zero(0, 1));
        ASSERT_EQ(env->vfp.qc[0] != 0, sum != std::clamp(sum, -128, 127));

        run(0x5f3b9420);  // sqshrn s0, d1, #5
        ASSERT_EQ(lane<i32>(*env, 0, 0), std::clamp<i64>(lane<i64>(before, 1, 0) >> 5, INT32_MIN, INT32_MAX));
        ASSERT_TRUE(high_zero(0, 4));

        run(0x5ef1b820);  // addp d0, v1.2d
        ASSERT_EQ(lane<u64>(*env, 0, 0), lane<u64>(before, 1, 0) + lane<u64>(before, 1, 1));
        ASSERT_TRUE(high_zero(0, 8));

        run(0x6e303820);  // uaddlv h0, v1.16b
        unsigned total = 0;
        for (int i = 0; i < 16; i++) {
            total += lane<uint8_t>(before, 1, i);
        }
        ASSERT_EQ(lane<uint16_t>(*env, 0, 0), total);
        ASSERT_TRUE(high_zero(0, 2));

        env->vfp.zregs[1] = before.vfp.zregs[3];
        run(0x7e30d820);  // faddp s0, v1.2s
        ASSERT_EQ(lane<u32>(*env, 0, 0),
                  to_bits(bits_to<float>(lane<u32>(before, 3, 0)) + bits_to<float>(lane<u32>(before, 3, 1))));
        run(0x6e30c820);  // fmaxnmv s0, v1.4s
        float maximum = bits_to<float>(lane<u32>(before, 3, 0));
        for (int i = 1; i < 4; i++) {
            maximum = std::max(maximum, bits_to<float>(lane<u32>(before, 3, i)));
        }
        ASSERT_EQ(lane<u32>(*env, 0, 0), to_bits(maximum));

        run(0x4f3dfc20);  // fcvtzs v0.4s, v1.4s, #3
        for (int i = 0; i < 4; i++) {
            const double scaled = double(bits_to<float>(lane<u32>(before, 3, i))) * 8;
            const i64 expected =
                std::clamp<i64>(i64(std::trunc(std::clamp(scaled, -0x1p40, 0x1p40))), INT32_MIN, INT32_MAX);
            ASSERT_EQ(lane<i32>(*env, 0, i), expected);
        }
        *env = before;
        run(0x5f76e420);  // scvtf d0, d1, #10
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(double(lane<i64>(before, 1, 0)) / 1024));
    }
}

TEST_F(A64ExecVector, ComplexAndHalfPrecisionArithmeticMatchesTheHost) {
    for (int round = 0; round < 20; round++) {
        random_floats<double>(0);
        random_floats<double>(1);
        random_floats<double>(2);
        ARMCPUState before = *env;
        const auto d = [&](int reg, int i) { return bits_to<double>(lane<u64>(before, reg, i)); };
        run(0x6ec2e420);  // fcadd v0.2d, v1.2d, v2.2d, #90
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(d(1, 0) - d(2, 1)));
        ASSERT_EQ(lane<u64>(*env, 0, 1), to_bits(d(1, 1) + d(2, 0)));
        *env = before;
        run(0x6ec2cc20);  // fcmla v0.2d, v1.2d, v2.2d, #90
        ASSERT_EQ(lane<u64>(*env, 0, 0), to_bits(std::fma(d(1, 1), -d(2, 1), d(0, 0))));
        ASSERT_EQ(lane<u64>(*env, 0, 1), to_bits(std::fma(d(1, 1), d(2, 0), d(0, 1))));

        for (int i = 0; i < 8; i++) {
            set_lane<_Float16>(*env, 1, i, _Float16(float(i32(random() % 2000) - 1000) / 64));
            set_lane<_Float16>(*env, 2, i, _Float16(float(i32(random() % 2000) - 1000) / 32));
        }
        random_floats<float>(0);
        before = *env;
        const auto h = [&](int reg, int i) { return float(lane<_Float16>(before, reg, i)); };
        run(0x4e22ec20);  // fmlal v0.4s, v1.4h, v2.4h
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i),
                      to_bits(std::fma(h(1, i), h(2, i), bits_to<float>(lane<u32>(before, 0, i)))));
        }
        *env = before;
        run(0x6e22cc20);  // fmlal2 v0.4s, v1.4h, v2.4h: the high four halves
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i),
                      to_bits(std::fma(h(1, 4 + i), h(2, 4 + i), bits_to<float>(lane<u32>(before, 0, i)))));
        }
        run(0x4e421420);  // fadd v0.8h, v1.8h, v2.8h
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint16_t>(*env, 0, i), std::bit_cast<uint16_t>(_Float16(h(1, i) + h(2, i))));
        }
        *env = before;
        run(0x0e216820);  // fcvtn v0.4h, v1.4s
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<uint16_t>(*env, 0, i),
                      std::bit_cast<uint16_t>(_Float16(bits_to<float>(lane<u32>(before, 1, i)))));
        }
        ASSERT_TRUE(high_zero(0, 8));
        const u64 low = lane<u64>(*env, 0, 0);
        run(0x4e216820);  // fcvtn2 v0.8h, v1.4s keeps the low half
        ASSERT_EQ(lane<u64>(*env, 0, 0), low);
        ASSERT_EQ(lane<uint16_t>(*env, 0, 4),
                  std::bit_cast<uint16_t>(_Float16(bits_to<float>(lane<u32>(before, 1, 0)))));

        // The scalar forms, which write H0 and clear the rest of the register.
        const auto scalar_result = [&] {
            EXPECT_TRUE(high_zero(0, 2));
            return lane<uint16_t>(*env, 0, 0);
        };
        const auto half_bits = [](double x) { return std::bit_cast<uint16_t>(_Float16(x)); };
        *env = before;
        run(0x1ee22820);  // fadd h0, h1, h2
        ASSERT_EQ(scalar_result(), half_bits(h(1, 0) + h(2, 0)));
        run(0x1ee21820);  // fdiv h0, h1, h2
        if (h(2, 0) != 0) {
            ASSERT_EQ(scalar_result(), half_bits(double(h(1, 0)) / h(2, 0)));
        }
        run(0x1ee26820);  // fmaxnm h0, h1, h2
        ASSERT_EQ(scalar_result(), half_bits(std::fmax(h(1, 0), h(2, 0))));
        set_lane<_Float16>(*env, 3, 0, _Float16(0.375f));
        run(0x1fc20c20);  // fmadd h0, h1, h2, h3: one rounding, which the double product and sum do not need
        ASSERT_EQ(scalar_result(), half_bits(double(h(1, 0)) * h(2, 0) + 0.375));
        set_lane<_Float16>(*env, 1, 0, _Float16(6.25f));
        run(0x1ee1c020);  // fsqrt h0, h1
        ASSERT_EQ(scalar_result(), half_bits(2.5));
        run(0x1ee74020);  // frintx h0, h1
        ASSERT_EQ(scalar_result(), half_bits(6.0));
    }
}

// FMLAL's halves are flushed by FZ16, which raises no flag, and not by FZ, which governs the singles.
TEST_F(A64ExecVector, WideningHalfMultiplyAddFlushesTheHalvesByFz16) {
    constexpr uint16_t SMALLEST = 0x0001, LARGEST = 0x03ff, ONE = 0x3c00;  // 2^-24, 2^-14 - 2^-24 and 1
    for (const bool fz16 : {false, true}) {
        for (const bool fz : {false, true}) {
            env->vfp.fp_status = FloatStatus{};
            env->vfp.fp_status.flush_denormal_inputs = env->vfp.fp_status.flush_outputs_to_zero = fz;
            env->vfp.fp_status_f16 = FloatStatus{};
            env->vfp.fp_status_f16.flush_denormal_inputs = env->vfp.fp_status_f16.flush_outputs_to_zero = fz16;
            const uint16_t n[4] = {SMALLEST, ONE, uint16_t(LARGEST | 0x8000), ONE};
            const uint16_t m[4] = {ONE, LARGEST, ONE, ONE};
            for (int i = 0; i < 4; i++) {
                set_lane<uint16_t>(*env, 1, i, n[i]);
                set_lane<uint16_t>(*env, 2, i, m[i]);
                set_lane<u32>(*env, 0, i, to_bits(1.0f));
            }
            run(0x4e22ec20);  // fmlal v0.4s, v1.4h, v2.4h
            const float smallest = fz16 ? 0 : 0x1p-24f, largest = fz16 ? 0 : 0x1p-14f - 0x1p-24f;
            const float expected[4] = {1 + smallest, 1 + largest, 1 - largest, 2};
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(lane<u32>(*env, 0, i), to_bits(expected[i])) << "fz16 " << fz16 << " fz " << fz << " " << i;
            }
            EXPECT_EQ(env->vfp.fp_status.exception_flags, fz16 ? 0 : float_flag_inexact) << fz16 << fz;
            EXPECT_EQ(env->vfp.fp_status_f16.exception_flags, 0) << fz16 << fz;
        }
    }
}

TEST_F(A64ExecVector, MovesAndInsertsMatchTheHost) {
    for (int round = 0; round < 20; round++) {
        randomize();
        for (int i = 0; i < 16; i++) {
            set_lane<uint8_t>(*env, 2, i, uint8_t(random() % 24));
        }
        const ARMCPUState before = *env;
        run(0x4e021020);  // tbx v0.16b, {v1.16b}, v2.16b
        for (int i = 0; i < 16; i++) {
            const int index = lane<uint8_t>(before, 2, i);
            ASSERT_EQ(lane<uint8_t>(*env, 0, i),
                      index < 16 ? lane<uint8_t>(before, 1, index) : lane<uint8_t>(before, 0, i));
        }
        *env = before;
        run(0x6f404420);  // sri v0.2d, v1.2d, #64 keeps the destination
        ASSERT_EQ(lane<u64>(*env, 0, 1), lane<u64>(before, 0, 1));
        run(0x4e200820);  // rev64 v0.16b, v1.16b
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(lane<uint8_t>(*env, 0, i), lane<uint8_t>(before, 1, i ^ 7));
        }
        *env = before;
        run(0x4e212820);  // xtn2 v0.16b, v1.8h
        ASSERT_EQ(lane<u64>(*env, 0, 0), lane<u64>(before, 0, 0));
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint8_t>(*env, 0, 8 + i), uint8_t(lane<uint16_t>(before, 1, i)));
        }
        run(0x5f7f5420);  // shl d0, d1, #63
        ASSERT_EQ(lane<u64>(*env, 0, 0), lane<u64>(before, 1, 0) << 63);
        ASSERT_TRUE(high_zero(0, 8));
        run(0x6e603820);  // usqadd v0.8h, v1.8h
        *env = before;
        run(0x6e603820);
        for (int i = 0; i < 8; i++) {
            const int expected = lane<uint16_t>(before, 0, i) + lane<int16_t>(before, 1, i);
            ASSERT_EQ(lane<uint16_t>(*env, 0, i), std::clamp(expected, 0, 65535));
        }
        *env = before;
        run(0x0e62d020);  // sqdmull v0.4s, v1.4h, v2.4h
        for (int i = 0; i < 4; i++) {
            const i64 product = 2 * i64(lane<int16_t>(before, 1, i)) * lane<int16_t>(before, 2, i);
            ASSERT_EQ(lane<i32>(*env, 0, i), std::clamp<i64>(product, INT32_MIN, INT32_MAX));
        }
        *env = before;
        run(0x6fa22820);  // umlal2 v0.2d, v1.4s, v2.s[3]
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(lane<u64>(*env, 0, i),
                      lane<u64>(before, 0, i) + u64(lane<u32>(before, 1, 2 + i)) * lane<u32>(before, 2, 3));
        }
    }
}

/// The helper that computed the integer pairwise operations before they were inline: the reference for them.
template <class T, class Op>
void pairwise_by_helper(void* d, const void* a, const void* b, uint32_t oprsz, uint32_t maxsz, int32_t data) {
    vec_helper_3<VecPairwise<T, Op>>(d, a, b, simd_desc(oprsz, maxsz, data));
}

TEST_F(A64ExecVector, IntegerPairwiseOperationsMatchTheirHelpers) {
    using Reference = void(void*, const void*, const void*, uint32_t, uint32_t, int32_t);
    struct Form {
        const char* name;
        u32 u, opcode;
        Reference* by_size[4];
    } forms[] = {
        {"addp",
         0,
         0x17,
         {pairwise_by_helper<uint8_t, VecAdd>, pairwise_by_helper<uint16_t, VecAdd>,
          pairwise_by_helper<uint32_t, VecAdd>, pairwise_by_helper<uint64_t, VecAdd>}},
        {"smaxp",
         0,
         0x14,
         {pairwise_by_helper<int8_t, VecMax>, pairwise_by_helper<int16_t, VecMax>, pairwise_by_helper<int32_t, VecMax>,
          nullptr}},
        {"umaxp",
         1,
         0x14,
         {pairwise_by_helper<uint8_t, VecMax>, pairwise_by_helper<uint16_t, VecMax>,
          pairwise_by_helper<uint32_t, VecMax>, nullptr}},
        {"sminp",
         0,
         0x15,
         {pairwise_by_helper<int8_t, VecMin>, pairwise_by_helper<int16_t, VecMin>, pairwise_by_helper<int32_t, VecMin>,
          nullptr}},
        {"uminp",
         1,
         0x15,
         {pairwise_by_helper<uint8_t, VecMin>, pairwise_by_helper<uint16_t, VecMin>,
          pairwise_by_helper<uint32_t, VecMin>, nullptr}},
    };
    // Destination and sources: all apart, and each way of sharing a register.
    const int registers[][3] = {{0, 1, 2}, {0, 1, 1}, {1, 1, 2}, {2, 1, 2}, {1, 1, 1}};
    a64_test::Translator& translator = a64_test::translator();
    for (int length : {16, 64}) {
        translator.vector_length = length;
        for (const Form& form : forms) {
            for (u32 size = 0; size < 4; size++) {
                for (u32 q = 0; q < 2; q++) {
                    if (form.by_size[size] == nullptr || (size == 3 && q == 0)) {
                        continue;
                    }
                    for (const auto& [rd, rn, rm] : registers) {
                        const u32 insn = 0x0e200400 | q << 30 | form.u << 29 | size << 22 | u32(rm) << 16 |
                                         form.opcode << 11 | u32(rn) << 5 | u32(rd);
                        for (int round = 0; round < 30; round++) {
                            randomize();
                            // Edges: the extremes of each element and equal pairs.
                            if (round < 4) {
                                for (int i = 0; i < 16; i++) {
                                    const uint8_t edge[] = {0x00, 0xff, 0x80, 0x7f};
                                    set_lane<uint8_t>(*env, 1, i, edge[(round + i / (1 << size)) % 4]);
                                    set_lane<uint8_t>(*env, 2, i, edge[(round + 1 + i / (2 << size)) % 4]);
                                }
                            }
                            ARMCPUState want = *env;
                            const ARMVectorReg n = want.vfp.zregs[rn], m = want.vfp.zregs[rm];
                            form.by_size[size](&want.vfp.zregs[rd], &n, &m, q ? 16 : 8, uint32_t(length), 0);
                            run(insn);
                            for (int reg = 0; reg < 3; reg++) {
                                for (int i = 0; i < 32; i++) {
                                    ASSERT_EQ(lane<u64>(*env, reg, i), lane<u64>(want, reg, i))
                                        << form.name << " size " << size << " q " << q << " v" << rd << ", v" << rn
                                        << ", v" << rm << ": register " << reg << " word " << i << " at length "
                                        << length;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // The scalar form adds the two doublewords.
    for (int round = 0; round < 10; round++) {
        randomize();
        ARMCPUState want = *env;
        const ARMVectorReg n = want.vfp.zregs[1];
        pairwise_by_helper<uint64_t, VecAdd>(&want.vfp.zregs[0], &n, &n, 16, 64, VEC_SCALAR);
        translator.vector_length = 64;
        run(0x5ef1b820);  // addp d0, v1.2d
        for (int i = 0; i < 32; i++) {
            ASSERT_EQ(lane<u64>(*env, 0, i), lane<u64>(want, 0, i)) << "addp d0 word " << i;
        }
    }
    translator.vector_length = 16;
}

TEST_F(A64ExecVector, WritesZeroTheRegisterUpToTheVectorLength) {
    constexpr int LENGTH = 64;
    a64_test::Translator& translator = a64_test::translator();
    translator.vector_length = LENGTH;
    const u32 writes[] = {
        0x0e228420,  // add v0.8b, v1.8b, v2.8b
        0x1e222820,  // fadd s0, s1, s2
        0x4e1c1c20,  // mov v0.s[3], w1
        0x4e020c20,  // dup v0.8h, w1
        0x5e220c20,  // sqadd b0, b1, b2
        0x0e216820,  // fcvtn v0.4h, v1.4s
        0x6e22cc20,  // fmlal2 v0.4s, v1.4h, v2.4h
        0x4e284820,  // aese v0.16b, v1.16b
        0x0e22d420,  // fadd v0.2s, v1.2s, v2.2s
        0x4e62cc20,  // fmla v0.2d, v1.2d, v2.2d
        0x0fa29020,  // fmul v0.2s, v1.2s, v2.s[1]
        0x4fc21820,  // fmla v0.2d, v1.2d, v2.d[1]
        0x1f420020,  // fmadd d0, d1, d2, d0
        0x1e61c020,  // fsqrt d0, d1
    };
    for (u32 insn : writes) {
        randomize();
        run(insn);
        const bool eight = insn == 0x0e228420 || insn == 0x0e216820 || insn == 0x0e22d420 || insn == 0x0fa29020 ||
                           insn == 0x1f420020 || insn == 0x1e61c020;
        const int written = eight ? 8 : insn == 0x1e222820 ? 4 : insn == 0x5e220c20 ? 1 : 16;
        for (int i = written; i < LENGTH; i++) {
            ASSERT_EQ(lane<uint8_t>(*env, 0, i), 0) << std::hex << insn << " byte " << std::dec << i;
        }
        ASSERT_NE(lane<uint8_t>(*env, 0, LENGTH), 0) << "beyond the vector length nothing changes";
    }
    translator.vector_length = 16;
}

/// The host's result of a double-precision operation, and whether it raised inexact.
template <class Op>
std::pair<u64, bool> host_double(double a, double b, Op op) {
    volatile double x = a, y = b;
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double r = op(x, y);
    const bool inexact = std::fetestexcept(FE_INEXACT);
    return {to_bits(r), inexact};
}

TEST_F(A64Exec, ABlockGoesOnPastAConditionalBranchForwardsAndLeavesByItsSideExitWhereTheBranchIsTaken) {
    constexpr u32 NOP = 0xd503201f;
    // cmp x0, x1; add x2, x2, #1; b.eq 1f; add x3, x3, #1; cbz x4, 1f; add x2, x2, #1; add x3, x3, #1;
    // cmp x2, x3; 1:
    // The main line writes x2, x3 and the flags again after each branch, so the side exit alone stores what they
    // held at the branch.
    const std::vector<u32> words = {0xeb01001f, 0x91000442, 0x540000c0, 0x91000463,
                                    0xb4000084, 0x91000442, 0x91000463, 0xeb03005f};
    constexpr u64 AFTER = a64_test::PC + 32;
    struct Case {
        u64 x0, x4;
        bool leaves;  ///< By the side exit, to AFTER.
        u64 x2, x3;
        u32 nzcv;
    };
    // x1 is 2, x2 10 and x3 20 on entry.
    const Case cases[] = {
        {1, 1, false, 12, 22, 0x80000000},  // falls through both branches: 12 - 22 is negative and borrows
        {2, 1, true, 11, 20, 0x60000000},   // b.eq taken: the flags of the first comparison
        {1, 0, true, 11, 21, 0x80000000},   // cbz taken: 1 - 2 is negative and borrows
    };
    for (const Case& c : cases) {
        const uint8_t* code = nullptr;
        int steps = 0;
        ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps));
        EXPECT_EQ(steps, 8) << "both branches lead to the one side exit, so the block goes on past each";
        *env = ARMCPUState{};
        env->pc = a64_test::PC;
        env->xregs[0] = c.x0;
        env->xregs[1] = 2;
        env->xregs[2] = 10;
        env->xregs[3] = 20;
        env->xregs[4] = c.x4;
        const uintptr_t result = tcg_tb_exec(env.get(), code);
        const std::string where = "x0 " + std::to_string(c.x0) + " x4 " + std::to_string(c.x4);
        if (c.leaves) {
            EXPECT_EQ(result & TB_EXIT_MASK, TB_EXIT_IDX2) << where;
            EXPECT_EQ(env->pc, AFTER) << where;
        } else {
            EXPECT_EQ(result, 0u) << where;
        }
        EXPECT_EQ(env->xregs[2], c.x2) << where;
        EXPECT_EQ(env->xregs[3], c.x3) << where;
        EXPECT_EQ(nzcv(), c.nzcv) << where;
    }

    // The block ends at a branch backwards, and at any where instructions are counted, since a block pays for all of
    // its instructions on entry.
    struct Ending {
        const char* name;
        std::vector<u32> words;
        uint32_t cflags;
        int steps;
    };
    const Ending endings[] = {
        // 1: cmp x0, x1; b.ne 1b; nop
        {"backwards", {0xeb01001f, 0x54ffffe1, NOP}, CF_PARALLEL, 2},
        {"counted", words, CF_PARALLEL | CF_USE_ICOUNT, 3},
    };
    for (const Ending& ending : endings) {
        a64_test::translator().cflags = ending.cflags;
        int steps = 0;
        const uint8_t* code = nullptr;
        EXPECT_TRUE(a64_test::translator().translate_block(ending.words, &code, &steps));
        a64_test::translator().cflags = CF_PARALLEL;
        EXPECT_EQ(steps, ending.steps) << ending.name;
    }
}

TEST_F(A64Exec, EachTargetOfABlocksBranchesForwardsHasASideExitOfItsOwnUntilTheyRunOut) {
    // add x2, x2, #1 before each of a CBZ more than there are side exits, on x0, x1, x3, x4 and so on, each to its own
    // target after them all; all but the last have the side exits, and the last ends the block.
    constexpr u32 NOP = 0xd503201f;
    constexpr int BRANCHES = TB_SIDE_EXITS + 1;
    unsigned TESTED[BRANCHES];
    for (int i = 0; i < BRANCHES; i++) {
        TESTED[i] = i < 2 ? i : i + 1;
    }
    constexpr int FIRST_TARGET = 2 * BRANCHES + 1;
    std::vector<u32> words;
    for (int i = 0; i < BRANCHES; i++) {
        const int at = int(words.size()) + 1;
        words.push_back(0x91000442);
        words.push_back(0xb4000000 | u32(FIRST_TARGET + i - at) << 5 | TESTED[i]);
    }
    words.resize(FIRST_TARGET + BRANCHES, NOP);

    // Which register is zero, or none; then where the block leaves, and x2 there.
    struct Case {
        int zero;
        uintptr_t exit;
        u64 pc;
        u64 x2;
    };
    std::vector<Case> cases;
    for (int i = 0; i < BRANCHES - 1; i++) {
        cases.push_back({i, TB_EXIT_IDX2 + i, a64_test::PC + 4 * u64(FIRST_TARGET + i), 11u + i});
    }
    cases.push_back({BRANCHES - 1, TB_EXIT_IDX1, a64_test::PC + 4 * u64(FIRST_TARGET + BRANCHES - 1), 10 + BRANCHES});
    cases.push_back({-1, TB_EXIT_IDX0, a64_test::PC + 8 * BRANCHES, 10 + BRANCHES});
    for (const Case& c : cases) {
        const uint8_t* code = nullptr;
        int steps = 0;
        ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps));
        EXPECT_EQ(steps, 2 * BRANCHES) << "the block ends at the branch that finds no side exit left";
        *env = ARMCPUState{};
        env->pc = a64_test::PC;
        env->xregs[2] = 10;
        for (int i = 0; i < BRANCHES; i++) {
            env->xregs[TESTED[i]] = i == c.zero ? 0 : 1;
        }
        const uintptr_t result = tcg_tb_exec(env.get(), code);
        const std::string where = "x" + std::to_string(c.zero < 0 ? -1 : int(TESTED[c.zero])) + " zero";
        EXPECT_NE(result & ~uintptr_t{TB_EXIT_MASK}, 0u) << where;
        EXPECT_EQ(result & TB_EXIT_MASK, c.exit) << where;
        EXPECT_EQ(env->pc, c.pc) << where;
        EXPECT_EQ(env->xregs[2], c.x2) << where;
    }
}

TEST_F(A64Exec, ABlockThatBranchesBackToItsStartGoesRoundWithTheRegistersItReadsInHostRegisters) {
    // 1: add x2, x0, x1; mov x0, x1; mov x1, x2; subs x3, x3, #1; b.ne 1b
    // x0 and x1 trade places each round, so the way round must move them back to where the head has them.
    const std::vector<u32> words = {0x8b010002, 0xaa0103e0, 0xaa0203e1, 0xf1000463, 0x54ffff81};
    a64_test::Translator& translator = a64_test::translator();
    translator.loops = true;
    const uint8_t* code = nullptr;
    int steps = 0;
    const bool allocated = translator.translate_block(words, &code, &steps);
    translator.loops = false;
    ASSERT_TRUE(allocated);
    TranslationBlock* tb = translator.last_block;
    const TCGOp* round = nullptr;
    for (const TCGOp* op : tcg_ctx->ops) {
        round = op->opc == TCGOpcode::goto_tb && op->loop_head() ? op : round;
    }
    ASSERT_NE(round, nullptr);
    EXPECT_EQ(round->loop_head()->held_globals.size(), 3u) << "x0, x1 and x3, read before they are written";
    EXPECT_EQ(tb->loop_jumps, 1u << TB_EXIT_IDX1);
    EXPECT_NE(tb->loop_head, 0);

    *env = ARMCPUState{};
    env->pc = a64_test::PC;
    env->xregs[0] = 0;
    env->xregs[1] = 1;
    env->xregs[3] = 20;
    // Unchained, the way round leaves the block after one round, with the register file as the round left it.
    EXPECT_EQ(tcg_tb_exec(env.get(), code) & TB_EXIT_MASK, TB_EXIT_IDX1);
    EXPECT_EQ(env->xregs[0], 1u);
    EXPECT_EQ(env->xregs[1], 1u);
    EXPECT_EQ(env->xregs[3], 19u);
    EXPECT_EQ(env->pc, a64_test::PC);
    // Chained to the head, it goes round in host registers, and leaves where the branch falls through.
    tb_add_jump({tb, TB_EXIT_IDX1}, tb);
    EXPECT_EQ(tcg_tb_exec(env.get(), code) & TB_EXIT_MASK, TB_EXIT_IDX0);
    EXPECT_EQ(env->xregs[0], 6765u) << "the 20th Fibonacci number";
    EXPECT_EQ(env->xregs[1], 10946u);
    EXPECT_EQ(env->xregs[2], 10946u);
    EXPECT_EQ(env->xregs[3], 0u);
    EXPECT_EQ(env->pc, a64_test::PC + 20);
    EXPECT_EQ(nzcv(), 0x60000000u);
}

TEST_F(A64Exec, DoubleArithmeticRaisesInexactExactlyWhenTheResultIsInexact) {
    // Exact and inexact results side by side, with the flag clear and already raised: the host's result is taken
    // when it was exact, and the soft-float one raises the flag otherwise.
    std::vector<std::pair<double, double>> operands = {
        {1, 2},
        {0.5, 0.25},
        {0x1p60, 1},
        {1, 0x1p-52},
        {1, 0x1p-53},
        {1, -(1 - 0x1p-53)},
        {3, 5},
        {1.5, -1.5},
        {1 + 0x1p-52, 1 + 0x1p-52},
        {0x1p-600, 0x1p-420},
        {0x1p-520, 3},
        {0x1p-1000, 0x1p-60},
        {0x1.8p1023, -0x1.fp1023},
        {0x1.fffffffffffffp1023, 0x1p970},
        {0x1p-1074, 0x1p-1022},
        {-0.0, 0.0},
    };
    for (int i = 0; i < 200; i++) {
        // Small integers and their halves, whose sums and products are exact, and arbitrary doubles, whose are not.
        const auto small = [&] { return double(i64(random() % 2001) - 1000) / (random() % 2 ? 1 : 2); };
        operands.push_back({small(), small()});
        operands.push_back({bits_to<double>(random() >> 2), bits_to<double>(random() >> 2)});
    }
    struct Operation {
        u32 insn;
        double (*op)(double, double);
    };
    const Operation operations[] = {
        {0x1e622820, [](double a, double b) { return a + b; }},  // fadd d0, d1, d2
        {0x1e623820, [](double a, double b) { return a - b; }},  // fsub d0, d1, d2
        {0x1e620820, [](double a, double b) { return a * b; }},  // fmul d0, d1, d2
    };
    for (const Operation& operation : operations) {
        for (const auto& [a, b] : operands) {
            const auto [result, inexact] = host_double(a, b, operation.op);
            for (bool raised : {false, true}) {
                set_lane<u64>(*env, 1, 0, to_bits(a));
                set_lane<u64>(*env, 2, 0, to_bits(b));
                env->vfp.fp_status.exception_flags = raised ? float_flag_inexact : 0;
                run(operation.insn);
                ASSERT_EQ(lane<u64>(*env, 0, 0), result) << std::hex << operation.insn << " " << a << " " << b;
                ASSERT_EQ((env->vfp.fp_status.exception_flags & float_flag_inexact) != 0, inexact || raised)
                    << std::hex << operation.insn << " " << a << " " << b;
            }
        }
    }
}

TEST_F(A64Exec, VectorAndFusedArithmeticRaisesInexactExactlyWhenAResultIsInexact) {
    // Each lane by the host's arithmetic in that precision; the flag is the union of the lanes'.
    const auto check = [&](u32 insn, bool single, int lanes, auto op) {
        for (int round = 0; round < 300; round++) {
            const bool exact_data = round % 2;
            const auto operand = [&] {
                if (exact_data) {
                    return double(i64(random() % 4001) - 2000) / double(1 << (random() % 3));
                }
                return single ? double(bits_to<float>(u32(random() >> 34))) : bits_to<double>(random() >> 2);
            };
            bool inexact = false;
            std::feclearexcept(FE_ALL_EXCEPT);
            for (int i = 0; i < lanes; i++) {
                const double a = operand(), b = operand(), c = operand();
                if (single) {
                    set_lane<u32>(*env, 1, i, to_bits(float(a)));
                    set_lane<u32>(*env, 2, i, to_bits(float(b)));
                    set_lane<u32>(*env, 0, i, to_bits(float(c)));
                } else {
                    set_lane<u64>(*env, 1, i, to_bits(a));
                    set_lane<u64>(*env, 2, i, to_bits(b));
                    set_lane<u64>(*env, 0, i, to_bits(c));
                }
            }
            const ARMCPUState before = *env;
            env->vfp.fp_status.exception_flags = 0;
            run(insn);
            for (int i = 0; i < lanes; i++) {
                std::feclearexcept(FE_ALL_EXCEPT);
                if (single) {
                    volatile float a = bits_to<float>(lane<u32>(before, 1, i)),
                                   b = bits_to<float>(lane<u32>(before, 2, i)),
                                   c = bits_to<float>(lane<u32>(before, 0, i));
                    volatile float r = op(a, b, c);
                    ASSERT_EQ(lane<u32>(*env, 0, i), to_bits(float(r))) << std::hex << insn << " lane " << i;
                } else {
                    volatile double a = bits_to<double>(lane<u64>(before, 1, i)),
                                    b = bits_to<double>(lane<u64>(before, 2, i)),
                                    c = bits_to<double>(lane<u64>(before, 0, i));
                    volatile double r = op(a, b, c);
                    ASSERT_EQ(lane<u64>(*env, 0, i), to_bits(double(r))) << std::hex << insn << " lane " << i;
                }
                inexact |= std::fetestexcept(FE_INEXACT) != 0;
            }
            ASSERT_EQ((env->vfp.fp_status.exception_flags & float_flag_inexact) != 0, inexact)
                << std::hex << insn << " round " << std::dec << round;
        }
    };
    const auto add = [](auto a, auto b, auto) { return a + b; };
    const auto mul = [](auto a, auto b, auto) { return a * b; };
    const auto fma = [](auto a, auto b, auto c) { return std::fma(a, b, c); };
    check(0x4e62d420, false, 2, add);  // fadd v0.2d, v1.2d, v2.2d
    check(0x6e62dc20, false, 2, mul);  // fmul v0.2d, v1.2d, v2.2d
    check(0x4e62cc20, false, 2, fma);  // fmla v0.2d, v1.2d, v2.2d
    check(0x4e22d420, true, 4, add);   // fadd v0.4s, v1.4s, v2.4s
    check(0x6e22dc20, true, 4, mul);   // fmul v0.4s, v1.4s, v2.4s
    check(0x4e22cc20, true, 4, fma);   // fmla v0.4s, v1.4s, v2.4s
    check(0x1f420020, false, 1, fma);  // fmadd d0, d1, d2, d0
}

/// Values of one precision where the host's unit and soft-float could part: signed zeros, the smallest normals and
/// the binade above them, denormals, the largest finite values, infinities, quiet and signalling NaNs, a unit in the
/// last place, and the products at the edge of those that the residual shows exact.
template <class F>
std::vector<F> float_edges() {
    if constexpr (sizeof(F) == 8) {
        return {0,
                0x8000000000000000,
                0x3ff0000000000000,
                0xbff8000000000000,
                0x4008000000000000,
                0x4000000000000000,
                0x0010000000000000,
                0x8018000000000000,
                0x0020000000000000,
                0x0000000000000001,
                0x000fffffffffffff,
                0x8000000000000400,
                0x7fefffffffffffff,
                0xffefffffffffffff,
                0x7fe0000000000000,
                0x7ff0000000000000,
                0xfff0000000000000,
                0x7ff8000000000000,
                0x7ff4000000000001,
                0xfff8000000000123,
                0x3ff0000000000001,
                0x3ca0000000000000,
                0x2000000000000000,
                0x1000000000000000,
                0x0ff0000000000000,
                0x5ff0000000000000};
    } else {
        return {0,          0x80000000, 0x3f800000, 0xbfc00000, 0x40400000, 0x40000000, 0x00800000,
                0x80c00000, 0x01000000, 0x00000001, 0x007fffff, 0x80000400, 0x7f7fffff, 0xff7fffff,
                0x7f000000, 0x7f800000, 0xff800000, 0x7fc00000, 0x7fa00001, 0xffc00123, 0x3f800001,
                0x33800000, 0x1f800000, 0x10000000, 0x0f800000, 0x5f800000};
    }
}

TEST_F(A64ExecVector, FloatArithmeticMatchesSoftFloatAtTheEdges) {
    // The vector and scalar forms, each lane against the soft-float operation alone, with every flag, in each rounding
    // mode, with inputs and outputs flushed or not and default NaNs or not, from a clear status and from one that has
    // raised inexact. The lanes come from the edges, from small integers and their halves, whose sums and products are
    // exact, and from random bits; a form of fewer lanes has signalling NaNs above them, which must raise nothing.
    enum Kind { ADD, SUB, MUL, MLA, MLS, NMLA, NMLS, DIV, SQRT };
    struct Form {
        const char* name;
        u32 insn;
        Kind kind;
        bool single;
        int lanes;
        int index = -1;  ///< The element of the second operand that every lane takes, for the by-element forms.
        int second = 2;  ///< The register of the second operand.
    };
    const Form forms[] = {
        {"fmla v0.2d, v2.d[1]", 0x4fc21820, MLA, false, 2, 1},
        {"fmla v0.4s, v2.s[3]", 0x4fa21820, MLA, true, 4, 3},
        {"fmul v0.2s, v2.s[1]", 0x0fa29020, MUL, true, 2, 1},
        {"fmls v0.4s, v2.s[2]", 0x4f825820, MLS, true, 4, 2},
        {"fmul v0.2d, v2.d[0]", 0x4fc29020, MUL, false, 2, 0},
        {"fmls v0.2s, v2.s[0]", 0x0f825020, MLS, true, 2, 0},
        {"fadd v0.2d", 0x4e62d420, ADD, false, 2},
        {"fadd v0.4s", 0x4e22d420, ADD, true, 4},
        {"fadd v0.2s", 0x0e22d420, ADD, true, 2},
        {"fsub v0.2d", 0x4ee2d420, SUB, false, 2},
        {"fsub v0.4s", 0x4ea2d420, SUB, true, 4},
        {"fsub v0.2s", 0x0ea2d420, SUB, true, 2},
        {"fmul v0.2d", 0x6e62dc20, MUL, false, 2},
        {"fmul v0.4s", 0x6e22dc20, MUL, true, 4},
        {"fmul v0.2s", 0x2e22dc20, MUL, true, 2},
        {"fmla v0.2d", 0x4e62cc20, MLA, false, 2},
        {"fmla v0.4s", 0x4e22cc20, MLA, true, 4},
        {"fmla v0.2s", 0x0e22cc20, MLA, true, 2},
        {"fmls v0.2d", 0x4ee2cc20, MLS, false, 2},
        {"fmls v0.4s", 0x4ea2cc20, MLS, true, 4},
        {"fmls v0.2s", 0x0ea2cc20, MLS, true, 2},
        {"fadd d0", 0x1e622820, ADD, false, 1},
        {"fsub s0", 0x1e223820, SUB, true, 1},
        {"fmul d0", 0x1e620820, MUL, false, 1},
        {"fmul s0", 0x1e220820, MUL, true, 1},
        {"fmadd d0", 0x1f420020, MLA, false, 1},
        {"fmadd s0", 0x1f020020, MLA, true, 1},
        {"fmsub d0", 0x1f428020, MLS, false, 1},
        {"fmsub s0", 0x1f028020, MLS, true, 1},
        {"fnmadd d0", 0x1f620020, NMLA, false, 1},
        {"fnmsub d0", 0x1f628020, NMLS, false, 1},
        {"fnmadd s0", 0x1f220020, NMLA, true, 1},
        {"fdiv d0", 0x1e621820, DIV, false, 1},
        {"fdiv s0", 0x1e221820, DIV, true, 1},
        {"fsqrt d0", 0x1e61c020, SQRT, false, 1},
        {"fsqrt s0", 0x1e21c020, SQRT, true, 1},
        // One register as both operands.
        {"fmul d0, d1, d1", 0x1e610820, MUL, false, 1, -1, 1},
        {"fadd d0, d1, d1", 0x1e612820, ADD, false, 1, -1, 1},
        {"fsub d0, d1, d1", 0x1e613820, SUB, false, 1, -1, 1},
        {"fdiv d0, d1, d1", 0x1e611820, DIV, false, 1, -1, 1},
    };
    // The rounding mode, FZ and DN; most rounds round to nearest with nothing flushed, where the host's unit computes.
    struct Control {
        FloatRoundMode rounding;
        bool flush, default_nan;
    };
    const Control controls[] = {
        {float_round_ties_even, false, false},       {float_round_ties_even, false, false},
        {float_round_ties_even, false, false},       {float_round_ties_even, false, true},
        {float_round_ties_even, true, false},        {float_round_ties_even, true, true},
        {float_round_toward_positive, false, false}, {float_round_toward_negative, false, false},
        {float_round_to_zero, false, false}};
    const auto compute = [](Kind kind, auto a, auto b, auto c, FloatStatus* status) {
        using F = decltype(a);
        switch (kind) {
        case ADD: return SoftArithmetic<F>::add_or_sub(a, b, false, status);
        case SUB: return SoftArithmetic<F>::add_or_sub(a, b, true, status);
        case MUL: return SoftArithmetic<F>::product(a, b, status);
        case MLA: return SoftArithmetic<F>::fused_multiply_add(a, b, c, 0, status);
        case MLS: return SoftArithmetic<F>::fused_multiply_add(float_negate(a), b, c, 0, status);
        // The scalar forms that negate the addend: -c - a * b and -c + a * b.
        case NMLA: return SoftArithmetic<F>::fused_multiply_add(float_negate(a), b, float_negate(c), 0, status);
        case NMLS: return SoftArithmetic<F>::fused_multiply_add(a, b, float_negate(c), 0, status);
        case DIV: return SoftArithmetic<F>::quotient(a, b, status);
        default: return SoftArithmetic<F>::square_root(a, status);
        }
    };
    const auto check = [&]<class F>(const Form& form, F) {
        const std::vector<F> edges = float_edges<F>();
        const auto operand = [&]() -> F {
            switch (random() % 4) {
            case 0:
            case 1: return edges[random() % edges.size()];
            case 2: {
                const double small = double(i64(random() % 41) - 20) / double(1 << (random() % 2));
                return sizeof(F) == 8 ? F(to_bits(small)) : F(to_bits(float(small)));
            }
            default: return F(random());
            }
        };
        const int per_register = 16 / sizeof(F);
        for (const Control& control : controls) {
            for (int round = 0; round < 120; round++) {
                for (int reg = 0; reg < 3; reg++) {
                    for (int i = 0; i < per_register; i++) {
                        set_lane<F>(*env, reg, i,
                                    i < form.lanes || (reg == 2 && i == form.index) ? operand() : F(edges[18]));
                    }
                }
                FloatStatus& status = env->vfp.fp_status;
                status.rounding_mode = control.rounding;
                status.flush_denormal_inputs = status.flush_outputs_to_zero = control.flush;
                status.use_default_nan = control.default_nan;
                status.tiny_before_rounding = true;  // As the CPU's reset sets it.
                status.exception_flags = round % 2 ? float_flag_inexact : 0;
                FloatStatus expected = env->vfp.fp_status;
                const ARMCPUState before = *env;
                run(form.insn);
                for (int i = 0; i < form.lanes; i++) {
                    const F want = compute(form.kind, lane<F>(before, 1, i),
                                           lane<F>(before, form.second, form.index < 0 ? i : form.index),
                                           lane<F>(before, 0, i), &expected);
                    ASSERT_EQ(lane<F>(*env, 0, i), want)
                        << form.name << " mode " << int(control.rounding) << " flush " << control.flush << " lane " << i
                        << ": " << std::hex << u64(lane<F>(before, 1, i)) << " " << u64(lane<F>(before, 2, i)) << " "
                        << u64(lane<F>(before, 0, i));
                }
                ASSERT_EQ(env->vfp.fp_status.exception_flags, expected.exception_flags)
                    << form.name << " mode " << int(control.rounding) << " flush " << control.flush << " round "
                    << round;
                ASSERT_TRUE(high_zero(0, form.lanes * sizeof(F))) << form.name;
            }
        }
    };
    for (const Form& form : forms) {
        form.single ? check(form, u32{}) : check(form, u64{});
    }
    // The scalar double-precision forms again on a host without AVX, which computes them with the legacy forms.
    a64_test::translator();  // which probes the host
    const struct Restore {
        HostFeatures probed;
        ~Restore() { host_features = probed; }
    } restore{host_features};
    host_features.avx1 = host_features.avx2 = host_features.fma = false;
    host_features.avx512vl = host_features.avx512bw = host_features.avx512dq = host_features.avx512vbmi2 = false;
    host_features.aes = host_features.pclmul = host_features.sha = false;
    for (const Form& form : forms) {
        if (!form.single && form.lanes == 1 && form.kind != MLA && form.kind != MLS && form.kind != NMLA &&
            form.kind != NMLS) {
            check(form, u64{});
        }
    }
}

TEST_F(A64ExecVector, DoubleArithmeticChainedInOneBlockMatchesSoftFloat) {
    // Scalar doubles in one block, each operation reading results of those before it, which stay in the host's vector
    // registers while later operations may call the soft-float code; against soft-float one operation at a time, in
    // each rounding mode, flushed or not and with default NaNs or not, from a clear status and one with inexact raised.
    enum Kind { ADD, SUB, MUL, DIV, SQRT, NMUL };
    struct Step {
        u32 insn;
        Kind kind;
        int d, n, m;
    };
    const Step steps[] = {
        {0x1e620823, MUL, 3, 1, 2},   // fmul d3, d1, d2
        {0x1e612864, ADD, 4, 3, 1},   // fadd d4, d3, d1
        {0x1e621885, DIV, 5, 4, 2},   // fdiv d5, d4, d2
        {0x1e61c0a6, SQRT, 6, 5, 5},  // fsqrt d6, d5
        {0x1e6338c0, SUB, 0, 6, 3},   // fsub d0, d6, d3
        {0x1e648807, NMUL, 7, 0, 4},  // fnmul d7, d0, d4
        {0x1e6728e1, ADD, 1, 7, 7},   // fadd d1, d7, d7
        {0x1e630842, MUL, 2, 2, 3},   // fmul d2, d2, d3
    };
    struct Control {
        FloatRoundMode rounding;
        bool flush, default_nan;
    };
    const Control controls[] = {{float_round_ties_even, false, false},       {float_round_ties_even, false, false},
                                {float_round_ties_even, false, true},        {float_round_ties_even, true, false},
                                {float_round_toward_positive, false, false}, {float_round_to_zero, false, false}};
    std::vector<u32> words;
    for (const Step& step : steps) {
        words.push_back(step.insn);
    }
    const std::vector<u64> edges = float_edges<u64>();
    const auto operand = [&]() -> u64 {
        switch (random() % 3) {
        case 0: return edges[random() % edges.size()];
        case 1: return to_bits(double(i64(random() % 41) - 20) / double(1 << (random() % 3)));
        default: return to_bits(double(random() % 2000000) / 1000.0 - 1000.0);
        }
    };
    for (const Control& control : controls) {
        for (int round = 0; round < 400; round++) {
            for (int reg = 0; reg < 8; reg++) {
                set_lane<u64>(*env, reg, 0, operand());
                set_lane<u64>(*env, reg, 1, random());
            }
            FloatStatus& status = env->vfp.fp_status;
            status.rounding_mode = control.rounding;
            status.flush_denormal_inputs = status.flush_outputs_to_zero = control.flush;
            status.use_default_nan = control.default_nan;
            status.tiny_before_rounding = true;
            status.exception_flags = round % 2 ? float_flag_inexact : 0;
            FloatStatus expected = status;
            u64 want[8];
            for (int reg = 0; reg < 8; reg++) {
                want[reg] = lane<u64>(*env, reg, 0);
            }
            for (const Step& step : steps) {
                const u64 a = want[step.n], b = want[step.m];
                switch (step.kind) {
                case ADD: want[step.d] = SoftArithmetic<u64>::add_or_sub(a, b, false, &expected); break;
                case SUB: want[step.d] = SoftArithmetic<u64>::add_or_sub(a, b, true, &expected); break;
                case MUL: want[step.d] = SoftArithmetic<u64>::product(a, b, &expected); break;
                case NMUL: want[step.d] = float_negate(SoftArithmetic<u64>::product(a, b, &expected)); break;
                case DIV: want[step.d] = SoftArithmetic<u64>::quotient(a, b, &expected); break;
                case SQRT: want[step.d] = SoftArithmetic<u64>::square_root(a, &expected); break;
                }
            }
            int translated = 0;
            run_block(words, &translated);
            for (int reg = 0; reg < 8; reg++) {
                ASSERT_EQ(lane<u64>(*env, reg, 0), want[reg]) << "d" << reg << " mode " << int(control.rounding)
                                                              << " flush " << control.flush << " round " << round;
                ASSERT_TRUE(high_zero(reg, 8)) << "d" << reg;
            }
            ASSERT_EQ(env->vfp.fp_status.exception_flags, expected.exception_flags)
                << "mode " << int(control.rounding) << " flush " << control.flush << " round " << round;
        }
    }
}

TEST_F(A64ExecVector, RunsOfDoubleArithmeticMatchSoftFloatOneOperationAtATime) {
    // Blocks of scalar double arithmetic, one instruction after another, which the host computes with one test of
    // all the results; where any is special, or the flags that they need are not raised, the run is done again one
    // operation at a time. Against soft-float one operation at a time: every D register, every upper half and every
    // flag, in each rounding mode, flushed or not, with default NaNs or not, from a clear status and from one with
    // inexact raised. A break is an addition of X registers, which ends a run and keeps what runs leave in vector
    // registers for the runs after it.
    enum Kind { ADD, SUB, MUL, DIV, SQRT, NMUL, BREAK };
    struct Step {
        Kind kind;
        int d, n, m;
    };
    const auto word = [](const Step& step) -> u32 {
        if (step.kind == SQRT) {
            return 0x1e61c000 | u32(step.n) << 5 | u32(step.d);
        }
        if (step.kind == BREAK) {
            return 0x91000400;  // add x0, x0, #1
        }
        constexpr u32 opcodes[] = {2, 3, 0, 1, 0, 8};
        return 0x1e600800 | opcodes[step.kind] << 12 | u32(step.m) << 16 | u32(step.n) << 5 | u32(step.d);
    };
    constexpr u64 ONE = 0x3ff0000000000000, TWO = 0x4000000000000000, THREE = 0x4008000000000000;
    constexpr u64 HALF = 0x3fe0000000000000, MINUS_ONE = 0xbff0000000000000, NEGATIVE_ZERO = 0x8000000000000000;
    constexpr u64 MAX = 0x7fefffffffffffff, MIN_NORMAL = 0x0010000000000000;
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<u64> operands;  ///< d0 and up; the others are random doubles of moderate size.
    };
    std::vector<Case> cases = {
        {"signed zeros",
         {{MUL, 3, 0, 2}, {ADD, 4, 0, 1}, {SUB, 5, 0, 1}, {NMUL, 6, 1, 2}, {SQRT, 7, 0, 0}, {ADD, 1, 3, 5}},
         {NEGATIVE_ZERO, 0, MINUS_ONE}},
        {"subnormals",
         {{MUL, 3, 0, 2}, {ADD, 4, 1, 0}, {DIV, 5, 1, 2}, {SUB, 6, 4, 1}, {MUL, 7, 2, 2}, {SQRT, 2, 0, 0}},
         {0x0000000000000001, 0x000fffffffffffff, TWO}},
        {"NaN payloads",
         {{ADD, 3, 2, 0}, {MUL, 4, 1, 2}, {SUB, 5, 0, 1}, {SQRT, 6, 1, 1}, {DIV, 7, 2, 2}, {NMUL, 2, 1, 1}},
         {0x7ff4000000000001, 0xfff8000000000123, 0x3ff8000000000000}},
        {"invalid operations",
         {{SUB, 3, 0, 0}, {MUL, 4, 0, 1}, {DIV, 5, 1, 1}, {SQRT, 6, 2, 2}, {DIV, 7, 2, 1}, {ADD, 0, 7, 2}},
         {0x7ff0000000000000, 0, MINUS_ONE}},
        {"overflow and underflow",
         {{MUL, 4, 0, 2}, {MUL, 5, 1, 3}, {DIV, 6, 1, 0}, {ADD, 7, 0, 0}, {SUB, 1, 1, 1}, {MUL, 0, 3, 3}},
         {MAX, MIN_NORMAL, TWO, HALF}},
        {"an inexact result in the middle",
         {{ADD, 3, 0, 1}, {DIV, 4, 1, 0}, {MUL, 5, 3, 2}, {ADD, 6, 5, 4}, {SUB, 7, 3, 2}, {SQRT, 0, 3, 3}},
         {THREE, ONE, TWO}},
        {"exact results only",
         {{ADD, 3, 0, 1}, {MUL, 4, 3, 2}, {SUB, 5, 4, 0}, {DIV, 6, 4, 2}, {SQRT, 7, 4, 4}, {NMUL, 0, 7, 1}},
         {THREE, ONE, TWO}},
        {"registers written again and read back",
         {{MUL, 0, 0, 0}, {ADD, 0, 0, 1}, {SUB, 1, 0, 1}, {DIV, 0, 1, 0}, {SQRT, 1, 1, 1}, {NMUL, 0, 0, 1}},
         {}},
        {"more registers than a run keeps",
         {{MUL, 0, 8, 9},
          {ADD, 1, 0, 8},
          {SUB, 2, 1, 9},
          {DIV, 3, 2, 0},
          {MUL, 4, 3, 3},
          {ADD, 5, 4, 1},
          {SUB, 6, 5, 2},
          {MUL, 7, 6, 0},
          {ADD, 8, 7, 1}},
         {}},
        {"more operations than a run holds",
         {{MUL, 2, 0, 1},
          {ADD, 3, 2, 0},
          {SUB, 2, 3, 1},
          {MUL, 3, 2, 2},
          {DIV, 2, 3, 0},
          {ADD, 3, 2, 1},
          {SUB, 2, 3, 0},
          {MUL, 3, 2, 1},
          {ADD, 2, 3, 3},
          {SUB, 3, 2, 0},
          {MUL, 2, 3, 1},
          {DIV, 3, 2, 0},
          {ADD, 2, 3, 1},
          {NMUL, 3, 2, 0}},
         {}},
    };
    // A run tests beside its own values those that a run after it takes from before it and would test in a window
    // of the same kind: a factor (d8) and an addend (d6) of the second run, each at the edges of the windows and
    // beyond them, which the first run's ways then take.
    constexpr u64 EDGES[] = {MAX,
                             MIN_NORMAL,
                             0x0000000000000001,
                             0x7ff0000000000000,
                             0x7ff4000000000001,
                             0,
                             NEGATIVE_ZERO,
                             0x4bf0000000000000 /* 2^192 */,
                             0x4c00000000000000 /* 2^193 */,
                             0x33f0000000000000 /* 2^-192 */,
                             0x33e0000000000000 /* 2^-193 */,
                             0x7fe0000000000000 /* 2^1023 */};
    for (const int reg : {6, 8}) {
        for (const u64 edge : EDGES) {
            std::vector<u64> operands = {THREE, HALF, TWO, ONE, ONE, ONE, THREE, ONE, THREE};
            operands[size_t(reg)] = edge;
            cases.push_back({"d" + std::to_string(reg) + " of a later run at " + std::to_string(edge),
                             {{MUL, 3, 0, 1}, {ADD, 4, 3, 2}, {BREAK}, {ADD, 5, 3, 6}, {MUL, 7, 8, 8}, {SUB, 9, 7, 5}},
                             operands});
        }
    }
    // Results are tested two at a time, the last of an odd run alone: one that overflows at each place of runs of
    // either parity, among inexact ones.
    for (int length : {4, 5}) {
        for (int place = 0; place < length; place++) {
            Case c{"an overflow at " + std::to_string(place) + " of " + std::to_string(length), {}, {MAX, TWO, THREE}};
            for (int i = 0; i < length; i++) {
                c.steps.push_back(i == place ? Step{MUL, 3 + i, 0, 1} : Step{DIV, 3 + i, 1, 2});
            }
            cases.push_back(c);
        }
    }
    struct Control {
        FloatRoundMode rounding;
        bool flush, default_nan;
    };
    const Control controls[] = {
        {float_round_ties_even, false, false},       {float_round_ties_even, false, true},
        {float_round_ties_even, true, false},        {float_round_ties_even, true, true},
        {float_round_toward_positive, false, false}, {float_round_toward_negative, false, false},
        {float_round_to_zero, false, false}};
    constexpr int REGISTERS = 10;
    std::uniform_real_distribution<double> spread(-1e3, 1e3);
    for (const Case& c : cases) {
        std::vector<u32> words;
        for (const Step& step : c.steps) {
            words.push_back(word(step));
        }
        for (const Control& control : controls) {
            for (int round = 0; round < 40; round++) {
                for (int reg = 0; reg < REGISTERS; reg++) {
                    set_lane<u64>(*env, reg, 0,
                                  reg < int(c.operands.size()) ? c.operands[reg] : to_bits(spread(random)));
                    set_lane<u64>(*env, reg, 1, random());
                }
                FloatStatus& status = env->vfp.fp_status;
                status.rounding_mode = control.rounding;
                status.flush_denormal_inputs = status.flush_outputs_to_zero = control.flush;
                status.use_default_nan = control.default_nan;
                status.tiny_before_rounding = true;
                status.exception_flags = round % 2 ? float_flag_inexact : 0;
                FloatStatus expected = status;
                const ARMCPUState before = *env;
                u64 want[REGISTERS];
                bool written[REGISTERS] = {};
                for (int reg = 0; reg < REGISTERS; reg++) {
                    want[reg] = lane<u64>(before, reg, 0);
                }
                for (const Step& step : c.steps) {
                    const u64 a = want[step.n], b = want[step.m];
                    switch (step.kind) {
                    case ADD: want[step.d] = SoftArithmetic<u64>::add_or_sub(a, b, false, &expected); break;
                    case SUB: want[step.d] = SoftArithmetic<u64>::add_or_sub(a, b, true, &expected); break;
                    case MUL: want[step.d] = SoftArithmetic<u64>::product(a, b, &expected); break;
                    case NMUL: want[step.d] = float_negate(SoftArithmetic<u64>::product(a, b, &expected)); break;
                    case DIV: want[step.d] = SoftArithmetic<u64>::quotient(a, b, &expected); break;
                    case SQRT: want[step.d] = SoftArithmetic<u64>::square_root(a, &expected); break;
                    case BREAK: continue;
                    }
                    written[step.d] = true;
                }
                int translated = 0;
                run_block(words, &translated);
                for (int reg = 0; reg < REGISTERS; reg++) {
                    ASSERT_EQ(lane<u64>(*env, reg, 0), want[reg])
                        << c.name << ": d" << reg << " mode " << int(control.rounding) << " flush " << control.flush
                        << " default NaN " << control.default_nan << " round " << round;
                    ASSERT_EQ(lane<u64>(*env, reg, 1), written[reg] ? 0 : lane<u64>(before, reg, 1))
                        << c.name << ": d" << reg;
                }
                ASSERT_EQ(env->vfp.fp_status.exception_flags, expected.exception_flags)
                    << c.name << ": mode " << int(control.rounding) << " flush " << control.flush << " default NaN "
                    << control.default_nan << " round " << round;
            }
        }
    }
}

TEST_F(A64ExecVector, ARunAfterTheSideExitsAreTakenClearsUpperHalvesOnBothWays) {
    // The first runs use up the block's side exits; the last, whose product overflows, comes back to the main line
    // after its operations one at a time, which clear the upper half of d0 as its stores would have.
    std::vector<u32> words;
    for (unsigned run = 0; run < TB_SIDE_EXITS; run++) {
        words.insert(words.end(), {0x1e622825 /* fadd d5, d1, d2 */, 0x1e620826 /* fmul d6, d1, d2 */,
                                   0x91000400 /* add x0, x0, #1 */});
    }
    words.insert(words.end(), {0x1e680900 /* fmul d0, d8, d8 */, 0x1e620827 /* fmul d7, d1, d2 */});
    for (int reg = 0; reg < 9; reg++) {
        set_lane<u64>(*env, reg, 0, to_bits(1.25 + reg));
        set_lane<u64>(*env, reg, 1, 0x1234567800000000u + u64(reg));
    }
    set_lane<u64>(*env, 8, 0, to_bits(1e300));
    env->xregs[0] = 0;
    env->vfp.fp_status.exception_flags = float_flag_inexact;
    int translated = 0;
    run_block(words, &translated);
    EXPECT_EQ(translated, int(words.size())) << "one block";
    EXPECT_EQ(env->xregs[0], TB_SIDE_EXITS);
    EXPECT_EQ(lane<u64>(*env, 0, 0), 0x7ff0000000000000u);
    for (int reg : {0, 5, 6, 7}) {
        EXPECT_EQ(lane<u64>(*env, reg, 1), 0u) << "v" << reg;
    }
    EXPECT_EQ(env->vfp.fp_status.exception_flags, float_flag_inexact | float_flag_overflow);
}

TEST_F(A64ExecVector, RunsClearTheUpperHalvesThatAnInstructionBetweenThemWrote) {
    // Two runs each write d0; between them an INS and a vector move write the upper half of v0, which the second run
    // must clear again, on either of its ways: with inexact raised (the host's results) and without (one operation at
    // a time).
    for (const u32 between : {0x4e181ca0u /* mov v0.d[1], x5 */, 0x4ea11c20u /* mov v0.16b, v1.16b */}) {
        const std::vector<u32> words = {
            0x1e622820,  // fadd d0, d1, d2
            0x1e620823,  // fmul d3, d1, d2
            between,
            0x1e622820,  // fadd d0, d1, d2
            0x1e620824,  // fmul d4, d1, d2
        };
        for (int raised = 0; raised < 2; raised++) {
            for (int reg = 0; reg < 5; reg++) {
                set_lane<u64>(*env, reg, 0, to_bits(1.25 + reg));
                set_lane<u64>(*env, reg, 1, 0x1234567800000000u + u64(reg));
            }
            env->xregs[5] = 0xfeedfacecafef00du;
            env->vfp.fp_status.exception_flags = raised ? float_flag_inexact : 0;
            int translated = 0;
            run_block(words, &translated);
            EXPECT_EQ(lane<u64>(*env, 0, 0), to_bits(2.25 + 3.25)) << raised;
            EXPECT_EQ(lane<u64>(*env, 4, 0), to_bits(2.25 * 3.25)) << raised;
            for (int reg : {0, 3, 4}) {
                EXPECT_EQ(lane<u64>(*env, reg, 1), 0u)
                    << std::hex << between << ": v" << reg << (raised ? " after an inexact result" : "");
            }
            EXPECT_EQ(lane<u64>(*env, 1, 1), 0x1234567800000001u);
        }
    }
}

TEST_F(A64ExecVector, AWriteOfFpcrEndsTheBlockAndTheKeyHoldsItsModes) {
    // The key's modes are read from the status at each lookup; a block that writes FPCR ends at once, so that no later
    // instruction of it computes in the modes it was translated for.
    env->aarch64 = 1;
    env->hflags.flags = tb_flag::AARCH64_STATE.mask();
    struct Mode {
        FloatRoundMode rounding;
        bool flush;
        bool host;
    };
    for (const Mode mode : {Mode{float_round_ties_even, false, true}, Mode{float_round_toward_positive, false, false},
                            Mode{float_round_toward_negative, false, false}, Mode{float_round_to_zero, false, false},
                            Mode{float_round_ties_even, true, false}}) {
        env->vfp.fp_status.rounding_mode = mode.rounding;
        env->vfp.fp_status.flush_denormal_inputs = env->vfp.fp_status.flush_outputs_to_zero = mode.flush;
        EXPECT_EQ(tb_flag_a64::FP_HOST_MODES.get(arm_get_tb_cpu_state(env.get()).flags2), mode.host)
            << int(mode.rounding) << " " << mode.flush;
    }
    // The default NaN is not among them: NaN results go to the soft-float operation whatever it says.
    env->vfp.fp_status = FloatStatus{};
    env->vfp.fp_status.use_default_nan = true;
    EXPECT_TRUE(tb_flag_a64::FP_HOST_MODES.get(arm_get_tb_cpu_state(env.get()).flags2));

    // FPCR as the CPU defines it, as far as translation goes.
    ARMCPRegTable table;
    ARMCPRegInfo fpcr{};
    fpcr.type = ARM_CP_FPU | ARM_CP_SUPPRESS_TB_END | ARM_CP_FP_MODES;
    fpcr.access = PL0_RW;
    fpcr.writefn = [](ARMCPUState* state, const ARMCPRegInfo*, uint64_t value) { vfp_write_fpcr(state, value); };
    table.insert(cp_reg_key_aa64(3, 3, 4, 4, 0), fpcr, "FPCR");
    a64_test::Translator& translator = a64_test::translator();
    const ARMCPRegTable* saved = translator.cp_regs;
    translator.cp_regs = &table;
    const uint8_t* code = nullptr;
    int steps = 0;
    translator.translate_block({{0xd51b4401, 0x1e622820}}, &code, &steps);  // msr fpcr, x1; fadd d0, d1, d2
    translator.cp_regs = saved;
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(translator.last_jump_type, DISAS_UPDATE_NOCHAIN);
}

/// Whether an ARM condition holds for NZCV in bits 31 to 28.
bool condition_holds(int cc, u32 nzcv) {
    const bool n = nzcv >> 31 & 1, z = nzcv >> 30 & 1, c = nzcv >> 29 & 1, v = nzcv >> 28 & 1;
    const bool results[8] = {z, c, n, v, c && !z, n == v, n == v && !z, true};
    return (cc & 1) && cc != 15 ? !results[cc >> 1] : results[cc >> 1];
}

TEST_F(A64ExecVector, FloatComparisonsMatchSoftFloatAtTheEdges) {
    // FCMP and FCMPE of every pair of edges and of random values, with inputs flushed or not, against the soft-float
    // comparison: NZCV as the state shows it, every exception flag, and a condition read in the same block.
    struct Form {
        const char* name;
        u32 insn;
        bool single, signaling, with_zero;
    };
    const Form forms[] = {
        {"fcmp d1, d2", 0x1e622020, false, false, false}, {"fcmpe d1, d2", 0x1e622030, false, true, false},
        {"fcmp d1, #0", 0x1e602028, false, false, true},  {"fcmp s1, s2", 0x1e222020, true, false, false},
        {"fcmpe s1, #0", 0x1e202038, true, true, true},
    };
    constexpr u32 CSET_X0 = 0x9a9f07e0;  // cset x0 with the inverse condition in bits 15 to 12
    const auto check = [&]<class F>(const Form& form, F) {
        std::vector<F> values = float_edges<F>();
        for (int i = 0; i < 8; i++) {
            values.push_back(F(random()));
        }
        int count = 0;
        for (const F x : values) {
            for (const F y : values) {
                for (bool flush : {false, true}) {
                    const int cc = count++ % 14;
                    *env = ARMCPUState{};
                    set_lane<F>(*env, 1, 0, x);
                    set_lane<F>(*env, 2, 0, y);
                    FloatStatus& status = env->vfp.fp_status;
                    status.flush_denormal_inputs = status.flush_outputs_to_zero = flush;
                    status.tiny_before_rounding = true;
                    FloatStatus expected = status;
                    const FloatRelation relation =
                        SoftArithmetic<F>::compare(x, form.with_zero ? F(0) : y, !form.signaling, &expected);
                    const u32 want = relation == float_relation_less      ? 0x80000000
                                     : relation == float_relation_equal   ? 0x60000000
                                     : relation == float_relation_greater ? 0x20000000
                                                                          : 0x30000000;
                    int steps;
                    run_block({form.insn, CSET_X0 | u32(cc ^ 1) << 12}, &steps);
                    const auto where = [&] {
                        return std::string(form.name) + " " + std::to_string(u64(x)) + " " + std::to_string(u64(y)) +
                               (flush ? " flushed" : "") + " condition " + std::to_string(cc);
                    };
                    ASSERT_EQ(nzcv(), want) << where();
                    ASSERT_EQ(env->xregs[0], u64{condition_holds(cc, want)}) << where();
                    ASSERT_EQ(status.exception_flags, expected.exception_flags) << where();
                }
            }
        }
    };
    for (const Form& form : forms) {
        form.single ? check(form, u32{}) : check(form, u64{});
    }
}

TEST_F(A64ExecVector, AComparisonWithZeroOfARunsResultMatchesSoftFloat) {
    // A run leaves its results in vector registers with what its tests showed of them: FCMP and FCMPE with zero of a
    // sum of squares and of a product then give the comparison from that, with no test of their own. Against the
    // soft-float arithmetic and comparison, for operands that pass the run's tests and for those that send it its
    // other ways, from a clear status and from one with inexact raised: NZCV, a condition read in the same block by a
    // CSET and by a B.cond over an addition, which a settled comparison makes a branch that the block runs on through
    // or none, the results and every flag.
    const u32 run[] = {
        0x1e610823,  // fmul d3, d1, d1
        0x1e620844,  // fmul d4, d2, d2
        0x1e642865,  // fadd d5, d3, d4
        0x1e620826,  // fmul d6, d1, d2
    };
    struct Form {
        const char* name;
        u32 insn;
        int reg;
        bool signaling;
    };
    const Form forms[] = {{"fcmp d5, #0", 0x1e6020a8, 5, false},
                          {"fcmpe d5, #0", 0x1e6020b8, 5, true},
                          {"fcmp d6, #0", 0x1e6020c8, 6, false},
                          {"fcmpe d6, #0", 0x1e6020d8, 6, true}};
    constexpr u32 CSET_X0 = 0x9a9f07e0;  // cset x0 with the inverse condition in bits 15 to 12
    std::vector<u64> values = float_edges<u64>();
    for (const double moderate : {1.5, -1.5, 3.0, -0.75, 1e-3}) {
        values.push_back(to_bits(moderate));
    }
    int count = 0;
    for (const Form& form : forms) {
        for (const u64 x : values) {
            for (const u64 y : values) {
                for (const bool raised : {false, true}) {
                    const int cc = count++ % 14;
                    *env = ARMCPUState{};
                    set_lane<u64>(*env, 1, 0, x);
                    set_lane<u64>(*env, 2, 0, y);
                    FloatStatus& status = env->vfp.fp_status;
                    status.tiny_before_rounding = true;
                    status.exception_flags = raised ? float_flag_inexact : 0;
                    FloatStatus expected = status;
                    u64 want[7] = {};
                    want[3] = SoftArithmetic<u64>::product(x, x, &expected);
                    want[4] = SoftArithmetic<u64>::product(y, y, &expected);
                    want[5] = SoftArithmetic<u64>::add_or_sub(want[3], want[4], false, &expected);
                    want[6] = SoftArithmetic<u64>::product(x, y, &expected);
                    const FloatRelation relation =
                        SoftArithmetic<u64>::compare(want[form.reg], 0, !form.signaling, &expected);
                    const u32 flags = relation == float_relation_less      ? 0x80000000
                                      : relation == float_relation_equal   ? 0x60000000
                                      : relation == float_relation_greater ? 0x20000000
                                                                           : 0x30000000;
                    const ARMCPUState before = *env;
                    for (const bool branch : {false, true}) {
                        *env = before;
                        std::vector<u32> words(std::begin(run), std::end(run));
                        if (branch) {
                            // b.<cc> over add x0, x0, #1 to add x1, x1, #1
                            words.insert(words.end(), {form.insn, 0x54000040 | u32(cc), 0x91000400, 0x91000421});
                        } else {
                            words.insert(words.end(), {form.insn, CSET_X0 | u32(cc ^ 1) << 12});
                        }
                        int steps;
                        run_block(words, &steps);
                        const auto where = [&] {
                            return std::string(form.name) + " " + std::to_string(x) + " " + std::to_string(y) +
                                   (raised ? " inexact raised" : "") + (branch ? " b." : " cset ") + std::to_string(cc);
                        };
                        for (int reg = 3; reg <= 6; reg++) {
                            ASSERT_EQ(lane<u64>(*env, reg, 0), want[reg]) << where() << ": d" << reg;
                        }
                        ASSERT_EQ(nzcv(), flags) << where();
                        ASSERT_EQ(env->xregs[0], u64{condition_holds(cc, flags) != branch}) << where();
                        ASSERT_EQ(env->xregs[1], u64{branch}) << where();
                        ASSERT_EQ(status.exception_flags, expected.exception_flags) << where();
                    }
                }
            }
        }
    }
}

TEST_F(A64ExecVector, AesShaAndPolynomialProductsInHostVectorsMatchTheHelpers) {
    // The same words with the host's rounds and carry-less product turned off go to the helpers.
    const u32 words[] = {
        0x4e284820,  // aese v0.16b, v1.16b
        0x4e285820,  // aesd v0.16b, v1.16b
        0x4e286820,  // aesmc v0.16b, v1.16b
        0x4e287820,  // aesimc v0.16b, v1.16b
        0x4e286800,  // aesmc v0.16b, v0.16b
        0x4e284800,  // aese v0.16b, v0.16b
        0x0ee2e020,  // pmull v0.1q, v1.1d, v2.1d
        0x4ee2e020,  // pmull2 v0.1q, v1.2d, v2.2d
        0x4ee0e000,  // pmull2 v0.1q, v0.2d, v0.2d
        0x5e024020,  // sha256h q0, q1, v2.4s
        0x5e025020,  // sha256h2 q0, q1, v2.4s
        0x5e004000,  // sha256h q0, q0, v0.4s
        0x5e015000,  // sha256h2 q0, q0, v1.4s
        0x5e282820,  // sha256su0 v0.4s, v1.4s
        0x5e026020,  // sha256su1 v0.4s, v1.4s, v2.4s
        0x5e006000,  // sha256su1 v0.4s, v0.4s, v0.4s
    };
    a64_test::translator();  // which probes the host
    const HostFeatures probed = host_features;
    for (u32 insn : words) {
        for (int round = 0; round < 64; round++) {
            randomize();
            const ARMCPUState before = *env;
            host_features.aes = host_features.pclmul = host_features.sha = false;
            run(insn);
            host_features = probed;
            const ARMCPUState expected = *env;
            *env = before;
            run(insn);
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(lane<u64>(*env, 0, i), lane<u64>(expected, 0, i)) << std::hex << insn << " round " << round;
            }
        }
    }
}

TEST_F(A64ExecVector, PolynomialProductsOfBytesMatchTheBitByBitProduct) {
    // PMULL and PMULL2 of bytes, inline, also with the destination as both sources.
    struct Case {
        u32 insn;
        int rd, rn, rm, from;  ///< `from`: the byte of the sources where their halves begin.
    } const cases[] = {
        {0x0e22e020, 0, 1, 2, 0},  // pmull v0.8h, v1.8b, v2.8b
        {0x4e22e020, 0, 1, 2, 8},  // pmull2 v0.8h, v1.16b, v2.16b
        {0x4e21e021, 1, 1, 1, 8},  // pmull2 v1.8h, v1.16b, v1.16b
        {0x0e20e000, 0, 0, 0, 0},  // pmull v0.8h, v0.8b, v0.8b
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 64; round++) {
            randomize();
            if (round < 2) {
                set_lane<u64>(*env, c.rn, c.from / 8, round ? ~u64{0} : 0x8040201008040201);
            }
            const ARMCPUState before = *env;
            run(c.insn);
            for (int i = 0; i < 8; i++) {
                const unsigned a = lane<uint8_t>(before, c.rn, c.from + i), b = lane<uint8_t>(before, c.rm, c.from + i);
                unsigned want = 0;
                for (int bit = 0; bit < 8; bit++) {
                    want ^= (b >> bit & 1) ? a << bit : 0;
                }
                ASSERT_EQ(lane<uint16_t>(*env, c.rd, i), want) << std::hex << c.insn << " lane " << i;
            }
        }
    }
}

TEST_F(A64ExecVector, AesPairsInOneHostRoundMatchTheInstructionsOneByOne) {
    // AESE then AESMC, and AESD then AESIMC, of one register are taken together as one host round; other
    // neighbours are not. Each block must leave what the helpers give for its instructions one at a time.
    struct Sequence {
        std::vector<u32> words;
        int steps;  ///< Translator calls where the host has the rounds.
    } const sequences[] = {
        {{0x4e284820, 0x4e286800}, 1},                          // aese v0.16b, v1.16b; aesmc v0.16b, v0.16b
        {{0x4e285820, 0x4e287800}, 1},                          // aesd v0.16b, v1.16b; aesimc v0.16b, v0.16b
        {{0x4e284800, 0x4e286800}, 1},                          // aese v0.16b, v0.16b; aesmc v0.16b, v0.16b
        {{0x4e284820, 0x4e286802, 0x4e284861, 0x4e286821}, 3},  // aese v0, v1; aesmc v2, v0; aese v1, v3; aesmc v1, v1
        {{0x4e284820, 0x4e287800}, 2},                          // aese v0.16b, v1.16b; aesimc v0.16b, v0.16b
        {{0x4e285820, 0x4e286800}, 2},                          // aesd v0.16b, v1.16b; aesmc v0.16b, v0.16b
        {{0x4e286800, 0x4e284820}, 2},                          // aesmc v0.16b, v0.16b; aese v0.16b, v1.16b
        {{0x4e284820, 0x4e286800, 0x4e286800}, 2},              // a round, then AESMC again
    };
    a64_test::translator();  // which probes the host
    const HostFeatures probed = host_features;
    for (const Sequence& sequence : sequences) {
        for (int round = 0; round < 32; round++) {
            randomize();
            const ARMCPUState before = *env;
            host_features.aes = false;
            for (u32 insn : sequence.words) {
                run(insn);
            }
            host_features = probed;
            const ARMCPUState expected = *env;
            *env = before;
            int steps = 0;
            run_block(sequence.words, &steps);
            EXPECT_EQ(steps, probed.aes ? sequence.steps : int(sequence.words.size())) << std::hex << sequence.words[0];
            for (int reg = 0; reg < 4; reg++) {
                for (int i = 0; i < 2; i++) {
                    ASSERT_EQ(lane<u64>(*env, reg, i), lane<u64>(expected, reg, i))
                        << std::hex << sequence.words[0] << " v" << reg << " round " << round;
                }
            }
        }
    }
}

TEST_F(A64ExecVector, BlocksOfVectorInstructionsMatchTheInstructionsOneByOne) {
    // Within a block a vector register that an instruction stored or loaded is taken again from the temporary that
    // held it, until something writes its memory: a part of it written as a scalar, a helper, a wider or narrower
    // store. Random blocks over four registers, against each instruction in a block of its own.
    struct Form {
        u32 insn;
        bool rm;  ///< Whether it has a third register.
    };
    constexpr Form forms[] = {
        {0x6e201c00, true},   // eor vd.16b, vn.16b, vm.16b
        {0x4ea08400, true},   // add vd.4s, vn.4s, vm.4s
        {0x0e208400, true},   // add vd.8b, vn.8b, vm.8b, which clears the high half
        {0x6e001800, true},   // ext vd.16b, vn.16b, vm.16b, #3
        {0x4e284800, false},  // aese vd.16b, vn.16b
        {0x4e286800, false},  // aesmc vd.16b, vn.16b
        {0x4e285800, false},  // aesd vd.16b, vn.16b
        {0x4e287800, false},  // aesimc vd.16b, vn.16b
        {0x0ee0e000, true},   // pmull vd.1q, vn.1d, vm.1d
        {0x0e20e000, true},   // pmull vd.8h, vn.8b, vm.8b
        {0x4e200800, false},  // rev64 vd.16b, vn.16b
        {0x4e0c1c00, false},  // mov vd.s[1], wn
        {0x4e181c00, false},  // mov vd.d[1], xn
        {0x6e140400, false},  // mov vd.s[2], vn.s[0]
        {0x9e670000, false},  // fmov dd, xn
        {0x9e660000, false},  // fmov xd, dn
        {0x4e040c00, false},  // dup vd.4s, wn
        {0x5e282800, false},  // sha256su0 vd.4s, vn.4s
        {0x5e006000, true},   // sha256su1 vd.4s, vn.4s, vm.4s
        {0x4e083c00, false},  // mov xd, vn.d[0]
    };
    a64_test::translator();
    std::mt19937 pick(2026);
    for (int round = 0; round < 300; round++) {
        std::vector<u32> words;
        const int length = 2 + int(pick() % 11);
        for (int i = 0; i < length; i++) {
            const Form& form = forms[pick() % std::size(forms)];
            words.push_back(form.insn | (form.rm ? (pick() % 4) << 16 : 0) | (pick() % 4) << 5 | pick() % 4);
        }
        randomize();
        for (int reg = 0; reg < 4; reg++) {
            env->xregs[reg] = random();
        }
        const ARMCPUState before = *env;
        for (u32 insn : words) {
            run(insn);
        }
        const ARMCPUState expected = *env;
        *env = before;
        int steps = 0;
        run_block(words, &steps);
        for (int reg = 0; reg < 4; reg++) {
            ASSERT_EQ(env->xregs[reg], expected.xregs[reg]) << "round " << round << " x" << reg;
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(lane<u64>(*env, reg, i), lane<u64>(expected, reg, i)) << "round " << round << " v" << reg;
            }
        }
    }

    // The second EOR takes v0 from the temporary that the first stored it from; v1, which the first loaded into a
    // temporary that its result then overwrote, is loaded again.
    int steps = 0;
    const uint8_t* code = nullptr;
    ASSERT_TRUE(a64_test::translator().translate_block({{0x6e221c20, 0x6e211c03}}, &code, &steps));
    int loads = 0;
    for (const TCGOp* op : tcg_ctx->ops) {
        loads += op->opc == TCGOpcode::ld_vec;
    }
    EXPECT_EQ(loads, 3) << "eor v0.16b, v1.16b, v2.16b; eor v3.16b, v0.16b, v1.16b";
}

TEST_F(A64ExecVector, ReversalsAndExtractionMoveTheBytesTheyName) {
    struct Reversal {
        u32 insn;
        int element, container;  ///< In bytes.
    };
    std::vector<Reversal> reversals;
    for (u32 q : {0u, 1u}) {
        for (u32 size = 0; size < 3; size++) {
            reversals.push_back({0x0e200820 | q << 30 | size << 22, 1 << size, 8});  // rev64
            if (size < 2) {
                reversals.push_back({0x2e200820 | q << 30 | size << 22, 1 << size, 4});  // rev32
            }
        }
        reversals.push_back({0x0e201820 | q << 30, 1, 2});  // rev16
    }
    for (const Reversal& r : reversals) {
        randomize();
        const ARMCPUState before = *env;
        run(r.insn);
        const int bytes = r.insn >> 30 & 1 ? 16 : 8;
        for (int i = 0; i < 16; i++) {
            const uint8_t want = i < bytes ? lane<uint8_t>(before, 1, i ^ (r.container - r.element)) : 0;
            ASSERT_EQ(lane<uint8_t>(*env, 0, i), want) << std::hex << r.insn << " byte " << std::dec << i;
        }
    }

    // EXT into a third register and into its first source, at every position.
    for (u32 q : {0u, 1u}) {
        const int bytes = q ? 16 : 8;
        for (u32 rd : {0u, 1u}) {
            for (int imm = 0; imm < bytes; imm++) {
                randomize();
                const ARMCPUState before = *env;
                run(0x2e020020 | q << 30 | u32(imm) << 11 | rd);  // ext vd, v1, v2, #imm
                for (int i = 0; i < 16; i++) {
                    const int j = i + imm;
                    const uint8_t want = i >= bytes  ? 0
                                         : j < bytes ? lane<uint8_t>(before, 1, j)
                                                     : lane<uint8_t>(before, 2, j - bytes);
                    ASSERT_EQ(lane<uint8_t>(*env, int(rd), i), want) << "q " << q << " imm " << imm << " byte " << i;
                }
            }
        }
    }
}

/// Rounds to single precision by truncation, setting the lowest bit when anything was lost.
float round_to_odd(double x) {
    float f = float(x);
    if (double(f) == x) {
        return f;
    }
    if (std::fabs(double(f)) > std::fabs(x)) {
        f = std::nextafter(f, 0.0f);
    }
    return bits_to<float>(to_bits(f) | 1);
}

TEST_F(A64ExecVector, BFloat16MatchesTheHost) {
    std::uniform_real_distribution<float> spread(-8, 8);
    const auto bf16 = [&] { return uint16_t(to_bits(spread(random)) >> 16); };
    const auto wide = [](uint16_t x) { return bits_to<float>(u32{x} << 16); };
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 8; i++) {
            set_lane<uint16_t>(*env, 1, i, bf16());
            set_lane<uint16_t>(*env, 2, i, bf16());
        }
        for (int i = 0; i < 4; i++) {
            set_lane<u32>(*env, 0, i, to_bits(spread(random)));
        }
        const ARMCPUState before = *env;
        const auto n = [&](int i) { return wide(lane<uint16_t>(before, 1, i)); };
        const auto m = [&](int i) { return wide(lane<uint16_t>(before, 2, i)); };
        const auto acc = [&](int i) { return bits_to<float>(lane<u32>(before, 0, i)); };

        run(0x6e42fc20);  // bfdot v0.4s, v1.8h, v2.8h
        for (int i = 0; i < 4; i++) {
            const float t = round_to_odd(double(n(2 * i)) * m(2 * i) + double(n(2 * i + 1)) * m(2 * i + 1));
            ASSERT_EQ(lane<u32>(*env, 0, i), to_bits(round_to_odd(double(acc(i)) + t))) << i;
        }
        *env = before;
        run(0x2ec2fc20);  // bfmlalb v0.4s, v1.8h, v2.8h
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), to_bits(std::fma(n(2 * i), m(2 * i), acc(i))));
        }
        *env = before;
        run(0x4ff2f020);  // bfmlalt v0.4s, v1.8h, v2.h[3]
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(lane<u32>(*env, 0, i), to_bits(std::fma(n(2 * i + 1), m(3), acc(i))));
        }
        *env = before;
        run(0x6e42ec20);  // bfmmla v0.4s, v1.8h, v2.8h
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 2; column++) {
                float sum = acc(2 * row + column);
                for (int pair = 0; pair < 2; pair++) {
                    const int a = 4 * row + 2 * pair, b = 4 * column + 2 * pair;
                    const float t = round_to_odd(double(n(a)) * m(b) + double(n(a + 1)) * m(b + 1));
                    sum = round_to_odd(double(sum) + t);
                }
                ASSERT_EQ(lane<u32>(*env, 0, 2 * row + column), to_bits(sum));
            }
        }
    }
}

TEST_F(A64ExecVector, HalfPrecisionFixedPointKeepsToItsElement) {
    for (int value : {-1000, -3, 0, 7, 4000, -32768}) {
        randomize();
        set_lane<_Float16>(*env, 1, 0, _Float16(float(value) / 16));
        run(0x5f1dfc20);  // fcvtzs h0, h1, #3: a negative result leaves the bits above 16 zero
        ASSERT_EQ(lane<int16_t>(*env, 0, 0), std::clamp(int(std::trunc(float(value) / 2)), -32768, 32767)) << value;
        ASSERT_TRUE(high_zero(0, 2)) << value;
    }
}

}  // namespace
}  // namespace zova
