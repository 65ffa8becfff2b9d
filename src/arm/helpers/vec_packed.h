// Lane-wise arithmetic on 32-bit words that pack four 8-bit or two 16-bit lanes, for the integer forms of the
// vector expanders on hosts without vector registers. No lane carries into the next.

#pragma once

#include <cstdint>

#include "jit/tcg/helper.h"

namespace zova {

// clang-format off
ZOVA_HELPER(neon_add_u8, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_add_u16, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_sub_u8, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_sub_u16, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_mul_u8, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_mul_u16, 0, uint32_t, (uint32_t a, uint32_t b));
/// All ones in each lane where the two share a set bit.
ZOVA_HELPER(neon_tst_u8, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_tst_u16, 0, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(neon_tst_u32, 0, uint32_t, (uint32_t a, uint32_t b));
// clang-format on

}  // namespace zova
