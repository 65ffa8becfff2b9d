// Run-time helpers of the A64 integer, memory and system instructions. Those that fault restore the PC themselves.

#pragma once

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

// clang-format off
ZOVA_HELPER(rbit64, TCG_CALL_PURE, uint64_t, (uint64_t x));
/// The CRC register `acc` after the low `bytes` bytes of `value`. Only the low word of `acc` counts.
ZOVA_HELPER(crc32_64, TCG_CALL_PURE, uint64_t, (uint64_t acc, uint64_t value, uint32_t bytes));
ZOVA_HELPER(crc32c_64, TCG_CALL_PURE, uint64_t, (uint64_t acc, uint64_t value, uint32_t bytes));

/// NZCV, in bits 31 to 28, of the operation of a form other than NZCV_FLAGS: for code that reads NF, ZF, CF and VF
/// where the form is not known when it is translated. It touches no global, so the values that the code holds in host
/// registers stay there.
ZOVA_HELPER(nzcv_of, TCG_CALL_PURE, uint32_t, (uint32_t form, uint64_t left, uint64_t right));

ZOVA_HELPER(msr_i_spsel, 0, void, (ARMCPUState* env, uint32_t imm));
ZOVA_HELPER(msr_i_daifset, 0, void, (ARMCPUState* env, uint32_t imm));
ZOVA_HELPER(msr_i_daifclear, 0, void, (ARMCPUState* env, uint32_t imm));
/// On the way to the main loop after a write of DAIF: where clearing the debug mask may have begun software step,
/// builds the key again.
ZOVA_HELPER(daif_unmasked, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env));
ZOVA_HELPER(exception_return, 0, void, (ARMCPUState* env, uint64_t new_pc));

ZOVA_HELPER(dc_zva, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t addr));

/// STXP of two doublewords: stores them if memory still holds what the monitor saw. 0 if it did, else 1.
ZOVA_HELPER(paired_cmpxchg64_le, TCG_CALL_NO_WRITE_GLOBALS, uint64_t,
            (ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second));
ZOVA_HELPER(paired_cmpxchg64_be, TCG_CALL_NO_WRITE_GLOBALS, uint64_t,
            (ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second));
ZOVA_HELPER(paired_cmpxchg64_le_parallel, TCG_CALL_NO_WRITE_GLOBALS, uint64_t,
            (ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second));
ZOVA_HELPER(paired_cmpxchg64_be_parallel, TCG_CALL_NO_WRITE_GLOBALS, uint64_t,
            (ARMCPUState* env, uint64_t addr, uint64_t first, uint64_t second));

/// CASP of two doublewords: compares with registers `rs` and `rs` + 1 and leaves the old value in them.
/// Register 31 is the zero register here.
ZOVA_HELPER(casp_le_parallel, 0, void, (ARMCPUState* env, uint32_t rs, uint64_t addr, uint64_t first, uint64_t second));
ZOVA_HELPER(casp_be_parallel, 0, void, (ARMCPUState* env, uint32_t rs, uint64_t addr, uint64_t first, uint64_t second));
// clang-format on

}  // namespace zova
