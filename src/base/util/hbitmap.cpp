// Hierarchical bitmaps.

#include "base/util/hbitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cinttypes>

#include <glib.h>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"

namespace zova {
namespace {

// Keeps one bit per granule of 2^granularity items in the bottom level, and above it levels whose
// bits tell which 64-bit words below are non-zero. Setting and clearing change the bottom words
// and climb while a summary bit may change, after `count` has been adjusted from the bits found.
// The iterator climbs to the next summary bit and goes back down, which skips empty stretches;
// counting and the search for dirty items are built on it. Positions come in as items, except in
// hbitmap_count_between(), which takes granules; likewise `orig_size` is in items and `size` in
// granules.
constexpr unsigned BITS_PER_LEVEL = 6;
constexpr unsigned BOTTOM = HBITMAP_LEVELS - 1;
// Kept set in level 0, so that the climb in hbitmap_iter_skip_words() stops there at the latest; a
// word that holds nothing else means the end. Code that rewrites level 0 has to put it back.
constexpr uint64_t SENTINEL = uint64_t{1} << 63;
/// Serialization takes 64 granules per unit, so its items must fit 64 bits.
constexpr unsigned MAX_SERIALIZABLE_GRANULARITY = 57;

ZOVA_TRACE_EVENT(hbitmap_set, "hb %p items %lu,%lu bits %lu..%lu");
ZOVA_TRACE_EVENT(hbitmap_reset, "hb %p items %lu,%lu bits %lu..%lu");
ZOVA_TRACE_EVENT(hbitmap_iter_skip_words, "hb %p hbi %p pos %ld cur 0x%lx");

// At least one word, so that each level can be indexed even when empty: 0 and 64 bits give 1, 65
// give 2.
constexpr uint64_t words_for(uint64_t bits) { return std::max<uint64_t>(1, (bits + 63) >> BITS_PER_LEVEL); }

/// Bits `first % 64` to `last % 64` of one word, both included.
constexpr uint64_t word_mask(uint64_t first, uint64_t last) {
    // For 3 and 5 this is 64 - 8 = 56, bits 3 to 5. For a `last` of 63 the left shift gives 0, and
    // the unsigned subtraction still leaves the bits from `first` to 63.
    return (uint64_t{2} << (last & 63)) - (uint64_t{1} << (first & 63));
}

// Rounds up, so that a partial granule at the end has its bit: 10 items at granularity 2 give 3.
uint64_t granules_of(uint64_t items, unsigned granularity) {
    // Items are at most INT64_MAX, so the rounding cannot overflow.
    return (items + ((uint64_t{1} << granularity) - 1)) >> granularity;
}

void hb_resize_levels(Hbitmap* hb) {
    uint64_t words = hb->size;
    for (int level = BOTTOM; level >= 0; level--) {
        words = words_for(words);
        // The levels above depend only on this word count, so once it is right they are too. 5000
        // bits give 79, 2 and 1 words from the bottom up.
        if (hb->levels[level].size() == words) {
            break;
        }
        hb->levels[level].resize(words, 0);
    }
}

/// Sets bits `first` to `last` of `level`, and of the levels above as far as they change.
bool hb_set_between(Hbitmap* hb, unsigned level, uint64_t first, uint64_t last) {
    std::vector<uint64_t>& words = hb->levels[level];
    const uint64_t first_word = first >> BITS_PER_LEVEL;
    const uint64_t last_word = last >> BITS_PER_LEVEL;
    bool changed = false;
    auto set_in = [&](uint64_t index, uint64_t from, uint64_t to) {
        const uint64_t old = words[index];
        words[index] |= word_mask(from, to);
        changed |= words[index] != old;
    };
    if (first_word < last_word) {
        set_in(first_word, first, 63);
        for (uint64_t index = first_word + 1; index < last_word; index++) {
            // A word that was non-zero already has its bit in the level above.
            changed |= words[index] == 0;
            words[index] = ~uint64_t{0};
        }
        first = 0;
    }
    set_in(last_word, first, last);
    if (changed && level > 0) {
        // A word's index is its bit's index one level up: bits 70 to 200 lie in words 1 to 3, so
        // bits 1 to 3 are set above.
        hb_set_between(hb, level - 1, first_word, last_word);
    }
    return changed;
}

/// Clears bits `first` to `last` of `level`, and the bits above of words that became zero.
bool hb_reset_between(Hbitmap* hb, unsigned level, uint64_t first, uint64_t last) {
    std::vector<uint64_t>& words = hb->levels[level];
    uint64_t first_word = first >> BITS_PER_LEVEL;
    uint64_t last_word = last >> BITS_PER_LEVEL;
    bool changed = false;
    auto clear_in = [&](uint64_t index, uint64_t from, uint64_t to) {
        const uint64_t old = words[index];
        words[index] &= ~word_mask(from, to);
        changed |= old != 0 && words[index] == 0;
    };
    if (first_word == last_word) {
        clear_in(first_word, first, last);
        if (changed && level > 0) {
            hb_reset_between(hb, level - 1, first_word, first_word);
        }
        return changed;
    }
    clear_in(first_word, first, 63);
    for (uint64_t index = first_word + 1; index < last_word; index++) {
        changed |= words[index] != 0;
        words[index] = 0;
    }
    clear_in(last_word, 0, last);
    // If only bit 5 is left after clearing bits 10 to 200, word 0 keeps its bit above and words 1
    // to 3 lose theirs.
    if (changed && level > 0) {
        // An upper bit is cleared only for the words that are now zero.
        first_word += words[first_word] != 0;
        last_word -= words[last_word] != 0;
        if (first_word <= last_word) {
            hb_reset_between(hb, level - 1, first_word, last_word);
        }
    }
    return changed;
}

/// The next non-zero bottom word from the iterator's position, consumed whole; -1 at the end.
int64_t hbitmap_iter_next_word(HbitmapIter* hbi, uint64_t* word) {
    // The saved bits are masked with the present word: bits cleared since the iterator came here
    // are passed over, and bits set since then in this word are not reported.
    uint64_t cur = hbi->cur[BOTTOM] & hbi->hb->levels[BOTTOM][hbi->pos];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    hbi->cur[BOTTOM] = 0;
    *word = cur;
    return int64_t(hbi->pos);
}

/// Words first_word to first_word + count - 1 of the bottom level that an item range covers.
struct Chunk {
    uint64_t first_word;
    uint64_t words;
};

// A range starts on a word boundary and may end inside a word only at the end of the bitmap. At
// granularity 0 and size 228, start 128 and count 100 cover words 2 and 3. Callers filter out a
// `count` of 0, for which `start + count - 1` would name the wrong item.
Chunk serialization_chunk(const Hbitmap* hb, uint64_t start, uint64_t count) {
    const uint64_t unit = hbitmap_serialization_unit(hb);
    assert(start % unit == 0);
    const uint64_t last = (start + count - 1) >> hb->granularity;
    assert(last < hb->size);
    assert(count % unit == 0 || last == hb->size - 1);
    const uint64_t first_word = (start >> hb->granularity) >> BITS_PER_LEVEL;
    return {first_word, (last >> BITS_PER_LEVEL) - first_word + 1};
}

/// Deserializing may fill bits of the last word past the end, which must never show as set.
void clear_tail(Hbitmap* hb, const Chunk& chunk) {
    const uint64_t used = hb->size & 63;
    const uint64_t last_word = hb->levels[BOTTOM].size() - 1;
    // With size 100 the mask keeps bits 0 to 35 of the last word. A `used` of 0 would make the
    // mask 0 and wipe a full word, hence the test.
    if (used != 0 && chunk.first_word + chunk.words - 1 == last_word) {
        hb->levels[BOTTOM][last_word] &= (uint64_t{1} << used) - 1;
    }
}

void finish_deserialize(Hbitmap* hb, const Chunk& chunk, bool finish) {
    // The tail goes first, because the rebuild counts the bits. Without `finish` the upper levels
    // and `count` stay stale, so searches and counts have to wait for a finishing call.
    clear_tail(hb, chunk);
    if (finish) {
        hbitmap_rebuild_upper_levels(hb);
    }
}

// Goes through items, the unit that both bitmaps share when their granularities differ.
// hbitmap_set() widens to the target's granules: item 5 at granularity 0 dirties items 4 to 7 at
// granularity 2.
void hbitmap_merge_by_areas(const Hbitmap* src, Hbitmap* dst) {
    int64_t offset = 0;
    int64_t count = 0;
    while (hbitmap_next_dirty_area(src, offset, int64_t(src->orig_size), INT64_MAX, &offset, &count)) {
        hbitmap_set(dst, uint64_t(offset), uint64_t(count));
        offset += count;
    }
}

/// Sets every word of the chunk that holds `count` bits from `start` to `word`.
void deserialize_fill(Hbitmap* hb, uint64_t start, uint64_t count, bool finish, uint64_t word) {
    if (count == 0) {
        return;
    }
    const Chunk chunk = serialization_chunk(hb, start, count);
    auto first = hb->levels[BOTTOM].begin() + int64_t(chunk.first_word);
    std::fill(first, first + int64_t(chunk.words), word);
    finish_deserialize(hb, chunk, finish);
}

}  // namespace

// A meta bitmap has to be detached before its bitmap is destroyed.
Hbitmap::~Hbitmap() { assert(!meta); }

// 1000 items at granularity 4 take 63 bits, the last of them for 8 items.
std::unique_ptr<Hbitmap> hbitmap_alloc(uint64_t size, unsigned granularity) {
    assert(size <= uint64_t(INT64_MAX));
    assert(granularity < 64);
    auto hb = std::make_unique<Hbitmap>();
    hb->orig_size = size;
    hb->granularity = granularity;
    hb->size = granules_of(size, granularity);
    assert(hb->size <= uint64_t{1} << HBITMAP_LOG_MAX_SIZE);
    hb_resize_levels(hb.get());
    hb->levels[0][0] |= SENTINEL;
    return hb;
}

void hbitmap_truncate(Hbitmap* hb, uint64_t size) {
    assert(size <= uint64_t(INT64_MAX));
    hb->orig_size = size;
    const uint64_t bits = granules_of(size, hb->granularity);
    assert(bits <= uint64_t{1} << HBITMAP_LOG_MAX_SIZE);
    if (bits == hb->size) {
        return;
    }
    if (bits < hb->size) {
        // Clear what lies past the new end first, so that the count stays exact and growing again
        // shows clear bits.
        const uint64_t start = bits << hb->granularity;
        // Runs while `size` is still the old one, or the range check in hbitmap_reset() would
        // fail.
        hbitmap_reset(hb, start, (hb->size << hb->granularity) - start);
    }
    hb->size = bits;
    hb_resize_levels(hb);
    if (hb->meta) {
        // Cut last, since the reset above may still mark items past the new end.
        hbitmap_truncate(hb->meta, hb->size << hb->granularity);
    }
}

void hbitmap_merge(const Hbitmap* a, const Hbitmap* b, Hbitmap* result) {
    assert(a->orig_size == result->orig_size);
    assert(b->orig_size == result->orig_size);
    if ((a->count == 0 && result == b) || (b->count == 0 && result == a)) {
        return;
    }
    if (a->count == 0 && b->count == 0) {
        hbitmap_clear_all(result);
        return;
    }
    // Words of different granularity cannot be combined bit by bit. A source that is also the
    // result is not cleared, because its bits are part of the union.
    if (a->granularity != b->granularity) {
        if (a != result && b != result) {
            hbitmap_clear_all(result);
        }
        if (a != result) {
            hbitmap_merge_by_areas(a, result);
        }
        if (b != result) {
            hbitmap_merge_by_areas(b, result);
        }
        return;
    }
    assert(a->size == b->size);
    assert(result->granularity == a->granularity);
    // The union of two summary words is the summary of the united words below, so all levels merge
    // alike and the sentinel survives.
    for (unsigned level = 0; level < HBITMAP_LEVELS; level++) {
        for (size_t i = 0; i < a->levels[level].size(); i++) {
            result->levels[level][i] = a->levels[level][i] | b->levels[level][i];
        }
    }
    // Adding the two counts would count shared bits twice. The iterator refuses a start at or past
    // `size`, hence the case for an empty bitmap.
    result->count = result->size ? hbitmap_count_between(result, 0, result->size - 1) : 0;
}

bool hbitmap_get(const Hbitmap* hb, uint64_t item) {
    const uint64_t pos = item >> hb->granularity;
    assert(pos < hb->size);
    return hb->levels[BOTTOM][pos >> BITS_PER_LEVEL] & (uint64_t{1} << (pos & 63));
}

// Rounds outwards: at granularity 4, items 10 to 19 set granules 0 and 1.
void hbitmap_set(Hbitmap* hb, uint64_t start, uint64_t count) {
    if (count == 0) {
        return;
    }
    const uint64_t first = start >> hb->granularity;
    const uint64_t last = (start + count - 1) >> hb->granularity;
    assert(last < hb->size);
    trace_hbitmap_set(hb, start, count, first, last);
    // Only bits that are still clear add to the count, so this comes before setting them: 10
    // granules with 4 already set add 6.
    hb->count += (last - first + 1) - hbitmap_count_between(hb, first, last);
    if (hb_set_between(hb, BOTTOM, first, last) && hb->meta) {
        hbitmap_set(hb->meta, start, count);
    }
}

void hbitmap_reset(Hbitmap* hb, uint64_t start, uint64_t count) {
    if (count == 0) {
        return;
    }
    const uint64_t granule = uint64_t{1} << hb->granularity;
    // Clearing part of a granule would forget its other dirty items, so the range is made of whole
    // granules, except that it may stop at the end of the items.
    assert(start % granule == 0);
    assert(count % granule == 0 || start + count == hb->orig_size);
    const uint64_t first = start >> hb->granularity;
    const uint64_t last = (start + count - 1) >> hb->granularity;
    assert(last < hb->size);
    trace_hbitmap_reset(hb, start, count, first, last);
    hb->count -= hbitmap_count_between(hb, first, last);
    if (hb_reset_between(hb, BOTTOM, first, last) && hb->meta) {
        hbitmap_set(hb->meta, start, count);
    }
}

void hbitmap_clear_all(Hbitmap* hb) {
    for (std::vector<uint64_t>& words : hb->levels) {
        std::fill(words.begin(), words.end(), 0);
    }
    hb->levels[0][0] = SENTINEL;
    hb->count = 0;
}

bool hbitmap_is_empty(const Hbitmap* hb) { return hb->count == 0; }
unsigned hbitmap_granularity_of(const Hbitmap* hb) { return hb->granularity; }
// The number of dirty items in whole granules, not the capacity: 3 set granules at granularity 4
// give 48, even if the last one reaches past `orig_size`.
uint64_t hbitmap_size_in_items(const Hbitmap* hb) { return hb->count << hb->granularity; }

// Both ends are included, and `first` must be below `size`. For 10 to 130 the exclusive end is
// 131: words 0 and 1 are counted from bit 10 on, then the low 3 bits of word 2. An end on a word
// boundary gives a mask of 0 and adds nothing.
uint64_t hbitmap_count_between(const Hbitmap* hb, uint64_t first, uint64_t last) {
    HbitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, first << hb->granularity);
    const uint64_t end = last + 1;
    const int64_t end_word = int64_t(end >> BITS_PER_LEVEL);
    uint64_t count = 0;
    uint64_t word = 0;
    int64_t pos;
    while ((pos = hbitmap_iter_next_word(&hbi, &word)) >= 0 && pos < end_word) {
        count += std::popcount(word);
    }
    if (pos == end_word) {
        count += std::popcount(word & ((uint64_t{1} << (end & 63)) - 1));
    }
    return count;
}

int64_t hbitmap_next_dirty(const Hbitmap* hb, int64_t start, int64_t count) {
    assert(start >= 0 && count >= 0);
    if (uint64_t(start) >= hb->orig_size || count == 0) {
        return -1;
    }
    const int64_t orig = int64_t(hb->orig_size);
    // Compared by subtraction, because `start + count` would overflow for a count such as
    // INT64_MAX.
    const int64_t end = count > orig - start ? orig : start + count;
    HbitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, uint64_t(start));
    const int64_t first = hbitmap_iter_step(&hbi);
    if (first < 0 || first >= end) {
        return -1;
    }
    // The item found begins a granule, which may begin before `start`.
    return std::max(first, start);
}

int64_t hbitmap_next_zero(const Hbitmap* hb, int64_t start, int64_t count) {
    assert(start >= 0 && count >= 0);
    if (uint64_t(start) >= hb->orig_size || count == 0) {
        return -1;
    }
    const uint64_t orig = hb->orig_size;
    // At granularity 4, start 5 and count 20 end with item 24 in granule 1, so the exclusive end
    // is 2.
    const uint64_t end_bit =
        uint64_t(count) > orig - uint64_t(start) ? hb->size : ((uint64_t(start + count) - 1) >> hb->granularity) + 1;
    const uint64_t end_words = (end_bit + 63) >> BITS_PER_LEVEL;
    const uint64_t granule = uint64_t(start) >> hb->granularity;
    uint64_t index = granule >> BITS_PER_LEVEL;
    // Granules below the start count as set, so that the search begins at the start.
    uint64_t word = hb->levels[BOTTOM][index] | ((uint64_t{1} << (granule & 63)) - 1);
    // The upper levels do not tell full words from partly set ones, so full words are passed one
    // by one.
    while (word == ~uint64_t{0}) {
        if (++index >= end_words) {
            return -1;
        }
        word = hb->levels[BOTTOM][index];
    }
    const uint64_t bit = (index << BITS_PER_LEVEL) + std::countr_zero(~word);
    // The last word may hold clear bits past the range or past the end of the bitmap.
    if (bit >= end_bit) {
        return -1;
    }
    const uint64_t item = bit << hb->granularity;
    // The clear granule may begin before `start`, and the answer is then `start` itself.
    if (item < uint64_t(start)) {
        assert(uint64_t(start) - item < (uint64_t{1} << hb->granularity));
        return start;
    }
    return int64_t(item);
}

// `end` is exclusive. When the result is false, the two outputs are left as they were.
bool hbitmap_next_dirty_area(const Hbitmap* hb, int64_t start, int64_t end, int64_t max_dirty_count,
                             int64_t* dirty_start, int64_t* dirty_count) {
    assert(start >= 0 && end >= 0 && max_dirty_count > 0);
    end = std::min(end, int64_t(hb->orig_size));
    if (start >= end) {
        return false;
    }
    start = hbitmap_next_dirty(hb, start, end - start);
    if (start < 0) {
        return false;
    }
    // With items 10 to 19 dirty, a search from 0 to 100 gives start 10 and count 10, or count 4
    // under a limit of 4.
    end = start + std::min(end - start, max_dirty_count);
    const int64_t zero = hbitmap_next_zero(hb, start, end - start);
    if (zero >= 0) {
        end = zero;
    }
    *dirty_start = start;
    *dirty_count = end - start;
    return true;
}

// Tells whether `start` is dirty and for how many items, at most `count`, that stays so. With
// items 10 to 19 dirty, start 5 and count 20 give false and 5, and start 10 and count 20 give true
// and 10.
bool hbitmap_status(const Hbitmap* hb, int64_t start, int64_t count, int64_t* pnum) {
    assert(start >= 0 && count > 0);
    assert(uint64_t(start + count) <= hb->orig_size);
    const int64_t dirty = hbitmap_next_dirty(hb, start, count);
    if (dirty < 0) {
        *pnum = count;
        return false;
    }
    if (dirty > start) {
        *pnum = dirty - start;
        return false;
    }
    const int64_t zero = hbitmap_next_zero(hb, start, count);
    *pnum = zero < 0 ? count : zero - start;
    return true;
}

// Borrows `hb`, which must outlive the iterator. At granularity 0, starting at item 70 keeps bits
// 6 to 63 of bottom word 1, and bits 2 to 63 of word 0 one level up.
void hbitmap_iter_init(HbitmapIter* hbi, const Hbitmap* hb, uint64_t first) {
    hbi->hb = hb;
    hbi->granularity = hb->granularity;
    uint64_t pos = first >> hb->granularity;
    assert(pos < hb->size);
    hbi->pos = pos >> BITS_PER_LEVEL;
    for (int level = BOTTOM; level >= 0; level--) {
        const uint64_t bit = pos & 63;
        pos >>= BITS_PER_LEVEL;
        // The bottom level keeps the starting bit; the levels above only the words after its ancestor's.
        uint64_t cur = hb->levels[level][pos] & ~((uint64_t{1} << bit) - 1);
        // The ancestor's own word is already held one level down, and keeping its bit would visit
        // that word twice.
        if (level != int(BOTTOM)) {
            cur &= ~(uint64_t{1} << bit);
        }
        hbi->cur[level] = cur;
    }
}

uint64_t hbitmap_iter_skip_words(HbitmapIter* hbi) {
    const Hbitmap* hb = hbi->hb;
    uint64_t pos = hbi->pos;
    unsigned level = BOTTOM;
    uint64_t cur;
    // The sentinel of level 0 ends this walk.
    do {
        level--;
        pos >>= BITS_PER_LEVEL;
        cur = hbi->cur[level] & hb->levels[level][pos];
    } while (cur == 0);
    if (level == 0 && cur == SENTINEL) {
        return 0;
    }
    for (; level < BOTTOM; level++) {
        // The lowest bit picks the branch and is taken out of the saved word, so that a later
        // climb goes on with the next one. From word 1 with lowest bit 3, the position below is 1
        // * 64 + 3 = 67.
        const unsigned bit = std::countr_zero(cur);
        hbi->cur[level] = cur & (cur - 1);
        pos = (pos << BITS_PER_LEVEL) + bit;
        cur = hb->levels[level + 1][pos];
    }
    hbi->pos = pos;
    trace_hbitmap_iter_skip_words(hb, hbi, int64_t(pos), cur);
    // `cur[BOTTOM]` is not updated here: the callers store what remains of this word.
    return cur;
}

int64_t hbitmap_iter_step(HbitmapIter* hbi) {
    uint64_t cur = hbi->cur[BOTTOM] & hbi->hb->levels[BOTTOM][hbi->pos];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    hbi->cur[BOTTOM] = cur & (cur - 1);
    // Bit 6 of word 1 is granule 70, which at granularity 4 begins with item 1120.
    const uint64_t bit = (hbi->pos << BITS_PER_LEVEL) + std::countr_zero(cur);
    return int64_t(bit << hbi->granularity);
}

bool hbitmap_serializable_check(const Hbitmap* hb) { return hb->granularity <= MAX_SERIALIZABLE_GRANULARITY; }

uint64_t hbitmap_serialization_unit(const Hbitmap* hb) {
    assert(hbitmap_serializable_check(hb));
    // One bottom word, measured in items, so that ranges of whole units never share a word.
    return uint64_t{64} << hb->granularity;
}

uint64_t hbitmap_serialized_size(const Hbitmap* hb, uint64_t start, uint64_t count) {
    if (count == 0) {
        return 0;
    }
    return serialization_chunk(hb, start, count).words * sizeof(uint64_t);
}

void hbitmap_serialize_range(const Hbitmap* hb, std::span<uint8_t> buffer, uint64_t start, uint64_t count) {
    if (count == 0) {
        return;
    }
    const Chunk chunk = serialization_chunk(hb, start, count);
    assert(buffer.size() >= chunk.words * sizeof(uint64_t));
    for (uint64_t i = 0; i < chunk.words; i++) {
        // The byte order is fixed, so that the saved form does not depend on the host.
        store_le<uint64_t>(&buffer[i * sizeof(uint64_t)], hb->levels[BOTTOM][chunk.first_word + i]);
    }
}

void hbitmap_deserialize_range(Hbitmap* hb, std::span<const uint8_t> buffer, uint64_t start, uint64_t count,
                               bool finish) {
    if (count == 0) {
        return;
    }
    const Chunk chunk = serialization_chunk(hb, start, count);
    assert(buffer.size() >= chunk.words * sizeof(uint64_t));
    for (uint64_t i = 0; i < chunk.words; i++) {
        hb->levels[BOTTOM][chunk.first_word + i] = load_le<uint64_t>(&buffer[i * sizeof(uint64_t)]);
    }
    finish_deserialize(hb, chunk, finish);
}

void hbitmap_deserialize_zero_range(Hbitmap* hb, uint64_t start, uint64_t count, bool finish) {
    deserialize_fill(hb, start, count, finish, 0);
}

void hbitmap_deserialize_one_range(Hbitmap* hb, uint64_t start, uint64_t count, bool finish) {
    deserialize_fill(hb, start, count, finish, ~uint64_t{0});
}

void hbitmap_rebuild_upper_levels(Hbitmap* hb) {
    // Goes from the bottom up, because each level is derived from the one just finished.
    for (unsigned level = BOTTOM; level > 0; level--) {
        std::vector<uint64_t>& above = hb->levels[level - 1];
        std::fill(above.begin(), above.end(), 0);
        const std::vector<uint64_t>& words = hb->levels[level];
        for (size_t i = 0; i < words.size(); i++) {
            if (words[i] != 0) {
                above[i >> BITS_PER_LEVEL] |= uint64_t{1} << (i & 63);
            }
        }
    }
    // The fill cleared the sentinel, and the count below walks with the iterator, which needs it
    // to stop.
    hb->levels[0][0] |= SENTINEL;
    hb->count = hb->size ? hbitmap_count_between(hb, 0, hb->size - 1) : 0;
}

// SHA-256 cannot fail here; the error argument keeps the shape of the other digests.
std::optional<std::string> hbitmap_bottom_digest(const Hbitmap* hb, [[maybe_unused]] Error** errp) {
    const std::vector<uint64_t>& words = hb->levels[BOTTOM];
    // Covers only the bottom words as they lie in memory, so the digest does not reflect the
    // granularity and depends on the host's byte order.
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(words.data()),
                                                words.size() * sizeof(uint64_t));
    std::string result(digest);
    g_free(digest);
    return result;
}

}  // namespace zova
