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

namespace zova {
namespace {

constexpr char LLVM_MC[] = "llvm-mc";
constexpr char FEATURES[] =
    "+sve2,+sve2-aes,+sve2-sha3,+sve2-sm4,+sve2-bitperm,+sme,+sme-f64,+sme-i64,+f32mm,+f64mm,+bf16,+i8mm";

bool have_llvm_mc() { return std::system((std::string("command -v ") + LLVM_MC + " >/dev/null 2>&1").c_str()) == 0; }

/// The words that llvm-mc decodes.
std::set<uint32_t> llvm_known(const std::vector<uint32_t>& words) {
    char path[] = "/tmp/zova-sve-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string text;
    char line[64];
    for (uint32_t w : words) {
        snprintf(line, sizeof(line), "0x%02x 0x%02x 0x%02x 0x%02x\n", w & 0xff, w >> 8 & 0xff, w >> 16 & 0xff, w >> 24);
        text += line;
    }
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const std::string command = std::string(LLVM_MC) +
                                " --disassemble -triple=aarch64 -show-encoding -mattr=" + FEATURES + " " + path +
                                " 2>/dev/null";
    std::set<uint32_t> known;
    FILE* pipe = popen(command.c_str(), "r");
    char output[512];
    while (pipe && fgets(output, sizeof(output), pipe)) {
        const std::string s = output;
        const size_t at = s.find("encoding: [");
        unsigned b[4];
        if (at != s.npos &&
            sscanf(s.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) == 4) {
            known.insert(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
        }
    }
    if (pipe) {
        pclose(pipe);
    }
    unlink(path);
    return known;
}

struct Space {
    const char* name;
    uint32_t mask, value;
};

class SveLlvmDecode : public ::testing::TestWithParam<Space> {};

TEST_P(SveLlvmDecode, RandomWordsMatchLlvmMc) {
    if (!have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    const Space space = GetParam();
    a64_test::Translator& translator = a64_test::translator();
    translator.vector_length = 64;
    std::mt19937 random(20261228 ^ space.value);
    std::vector<uint32_t> words;
    for (int i = 0; i < 60000; i++) {
        words.push_back((uint32_t(random()) & ~space.mask) | space.value);
    }
    const std::set<uint32_t> known = llvm_known(words);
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
                                           Space{"Sve2Integer", 0xff000000, 0x45000000},
                                           Space{"SmeFloatOuterProducts", 0xfe000000, 0x80000000},
                                           Space{"SmeIntegerOuterProducts", 0xfe000000, 0xa0000000},
                                           Space{"SmeMoves", 0xfe000000, 0xc0000000},
                                           Space{"SmeLoadsAndStores", 0xfe000000, 0xe0000000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zova
