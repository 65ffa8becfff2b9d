// A block's record takes the space that it needs in the code buffer: the vCPUs' marks of predicted jumps follow only
// the records of blocks of CF_PARALLEL, and a region's parts lie one after another, each taking what its region's
// takes.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "jit/exec/tb_gen.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/region.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

TEST(BlockRecords, PartsFollowTheRegionEachWithMarksOnlyWhereItsCodeIsParallel) {
    code_generator_init();
    for (const uint32_t cflags : {0u, CF_PARALLEL}) {
        SCOPED_TRACE(cflags);
        tcg_region_reset_all();
        TCGContext* s = tcg_ctx;
        const size_t size = tb_record_size(cflags);
        EXPECT_EQ(size, cflags ? sizeof(TranslationBlock) + 64 : sizeof(TranslationBlock));
        auto* space = reinterpret_cast<uint8_t*>(tcg_tb_alloc(s, size));
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(s->cold_gen_ptr.load(), space + size) << "a region's first part comes just after its record";
        auto* region = new (space) TranslationBlock{.flags2 = 7, .cflags = cflags, .is_region = true};
        region->page_addr[0] = 0x4000;
        if (cflags & CF_PARALLEL) {
            new (tb_prediction_marks(region)) PredictionMarks{};
        }
        std::vector<TranslationBlock*> records{region};
        for (unsigned i = 1; i <= 3; i++) {
            TranslationBlock* part = tb_add_region_part(region);
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(part), space + i * size);
            EXPECT_EQ(tb_jump_record(region, i), part);
            records.push_back(part);
        }
        EXPECT_EQ(s->cold_gen_ptr.load(), space + 4 * size) << "the cold code comes after the last part";
        if (cflags & CF_PARALLEL) {
            for (TranslationBlock* record : records) {
                for (const PredictionMark& mark : tb_prediction_marks(record)->vcpu) {
                    EXPECT_EQ(mark.pc, 0u) << "a part starts with no marks";
                }
                // As each vCPU's helper marks a check, over the whole of its mark.
                for (PredictionMark& mark : tb_prediction_marks(record)->vcpu) {
                    mark = {~uint64_t{0}, ~uint64_t{0}};
                }
            }
        }
        for (const TranslationBlock* record : records) {
            EXPECT_EQ(record->flags2, 7u) << "no record's marks reach the next record";
            EXPECT_EQ(tb_cflags(record), cflags);
            EXPECT_EQ(record->page_addr[0], 0x4000u);
            EXPECT_EQ(record->jmp_list_head, 0u);
        }
    }
    tcg_region_reset_all();
}

}  // namespace
}  // namespace zova
