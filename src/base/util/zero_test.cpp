// The test for memory that is all zeros, with the widest vectors that the host has.

#include "base/util/zero_test.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "base/util/byte_order.h"

namespace zova {
namespace {

/// Tests blocks of `BLOCK` bytes. The last one overlaps its predecessor, so there is no tail to finish.
template <size_t BLOCK, bool (*block_is_zero)(const uint8_t*)>
[[gnu::always_inline]] inline bool all_blocks_zero(const uint8_t* area, size_t length) {
    const uint8_t* last = area + length - BLOCK;
    for (; area < last; area += BLOCK) {
        if (!block_is_zero(area)) {
            return false;
        }
    }
    return block_is_zero(last);
}

bool word_is_zero(const uint8_t* block) { return load_unaligned<uint64_t>(block) == 0; }

bool is_zero_by_words(const uint8_t* area, size_t length) {
    if (length < sizeof(uint64_t)) {
        return std::all_of(area, area + length, [](uint8_t byte) { return byte == 0; });
    }
    return all_blocks_zero<sizeof(uint64_t), word_is_zero>(area, length);
}

// The loads are unaligned ones: the area may start anywhere.
inline __m128i or_of_four(const uint8_t* block) {
    const auto* v = reinterpret_cast<const __m128i_u*>(block);
    return _mm_loadu_si128(v) | _mm_loadu_si128(v + 1) | _mm_loadu_si128(v + 2) | _mm_loadu_si128(v + 3);
}

inline bool sse2_block_is_zero(const uint8_t* block) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(or_of_four(block), _mm_setzero_si128())) == 0xffff;
}

[[gnu::target("sse4.1")]] inline bool sse4_block_is_zero(const uint8_t* block) {
    const __m128i any = or_of_four(block);
    return _mm_testz_si128(any, any);
}

[[gnu::target("avx2")]] inline bool avx2_block_is_zero(const uint8_t* block) {
    const auto* v = reinterpret_cast<const __m256i_u*>(block);
    const __m256i any =
        _mm256_loadu_si256(v) | _mm256_loadu_si256(v + 1) | _mm256_loadu_si256(v + 2) | _mm256_loadu_si256(v + 3);
    return _mm256_testz_si256(any, any);
}

bool is_zero_sse2(const uint8_t* area, size_t length) { return all_blocks_zero<64, sse2_block_is_zero>(area, length); }

[[gnu::target("sse4.1")]] bool is_zero_sse4(const uint8_t* area, size_t length) {
    return all_blocks_zero<64, sse4_block_is_zero>(area, length);
}

[[gnu::target("avx2")]] bool is_zero_avx2(const uint8_t* area, size_t length) {
    return all_blocks_zero<128, avx2_block_is_zero>(area, length);
}

struct Variant {
    bool (*is_zero)(const uint8_t* area, size_t length);
    size_t min_length;
};

/// Slowest first. A host that has one has those before it.
constexpr Variant variants[] = {{is_zero_by_words, 0}, {is_zero_sse2, 64}, {is_zero_sse4, 64}, {is_zero_avx2, 128}};

size_t zero_test_select_variant() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 3 : __builtin_cpu_supports("sse4.1") ? 2 : 1;
}

size_t selected = zero_test_select_variant();

}  // namespace

bool buffer_is_all_zero(const void* area, size_t length) {
    const Variant& variant = variants[length >= variants[selected].min_length ? selected : 0];
    return variant.is_zero(static_cast<const uint8_t*>(area), length);
}

bool zero_test_next_variant() {
    if (selected == 0) {
        return false;
    }
    --selected;
    return true;
}

}  // namespace zova
