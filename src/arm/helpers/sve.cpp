// The SVE helpers that are plain functions rather than instances of a family.

#include "arm/helpers/sve.h"

namespace zova {

uint32_t helper_sve_predtest1(uint64_t d, uint64_t g) { return predtest_word_fwd(d, g, PREDTEST_INIT); }

uint32_t helper_sve_predtest(const void* d, const void* g, uint32_t words) {
    return predtest_words(d, g, std::min<intptr_t>(words, SVE_PRED_MAX_WORDS));
}

}  // namespace zova
