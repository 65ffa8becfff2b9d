// Random data-processing words of the AdvSIMD, floating-point and SVE classes, run on each of the ways that the
// translator and the code generator have for them: once for every set of host instructions that the code generator
// may use, and in blocks of several words as well as each alone, which the optimizations across instructions (values
// kept in host registers, runs of doubles, flags) see differently. What the words leave in the registers, the flags
// and the saturation and floating-point status cannot depend on the way.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "jit/exec/tb_table.h"
#include "jit/tcg/lanes.h"
#include "jit/tcg/x86_64/host_features.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

/// The probed features, then with the optional vector instructions taken away a group at a time.
std::vector<std::pair<const char*, HostFeatures>> feature_levels() {
    const HostFeatures probed = host_features_probe();
    HostFeatures no_avx512 = probed;
    no_avx512.avx512vl = no_avx512.avx512bw = no_avx512.avx512dq = no_avx512.avx512vbmi2 = false;
    HostFeatures no_avx2 = no_avx512;
    no_avx2.avx2 = false;
    HostFeatures no_vectors = no_avx2;
    no_vectors.avx1 = no_vectors.fma = no_vectors.aes = no_vectors.pclmul = no_vectors.sha = false;
    return {{"probed", probed}, {"no avx512", no_avx512}, {"no avx2", no_avx2}, {"no host vectors", no_vectors}};
}

/// What a word may change: the vector, predicate and general registers, the flags and the status.
struct Outcome {
    std::vector<uint8_t> vectors, predicates;
    std::vector<uint64_t> general;
    uint32_t nzcv, fpsr;

    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const ARMCPUState& env) {
    Outcome o;
    const auto* z = reinterpret_cast<const uint8_t*>(env.vfp.zregs);
    o.vectors.assign(z, z + sizeof(env.vfp.zregs));
    const auto* p = reinterpret_cast<const uint8_t*>(env.vfp.pregs);
    o.predicates.assign(p, p + sizeof(env.vfp.pregs));
    for (size_t n = 0; n < ARMXRegisters::COUNT; n++) {
        o.general.push_back(env.xregs[n]);
    }
    o.nzcv = arm_nzcv_read(&env);
    o.fpsr = vfp_read_fpsr(&env);
    return o;
}

/// Where the differences between two outcomes begin, for the message.
std::string first_difference(const Outcome& a, const Outcome& b) {
    for (size_t i = 0; i < a.vectors.size(); i++) {
        if (a.vectors[i] != b.vectors[i]) {
            return "z" + std::to_string(i / sizeof(ARMVectorReg)) + " byte " + std::to_string(i % sizeof(ARMVectorReg));
        }
    }
    for (size_t i = 0; i < a.predicates.size(); i++) {
        if (a.predicates[i] != b.predicates[i]) {
            return "p" + std::to_string(i / sizeof(ARMPredicateReg)) + " byte " +
                   std::to_string(i % sizeof(ARMPredicateReg));
        }
    }
    for (size_t i = 0; i < a.general.size(); i++) {
        if (a.general[i] != b.general[i]) {
            return "x" + std::to_string(i);
        }
    }
    return a.nzcv != b.nzcv ? "NZCV" : "FPSR";
}

class HostPaths : public ::testing::TestWithParam<int> {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{777};

    /// Registers of random bits, with the edges of the integer and floating-point formats among their lanes.
    void randomize() {
        static constexpr uint64_t edges[] = {0,
                                             ~uint64_t{0},
                                             0x8000000000000000,
                                             0x7fffffffffffffff,
                                             0x7ff0000000000000,
                                             0x7ff8000000000001,
                                             0x7ff4000000000000,
                                             0x000fffffffffffff,
                                             0x7f8000007fc00001,
                                             0x0000000100800000,
                                             0x3ff0000000000000,
                                             0x7c00fc007e007d00};
        for (auto& reg : env->vfp.zregs) {
            for (int i = 0; i < 32; i++) {
                const uint64_t r = random();
                lane_set<uint64_t>(&reg, i, r % 4 == 0 ? edges[(r >> 8) % std::size(edges)] : random());
            }
        }
        for (auto& reg : env->vfp.pregs) {
            for (auto& word : reg.p) {
                word = random() & random();
            }
        }
        for (size_t n = 0; n < ARMXRegisters::COUNT; n++) {
            env->xregs[n] = random();
        }
        arm_nzcv_write(env.get(), uint32_t(random()) & 0xf0000000);
    }
};

TEST_P(HostPaths, EveryHostFeatureSetLeavesTheSameState) {
    auto& t = a64_test::translator();
    const int saved_length = t.vector_length;
    const HostFeatures saved = host_features;
    t.vector_length = GetParam();
    const auto levels = feature_levels();
    // (mask, value) of the classes: AdvSIMD and floating point; SVE's data processing.
    constexpr std::pair<uint32_t, uint32_t> classes[] = {{0x07u << 25, 0x07u << 25}, {0x4fu << 25, 0x02u << 25}};
    int run = 0;
    for (int n = 0; n < 40000; n++) {
        const auto [mask, value] = classes[n % 2];
        const uint32_t insn = (uint32_t(random()) & ~mask) | value;
        if (n % 2 == 1 && t.vector_length == 16) {
            continue;
        }
        randomize();
        const ARMCPUState before = *env;
        std::vector<Outcome> outcomes;
        for (const auto& [name, features] : levels) {
            host_features = features;
            *env = before;
            t.fp_host_modes = arm_fp_host_modes(env.get());
            const uint8_t* code = nullptr;
            if (!t.translate(insn, &code, true) || !code || t.last_jump_type != 0) {
                break;
            }
            ASSERT_EQ(tcg_tb_exec(env.get(), code), 0u) << std::hex << insn << " with " << name;
            outcomes.push_back(outcome_of(*env));
        }
        for (size_t i = 1; i < outcomes.size(); i++) {
            ASSERT_TRUE(outcomes[i] == outcomes[0])
                << std::hex << insn << ": " << levels[i].first << " differs from " << levels[0].first << " in "
                << first_difference(outcomes[i], outcomes[0]) << " at a vector length of " << std::dec
                << t.vector_length;
        }
        run += !outcomes.empty();
    }
    host_features = saved;
    t.vector_length = saved_length;
    EXPECT_GT(run, 2000);
}

/// Words of the classes whose register fields name v0 to v3 (and x0 to x3), so that the words of a block read what
/// the words before them wrote; and whether a word runs alone to its end, so that it may stand in a block.
uint32_t near_word(std::mt19937_64& random, int vector_length) {
    constexpr std::pair<uint32_t, uint32_t> classes[] = {{0x07u << 25, 0x07u << 25}, {0x4fu << 25, 0x02u << 25}};
    const auto [mask, value] = classes[vector_length > 16 ? random() % 2 : 0];
    constexpr uint32_t far_registers = 0x1cu | 0x1cu << 5 | 0x1cu << 16;
    return (uint32_t(random()) & ~mask & ~far_registers) | value;
}

TEST_P(HostPaths, WordsInABlockLeaveWhatTheyLeaveOneAtATime) {
    auto& t = a64_test::translator();
    const int saved_length = t.vector_length;
    t.vector_length = GetParam();
    int blocks = 0;
    for (int n = 0; n < 3000; n++) {
        // Words that translate alone, to their end.
        std::vector<uint32_t> words;
        const int count = 2 + int(random() % 7);
        for (int tries = 0; int(words.size()) < count && tries < 200; tries++) {
            const uint32_t insn = near_word(random, t.vector_length);
            const uint8_t* code = nullptr;
            if (t.translate(insn, &code, true) && code && t.last_jump_type == 0) {
                words.push_back(insn);
            }
        }
        randomize();
        const ARMCPUState before = *env;
        t.fp_host_modes = arm_fp_host_modes(env.get());
        for (const uint32_t insn : words) {
            const uint8_t* code = nullptr;
            ASSERT_TRUE(t.translate(insn, &code, true) && code);
            ASSERT_EQ(tcg_tb_exec(env.get(), code), 0u) << std::hex << insn;
        }
        const Outcome alone = outcome_of(*env);

        // The same words as one block, which may leave it by a side exit and go on from there as the engine would.
        *env = before;
        int steps = 0;
        a64_test::run_words(env.get(), words, &steps);
        ASSERT_FALSE(HasFatalFailure());
        const Outcome together = outcome_of(*env);
        std::string listing;
        for (const uint32_t insn : words) {
            char text[12];
            std::snprintf(text, sizeof(text), " %08x", insn);
            listing += text;
        }
        ASSERT_TRUE(together == alone) << "the block" << listing << " differs from its words alone in "
                                       << first_difference(together, alone) << " at a vector length of "
                                       << t.vector_length;
        blocks += words.size() >= 2;
    }
    t.vector_length = saved_length;
    EXPECT_GT(blocks, 2000);
}

INSTANTIATE_TEST_SUITE_P(VectorLengths, HostPaths, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
