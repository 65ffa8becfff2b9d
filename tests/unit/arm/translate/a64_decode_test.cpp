// The A64 decoder against the cross binutils: random instruction words are translated and compiled to host code
// one at a time, which must not abort, and a word is refused exactly when the disassembler does not know it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

constexpr char OBJDUMP[] = "aarch64-linux-gnu-objdump";
/// What the disassembler makes of each word: the text, or "" for a word that it does not know.
std::map<uint32_t, std::string> disassemble(const std::vector<uint32_t>& words) {
    char path[] = "/tmp/zova-a64-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, words.data(), words.size() * 4), ssize_t(words.size() * 4));
    close(fd);

    std::map<uint32_t, std::string> result;
    const std::string command = std::string(OBJDUMP) + " -D -b binary -m aarch64 " + path;
    FILE* pipe = popen(command.c_str(), "r");
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        unsigned offset, word;
        int consumed = 0;
        if (sscanf(line, " %x:\t%8x \t%n", &offset, &word, &consumed) != 2 || consumed == 0) {
            continue;
        }
        std::string text = line + consumed;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        const bool unknown =
            text.starts_with(".inst") || text.starts_with("udf") || text.find("undefined") != text.npos;
        result[word] = unknown ? "" : text;
    }
    if (pipe) {
        pclose(pipe);
    }
    unlink(path);
    return result;
}

bool have_objdump() { return std::system((std::string("command -v ") + OBJDUMP + " >/dev/null 2>&1").c_str()) == 0; }

/// Encodings outside what this translator decodes: SVE and SME, and system registers, whose table belongs to the CPU.
bool out_of_scope(uint32_t w) {
    const uint32_t op1 = w >> 25 & 0xf;
    return op1 == 0b0010 || (op1 == 0b0000 && (w >> 31)) || ((w >> 22) == 0b1101010100 && (w >> 19 & 3) != 0);
}

/// Known words that are rightly refused: extensions that the CPU lacks, system instructions that the disassembler
/// prints in their generic form, the debug halting instructions, which are undefined while halting is disabled, and
/// FMLAL and FMLSL of doubles, which the disassembler lets through.
bool rightly_refused(uint32_t w, const std::string& text) {
    if ((text.starts_with("fmlal") || text.starts_with("fmlsl")) && (w >> 22 & 1)) {
        return true;
    }
    static const char* const prefixes[] = {"bc.",     "cpy",    "set",     "sys\t", "sysl\t", "hlt", "dcps",
                                           "tcancel", "tstart", "tcommit", "ttest", "st64",   "ld64"};
    for (const char* prefix : prefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    if ((text.starts_with("mrs\t") || text.starts_with("msr\t")) && text.find("s0_") != text.npos) {
        return true;
    }
    // The scalar forms of abs, cnt, ctz, smax, smin, umax and umin, on w and x registers.
    static const char* const scalar_extras[] = {"abs\t", "cnt\t", "ctz\t", "smax\t", "smin\t", "umax\t", "umin\t"};
    for (const char* mnemonic : scalar_extras) {
        const size_t length = std::strlen(mnemonic);
        if (text.starts_with(mnemonic) && (text[length] == 'w' || text[length] == 'x')) {
            return true;
        }
    }
    return false;
}

/// Unknown words that are rightly accepted: the architecture leaves them CONSTRAINED UNPREDICTABLE, and the
/// translator takes the choice of ignoring the bits that should be ones, or of letting the write-back and the load
/// to the same register happen in order.
bool rightly_accepted(uint32_t w) {
    const unsigned rt = w & 31, rn = w >> 5 & 31, rt2 = w >> 10 & 31;
    if ((w & 0x3f000000) == 0x08000000) {
        return true;  // exclusive and ordered accesses, with fields that should be all ones
    }
    const bool pair = (w & 0x3a000000) == 0x28000000, writeback = w >> 23 & 1;
    if (pair && ((writeback && rn != 31 && (rt == rn || rt2 == rn)) || ((w >> 22 & 1) && rt == rt2))) {
        return true;
    }
    const bool single_indexed = (w & 0x3b200400) == 0x38000400;
    return single_indexed && rn != 31 && rt == rn;
}

TEST(A64Decode, RandomWordsTranslateAndMatchTheDisassembler) {
    if (!have_objdump()) {
        GTEST_SKIP() << OBJDUMP << " is not installed";
    }
    a64_test::Translator& translator = a64_test::translator();
    std::mt19937 random(20261228);
    std::vector<uint32_t> words;
    // Half uniformly random, half from the groups of data processing, loads and stores and AdvSIMD, where every bit
    // counts.
    constexpr uint32_t groups[][2] = {
        {0x1c000000, 0x1c000000}, {0x0e000000, 0x0e000000}, {0x0a000000, 0x0e000000},
        {0x10000000, 0x1c000000}, {0x14000000, 0x1c000000}, {0x08000000, 0x0a000000},
    };
    for (int i = 0; i < 500000; i++) {
        uint32_t w = random();
        if (i % 2) {
            const auto& group = groups[(i / 2) % std::size(groups)];
            w = (w & ~group[1]) | group[0];
        }
        if (!out_of_scope(w)) {
            words.push_back(w);
        }
    }

    const std::map<uint32_t, std::string> known = disassemble(words);
    ASSERT_FALSE(known.empty());
    std::vector<std::string> refused, accepted;
    size_t allocated_count = 0;
    for (uint32_t w : words) {
        // A word that aborts the translator ends the process, so this can name it.
        if (getenv("ZOVA_TEST_TRACE")) {
            fprintf(stderr, "%08x\n", w);
        }
        const bool allocated = translator.translate(w);
        allocated_count += allocated;
        const auto it = known.find(w);
        if (it == known.end()) {
            continue;
        }
        char hex[16];
        snprintf(hex, sizeof(hex), "%08x ", w);
        if (allocated && it->second.empty() && !rightly_accepted(w)) {
            accepted.push_back(hex);
        } else if (!allocated && !it->second.empty() && !rightly_refused(w, it->second)) {
            refused.push_back(hex + it->second);
        }
    }
    const auto show = [](const std::vector<std::string>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < 400; i++) {
            text += list[i] + "\n";
        }
        return text;
    };
    // Nearly every word must have been compared, and the sample must hold plenty of both kinds.
    EXPECT_GT(known.size(), words.size() * 9 / 10);
    EXPECT_GT(allocated_count, words.size() / 3);
    EXPECT_GT(words.size() - allocated_count, words.size() / 10);
    EXPECT_TRUE(refused.empty()) << refused.size() << " known words refused:\n" << show(refused);
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " unknown words accepted:\n" << show(accepted);
}

TEST(A64Decode, RandomWordsTranslateAtEl0) {
    a64_test::Translator& translator = a64_test::translator();
    translator.at_el0 = true;
    std::mt19937 random(1);
    int allocated = 0, refused_privileged = 0;
    for (int i = 0; i < 100000; i++) {
        const uint32_t w = random();
        if (!out_of_scope(w)) {
            const bool at_el0 = translator.translate(w);
            allocated += at_el0;
            translator.at_el0 = false;
            refused_privileged += !at_el0 && translator.translate(w);
            translator.at_el0 = true;
        }
    }
    translator.at_el0 = false;
    // Some words are instructions at EL1 only, such as HVC and ERET.
    EXPECT_GT(allocated, 10000);
    EXPECT_GT(refused_privileged, 0);
}

// Ordered accesses with tag checks on: a store-release is fenced on both sides, the later fence a store-load one so
// that a later load-acquire cannot overtake it; the unscaled forms are tag-checked as the other unscaled accesses,
// except through SP. LDG without tag access keeps Xt, only its tag cleared.
TEST(A64Decode, OrderedAccessesAreFencedAndTagChecked) {
    const struct {
        uint32_t insn;
        const char* what;
        bool checked;  ///< A tag check precedes the access.
    } cases[] = {
        {0xc89ffc01, "stlr x1, [x0]", true},       {0x089ffc01, "stlrb w1, [x0]", true},
        {0x99004001, "stlur w1, [x0, #4]", true},  {0xd95f8001, "ldapur x1, [x0, #-8]", true},
        {0xd90083e1, "stlur x1, [sp, #8]", false}, {0xc8dffc01, "ldar x1, [x0]", true},
    };
    a64_test::Translator& translator = a64_test::translator();
    translator.mte = true;
    for (const auto& c : cases) {
        ASSERT_TRUE(translator.translate(c.insn)) << c.what;
        const std::string ops = a64_test::last_ops_text();
        EXPECT_EQ(ops.find("call mte_check") != std::string::npos, c.checked) << c.what << "\n" << ops;
        const size_t store = ops.find("zova_st_");
        if (store == std::string::npos) {
            continue;
        }
        const size_t before = ops.rfind(" mb $", store);
        const size_t after = ops.find(" mb $", store);
        EXPECT_NE(before, std::string::npos) << c.what << "\n" << ops;
        EXPECT_TRUE(after != std::string::npos && std::stoul(ops.substr(after + 5), nullptr, 16) & TCG_MO_ST_LD)
            << c.what << "\n"
            << ops;
    }
    translator.mte = false;
    ASSERT_TRUE(translator.translate(0xd9601001));  // ldg x1, [x0, #16]
    const std::string ops = a64_test::last_ops_text();
    EXPECT_NE(ops.find("and_i64 x1,x1,$0xf0ffffffffffffff"), std::string::npos) << ops;
}

}  // namespace
}  // namespace zova
