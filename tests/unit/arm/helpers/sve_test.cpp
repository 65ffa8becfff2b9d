// The SVE helper conventions: the predicate logic, the mask tables and the predicate-test flags word.

#include <gtest/gtest.h>

#include <cstdint>

#include "arm/helpers/sve.h"

namespace zova {
namespace {

using Word4 = uint64_t[4];

TEST(SvePredLogic, EdgeCasesOfTheEightOperations) {
    const Word4 zero = {}, g = {0x00ff00ff12345678, 0xffff0000ffff0000, 1, 0x8000000000000000};
    const Word4 m = {0x0f0f0f0f0f0f0f0f, 0x1234, 0, 5};
    const Word4 ones = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
    const SimdDesc all = simd_desc(32, 32, 0), one_word = simd_desc(8, 8, 0);
    Word4 d;
    const auto same = [](const Word4& a, const Word4& b, int words) {
        for (int i = 0; i < words; i++) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    };
    sve_pred_logic<PredSel>(d, ones, m, zero, all);  // g all false: m
    EXPECT_TRUE(same(d, m, 4));
    sve_pred_logic<PredSel>(d, m, zero, ones, all);  // g all true: n
    EXPECT_TRUE(same(d, m, 4));
    for (auto fn : {sve_pred_logic<PredOrn>, sve_pred_logic<PredNor>, sve_pred_logic<PredNand>}) {
        fn(d, zero, zero, g, all);  // n = m = 0: g
        EXPECT_TRUE(same(d, g, 4));
    }
    sve_pred_logic<PredAnd>(d, ones, m, g, all);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d[i], m[i] & g[i]);
    }
    // An operation size of 8 works on exactly one word.
    Word4 untouched = {1, 2, 3, 4};
    sve_pred_logic<PredEor>(untouched, ones, m, g, one_word);
    EXPECT_EQ(untouched[0], (~m[0]) & g[0]);
    EXPECT_EQ(untouched[1], 2u);
}

TEST(SvePredicates, MasksAndTestFlags) {
    EXPECT_EQ(pred_bytemask(0, 0x05), 0x0000000000ff00ffu);
    EXPECT_EQ(pred_bytemask(1, 0x11), 0x0000ffff0000ffffu);
    EXPECT_EQ(pred_bytemask(1, 0x12), 0x0000ffff00000000u);  // the odd bit governs no halfword
    EXPECT_EQ(pred_bytemask(2, 0x10), 0xffffffff00000000u);
    EXPECT_EQ(pred_bytemask(3, 0xfe), 0u);

    constexpr uint32_t N = 0x80000000, Z_CLEAR = 2, C = 1;
    // No active element: N clear, Z set (bit 1 clear), C set.
    EXPECT_EQ(predtest_word_fwd(~uint64_t{0}, 0, PREDTEST_INIT) & (N | Z_CLEAR | C), C);
    // First active true, last active false.
    EXPECT_EQ(predtest_word_fwd(0x1, 0x11, PREDTEST_INIT) & (N | Z_CLEAR | C), N | Z_CLEAR | C);
    // Across words: the first is in word 0, the last in word 1.
    const Word4 d = {0, 0x8000000000000000, 0, 0}, g = {0x10, 0x8000000000000000, 0, 0};
    EXPECT_EQ(predtest_words(d, g, 4) & (N | Z_CLEAR | C), Z_CLEAR);
}

}  // namespace
}  // namespace zova
