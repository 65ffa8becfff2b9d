// Plain bitmaps.

#include "base/util/bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>

namespace zova {
namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

/// The bits of its word at and above `start`, and those below `end`.
constexpr uint64_t first_word_mask(size_t start) { return ALL_ONES << start % BITS_PER_WORD; }
constexpr uint64_t last_word_mask(size_t end) { return ALL_ONES >> -end % BITS_PER_WORD; }

/// Calls `visit(index, mask)` for each word of the range, with the bits that the range covers.
template <class Visit>
void for_each_word(int64_t start, int64_t count, Visit visit) {
    assert(start >= 0 && count >= 0);
    if (count == 0) {
        return;
    }
    const size_t end = start + count;
    const size_t last = (end - 1) / BITS_PER_WORD;
    size_t index = start / BITS_PER_WORD;
    uint64_t mask = first_word_mask(start);
    for (; index < last; ++index, mask = ALL_ONES) {
        visit(index, mask);
    }
    visit(last, mask & last_word_mask(end));
}

/// The first bit from `offset` on that is set in `word_at(index)`, or `size`.
template <class WordAt>
size_t find_next(size_t size, size_t offset, WordAt word_at) {
    if (offset >= size) {
        return size;
    }
    const size_t words = bitmap_words(size);
    size_t index = offset / BITS_PER_WORD;
    uint64_t word = word_at(index) & first_word_mask(offset);
    while (!word) {
        ++index;
        while (index + 4 < words && !(word_at(index) | word_at(index + 1) | word_at(index + 2) | word_at(index + 3))) {
            index += 4;
        }
        if (index == words) {
            return size;
        }
        word = word_at(index);
    }
    return std::min(size, index * BITS_PER_WORD + std::countr_zero(word));
}

/// Returns whether any bit of the result is set.
template <class Combine>
bool combine_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits, Combine combine) {
    uint64_t any = 0;
    for (size_t i = 0; i < bitmap_words(nbits); ++i) {
        any |= dst[i] = combine(a[i], b[i]);
    }
    return any != 0;
}

}  // namespace

void bitmap_set(uint64_t* map, int64_t start, int64_t count) {
    for_each_word(start, count, [=](size_t i, uint64_t mask) { map[i] |= mask; });
}

void bitmap_set_atomic(uint64_t* map, int64_t start, int64_t count) {
    bool ordered = false;
    for_each_word(start, count, [&](size_t i, uint64_t mask) {
        ordered = mask != ALL_ONES;
        if (ordered) {
            std::atomic_ref(map[i]).fetch_or(mask);
        } else {
            std::atomic_ref(map[i]).store(ALL_ONES, std::memory_order_relaxed);
        }
    });
    if (!ordered) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void bitmap_clear(uint64_t* map, int64_t start, int64_t count) {
    for_each_word(start, count, [=](size_t i, uint64_t mask) { map[i] &= ~mask; });
}

bool bitmap_test_and_clear(uint64_t* map, int64_t start, int64_t count) {
    bool found = false;
    for_each_word(start, count, [&](size_t i, uint64_t mask) {
        if (map[i] & mask) {
            map[i] &= ~mask;
            found = true;
        }
    });
    return found;
}

bool bitmap_test_and_clear_atomic(uint64_t* map, int64_t start, int64_t count) {
    uint64_t found = 0;
    for_each_word(start, count, [&](size_t i, uint64_t mask) {
        std::atomic_ref word(map[i]);
        if (mask != ALL_ONES || word.load(std::memory_order_relaxed)) {
            found |= word.fetch_and(~mask) & mask;
        }
    });
    if (!found) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return found != 0;
}

bool bitmap_all_clear(const uint64_t* map, size_t nbits) { return bits_find_next_set(map, nbits, 0) == nbits; }

bool bitmap_all_set(const uint64_t* map, size_t nbits) { return bits_find_next_clear(map, nbits, 0) == nbits; }

bool bitmap_equal_check(const uint64_t* a, const uint64_t* b, size_t nbits) {
    return find_next(nbits, 0, [=](size_t i) { return a[i] ^ b[i]; }) == nbits;
}

bool bitmap_intersects_check(const uint64_t* a, const uint64_t* b, size_t nbits) {
    return find_next(nbits, 0, [=](size_t i) { return a[i] & b[i]; }) < nbits;
}

size_t bitmap_count_set(const uint64_t* map, size_t nbits) {
    size_t count = 0;
    for_each_word(0, nbits, [&](size_t i, uint64_t mask) { count += std::popcount(map[i] & mask); });
    return count;
}

void bitmap_complement(uint64_t* dst, const uint64_t* src, size_t nbits) {
    for_each_word(0, nbits, [=](size_t i, uint64_t mask) { dst[i] = ~src[i] & mask; });
}

bool bitmap_and_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits) {
    return combine_words(dst, a, b, nbits, std::bit_and{});
}

void bitmap_or_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits) {
    combine_words(dst, a, b, nbits, std::bit_or{});
}

void bitmap_xor_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits) {
    combine_words(dst, a, b, nbits, std::bit_xor{});
}

bool bitmap_andnot_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits) {
    return combine_words(dst, a, b, nbits, [](uint64_t x, uint64_t y) { return x & ~y; });
}

void bitmap_move_atomic(uint64_t* dst, uint64_t* src, size_t nbits) {
    for (size_t i = 0; i < bitmap_words(nbits); ++i) {
        dst[i] = std::atomic_ref(src[i]).exchange(0);
    }
}

void bitmap_copy_words(uint64_t* dst, const uint64_t* src, size_t nbits) { std::copy_n(src, bitmap_words(nbits), dst); }

void bitmap_copy_from_offset(uint64_t* dst, const uint64_t* src, size_t shift, size_t nbits) {
    src += shift / BITS_PER_WORD;
    shift %= BITS_PER_WORD;
    if (shift == 0) {
        bitmap_copy_words(dst, src, nbits);
        return;
    }
    const size_t src_words = bitmap_words(shift + nbits);
    for_each_word(0, nbits, [=](size_t i, uint64_t mask) {
        const uint64_t upper = i + 1 < src_words ? src[i + 1] << (BITS_PER_WORD - shift) : 0;
        dst[i] = (src[i] >> shift | upper) & mask;
    });
}

void bitmap_copy_to_offset(uint64_t* dst, const uint64_t* src, size_t shift, size_t nbits) {
    dst += shift / BITS_PER_WORD;
    shift %= BITS_PER_WORD;
    if (shift == 0) {
        bitmap_copy_words(dst, src, nbits);
        return;
    }
    const size_t src_words = bitmap_words(nbits);
    for_each_word(shift, nbits, [=](size_t i, uint64_t mask) {
        const uint64_t kept = i == 0 ? dst[0] & ~first_word_mask(shift) : 0;
        const uint64_t lower = i > 0 ? src[i - 1] >> (BITS_PER_WORD - shift) : 0;
        const uint64_t upper = i < src_words ? src[i] << shift : 0;
        dst[i] = kept | ((lower | upper) & mask);
    });
}

size_t bits_find_next_set(const uint64_t* map, size_t size, size_t offset) {
    return find_next(size, offset, [=](size_t i) { return map[i]; });
}

size_t bits_find_next_clear(const uint64_t* map, size_t size, size_t offset) {
    return find_next(size, offset, [=](size_t i) { return ~map[i]; });
}

size_t bits_find_last_set(const uint64_t* map, size_t size) {
    uint64_t mask = last_word_mask(size);
    for (size_t i = bitmap_words(size); i-- > 0; mask = ALL_ONES) {
        if (const uint64_t word = map[i] & mask) {
            return i * BITS_PER_WORD + std::bit_width(word) - 1;
        }
    }
    return size;
}

size_t bitmap_find_zero_area(const uint64_t* map, size_t size, size_t start, size_t count, size_t align_mask) {
    for (;;) {
        const size_t index = (bits_find_next_clear(map, size, start) + align_mask) & ~align_mask;
        const size_t end = index + count;
        if (end > size) {
            return end;
        }
        const size_t obstacle = bits_find_next_set(map, end, index);
        if (obstacle == end) {
            return index;
        }
        start = obstacle + 1;
    }
}

}  // namespace zova
