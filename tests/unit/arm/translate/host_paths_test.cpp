// Random data-processing words of the AdvSIMD, floating-point and SVE classes, each translated and run once for every
// set of host instructions that the code generator may use: what the words leave in the registers, the flags and the
// saturation and floating-point status cannot depend on how the host computed it.

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(VectorLengths, HostPaths, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
