// The floating-point helpers of AArch32 that reach beyond a float status.

#include "arm/helpers/vfp.h"

#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/syndrome.h"

namespace zova {

void helper_vfp_set_nzcv(ARMCPUState* env, uint32_t nzcv) {
    uint32_t& fpscr = env->vfp.xregs[ARM_VFP_FPSCR];
    // Bits of `nzcv` below the flags are ignored, and the other fields of FPSCR survive.
    fpscr = (fpscr & ~FPSCR_NZCV) | (nzcv & FPSCR_NZCV);
}

uint32_t helper_vjcvt(float64 value, ARMCPUState* env) {
    const uint64_t result = fp_to_int32_modulo(value, &env->vfp.fp_status);
    // The upper half of the result is zero only for an exact conversion, which sets Z; the return
    // then keeps just the low 32 bits.
    helper_vfp_set_nzcv(env, result >> 32 ? 0 : CPSR_Z);
    return result;
}

void helper_check_hcr_el2_trap(ARMCPUState* env, uint32_t rt, uint32_t reg) {
    assert(reg == ARM_VFP_FPSID || (reg >= ARM_VFP_MVFR2 && reg <= ARM_VFP_MVFR0));
    // HCR_EL2 has separate trap bits for the two groups: TID0 covers FPSID, TID3 the MVFR
    // registers.
    if (arm_hcr_el2_eff(env) & (reg == ARM_VFP_FPSID ? HCR_TID0 : HCR_TID3)) {
        raise_exception(env, EXCP_HYP_TRAP, syn_coprocessor_trap(ExceptionClass::FpIdAccess, 7, reg, 0, 0, rt, true),
                        2);
    }
}

}  // namespace zova
