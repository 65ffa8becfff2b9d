// Another thread's exit request and the vCPU's count of entries to its next sample of hotness share a word that both
// write. Whatever the order in which the request's two steps and the vCPU's loop meet, no request is lost, and the
// loop takes a sample only where the vCPU's own entries ran its count out.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/zom/object.h"
#include "jit/exec/region_former.h"
#include "jit/exec/translation_block.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/icount_decr.h"

namespace zova {
namespace {

constexpr uint32_t THRESHOLD = 512;

struct ExitRequestTest : testing::Test {
    ExitRequestTest() {
        tb_set_region_threshold(THRESHOLD);
        block.page_addr[0] = 0x40000000;
        block.counts_entries = true;
        // The count is set by the loop before this starts, as it is after every sample.
        start_count();
    }
    ~ExitRequestTest() override {
        tb_set_region_threshold(0);
        object_unref(cpu);
    }

    IcountDecr* decr() const { return cpu->icount_decr_ptr; }

    /// What a counting block's test does, as its generated code does it: takes one off the 16-bit count where it lies,
    /// without a lock, and leaves where the count was zero.
    bool enter_block() {
        auto* word = reinterpret_cast<unsigned char*>(decr()) + offsetof(IcountDecr, region_count);
        uint16_t count;
        std::memcpy(&count, word, sizeof count);
        const uint16_t left = uint16_t(count - 1);
        std::memcpy(word, &left, sizeof left);
        return count == 0;
    }

    /// Runs counting blocks until one's test leaves, and returns the entries that took, at most `most`.
    unsigned run_until_left(unsigned most) {
        for (unsigned entries = 1; entries <= most; entries++) {
            if (enter_block()) {
                return entries;
            }
        }
        return most + 1;
    }

    /// Has the loop set the count, as it does where the count ran out.
    void start_count() {
        while (!tb_region_count_ran_out(cpu, &block)) {
            tb_take_exit_request(cpu);
        }
    }

    CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
    TranslationBlock block{};
};

TEST_F(ExitRequestTest, AnyOrderOfARequestAndTheLoopLosesNoRequestAndMakesNoSample) {
    // R raises the request's half, E empties the count, T is the loop taking requests before its next block.
    for (const std::string order : {"RET", "RTE", "TRE"}) {
        SCOPED_TRACE(order);
        start_count();
        bool taken = false;
        for (const char step : order) {
            switch (step) {
            case 'R': decr()->raise_exit_request(); break;
            case 'E': decr()->empty_region_count(); break;
            case 'T': taken = tb_take_exit_request(cpu) || taken; break;
            }
        }
        // The loop goes on as it does: it runs blocks until a test leaves, takes a sample there or not, and takes
        // requests before the next block. The entries since the loop last set the count tell a sample that they ran
        // out from one that they cannot have made.
        unsigned since_set = 0;
        bool sampled = false;
        for (int round = 0; round < 4 && !sampled; round++) {
            const unsigned entries = run_until_left(2 * THRESHOLD);
            ASSERT_LE(entries, 2 * THRESHOLD) << "a count that nothing empties runs out";
            since_set += entries;
            if (tb_region_count_ran_out(cpu, &block)) {
                EXPECT_GE(since_set, THRESHOLD / 2 + 1) << "a sample that no count made, after " << since_set;
                sampled = true;
            } else {
                // No sample: the request's, which the loop takes now if it has not yet.
                EXPECT_TRUE(taken || decr()->exit_requested()) << "a block left for a request that is not there";
                taken = tb_take_exit_request(cpu) || taken;
            }
            since_set = 0;
        }
        EXPECT_TRUE(taken) << "the request was lost";
        EXPECT_TRUE(sampled);
        EXPECT_FALSE(decr()->exit_requested());
    }
}

TEST_F(ExitRequestTest, ABlockThatDoesNotCountLeavesForTheRequestAloneAndTakesNoSample) {
    TranslationBlock other{};
    other.page_addr[0] = 0x40001000;
    // Its test saw the request's half before the request emptied the count, which was one entry from its end.
    decr()->set_region_count(0);
    decr()->raise_exit_request();
    EXPECT_FALSE(tb_region_count_ran_out(cpu, &other));
    EXPECT_TRUE(tb_take_exit_request(cpu));
    decr()->empty_region_count();
    EXPECT_EQ(run_until_left(1), 1u);
    EXPECT_FALSE(tb_region_count_ran_out(cpu, &block)) << "the request emptied that count";
}

TEST_F(ExitRequestTest, ARequestThatTheLoopHasNotTakenStopsTheNextCountingBlock) {
    decr()->request_exit();
    EXPECT_EQ(run_until_left(1), 1u);
    EXPECT_FALSE(tb_region_count_ran_out(cpu, &block)) << "the block that a request stopped at is no sample";
    EXPECT_TRUE(tb_take_exit_request(cpu));
    EXPECT_FALSE(tb_take_exit_request(cpu));
    // The count starts again: its entries run it out, and then make a sample.
    const unsigned entries = run_until_left(2 * THRESHOLD);
    EXPECT_GE(entries, THRESHOLD / 2 + 1);
    EXPECT_LE(entries, THRESHOLD * 3 / 2 + 1);
    EXPECT_TRUE(tb_region_count_ran_out(cpu, &block));
}

}  // namespace
}  // namespace zova
