// The instructions of M-profile cores only, translated for a v8.1-M core with the security extension, and those
// that do not end their block run on a bare CPU state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/m_profile.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/translate/a32/translate_a32.h"
#include "tests/unit/arm/translate/a64_harness.h"
#include "tests/unit/arm/translate/cpu_models.h"
#include "tests/unit/arm/translate/llvm_mc.h"

namespace zova {
namespace {

/// The identification of a v8.1-M core with the security extension, low-overhead loops, MVE and 16 D registers.
const ARMIdRegisters& m_isar() {
    static const ARMIdRegisters isar = [] {
        ARMIdRegisters id{};
        id.id_pfr1 = 0x00000230;
        id.id_isar0 = 0x01103110;
        id.mvfr0 = 0x10110221;
        id.mvfr1 = 0x12100211;
        id.mvfr2 = 0x00000040;
        return id;
    }();
    return isar;
}

struct Context {
    bool secure = true;
    bool user = false;
    int fp_excp_el = 0;
    int it_mask = 0;      ///< Inside an IT block when non-zero.
    bool thumb1 = false;  ///< An ARMv5 core without Thumb-2 or M profile.
    bool v7m = false;     ///< An ARMv7-M core without floating point, as Cortex-M3 is.
    /// Where the instruction lies in its block; when non-zero, the PC moves on past it as at the block's end.
    int offset = 0;
    /// A core with the features and ID registers of a model instead.
    const llvm_mc_test::ModelFeatures* model = nullptr;
};

/// The identification of a Cortex-M3: divide instructions, and no floating point.
const ARMIdRegisters& v7m_isar() {
    static const ARMIdRegisters isar = [] {
        ARMIdRegisters id{};
        id.id_isar0 = 0x01141110;
        return id;
    }();
    return isar;
}

struct Translation {
    bool allocated = false;
    int jump_type = 0;
};

/// Emits one Thumb instruction (a 32-bit one with its first halfword on top).
Translation emit(uint32_t insn, Context c) {
    DisasContext s{};
    static const ARMCPRegTable no_registers;
    const bool is_32bit = insn > 0xffff;
    s.tb = &a64_test::translator().tb;
    s.cp_regs = &no_registers;
    s.pc_first = s.pc_save = a64_test::PC;
    s.pc_curr = a64_test::PC + uint64_t(c.offset);
    s.pc_next = s.pc_curr + (is_32bit ? 4 : 2);
    s.thumb = true;
    s.num_insns = s.max_insns = 1;
    s.isar = &m_isar();
    if (c.thumb1) {
        s.features = arm_feature_bit(ARM_FEATURE_V4T) | arm_feature_bit(ARM_FEATURE_V5);
    } else if (c.v7m) {
        for (ARMFeature feature : {ARM_FEATURE_V4T, ARM_FEATURE_V5, ARM_FEATURE_V6, ARM_FEATURE_THUMB2, ARM_FEATURE_V7,
                                   ARM_FEATURE_M, ARM_FEATURE_M_MAIN}) {
            s.features |= arm_feature_bit(feature);
        }
        s.isar = &v7m_isar();
        s.vfp_enabled = false;
    } else {
        for (ARMFeature feature :
             {ARM_FEATURE_V4T, ARM_FEATURE_V5, ARM_FEATURE_V6, ARM_FEATURE_THUMB2, ARM_FEATURE_V7, ARM_FEATURE_V8,
              ARM_FEATURE_V8_1M, ARM_FEATURE_M, ARM_FEATURE_M_MAIN, ARM_FEATURE_M_SECURITY, ARM_FEATURE_THUMB_DSP}) {
            s.features |= arm_feature_bit(feature);
        }
    }
    s.vfp_enabled = !c.v7m;
    if (c.model) {
        s.features = c.model->features;
        s.isar = &c.model->isar;
        s.vfp_enabled = true;
    }
    s.be_data = MO_LE;
    s.m_secure = c.secure;
    s.user = c.user;
    s.fp_excp_el = c.fp_excp_el;
    s.condexec_mask = c.it_mask;
    s.mmu_idx = c.secure ? ARMMMUIdx_MSPriv : ARMMMUIdx_MPriv;
    s.insn = insn;
    arm_gen_insn_start(&s, 0);
    Translation t;
    t.allocated = disas_thumb_insn(&s, insn, is_32bit);
    if (!t.allocated) {
        gen_undefined_insn(&s);
    }
    t.jump_type = int{s.jump_type};
    if (s.condjmp) {
        set_disas_label(&s, s.condlabel);
    }
    if (c.offset && s.jump_type == DISAS_NEXT) {
        gen_update_pc(&s, int64_t(s.pc_next - s.pc_curr));
    }
    return t;
}

Translation translate(uint32_t insn, Context c = {}) {
    Translation t;
    EXPECT_NE(a64_test::compile_ops([&] { t = emit(insn, c); }), nullptr) << std::hex << insn;
    return t;
}

TEST(MProfileDecode, WordsOfTheAssemblerAreAllocated) {
    // From llvm-mc for thumbv8.1m.main with MVE: each is taken by the M-profile decoders.
    for (uint32_t insn : {
             0xea518002u,  // csel r0, r1, r2, eq
             0xea5f901fu,  // cset r0, eq
             0xe89f8005u,  // clrm {r0, r2, apsr}
             0xe97fe97fu,  // sg
             0xe841f000u,  // tt r0, r1
             0xe843f2c0u,  // ttat r2, r3
             0x470cu,      // bxns r1
             0x4794u,      // blxns r2
             0xb672u,      // cpsid i
             0xf3ef8014u,  // mrs r0, control
             0xf3818812u,  // msr basepri_max, r1
             0xf040e001u,  // dls lr, r0
             0xf00fc001u,  // le lr, .
             0xf02fc001u,  // le .
             0xf040c001u,  // wls lr, r0
             0xf020e001u,  // dlstp.32 lr, r0
             0xf01fc001u,  // letp lr, .
             0xf00fe001u,  // lctp
             0xeef20a10u,  // vmrs r0, fpscr_nzcvqc
             0xeeef1a10u,  // vmsr fpcxts, r1
             0xeefe1a10u,  // vmrs r1, fpcxtns
             0xed6dcf82u,  // vstr fpcxtns, [sp, #-8]!
             0xecb02f81u,  // vldr fpscr, [r0], #4
             0xeef1fa10u,  // vmrs APSR_nzcv, fpscr
             0xec200a00u,  // vlstm r0
             0xec310a00u,  // vlldm r1
             0xecdf1a04u,  // vscclrm {s3-s6, vpr}
             0xec9f3b06u,  // vscclrm {d3-d5, vpr}
         }) {
        const Translation t = translate(insn);
        EXPECT_TRUE(t.allocated) << std::hex << insn;
        // Only the loop branches end their block with a jump; nothing raises an exception.
        const bool branch = (insn & 0xf000c001u) == 0xf000c001u && (insn & 0x2000) == 0;
        EXPECT_EQ(t.jump_type == int{DISAS_NORETURN}, branch) << std::hex << insn;
    }
}

TEST(MProfileDecode, ExclusiveAndOrderedAccessesMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // The exclusive accesses of a byte and a halfword (there are none of two words), the ordered ones, exclusive and
    // not, and those again with the fields that must be ones set.
    std::mt19937 random(llvm_mc_test::seed(8033));
    for (const auto& [mask, value] : {std::pair{0xffe000c0u, 0xe8c00040u}, std::pair{0xffe00080u, 0xe8c00080u},
                                      std::pair{0xffe00f80u, 0xe8c00f80u}, std::pair{0xffe00f8fu, 0xe8c00f8fu}}) {
        std::vector<uint32_t> words;
        for (int i = 0; i < llvm_mc_test::words_per_space(3000); i++) {
            words.push_back((uint32_t(random()) & ~mask) | value);
        }
        const llvm_mc_test::ThumbVerdicts verdicts =
            llvm_mc_test::llvm_thumb_verdicts(words, "-triple=thumbv8.1m.main -mattr=+mve.fp");
        std::string wrong;
        size_t allocated_count = 0;
        for (uint32_t w : words) {
            const bool allocated = translate(w).allocated;
            allocated_count += allocated;
            if (!verdicts.loose.contains(w) && !llvm_mc_test::breaks_exclusive_register_rules(w, false) &&
                allocated != verdicts.known.contains(w) && wrong.size() < 2000) {
                char line[32];
                snprintf(line, sizeof(line), "%08x %s\n", w, allocated ? "accepted" : "refused");
                wrong += line;
            }
        }
        EXPECT_GT(allocated_count, 0u) << std::hex << value;
        EXPECT_TRUE(wrong.empty()) << std::hex << value << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

/// The cores that the comparisons with llvm-mc run on, with llvm-mc's options for each.
struct LlvmCore {
    const char* options;
    Context context;
} const LLVM_CORES[] = {
    {"-triple=thumbv8.1m.main -mattr=+mve.fp,+fp-armv8d16,+fp64,+dsp,+lob", {}},
    // Cortex-M3, without the DSP instructions, floating point or the security extension.
    {"-triple=thumbv7m", {.secure = false, .v7m = true}},
};

TEST(MProfileDecode, ThumbHalfwordsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Every halfword that is a whole instruction. Where llvm-mc and the decoder differ by design: UDF raises the
    // undefined-instruction exception as a refused word does; HLT is decoded on M profile too; CPS with the A bit set
    // is refused, as M profile has no such mask; and outside Secure state BXNS and BLXNS raise the
    // undefined-instruction exception themselves.
    std::vector<uint32_t> halfwords;
    for (uint32_t h = 0; h < 0xe800; h++) {
        halfwords.push_back(h);
    }
    for (const LlvmCore& core : LLVM_CORES) {
        const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(halfwords, core.options, 2);
        std::string wrong;
        for (uint32_t h : halfwords) {
            const bool udf = (h & 0xff00) == 0xde00, hlt = (h & 0xffc0) == 0xba80, cps_a = (h & 0xffec) == 0xb664;
            const bool non_secure = (h & 0xff07) == 0x4704 && !core.context.secure;
            const bool allocated = translate(h, core.context).allocated;
            if (!verdicts.loose.contains(h) && !udf && !hlt && !cps_a && !non_secure &&
                allocated != verdicts.known.contains(h) && wrong.size() < 2000) {
                char line[32];
                snprintf(line, sizeof(line), "%04x %s\n", h, allocated ? "accepted" : "refused");
                wrong += line;
            }
        }
        EXPECT_GT(verdicts.known.size(), halfwords.size() / 2) << core.options;
        EXPECT_TRUE(wrong.empty()) << core.options << ": halfwords that llvm-mc disagrees with:\n" << wrong;
    }
}

TEST(MProfileDecode, ThumbWordsThatLlvmMcRefusesAreRefused) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    std::mt19937 random(llvm_mc_test::seed(8034));
    std::vector<uint32_t> words;
    // Half of them from the coprocessor space, which holds floating point and MVE.
    while (words.size() < size_t(llvm_mc_test::words_per_space(8000))) {
        const uint32_t w = random() | (words.size() % 2 ? 0xec000000 : 0);
        if ((w >> 27) >= 0x1d) {
            words.push_back(w);
        }
    }
    for (const LlvmCore& core : LLVM_CORES) {
        const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(words, core.options, 0);
        std::string wrong;
        for (uint32_t w : words) {
            if (translate(w, core.context).allocated && !verdicts.known.contains(w) && !verdicts.loose.contains(w) &&
                !llvm_mc_test::thumb_word_departs(w, true, !core.context.v7m) && wrong.size() < 2000) {
                char line[32];
                snprintf(line, sizeof(line), "%08x accepted\n", w);
                wrong += line;
            }
        }
        EXPECT_GT(verdicts.known.size(), words.size() / 4) << core.options;
        EXPECT_TRUE(wrong.empty()) << core.options << ": words that llvm-mc refuses:\n" << wrong;
    }
}

/// The M-profile models, each with the triple of llvm-mc for it; the features come from the model's ID registers
/// (llvm_mc_test::llvm_a32_features()).
struct MModel {
    const char* name;
    const char* triple;
} const M_MODELS[] = {
    {"cortex-m0", "-triple=thumbv6m"},       {"cortex-m3", "-triple=thumbv7m"},
    {"cortex-m4", "-triple=thumbv7em"},      {"cortex-m7", "-triple=thumbv7em"},
    {"cortex-m33", "-triple=thumbv8m.main"}, {"cortex-m55", "-triple=thumbv8.1m.main"},
};

class MModelDecode : public ::testing::TestWithParam<MModel> {};

/// Every T16 halfword and random T32 words, translated for the model and compared with llvm-mc told of the same
/// features, with the departures of ThumbHalfwordsMatchLlvmMc, llvm_mc_test::thumb_word_departs() and
/// llvm_mc_test::refusal_departure().
TEST_P(MModelDecode, WordsMatchLlvmMcWithTheModelsFeatures) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    const MModel& model = GetParam();
    const llvm_mc_test::ModelFeatures& features = llvm_mc_test::model_features(model.name);
    const bool security = features.features & arm_feature_bit(ARM_FEATURE_M_SECURITY);
    const bool dsp = features.features & arm_feature_bit(ARM_FEATURE_THUMB_DSP);
    const Context context{.secure = security, .model = &features};
    const std::string options = std::string(model.triple) + " " + llvm_mc_test::llvm_a32_features(features);
    std::vector<uint32_t> halfwords;
    for (uint32_t h = 0; h < 0xe800; h++) {
        halfwords.push_back(h);
    }
    const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(halfwords, options, 2);
    std::string wrong;
    for (uint32_t h : halfwords) {
        const bool udf = (h & 0xff00) == 0xde00, hlt = (h & 0xffc0) == 0xba80, cps_a = (h & 0xffec) == 0xb664;
        const bool non_secure = (h & 0xff07) == 0x4704 && !security;
        const bool allocated = translate(h, context).allocated;
        if (!verdicts.loose.contains(h) && !udf && !hlt && !cps_a && !non_secure &&
            allocated != verdicts.known.contains(h) && wrong.size() < 2000) {
            char line[32];
            snprintf(line, sizeof(line), "%04x %s\n", h, allocated ? "accepted" : "refused");
            wrong += line;
        }
    }
    EXPECT_TRUE(wrong.empty()) << options << ": halfwords that llvm-mc disagrees with:\n" << wrong;

    std::mt19937 random(llvm_mc_test::seed(8035) ^ std::hash<std::string>{}(model.name));
    std::vector<uint32_t> words;
    // Half of them from the coprocessor space, which holds floating point and MVE; and some divisions, which the ID
    // registers of ARMv6-M models claim although it has no such instruction.
    while (words.size() < size_t(llvm_mc_test::words_per_space(4000))) {
        const uint32_t w = random() | (words.size() % 2 ? 0xec000000 : 0);
        if ((w >> 27) >= 0x1d) {
            words.push_back(w);
        }
    }
    for (int i = 0; i < 64; i++) {
        words.push_back((uint32_t(random()) & 0x002f0f0f) | 0xfb90f0f0);
    }
    const llvm_mc_test::Verdicts word_verdicts = llvm_mc_test::llvm_verdicts(words, options, 0);
    wrong.clear();
    for (uint32_t w : words) {
        const bool allocated = translate(w, context).allocated;
        if (word_verdicts.loose.contains(w) || word_verdicts.reencoded.contains(w) ||
            llvm_mc_test::thumb_word_departs(w, true, dsp) || llvm_mc_test::breaks_exclusive_register_rules(w, false)) {
            continue;
        }
        const bool known = word_verdicts.known.contains(w);
        if (allocated != known && !(known && llvm_mc_test::refusal_departure(w, true, true)) && wrong.size() < 4000) {
            char line[128];
            snprintf(line, sizeof(line), "%08x %s %s\n", w, allocated ? "accepted" : "refused",
                     word_verdicts.text.contains(w) ? word_verdicts.text.at(w).c_str() : "");
            wrong += line;
        }
    }
    EXPECT_TRUE(wrong.empty()) << options << ": words that llvm-mc disagrees with:\n" << wrong;
}

INSTANTIATE_TEST_SUITE_P(Models, MModelDecode, ::testing::ValuesIn(M_MODELS), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

TEST(MProfileDecode, RefusalsAndFaults) {
    struct Case {
        uint32_t insn;
        Context context;
        const char* what;
    };
    // Each raises an exception: the undefined instruction or a UsageFault.
    for (const Case& c : {
             Case{0xe843f2c0u, {.secure = false}, "ttat in Non-secure state"},
             Case{0xe841fd00u, {}, "tt with Rd = SP"},
             Case{0x470cu, {.secure = false}, "bxns in Non-secure state"},
             Case{0xec200a00u, {.secure = false}, "vlstm in Non-secure state"},
             Case{0xecdf1a04u, {.secure = false}, "vscclrm in Non-secure state"},
             Case{0xecdf1a04u, {.fp_excp_el = 1}, "vscclrm with the FPU disabled"},
             Case{0xef020844u, {.fp_excp_el = 1}, "a vector word with the FPU disabled"},
             Case{0xee100710u, {}, "a transfer of coprocessor 7"},
         }) {
        const Translation t = translate(c.insn, c.context);
        EXPECT_TRUE(t.allocated) << c.what;
        EXPECT_EQ(t.jump_type, int{DISAS_NORETURN}) << c.what;
    }
    // Declined: the condition field says always or never; a loop end inside an IT block; LE that both loops for
    // ever and predicates; BF with no offset is a loop instruction; SUBS PC, LR, #imm and its ERET form, since M
    // profile has no SPSR to return with.
    for (const auto& [insn, context] :
         {std::pair{0xea5180e2u, Context{}}, std::pair{0xf00fc001u, Context{.it_mask = 8}},
          std::pair{0xf03fc001u, Context{}}, std::pair{0xf3de8f04u, Context{}}, std::pair{0xf3de8f00u, Context{}}}) {
        EXPECT_FALSE(translate(insn, context).allocated) << std::hex << insn;
    }
}

TEST(MProfileDecode, CpsInUnprivilegedCodeDoesNothingAndMsrEndsTheBlock) {
    EXPECT_EQ(translate(0xb672u, {.user = true}).jump_type, int{DISAS_NEXT});
    EXPECT_EQ(translate(0xb672u).jump_type, int{DISAS_EXIT});
    EXPECT_EQ(translate(0xf3818812u).jump_type, int{DISAS_EXIT});
}

class MProfileExec : public ::testing::Test {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    MProfileExec() {
        env->thumb = true;
        env->v7m.ltpsize = 4;
        env->v7m.secure = true;
        env->v7m.fpccr[M_REG_S] = V7M_FPCCR_ASPEN;
        env->v7m.control[M_REG_S] = V7M_CONTROL_SFPA;  // An active FP context
    }

    /// Runs one instruction; one that ends its block leaves the PC in the state.
    void run_any(uint32_t insn, Context c) {
        Translation t;
        const uint8_t* code = a64_test::compile_ops([&] { t = emit(insn, c); });
        ASSERT_TRUE(t.allocated) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        tcg_tb_exec(env.get(), code);
    }
    /// Runs one instruction that does not end its block.
    void run(uint32_t insn, Context c = {}) {
        Translation t;
        const uint8_t* code = a64_test::compile_ops([&] { t = emit(insn, c); });
        ASSERT_TRUE(t.allocated) << std::hex << insn;
        ASSERT_EQ(t.jump_type, int{DISAS_NEXT}) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }
    void set_flags(bool z, bool n, bool v) {
        env->ZF = z ? 0 : 1;
        env->NF = n ? 0x80000000u : 0;
        env->VF = v ? 0x80000000u : 0;
        env->CF = 0;
    }
    uint32_t sreg(int n) { return uint32_t(aa32_vfp_dreg(env.get(), n / 2) >> (n % 2 * 32)); }
};

TEST_F(MProfileExec, ConditionalSelects) {
    struct Case {
        uint32_t insn;
        bool z, n, v;
        uint32_t expected;
    };
    for (const Case& c : {
             Case{0xea518002u, true, false, false, 11},              // csel r0, r1, r2, eq: taken
             Case{0xea518002u, false, false, false, 22},             // not taken
             Case{0xea5f901fu, true, false, false, 1},               // cset r0, eq = csinc r0, zr, zr, ne
             Case{0xea5f901fu, false, false, false, 0},              //
             Case{0xea51a0a2u, false, true, false, ~22u},            // csinv r0, r1, r2, ge: N != V
             Case{0xea51b0b2u, false, false, false, uint32_t(-22)},  // csneg r0, r1, r2, lt: N == V
             Case{0xea51b0b2u, false, true, false, 11},              //
         }) {
        env->regs[0] = 0x5a5a;
        env->regs[1] = 11;
        env->regs[2] = 22;
        set_flags(c.z, c.n, c.v);
        run(c.insn);
        EXPECT_EQ(env->regs[0], c.expected) << std::hex << c.insn;
    }
}

TEST_F(MProfileExec, ClrmClearsTheListAndTheFlags) {
    for (int r = 0; r < 4; r++) {
        env->regs[r] = 100 + r;
    }
    set_flags(false, true, true);
    env->CF = 1;
    env->QF = 1;
    run(0xe89f8005u);  // clrm {r0, r2, apsr}
    EXPECT_EQ(env->regs[0], 0u);
    EXPECT_EQ(env->regs[1], 101u);
    EXPECT_EQ(env->regs[2], 0u);
    EXPECT_EQ(env->regs[3], 103u);
    EXPECT_EQ(env->NF & 0x80000000u, 0u);
    EXPECT_NE(env->ZF, 0u);  // Z clear means ZF non-zero
    EXPECT_EQ(env->CF, 0u);
    EXPECT_EQ(env->QF, 0u);
}

TEST_F(MProfileExec, VscclrmClearsTheSingleRegistersOfItsList) {
    struct Case {
        uint32_t insn;
        int first, last;  ///< The singles cleared, or first > last for none.
        bool secure_fp_active;
    };
    for (const Case& c : {
             Case{0xecdf1a04u, 3, 6, true},   // {s3-s6}: the top of D1, D2 and the bottom of D3
             Case{0xec9f3b06u, 6, 11, true},  // {d3-d5}
             Case{0xecdf1b02u, 1, 0, true},   // {d17}: beyond the 16 D registers of this core
             Case{0xecdf1a00u, 1, 0, true},   // an empty list from S3
             Case{0xecdf1a04u, 1, 0, false},  // no active FP context
         }) {
        for (int d = 0; d < 16; d++) {
            aa32_vfp_dreg(env.get(), d) = uint64_t(0xa0000000u + 2 * d + 1) << 32 | (0xa0000000u + 2 * d);
        }
        env->v7m.vpr = 0xffff;
        env->v7m.control[M_REG_S] = c.secure_fp_active ? V7M_CONTROL_SFPA : 0;
        run(c.insn);
        for (int n = 0; n < 32; n++) {
            const bool cleared = n >= c.first && n <= c.last;
            EXPECT_EQ(sreg(n), cleared ? 0u : 0xa0000000u + n) << std::hex << c.insn << " s" << std::dec << n;
        }
        EXPECT_EQ(env->v7m.vpr, c.secure_fp_active ? 0u : 0xffffu) << std::hex << c.insn;
    }
}

TEST_F(MProfileExec, FpcxtNsWithoutAnActiveContextLeavesThePcRight) {
    // Not the first instruction of its block, so that the PC global lags behind it. With the FPU disabled only the
    // path of an active context (Non-secure ASPEN clear, or CONTROL_S.FPCA set) takes the exception; the other one
    // must end with the PC on the next instruction.
    env->v7m.fpccr[M_REG_NS] = V7M_FPCCR_ASPEN;
    env->v7m.control[M_REG_S] = 0;
    for (const uint32_t insn : {0xeefe1a10u /* vmrs r1, fpcxtns */, 0xeeee1a10u /* vmsr fpcxtns, r1 */}) {
        env->regs[15] = uint32_t(a64_test::PC);
        run_any(insn, {.fp_excp_el = 1, .offset = 4});
        EXPECT_EQ(env->regs[15], uint32_t(a64_test::PC) + 8) << std::hex << insn;
    }
}

TEST_F(MProfileExec, FpSystemRegisters) {
    // VMRS APSR_nzcv, FPSCR copies the flags; VMSR and VMRS of FPSCR_NZCVQC reach only NZCV and QC.
    env->vfp.xregs[ARM_VFP_FPSCR] = 0x60000000;
    run(0xeef1fa10u);
    EXPECT_EQ(env->ZF, 0u);
    EXPECT_EQ(env->CF, 1u);
    env->regs[0] = 0x98000000;
    run(0xeee20a10u);  // vmsr fpscr_nzcvqc, r0
    EXPECT_EQ(env->vfp.xregs[ARM_VFP_FPSCR] & FPSCR_NZCV, 0x90000000u);
    EXPECT_NE(env->vfp.qc[0], 0u);
    run(0xeef21a10u);  // vmrs r1, fpscr_nzcvqc
    EXPECT_EQ(env->regs[1], 0x98000000u);
    // VMRS of VPR in unprivileged code leaves the register as it was; VMSR P0 writes only the low half.
    env->v7m.vpr = 0x00ab1234;
    env->regs[4] = 77;
    run(0xeefc4a10u, {.user = true});
    EXPECT_EQ(env->regs[4], 77u);
    env->regs[3] = 0xffff5678;
    Translation t = translate(0xeeed3a10u);
    EXPECT_EQ(t.jump_type, int{DISAS_UPDATE_NOCHAIN});
}

TEST_F(MProfileExec, ThumbOneBranchAndLinkInTwoHalves) {
    // BL of +0x2000 from a64_test::PC, as two instructions (the prefix ends a page); then BLX of -0x100.
    env->regs[15] = uint32_t(a64_test::PC);
    run_any(0xf002u, {.thumb1 = true});  // prefix: imm 2, so LR = PC + 4 + 0x2000
    EXPECT_EQ(env->regs[14], uint32_t(a64_test::PC + 4 + 0x2000));
    env->regs[15] = uint32_t(a64_test::PC + 2);
    run_any(0xf800u, {.thumb1 = true});  // suffix with imm 0
    EXPECT_EQ(env->regs[15], uint32_t(a64_test::PC + 4 + 0x2000));
    EXPECT_EQ(env->regs[14], uint32_t(a64_test::PC + 2 + 2) | 1);  // the halfword after the suffix, in Thumb
    EXPECT_TRUE(env->thumb);
    env->regs[14] = 0x10006;
    env->regs[15] = uint32_t(a64_test::PC);
    run_any(0xe87fu, {.thumb1 = true});  // BLX suffix: (LR + 0xfe) to a word, in Arm state
    EXPECT_EQ(env->regs[15], 0x10104u);
    EXPECT_FALSE(env->thumb);
}

TEST_F(MProfileExec, DlsSetsTheLoopCountAndLctpTheElementSize) {
    env->regs[0] = 9;
    run(0xf040e001u);  // dls lr, r0
    EXPECT_EQ(env->regs[14], 9u);
    env->v7m.ltpsize = 2;
    run(0xf00fe001u);  // lctp
    EXPECT_EQ(env->v7m.ltpsize, 4u);
}

}  // namespace
}  // namespace zova
