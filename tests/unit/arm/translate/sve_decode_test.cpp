// The SVE decoder against llvm-mc: random words of the integer, predicate and memory groups are translated and
// compiled to host code one at a time, which must not abort, and a word is refused exactly when the disassembler,
// with SVE alone, does not know it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arm/cpu/features.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

constexpr char LLVM_MC[] = "llvm-mc";

bool have_llvm_mc() { return std::system("command -v llvm-mc >/dev/null 2>&1") == 0; }

/// For each word, the disassembler's text, or "" when it does not know the word.
std::vector<std::string> disassemble(const std::vector<uint32_t>& words, const char* features) {
    char input[] = "/tmp/zova-sve-XXXXXX";
    const int fd = mkstemp(input);
    EXPECT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    for (uint32_t w : words) {
        fprintf(file, "0x%02x 0x%02x 0x%02x 0x%02x\n", w & 0xff, w >> 8 & 0xff, w >> 16 & 0xff, w >> 24);
    }
    fclose(file);
    const std::string errors = std::string(input) + ".err";
    const std::string command =
        std::string(LLVM_MC) + " --disassemble --triple=aarch64 --mattr=" + features + " < " + input + " 2>" + errors;
    std::vector<std::string> texts;
    FILE* pipe = popen(command.c_str(), "r");
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        std::string text = line;
        if (text.starts_with("\t") && !text.starts_with("\t.text")) {
            texts.push_back(text.substr(1, text.find_last_not_of("\n")));
        }
    }
    if (pipe) {
        pclose(pipe);
    }
    // The lines of the unknown words, from the warnings.
    std::vector<bool> unknown(words.size() + 1);
    FILE* warnings = fopen(errors.c_str(), "r");
    while (warnings && fgets(line, sizeof(line), warnings)) {
        unsigned number;
        if (sscanf(line, "<stdin>:%u:", &number) == 1 &&
            std::string(line).find("invalid instruction") != std::string::npos && number <= words.size()) {
            unknown[number] = true;
        }
    }
    if (warnings) {
        fclose(warnings);
    }
    unlink(input);
    unlink(errors.c_str());

    std::vector<std::string> result(words.size());
    size_t next = 0;
    for (size_t i = 0; i < words.size(); i++) {
        if (!unknown[i + 1]) {
            result[i] = next < texts.size() ? texts[next++] : "?";
        }
    }
    EXPECT_EQ(next, texts.size());
    return result;
}

/// Compares the decoder, with ID_AA64ZFR0_EL1 as given and without SME, with the disassembler with `features`.
void compare_random_words(const char* features, uint64_t zfr0) {
    a64_test::Translator& translator = a64_test::translator();
    const ARMIdRegisters saved = translator.isar;
    translator.isar.id_aa64pfr1 = ID_AA64PFR1::SME.with(translator.isar.id_aa64pfr1, 0);
    translator.isar.id_aa64zfr0 = zfr0;
    translator.vector_length = 32;

    std::mt19937 random(20261228);
    std::vector<uint32_t> words;
    constexpr uint32_t groups[] = {0, 1, 2, 3, 4, 5, 6, 7};  // bits 31:29: every group
    for (int i = 0; i < 200000; i++) {
        words.push_back((random() & 0x01ffffff) | 0x04000000 | groups[i % std::size(groups)] << 29);
    }
    const std::vector<std::string> known = disassemble(words, features);

    std::vector<std::string> refused, accepted;
    size_t allocated_count = 0, known_count = 0;
    for (size_t i = 0; i < words.size(); i++) {
        const uint32_t w = words[i];
        if (getenv("ZOVA_TEST_TRACE")) {
            fprintf(stderr, "%08x\n", w);
        }
        const bool allocated = translator.translate(w);
        allocated_count += allocated;
        known_count += !known[i].empty();
        char hex[16];
        snprintf(hex, sizeof(hex), "%08x ", w);
        if (allocated && known[i].empty()) {
            accepted.push_back(hex);
        } else if (!allocated && !known[i].empty()) {
            refused.push_back(hex + known[i]);
        }
    }
    // Other vector lengths take other paths through the expansions: none may abort.
    std::vector<std::string> differ;
    for (int length : {16, 80, 256}) {
        translator.vector_length = length;
        for (size_t i = 0; i < words.size(); i += 4) {
            if (translator.translate(words[i]) == known[i].empty()) {
                differ.push_back(std::to_string(length) + ": " + known[i]);
            }
        }
    }
    translator.isar = saved;
    translator.vector_length = 16;

    const auto show = [](const std::vector<std::string>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < 300; i++) {
            text += list[i] + "\n";
        }
        return text;
    };
    EXPECT_EQ(allocated_count, known_count);
    EXPECT_GT(known_count, words.size() / 4);
    EXPECT_GT(words.size() - known_count, words.size() / 10);
    EXPECT_TRUE(refused.empty()) << refused.size() << " known words refused:\n" << show(refused);
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " unknown words accepted:\n" << show(accepted);
    EXPECT_TRUE(differ.empty()) << differ.size() << " words decoded otherwise at other lengths:\n" << show(differ);
}

TEST(SveDecode, RandomWordsMatchTheDisassemblerForSve) {
    if (!have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    compare_random_words("+sve", 0);
}

TEST(SveDecode, RandomWordsMatchTheDisassemblerForSve2) {
    if (!have_llvm_mc()) {
        GTEST_SKIP() << LLVM_MC << " is not installed";
    }
    compare_random_words("+sve2", ID_AA64ZFR0::SVEVER.make(1));
}

}  // namespace
}  // namespace zova
