// The registry names of the helpers that translated code calls: those that the op dump, plugins and a debugger
// show. A name is the helper's own, never the text that the compiler makes of a template's instance.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "jit/tcg/dump.h"
#include "jit/tcg/helper.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

/// Whether a name is one that the compiler made: a template's arguments, a scope or a type.
bool looks_like_cxx(std::string_view name) { return name.empty() || name.find_first_of("<>:()&*, ") != name.npos; }

TEST(HelperNames, RegisteredHelpersHaveRegistryNames) {
    std::map<std::string, unsigned, std::less<>> flags;
    std::string wrong;
    for (const TCGHelperRegistration* r = tcg_helper_registry(); r; r = r->next) {
        const std::string_view name = tcg_helper_name(r->info);
        if (looks_like_cxx(name)) {
            wrong += std::string(name) + "\n";
        }
        flags[std::string(name)] = r->info.flags;
    }
    EXPECT_TRUE(wrong.empty()) << "helpers registered under C++ names:\n" << wrong;
    // Members of the families that the code generator's own emitters make, with their call flags.
    const std::pair<const char*, unsigned> expected[] = {
        {"atomic_cmpxchgb", TCG_CALL_NO_WRITE_GLOBALS},
        {"atomic_cmpxchgq_be", TCG_CALL_NO_WRITE_GLOBALS},
        {"atomic_fetch_uminw_le", TCG_CALL_NO_WRITE_GLOBALS},
        {"atomic_xchgl_be", TCG_CALL_NO_WRITE_GLOBALS},
        {"atomic_umax_fetchq_le", TCG_CALL_NO_WRITE_GLOBALS},
        {"gvec_add8", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_adds64", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_sar16i", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_rotr32v", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_leu8", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_ussub64", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_eqv", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_xors", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_bitsel", TCG_CALL_NO_READ_GLOBALS},
        {"sxtb16", TCG_CALL_PURE},
        {"sve2_sqrshrunb_h", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_uqxtnt_d", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_rsubhnt_s", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_saddl_h", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_sadalp_zpzz_d", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_umlsl_idx_s", TCG_CALL_NO_READ_GLOBALS},
        {"sve2_nmatch_ppzz_h", TCG_CALL_NO_READ_GLOBALS},
        {"gvec_usmmla_b", TCG_CALL_NO_READ_GLOBALS},
        // The engine's own: the next block of a jump through a register, and the way to exclusive execution.
        {"lookup_tb_ptr", TCG_CALL_NO_WRITE_GLOBALS},
        {"exit_atomic", TCG_CALL_NO_WRITE_GLOBALS | TCG_CALL_NO_RETURN},
    };
    for (const auto& [name, flag] : expected) {
        const auto found = flags.find(name);
        ASSERT_NE(found, flags.end()) << name;
        EXPECT_EQ(found->second, flag) << name;
    }
    size_t atomics = 0;
    for (const auto& [name, flag] : flags) {
        atomics += name.starts_with("atomic_");
    }
    EXPECT_EQ(atomics, 126u);
}

/// The names of the helpers that the op dump of the last translation shows.
std::string called_helpers() {
    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tcg_dump_ops(tcg_ctx, dump, false);
    fclose(dump);
    const std::string ops(text, size);
    free(text);
    std::string names;
    for (size_t at = ops.find(" call "); at != ops.npos; at = ops.find(" call ", at + 1)) {
        const size_t start = at + 6;
        // A name of the compiler's may hold commas inside its brackets; the flags follow the name after ",$0x".
        names += ops.substr(start, ops.find(",$0x", start) - start) + "\n";
    }
    return names;
}

TEST(HelperNames, TranslatedCodeCallsHelpersByTheirNames) {
    a64_test::Translator& translator = a64_test::translator();
    std::string wrong;
    size_t calls = 0;
    const auto check = [&](uint32_t insn) {
        translator.translate(insn);
        const std::string names = called_helpers();
        for (size_t start = 0, end; (end = names.find('\n', start)) != names.npos; start = end + 1) {
            calls++;
            if (looks_like_cxx(std::string_view(names).substr(start, end - start))) {
                char line[32];
                snprintf(line, sizeof(line), "%08x ", insn);
                wrong += line + names.substr(start, end - start + 1);
            }
        }
    };
    std::mt19937 random(5412);
    // Not the system instructions, for which this CPU has no registers.
    for (int i = 0; i < 4000; i++) {
        const uint32_t w = random();
        if ((w & 0xffc00000) != 0xd5000000) {
            check(w);
        }
    }
    translator.vector_length = 32;
    for (int i = 0; i < 2000; i++) {
        check(0x04000000 | (random() & 0x1fffffff));  // the SVE and SME spaces
    }
    translator.vector_length = 16;
    EXPECT_GT(calls, 2000u);
    EXPECT_TRUE(wrong.empty()) << "calls of helpers under C++ names:\n" << wrong;
}

}  // namespace
}  // namespace zova
