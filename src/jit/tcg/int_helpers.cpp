// Integer operations out of line.

#include "jit/tcg/int_helpers.h"

#include <bit>

namespace zova {

int32_t helper_div_i32(int32_t a, int32_t b) { return a / b; }
int32_t helper_rem_i32(int32_t a, int32_t b) { return a % b; }
uint32_t helper_divu_i32(uint32_t a, uint32_t b) { return a / b; }
uint32_t helper_remu_i32(uint32_t a, uint32_t b) { return a % b; }
uint32_t helper_clz_i32(uint32_t a, uint32_t if_zero) { return a ? std::countl_zero(a) : if_zero; }
uint32_t helper_ctz_i32(uint32_t a, uint32_t if_zero) { return a ? std::countr_zero(a) : if_zero; }
uint32_t helper_clrsb_i32(uint32_t a) { return __builtin_clrsb(a); }
uint32_t helper_ctpop_i32(uint32_t a) { return std::popcount(a); }

int64_t helper_div_i64(int64_t a, int64_t b) { return a / b; }
int64_t helper_rem_i64(int64_t a, int64_t b) { return a % b; }
uint64_t helper_divu_i64(uint64_t a, uint64_t b) { return a / b; }
uint64_t helper_remu_i64(uint64_t a, uint64_t b) { return a % b; }
uint64_t helper_clz_i64(uint64_t a, uint64_t if_zero) { return a ? std::countl_zero(a) : if_zero; }
uint64_t helper_ctz_i64(uint64_t a, uint64_t if_zero) { return a ? std::countr_zero(a) : if_zero; }
uint64_t helper_clrsb_i64(uint64_t a) { return __builtin_clrsbll(a); }
uint64_t helper_ctpop_i64(uint64_t a) { return std::popcount(a); }

uint64_t helper_shl_i64(uint64_t a, uint64_t count) { return a << (count & 63); }
uint64_t helper_shr_i64(uint64_t a, uint64_t count) { return a >> (count & 63); }
int64_t helper_sar_i64(int64_t a, uint64_t count) { return a >> (count & 63); }
uint64_t helper_muluh_i64(uint64_t a, uint64_t b) { return __uint128_t{a} * b >> 64; }
int64_t helper_mulsh_i64(int64_t a, int64_t b) { return __int128_t{a} * b >> 64; }

}  // namespace zova
