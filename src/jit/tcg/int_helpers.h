// Integer operations out of line, for hosts that have no instruction for them. As with the ops, the caller of a
// division rules out a zero divisor and the most negative value by -1.

#pragma once

#include "jit/tcg/helper.h"

namespace zova {

ZOVA_HELPER(div_i32, TCG_CALL_PURE, int32_t, (int32_t a, int32_t b));
ZOVA_HELPER(rem_i32, TCG_CALL_PURE, int32_t, (int32_t a, int32_t b));
ZOVA_HELPER(divu_i32, TCG_CALL_PURE, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(remu_i32, TCG_CALL_PURE, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(clz_i32, TCG_CALL_PURE, uint32_t, (uint32_t a, uint32_t if_zero));
ZOVA_HELPER(ctz_i32, TCG_CALL_PURE, uint32_t, (uint32_t a, uint32_t if_zero));
ZOVA_HELPER(clrsb_i32, TCG_CALL_PURE, uint32_t, (uint32_t a));
ZOVA_HELPER(ctpop_i32, TCG_CALL_PURE, uint32_t, (uint32_t a));

ZOVA_HELPER(div_i64, TCG_CALL_PURE, int64_t, (int64_t a, int64_t b));
ZOVA_HELPER(rem_i64, TCG_CALL_PURE, int64_t, (int64_t a, int64_t b));
ZOVA_HELPER(divu_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(remu_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(clz_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t if_zero));
ZOVA_HELPER(ctz_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t if_zero));
ZOVA_HELPER(clrsb_i64, TCG_CALL_PURE, uint64_t, (uint64_t a));
ZOVA_HELPER(ctpop_i64, TCG_CALL_PURE, uint64_t, (uint64_t a));

ZOVA_HELPER(shl_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t count));
ZOVA_HELPER(shr_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t count));
ZOVA_HELPER(sar_i64, TCG_CALL_PURE, int64_t, (int64_t a, uint64_t count));
ZOVA_HELPER(muluh_i64, TCG_CALL_PURE, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(mulsh_i64, TCG_CALL_PURE, int64_t, (int64_t a, int64_t b));

}  // namespace zova
