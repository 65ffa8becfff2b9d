// Run-time helpers of the AArch32 instruction set: saturation and the Q flag, shifts that set the carry, the CPSR
// and the banked registers, the parallel arithmetic of ARMv6, division, CRC and the Neon table lookup.

#pragma once

#include <cstdint>

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

// clang-format off
// Saturation. These set Q and never clear it.
ZOVA_HELPER(add_setq, 0, uint32_t, (ARMCPUState* env, uint32_t a, uint32_t b));
ZOVA_HELPER(add_saturate, 0, uint32_t, (ARMCPUState* env, uint32_t a, uint32_t b));
ZOVA_HELPER(sub_saturate, 0, uint32_t, (ARMCPUState* env, uint32_t a, uint32_t b));
ZOVA_HELPER(add_usaturate, 0, uint32_t, (ARMCPUState* env, uint32_t a, uint32_t b));
ZOVA_HELPER(sub_usaturate, 0, uint32_t, (ARMCPUState* env, uint32_t a, uint32_t b));
/// `shift` is the instruction's saturation field.
ZOVA_HELPER(ssat, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t shift));
ZOVA_HELPER(usat, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t shift));
ZOVA_HELPER(ssat16, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t shift));
ZOVA_HELPER(usat16, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t shift));

// Shifts by a register, which set C. The count is its low byte.
ZOVA_HELPER(shl_cc, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t count));
ZOVA_HELPER(shr_cc, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t count));
ZOVA_HELPER(sar_cc, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t count));
ZOVA_HELPER(ror_cc, 0, uint32_t, (ARMCPUState* env, uint32_t x, uint32_t count));

// The CPSR. These recompute the block flags.
ZOVA_HELPER(setend, 0, void, (ARMCPUState* env));
/// Without the execution-state bits.
ZOVA_HELPER(cpsr_read, 0, uint32_t, (ARMCPUState* env));
ZOVA_HELPER(cpsr_write, 0, void, (ARMCPUState* env, uint32_t value, uint32_t mask));
/// The return address in r15 is still unaligned.
ZOVA_HELPER(cpsr_write_eret, 0, void, (ARMCPUState* env, uint32_t value));

// Registers of other modes.
ZOVA_HELPER(get_user_reg, 0, uint32_t, (ARMCPUState* env, uint32_t regno));
ZOVA_HELPER(set_user_reg, 0, void, (ARMCPUState* env, uint32_t regno, uint32_t value));
ZOVA_HELPER(get_r13_banked, 0, uint32_t, (ARMCPUState* env, uint32_t mode));
ZOVA_HELPER(set_r13_banked, 0, void, (ARMCPUState* env, uint32_t mode, uint32_t value));
/// `regno` is 8 to 14, 16 for the SPSR and 17 for ELR_hyp.
ZOVA_HELPER(mrs_banked, 0, uint32_t, (ARMCPUState* env, uint32_t tgtmode, uint32_t regno));
ZOVA_HELPER(msr_banked, 0, void, (ARMCPUState* env, uint32_t value, uint32_t tgtmode, uint32_t regno));

/// These restore the PC themselves.
ZOVA_HELPER(check_bxj_trap, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint32_t rm));
ZOVA_HELPER(v8m_stackcheck, 0, void, (ARMCPUState* env, uint32_t new_sp));

/// `desc` has the table's length in D registers less one in bits 1:0, and its first D register above.
ZOVA_HELPER(neon_tbl, TCG_CALL_NO_READ_GLOBALS, uint64_t,
            (ARMCPUState* env, uint32_t desc, uint64_t indices, uint64_t default_bytes));

// The parallel arithmetic of ARMv6, on halfwords or bytes. The s and u forms write all four GE bits.
#define ZOVA_PARALLEL_HELPERS(prefix, ...)                                                            \
    ZOVA_HELPER(prefix##add16, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__));     \
    ZOVA_HELPER(prefix##sub16, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__));     \
    ZOVA_HELPER(prefix##add8, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__));      \
    ZOVA_HELPER(prefix##sub8, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__));      \
    ZOVA_HELPER(prefix##addsubx, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__));   \
    ZOVA_HELPER(prefix##subaddx, 0, uint32_t, (uint32_t a, uint32_t b __VA_OPT__(, ) __VA_ARGS__))
ZOVA_PARALLEL_HELPERS(q);
ZOVA_PARALLEL_HELPERS(uq);
ZOVA_PARALLEL_HELPERS(s, void* ge);
ZOVA_PARALLEL_HELPERS(u, void* ge);
ZOVA_PARALLEL_HELPERS(sh);
ZOVA_PARALLEL_HELPERS(uh);
#undef ZOVA_PARALLEL_HELPERS

ZOVA_HELPER(usad8, TCG_CALL_PURE, uint32_t, (uint32_t a, uint32_t b));
ZOVA_HELPER(sel_flags, TCG_CALL_PURE, uint32_t, (uint32_t ge, uint32_t a, uint32_t b));
ZOVA_HELPER(uxtb16, TCG_CALL_PURE, uint32_t, (uint32_t x));
ZOVA_HELPER(sxtb16, TCG_CALL_PURE, uint32_t, (uint32_t x));
ZOVA_HELPER(rbit, TCG_CALL_PURE, uint32_t, (uint32_t x));
/// A zero divisor gives 0, or the divide-by-zero UsageFault of M profile; these restore the PC for it.
ZOVA_HELPER(sdiv, TCG_CALL_NO_READ_GLOBALS, int32_t, (ARMCPUState* env, int32_t n, int32_t d));
ZOVA_HELPER(udiv, TCG_CALL_NO_READ_GLOBALS, uint32_t, (ARMCPUState* env, uint32_t n, uint32_t d));
ZOVA_HELPER(crc32, TCG_CALL_PURE, uint32_t, (uint32_t acc, uint32_t value, uint32_t bytes));
ZOVA_HELPER(crc32c, TCG_CALL_PURE, uint32_t, (uint32_t acc, uint32_t value, uint32_t bytes));
// clang-format on

}  // namespace zova
