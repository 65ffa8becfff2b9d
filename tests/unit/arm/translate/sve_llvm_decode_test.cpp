// The SVE floating-point, SVE2 and SME decoders against llvm-mc: random words of each encoding space are translated
// and compiled one at a time, which must not abort, and a word is allocated exactly when llvm-mc, with the same
// features, disassembles it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/arm/translate/a64_harness.h"
#include "tests/unit/arm/translate/llvm_mc.h"

namespace zova {
namespace {

constexpr char LLVM_MC[] = "llvm-mc";
constexpr char FEATURES[] =
    "+sve2,+sve2-aes,+sve2-sha3,+sve2-sm4,+sve2-bitperm,+sme,+sme-f64,+sme-i64,+f32mm,+f64mm,+bf16,+i8mm";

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
    std::mt19937 random(llvm_mc_test::seed(20261228) ^ space.value);
    std::vector<uint32_t> words;
    for (int i = 0; i < llvm_mc_test::words_per_space(60000); i++) {
        words.push_back((uint32_t(random()) & ~space.mask) | space.value);
    }
    const std::set<uint32_t> known = llvm_mc_test::llvm_known(words, std::string("-triple=aarch64 -mattr=") + FEATURES);
    ASSERT_FALSE(known.empty());
    std::vector<uint32_t> refused, accepted;
    for (uint32_t w : words) {
        if (getenv("ZOVA_TEST_TRACE")) {
            fprintf(stderr, "%08x\n", w);
        }
        const bool allocated = translator.translate(w);
        const bool expected = known.count(w) != 0;
        if (allocated && !expected) {
            accepted.push_back(w);
        } else if (!allocated && expected) {
            refused.push_back(w);
        }
    }
    translator.vector_length = 16;
    const auto show = [](const std::vector<uint32_t>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < 100; i++) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08x\n", list[i]);
            text += hex;
        }
        return text;
    };
    EXPECT_GT(known.size(), words.size() / 100) << "too few words of the space are instructions";
    EXPECT_TRUE(refused.empty()) << refused.size() << " known words refused:\n" << show(refused);
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " unknown words accepted:\n" << show(accepted);
}

INSTANTIATE_TEST_SUITE_P(Spaces, SveLlvmDecode,
                         ::testing::Values(Space{"FloatingPoint", 0xfe000000, 0x64000000},
                                           Space{"IntegerMultiplyAdd", 0xff000000, 0x44000000},
                                           Space{"ReplicatingLoadsScalar", 0xfe00e000, 0xa4000000},
                                           Space{"ReplicatingLoadsImmediate", 0xfe00e000, 0xa4002000},
                                           Space{"Sve2Integer", 0xff000000, 0x45000000},
                                           Space{"SmeFloatOuterProducts", 0xfe000000, 0x80000000},
                                           Space{"SmeIntegerOuterProducts", 0xfe000000, 0xa0000000},
                                           Space{"SmeMoves", 0xfe000000, 0xc0000000},
                                           Space{"SmeLoadsAndStores", 0xfe000000, 0xe0000000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zova
