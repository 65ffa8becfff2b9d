// What the code generator's comparisons say of two values, for the tests that check the code it generates for them.

#pragma once

#include <cstdint>
#include <type_traits>

#include "jit/tcg/value.h"

namespace zova {

/// The ten comparisons of two values.
constexpr TCGCond COMPARISONS[] = {TCG_COND_EQ, TCG_COND_NE,  TCG_COND_LT,  TCG_COND_GE,  TCG_COND_LE,
                                   TCG_COND_GT, TCG_COND_LTU, TCG_COND_GEU, TCG_COND_LEU, TCG_COND_GTU};

/// Whether `cond` holds between `a` and `b`, signed where it compares signed values.
template <class T>
bool holds(TCGCond cond, T a, T b) {
    using S = std::make_signed_t<T>;
    switch (cond) {
    case TCG_COND_EQ: return a == b;
    case TCG_COND_NE: return a != b;
    case TCG_COND_LT: return S(a) < S(b);
    case TCG_COND_GE: return S(a) >= S(b);
    case TCG_COND_LE: return S(a) <= S(b);
    case TCG_COND_GT: return S(a) > S(b);
    case TCG_COND_LTU: return a < b;
    case TCG_COND_GEU: return a >= b;
    case TCG_COND_LEU: return a <= b;
    case TCG_COND_GTU: return a > b;
    case TCG_COND_ALWAYS: return true;
    case TCG_COND_NEVER: return false;
    case TCG_COND_TSTEQ: return (a & b) == 0;
    case TCG_COND_TSTNE: return (a & b) != 0;
    }
    return false;
}

/// The same between values of `type`: of 32 bits, the low halves of `a` and `b`.
inline bool holds(TCGCond cond, TCGType type, uint64_t a, uint64_t b) {
    return type == TCG_TYPE_I32 ? holds(cond, uint32_t(a), uint32_t(b)) : holds(cond, a, b);
}

}  // namespace zova
