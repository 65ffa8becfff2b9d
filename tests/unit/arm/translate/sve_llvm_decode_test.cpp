// The SVE floating-point, SVE2 and SME decoders against llvm-mc: random words of each encoding space are translated
// and compiled one at a time, which must not abort, and a word is allocated exactly when llvm-mc, with the same
// features, disassembles it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/unit/arm/translate/a64_harness.h"
#include "tests/unit/arm/translate/cpu_models.h"
#include "tests/unit/arm/translate/llvm_mc.h"

namespace zova {
namespace {

// Each of the three parameterised suites here draws random words with a Space's fixed bits set,
// asks llvm-mc about the whole batch, and then translates the words one by one to compare the
// answers. The first suite judges by a set of known words, while the other two use Verdicts, whose
// text and loose words decide which disagreements are excused. Mismatches are gathered and
// reported together after the loop, so one run shows many of them. The translator is reached by
// reference and keeps its settings between tests, so settings changed for a loop are put back
// after it.
constexpr char LLVM_MC[] = "llvm-mc";
constexpr char FEATURES[] =
    "+sve2,+sve2-aes,+sve2-sha3,+sve2-sm4,+sve2-bitperm,+sme,+sme-f64,+sme-i64,+f32mm,+f64mm,+bf16,+i8mm";

// A word w belongs to the space when (w & mask) == value; the bits outside mask are free. The
// value must have no bits outside mask, because the tests OR it in and such a bit would then never
// vary.
struct Space {
    const char* name;
    uint32_t mask, value;
};

class SveLlvmDecode : public ::testing::TestWithParam<Space> {};

TEST_P(SveLlvmDecode, RandomWordsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    const Space space = GetParam();
    a64_test::Translator& translator = a64_test::translator();
    translator.vector_length = 64;
    // XORing in the space's value gives spaces with different values different words.
    // ContiguousLoads and ReplicatingLoadsScalar share the value 0xa4000000, so from an equal seed
    // they make the same draws and differ only in the bits that the masks fix.
    std::mt19937 random(llvm_mc_test::seed(20261228) ^ space.value);
    std::vector<uint32_t> words;
    for (int i = 0; i < llvm_mc_test::words_per_space(60000); i++) {
        // For FloatingPoint, a draw of 0xffffffff becomes 0x01ffffff once the masked bits are
        // cleared, and 0x65ffffff with the value put in.
        words.push_back((uint32_t(random()) & ~space.mask) | space.value);
    }
    const std::set<uint32_t> known = llvm_mc_test::llvm_known(words, std::string("-triple=aarch64 -mattr=") + FEATURES);
    // With no known words the comparison below would mean nothing, so the test ends here.
    ASSERT_FALSE(known.empty());
    std::vector<uint32_t> refused, accepted;
    for (uint32_t w : words) {
        // The word is printed before it is translated, so if the translation aborts, the last line
        // on stderr is the word that caused it.
        if (getenv("ZOVA_TEST_TRACE")) {
            fprintf(stderr, "%08x\n", w);
        }
        const bool allocated = translator.translate(w);
        // ADDSVL, ADDSPL and RDSVL, which this llvm-mc does not know.
        const bool sme_stack = (w & 0xff20f800) == 0x04205800;
        // A stack word counts as expected whenever the translator accepts it, so accepting one
        // can't fail the test. For example, 0x04bf5820 & 0xff20f800 is 0x04205800, which matches.
        const bool expected = known.count(w) != 0 || (sme_stack && allocated);
        if (allocated && !expected) {
            accepted.push_back(w);
        } else if (!allocated && expected) {
            refused.push_back(w);
        }
    }
    translator.vector_length = 16;
    // Lists at most 100 words, one to a line; the totals in the messages below still count them
    // all.
    const auto show = [](const std::vector<uint32_t>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < 100; i++) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08x\n", list[i]);
            text += hex;
        }
        return text;
    };
    // The set holds distinct words while the vector keeps duplicates, and the division rounds
    // down: 60000 words need at least 601 known ones. Without this bound, a space in which both
    // sides refuse nearly everything would pass while testing little.
    EXPECT_GT(known.size(), words.size() / 100) << "too few words of the space are instructions";
    EXPECT_TRUE(refused.empty()) << refused.size() << " known words refused:\n" << show(refused);
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " unknown words accepted:\n" << show(accepted);
}

// The two ReplicatingLoads spaces lie inside ContiguousLoads: they fix bits 15 to 13 as well, so
// each is an eighth of it and gets sampled more densely. The names become test name suffixes, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Spaces, SveLlvmDecode,
    ::testing::Values(Space{"FloatingPoint", 0xfe000000, 0x64000000},
                      Space{"IntegerMultiplyAdd", 0xff000000, 0x44000000}, Space{"Integer", 0xff000000, 0x04000000},
                      Space{"IntegerAndPermutes", 0xff000000, 0x05000000},
                      Space{"PredicatesAndCompares", 0xff000000, 0x24000000},
                      Space{"PredicatesAndCounts", 0xff000000, 0x25000000}, Space{"Gathers32", 0xfe000000, 0x84000000},
                      Space{"ContiguousLoads", 0xfe000000, 0xa4000000}, Space{"Gathers64", 0xfe000000, 0xc4000000},
                      Space{"Stores", 0xfe000000, 0xe4000000}, Space{"ReplicatingLoadsScalar", 0xfe00e000, 0xa4000000},
                      Space{"ReplicatingLoadsImmediate", 0xfe00e000, 0xa4002000},
                      Space{"Sve2Integer", 0xff000000, 0x45000000},
                      Space{"SmeFloatOuterProducts", 0xfe000000, 0x80000000},
                      Space{"SmeIntegerOuterProducts", 0xfe000000, 0xa0000000},
                      Space{"SmeMoves", 0xfe000000, 0xc0000000}, Space{"SmeLoadsAndStores", 0xfe000000, 0xe0000000}),
    [](const auto& info) { return std::string(info.param.name); });

// The base instructions, floating point and AdvSIMD against llvm-mc, with the features of the test CPU. Where llvm-mc
// and the decoder differ by design: the system registers, which the test CPU does not have; the words of the
// system space whose op0 is 0 and that are no instruction, which llvm-mc shows as moves of a system register; and
// the debug halting instructions, which are undefined while halting is disabled.
constexpr char A64_FEATURES[] =
    "+v8.7a,+crypto,+sha3,+sm4,+aes,+rand,+mte,+fp16fml,+dotprod,+flagm,+pauth,+predres,+sb,+ssbs,+bti,+i8mm,+bf16";

class A64LlvmDecode : public ::testing::TestWithParam<Space> {};

TEST_P(A64LlvmDecode, RandomWordsMatchLlvmMc) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    const Space space = GetParam();
    a64_test::Translator& translator = a64_test::translator();
    std::mt19937 random(llvm_mc_test::seed(20261230) ^ space.value);
    std::vector<uint32_t> words;
    // Some draws are dropped, so the loop runs until enough words are kept rather than for a fixed
    // number of draws.
    while (words.size() < size_t(llvm_mc_test::words_per_space(4000))) {
        const uint32_t w = (uint32_t(random()) & ~space.mask) | space.value;
        // Drops the words of the system space whose bits 20 and 19 are not both zero. 0xd5380000
        // has both set and is dropped; 0xd503201f has both clear and is kept.
        if ((w >> 22) != 0b1101010100 || (w >> 19 & 3) == 0) {
            words.push_back(w);
        }
    }
    const llvm_mc_test::Verdicts verdicts =
        llvm_mc_test::llvm_verdicts(words, std::string("-triple=aarch64 -mattr=") + A64_FEATURES, 4);
    std::string wrong;
    size_t allocated_count = 0;
    for (uint32_t w : words) {
        const std::string text = verdicts.text.contains(w) ? verdicts.text.at(w) : "";
        // Both the encoding and llvm-mc's text must match, so other words of the system space,
        // such as an msr to a named PSTATE field, are still compared.
        const bool generic_system = (w >> 22) == 0b1101010100 && (w >> 19 & 3) == 0 &&
                                    (text.starts_with("msr\tS0_") || text.starts_with("mrs\t"));
        // The prefix "dcps" has no tab after it because a digit follows in the mnemonic: dcps1,
        // dcps2 or dcps3.
        const bool halting = text.starts_with("hlt\t") || text.starts_with("dcps");
        // Excused words are translated too, so they still have to get through the translator and
        // they count towards allocated_count.
        const bool allocated = translator.translate(w);
        allocated_count += allocated;
        // The limit is in characters, not words, and is tested before a line is added, so the text
        // can end slightly over 4000. The first mismatch is always recorded, which is enough to
        // fail the test.
        if (!verdicts.loose.contains(w) && !generic_system && !halting && allocated != verdicts.known.contains(w) &&
            wrong.size() < 4000) {
            char line[128];
            snprintf(line, sizeof(line), "%08x %s %s\n", w, allocated ? "accepted" : "refused", text.c_str());
            wrong += line;
        }
    }
    EXPECT_GT(allocated_count, words.size() / 10) << std::hex << space.value;
    EXPECT_TRUE(wrong.empty()) << "words that llvm-mc disagrees with:\n" << wrong;
}

// These masks leave the top bits free. LoadsAndStores, for example, fixes only bit 27 to 1 and bit
// 25 to 0, so bit 26 and bits 31 to 28 vary.
INSTANTIATE_TEST_SUITE_P(Spaces, A64LlvmDecode,
                         ::testing::Values(Space{"DataProcessingImmediate", 0x1c000000, 0x10000000},
                                           Space{"BranchesAndSystem", 0x1c000000, 0x14000000},
                                           Space{"LoadsAndStores", 0x0a000000, 0x08000000},
                                           Space{"DataProcessingRegister", 0x0e000000, 0x0a000000},
                                           Space{"FloatingPointAndAdvSimd", 0x0e000000, 0x0e000000}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The AArch64 models. llvm-mc is told of the features that their ID registers give
/// (llvm_mc_test::llvm_a64_features()).
constexpr const char* A64_MODELS[] = {"cortex-a53", "cortex-a57", "cortex-a72", "cortex-a76", "neoverse-n1", "max"};

/// Every space of the base instructions, AdvSIMD, SVE and SME.
constexpr Space A64_SPACES[] = {
    {"DataProcessingImmediate", 0x1c000000, 0x10000000},
    {"BranchesAndSystem", 0x1c000000, 0x14000000},
    {"LoadsAndStores", 0x0a000000, 0x08000000},
    {"DataProcessingRegister", 0x0e000000, 0x0a000000},
    {"FloatingPointAndAdvSimd", 0x0e000000, 0x0e000000},
    {"SveFloatingPoint", 0xfe000000, 0x64000000},
    {"SveIntegerMultiplyAdd", 0xff000000, 0x44000000},
    {"SveInteger", 0xff000000, 0x04000000},
    {"SveIntegerAndPermutes", 0xff000000, 0x05000000},
    {"SvePredicatesAndCompares", 0xff000000, 0x24000000},
    {"SvePredicatesAndCounts", 0xff000000, 0x25000000},
    {"SveGathers32", 0xfe000000, 0x84000000},
    {"SveContiguousLoads", 0xfe000000, 0xa4000000},
    {"SveGathers64", 0xfe000000, 0xc4000000},
    {"SveStores", 0xfe000000, 0xe4000000},
    {"Sve2Integer", 0xff000000, 0x45000000},
    {"SmeFloatOuterProducts", 0xfe000000, 0x80000000},
    {"SmeIntegerOuterProducts", 0xfe000000, 0xa0000000},
    {"SmeMoves", 0xfe000000, 0xc0000000},
    {"SmeLoadsAndStores", 0xfe000000, 0xe0000000},
};

// The parameter pairs a model name with a space; six models and twenty spaces make 120 tests.
class A64ModelDecode : public ::testing::TestWithParam<std::tuple<const char*, Space>> {};

/// Random words of each space translated for the model and compared with llvm-mc told of the same features, with
/// the departures of A64LlvmDecode and SveLlvmDecode: a word that the model lacks must be refused there.
TEST_P(A64ModelDecode, RandomWordsMatchLlvmMcWithTheModelsFeatures) {
    if (!llvm_mc_test::have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    const auto& [model, space] = GetParam();
    const llvm_mc_test::ModelFeatures& features = llvm_mc_test::model_features(model);
    a64_test::Translator& translator = a64_test::translator();
    // This must be a copy, since the next line overwrites the translator's registers.
    const ARMIdRegisters saved = translator.isar;
    translator.isar = features.isar;
    translator.features = features.features;
    // Bits 35 to 32 of ID_AA64PFR0 are the SVE field; a model with zero there keeps the 16-byte
    // length.
    translator.vector_length = (features.isar.id_aa64pfr0 >> 32 & 15) ? 64 : 16;
    // Hashing a std::string takes the characters of the name, not the pointer, so the words don't
    // depend on where the literal lies. The hash can differ between standard libraries, and the
    // words with it.
    std::mt19937 random(llvm_mc_test::seed(20261231) ^ space.value ^ std::hash<std::string>{}(model));
    std::vector<uint32_t> words;
    while (words.size() < size_t(llvm_mc_test::words_per_space(3000))) {
        const uint32_t w = (uint32_t(random()) & ~space.mask) | space.value;
        if ((w >> 22) != 0b1101010100 || (w >> 19 & 3) == 0) {
            words.push_back(w);
        }
    }
    // The option string comes from the same ModelFeatures that set up the translator, so both
    // sides judge the words for one model.
    const llvm_mc_test::Verdicts verdicts =
        llvm_mc_test::llvm_verdicts(words, "-triple=aarch64 " + llvm_mc_test::llvm_a64_features(features), 4);
    std::string wrong;
    for (uint32_t w : words) {
        const std::string text = verdicts.text.contains(w) ? verdicts.text.at(w) : "";
        const bool generic_system = (w >> 22) == 0b1101010100 && (w >> 19 & 3) == 0 &&
                                    (text.starts_with("msr\tS0_") || text.starts_with("mrs\t"));
        const bool halting = text.starts_with("hlt\t") || text.starts_with("dcps");
        // ADDSVL, ADDSPL and RDSVL, which this llvm-mc does not know.
        const bool sme_stack = (w & 0xff20f800) == 0x04205800;
        const bool allocated = translator.translate(w);
        // Only an accepted stack word is excused; a refused one is compared like any other.
        if (!verdicts.loose.contains(w) && !generic_system && !halting && !(sme_stack && allocated) &&
            allocated != verdicts.known.contains(w) && wrong.size() < 4000) {
            char line[128];
            snprintf(line, sizeof(line), "%08x %s %s\n", w, allocated ? "accepted" : "refused", text.c_str());
            wrong += line;
        }
    }
    // Unlike isar, the features and the vector length are not saved: they go back to the fixed
    // values 0 and 16. No minimum of accepted words is checked afterwards, as a model without an
    // extension may refuse a whole space.
    translator.isar = saved;
    translator.features = 0;
    translator.vector_length = 16;
    EXPECT_TRUE(wrong.empty()) << model << " " << llvm_mc_test::llvm_a64_features(features)
                               << ": words that llvm-mc disagrees with:\n"
                               << wrong;
}

INSTANTIATE_TEST_SUITE_P(Models, A64ModelDecode,
                         ::testing::Combine(::testing::ValuesIn(A64_MODELS), ::testing::ValuesIn(A64_SPACES)),
                         [](const auto& info) {
                             // GoogleTest doesn't allow hyphens in test names, so "cortex-a53"
                             // with BranchesAndSystem becomes "cortex_a53_BranchesAndSystem".
                             std::string name =
                                 std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace zova
