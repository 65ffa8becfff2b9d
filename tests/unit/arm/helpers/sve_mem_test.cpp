// The plans of SVE contiguous accesses: where the active elements lie on the one or two pages that an access
// touches. The worked examples come from the definition of the plan.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arm/helpers/sve_mem.h"
#include "machine/memory/target_page.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

struct Plan {
    int mem_first0, reg_first0, reg_last0, mem_straddle, reg_straddle, boundary, reg_first1, mem_first1, reg_last1;
};

Plan plan_of(uint64_t addr, const uint64_t* predicate, intptr_t reg_max, unsigned esz, unsigned msize, bool* any) {
    a64_test::translator();  // settles the page size
    SveContAccess info;
    *any = sve_cont_find_elements(&info, addr, predicate, reg_max, esz, msize);
    return {info.mem_first[0], info.reg_first[0], info.reg_last[0],  info.mem_straddle, info.reg_straddle,
            info.boundary,     info.reg_first[1], info.mem_first[1], info.reg_last[1]};
}

void expect_plan(const Plan& got, const Plan& want, const char* what) {
    EXPECT_EQ(got.mem_first0, want.mem_first0) << what;
    EXPECT_EQ(got.reg_first0, want.reg_first0) << what;
    EXPECT_EQ(got.reg_last0, want.reg_last0) << what;
    EXPECT_EQ(got.mem_straddle, want.mem_straddle) << what;
    EXPECT_EQ(got.reg_straddle, want.reg_straddle) << what;
    EXPECT_EQ(got.boundary, want.boundary) << what;
    EXPECT_EQ(got.reg_first1, want.reg_first1) << what;
    EXPECT_EQ(got.mem_first1, want.mem_first1) << what;
    EXPECT_EQ(got.reg_last1, want.reg_last1) << what;
}

TEST(SveContAccess, PlansSplitAtThePageBoundary) {
    a64_test::translator();
    const uint64_t page_end = 0x40000000 + TARGET_PAGE_SIZE;
    bool any;
    const uint64_t words_all[4] = {0x1111, 0, 0, 0};  // four word elements of a 16-byte vector
    expect_plan(plan_of(page_end - 3, words_all, 16, 2, 4, &any), {0, 0, -1, 0, 0, 3, 4, 4, 12},
                "words, 3 bytes before the end");
    const uint64_t doubles_all[4] = {0x01010101, 0, 0, 0};  // LD1B to doublewords, 32-byte vector
    expect_plan(plan_of(page_end - 2, doubles_all, 32, 3, 1, &any), {0, 0, 8, -1, -1, 2, 16, 2, 24},
                "bytes to doublewords, 2 bytes before the end");
    expect_plan(plan_of(page_end - 16, words_all, 16, 2, 4, &any), {0, 0, 12, -1, -1, -1, -1, -1, -1},
                "ending at the page end");
    // The crossing element is the last active one.
    const uint64_t halves_first[4] = {0x1, 0, 0, 0};
    expect_plan(plan_of(page_end - 1, halves_first, 16, 1, 2, &any), {0, 0, -1, 0, 0, 1, -1, -1, -1},
                "one halfword across the boundary");
    // Nothing active before the boundary: both pages are the page after it.
    const uint64_t late[4] = {0x1000, 0, 0, 0};
    expect_plan(plan_of(page_end - 8, late, 16, 2, 4, &any), {12, 12, 4, -1, -1, 8, 12, 12, 12},
                "active only after the boundary");
    const uint64_t none[4] = {0, 0, 0, 0};
    plan_of(page_end - 8, none, 16, 2, 4, &any);
    EXPECT_FALSE(any);
}

TEST(SveContAccess, NextActiveAndFaultRecords) {
    const uint64_t predicate[4] = {0, 0x10, 0, 0x8000000000000000};
    EXPECT_EQ(pred_next_active(predicate, 0, 256, 0), 68);
    EXPECT_EQ(pred_next_active(predicate, 69, 256, 0), 255);
    EXPECT_EQ(pred_next_active(predicate, 69, 192, 0), 192);
    EXPECT_EQ(pred_next_active(predicate, 64, 256, 3), 256);  // neither is the first byte of a doubleword
}

TEST(SveContAccess, RunsOfActiveBytesAreTheActiveElements) {
    std::mt19937_64 random{57};
    const auto word = [&]() -> uint64_t {
        switch (random() % 4) {
        case 0: return ~uint64_t{0};
        case 1: return 0;
        case 2: return ~uint64_t{0} >> (random() % 64);  // what WHILELO makes
        default: return random() & random();
        }
    };
    for (int round = 0; round < 20000; round++) {
        const uint64_t predicate[4] = {word(), word(), word(), word()};
        const intptr_t first = intptr_t(random() % 257) - 1, last = intptr_t(random() % 257) - 1;
        std::vector<intptr_t> elements, runs;
        sve_walk_active(predicate, first, last, 0, 1, [&](intptr_t r, intptr_t m) {
            EXPECT_EQ(r, m);
            elements.push_back(r);
        });
        intptr_t end = -1;
        sve_walk_active_byte_runs(predicate, first, last, [&](intptr_t r, intptr_t n) {
            ASSERT_GT(n, 0);
            // Runs come in order, and one that follows another at once does so only across a word boundary.
            EXPECT_TRUE(r > end || (r == end && r % 64 == 0)) << r << " after " << end;
            for (intptr_t i = r; i < r + n; i++) {
                runs.push_back(i);
            }
            end = r + n;
        });
        EXPECT_EQ(runs, elements) << "from " << first << " through " << last;
    }
}

}  // namespace
}  // namespace zova
