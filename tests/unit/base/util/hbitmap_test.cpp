// Hierarchical bitmaps against a plain vector of bits, under random operations.

#include "base/util/hbitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zova {
namespace {

/// One bool per granule, and the operations written in the plainest way.
struct Model {
    uint64_t items;
    unsigned granularity;
    std::vector<bool> bits;

    // The number of bits is rounded up, so a partial granule at the end still has one: 100 items
    // at granularity 3 give (100 + 7) >> 3 = 13 bits, the last for items 96 to 99.
    Model(uint64_t items, unsigned granularity)
        : items(items), granularity(granularity), bits((items + (uint64_t{1} << granularity) - 1) >> granularity) {}

    // Writes the granule of each item in turn, so a range that only touches a granule changes the
    // whole of it. For a clear this would also drop neighbours in that granule, which is why the
    // random test clears aligned ranges only.
    void set(uint64_t start, uint64_t count, bool value) {
        for (uint64_t item = start; item < start + count; item++) {
            bits[item >> granularity] = value;
        }
    }
    bool get(uint64_t item) const { return bits[item >> granularity]; }
    uint64_t count() const { return uint64_t(std::count(bits.begin(), bits.end(), true)); }
    // Walks the granules from the one that holds start and gives the first item with this value,
    // or -1. The end is cut to the item count, so a window may run past the bitmap.
    int64_t next(int64_t start, int64_t count, bool value) const {
        const uint64_t end = std::min(items, uint64_t(start + count));
        for (uint64_t bit = uint64_t(start) >> granularity; bit << granularity < end; bit++) {
            if (bits[bit] == value) {
                // The granule found may begin before start. With granularity 3 and start 6,
                // granule 0 matches at item 0, and the answer is 6.
                return std::max(int64_t(bit << granularity), start);
            }
        }
        return -1;
    }
    void resize(uint64_t new_items) {
        items = new_items;
        bits.resize((new_items + (uint64_t{1} << granularity) - 1) >> granularity, false);
    }
};

// Compares the totals, then a whole iteration, then eight random windows. A failed ASSERT returns
// from this function alone, so a caller with more to do has to look at HasFatalFailure().
void expect_same(const Hbitmap* hb, const Model& model, std::mt19937_64& random) {
    ASSERT_EQ(hb->count, model.count());
    // A set bit counts as a full granule here, even the last one when the items end inside it.
    ASSERT_EQ(hbitmap_size_in_items(hb), model.count() << model.granularity);
    // Iteration gives exactly the first items of the set granules.
    if (hb->size > 0) {
        HbitmapIter hbi;
        hbitmap_iter_init(&hbi, hb, 0);
        for (uint64_t bit = 0; bit < model.bits.size(); bit++) {
            if (model.bits[bit]) {
                ASSERT_EQ(hbitmap_iter_step(&hbi), int64_t(bit << model.granularity));
            }
        }
        // After the last set granule one more step must report the end, which catches bits that
        // are set in the bitmap but not in the model.
        ASSERT_EQ(hbitmap_iter_step(&hbi), -1);
    }
    if (model.items == 0) {
        return;
    }
    std::uniform_int_distribution<uint64_t> pick(0, model.items - 1);
    for (int i = 0; i < 8; i++) {
        const uint64_t start = pick(random);
        // The count is at least 1 and at most what is left after start, so these windows stay
        // inside the bitmap.
        const int64_t count = int64_t(std::uniform_int_distribution<uint64_t>(1, model.items - start)(random));
        ASSERT_EQ(hbitmap_get(hb, start), model.get(start));
        ASSERT_EQ(hbitmap_next_dirty(hb, int64_t(start), count), model.next(int64_t(start), count, true));
        ASSERT_EQ(hbitmap_next_zero(hb, int64_t(start), count), model.next(int64_t(start), count, false));

        int64_t pnum = 0;
        const bool state = hbitmap_status(hb, int64_t(start), count, &pnum);
        ASSERT_EQ(state, model.get(start));
        // The status run lasts until the first item in the other state. If there is none in the
        // window, the run is the whole window.
        const int64_t change = model.next(int64_t(start), count, !state);
        ASSERT_EQ(pnum, change < 0 ? count : change - int64_t(start));

        // The limit can be shorter or longer than the window, so an area may be ended by a clear
        // item, by the window or by the limit.
        const int64_t limit = int64_t(std::uniform_int_distribution<uint64_t>(1, 5000)(random));
        int64_t area_start = 0;
        int64_t area_count = 0;
        const int64_t dirty = model.next(int64_t(start), count, true);
        ASSERT_EQ(hbitmap_next_dirty_area(hb, int64_t(start), int64_t(start) + count, limit, &area_start, &area_count),
                  dirty >= 0);
        if (dirty >= 0) {
            ASSERT_EQ(area_start, dirty);
            // The limit counts from the first dirty item, not from start. With start 100, count
            // 50, dirty 120 and limit 10, the area ends at 130 at the latest, not at 110 or 150.
            const int64_t area_end = std::min<int64_t>(int64_t(start) + count, dirty + limit);
            const int64_t zero = model.next(dirty, area_end - dirty, false);
            ASSERT_EQ(area_count, (zero < 0 ? area_end : zero) - dirty);
        }
    }
}

/// A random range; resets are aligned as they must be.
std::pair<uint64_t, uint64_t> random_range(std::mt19937_64& random, const Model& model, bool aligned) {
    const uint64_t granule = uint64_t{1} << model.granularity;
    // About one range in four may reach as far as the end of the bitmap; the others stop at 3000
    // items, so long and short runs both occur.
    const uint64_t longest = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? model.items : 3000;
    uint64_t start = std::uniform_int_distribution<uint64_t>(0, model.items - 1)(random);
    uint64_t count = std::uniform_int_distribution<uint64_t>(1, std::min(longest, model.items - start))(random);
    if (aligned) {
        // start is aligned first because the room left is measured from it. With 100,003 items and
        // granularity 3, start 100,001 becomes 100,000, and a count of 2 is rounded up to 8 and
        // then cut to 3, which ends exactly at the last item.
        start &= ~(granule - 1);
        count = std::min(model.items - start, (count + granule - 1) & ~(granule - 1));
    }
    return {start, count};
}

TEST(HbitmapTest, RandomOperationsAgreeWithAPlainBitmap) {
    struct Case {
        uint64_t items;
        unsigned granularity;
    };
    // Sizes that fill one word, that need the upper levels to skip whole words, and that end mid-granule.
    for (const Case c : {Case{64, 0}, Case{1000, 0}, Case{70'001, 0}, Case{100'003, 3}, Case{1 << 20, 9}}) {
        SCOPED_TRACE(testing::Message() << c.items << " items, granularity " << c.granularity);
        // The seed depends on the case alone, so a failing sequence of operations comes back on
        // the next run.
        std::mt19937_64 random(c.items * 31 + c.granularity);
        auto hb = hbitmap_alloc(c.items, c.granularity);
        Model model(c.items, c.granularity);
        for (int step = 0; step < 200; step++) {
            // Of ten values, five set, four reset and one clears everything, so the bitmap keeps
            // filling up and emptying again.
            const int op = std::uniform_int_distribution<int>(0, 9)(random);
            if (op < 5) {
                const auto [start, count] = random_range(random, model, false);
                hbitmap_set(hb.get(), start, count);
                model.set(start, count, true);
            } else if (op < 9) {
                const auto [start, count] = random_range(random, model, true);
                hbitmap_reset(hb.get(), start, count);
                model.set(start, count, false);
            } else {
                hbitmap_clear_all(hb.get());
                model.set(0, model.items, false);
            }
            expect_same(hb.get(), model, random);
            // Without this the loop would go on after a mismatch and report the same difference at
            // later steps.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST(HbitmapTest, BitsClearedWhileIteratingAreNotReported) {
    auto hb = hbitmap_alloc(1 << 16, 0);
    hbitmap_set(hb.get(), 100, 1);
    hbitmap_set(hb.get(), 101, 1);
    hbitmap_set(hb.get(), 40'000, 1);
    HbitmapIter hbi;
    hbitmap_iter_init(&hbi, hb.get(), 0);
    EXPECT_EQ(hbitmap_iter_step(&hbi), 100);
    // The iterator already stands in the 64-bit word that holds both 100 and 101, while 40,000 is
    // in a word it has yet to reach. Both clears must be noticed, so a copy of the current word
    // taken earlier is not enough to go by.
    hbitmap_reset(hb.get(), 101, 1);
    hbitmap_reset(hb.get(), 40'000, 1);
    EXPECT_EQ(hbitmap_iter_step(&hbi), -1);
}

TEST(HbitmapTest, GranulesRoundSetsAndSearches) {
    auto hb = hbitmap_alloc(100, 3);
    // Item 5 is in granule 0, so setting it alone makes items 0 to 7 read as set.
    hbitmap_set(hb.get(), 5, 1);
    for (uint64_t item = 0; item < 8; item++) {
        EXPECT_TRUE(hbitmap_get(hb.get(), item));
    }
    EXPECT_FALSE(hbitmap_get(hb.get(), 8));
    // The search begins inside the set granule, so the dirty answer is item 6 itself and not the
    // granule's first item. The first clear item is 8, where the next granule starts.
    EXPECT_EQ(hbitmap_next_dirty(hb.get(), 6, 10), 6);
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 6, 10), 8);
    // The item count is of the set bits, not of the whole bitmap.
    EXPECT_EQ(hbitmap_size_in_items(hb.get()), 8u);
    // An unaligned reset is allowed only when it reaches the end.
    hbitmap_set(hb.get(), 96, 4);
    // The last granule would cover 96 to 103, but the items stop at 99. A count of 4 is no
    // multiple of 8 and passes because 96 + 4 is the end.
    hbitmap_reset(hb.get(), 96, 4);
    EXPECT_TRUE(hbitmap_get(hb.get(), 0));
    EXPECT_FALSE(hbitmap_get(hb.get(), 99));
    // 8 + 5 = 13 is well short of the end, so here the same kind of count is fatal.
    EXPECT_DEATH(hbitmap_reset(hb.get(), 8, 5), "count % granule == 0");

    auto empty = hbitmap_alloc(0, 0);
    EXPECT_EQ(empty->size, 0u);
    // With no items at all there is still a top level, and its first word has bit 63 set although
    // nothing is dirty.
    EXPECT_EQ(empty->levels[0][0], uint64_t{1} << 63);
    EXPECT_EQ(hbitmap_next_dirty(empty.get(), 0, 1), -1);
}

TEST(HbitmapTest, ShrinkingClearsWhatGrowingShowsAgain) {
    auto hb = hbitmap_alloc(1 << 20, 0);
    hbitmap_set(hb.get(), 0, 1 << 20);
    // The bits above item 999 have to be cleared while shrinking. If they were only hidden, the
    // second truncate would bring them back and the count would return to 1 << 20.
    hbitmap_truncate(hb.get(), 1000);
    EXPECT_EQ(hb->count, 1000u);
    hbitmap_truncate(hb.get(), 1 << 20);
    EXPECT_EQ(hb->count, 1000u);
    // The window runs 1000 items past the end of the bitmap, and the search must stop there and
    // give -1.
    EXPECT_EQ(hbitmap_next_dirty(hb.get(), 1000, 1 << 20), -1);
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 0, 1 << 20), 1000);
}

TEST(HbitmapTest, MergeGivesTheUnion) {
    std::mt19937_64 random(7);
    auto a = hbitmap_alloc(50'000, 0);
    auto b = hbitmap_alloc(50'000, 0);
    auto coarse = hbitmap_alloc(50'000, 4);
    // The model has the granularity of the result, so its set() rounds ranges outwards just as the
    // merge is expected to.
    Model union_of(50'000, 4);
    for (int i = 0; i < 50; i++) {
        // start is at most 48,999 and count at most 1000, so a range ends by 49,999 and fits the
        // 50,000 items.
        const uint64_t start = random() % 49'000;
        const uint64_t count = 1 + random() % 1000;
        hbitmap_set(i % 2 ? a.get() : b.get(), start, count);
        union_of.set(start, count, true);
    }
    // Different granularities merge by areas into a third bitmap, rounded to its granules.
    hbitmap_merge(a.get(), b.get(), a.get());
    auto result = hbitmap_alloc(50'000, 4);
    // coarse is empty, so the result must be a alone, which by now holds the bits of both, widened
    // to granules of 16 items.
    hbitmap_merge(a.get(), coarse.get(), result.get());
    std::mt19937_64 check(1);
    expect_same(result.get(), union_of, check);
}

TEST(HbitmapTest, SerializationRoundTrips) {
    auto hb = hbitmap_alloc(100, 0);
    EXPECT_EQ(hbitmap_serialization_unit(hb.get()), 64u);
    // 100 items take two words of 64 bits, which makes 16 bytes; an empty range takes none.
    EXPECT_EQ(hbitmap_serialized_size(hb.get(), 0, 100), 16u);
    EXPECT_EQ(hbitmap_serialized_size(hb.get(), 0, 0), 0u);
    hbitmap_set(hb.get(), 3, 10);
    hbitmap_set(hb.get(), 70, 30);
    std::vector<uint8_t> buffer(16);
    hbitmap_serialize_range(hb.get(), buffer, 0, 100);
    // Items 3 to 12 are set. The first byte holds items 0 to 7 with item 0 in the lowest bit, so
    // bits 3 to 7 are on, which is 0xf8.
    EXPECT_EQ(buffer[0], 0xf8);

    auto copy = hbitmap_alloc(100, 0);
    hbitmap_deserialize_range(copy.get(), buffer, 0, 64, false);
    // The pieces split at item 64, a multiple of the serialization unit, and the second piece
    // starts at byte 8 to match. Only this last call passes true, and the count is read after it.
    hbitmap_deserialize_range(copy.get(), std::span(buffer).subspan(8), 64, 36, true);
    EXPECT_EQ(copy->count, 40u);
    EXPECT_EQ(hbitmap_bottom_digest(copy.get(), nullptr), hbitmap_bottom_digest(hb.get(), nullptr));

    // Filling the last word with ones sets nothing past the end, so growing shows those items clear.
    hbitmap_deserialize_one_range(copy.get(), 64, 36, true);
    // Items 64 to 99 are now all ones, 36 in all, with 70 to 99 set before. Items 3 to 12 are
    // untouched and give the other 10.
    EXPECT_EQ(copy->count, 10u + 36u);
    hbitmap_truncate(copy.get(), 128);
    EXPECT_EQ(copy->count, 46u);
    EXPECT_EQ(hbitmap_next_dirty(copy.get(), 100, 28), -1);
    hbitmap_deserialize_zero_range(copy.get(), 0, 128, true);
    EXPECT_TRUE(hbitmap_is_empty(copy.get()));

    EXPECT_EQ(*hbitmap_bottom_digest(hbitmap_alloc(64, 0).get(), nullptr),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    // A unit is 64 granules, as the value 64 at granularity 0 shows. At granularity 58 it would be
    // 64 << 58 = 2^64 items, which does not fit in 64 bits.
    auto coarse = hbitmap_alloc(1000, 58);
    EXPECT_FALSE(hbitmap_serializable_check(coarse.get()));
    EXPECT_DEATH(hbitmap_serialization_unit(coarse.get()), "serializable");
}

}  // namespace
}  // namespace zova
