// The A32 decoder against the cross binutils: random instruction words are translated and compiled to host code one
// at a time, which must not abort, and a word that the disassembler does not know must be refused. Also VFP short
// vectors, run on a bare CPU state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "arm/cpu/fpscr.h"
#include "arm/cpu/syndrome.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/translate/a32/translate_a32.h"
#include "jit/tcg/dump.h"
#include "tests/unit/arm/translate/a64_harness.h"
#include "tests/unit/arm/translate/cpu_models.h"
#include "tests/unit/arm/translate/llvm_mc.h"

namespace zova {
namespace {

constexpr char OBJDUMP[] = "arm-linux-gnueabihf-objdump";

/// Translates one A32 word at PL1 on an ARMv8 CPU with LPAE, and compiles it. Returns whether it was allocated.
/// With `thumb`, `insn` is a Thumb instruction: a halfword, or two with the first on top. With `xscale`, the CPU is
/// an XScale one with iwMMXt, whose coprocessors 0 and 1 may be used; with `armv86`, one with the Neon additions
/// up to ARMv8.6. With `model`, the CPU has that model's features and ID registers instead.
bool translate_a32_once(uint32_t insn, bool thumb, int* size_out, bool xscale = false, bool armv86 = false,
                        const llvm_mc_test::ModelFeatures* model = nullptr) {
    a64_test::translator();
    TCGContext* ctx = tcg_ctx;
    void* space = tcg_tb_alloc(ctx);
    if (!space) {
        tcg_region_reset_all();
        space = tcg_tb_alloc(ctx);
    }
    auto* block =
        new (space) TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(ctx->code_gen_ptr))};
    block->cflags = CF_PARALLEL;
    tcg_func_start(ctx);
    // Integer division, VFPv4 with 32 D registers, Neon and the ARMv8 additions to both, and the cryptographic ones.
    static const ARMIdRegisters isar = [] {
        ARMIdRegisters id{};
        id.id_isar0 = 0x02101110;
        id.mvfr0 = 0x10110222;
        id.mvfr1 = 0x12111111;
        id.mvfr2 = 0x00000043;
        id.id_isar5 = 0x00011121;
        return id;
    }();
    // With those up to ARMv8.6 too: rounding doubling multiply-adds, half-precision arithmetic, complex numbers, the
    // JavaScript conversion, the dot products, the widening multiply-adds of halves, BFloat16, the 8-bit matrix
    // multiplies and the speculation barrier.
    static const ARMIdRegisters isar_v86 = [] {
        ARMIdRegisters id = isar;
        id.mvfr1 = 0x13211111;
        id.id_isar5 = 0x11011121;
        id.id_isar6 = 0x01101111;
        return id;
    }();
    // One register, which MRC p15, 0, rt, c0, c0, 5 reads.
    static const ARMCPRegTable* const cp_regs = [] {
        auto* table = new ARMCPRegTable;
        ARMCPRegInfo mpidr{};
        mpidr.type = ARM_CP_CONST;
        mpidr.access = PL1_R;
        mpidr.resetvalue = 0x80000000;
        table->insert(cp_reg_key_aa32(15, false, false, 0, 0, 0, 5), mpidr, "MPIDR");
        return table;
    }();
    DisasContext s{};
    s.tb = block;
    s.cp_regs = cp_regs;
    s.pc_first = s.pc_curr = s.pc_save = a64_test::PC;
    const bool thumb32 = thumb && insn > 0xffff;
    s.pc_next = a64_test::PC + (thumb && !thumb32 ? 2 : 4);
    s.thumb = thumb;
    s.num_insns = s.max_insns = 1;
    s.isar = armv86 ? &isar_v86 : &isar;
    for (ARMFeature feature :
         {ARM_FEATURE_V4T, ARM_FEATURE_V5, ARM_FEATURE_V6, ARM_FEATURE_V6K, ARM_FEATURE_THUMB2, ARM_FEATURE_THUMB_DSP,
          ARM_FEATURE_V7, ARM_FEATURE_V8, ARM_FEATURE_LPAE, ARM_FEATURE_EL2, ARM_FEATURE_NEON, ARM_FEATURE_MVFR}) {
        s.features |= arm_feature_bit(feature);
    }
    if (xscale) {
        s.features |= arm_feature_bit(ARM_FEATURE_XSCALE) | arm_feature_bit(ARM_FEATURE_IWMMXT);
        s.c15_cpar = 3;
    }
    if (model) {
        s.features = model->features;
        s.isar = &model->isar;
    }
    s.current_el = 1;
    s.vfp_enabled = true;
    s.mmu_idx = ARMMMUIdx_E10_1;
    s.be_data = MO_LE;
    s.insn = insn;
    arm_gen_insn_start(&s, 0);
    const int cond = thumb ? int{COND_AL} : int(insn >> 28);
    if (cond != COND_AL && cond != COND_NV) {
        arm_gen_condlabel(&s);
        arm_gen_cond_branch(cond ^ 1, s.condlabel.label);
    }
    // The XScale coprocessor dispatch raises its own exception, so its decoder is asked directly.
    const bool iwmmxt_space = xscale && (insn & 0x0c000e00) == 0x0c000000 && (insn >> 28) != COND_NV;
    const bool allocated = thumb          ? disas_thumb_insn(&s, insn, thumb32)
                           : iwmmxt_space ? disas_iwmmxt_insn(&s, insn)
                                          : disas_arm_insn(&s, insn);
    if (!allocated) {
        gen_undefined_insn(&s);
    }
    if (s.condjmp && s.jump_type == DISAS_NEXT) {
        set_disas_label(&s, s.condlabel);
        s.condjmp = false;
    }
    arm_translator_ops.tb_stop(&s, nullptr);
    const int size = tcg_gen_code(ctx, block, a64_test::PC);
    *size_out = size;
    EXPECT_TRUE(size > 0 || size == TCG_BUFFER_FULL) << std::hex << insn;
    if (size > 0) {
        uint8_t* end = static_cast<uint8_t*>(tcg_splitwx_to_rw(block->host_code)) + size;
        ctx->code_gen_ptr = end + (-reinterpret_cast<uintptr_t>(end) & 63);
    }
    return allocated;
}

bool translate_a32(uint32_t insn, bool thumb = false, bool xscale = false, bool armv86 = false,
                   const llvm_mc_test::ModelFeatures* model = nullptr) {
    int size;
    bool allocated = translate_a32_once(insn, thumb, &size, xscale, armv86, model);
    if (size == TCG_BUFFER_FULL) {
        tcg_region_reset_all();
        allocated = translate_a32_once(insn, thumb, &size, xscale, armv86, model);
    }
    return allocated;
}

/// What the disassembler makes of each word: the text, or "" for a word that it does not know.
/// With `thumb`, the words are halfwords of Thumb code.
std::map<uint32_t, std::string> disassemble(const std::vector<uint32_t>& words, bool thumb = false) {
    char path[] = "/tmp/zova-a32-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    for (uint32_t w : words) {
        if (thumb && w > 0xffff) {
            const uint16_t halves[] = {uint16_t(w >> 16), uint16_t(w)};
            EXPECT_EQ(write(fd, halves, 4), 4);
        } else {
            EXPECT_EQ(write(fd, &w, thumb ? 2 : 4), thumb ? 2 : 4);
        }
    }
    close(fd);
    std::map<uint32_t, std::string> result;
    const std::string command =
        std::string(OBJDUMP) + " -D -b binary -m arm " + (thumb ? "-M force-thumb " : "") + path;
    FILE* pipe = popen(command.c_str(), "r");
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        unsigned offset, word;
        int consumed = 0;
        unsigned second;
        if (thumb && sscanf(line, " %x:\t%4x %4x \t%n", &offset, &word, &second, &consumed) == 3 && consumed) {
            word = word << 16 | second;
        } else if (sscanf(line, thumb ? " %x:\t%4x \t%n" : " %x:\t%8x \t%n", &offset, &word, &consumed) != 2 ||
                   consumed == 0) {
            continue;
        }
        const std::string text = line + consumed;
        const bool unknown = text.starts_with(".inst") || text.starts_with("udf") ||
                             text.find("undefined") != text.npos || text.find("UNDEFINED") != text.npos;
        result[word] = unknown ? "" : text;
    }
    if (pipe) {
        pclose(pipe);
    }
    unlink(path);
    return result;
}

/// The third word of the instruction's insn_start: what a data abort in it reports, shifted down.
uint64_t recorded_syndrome() {
    // The dump shows the start of an instruction as "----" and its three words in hexadecimal.
    const std::string ops = a64_test::last_ops_text();
    const size_t at = ops.find(" ---- ");
    EXPECT_NE(at, ops.npos) << ops;
    uint64_t words[3] = {};
    sscanf(ops.c_str() + at, " ---- %lx %lx %lx", &words[0], &words[1], &words[2]);
    return words[2];
}

TEST(A32Decode, SingleLoadsAndStoresRecordTheSyndromeThatEl2Sees) {
    // (word, Thumb, the transfer register, size, sign, acquire-release, 16 bits); a null size: no syndrome.
    struct Case {
        const char* what;
        uint32_t insn;
        bool thumb;
        unsigned rt;
        int size;
        bool sign, acquire_release, short_insn;
    };
    const Case cases[] = {
        {"ldr r1, [r2, #4]", 0xe5921004, false, 1, MO_32, false, false, false},
        {"strb r3, [r2, -r4]", 0xe7423004, false, 3, MO_8, false, false, false},
        {"ldrsh r5, [r6, #2]", 0xe1d650f2, false, 5, MO_16, true, false, false},
        {"ldr r1, [r2], #4 writes back", 0xe4921004, false, 0, -1, false, false, false},
        {"ldr r1, [r2, #4]! writes back", 0xe5b21004, false, 0, -1, false, false, false},
        {"ldr pc, [r2, #4]", 0xe592f004, false, 0, -1, false, false, false},
        {"lda r7, [r2]", 0xe1927c9f, false, 7, MO_32, false, true, false},
        {"ldr r1, [r2, #4] of 16 bits", 0x6851, true, 1, MO_32, false, false, true},
        {"ldrh.w r3, [r4, #6]", 0xf8b43006, true, 3, MO_16, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(translate_a32(c.insn, c.thumb));
        const uint64_t expected =
            c.size < 0 ? 0
                       : uint64_t{SYN_EC.with(syn_data_abort_template(unsigned(c.size), c.sign, c.rt, false,
                                                                      c.acquire_release, c.short_insn),
                                              0)} >>
                             ARM_INSN_START_SYNDROME_SHIFT;
        EXPECT_EQ(recorded_syndrome(), expected);
    }
}

TEST(A32Decode, RandomWordsTranslateAndUnknownOnesAreUndefined) {
    if (std::system((std::string("command -v ") + OBJDUMP + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << OBJDUMP << " is not installed";
    }
    std::mt19937 random(20261228);
    std::vector<uint32_t> words;
    for (int i = 0; i < 200000; i++) {
        uint32_t w = random();
        // Half of them in the data-processing and load/store space, where most encodings are allocated.
        if (i % 2) {
            w = (w & ~0x08000000u) | 0xe0000000u;
        }
        words.push_back(w);
    }
    const std::map<uint32_t, std::string> known = disassemble(words);
    ASSERT_GT(known.size(), words.size() * 9 / 10);
    std::string accepted;
    size_t accepted_count = 0, allocated_count = 0;
    for (uint32_t w : words) {
        const bool allocated = translate_a32(w);
        allocated_count += allocated;
        const auto it = known.find(w);
        if (allocated && it != known.end() && it->second.empty()) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08x\n", w);
            if (accepted_count++ < 200) {
                accepted += hex;
            }
        }
    }
    EXPECT_GT(allocated_count, words.size() / 4);
    EXPECT_EQ(accepted_count, 0u) << "unknown words accepted:\n" << accepted;
}

TEST(A32Decode, RandomThumbHalfwordsTranslateAndUnknownOnesAreUndefined) {
    if (std::system((std::string("command -v ") + OBJDUMP + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << OBJDUMP << " is not installed";
    }
    // Every halfword that is a whole instruction.
    std::vector<uint32_t> halfwords;
    for (uint32_t h = 0; h < 0x10000; h++) {
        if ((h >> 11) < 0x1d) {
            halfwords.push_back(h);
        }
    }
    const std::map<uint32_t, std::string> known = disassemble(halfwords, true);
    ASSERT_GT(known.size(), halfwords.size() * 9 / 10);
    std::string accepted;
    size_t allocated_count = 0;
    for (uint32_t h : halfwords) {
        const bool allocated = translate_a32(h, true);
        allocated_count += allocated;
        const auto it = known.find(h);
        if (allocated && it != known.end() && it->second.empty() && accepted.size() < 2000) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%04x\n", h);
            accepted += hex;
        }
    }
    EXPECT_GT(allocated_count, halfwords.size() * 3 / 4);
    EXPECT_TRUE(accepted.empty()) << "unknown halfwords accepted:\n" << accepted;
}

TEST(A32Decode, RandomThumbWordsOf32BitsTranslateAndUnknownOnesAreUndefined) {
    if (std::system((std::string("command -v ") + OBJDUMP + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << OBJDUMP << " is not installed";
    }
    std::mt19937 random(7);
    std::vector<uint32_t> words;
    for (int i = 0; i < 200000; i++) {
        const uint32_t w = random();
        if ((w >> 27) >= 0x1d) {
            words.push_back(w);
        }
    }
    const std::map<uint32_t, std::string> known = disassemble(words, true);
    ASSERT_GT(known.size(), words.size() * 9 / 10);
    std::string accepted;
    size_t allocated_count = 0;
    for (uint32_t w : words) {
        const bool allocated = translate_a32(w, true);
        allocated_count += allocated;
        const auto it = known.find(w);
        if (allocated && it != known.end() && it->second.empty() && accepted.size() < 2000) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08x\n", w);
            accepted += hex;
        }
    }
    EXPECT_GT(allocated_count, words.size() / 10);
    EXPECT_TRUE(accepted.empty()) << "unknown words accepted:\n" << accepted;
}

/// Words of one space: the bits outside `mask` random, those inside it `value`.
std::vector<uint32_t> random_words(std::mt19937& random, int count, uint32_t mask, uint32_t value) {
    std::vector<uint32_t> words;
    for (int i = 0; i < count; i++) {
        words.push_back((uint32_t(random()) & ~mask) | value);
    }
    return words;
}

/// Words that `decode` allocates although the disassembler does not know them.
std::string unknown_but_accepted(const std::vector<uint32_t>& words, bool thumb, size_t* allocated_count) {
    const std::map<uint32_t, std::string> known = disassemble(words, thumb);
    EXPECT_GT(known.size(), words.size() * 9 / 10);
    std::string accepted;
    *allocated_count = 0;
    for (uint32_t w : words) {
        const bool allocated = translate_a32(w, thumb);
        *allocated_count += allocated;
        const auto it = known.find(w);
        if (allocated && it != known.end() && it->second.empty() && accepted.size() < 2000) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08x\n", w);
            accepted += hex;
        }
    }
    return accepted;
}

TEST(A32Decode, RandomFloatingPointAndNeonWordsTranslateAndUnknownOnesAreUndefined) {
    if (std::system((std::string("command -v ") + OBJDUMP + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << OBJDUMP << " is not installed";
    }
    std::mt19937 random(20261229);
    // The coprocessor space with the condition AL, and then as unconditional words; Neon data processing; Neon
    // loads and stores.
    struct Space {
        uint32_t mask, value;
        bool thumb;
        size_t allocated_per_mille;  ///< At least.
    };
    const Space spaces[] = {
        {0xfc000000, 0xec000000, false, 100}, {0xfe000000, 0xfe000000, false, 10}, {0xfe000000, 0xf2000000, false, 100},
        {0xff100000, 0xf4000000, false, 100}, {0xfc000000, 0xec000000, true, 100}, {0xef000000, 0xef000000, true, 100},
        {0xff100000, 0xf9000000, true, 100},
    };
    for (const Space& space : spaces) {
        size_t allocated_count;
        const std::vector<uint32_t> words = random_words(random, 30000, space.mask, space.value);
        const std::string accepted = unknown_but_accepted(words, space.thumb, &allocated_count);
        EXPECT_GT(allocated_count, words.size() * space.allocated_per_mille / 1000) << std::hex << space.value;
        EXPECT_TRUE(accepted.empty()) << "unknown words accepted:\n" << accepted;
    }
}

TEST(A32Decode, SharedNeonWordsAreAllocatedExactlyWhenLlvmMcKnowsThem) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    std::mt19937 random(llvm_mc_test::seed(86));
    // The spaces of the complex, dot-product, widening and matrix operations, and BFloat16's VCVT; then the
    // half-precision forms of the two-register operations, the operations by a scalar, those of three registers and
    // the conversions to and from fixed point, and the half-precision VFP operations, conditional and not. All in both
    // instruction sets.
    struct Space {
        uint32_t mask, value;
    } spaces[] = {{0xfe000e00, 0xfc000800}, {0xfe000e00, 0xfe000800}, {0xfe000f00, 0xfc000c00},
                  {0xfe000f00, 0xfc000d00}, {0xfe000f00, 0xfe000d00}, {0xffb30fd0, 0xf3b20640},
                  {0xffbc0810, 0xf3b40000}, {0xfeb00050, 0xf2900040}, {0xfe900800, 0xf2100800},
                  {0xfe800e90, 0xf2800c10}, {0xff000f10, 0xee000900}, {0xff800f10, 0xfe800900}};
    for (const Space& space : spaces) {
        const std::vector<uint32_t> words =
            random_words(random, llvm_mc_test::words_per_space(4000), space.mask, space.value);
        const std::set<uint32_t> known = llvm_mc_test::llvm_known(
            words, "-triple=armv8.6a -mattr=+neon,+fullfp16,+fp16fml,+dotprod,+i8mm,+bf16,+complxnum,+d32");
        std::string wrong;
        size_t allocated_count = 0;
        for (uint32_t w : words) {
            // Thumb has the same words, but for the U bit of data processing, at bit 28 rather than 24; see
            // llvm_known() for why llvm-mc is asked about the A32 ones.
            // A32's 0xff words are not of these spaces, but Thumb's are Neon data processing.
            const uint32_t top = w >> 24;
            const uint32_t thumb =
                top == 0xf2 || top == 0xf3 ? (top == 0xf3 ? 0xff000000 : 0xef000000) | (w & 0x00ffffff) : w;
            for (const bool in_thumb : {false, true}) {
                if (in_thumb && (w >> 24) == 0xff) {
                    continue;
                }
                const bool allocated = translate_a32(in_thumb ? thumb : w, in_thumb, false, true);
                allocated_count += allocated;
                if (allocated != known.contains(w) && wrong.size() < 2000) {
                    char hex[48];
                    snprintf(hex, sizeof(hex), "%08x %s%s\n", in_thumb ? thumb : w, in_thumb ? "Thumb " : "",
                             allocated ? "accepted" : "refused");
                    wrong += hex;
                }
            }
        }
        EXPECT_GT(allocated_count, 0u) << std::hex << space.value;
        EXPECT_TRUE(wrong.empty()) << "words that llvm-mc disagrees with:\n" << wrong;
    }
}

/// Adds a word with a note to a list of them, one a line, up to a length that a failure message can show.
void list_word(std::string* text, uint32_t w, const char* note) {
    if (text->size() < 4000) {
        char line[128];
        snprintf(line, sizeof(line), "%08x %s\n", w, note);
        *text += line;
    }
}

TEST(A32Decode, OrderedAccessesBarriersAndPreloadsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    std::mt19937 random(llvm_mc_test::seed(5407));
    struct Space {
        uint32_t mask, value;
        bool thumb;
    } spaces[] = {
        // The barriers, and the preloads of data and of instructions, with an immediate and a register.
        {0xffffff00, 0xf57ff000, false},
        {0xfc700000, 0xf4500000, false},
        // Thumb's exclusive accesses of a byte, a halfword and two words; the ordered ones, exclusive and not, and
        // those again with the fields that must be ones set.
        {0xffe000c0, 0xe8c00040, true},
        {0xffe00080, 0xe8c00080, true},
        {0xffe00f80, 0xe8c00f80, true},
        {0xffe00f8f, 0xe8c00f8f, true},
        // Thumb's barriers.
        {0xffffff00, 0xf3bf8f00, true},
    };
    for (const Space& space : spaces) {
        const std::vector<uint32_t> words =
            random_words(random, llvm_mc_test::words_per_space(3000), space.mask, space.value);
        // llvm-mc marks the words whose behaviour is unpredictable, which the decoder may refuse; it cannot be asked
        // that about A32 words, none of which are so here.
        llvm_mc_test::ThumbVerdicts verdicts;
        if (space.thumb) {
            verdicts = llvm_mc_test::llvm_thumb_verdicts(words, "-triple=thumbv8a -mattr=+sb");
        } else {
            verdicts.known = llvm_mc_test::llvm_known(words, "-triple=armv8a -mattr=+sb");
        }
        std::string wrong;
        size_t allocated_count = 0;
        for (uint32_t w : words) {
            const bool allocated = translate_a32(w, space.thumb, false, true);
            allocated_count += allocated;
            if (!verdicts.loose.contains(w) && !llvm_mc_test::breaks_exclusive_register_rules(w, true) &&
                allocated != verdicts.known.contains(w)) {
                list_word(&wrong, w, allocated ? "accepted" : "refused");
            }
        }
        EXPECT_GT(allocated_count, 0u) << std::hex << space.value;
        EXPECT_TRUE(wrong.empty()) << std::hex << space.value << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

TEST(A32Decode, ThumbHalfwordsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Every halfword that is a whole instruction. Where llvm-mc and the decoder differ by design: UDF, which llvm-mc
    // shows as an instruction, raises the undefined-instruction exception as a refused word does.
    std::vector<uint32_t> halfwords;
    for (uint32_t h = 0; h < 0xe800; h++) {
        halfwords.push_back(h);
    }
    const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(halfwords, "-triple=thumbv8a", 2);
    std::string wrong;
    for (uint32_t h : halfwords) {
        const bool udf = (h & 0xff00) == 0xde00;
        const bool allocated = translate_a32(h, true);
        if (!verdicts.loose.contains(h) && !udf && allocated != verdicts.known.contains(h)) {
            list_word(&wrong, h, allocated ? "accepted" : "refused");
        }
    }
    EXPECT_GT(verdicts.known.size(), halfwords.size() / 2);
    EXPECT_TRUE(wrong.empty()) << "halfwords that llvm-mc disagrees with:\n" << wrong;
}

TEST(A32Decode, ThumbWordsThatLlvmMcRefusesAreRefused) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Random words of 32 bits on an ARMv8 core; see llvm_mc_test::thumb_word_departs() for the words that
    // llvm-mc refuses but the decoder takes.
    std::mt19937 random(llvm_mc_test::seed(5410));
    std::vector<uint32_t> words;
    while (words.size() < size_t(llvm_mc_test::words_per_space(8000))) {
        const uint32_t w = random();
        if ((w >> 27) >= 0x1d) {
            words.push_back(w);
        }
    }
    const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(
        words,
        "-triple=thumbv8.6a -mattr=+neon,+fullfp16,+fp16fml,+dotprod,+i8mm,+bf16,+complxnum,+d32,+crc,+crypto,+sb", 0);
    std::string wrong;
    for (uint32_t w : words) {
        if (translate_a32(w, true, false, true) && !verdicts.known.contains(w) && !verdicts.loose.contains(w) &&
            !llvm_mc_test::thumb_word_departs(w, false)) {
            list_word(&wrong, w, "accepted");
        }
    }
    EXPECT_GT(verdicts.known.size(), words.size() / 4);
    EXPECT_TRUE(wrong.empty()) << "words that llvm-mc refuses:\n" << wrong;
}

TEST(A32Decode, WordsThatLlvmMcRefusesAreRefused) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Random A32 words on an ARMv8 core. Taken by design though llvm-mc refuses them: FLDMX and FSTMX, the loads
    // and stores of several doubles with an odd word count, and the moves of a banked register that name none, which
    // raise the undefined-instruction exception.
    std::mt19937 random(llvm_mc_test::seed(5411));
    std::vector<uint32_t> words;
    for (int i = 0; i < llvm_mc_test::words_per_space(8000); i++) {
        words.push_back(random());
    }
    const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(
        words, "-triple=armv8.6a -mattr=+neon,+fullfp16,+fp16fml,+dotprod,+i8mm,+bf16,+complxnum,+d32,+crc,+crypto,+sb",
        4);
    std::string wrong;
    for (uint32_t w : words) {
        const bool many_doubles =
            (w & 0x0e000f01) == 0x0c000b01 && (w & 0x01a00000) != 0x01000000 && (w & 0x01e00000) != 0x00400000;
        const bool banked = (w & 0x0fb0fef0) == 0x0120f200 || (w & 0x0fb00eff) == 0x01000200;
        if (translate_a32(w, false, false, true) && !verdicts.known.contains(w) && !verdicts.loose.contains(w) &&
            !many_doubles && !banked && !llvm_mc_test::neon_list_past_d31(w, false)) {
            list_word(&wrong, w, "accepted");
        }
    }
    EXPECT_GT(verdicts.known.size(), words.size() / 2);
    EXPECT_TRUE(wrong.empty()) << "words that llvm-mc refuses:\n" << wrong;
}

TEST(A32Decode, BlockTransfersDataProcessingAndBitFieldsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    std::mt19937 random(llvm_mc_test::seed(5413));
    struct Space {
        uint32_t mask, value;
        bool thumb;
    } spaces[] = {
        // A32 LDM and STM with every condition but the unconditional one, which the top bit keeps out.
        {0x8e000000, 0x08000000, false},
        {0x4e000000, 0x08000000, false},
        // A32 loads and stores of words and bytes, with an immediate and with a register offset, and of halfwords,
        // signed bytes and doublewords.
        {0x8e000000, 0x04000000, false},
        {0x8e000010, 0x06000000, false},
        {0x4e0000b0, 0x000000b0, false},
        {0x4e0000d0, 0x000000d0, false},
        // A32 data processing with a register shifted by a register: AND to RSC, and ORR, MOV, BIC and MVN.
        {0x8f000090, 0x00000010, false},
        {0x8f800090, 0x01800010, false},
        // A32 UMULL, UMLAL, SMULL and SMLAL, and UMAAL.
        {0x8f8000f0, 0x00800090, false},
        {0x8ff000f0, 0x00400090, false},
        // A32 bit fields: SBFX, UBFX, BFI and BFC.
        {0x0fa00070, 0x07a00050, false},
        {0x0fe00070, 0x07c00010, false},
        // T32 LDM and STM, increasing and decreasing.
        {0xffc00000, 0xe8800000, true},
        {0xffc00000, 0xe9000000, true},
        // T32 LDRD and STRD, post-indexed and with an offset.
        {0xfe500000, 0xe8500000, true},
        {0xfe500000, 0xe9400000, true},
        // T32 TBB and TBH.
        {0xfff0ffe0, 0xe8d0f000, true},
        // T32 data processing with a modified immediate, and with a shifted register.
        {0xfa008000, 0xf0000000, true},
        {0xfe000000, 0xea000000, true},
        // T32 plain binary immediates: additions, moves, saturation and bit fields.
        {0xfa008000, 0xf2000000, true},
    };
    const std::string features = "-mattr=+neon,+fullfp16,+dotprod,+i8mm,+bf16,+complxnum,+d32,+crc,+crypto,+sb";
    for (const Space& space : spaces) {
        const std::vector<uint32_t> words =
            random_words(random, llvm_mc_test::words_per_space(3000), space.mask, space.value);
        const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(
            words, (space.thumb ? "-triple=thumbv8.6a " : "-triple=armv8.6a ") + features, space.thumb ? 0 : 4);
        std::string wrong;
        size_t allocated_count = 0;
        for (uint32_t w : words) {
            const bool allocated = translate_a32(w, space.thumb, false, true);
            allocated_count += allocated;
            // llvm-mc warns of the words whose behaviour is unpredictable, and ignores bits that must be 0 or 1.
            if (verdicts.loose.contains(w) || verdicts.reencoded.contains(w) ||
                (space.thumb && (llvm_mc_test::thumb_word_departs(w, false) ||
                                 llvm_mc_test::breaks_exclusive_register_rules(w, true)))) {
                continue;
            }
            const bool known = verdicts.known.contains(w);
            if (allocated != known && !(known && llvm_mc_test::block_or_field_departure(w, space.thumb))) {
                list_word(&wrong, w, allocated ? "accepted" : "refused");
            }
            if (allocated && llvm_mc_test::block_or_field_departure(w, space.thumb)) {
                list_word(&wrong, w, llvm_mc_test::block_or_field_departure(w, space.thumb));
            }
        }
        EXPECT_GT(allocated_count, words.size() / 8) << std::hex << space.value;
        EXPECT_TRUE(wrong.empty()) << std::hex << space.value << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

/// Whether an A32 word is one of the memory hints that no instruction has.
bool unallocated_memory_hint(uint32_t w) { return (w & 0xff700000) == 0xf4100000 || (w & 0xff700010) == 0xf6100000; }

/// Why the decoder takes a word that llvm-mc does not know, or null when it should not.
const char* acceptance_departure(uint32_t w, bool thumb) {
    if (thumb) {
        return llvm_mc_test::thumb_word_departs(w, false) ? "taken by design; see thumb_word_departs()" : nullptr;
    }
    if (unallocated_memory_hint(w)) {
        return "an unallocated memory hint, a NOP with the multiprocessing extensions";
    }
    if ((w & 0x0e000f01) == 0x0c000b01 && (w & 0x01a00000) != 0x01000000 && (w & 0x01e00000) != 0x00400000) {
        return "FLDMX and FSTMX";
    }
    if ((w & 0x0fb0fef0) == 0x0120f200 || (w & 0x0fb00eff) == 0x01000200) {
        return "a move of a banked register that names none raises the undefined-instruction exception";
    }
    if (llvm_mc_test::neon_list_past_d31(w, false)) {
        return "a Neon list past D31, which the bodies take and llvm-mc does only for some forms";
    }
    return nullptr;
}

/// Whether a word is a coprocessor instruction of a coprocessor that an ARMv7 core lacks, which llvm-mc knows there:
/// every one but the floating point and Neon (10 and 11) and the system and debug registers (14 and 15), the
/// unconditional forms of all of them (CDP2, MCR2, LDC2 ...), and CDP of 14 and 15. Each raises the
/// undefined-instruction exception, as a refused word does.
bool absent_coprocessor(uint32_t w, bool thumb) {
    const bool space = thumb ? (w & 0xec000000) == 0xec000000 && (w & 0x03000000) != 0x03000000
                             : (w & 0x0c000000) == 0x0c000000 && (w & 0x03000000) != 0x03000000;
    const unsigned cp = w >> 8 & 15;
    const bool unconditional = thumb ? (w & 0x10000000) != 0 : (w >> 28) == 15;
    const bool data_processing = (w & 0x0f000010) == 0x0e000000;
    return space && (unconditional || (cp != 10 && cp != 11 && cp != 14 && cp != 15) || (data_processing && cp >= 14));
}

/// The words of `words` on which the decoder and llvm-mc disagree but for the departures listed above: on the test
/// CPU of ARMv8.6, or on `model`, which llvm-mc is told of by `options` (its triple and -mcpu).
std::string disagreements_with_llvm_mc(const std::vector<uint32_t>& words, bool thumb, size_t* allocated_count,
                                       const llvm_mc_test::ModelFeatures* model = nullptr,
                                       const std::string& options = "") {
    const std::string features =
        "-mattr=+neon,+fullfp16,+fp16fml,+dotprod,+i8mm,+bf16,+complxnum,+d32,+crc,+crypto,+sb";
    const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(
        words, model ? options : (thumb ? "-triple=thumbv8.6a " : "-triple=armv8.6a ") + features, thumb ? 0 : 4);
    std::string wrong;
    *allocated_count = 0;
    for (uint32_t w : words) {
        const bool allocated = translate_a32(w, thumb, false, !model, model);
        *allocated_count += allocated;
        // llvm-mc warns of the words whose behaviour is unpredictable, and ignores bits that must be 0 or 1.
        if (verdicts.loose.contains(w) || verdicts.reencoded.contains(w)) {
            continue;
        }
        const bool known = verdicts.known.contains(w);
        if (known && !allocated && !llvm_mc_test::refusal_departure(w, thumb) &&
            !(model && !(model->features & arm_feature_bit(ARM_FEATURE_V8)) && absent_coprocessor(w, thumb))) {
            list_word(&wrong, w, ("refused " + verdicts.text.at(w)).c_str());
        }
        if (!known && allocated && !acceptance_departure(w, thumb)) {
            list_word(&wrong, w, "accepted");
        }
        if (known && allocated && llvm_mc_test::refusal_departure(w, thumb)) {
            list_word(&wrong, w, llvm_mc_test::refusal_departure(w, thumb));
        }
    }
    return wrong;
}

TEST(A32Decode, RandomWordsMatchLlvmMcBothWays) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Every A32 word, and every T32 word of 32 bits.
    std::mt19937 random(llvm_mc_test::seed(5414));
    for (const bool thumb : {false, true}) {
        std::vector<uint32_t> words;
        while (words.size() < size_t(llvm_mc_test::words_per_space(8000))) {
            const uint32_t w = random();
            if (!thumb || (w >> 27) >= 0x1d) {
                words.push_back(w);
            }
        }
        size_t allocated_count;
        const std::string wrong = disagreements_with_llvm_mc(words, thumb, &allocated_count);
        EXPECT_GT(allocated_count, words.size() / 4);
        EXPECT_TRUE(wrong.empty()) << (thumb ? "T32" : "A32") << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

TEST(A32Decode, ExclusivesCoprocessorMovesMultipliesAndListsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    std::mt19937 random(llvm_mc_test::seed(5415));
    struct Space {
        uint32_t mask, value;
        bool thumb;
    } spaces[] = {
        // A32 exclusive stores, and MLA and MLS.
        {0x0f9000f0, 0x01800090, false},
        {0x0fd000f0, 0x00200090, false},
        {0x0ff000f0, 0x00600090, false},
        // A32 MCR and MRC, and MCRR and MRRC, of coprocessors 14 and 15.
        {0x0f000e10, 0x0e000e10, false},
        {0x0fe00e00, 0x0c400e00, false},
        // A32 SMMLA, SMMLS and USADA8; the multiplies of halfwords, and SDIV and UDIV.
        {0x0ff00010, 0x07500010, false},
        {0x0f900090, 0x01000080, false},
        {0x0fd0f0f0, 0x0710f010, false},
        {0x0ff000f0, 0x07800010, false},
        // A32 VLDM and VSTM; Neon loads and stores of structures, and VTBL.
        {0x0e000e00, 0x0c000a00, false},
        {0xff100000, 0xf4000000, false},
        {0xffb00c10, 0xf3b00800, false},
        // T32 STREX, UDF.W, single loads and stores with write-back, MLA and MLS, the multiplies of most
        // significant words, USADA8 and the dual multiplies, the shifts by a register.
        {0xfff00000, 0xe8400000, true},
        {0xfff0f000, 0xf7f0a000, true},
        {0xfe800900, 0xf8000900, true},
        {0xfff000e0, 0xfb000000, true},
        {0xff8000e0, 0xfb000000, true},
        {0xff80f000, 0xfa00f000, true},
        {0xffd000c0, 0xfb100000, true},
        // T32 MCR and MCRR, VLDM and VSTM, Neon loads and stores of structures, and VTBL.
        {0xef000e10, 0xee000e10, true},
        {0xefe00e00, 0xec400e00, true},
        {0xee000e00, 0xec000a00, true},
        {0xff100000, 0xf9000000, true},
        {0xffb00c10, 0xffb00800, true},
    };
    for (const Space& space : spaces) {
        const std::vector<uint32_t> words =
            random_words(random, llvm_mc_test::words_per_space(3000), space.mask, space.value);
        size_t allocated_count;
        const std::string wrong = disagreements_with_llvm_mc(words, space.thumb, &allocated_count);
        // UDF is never taken.
        EXPECT_GE(allocated_count, space.value == 0xf7f0a000 ? 0 : words.size() / 16) << std::hex << space.value;
        EXPECT_TRUE(wrong.empty()) << std::hex << space.value << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

TEST(A32Decode, UnpredictableFormsWithThePcAreTakenAsTheirBodiesDefine) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // Forms that llvm-mc marks unpredictable and random words seldom meet, with the PC in one register field at
    // least: each is taken as its body defines, with the PC read as the architectural PC and a write of it a branch,
    // unless a listed departure refuses it.
    std::mt19937 random(llvm_mc_test::seed(5417));
    struct Space {
        const char* name;
        uint32_t mask, value;
        bool thumb;
        std::initializer_list<int> fields;  ///< The lowest bits of the register fields, one of which is the PC.
    } const spaces[] = {
        {"A32 LDRT, STRT, LDRBT and STRBT", 0x8f200000, 0x04200000, false, {12, 16}},
        {"A32 LDRT ... with a register", 0x8f200010, 0x06200000, false, {0, 12, 16}},
        {"A32 LDRHT, STRHT, LDRSBT and LDRSHT", 0x8f200090, 0x00200090, false, {12, 16}},
        {"A32 MUL", 0x8fe0f0f0, 0x00000090, false, {0, 8, 16}},
        {"A32 SMLAL<x><y>", 0x8ff00090, 0x01400080, false, {0, 8, 12, 16}},
        {"T32 LDRT, STRT, LDRBT ...", 0xfe800f00, 0xf8000e00, true, {12}},
        {"T32 MUL", 0xfff0f0f0, 0xfb00f000, true, {0, 8, 16}},
        {"T32 SMLAL<x><y>", 0xfff000c0, 0xfbc00080, true, {0, 8, 12, 16}},
        {"A32 SMLAD, SMLSD, SMUAD and SMUSD", 0x8ff00090, 0x07000010, false, {0, 8, 12, 16}},
        {"A32 SMLALD and SMLSLD", 0x8ff00090, 0x07400010, false, {0, 8, 12, 16}},
        {"T32 SMLAD and SMUAD", 0xfff000e0, 0xfb200000, true, {0, 8, 12, 16}},
        {"T32 SMLSD and SMUSD", 0xfff000e0, 0xfb400000, true, {0, 8, 12, 16}},
        {"T32 SMLALD", 0xfff000e0, 0xfbc000c0, true, {0, 8, 12, 16}},
        {"T32 SMLSLD", 0xfff000e0, 0xfbd000c0, true, {0, 8, 12, 16}},
    };
    const std::string features = "-mattr=+neon,+fullfp16,+dotprod,+i8mm,+bf16,+d32,+crc,+crypto,+sb";
    for (const Space& space : spaces) {
        std::vector<uint32_t> words =
            random_words(random, llvm_mc_test::words_per_space(2000), space.mask, space.value);
        for (uint32_t& w : words) {
            const int field = std::data(space.fields)[random() % space.fields.size()];
            w |= 15u << field;
        }
        const llvm_mc_test::Verdicts verdicts = llvm_mc_test::llvm_verdicts(
            words, (space.thumb ? "-triple=thumbv8.6a " : "-triple=armv8.6a ") + features, space.thumb ? 0 : 4);
        std::string wrong;
        size_t allocated_count = 0;
        for (uint32_t w : words) {
            const bool allocated = translate_a32(w, space.thumb, false, true);
            allocated_count += allocated;
            const bool known = verdicts.known.contains(w) || verdicts.loose.contains(w);
            const char* departure = llvm_mc_test::refusal_departure(w, space.thumb);
            if (verdicts.reencoded.contains(w) || (known && departure && !allocated) ||
                (space.thumb && !known && llvm_mc_test::thumb_word_departs(w, false))) {
                continue;
            }
            if (allocated != known) {
                list_word(&wrong, w, allocated ? "accepted" : "refused");
            }
        }
        EXPECT_GT(allocated_count, words.size() / 4) << space.name;
        EXPECT_TRUE(wrong.empty()) << space.name << ": words that llvm-mc disagrees with:\n" << wrong;
    }
}

/// The A-profile models that run AArch32 code, each with the architecture of llvm-mc's triple for it; the features
/// that llvm-mc is told of come from the model's ID registers (llvm_mc_test::llvm_a32_features()).
struct A32Model {
    const char* name;
    const char* arch;  ///< "armv7a" gives "-triple=armv7a" and "-triple=thumbv7a".
} const A32_MODELS[] = {
    {"cortex-a7", "armv7a"},  {"cortex-a15", "armv7a"},   {"cortex-a53", "armv8a"},    {"cortex-a57", "armv8a"},
    {"cortex-a72", "armv8a"}, {"cortex-a76", "armv8.2a"}, {"neoverse-n1", "armv8.2a"}, {"max", "armv8.6a"},
};

class A32ModelDecode : public ::testing::TestWithParam<A32Model> {};

/// Random A32 words, random T32 words of 32 bits and every T16 halfword, translated for the model and compared with
/// llvm-mc told of the same features: a word that a smaller model lacks must be refused there.
TEST_P(A32ModelDecode, WordsMatchLlvmMcWithTheModelsFeatures) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    const A32Model& model = GetParam();
    const llvm_mc_test::ModelFeatures& features = llvm_mc_test::model_features(model.name);
    const std::string arch = model.arch;
    const std::string llvm_options = llvm_mc_test::llvm_a32_features(features);
    std::mt19937 random(llvm_mc_test::seed(5416) ^ std::hash<std::string>{}(model.name));
    for (const bool thumb : {false, true}) {
        std::vector<uint32_t> words;
        while (words.size() < size_t(llvm_mc_test::words_per_space(4000))) {
            const uint32_t w = random();
            if (!thumb || (w >> 27) >= 0x1d) {
                words.push_back(w);
            }
        }
        const std::string options = (thumb ? "-triple=thumb" + arch.substr(3) : "-triple=" + arch) + " " + llvm_options;
        size_t allocated_count;
        const std::string wrong = disagreements_with_llvm_mc(words, thumb, &allocated_count, &features, options);
        EXPECT_GT(allocated_count, words.size() / 4) << model.name;
        EXPECT_TRUE(wrong.empty()) << model.name << (thumb ? " T32" : " A32")
                                   << ": words that llvm-mc disagrees with:\n"
                                   << wrong;
    }
    // Every halfword that is a whole instruction; UDF as in ThumbHalfwordsMatchLlvmMc.
    std::vector<uint32_t> halfwords;
    for (uint32_t h = 0; h < 0xe800; h++) {
        halfwords.push_back(h);
    }
    const llvm_mc_test::Verdicts verdicts =
        llvm_mc_test::llvm_verdicts(halfwords, "-triple=thumb" + arch.substr(3) + " " + llvm_options, 2);
    std::string wrong;
    for (uint32_t h : halfwords) {
        const bool udf = (h & 0xff00) == 0xde00;
        const bool allocated = translate_a32(h, true, false, false, &features);
        if (!verdicts.loose.contains(h) && !udf && allocated != verdicts.known.contains(h)) {
            list_word(&wrong, h, allocated ? "accepted" : "refused");
        }
    }
    EXPECT_TRUE(wrong.empty()) << model.name << ": halfwords that llvm-mc disagrees with:\n" << wrong;
}

INSTANTIATE_TEST_SUITE_P(Models, A32ModelDecode, ::testing::ValuesIn(A32_MODELS), [](const auto& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

TEST(A32Decode, IwmmxtRefusesItsUnallocatedForms) {
    struct Case {
        uint32_t insn;
        bool allocated;
        const char* what;
    } cases[] = {
        {0xee011110, true, "tmcr wcon, r1"},
        {0xee001110, true, "tmcr wcid, r1"},
        {0xee041110, false, "tmcr to control register 4"},
        {0xee011111, false, "tmcr with bits 3:0 set"},
        {0xee021043, false, "wsra of bytes"},
        {0xeec21063, false, "wcmpeq of doublewords"},
        {0xeec210c0, false, "wunpckeh of doublewords"},
        {0xee821147, false, "wsra by control register 7"},
        {0xee821149, true, "wsrawg by wcgr1"},
        {0xee12f07b, false, "textrm into r15"},
        {0xee20f032, false, "tmia with rs = r15"},
        {0xee20303f, false, "tmia with rm = r15"},
        {0xee2130f2 & ~0xf000u, false, "tmia with bits 19:16 = 1"},
        {0xee6120d3, false, "tinsr with bits 7:6 = 3"},
        {0xee4120d0, false, "tbcst with bits 7:6 = 3"},
        {0xec5f0002, false, "tmrrc into r15"},
        {0xec51f002, false, "tmrrc into r15 as the low half"},
        {0xec510002, true, "tmrrc r0, r1, wr2"},
        {0xec101004, false, "wldrb, unindexed downwards"},
        {0xec901004, true, "wldrb, unindexed"},
        {0xee13f130, true, "tandcb r15"},
        {0xeed3f130, false, "tandc of doublewords"},
        {0xfd918100, true, "wldrw wcgr0, [r1]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translate_a32(c.insn, false, true), c.allocated) << c.what;
    }
    // Without iwMMXt, coprocessor 1 in the unconditional space is not a load of a control register.
    EXPECT_FALSE(translate_a32(0xfd918100)) << "wldrw wcgr0 without iwMMXt";
    // Random words of coprocessors 0 and 1, conditional and not, translate without an abort.
    std::mt19937 random(270);
    size_t allocated = 0;
    for (uint32_t w : random_words(random, 20000, 0x0c000e00, 0x0c000000)) {
        allocated += translate_a32(w, false, true);
    }
    EXPECT_GT(allocated, 2000u);
}

/// Emits one A32 VFP word at PL1 on a VFPv3 CPU with short vectors, for FPSCR.Len `len` and FPSCR.Stride `stride`;
/// with `neon`, the CPU has Advanced SIMD too.
bool emit_short_vector(uint32_t insn, int len, int stride, bool neon = false) {
    static const ARMIdRegisters isar = [] {
        ARMIdRegisters id{};
        id.mvfr0 = 0x11110222;  // 32 D registers, single and double precision, and short vectors
        return id;
    }();
    static const ARMCPRegTable no_registers;
    DisasContext s{};
    s.tb = &a64_test::translator().tb;
    s.cp_regs = &no_registers;
    s.pc_first = s.pc_curr = s.pc_save = a64_test::PC;
    s.pc_next = a64_test::PC + 4;
    s.num_insns = s.max_insns = 1;
    s.isar = &isar;
    for (ARMFeature feature :
         {ARM_FEATURE_V4T, ARM_FEATURE_V5, ARM_FEATURE_V6, ARM_FEATURE_THUMB2, ARM_FEATURE_V7, ARM_FEATURE_MVFR}) {
        s.features |= arm_feature_bit(feature);
    }
    if (neon) {
        s.features |= arm_feature_bit(ARM_FEATURE_NEON);
    }
    s.current_el = 1;
    s.vfp_enabled = true;
    s.vec_len = len;
    s.vec_stride = stride;
    s.mmu_idx = ARMMMUIdx_E10_1;
    s.be_data = MO_LE;
    s.insn = insn;
    arm_gen_insn_start(&s, 0);
    return disas_arm_insn(&s, insn) && s.jump_type == DISAS_NEXT;
}

TEST(A32Exec, ShortVectorsStepByTheStride) {
    struct Case {
        uint32_t insn;  ///< vd, vn and vm in the second, third and fourth banks
        bool dp;
        int len, stride;
        std::vector<int> written;  ///< The destination registers: singles, or doubles with `dp`.
    };
    for (const Case& c : {
             Case{0xee384a0cu, false, 1, 0, {8, 9}},   // vadd.f32 s8, s16, s24: stride 1
             Case{0xee384a0cu, false, 1, 3, {8, 10}},  // stride 2
             Case{0xee384a0cu, false, 3, 3, {8, 10, 12, 14}},
             Case{0xee384b0cu, true, 1, 0, {4, 5}},  // vadd.f64 d4, d8, d12
             Case{0xee384b0cu, true, 1, 3, {4, 6}},
         }) {
        auto env = std::make_unique<ARMCPUState>();
        const auto set = [&](int n, double value) {
            if (c.dp) {
                aa32_vfp_dreg(env.get(), n) = std::bit_cast<uint64_t>(value);
                return;
            }
            uint64_t& d = aa32_vfp_dreg(env.get(), n / 2);
            const int shift = n % 2 * 32;
            d = (d & ~(uint64_t{0xffffffff} << shift)) | uint64_t(std::bit_cast<uint32_t>(float(value))) << shift;
        };
        const auto get = [&](int n) {
            return c.dp ? std::bit_cast<double>(aa32_vfp_dreg(env.get(), n))
                        : double(std::bit_cast<float>(uint32_t(aa32_vfp_dreg(env.get(), n / 2) >> (n % 2 * 32))));
        };
        // Each register holds its number, so that a sum names the two registers that it came from.
        for (int n = 0; n < 32; n++) {
            set(n, n);
        }
        bool emitted = false;
        const uint8_t* code = a64_test::compile_ops([&] { emitted = emit_short_vector(c.insn, c.len, c.stride); });
        ASSERT_TRUE(emitted && code) << std::hex << c.insn;
        tcg_tb_exec(env.get(), code);
        const int bank =
            c.dp ? 4 : 8;  // vd is the first register of the second bank, vn of the third, vm of the fourth
        for (int n = bank; n < 2 * bank; n++) {
            const int step = n - bank;
            const bool written = std::ranges::find(c.written, n) != c.written.end();
            EXPECT_EQ(get(n), written ? double(2 * bank + step + 3 * bank + step) : double(n))
                << std::hex << c.insn << std::dec << " len " << c.len << " stride " << c.stride << " register " << n;
        }
    }
}

// Moves between a core register and an element of a D register, each way and at each width.
TEST(A32Exec, ElementMovesReachTheirLaneAndExtendAsAsked) {
    struct Case {
        uint32_t insn;
        int d;             ///< The D register that the move writes, or -1.
        uint64_t d_value;  ///< Its value after.
        int r;             ///< The core register that the move writes, or -1.
        uint32_t r_value;
    };
    for (const Case& c : {
             Case{0xee253b10u, 5, 0xcafef00d55667788, -1, 0},  // vmov.32 d5[1], r3
             Case{0xee663b30u, 6, 0x88990dbbccddeeff, -1, 0},  // vmov.8 d6[5], r3
             Case{0xee562b70u, -1, 0, 2, 0xffffffcc},          // vmov.s8 r2, d6[3]
             Case{0xeeb74b30u, -1, 0, 4, 0x0000fedc},          // vmov.u16 r4, d7[2]
             Case{0xee375b70u, -1, 0, 5, 0xffff8123},          // vmov.s16 r5, d7[3]
             Case{0xee356b10u, -1, 0, 6, 0x11223344},          // vmov.32 r6, d5[1]
         }) {
        auto env = std::make_unique<ARMCPUState>();
        aa32_vfp_dreg(env.get(), 5) = 0x1122334455667788;
        aa32_vfp_dreg(env.get(), 6) = 0x8899aabbccddeeff;
        aa32_vfp_dreg(env.get(), 7) = 0x8123fedc4567ba98;
        env->regs[3] = 0xcafef00d;
        bool emitted = false;
        const uint8_t* code = a64_test::compile_ops([&] { emitted = emit_short_vector(c.insn, 0, 0, true); });
        ASSERT_TRUE(emitted && code) << std::hex << c.insn;
        tcg_tb_exec(env.get(), code);
        if (c.d >= 0) {
            EXPECT_EQ(aa32_vfp_dreg(env.get(), c.d), c.d_value) << std::hex << c.insn;
        }
        if (c.r >= 0) {
            EXPECT_EQ(env->regs[c.r], c.r_value) << std::hex << c.insn;
        }
    }
}

// Neon's VRECPS and VRSQRTS round the product before the subtraction, as the host does with two operations; an
// infinity times a zero gives 2 and 1.5.
TEST(A32Exec, NeonStepsRoundTheProductFirst) {
    std::mt19937_64 random{7};
    int differ_from_fused = 0;
    for (int round = 0; round < 200; round++) {
        // Factors near reciprocals, where the rounding of the product decides the last bits.
        const float x = std::ldexp(1 + float(random() % (1 << 20)) / (1 << 20), int(random() % 8) - 4);
        const float y = std::nextafter(1 / x, float(random() % 2 ? 4 : 0));
        const float z = std::nextafter(1 / std::sqrt(x), 4.0f);
        auto env = std::make_unique<ARMCPUState>();
        aa32_vfp_dreg(env.get(), 1) = uint64_t{std::bit_cast<uint32_t>(x * z)} << 32 | std::bit_cast<uint32_t>(x);
        aa32_vfp_dreg(env.get(), 2) = uint64_t{std::bit_cast<uint32_t>(z)} << 32 | std::bit_cast<uint32_t>(y);
        for (const uint32_t insn : {0xf2010f12u, 0xf2210f12u}) {  // vrecps.f32 d0, d1, d2; vrsqrts.f32 d0, d1, d2
            bool emitted = false;
            const uint8_t* code = a64_test::compile_ops([&] { emitted = emit_short_vector(insn, 0, 0, true); });
            ASSERT_TRUE(emitted && code) << std::hex << insn;
            tcg_tb_exec(env.get(), code);
            const bool root = insn == 0xf2210f12u;
            for (int lane = 0; lane < 2; lane++) {
                const float a = lane ? x * z : x, b = lane ? z : y;
                const volatile float product = a * b;
                const float expected = root ? (3 - product) / 2 : 2 - product;
                const float fused = root ? std::fma(-a, b, 3.0f) / 2 : std::fma(-a, b, 2.0f);
                const uint32_t actual = uint32_t(aa32_vfp_dreg(env.get(), 0) >> (32 * lane));
                ASSERT_EQ(actual, std::bit_cast<uint32_t>(expected)) << std::hex << insn << " " << a << " " << b;
                differ_from_fused += expected != fused;
            }
        }
    }
    EXPECT_GT(differ_from_fused, 20);

    auto env = std::make_unique<ARMCPUState>();
    aa32_vfp_dreg(env.get(), 1) = 0x7f800000;                  // +inf, +0
    aa32_vfp_dreg(env.get(), 2) = uint64_t{0xff800000} << 32;  // +0, -inf
    for (const auto& [insn, expected] :
         {std::pair{0xf2010f12u, 0x4000000040000000u}, {0xf2210f12u, 0x3fc000003fc00000u}}) {
        bool emitted = false;
        const uint8_t* code = a64_test::compile_ops([&] { emitted = emit_short_vector(insn, 0, 0, true); });
        ASSERT_TRUE(emitted && code);
        tcg_tb_exec(env.get(), code);
        EXPECT_EQ(aa32_vfp_dreg(env.get(), 0), expected) << std::hex << insn;
    }
}

// RBIT is inline: exact for zero, all ones and each single bit and each bit clear.
TEST(A32Exec, ReversedBitsAreExactForEveryEdge) {
    std::vector<uint32_t> values = {0, ~0u, 0x80000001, 0x0000ffff, 0x01234567};
    for (int i = 0; i < 32; i++) {
        values.push_back(1u << i);
        values.push_back(~(1u << i));
    }
    bool emitted = false;
    const uint8_t* code = a64_test::compile_ops([&] { emitted = emit_short_vector(0xe6ff1f32, 0, 0); });  // rbit r1, r2
    ASSERT_TRUE(emitted && code);
    for (const uint32_t value : values) {
        auto env = std::make_unique<ARMCPUState>();
        env->regs[2] = value;
        tcg_tb_exec(env.get(), code);
        uint32_t reversed = 0;
        for (int i = 0; i < 32; i++) {
            reversed |= ((value >> i) & 1) << (31 - i);
        }
        EXPECT_EQ(env->regs[1], reversed) << std::hex << value;
        EXPECT_EQ(env->regs[2], value);
    }
}

/// The op dump of the last translation.
std::string last_ops() {
    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tcg_dump_ops(tcg_ctx, dump, false);
    fclose(dump);
    std::string ops(text, size);
    free(text);
    return ops;
}

// Thumb gives SRS and RFE the slots of bits 24:23 that LDM and STM leave: 00 for decrement before, 11 for increment
// after.
/// The ops of the word last translated.
std::string last_a32_ops() {
    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tcg_dump_ops(tcg_ctx, dump, false);
    fclose(dump);
    std::string ops(text, size);
    free(text);
    return ops;
}

/// Emits one A32 word of coprocessor 0 on an XScale CPU without iwMMXt, whose coprocessor 0 is the DSP accumulator,
/// and returns whether it raised the undefined-instruction exception.
bool xscale_dsp_word_is_undefined(uint32_t insn) {
    DisasContext s{};
    s.tb = &a64_test::translator().tb;
    s.pc_first = s.pc_curr = s.pc_save = a64_test::PC;
    s.pc_next = a64_test::PC + 4;
    s.num_insns = s.max_insns = 1;
    static const ARMIdRegisters isar{};
    s.isar = &isar;
    for (ARMFeature feature : {ARM_FEATURE_V4T, ARM_FEATURE_V5, ARM_FEATURE_XSCALE}) {
        s.features |= arm_feature_bit(feature);
    }
    s.c15_cpar = 1;
    s.current_el = 1;
    s.mmu_idx = ARMMMUIdx_E10_1;
    s.be_data = MO_LE;
    s.insn = insn;
    tcg_func_start(tcg_ctx);
    arm_gen_insn_start(&s, 0);
    disas_xscale_insn(&s, insn);
    return last_a32_ops().find("exception") != std::string::npos;
}

// Words that used to end the translator: a destination of r15 is either refused or a branch.
TEST(A32Decode, MovesOfAccumulatorsToThePcAreRefused) {
    EXPECT_FALSE(xscale_dsp_word_is_undefined(0xec510000)) << "mra r0, r1, acc0";
    EXPECT_TRUE(xscale_dsp_word_is_undefined(0xec51f000)) << "mra r15, r1, acc0";
    EXPECT_TRUE(xscale_dsp_word_is_undefined(0xec5f1000)) << "mra r1, r15, acc0";
}

// The memory hints that no instruction has are NOPs on a core with the multiprocessing extensions, and undefined on
// one without them.
TEST(A32Decode, UnallocatedMemoryHintsAreNopsWithTheMultiprocessingExtensions) {
    std::mt19937 random(5418);
    const std::vector<uint32_t> words = [&] {
        std::vector<uint32_t> w = {0xf419f301, 0xf69b5e04, 0xf4900000, 0xf6100000};
        for (int i = 0; i < 200; i++) {
            w.push_back((uint32_t(random()) & ~0xff700000u) | (i % 2 ? 0xf4100000 : 0xf6100000));
        }
        return w;
    }();
    for (const char* model : {"cortex-a15", "cortex-a7", "max", "cortex-a8"}) {
        const llvm_mc_test::ModelFeatures& features = llvm_mc_test::model_features(model);
        const bool mp = features.features & arm_feature_bit(ARM_FEATURE_V7MP);
        EXPECT_EQ(mp, std::string(model) != "cortex-a8") << model;
        for (uint32_t w : words) {
            const bool hint = unallocated_memory_hint(w);
            EXPECT_EQ(translate_a32(w, false, false, false, &features), hint && mp) << model << " " << std::hex << w;
            if (hint && mp) {
                EXPECT_EQ(last_a32_ops().find("exception"), std::string::npos) << model << " " << std::hex << w;
            }
        }
    }
}

TEST(A32Decode, ADoubleLoadIntoThePcIsABranchWithItsWriteBackFromTheAddressFirstComputed) {
    // ldrd r14, r15, [r0], r15: the offset is read before the PC is written, and the write is a branch.
    ASSERT_TRUE(translate_a32(0xe080e0df));
    const std::string ops = last_a32_ops();
    EXPECT_NE(ops.find("goto_ptr"), std::string::npos) << ops;
}

TEST(A32Decode, IwmmxtLoadsAndStoresWriteTheBaseBackAfterTheAccess) {
    // An access that faults is restarted: the base must still be what it was.
    for (auto [insn, what] :
         {std::pair{0xecb26102u, "wldrw wr6, [r2], #8"}, std::pair{0xed727104u, "wldrd wr7, [r2, #-16]!"},
          std::pair{0xed625006u, "wstrh wr5, [r2, #-6]!"}}) {
        ASSERT_TRUE(translate_a32(insn, false, true)) << what;
        const std::string ops = last_a32_ops();
        const size_t access = std::min(ops.find("zova_ld_"), ops.find("zova_st_"));
        const size_t write_back = ops.find("mov_i32 r2,");
        ASSERT_NE(access, std::string::npos) << what << "\n" << ops;
        ASSERT_NE(write_back, std::string::npos) << what << "\n" << ops;
        EXPECT_LT(access, write_back) << what << "\n" << ops;
    }
}

TEST(A32Decode, StructureListsThatRunPastD31GoOnFromD0) {
    // As llvm-mc reads them: vld4.8 {d30, d31, d0, d1}, its all-lanes form, and vst4.8 of the same list. No
    // register beyond D31 is touched: the storage after D31 belongs to the SVE registers.
    const size_t first_beyond = offsetof(ARMCPUState, vfp.zregs[16]), end = offsetof(ARMCPUState, vfp.zregs[32]);
    for (auto [insn, what] : {std::pair{0xf460e00fu, "vld4.8 {d30, d31, d0, d1}, [r0]"},
                              std::pair{0xf4e0ef0fu, "vld4.8 {d30[], d31[], d0[], d1[]}, [r0]"},
                              std::pair{0xf440e00fu, "vst4.8 {d30, d31, d0, d1}, [r0]"}}) {
        ASSERT_TRUE(translate_a32(insn)) << what;
        const std::string ops = last_a32_ops();
        for (size_t at = ops.find("env,$0x"); at != std::string::npos; at = ops.find("env,$0x", at + 1)) {
            const size_t offset = std::stoul(ops.substr(at + 7), nullptr, 16);
            EXPECT_FALSE(offset >= first_beyond && offset < end) << what << ": offset 0x" << std::hex << offset;
        }
    }
}

TEST(A32Decode, ThumbSubsPcLrOfZeroReturnsWithoutTheVirtualizationExtensions) {
    // The harness's CPU has no ARM_FEATURE_V7VE, so ERET as such does not exist there.
    ASSERT_TRUE(translate_a32(0xf3de8f00, true)) << "subs pc, lr, #0";
    EXPECT_EQ(last_a32_ops().find("exception_with_syndrome"), std::string::npos);
}

TEST(A32Decode, StoreReleaseIsOrderedBeforeALaterLoadAcquire) {
    for (auto [insn, thumb, what] :
         {std::tuple{0xe180fc91u, false, "stl r1, [r0]"}, std::tuple{0xe1c0fc91u, false, "stlb r1, [r0]"},
          std::tuple{0xe8c01fafu, true, "stl r1, [r0]"}}) {
        ASSERT_TRUE(translate_a32(insn, thumb)) << what;
        const std::string ops = last_a32_ops();
        const size_t store = ops.find("zova_st_");
        ASSERT_NE(store, std::string::npos) << what << "\n" << ops;
        // A barrier on each side of the store, the later one a store-load one.
        EXPECT_NE(ops.rfind(" mb ", store), std::string::npos) << what << "\n" << ops;
        EXPECT_NE(ops.find(" mb ", store), std::string::npos) << what << "\n" << ops;
    }
}

TEST(A32Decode, ThumbSrsAndRfeAreNotBlockTransfers) {
    const struct {
        uint32_t insn;
        const char* call;  ///< A helper that the translation calls, or null for a word that is undefined.
    } cases[] = {
        {0xe80dc013, "get_r13_banked"},   // srsdb sp, #19
        {0xe98dc013, "get_r13_banked"},   // srsia sp, #19
        {0xe813c000, "cpsr_write_eret"},  // rfedb r3
        {0xe993c000, "cpsr_write_eret"},  // rfeia r3
        {0xe893c000, "lookup_tb_ptr"},    // ldm.w r3, {lr, pc}: a branch, which leaves the CPSR as it was
        {0xe90dc013, nullptr},            // stmdb sp, {r0, r1, r4, lr, pc}: a store of the PC
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translate_a32(c.insn, true, false, true), c.call != nullptr) << std::hex << c.insn;
        const std::string ops = last_ops();
        if (c.call) {
            EXPECT_NE(ops.find(std::string("call ") + c.call), std::string::npos) << std::hex << c.insn << "\n" << ops;
        }
        if (c.insn == 0xe893c000) {
            EXPECT_EQ(ops.find("cpsr_write_eret"), std::string::npos) << ops;
        }
    }
}

// LDRT, STRT and their kin access as the regime's EL0 does. Under an AArch64 hypervisor that hosts its EL0
// (HCR_EL2.E2H and TGE), a 32-bit process runs in the EL2&0 regime already, and keeps its own index.
TEST(A32Decode, UnprivilegedAccessesUseTheUserIndexOfTheRegime) {
    const struct {
        ARMMMUIdx current, user;
    } cases[] = {
        {ARMMMUIdx_E10_1, ARMMMUIdx_E10_0},   {ARMMMUIdx_E10_1_PAN, ARMMMUIdx_E10_0},
        {ARMMMUIdx_E3, ARMMMUIdx_E10_0},      {ARMMMUIdx_E10_0, ARMMMUIdx_E10_0},
        {ARMMMUIdx_E20_0, ARMMMUIdx_E20_0},   {ARMMMUIdx_E2, ARMMMUIdx_E2},
        {ARMMMUIdx_MPriv, ARMMMUIdx_MUser},   {ARMMMUIdx_MPrivNegPri, ARMMMUIdx_MUserNegPri},
        {ARMMMUIdx_MSPriv, ARMMMUIdx_MSUser}, {ARMMMUIdx_MSPrivNegPri, ARMMMUIdx_MSUserNegPri},
        {ARMMMUIdx_MUser, ARMMMUIdx_MUser},
    };
    for (const auto& c : cases) {
        DisasContext s{};
        s.mmu_idx = c.current;
        EXPECT_EQ(get_a32_user_mem_index(&s), arm_to_core_mmu_idx(c.user)) << std::hex << "index 0x" << c.current;
    }
}

// MRS and MSR of a banked register at EL1, with EL2 but no EL3: the mode and register each encoding names, or none
// for a register that is not there or that EL1 may not reach (Monitor and Hyp mode's).
TEST(A32Decode, BankedRegisterMovesNameTheirModeAndRegister) {
    enum : int { USR = 0x10, FIQ = 0x11, IRQ = 0x12, SVC = 0x13, ABT = 0x17, UND = 0x1b };
    const auto expected = [](bool spsr, int sysm) -> std::string {
        char text[32];
        const auto named = [&text](int mode, int regno) {
            snprintf(text, sizeof text, "$0x%x,$0x%x", mode, regno);
            return std::string(text);
        };
        const int pair_modes[] = {IRQ, SVC, ABT, UND};
        if (spsr) {
            if (sysm == 0x0e) {
                return named(FIQ, 16);
            }
            return sysm >= 0x10 && sysm <= 0x16 && sysm % 2 == 0 ? named(pair_modes[(sysm - 0x10) / 2], 16) : "";
        }
        if (sysm < 7) {
            return named(USR, sysm + 8);
        }
        if (sysm >= 8 && sysm < 15) {
            return named(FIQ, sysm);
        }
        return sysm >= 0x10 && sysm <= 0x17 ? named(pair_modes[(sysm - 0x10) / 2], sysm & 1 ? 13 : 14) : "";
    };
    // The mode and register of the helper call that the translation makes, or "" where it makes none.
    const auto called = [](const std::string& helper) -> std::string {
        const std::string ops = last_a32_ops();
        const size_t call = ops.find("call " + helper + ",");
        if (call == std::string::npos) {
            return "";
        }
        const std::string line = ops.substr(call, ops.find(' ', call + 5) - call);
        const size_t last = line.rfind(",$");
        return line.substr(line.rfind(",$", last - 1) + 1);
    };
    for (const bool spsr : {false, true}) {
        for (int sysm = 0; sysm < 32; sysm++) {
            const uint32_t fields = uint32_t(spsr) << 22 | uint32_t(sysm & 0xf) << 16 | uint32_t(sysm >> 4) << 8;
            translate_a32(0xe1000200 | fields);  // mrs r0, <banked>
            EXPECT_EQ(called("mrs_banked"), expected(spsr, sysm)) << "mrs " << spsr << " " << sysm;
            translate_a32(0xe120f201 | fields);  // msr <banked>, r1
            EXPECT_EQ(called("msr_banked"), expected(spsr, sysm)) << "msr " << spsr << " " << sysm;
        }
    }
}

}  // namespace
}  // namespace zova
