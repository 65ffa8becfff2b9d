// The flags of each kind of instruction that sets them, read by each kind of reader: in the same block, in the next
// block, after an instruction that translation cannot see through, and from the CPU state as an exception or the
// debugger finds them. The expected flags are the host's own arithmetic.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arm/cpu/psr.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/cpreg_table.h"
#include "jit/tcg/lanes.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

using u64 = uint64_t;
using u32 = uint32_t;
using i64 = int64_t;
using u128 = unsigned __int128;

constexpr u32 N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

/// NZCV of a + b + carry, of `bits` bits.
u32 add_flags(u64 a, u64 b, bool carry, int bits) {
    const u64 mask = bits == 64 ? ~u64{0} : (u64{1} << bits) - 1;
    a &= mask;
    b &= mask;
    const u128 wide = u128{a} + b + carry;
    const u64 result = u64(wide) & mask;
    const u64 sign = u64{1} << (bits - 1);
    return ((result & sign) ? N : 0) | (result == 0 ? Z : 0) | ((wide >> bits) ? C : 0) |
           (((~(a ^ b) & (a ^ result)) & sign) ? V : 0);
}

u32 logic_flags(u64 result, int bits) {
    if (bits == 32) {
        result = u32(result);
    }
    return ((result >> (bits - 1)) & 1 ? N : 0) | (result == 0 ? Z : 0);
}

/// Whether an ARM condition holds for NZCV in bits 31 to 28.
bool holds(int cc, u32 nzcv) {
    const bool n = nzcv & N, z = nzcv & Z, c = nzcv & C, v = nzcv & V;
    bool result = false;
    switch (cc >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
    case 7: return true;
    }
    return cc & 1 ? !result : result;
}

u64 double_bits(double value) {
    u64 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

/// Sets the flags from x1 and x2 (d1 and d2 for FCMP), after flags `in`.
struct Setter {
    const char* name;
    u32 insn;
    std::function<u32(u64 a, u64 b, u32 in)> flags;
};

const Setter setters[] = {
    {"adds x0, x1, x2", 0xab020020, [](u64 a, u64 b, u32) { return add_flags(a, b, false, 64); }},
    {"adds w0, w1, w2", 0x2b020020, [](u64 a, u64 b, u32) { return add_flags(a, b, false, 32); }},
    {"subs x0, x1, x2", 0xeb020020, [](u64 a, u64 b, u32) { return add_flags(a, ~b, true, 64); }},
    {"subs w0, w1, w2", 0x6b020020, [](u64 a, u64 b, u32) { return add_flags(a, ~b, true, 32); }},
    {"cmp x1, #0x10", 0xf100403f, [](u64 a, u64, u32) { return add_flags(a, ~u64{16}, true, 64); }},
    {"cmn w1, #1", 0x3100043f, [](u64 a, u64, u32) { return add_flags(a, 1, false, 32); }},
    // Constants that the form's own word holds, from the smallest to the largest.
    {"cmp x1, #0", 0xf100003f, [](u64 a, u64, u32) { return add_flags(a, ~u64{0}, true, 64); }},
    {"cmp w1, #0", 0x7100003f, [](u64 a, u64, u32) { return add_flags(a, ~u64{0}, true, 32); }},
    {"cmp x1, #0xfff, lsl #12", 0xf17ffc3f, [](u64 a, u64, u32) { return add_flags(a, ~u64{0xfff000}, true, 64); }},
    {"subs w0, w1, #0xfff", 0x713ffc20, [](u64 a, u64, u32) { return add_flags(a, ~u64{0xfff}, true, 32); }},
    {"adds x0, x1, #0x123, lsl #12", 0xb1448c20, [](u64 a, u64, u32) { return add_flags(a, 0x123000, false, 64); }},
    {"cmn w1, #0", 0x3100003f, [](u64 a, u64, u32) { return add_flags(a, 0, false, 32); }},
    {"ands x0, x1, x2", 0xea020020, [](u64 a, u64 b, u32) { return logic_flags(a & b, 64); }},
    {"tst w1, w2", 0x6a02003f, [](u64 a, u64 b, u32) { return logic_flags(a & b, 32); }},
    {"bics x0, x1, x2", 0xea220020, [](u64 a, u64 b, u32) { return logic_flags(a & ~b, 64); }},
    {"adcs x0, x1, x2", 0xba020020, [](u64 a, u64 b, u32 in) { return add_flags(a, b, in & C, 64); }},
    {"sbcs w0, w1, w2", 0x7a020020, [](u64 a, u64 b, u32 in) { return add_flags(a, ~b, in & C, 32); }},
    {"ccmp x1, x2, #4, ne", 0xfa421024, [](u64 a, u64 b, u32 in) { return in & Z ? Z : add_flags(a, ~b, true, 64); }},
    {"ccmp x1, x2, #0, eq", 0xfa420020, [](u64 a, u64 b, u32 in) { return in & Z ? add_flags(a, ~b, true, 64) : 0; }},
    // Immediate flags that no comparison gives: the comparison, or the flags themselves.
    {"ccmp x1, x2, #1, eq", 0xfa420021, [](u64 a, u64 b, u32 in) { return in & Z ? add_flags(a, ~b, true, 64) : V; }},
    {"ccmp w1, w2, #13, ge", 0x7a42a02d,
     [](u64 a, u64 b, u32 in) { return bool(in & N) == bool(in & V) ? add_flags(a, ~b, true, 32) : N | Z | V; }},
    {"ccmp w1, #5, #10, lt", 0x7a45b82a,
     [](u64 a, u64, u32 in) { return bool(in & N) != bool(in & V) ? add_flags(a, ~u64{5}, true, 32) : N | C; }},
    {"ccmn x1, x2, #7, hi", 0xba428027,
     [](u64 a, u64 b, u32 in) { return (in & C) && !(in & Z) ? add_flags(a, b, false, 64) : Z | C | V; }},
    {"ccmn w1, w2, #9, ge", 0x3a42a029,
     [](u64 a, u64 b, u32 in) { return bool(in & N) == bool(in & V) ? add_flags(a, b, false, 32) : N | V; }},
    {"msr nzcv, x2", 0xd51b4202, [](u64, u64 b, u32) { return u32(b) & 0xf0000000; }},
    {"setf8 w1", 0x3a00082d,
     [](u64 a, u64, u32 in) {
         return (a & 0x80 ? N : 0) | ((a & 0xff) == 0 ? Z : 0) | (in & C) | (((a >> 8) ^ (a >> 7)) & 1 ? V : 0);
     }},
    {"rmif x1, #3, #9", 0xba018429,
     [](u64 a, u64, u32 in) {
         const u64 rotated = (a >> 3) | (a << 61);
         return (rotated & 8 ? N : 0) | (in & (Z | C)) | (rotated & 1 ? V : 0);
     }},
    {"cfinv", 0xd500401f, [](u64, u64, u32 in) { return in ^ C; }},
    {"fcmp d1, d2", 0x1e622020,
     [](u64 a, u64 b, u32) {
         const double x = double(i64(a)), y = double(i64(b));
         return x < y ? N : x == y ? Z | C : C;
     }},
};

/// Sets flags of each form from x10 and x11: they are the flags that a setter finds.
struct Prior {
    u32 insn;
    std::function<u32(u64 a, u64 b)> flags;
};

const Prior priors[] = {
    {0xeb0b0149, [](u64 a, u64 b) { return add_flags(a, ~b, true, 64); }},            // subs x9, x10, x11
    {0x2b0b0149, [](u64 a, u64 b) { return add_flags(a, b, false, 32); }},            // adds w9, w10, w11
    {0x6a0b0149, [](u64 a, u64 b) { return logic_flags(a & b, 32); }},                // ands w9, w10, w11
    {0xd51b420b, [](u64, u64 b) { return u32(b) & 0xf0000000; }},                     // msr nzcv, x11
    {0x6b0b0149, [](u64 a, u64 b) { return add_flags(a, ~b, true, 32); }},            // subs w9, w10, w11
    {0xab0b0149, [](u64 a, u64 b) { return add_flags(a, b, false, 64); }},            // adds x9, x10, x11
    {0xea0b0149, [](u64 a, u64 b) { return logic_flags(a & b, 64); }},                // ands x9, x10, x11
    {0xf100155f, [](u64 a, u64) { return add_flags(a, ~u64{5}, true, 64); }},         // cmp x10, #5
    {0x716af15f, [](u64 a, u64) { return add_flags(a, ~u64{0xabc000}, true, 32); }},  // cmp w10, #0xabc, lsl #12
    {0xb11ffd5f, [](u64 a, u64) { return add_flags(a, 0x7ff, false, 64); }},          // cmn x10, #0x7ff
};

constexpr u32 NOP = 0xd503201f;
constexpr u32 MRS_X5_NZCV = 0xd53b4205;
constexpr u32 ADC_X5_XZR_XZR = 0x9a1f03e5;
constexpr u32 CSINC_X5_XZR_XZR = 0x9a9f07e5;  ///< With the condition in bits 15 to 12.
constexpr u32 B_COND_8 = 0x54000040;          ///< With the condition in bits 3 to 0.
constexpr u32 CSINC_W5_WZR_WZR = 0x1a9f07e5;  ///< With the condition in bits 15 to 12.
constexpr u32 CSINV_W5_WZR_WZR = 0x5a9f03e5;
constexpr u32 CSEL_W5_W1_W2 = 0x1a820025;
constexpr u32 CSNEG_W5_W1_W2 = 0x5a820425;

/// A reader writes x5 or branches; `expect` checks what it did against the flags.
struct Reader {
    std::string name;
    u32 insn;
    bool branches;
    std::function<u64(u32 nzcv)> x5;  ///< For one that does not branch.
    int cc;                           ///< For one that does.
};

std::vector<Reader> readers() {
    std::vector<Reader> all = {
        {"mrs x5, nzcv", MRS_X5_NZCV, false, [](u32 f) { return u64{f}; }, 0},
        {"adc x5, xzr, xzr", ADC_X5_XZR_XZR, false, [](u32 f) { return u64{(f & C) != 0}; }, 0},
    };
    for (int cc = 0; cc < 16; cc++) {
        all.push_back({"csinc x5, xzr, xzr, #" + std::to_string(cc), CSINC_X5_XZR_XZR | cc << 12, false,
                       [cc](u32 f) { return u64{!holds(cc, f)}; }, 0});
        all.push_back({"b.cond #" + std::to_string(cc), B_COND_8 | cc, true, nullptr, cc});
        all.push_back({"csinc w5, wzr, wzr, #" + std::to_string(cc), CSINC_W5_WZR_WZR | cc << 12, false,
                       [cc](u32 f) { return u64{!holds(cc, f)}; }, 0});
        all.push_back({"csinv w5, wzr, wzr, #" + std::to_string(cc), CSINV_W5_WZR_WZR | cc << 12, false,
                       [cc](u32 f) { return holds(cc, f) ? 0 : u64{0xffffffff}; }, 0});
    }
    return all;
}

/// How the reader stands to the setter.
enum Placement { SAME_BLOCK, NEXT_BLOCK, AFTER_A_NOP, PRIOR_IN_BLOCK, PLACEMENTS };
constexpr const char* placement_names[] = {"in the same block", "in the next block", "after a nop",
                                           "with the earlier flags set in the block"};

/// A table of the one system register that the readers and setters reach.
const ARMCPRegTable* nzcv_register_table() {
    static ARMCPRegTable* const table = [] {
        auto* made = new ARMCPRegTable;
        ARMCPRegInfo nzcv{};
        nzcv.opc0 = 3;
        nzcv.opc1 = 3;
        nzcv.crn = 4;
        nzcv.crm = 2;
        nzcv.state = ARM_CP_STATE_AA64;
        nzcv.type = ARM_CP_NZCV;
        nzcv.access = PL0_RW;
        made->insert(cp_reg_key_aa64(3, 3, 4, 2, 0), nzcv, "NZCV");
        return made;
    }();
    return table;
}

class A64Flags : public ::testing::Test {
protected:
    void SetUp() override { a64_test::translator().cp_regs = nzcv_register_table(); }
    void TearDown() override { a64_test::translator().cp_regs = nullptr; }

    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{2026};

    /// Runs the words as one block from PC; a block that ends in a branch leaves the PC it went to.
    void run(const std::vector<u32>& words) {
        const uint8_t* code = nullptr;
        int steps;
        ASSERT_TRUE(a64_test::translator().translate_block(words, &code, &steps)) << std::hex << words[0];
        ASSERT_NE(code, nullptr);
        env->pc = a64_test::PC;
        tcg_tb_exec(env.get(), code);
    }

    u64 value(int i) {
        static constexpr u64 edges[] = {0,          1,          ~u64{0},    0x8000000000000000, 0x7fffffffffffffff,
                                        0x80000000, 0x7fffffff, 0xffffffff, 0x100000000,        0x10,
                                        0xf0000000};
        return i < int(std::size(edges)) ? edges[i] : random() >> (random() % 64);
    }

    /// Runs the setter on `a` and `b` after the `i`th prior and then each reader, at each placement, and checks
    /// what each finds, and what the CPU state holds after it.
    void check_everywhere(const std::vector<Reader>& all_readers, const Setter& setter, u64 a, u64 b, int i) {
        const u64 prior_a = random(), prior_b = random();
        const Prior& prior = priors[i % std::size(priors)];
        const u32 in = prior.flags(prior_a, prior_b);
        const u32 expected = setter.flags(a, b, in);
        for (const Reader& reader : all_readers) {
            for (int placement = 0; placement < PLACEMENTS; placement++) {
                *env = ARMCPUState{};
                env->xregs[1] = a;
                env->xregs[2] = b;
                env->xregs[5] = 0x5a5a;
                env->xregs[10] = prior_a;
                env->xregs[11] = prior_b;
                lane_set<u64>(&env->vfp.zregs[1], 0, double_bits(double(i64(a))));
                lane_set<u64>(&env->vfp.zregs[2], 0, double_bits(double(i64(b))));
                std::vector<u32> block;
                int reader_index;
                if (placement == PRIOR_IN_BLOCK) {
                    block = {prior.insn, setter.insn, reader.insn};
                    reader_index = 2;
                } else {
                    run({prior.insn});
                    if (placement == NEXT_BLOCK) {
                        run({setter.insn});
                        block = {reader.insn};
                        reader_index = 0;
                    } else if (placement == AFTER_A_NOP) {
                        block = {setter.insn, NOP, reader.insn};
                        reader_index = 2;
                    } else {
                        block = {setter.insn, reader.insn};
                        reader_index = 1;
                    }
                }
                run(block);
                const auto where = [&] {
                    return std::string(setter.name) + " then " + reader.name + " " + placement_names[placement] +
                           std::string(" a=") + std::to_string(a) + " b=" + std::to_string(b) +
                           " in=" + std::to_string(in >> 28);
                };
                if (reader.branches) {
                    const u64 address = a64_test::PC + 4 * reader_index;
                    ASSERT_EQ(env->pc, address + (holds(reader.cc, expected) ? 8 : 4)) << where();
                } else {
                    ASSERT_EQ(env->xregs[5], reader.x5(expected)) << where();
                }
                // What an exception, the debugger and a saved state find.
                ASSERT_EQ(arm_nzcv_read(env.get()), expected) << where();
                ASSERT_EQ(arm_pstate_read(env.get()) & PSTATE_NZCV, expected) << where();
                arm_nzcv_settle(env.get());
                ASSERT_EQ(env->nzcv_form, NZCV_FLAGS);
                ASSERT_EQ(arm_nzcv_read(env.get()), expected) << where();
            }
        }
    }
};

TEST_F(A64Flags, EveryKindOfSetterIsSeenAlikeByEveryReaderWhereverItStands) {
    const std::vector<Reader> all_readers = readers();
    for (const Setter& setter : setters) {
        for (int i = 0; i < 18; i++) {
            check_everywhere(all_readers, setter, value(i), value((i * 7 + 3) % 18), i);
        }
    }
}

/// The flags of a WHILE of operands of `bits` bits over `elements` elements, by its definition: the operand steps by
/// one, wrapping at the form's width, each element is active while every comparison so far has held, and the
/// counting-down forms fill from the last.
u32 while_flags(u64 a, u64 b, bool up, bool is_unsigned, bool inclusive, int elements, int bits = 64) {
    const auto less = [&](u64 x, u64 y) {
        if (bits == 32) {
            return is_unsigned ? u32(x) < u32(y) : int32_t(x) < int32_t(y);
        }
        return is_unsigned ? x < y : i64(x) < i64(y);
    };
    std::vector<bool> active(elements);
    bool going = true;
    for (int step = 0; step < elements; step++) {
        const u64 x = up ? a + u64(step) : a - u64(step);
        const bool below = less(x, b), above = less(b, x);
        going = going && (up ? (inclusive ? !above : below) : (inclusive ? !below : above));
        active[up ? step : elements - 1 - step] = going;
    }
    const bool any = std::find(active.begin(), active.end(), true) != active.end();
    return (active.front() ? N : 0) | (any ? 0 : Z) | (active.back() ? 0 : C);
}

// A WHILE leaves its flags as the count of its active elements, which readers in its block compare: each form and
// direction at vector lengths that make its predicate one word, and at one that takes the helper.
TEST_F(A64Flags, EveryReaderSeesTheFlagsOfAWhileWhereverItStands) {
    struct While {
        const char* name;
        u32 insn;
        unsigned esz;
        bool up, is_unsigned, inclusive;
    };
    const While whiles[] = {
        {"whilelo p1.b, x1, x2", 0x25221c21, 0, true, true, false},
        {"whilels p1.s, x1, x2", 0x25a21c31, 2, true, true, true},
        {"whilegt p1.h, x1, x2", 0x25621031, 1, false, false, false},
        {"whilehs p1.d, x1, x2", 0x25e21821, 3, false, true, true},
    };
    const std::vector<Reader> all_readers = readers();
    for (const int vl : {16, 32, 64, 128}) {
        a64_test::translator().vector_length = vl;
        for (const While& w : whiles) {
            const int elements = vl >> w.esz;
            const Setter setter{w.name, w.insn, [&w, elements](u64 a, u64 b, u32) {
                                    return while_flags(a, b, w.up, w.is_unsigned, w.inclusive, elements);
                                }};
            for (int i = 0; i < 12; i++) {
                // Distances from none to all of the elements and past them, either way, from the edge values.
                const u64 a = value(i);
                const u64 distance = u64(i * 5 % (elements + 4)) - 2;
                check_everywhere(all_readers, setter, a, w.up ? a + distance : a - distance, i);
            }
        }
    }
    a64_test::translator().vector_length = 16;
}

// Every condition of WHILE, of 32-bit and of 64-bit operands, each element size, and each from XZR, where the
// unsigned forms that count up leave out their first comparison: from no active element to all and past them, at every
// vector length.
TEST_F(A64Flags, EveryWhileOfEitherWidthAndFromZeroLeavesItsFlagsForEveryReader) {
    struct While {
        std::string name;
        u32 insn;
        unsigned esz;
        bool up, is_unsigned, inclusive, from_zero;
        int bits;
    };
    std::vector<While> whiles;
    // LT, LE, LO, LS count up; GE, GT, HS, HI count down.
    const char* names[2][2][2] = {{{"whilege", "whilegt"}, {"whilehs", "whilehi"}},
                                  {{"whilelt", "whilele"}, {"whilelo", "whilels"}}};
    for (int lt = 0; lt < 2; lt++) {
        for (int u = 0; u < 2; u++) {
            for (int eq = 0; eq < 2; eq++) {
                for (int sf = 0; sf < 2; sf++) {
                    for (const bool from_zero : {false, true}) {
                        const unsigned esz = (lt * 4 + u * 2 + eq + sf + from_zero) % 4;
                        const int rn = from_zero ? 31 : 1;
                        const u32 insn =
                            0x25200000 | esz << 22 | 2 << 16 | sf << 12 | u << 11 | lt << 10 | rn << 5 | eq << 4 | 1;
                        const std::string name = std::string(names[lt][u][eq]) + " p1." + "bhsd"[esz] + ", " +
                                                 (from_zero ? (sf ? "xzr" : "wzr") : (sf ? "x1" : "w1")) + ", " +
                                                 (sf ? "x2" : "w2");
                        whiles.push_back({name, insn, esz, bool(lt), bool(u), eq == lt, from_zero, sf ? 64 : 32});
                    }
                }
            }
        }
    }
    const std::vector<Reader> all_readers = readers();
    for (const int vl : {16, 32, 64, 128, 256}) {
        a64_test::translator().vector_length = vl;
        for (const While& w : whiles) {
            const int elements = vl >> w.esz;
            const Setter setter{w.name.c_str(), w.insn, [&w, elements](u64 a, u64 b, u32) {
                                    return while_flags(w.from_zero ? 0 : a, b, w.up, w.is_unsigned, w.inclusive,
                                                       elements, w.bits);
                                }};
            for (int i = 0; i < 12; i++) {
                const u64 a = w.from_zero ? 0 : value(i);
                // Past the top of a 32-bit form's count as well; its upper bits say nothing.
                const u64 distance = u64(i * 5 % (elements + 4)) - 2;
                u64 b = w.up ? a + distance : a - distance;
                if (w.bits == 32 && i % 3 == 1) {
                    b ^= 0xdead000000000000;
                }
                check_everywhere(all_readers, setter, a, b, i);
            }
        }
    }
    a64_test::translator().vector_length = 16;
}

TEST_F(A64Flags, BlocksOfSettersAndReadersMatchTheInstructionsOneByOne) {
    // Readers write x5 to x8 in turn, so that each one's result is kept; the setters write x0 and read x1 and x2.
    std::vector<u32> pool = {NOP, 0x9e670020 /* fmov d0, x1 */, 0x8b020021 /* add x1, x1, x2 */};
    for (const Setter& setter : setters) {
        pool.push_back(setter.insn);
    }
    for (int rd = 5; rd <= 8; rd++) {
        pool.push_back(MRS_X5_NZCV - 5 + rd);
        pool.push_back(ADC_X5_XZR_XZR - 5 + rd);
        for (int cc = 0; cc < 16; cc++) {
            pool.push_back((CSINC_X5_XZR_XZR - 5 + rd) | cc << 12);
            pool.push_back((CSEL_W5_W1_W2 - 5 + rd) | cc << 12);
            pool.push_back((CSNEG_W5_W1_W2 - 5 + rd) | cc << 12);
        }
    }
    for (int round = 0; round < 400; round++) {
        std::vector<u32> words(2 + random() % 7);
        for (u32& word : words) {
            word = pool[random() % pool.size()];
        }
        ARMCPUState start{};
        start.xregs[1] = value(round % 18);
        start.xregs[2] = value((round * 5 + 1) % 18);
        arm_nzcv_write(&start, u32(random()) & 0xf0000000);
        lane_set<u64>(&start.vfp.zregs[1], 0, double_bits(double(i64(start.xregs[1]))));
        lane_set<u64>(&start.vfp.zregs[2], 0, double_bits(double(i64(start.xregs[2]))));

        *env = start;
        run(words);
        const ARMCPUState whole = *env;
        *env = start;
        for (const u32 word : words) {
            run({word});
        }
        std::string listing;
        for (const u32 word : words) {
            listing += " " + std::to_string(word);
        }
        for (int reg = 0; reg <= 8; reg++) {
            ASSERT_EQ(whole.xregs[reg], env->xregs[reg]) << "x" << reg << " after" << listing;
        }
        ASSERT_EQ(arm_nzcv_read(&whole), arm_nzcv_read(env.get())) << listing;
    }
}

// WHILEs among other setters, readers, a test of a predicate and SVE instructions that leave the flags alone, as one
// block and one by one: the same predicates, registers and flags at each vector length.
TEST_F(A64Flags, BlocksOfWhilesAmongOtherInstructionsMatchTheInstructionsOneByOne) {
    std::vector<u32> pool = {
        NOP,
        0x25221fe2,  // whilelo p2.b, xzr, x2
        0x25221c21,  // whilelo p1.b, x1, x2
        0x25a20421,  // whilelt p1.s, w1, w2
        0x25621832,  // whilehi p2.h, x1, x2
        0x25e20ff1,  // whilels p1.d, wzr, w2
        0x25e21821,  // whilehs p1.d, x1, x2
        0x25621031,  // whilegt p1.h, x1, x2
        0x25620402,  // whilelt p2.h, w0, w2
        0x2550c020,  // ptest p0, p1.b
        0x25208023,  // cntp x3, p0, p1.b
        0x2518e402,  // pfalse p2.b
        0x8b020021,  // add x1, x1, x2
        0xd1000442,  // sub x2, x2, #1
    };
    for (const Setter& setter : setters) {
        pool.push_back(setter.insn);
    }
    for (int rd = 5; rd <= 8; rd++) {
        pool.push_back(MRS_X5_NZCV - 5 + rd);
        pool.push_back(ADC_X5_XZR_XZR - 5 + rd);
        for (int cc = 0; cc < 16; cc++) {
            pool.push_back((CSINC_X5_XZR_XZR - 5 + rd) | cc << 12);
            pool.push_back((CSEL_W5_W1_W2 - 5 + rd) | cc << 12);
        }
    }
    // The WHILEs as often as the rest together.
    const size_t whiles = 9;
    for (const int vl : {16, 32, 64, 128}) {
        a64_test::translator().vector_length = vl;
        for (int round = 0; round < 400; round++) {
            std::vector<u32> words(2 + random() % 7);
            for (u32& word : words) {
                word = random() % 2 ? pool[1 + random() % (whiles - 1)] : pool[random() % pool.size()];
            }
            ARMCPUState start{};
            start.xregs[1] = value(round % 18);
            start.xregs[2] = round % 3 ? start.xregs[1] + random() % (vl + 8) - 4 : value((round * 5 + 1) % 18);
            start.xregs[0] = start.xregs[2] - random() % (vl + 2);
            arm_nzcv_write(&start, u32(random()) & 0xf0000000);
            start.vfp.pregs[0].p[0] = ~u64{0};
            for (int p = 1; p <= 2; p++) {
                start.vfp.pregs[p].p[0] = random();
            }

            *env = start;
            run(words);
            const ARMCPUState whole = *env;
            *env = start;
            for (const u32 word : words) {
                run({word});
            }
            std::string listing = "vl " + std::to_string(vl) + ":";
            for (const u32 word : words) {
                listing += " " + std::to_string(word);
            }
            for (int reg = 0; reg <= 8; reg++) {
                ASSERT_EQ(whole.xregs[reg], env->xregs[reg]) << "x" << reg << " after" << listing;
            }
            for (int p = 1; p <= 2; p++) {
                ASSERT_EQ(0, std::memcmp(&whole.vfp.pregs[p], &env->vfp.pregs[p], sizeof(ARMPredicateReg)))
                    << "p" << p << " after" << listing;
            }
            ASSERT_EQ(arm_nzcv_read(&whole), arm_nzcv_read(env.get())) << listing;
        }
    }
    a64_test::translator().vector_length = 16;
}

TEST_F(A64Flags, AConditionalCompareGivesItsImmediateFlagsOrItsComparisonForEveryImmediateAndCondition) {
    // ccmp or ccmn w1 or x1 with x2 or a constant from 0 to 31, then csinc x5 to x7 on three conditions and b.cond on
    // a fourth. The constant is the one operand that both ways of a comparison with it share.
    constexpr int REGISTER = -1;
    const auto conditional_compare = [](bool sf, bool sub, int constant, int cond, u32 nzcv) {
        const bool imm = constant != REGISTER;
        return u32(sf) << 31 | (sub ? 0x7a400000u : 0x3a400000u) | (imm ? u32(constant) << 16 | 1u << 11 : 2u << 16) |
               u32(cond) << 12 | 1u << 5 | nzcv;
    };
    int round = 0;
    for (const bool sf : {false, true}) {
        for (const bool sub : {false, true}) {
            for (const int constant : {REGISTER, 0, 1, 13, 31}) {
                const bool imm = constant != REGISTER;
                for (u32 nzcv = 0; nzcv < 16; nzcv++) {
                    for (const int cond : {COND_EQ, COND_NE, COND_HI, COND_GE, COND_LT, COND_AL}) {
                        round++;
                        const Prior& prior = priors[round % std::size(priors)];
                        const u64 a = value(round % 18), b = imm ? u64(constant) : value((round * 5 + 2) % 18);
                        const u64 prior_a = value((round * 3) % 18), prior_b = value((round * 11 + 1) % 18);
                        const u32 in = prior.flags(prior_a, prior_b);
                        const int bits = sf ? 64 : 32;
                        const u32 expected = !holds(cond, in) ? nzcv << 28
                                             : sub            ? add_flags(a, ~b, true, bits)
                                                              : add_flags(a, b, false, bits);
                        const int readers[] = {round % 16, (round + 5) % 16, (round + 10) % 16, (round + 13) % 14};
                        *env = ARMCPUState{};
                        env->xregs[1] = a;
                        env->xregs[2] = b;
                        env->xregs[10] = prior_a;
                        env->xregs[11] = prior_b;
                        run({prior.insn, conditional_compare(sf, sub, constant, cond, nzcv),
                             CSINC_X5_XZR_XZR | u32(readers[0]) << 12, (CSINC_X5_XZR_XZR + 1) | u32(readers[1]) << 12,
                             (CSINC_X5_XZR_XZR + 2) | u32(readers[2]) << 12, B_COND_8 | u32(readers[3])});
                        const auto where = [&] {
                            return std::string(sub ? "ccmp " : "ccmn ") + (sf ? "x1" : "w1") + " #" +
                                   std::to_string(nzcv) + " cond " + std::to_string(cond) + " a=" + std::to_string(a) +
                                   " b=" + std::to_string(b) + " in=" + std::to_string(in >> 28);
                        };
                        ASSERT_EQ(arm_nzcv_read(env.get()), expected) << where();
                        for (int i = 0; i < 3; i++) {
                            ASSERT_EQ(env->xregs[5 + i], u64{!holds(readers[i], expected)})
                                << where() << " reader " << readers[i];
                        }
                        const u64 branch = a64_test::PC + 20;
                        ASSERT_EQ(env->pc, branch + (holds(readers[3], expected) ? 8 : 4))
                            << where() << " b.cond " << readers[3];
                    }
                }
            }
        }
    }
}

TEST_F(A64Flags, WhatALaterInstructionOfTheBlockReplacesIsNotWrittenToTheState) {
    // x1 = 3 and x2 = 5; each block's last setter decides the flags, and the state keeps the values that the block
    // found where the last form ignores them.
    struct Case {
        const char* name;
        std::vector<u32> words;
        u32 expected;
        bool keeps_flag_values, keeps_left, keeps_right;
    };
    const Case cases[] = {
        // ccmp x1, x2, #4, ne (its flags worked out one by one), then cmp x1, x1
        {"ccmp then cmp", {0xfa421024, 0xeb01003f}, Z | C, true, false, false},
        // cmp x1, x2, then msr nzcv, x3 (x3 = N | V)
        {"cmp then msr nzcv", {0xeb02003f, 0xd51b4203}, N | V, false, true, true},
        // cmp x1, x2, then tst x1, x2: a logical form reads no right operand
        {"cmp then tst", {0xeb02003f, 0xea02003f}, 0, true, false, true},
        // adcs x0, x1, x2 (the flags one by one), then tst w1, w2, then cmp x2, x1
        {"adcs then tst then cmp", {0xba020020, 0x6a02003f, 0xeb01005f}, C, true, false, false},
        // cmp x1, x2, then cmp x1, #3: the constant is in the form's word, and the right operand is not stored
        {"cmp then cmp with a constant", {0xeb02003f, 0xf1000c3f}, Z | C, true, false, true},
        // cmp w1, #0xfff, lsl #12, then cmn x2, #5
        {"cmp with a constant then cmn with another", {0x717ffc3f, 0xb100145f}, 0, true, false, true},
    };
    for (const Case& c : cases) {
        *env = ARMCPUState{};
        env->xregs[1] = 3;
        env->xregs[2] = 5;
        env->xregs[3] = N | V;
        // Z is clear, so that the conditional comparison compares.
        env->nzcv_form = NZCV_FLAGS;
        env->NF = 0x12345678;
        env->ZF = 0x9abc;
        env->CF = 0;
        env->VF = 0x0badf00d;
        env->nzcv_left = 0x1111;
        env->nzcv_right = 0x2222;
        run(c.words);
        EXPECT_EQ(arm_nzcv_read(env.get()), c.expected) << c.name;
        if (c.keeps_flag_values) {
            EXPECT_EQ(env->NF, 0x12345678u) << c.name;
            EXPECT_EQ(env->ZF, 0x9abcu) << c.name;
            EXPECT_EQ(env->CF, 0u) << c.name;
            EXPECT_EQ(env->VF, 0x0badf00du) << c.name;
        }
        if (c.keeps_left) {
            EXPECT_EQ(env->nzcv_left, 0x1111u) << c.name;
        }
        if (c.keeps_right) {
            EXPECT_EQ(env->nzcv_right, 0x2222u) << c.name;
        }
    }
}

TEST(A64FlagsState, AWriteOfTheFlagsReplacesTheOperandsOfAnOperation) {
    ARMCPUState env{};
    env.nzcv_form = NZCV_SUB64;
    env.nzcv_left = 1;
    env.nzcv_right = 2;
    EXPECT_EQ(arm_nzcv_read(&env), N);
    arm_nzcv_write(&env, Z | C);
    EXPECT_EQ(env.nzcv_form, NZCV_FLAGS);
    EXPECT_EQ(arm_nzcv_read(&env), Z | C);
    // The saved form of PSTATE holds the flags themselves.
    env.nzcv_form = NZCV_LOGIC32;
    env.nzcv_left = 0xffffffff00000000;
    EXPECT_EQ(arm_pstate_read(&env) & PSTATE_NZCV, Z);
}

TEST(A64FlagsState, AFormsConstantIsReadFromItsWordAndTheRightOperandIgnored) {
    struct Case {
        NzcvForm form;
        uint32_t constant;
        u64 left;
        u32 expected;
    };
    const Case cases[] = {
        {NZCV_SUB64_IMM, 0, 0, Z | C},
        {NZCV_SUB64_IMM, 0xffffff, 0xffffff, Z | C},
        {NZCV_SUB64_IMM, 1, 0, N},
        {NZCV_SUB64_IMM, 0x10, 0x8000000000000000, C | V},
        // A 32-bit form reads the low word alone.
        {NZCV_SUB32_IMM, 0xfff000, 0x1234567800fff000, Z | C},
        {NZCV_SUB32_IMM, 1, 0xffffffff80000000, C | V},
        {NZCV_ADD32_IMM, 1, 0x7fffffff, N | V},
        {NZCV_ADD64_IMM, 0xfff, 0xfffffffffffff001, Z | C},
        {NZCV_ADD64_IMM, 0, 0x8000000000000000, N},
    };
    for (const Case& c : cases) {
        ARMCPUState env{};
        env.nzcv_form = nzcv_form_word(c.form, c.constant);
        env.nzcv_left = c.left;
        env.nzcv_right = 0x5555555555555555;
        EXPECT_EQ(arm_nzcv_read(&env), c.expected) << c.form << " " << c.constant << " " << c.left;
        EXPECT_EQ(arm_pstate_read(&env) & PSTATE_NZCV, c.expected);
        arm_nzcv_settle(&env);
        EXPECT_EQ(env.nzcv_form, NZCV_FLAGS);
        EXPECT_EQ(arm_nzcv_read(&env), c.expected);
    }
}

}  // namespace
}  // namespace zova
