// AdvSIMD helpers that need more of the CPU state than a float status: conversions from and to half precision,
// which follow FPCR.AHP, and table lookups, whose table is a run of registers.

#pragma once

#include "jit/tcg/helper.h"
#include "jit/tcg/simd_desc.h"

namespace zova {

struct ARMCPUState;

// clang-format off
/// FCVTN of singles to halves, and FCVTL of halves to singles; the descriptor's data is that of vec.h.
ZOVA_HELPER(vec_fcvt_single_to_half, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* a, ARMCPUState* env, SimdDesc desc));
ZOVA_HELPER(vec_fcvt_half_to_single, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* a, ARMCPUState* env, SimdDesc desc));
/// TBL and TBX. The data is the first table register, 32 for TBX, and 64 times the number of table registers.
ZOVA_HELPER(vec_table_lookup, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* indices, ARMCPUState* env, SimdDesc desc));
// clang-format on

}  // namespace zova
