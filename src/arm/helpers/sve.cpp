// The SVE helpers that are plain functions rather than instances of a family.

#include "arm/helpers/sve.h"

namespace zova {

// Tests, builds, breaks and scans predicate images a word or a bit at a time, using nothing but
// the arguments of the call. The size, and where it matters the element size, comes from the
// PredDesc. Helpers that replace a whole predicate gather it in an SvePredResult and store it in
// one go, which also zeroes the image above the live bits. The flag results come from folding
// words upwards from the lowest with predtest_word_fwd, so the word order must not change.
uint32_t helper_sve_predtest1(uint64_t d, uint64_t g) { return predtest_word_fwd(d, g, PREDTEST_INIT); }

uint32_t helper_sve_predtest(const void* d, const void* g, uint32_t words) {
    // The cap keeps the walk within the largest predicate image, whatever count is passed.
    return predtest_words(d, g, std::min<intptr_t>(words, SVE_PRED_MAX_WORDS));
}

namespace {

/// Sets the bits [from, to) of a predicate of the PredDesc's size that govern its elements, and tests it.
uint32_t predicate_range(void* d, intptr_t from, intptr_t to, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    const uint64_t mask = pred_elem_mask[pred_desc_esz(pred_desc)];
    uint64_t all[SVE_PRED_MAX_WORDS] = {};
    SvePredResult result;
    for (intptr_t w = 0; w < SVE_PRED_MAX_WORDS; w++) {
        const intptr_t base = w * 64;
        // Distances of 64 or more are handled apart, since shifting a 64-bit value by 64 is
        // undefined. With 16 live bits, word 0 gets 0xffff and the later words get 0.
        const uint64_t live = base >= bits ? 0 : bits - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (bits - base)) - 1;
        const auto below = [&](intptr_t limit) {
            return limit <= base ? 0 : limit - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (limit - base)) - 1;
        };
        // Keeps the lowest bit of each live element; this is both the limit on the result and the
        // all-true predicate of the test below.
        all[w] = live & mask;
        result.words[w] = all[w] & below(to) & ~below(from);
    }
    result.store(d);
    uint32_t flags = PREDTEST_INIT;
    // Words above the predicate's size have all[w] zero and leave the flags as they are, so the
    // loop needs no bound of its own.
    for (intptr_t w = 0; w < SVE_PRED_MAX_WORDS; w++) {
        flags = predtest_word_fwd(result.words[w], all[w], flags);
    }
    return flags;
}

}  // namespace

// With 16 predicate bits, word elements and bytes = 12, the bits below 12 on the grid 0x1111 give
// 0x0111, three elements. The first is true and the last false, so the flags are 0x80000007.
uint32_t helper_sve_whilel(void* d, uint32_t bytes, uint32_t pred_desc) {
    return predicate_range(d, 0, std::min<intptr_t>(bytes, pred_desc_oprsz(pred_desc) * 8), pred_desc);
}

uint32_t helper_sve_whileg(void* d, uint32_t bytes, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    // Clamping first keeps the start from going negative. For 16 bits, word elements and bytes =
    // 12 the range is [4, 16) and the result 0x1110.
    return predicate_range(d, bits - std::min<intptr_t>(bytes, bits), bits, pred_desc);
}

uint64_t helper_sve_cntp(const void* pn, const void* pg, uint32_t pred_desc) {
    const uint64_t mask = pred_elem_mask[pred_desc_esz(pred_desc)];
    uint64_t count = 0;
    for (intptr_t w = 0, words = (pred_desc_oprsz(pred_desc) + 7) / 8; w < words; w++) {
        // The mask drops bits off the element grid, which would otherwise be counted: for
        // doublewords a byte of 0xff is one element, not eight.
        count += std::popcount(pred_word(pn, w) & pred_word(pg, w) & mask);
    }
    return count;
}

namespace {

bool bit_of(const void* p, intptr_t bit) { return pred_word(p, bit / 64) >> (bit % 64) & 1; }

/// The live bits of a predicate of the PredDesc's size, elements of its esz only.
intptr_t live_bits(uint32_t pred_desc) { return pred_desc_oprsz(pred_desc) * 8; }

uint32_t test_result(const void* d, const void* g, uint32_t pred_desc) {
    return predtest_words(d, g, (pred_desc_oprsz(pred_desc) + 7) / 8);
}

// Walks every bit as a byte element. With g = 0b1111 and n = 0b0100, the result is 0b0011 when
// `before` is set and 0b0111 when it is not. Merging keeps the old d only where g is clear; active
// bits past the break become false in both forms.
void do_break(void* d, const void* n, const void* g, bool before, bool merge, intptr_t bits) {
    uint64_t old[SVE_PRED_MAX_WORDS];
    std::memcpy(old, d, sizeof(old));
    SvePredResult result;
    bool broken = false;
    for (intptr_t i = 0; i < bits; i++) {
        if (bit_of(g, i)) {
            const bool is_break = bit_of(n, i);
            if (!broken && !(before && is_break)) {
                result.set_bit(i);
            }
            // Updated after the bit is set, so that the breaking element itself can still be
            // included.
            broken |= is_break;
        } else if (merge && (old[i / 64] >> (i % 64) & 1)) {
            result.set_bit(i);
        }
    }
    result.store(d);
}

/// Whether the last active element of n under g is true.
bool last_active_true(const void* n, const void* g, intptr_t bits) {
    // The first governed bit met from the top decides. With no active element the answer is false,
    // which makes the callers clear d.
    for (intptr_t i = bits - 1; i >= 0; i--) {
        if (bit_of(g, i)) {
            return bit_of(n, i);
        }
    }
    return false;
}

}  // namespace

template <bool Before, bool Merge>
void sve_brk(void* d, const void* n, const void* g, uint32_t pred_desc) {
    do_break(d, n, g, Before, Merge, live_bits(pred_desc));
}

template <bool Before, bool Merge>
uint32_t sve_brks(void* d, const void* n, const void* g, uint32_t pred_desc) {
    // The governing predicate is copied before the break writes d, because the two may be the same
    // image and the test needs the old value.
    uint64_t governing[SVE_PRED_MAX_WORDS];
    std::memcpy(governing, g, sizeof(governing));
    sve_brk<Before, Merge>(d, n, g, pred_desc);
    return test_result(d, governing, pred_desc);
}

// The template bodies are visible only here, so each form used elsewhere needs an instance in this
// list or it will not link. The flag-setting form has zeroing instances only.
template void sve_brk<false, false>(void*, const void*, const void*, uint32_t);
template void sve_brk<false, true>(void*, const void*, const void*, uint32_t);
template void sve_brk<true, false>(void*, const void*, const void*, uint32_t);
template void sve_brk<true, true>(void*, const void*, const void*, uint32_t);
template uint32_t sve_brks<false, false>(void*, const void*, const void*, uint32_t);
template uint32_t sve_brks<true, false>(void*, const void*, const void*, uint32_t);

void helper_sve_brkn(void* d, const void* n, const void* g, uint32_t pred_desc) {
    // When the last active element is true, d is left untouched, so its old value is the result.
    if (!last_active_true(n, g, live_bits(pred_desc))) {
        SvePredResult{}.store(d);
    }
}

uint32_t helper_sve_brkns(void* d, const void* n, const void* g, uint32_t pred_desc) {
    helper_sve_brkn(d, n, g, pred_desc);
    // The test is of the result under an all-true predicate.
    uint64_t all[SVE_PRED_MAX_WORDS] = {};
    for (intptr_t i = 0; i < live_bits(pred_desc); i++) {
        all[i / 64] |= uint64_t{1} << (i % 64);
    }
    return predtest_words(d, all, (pred_desc_oprsz(pred_desc) + 7) / 8);
}

template <bool Before>
void sve_brkp(void* d, const void* n, const void* m, const void* g, uint32_t pred_desc) {
    const intptr_t bits = live_bits(pred_desc);
    // Decided before anything is stored, so d may share an image with n.
    if (last_active_true(n, g, bits)) {
        do_break(d, m, g, Before, false, bits);
    } else {
        SvePredResult{}.store(d);
    }
}

template <bool Before>
uint32_t sve_brkps(void* d, const void* n, const void* m, const void* g, uint32_t pred_desc) {
    uint64_t governing[SVE_PRED_MAX_WORDS];
    std::memcpy(governing, g, sizeof(governing));
    sve_brkp<Before>(d, n, m, g, pred_desc);
    return test_result(d, governing, pred_desc);
}

template void sve_brkp<false>(void*, const void*, const void*, const void*, uint32_t);
template void sve_brkp<true>(void*, const void*, const void*, const void*, uint32_t);
template uint32_t sve_brkps<false>(void*, const void*, const void*, const void*, uint32_t);
template uint32_t sve_brkps<true>(void*, const void*, const void*, const void*, uint32_t);

uint32_t helper_sve_pfirst(void* d, const void* g, uint32_t pred_desc) {
    const intptr_t bits = live_bits(pred_desc);
    // Only one bit of d is added and the rest stay. If g has no active bit, d is unchanged and the
    // flags are PREDTEST_INIT.
    for (intptr_t i = 0; i < bits; i++) {
        if (bit_of(g, i)) {
            pred_set_word(d, i / 64, pred_word(d, i / 64) | uint64_t{1} << (i % 64));
            break;
        }
    }
    return test_result(d, g, pred_desc);
}

uint32_t helper_sve_pnext(void* d, const void* g, uint32_t pred_desc) {
    const intptr_t bits = live_bits(pred_desc);
    const unsigned esz = pred_desc_esz(pred_desc);
    intptr_t start = 0;
    for (intptr_t i = bits - 1; i >= 0; i--) {
        // Bits off the element grid are ignored. For word elements with d = 0x0010 and g = 0x1111,
        // the last true bit is 4, the search starts at 8 and d becomes 0x0100. An empty d starts
        // at 0; a true last element leaves nothing to search and d ends up empty.
        if (bit_of(d, i) && (i & ((1 << esz) - 1)) == 0) {
            start = i + (1 << esz);
            break;
        }
    }
    SvePredResult result;
    for (intptr_t i = start; i < bits; i += intptr_t{1} << esz) {
        if (bit_of(g, i)) {
            result.set_bit(i);
            break;
        }
    }
    result.store(d);
    return test_result(d, g, pred_desc);
}

int32_t helper_sve_last_active_element(const void* pg, uint32_t pred_desc) {
    const intptr_t words = (pred_desc_oprsz(pred_desc) + 7) / 8;
    const uint64_t mask = pred_elem_mask[pred_desc_esz(pred_desc)];
    for (intptr_t i = words - 1; i >= 0; i--) {
        // Masking each word before the zero test stops a stray bit off the grid from ending the
        // scan. For word elements and a word of 0x0111, the highest bit is 8 and the result is 8
        // >> 2 = 2.
        const uint64_t word = pred_word(pg, i) & mask;
        if (word != 0) {
            return int32_t(i * 64 + 63 - std::countl_zero(word)) >> pred_desc_esz(pred_desc);
        }
    }
    return -1;
}

}  // namespace zova
