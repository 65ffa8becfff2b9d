// Plain bitmaps: arrays of 64-bit words that their callers own. Bit i is bit i % 64 of word i / 64.
// Only the functions named atomic may run while another thread changes the same words.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr size_t BITS_PER_WORD = 64;

/// How many words hold `nbits`.
constexpr size_t bitmap_words(size_t nbits) { return nbits / BITS_PER_WORD + (nbits % BITS_PER_WORD != 0); }
constexpr uint64_t bitmap_bit(size_t bit) { return uint64_t{1} << bit % BITS_PER_WORD; }

constexpr bool test_bit(size_t bit, const uint64_t* map) { return map[bit / BITS_PER_WORD] & bitmap_bit(bit); }
constexpr void set_bit(size_t bit, uint64_t* map) { map[bit / BITS_PER_WORD] |= bitmap_bit(bit); }
constexpr void clear_bit(size_t bit, uint64_t* map) { map[bit / BITS_PER_WORD] &= ~bitmap_bit(bit); }
inline void set_bit_atomic(size_t bit, uint64_t* map) {
    std::atomic_ref(map[bit / BITS_PER_WORD]).fetch_or(bitmap_bit(bit));
}

constexpr bool test_and_set_bit(size_t bit, uint64_t* map) {
    const bool was_set = test_bit(bit, map);
    set_bit(bit, map);
    return was_set;
}

constexpr bool test_and_clear_bit(size_t bit, uint64_t* map) {
    const bool was_set = test_bit(bit, map);
    clear_bit(bit, map);
    return was_set;
}

// The `count` bits from `start`. The atomic forms are full memory barriers.
void bitmap_set(uint64_t* map, int64_t start, int64_t count);
void bitmap_set_atomic(uint64_t* map, int64_t start, int64_t count);
void bitmap_clear(uint64_t* map, int64_t start, int64_t count);
/// Both return whether any bit of the range was set.
bool bitmap_test_and_clear(uint64_t* map, int64_t start, int64_t count);
bool bitmap_test_and_clear_atomic(uint64_t* map, int64_t start, int64_t count);

// Tests of the first `nbits`; the rest of the last word is ignored.
bool bitmap_all_clear(const uint64_t* map, size_t nbits);
bool bitmap_all_set(const uint64_t* map, size_t nbits);
bool bitmap_equal_check(const uint64_t* a, const uint64_t* b, size_t nbits);
bool bitmap_intersects_check(const uint64_t* a, const uint64_t* b, size_t nbits);
size_t bitmap_count_set(const uint64_t* map, size_t nbits);

/// Clears the rest of the last word.
void bitmap_complement(uint64_t* dst, const uint64_t* src, size_t nbits);

// These work on whole words. A result says whether `dst` has any bit set.
bool bitmap_and_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits);
void bitmap_or_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits);
void bitmap_xor_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits);
bool bitmap_andnot_words(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t nbits);
/// Leaves `src` clear.
void bitmap_move_atomic(uint64_t* dst, uint64_t* src, size_t nbits);
void bitmap_copy_words(uint64_t* dst, const uint64_t* src, size_t nbits);

/// dst[0, nbits) = src[shift, shift + nbits)
void bitmap_copy_from_offset(uint64_t* dst, const uint64_t* src, size_t shift, size_t nbits);
/// dst[shift, shift + nbits) = src[0, nbits). Bits below are kept; those above, in the last word, are not.
void bitmap_copy_to_offset(uint64_t* dst, const uint64_t* src, size_t shift, size_t nbits);

// Searches return `size` when there is no such bit.
size_t bits_find_next_set(const uint64_t* map, size_t size, size_t offset);
size_t bits_find_next_clear(const uint64_t* map, size_t size, size_t offset);
size_t bits_find_last_set(const uint64_t* map, size_t size);
/// The first run of `count` clear bits from `start` on that begins at a multiple of `align_mask + 1`.
/// The result is above `size` when there is none.
size_t bitmap_find_zero_area(const uint64_t* map, size_t size, size_t start, size_t count, size_t align_mask);

}  // namespace zova
