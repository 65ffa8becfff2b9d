// The M-profile vector decoder against llvm-mc, and translated vector instructions run on a bare CPU state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arm/cpu/exception.h"
#include "arm/helpers/mve.h"
#include "arm/sysregs/cpreg_table.h"
#include "arm/translate/a32/translate_a32.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

/// A Cortex-M core with the integer and floating-point vector extension.
const ARMIdRegisters& mve_isar() {
    static const ARMIdRegisters isar = [] {
        ARMIdRegisters id{};
        id.id_pfr1 = 0x00000200;
        id.id_isar0 = 0x01101110;
        id.mvfr0 = 0x10110221;
        id.mvfr1 = 0x12100211;
        id.mvfr2 = 0x00000040;
        return id;
    }();
    return isar;
}

/// How a block of one instruction starts: `eci` beats done, and `no_pred` for a block that nothing predicates.
struct Start {
    int eci = 0;
    bool no_pred = false;
};

/// Emits one 32-bit Thumb instruction, with the first halfword on top; returns whether it was allocated. With
/// `vector_only`, only the vector decoder sees it.
bool emit_thumb(uint32_t insn, Start start, int* jump_type = nullptr, bool vector_only = false) {
    DisasContext s{};
    static const ARMCPRegTable no_registers;
    s.tb = &a64_test::translator().tb;
    s.cp_regs = &no_registers;
    s.pc_first = s.pc_curr = s.pc_save = a64_test::PC;
    s.pc_next = a64_test::PC + 4;
    s.thumb = true;
    s.num_insns = s.max_insns = 1;
    s.isar = &mve_isar();
    for (ARMFeature feature : {ARM_FEATURE_V6, ARM_FEATURE_THUMB2, ARM_FEATURE_V7, ARM_FEATURE_V8, ARM_FEATURE_V8_1M,
                               ARM_FEATURE_M, ARM_FEATURE_M_MAIN}) {
        s.features |= arm_feature_bit(feature);
    }
    s.vfp_enabled = true;
    s.be_data = MO_LE;
    s.insn = insn;
    s.eci = start.eci;
    s.mve_no_pred = start.no_pred;
    s.eci_handled = false;
    arm_gen_insn_start(&s, 0);
    const bool allocated = vector_only ? disas_mve(&s, insn) : disas_thumb_insn(&s, insn, true);
    if (!allocated) {
        gen_undefined_insn(&s);
    }
    if (jump_type) {
        *jump_type = int{s.jump_type};
    }
    return allocated;
}

/// Translates and compiles one instruction, which must not abort.
bool translate(uint32_t insn, bool vector_only = false) {
    bool allocated = false;
    EXPECT_NE(a64_test::compile_ops([&] { allocated = emit_thumb(insn, {}, nullptr, vector_only); }), nullptr)
        << std::hex << insn;
    return allocated;
}

bool have_llvm_tools() {
    return std::system("command -v llvm-mc >/dev/null 2>&1 && command -v llvm-objdump >/dev/null 2>&1") == 0;
}

constexpr char LLVM_TARGET[] = "--triple=thumbv8.1m.main --mattr=+mve.fp,+fp64";

/// What llvm-mc makes of each word: its mnemonic, for the words that it decodes. Each word is a symbol of its own,
/// so that the disassembler, which steps a byte on after a word that it does not know, starts afresh at the next.
std::map<uint32_t, std::string> llvm_mnemonics(const std::vector<uint32_t>& words) {
    char source[] = "/tmp/zova-mve-XXXXXX";
    const int fd = mkstemp(source);
    EXPECT_GE(fd, 0);
    std::string text = ".thumb\n.syntax unified\n";
    char line[64];
    for (size_t i = 0; i < words.size(); i++) {
        snprintf(line, sizeof(line), "w%zu:\n.inst.w 0x%08x\n", i, words[i]);
        text += line;
    }
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const std::string object = std::string(source) + ".o";
    const std::string command = std::string("llvm-mc ") + LLVM_TARGET + " -filetype=obj -o " + object + " " + source +
                                " && llvm-objdump -d " + LLVM_TARGET + " " + object + " 2>/dev/null";
    std::map<uint32_t, std::string> known;
    FILE* pipe = popen(command.c_str(), "r");
    char output[512];
    while (pipe && fgets(output, sizeof(output), pipe)) {
        unsigned address, b[4];
        char mnemonic[32];
        int consumed = 0;
        if (sscanf(output, " %x: %2x %2x %2x %2x %31s%n", &address, &b[0], &b[1], &b[2], &b[3], mnemonic, &consumed) ==
                6 &&
            address % 4 == 0 && address / 4 < words.size() && mnemonic[0] != '<') {
            std::string operands = output + consumed;
            operands.erase(0, operands.find_first_not_of(" \t"));
            operands.erase(operands.find_last_not_of(" \t\n") + 1);
            known[words[address / 4]] = std::string(mnemonic) + " " + operands;
        }
    }
    if (pipe) {
        pclose(pipe);
    }
    unlink(source);
    unlink(object.c_str());
    return known;
}

/// Whether llvm-mc's text is an M-profile vector instruction: it names a Q register, or it is VPST or VPNOT.
bool is_vector(const std::string& text) {
    const std::string mnemonic = text.substr(0, text.find(' '));
    if (mnemonic == "vpnot" || mnemonic.starts_with("vpst")) {
        return true;
    }
    const std::string operands = text.substr(mnemonic.size());
    for (size_t i = operands.find('q'); i != operands.npos; i = operands.find('q', i + 1)) {
        if (i + 1 < operands.size() && std::isdigit(static_cast<unsigned char>(operands[i + 1])) &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(operands[i - 1])))) {
            return true;
        }
    }
    return false;
}

/// The operands of llvm-mc's text, without spaces.
std::vector<std::string> operand_list(const std::string& operands) {
    std::vector<std::string> list;
    for (size_t at = 0; at < operands.size();) {
        const size_t end = std::min(operands.find(',', at), operands.size());
        std::string operand = operands.substr(at, end - at);
        operand.erase(0, operand.find_first_not_of(" \t"));
        operand.erase(operand.find_last_not_of(" \t\n") + 1);
        if (!operand.empty()) {
            list.push_back(operand);
        }
        at = end + 1;
    }
    return list;
}

/// Whether the decoder handles an instruction: every vector instruction, but not those that name the SP or the PC
/// where the architecture leaves them unpredictable.
bool handled(const std::string& text) {
    if (!is_vector(text)) {
        return false;
    }
    const std::string mnemonic = text.substr(0, text.find(' '));
    const std::string operands = text.substr(mnemonic.size());
    const bool memory = mnemonic.starts_with("vldr") || mnemonic.starts_with("vstr") || mnemonic.starts_with("vld2") ||
                        mnemonic.starts_with("vld4") || mnemonic.starts_with("vst2") || mnemonic.starts_with("vst4");
    const std::string address = operands.substr(std::min(operands.find('['), operands.size()));
    const bool writeback = address.find('!') != address.npos || address.find("],") != address.npos;
    if (memory) {
        if (address.find("pc") != address.npos || (writeback && address.find("sp") != address.npos)) {
            return false;
        }
        // A gather may not load into its own vector of offsets or addresses.
        const std::string target = operands.substr(operands.find_first_not_of(" \t{"), 2);
        if (mnemonic.starts_with("vldr") &&
            (address.find(target + ",") != address.npos || address.find(target + "]") != address.npos)) {
            return false;
        }
    } else if (operands.find("sp") != operands.npos || operands.find("pc") != operands.npos) {
        return false;
    }
    // Unpredictable: VQDMULL of words into one of its sources, and two lanes into one register.
    const std::vector<std::string> list = operand_list(operands);
    const auto repeated = [&](size_t count) {
        return list.size() >= count &&
               std::find(list.begin() + 1, list.begin() + count, list[0]) != list.begin() + count;
    };
    if (mnemonic.starts_with("vqdmull") && mnemonic.ends_with(".s32") && repeated(3)) {
        return false;
    }
    if (mnemonic == "vmov" && !list.empty() && list[0][0] != 'q' && repeated(2)) {
        return false;
    }
    return true;
}

TEST(MveDecode, KnownEncodingsAreAllocated) {
    // From the assembler: vadd.i8 q0,q1,q2; vmulh.u32; vmullt.p16; vneg.s32; vmvn; vdup.16 q1,r2; vpnot; vpste.
    for (uint32_t insn :
         {0xef020844u, 0xfe230e05u, 0xfe331e04u, 0xffb903c2u, 0xffb005c2u, 0xeea22b30u, 0xfe310f4du, 0xfe718f4du}) {
        EXPECT_TRUE(translate(insn)) << std::hex << insn;
    }
    // A Q register of 8 or more, a byte and halfword VDUP at once, and VDUP of the SP.
    for (uint32_t insn : {0xef420844u, 0xef0208e4u, 0xeee01b30u, 0xeee0db10u}) {
        EXPECT_FALSE(translate(insn)) << std::hex << insn;
    }
}

TEST(MveDecode, ReservedEciRaisesAnInvalidStateFault) {
    for (int eci : {3, 6, 15}) {
        int jump_type = 0;
        bool allocated = false;
        ASSERT_NE(a64_test::compile_ops([&] { allocated = emit_thumb(0xef020844, {.eci = eci}, &jump_type); }),
                  nullptr);
        EXPECT_TRUE(allocated) << eci;
        EXPECT_EQ(jump_type, int{DISAS_NORETURN}) << eci;
    }
}

TEST(MveDecode, RandomWordsAgreeWithLlvmMc) {
    if (!have_llvm_tools()) {
        GTEST_SKIP() << "llvm-mc or llvm-objdump is not installed";
    }
    std::mt19937 random(25);
    std::vector<uint32_t> words;
    // The spaces of the vector instructions: the coprocessor-like top bytes with bits 11:8 of most of their forms.
    for (int i = 0; i < 300000; i++) {
        static constexpr uint32_t tops[] = {0xec000000, 0xed000000, 0xee000000, 0xef000000,
                                            0xfc000000, 0xfd000000, 0xfe000000, 0xff000000};
        words.push_back((random() & 0x00ffffff) | tops[i % 8]);
    }
    const std::map<uint32_t, std::string> known = llvm_mnemonics(words);
    std::string wrongly_accepted, wrongly_refused;
    size_t allocated_count = 0;
    for (size_t i = 0; i < words.size(); i++) {
        const uint32_t w = words[i];
        if (i % 1024 == 1023) {
            tcg_region_reset_all();  // Keeps the code buffer from filling.
        }
        const bool allocated = translate(w);
        const bool vector = translate(w, true);
        allocated_count += vector;
        const auto it = known.find(w);
        char hex[64];
        if (vector && (it == known.end() || !handled(it->second)) && wrongly_accepted.size() < 2000) {
            snprintf(hex, sizeof(hex), "%08x %s\n", w, it == known.end() ? "" : it->second.c_str());
            wrongly_accepted += hex;
        }
        if (!allocated && it != known.end() && handled(it->second) && wrongly_refused.size() < 2000) {
            snprintf(hex, sizeof(hex), "%08x %s\n", w, it->second.c_str());
            wrongly_refused += hex;
        }
    }
    EXPECT_GT(allocated_count, 0u);
    EXPECT_TRUE(wrongly_accepted.empty()) << "words that llvm-mc does not know:\n" << wrongly_accepted;
    EXPECT_TRUE(wrongly_refused.empty()) << "words refused:\n" << wrongly_refused;
}

TEST(MveDecode, ScalarShiftsAndVctpAgreeWithLlvmMc) {
    if (!have_llvm_tools()) {
        GTEST_SKIP() << "llvm-mc or llvm-objdump is not installed";
    }
    static const std::vector<std::string> names = {"asrl",   "lsll",    "lsrl",    "sqshll", "uqshll", "srshrl",
                                                   "urshrl", "sqrshrl", "uqrshll", "sqshl",  "uqshl",  "srshr",
                                                   "urshr",  "sqrshr",  "uqrshl",  "vctp"};
    std::mt19937 random(121);
    std::vector<uint32_t> words;
    for (int i = 0; i < 20000; i++) {
        // The shifts lie under ORR with the flags and Rn of 0 to 15; VCTP has one form per size and register.
        words.push_back(i % 4 == 3 ? 0xf000e801 | (random() & 0x003f0000) : 0xea500000 | (random() & 0x000fffff));
    }
    const std::map<uint32_t, std::string> known = llvm_mnemonics(words);
    std::string wrong;
    for (size_t i = 0; i < words.size(); i++) {
        if (i % 1024 == 1023) {
            tcg_region_reset_all();
        }
        bool allocated = false;
        int jump_type = 0;
        EXPECT_NE(a64_test::compile_ops([&] {
                      DisasContext s{};
                      s.isar = &mve_isar();
                      s.features = arm_feature_bit(ARM_FEATURE_M) | arm_feature_bit(ARM_FEATURE_V8) |
                                   arm_feature_bit(ARM_FEATURE_M_MAIN) | arm_feature_bit(ARM_FEATURE_V8_1M);
                      s.thumb = true;
                      s.vfp_enabled = true;
                      s.tb = &a64_test::translator().tb;
                      s.pc_first = s.pc_curr = s.pc_save = a64_test::PC;
                      s.pc_next = a64_test::PC + 4;
                      s.num_insns = s.max_insns = 1;
                      arm_gen_insn_start(&s, 0);
                      allocated = disas_mve_thumb(&s, words[i]);
                      if (!allocated) {
                          gen_undefined_insn(&s);
                      }
                      jump_type = s.jump_type;
                  }),
                  nullptr);
        const auto it = known.find(words[i]);
        std::string mnemonic = it == known.end() ? "" : it->second.substr(0, it->second.find(' '));
        mnemonic = mnemonic.substr(0, mnemonic.find('.'));
        const bool listed = std::find(names.begin(), names.end(), mnemonic) != names.end();
        // The architecture leaves the SP and the PC unpredictable in these forms, and a shift count in a register
        // that the shift writes.
        bool unpredictable = it != known.end() &&
                             (it->second.find("sp") != std::string::npos || it->second.find("pc") != std::string::npos);
        if (it != known.end()) {
            std::vector<std::string> registers;
            for (const std::string& operand : operand_list(it->second.substr(it->second.find(' ') + 1))) {
                if (operand[0] != '#') {
                    unpredictable |= std::find(registers.begin(), registers.end(), operand) != registers.end();
                    registers.push_back(operand);
                }
            }
        }
        // The unpredictable shifts are undefined instructions, and VCTP leaves them to the other decoders, as it
        // does the words that are not its own.
        const bool executes = allocated && jump_type != int{DISAS_NORETURN};
        const bool undefined = allocated && jump_type == int{DISAS_NORETURN};
        const bool expected_undefined = listed && unpredictable && mnemonic != "vctp";
        const bool expected_refused = !listed || (unpredictable && mnemonic == "vctp");
        // With RdaHi the SP a pair shift is undefined, where llvm-mc sees another unpredictable word.
        const bool sp_pair = (words[i] >> 9 & 7) == 6 && (words[i] & 0x10d) == 0x10d;
        const bool bad = sp_pair ? executes
                                 : (expected_refused     ? allocated
                                    : expected_undefined ? !undefined
                                                         : !executes);
        if (bad && wrong.size() < 2000) {
            char line[96];
            snprintf(line, sizeof(line), "%08x %s %s\n", words[i],
                     executes    ? "executes"
                     : undefined ? "undefined"
                                 : "refused",
                     it == known.end() ? "" : it->second.c_str());
            wrong += line;
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong;
}

class MveExec : public ::testing::Test {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    MveExec() {
        env->v7m.ltpsize = 4;
        env->thumb = true;
    }
    void* q(int n) { return env->vfp.zregs[n].d; }
    void fill_words(int n, uint32_t value) {
        for (int e = 0; e < 4; e++) {
            lane_set<uint32_t>(q(n), e, value);
        }
    }

    /// Runs one instruction that does not end its block.
    void run(uint32_t insn, Start start = {}) {
        bool allocated = false;
        const uint8_t* code = a64_test::compile_ops([&] { allocated = emit_thumb(insn, start); });
        ASSERT_TRUE(allocated) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }
};

TEST_F(MveExec, AddInlineAndThroughTheHelperAgree) {
    for (int e = 0; e < 16; e++) {
        lane_set<uint8_t>(q(1), e, uint8_t(e * 17));
        lane_set<uint8_t>(q(2), e, uint8_t(250 - e));
    }
    run(0xef020844, {.no_pred = true});  // vadd.i8 q0, q1, q2
    uint8_t inline_result[16];
    std::memcpy(inline_result, q(0), 16);
    std::memset(q(0), 0, 16);
    run(0xef020844);
    EXPECT_EQ(std::memcmp(inline_result, q(0), 16), 0);
    for (int e = 0; e < 16; e++) {
        EXPECT_EQ(lane_get<uint8_t>(q(0), e), uint8_t(e * 17 + 250 - e)) << e;
    }
}

TEST_F(MveExec, PredicatedAddKeepsInactiveLanesAndStepsVpr) {
    std::memset(q(0), 0xee, 16);
    std::memset(q(1), 1, 16);
    std::memset(q(2), 2, 16);
    env->v7m.vpr = 0x00ff | 0x8 << 16 | 0x8 << 20;  // the last instruction of a VPT block, beats 0 and 1 on
    run(0xef020844);
    EXPECT_EQ(lane_get<uint8_t>(q(0), 7), 3);
    EXPECT_EQ(lane_get<uint8_t>(q(0), 8), 0xee);
    EXPECT_EQ(env->v7m.vpr, 0x00ffu);
}

TEST_F(MveExec, VdupThroughTheHelperReplicatesTheElement) {
    env->regs[2] = 0xabcd1234;
    env->condexec_bits = 0x20;
    std::memset(q(1), 0, 16);
    run(0xeea22b30, {.eci = 2});  // vdup.16 q1, r2 after beats 0 and 1
    EXPECT_EQ(lane_get<uint32_t>(q(1), 1), 0u);
    EXPECT_EQ(lane_get<uint32_t>(q(1), 2), 0x12341234u);
    EXPECT_EQ(env->condexec_bits, 0u);
}

TEST_F(MveExec, AcrossVectorSumsAndScalarOperands) {
    for (int e = 0; e < 16; e++) {
        lane_set<int8_t>(q(1), e, int8_t(-e));
    }
    env->regs[0] = 1000;
    run(0xeef10f02);  // vaddv.s8 r0, q1: the old r0 is not added
    EXPECT_EQ(env->regs[0], uint32_t(-120));
    std::memset(q(3), 0xff, 16);
    env->regs[2] = 5;
    run(0xfef52f26);  // vaddva.u16 r2, q3
    EXPECT_EQ(env->regs[2], 5u + 8 * 0xffff);
    env->regs[2] = 7;
    run(0xee230f42);  // vadd.i32 q0, q1, r2
    EXPECT_EQ(lane_get<uint32_t>(q(0), 0), lane_get<uint32_t>(q(1), 0) + 7);
    fill_words(0, 10);
    fill_words(1, 3);
    run(0xee230e42);  // vmla.s32 q0, q1, r2: 10 + 3 * 7
    EXPECT_EQ(lane_get<uint32_t>(q(0), 2), 31u);
    run(0xee231e42);  // vmlas.s32 q0, q1, r2: 31 * 3 + 7
    EXPECT_EQ(lane_get<uint32_t>(q(0), 2), 100u);
}

TEST_F(MveExec, ImmediatesInlineAndPredicated) {
    run(0xef810052, {.no_pred = true});  // vmov.i32 q0, #0x12
    EXPECT_EQ(lane_get<uint32_t>(q(0), 3), 0x12u);
    env->v7m.vpr = 0x000f | 0x8 << 16 | 0x8 << 20;  // word 0 only
    run(0xef810352);                                // vorr.i32 q0, #0x1200
    EXPECT_EQ(lane_get<uint32_t>(q(0), 0), 0x1212u);
    EXPECT_EQ(lane_get<uint32_t>(q(0), 1), 0x12u);
}

TEST_F(MveExec, CompareThenSelect) {
    for (int e = 0; e < 16; e++) {
        lane_set<int8_t>(q(0), e, int8_t(e));
        lane_set<int8_t>(q(1), e, 8);
        lane_set<int8_t>(q(2), e, -1);
    }
    int jump_type = 0;
    ASSERT_NE(a64_test::compile_ops([&] { emit_thumb(0xfe011f03, {}, &jump_type); }), nullptr);
    EXPECT_EQ(jump_type, int{DISAS_UPDATE_NOCHAIN});
    run(0xfe011f03);  // vcmp.s8 gt, q0, q1
    EXPECT_EQ(env->v7m.vpr, 0xfe00u);
    run(0xfe330f05);  // vpsel q0, q1, q2
    EXPECT_EQ(lane_get<int8_t>(q(0), 8), -1);
    EXPECT_EQ(lane_get<int8_t>(q(0), 9), 8);
}

TEST_F(MveExec, VpstSetsTheMasksAndEndsTheBlock) {
    int jump_type = 0;
    ASSERT_NE(a64_test::compile_ops([&] { emit_thumb(0xfe718f4d, {}, &jump_type); }), nullptr);  // vpste
    EXPECT_EQ(jump_type, int{DISAS_UPDATE_NOCHAIN});
    run(0xfe718f4d);
    EXPECT_EQ(env->v7m.vpr >> 16 & 0xff, 0xccu);
    env->v7m.vpr = 0;
    env->condexec_bits = 0x20;
    run(0xfe718f4d, {.eci = 2});  // beat 1 done: only MASK23
    EXPECT_EQ(env->v7m.vpr >> 16 & 0xff, 0xc0u);
    EXPECT_EQ(env->condexec_bits, 0u);
}

TEST_F(MveExec, ScalarShiftsOfPairsAndRegisters) {
    env->regs[0] = 0x00000010;
    env->regs[1] = 0x80000000;
    run(0xea5001ef);  // asrl r0, r1, #3
    EXPECT_EQ(env->regs[0], 0x00000002u);
    EXPECT_EQ(env->regs[1], 0xf0000000u);
    for (const auto& [value, expected] : {std::pair{3, 2}, std::pair{-3, -1}}) {
        env->regs[0] = uint32_t(value);
        env->regs[1] = value < 0 ? 0xffffffff : 0;
        env->regs[2] = 1;
        run(0xea51212d);  // sqrshrl r0, r1, #64, r2: 1.5 and -1.5 round up
        EXPECT_EQ(env->regs[0], uint32_t(expected)) << value;
        EXPECT_EQ(env->regs[1], expected < 0 ? 0xffffffffu : 0u) << value;
    }
    env->QF = 0;
    env->regs[0] = 0x20000000;
    run(0xea500fcf);  // uqshl r0, #3
    EXPECT_EQ(env->regs[0], 0xffffffffu);
    EXPECT_EQ(env->QF, 1u);
    env->regs[0] = 7;
    run(0xea500fdf);  // urshr r0, #3: 0.875 rounds to 1
    EXPECT_EQ(env->regs[0], 1u);
}

TEST_F(MveExec, VctpActivatesTheFirstElements) {
    int jump_type = 0;
    ASSERT_NE(a64_test::compile_ops([&] { emit_thumb(0xf022e801, {}, &jump_type); }), nullptr);
    EXPECT_EQ(jump_type, int{DISAS_UPDATE_NOCHAIN});
    for (const auto& [count, p0] : {std::pair{3u, 0x0fffu}, std::pair{0u, 0u}, std::pair{100u, 0xffffu}}) {
        env->regs[2] = count;
        env->v7m.vpr = 0;
        run(0xf022e801);  // vctp.32 r2
        EXPECT_EQ(env->v7m.vpr, p0) << count;
    }
}

TEST_F(MveExec, ShiftFastPathsAgreeWithTheHelpers) {
    // vshl.i8 #3, vshr.s8 #8, vshr.u16 #16, vshr.s32 #5, vsri.8 #3, vsli.32 #7, vshllb.s8 #3, vshllt.u8 #5,
    // vshllt.s16 #16, vshllb.u8 #8, vmovlb.u16, vmovlt.s8.
    std::mt19937 random(7);
    for (uint32_t insn : {0xef8b0552u, 0xef880052u, 0xff900052u, 0xefbb0052u, 0xff8d0452u, 0xffa70552u, 0xeeab0f42u,
                          0xfead1f42u, 0xee351e03u, 0xfe310e03u, 0xfeb00f42u, 0xeea81f42u}) {
        uint32_t source[4], destination[4];
        for (int e = 0; e < 4; e++) {
            source[e] = uint32_t(random());
            destination[e] = uint32_t(random());
        }
        std::memcpy(q(1), source, 16);
        std::memcpy(q(0), destination, 16);
        run(insn, {.no_pred = true});
        uint8_t inline_result[16];
        std::memcpy(inline_result, q(0), 16);
        std::memcpy(q(0), destination, 16);
        run(insn);
        EXPECT_EQ(std::memcmp(inline_result, q(0), 16), 0) << std::hex << insn;
    }
    std::memset(q(1), 0x80, 16);
    run(0xef880052, {.no_pred = true});  // vshr.s8 #8 keeps the sign
    EXPECT_EQ(lane_get<uint8_t>(q(0), 5), 0xffu);
    run(0xee351e03);  // vshllt.s16 #16 of 0x8080
    EXPECT_EQ(lane_get<uint32_t>(q(0), 1), 0x80800000u);
}

TEST_F(MveExec, TwoLaneMovesPairTheLowRegisterWithTheLowHalf) {
    for (int e = 0; e < 4; e++) {
        lane_set<uint32_t>(q(2), e, 10 + e);
    }
    run(0xec014f10);  // vmov r0, r1, q2[3], q2[1]
    EXPECT_EQ(env->regs[0], 11u);
    EXPECT_EQ(env->regs[1], 13u);
    env->regs[3] = 30;
    env->regs[4] = 40;
    run(0xec144f03);  // vmov q2[2], q2[0], r3, r4
    EXPECT_EQ(lane_get<uint32_t>(q(2), 0), 30u);
    EXPECT_EQ(lane_get<uint32_t>(q(2), 2), 40u);
    // After beats 0 and 1 only the high half moves, and the ECI state is written back.
    env->regs[3] = 31;
    env->regs[4] = 41;
    env->condexec_bits = 0x20;
    run(0xec144f03, {.eci = 2});
    EXPECT_EQ(lane_get<uint32_t>(q(2), 0), 30u);
    EXPECT_EQ(lane_get<uint32_t>(q(2), 2), 41u);
    EXPECT_EQ(env->condexec_bits, 0u);
    EXPECT_FALSE(translate(0xec000f10));  // lanes to r0 and r0
    EXPECT_TRUE(translate(0xec100f10));   // r0 and r0 to lanes
}

}  // namespace
}  // namespace zova
