// The SVE helpers that are plain functions rather than instances of a family.

#include "arm/helpers/sve.h"

namespace zova {

uint32_t helper_sve_predtest1(uint64_t d, uint64_t g) { return predtest_word_fwd(d, g, PREDTEST_INIT); }

uint32_t helper_sve_predtest(const void* d, const void* g, uint32_t words) {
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
        const uint64_t live = base >= bits ? 0 : bits - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (bits - base)) - 1;
        const auto below = [&](intptr_t limit) {
            return limit <= base ? 0 : limit - base >= 64 ? ~uint64_t{0} : (uint64_t{1} << (limit - base)) - 1;
        };
        all[w] = live & mask;
        result.words[w] = all[w] & below(to) & ~below(from);
    }
    result.store(d);
    uint32_t flags = PREDTEST_INIT;
    for (intptr_t w = 0; w < SVE_PRED_MAX_WORDS; w++) {
        flags = predtest_word_fwd(result.words[w], all[w], flags);
    }
    return flags;
}

}  // namespace

uint32_t helper_sve_whilel(void* d, uint32_t bytes, uint32_t pred_desc) {
    return predicate_range(d, 0, std::min<intptr_t>(bytes, pred_desc_oprsz(pred_desc) * 8), pred_desc);
}

uint32_t helper_sve_whileg(void* d, uint32_t bytes, uint32_t pred_desc) {
    const intptr_t bits = pred_desc_oprsz(pred_desc) * 8;
    return predicate_range(d, bits - std::min<intptr_t>(bytes, bits), bits, pred_desc);
}

uint64_t helper_sve_cntp(const void* pn, const void* pg, uint32_t pred_desc) {
    const uint64_t mask = pred_elem_mask[pred_desc_esz(pred_desc)];
    uint64_t count = 0;
    for (intptr_t w = 0, words = (pred_desc_oprsz(pred_desc) + 7) / 8; w < words; w++) {
        count += std::popcount(pred_word(pn, w) & pred_word(pg, w) & mask);
    }
    return count;
}

int32_t helper_sve_last_active_element(const void* pg, uint32_t pred_desc) {
    const intptr_t words = (pred_desc_oprsz(pred_desc) + 7) / 8;
    const uint64_t mask = pred_elem_mask[pred_desc_esz(pred_desc)];
    for (intptr_t i = words - 1; i >= 0; i--) {
        const uint64_t word = pred_word(pg, i) & mask;
        if (word != 0) {
            return int32_t(i * 64 + 63 - std::countl_zero(word)) >> pred_desc_esz(pred_desc);
        }
    }
    return -1;
}

}  // namespace zova
