// FPSCR: its control bits set up the float status records, and its cumulative flags are read back from them.

#include "arm/cpu/fpscr.h"

#include "arm/cpu/cpu.h"
#include "arm/cpu/helpers.h"

namespace zova {
namespace {

struct FlagBit {
    uint16_t flag;
    uint32_t fpscr;
};

constexpr FlagBit CUMULATIVE_FLAGS[] = {
    {float_flag_invalid, FPSCR_IOC},
    {float_flag_divide_by_zero, FPSCR_DZC},
    {float_flag_overflow, FPSCR_OFC},
    {float_flag_underflow, FPSCR_UFC},
    {float_flag_inexact, FPSCR_IXC},
    {float_flag_input_denormal, FPSCR_IDC},
    // A result flushed to zero counts as an underflow.
    {float_flag_output_denormal, FPSCR_UFC},
};

/// What vfp.xregs keeps of the FPSCR: the rest lives where the code that uses it wants it. Exceptions are never
/// trapped, so the enables of the traps read as zero and ignore writes, as do the reserved bits: software tells from
/// that that it cannot trap.
constexpr uint32_t FPSCR_STORED =
    FPSCR_NZCV | FPSCR_AHP | FPSCR_DN | FPSCR_FZ | static_cast<uint32_t>(FPSCR_RMODE.mask()) | FPSCR_FZ16;

constexpr FloatRoundMode RMODE_TO_ROUNDING[] = {float_round_ties_even, float_round_toward_positive,
                                                float_round_toward_negative, float_round_to_zero};

}  // namespace

uint32_t vfp_read_fpscr(const ARMCPUState* env) {
    uint32_t fpscr = env->vfp.xregs[ARM_VFP_FPSCR] & FPSCR_STORED;
    if (arm_feature(env, ARM_FEATURE_M)) {
        if (cpu_isar_feature(aa32_mve, env)) {
            fpscr |= FPSCR_LTPSIZE.make(env->v7m.ltpsize);
        }
    } else {
        fpscr |= FPSCR_LEN.make(env->vfp.fpscr_len) | FPSCR_STRIDE.make(env->vfp.fpscr_stride);
    }
    if (env->vfp.qc[0] | env->vfp.qc[1] | env->vfp.qc[2] | env->vfp.qc[3]) {
        fpscr |= FPSCR_QC;
    }
    // A half-precision input that FZ16 flushes is not an input denormal exception: it leaves IDC alone.
    const unsigned half_flags = (env->vfp.fp_status_f16.exception_flags | env->vfp.std_fp_status_f16.exception_flags) &
                                ~unsigned{float_flag_input_denormal};
    const unsigned flags = env->vfp.fp_status.exception_flags | env->vfp.std_fp_status.exception_flags | half_flags;
    for (const FlagBit& bit : CUMULATIVE_FLAGS) {
        if (flags & bit.flag) {
            fpscr |= bit.fpscr;
        }
    }
    return fpscr;
}

void vfp_write_fpscr(ARMCPUState* env, uint32_t value) {
    ARMFloatState& vfp = env->vfp;
    if (!cpu_isar_feature(any_fp16, env)) {
        value &= ~FPSCR_FZ16;
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        if (cpu_isar_feature(aa32_mve, env)) {
            env->v7m.ltpsize = FPSCR_LTPSIZE.get(value);
        }
    } else if (cpu_isar_feature(aa32_short_vectors, env)) {
        vfp.fpscr_len = FPSCR_LEN.get(value);
        vfp.fpscr_stride = FPSCR_STRIDE.get(value);
    } else {
        vfp.fpscr_len = 0;
        vfp.fpscr_stride = 0;
    }
    // Saturating vector code ORs into the four words; QC reads as their union. Without vector code, it is reserved.
    if (arm_feature(env, ARM_FEATURE_NEON) || cpu_isar_feature(aa32_mve, env)) {
        vfp.qc[0] = (value & FPSCR_QC) != 0;
        vfp.qc[1] = vfp.qc[2] = vfp.qc[3] = 0;
    }
    vfp.xregs[ARM_VFP_FPSCR] = value & FPSCR_STORED;

    const FloatRoundMode rounding = RMODE_TO_ROUNDING[FPSCR_RMODE.get(value)];
    for (FloatStatus* status : {&vfp.fp_status, &vfp.fp_status_f16}) {
        status->rounding_mode = rounding;
        status->use_default_nan = value & FPSCR_DN;
    }
    vfp.fp_status.flush_outputs_to_zero = vfp.fp_status.flush_denormal_inputs = value & FPSCR_FZ;
    // The standard FPSCR value of Neon keeps FZ16 from FPSCR.
    for (FloatStatus* status : {&vfp.fp_status_f16, &vfp.std_fp_status_f16}) {
        status->flush_outputs_to_zero = status->flush_denormal_inputs = value & FPSCR_FZ16;
    }

    uint16_t flags = 0;
    for (const FlagBit& bit : CUMULATIVE_FLAGS) {
        if (value & bit.fpscr) {
            flags |= bit.flag;
        }
    }
    // The cumulative flags are the union of all four: keep them in one, and clear the others.
    vfp.fp_status.exception_flags = flags;
    vfp.fp_status_f16.exception_flags = 0;
    vfp.std_fp_status.exception_flags = 0;
    vfp.std_fp_status_f16.exception_flags = 0;
}

uint32_t helper_vfp_get_fpscr(ARMCPUState* env) { return vfp_read_fpscr(env); }

void helper_vfp_set_fpscr(ARMCPUState* env, uint32_t value) { vfp_write_fpscr(env, value); }

}  // namespace zova
