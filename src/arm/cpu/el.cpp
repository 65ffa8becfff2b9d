// Where the CPU is running, the EL2 controls in effect, and the trap level of FP and SIMD instructions.

#include "arm/cpu/el.h"

#include "arm/cpu/m_profile.h"
#include "arm/cpu/mmu_index.h"
#include "base/util/bitfield.h"

namespace zova {
namespace {

/// Of HCR_EL2, the bits that an AArch32 EL2 has: HCR and HCR2.
constexpr uint64_t HCR_AARCH32_BITS = (0xffffffffull & ~(HCR_TDZ | HCR_RW)) | HCR_CD | HCR_ID | HCR_TERR | HCR_TEA |
                                      HCR_MIOCNCE | HCR_TID4 | HCR_TICAB | HCR_TOCU | HCR_TTLBIS;

/// With E2H and TGE both set, these take no effect.
constexpr uint64_t HCR_HOST_CLEARED = HCR_VM | HCR_FMO | HCR_IMO | HCR_AMO | HCR_BSU | HCR_DC | HCR_TWI | HCR_TWE |
                                      HCR_TID0 | HCR_TID2 | HCR_TPCP | HCR_TPU | HCR_TDZ | HCR_CD | HCR_ID |
                                      HCR_MIOCNCE | HCR_TID4 | HCR_TICAB | HCR_TOCU | HCR_ENSCXT | HCR_TTLBIS |
                                      HCR_TTLBOS | HCR_TID5;

/// With TGE set, these take no effect whatever E2H says.
constexpr uint64_t HCR_TGE_CLEARED = HCR_SWIO | HCR_PTW | HCR_VF | HCR_VI | HCR_VSE | HCR_FB | HCR_TID1 | HCR_TID3 |
                                     HCR_TSC | HCR_TACR | HCR_TSW | HCR_TTLB | HCR_TVM | HCR_HCD | HCR_TRVM | HCR_TLOR;

/// The CP10 field of CPACR, which also rules CP11.
constexpr BitField CPACR_CP10{20, 2};

// The return value names which register refused: 1 for the current state's own CPACR, 3 for NSACR.
// CPACR is asked first, so when both deny the access the answer is 1.
int m_profile_fp_exception_el(const ARMCPUState* env) {
    const bool secure = env->v7m.secure;
    if (cpacr_field_denies(CPACR_CP10.get(env->v7m.cpacr[secure]), v7m_privileged(env, secure))) {
        return 1;
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY) && !secure && !(env->v7m.nsacr & NSACR_CP10)) {
        return 3;
    }
    return 0;
}

}  // namespace

int aarch32_current_el(const ARMCPUState* env) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        return v7m_privileged(env, env->v7m.secure);
    }
    // User mode is settled before security is looked at, so Secure user code stays at 0 even under
    // an AArch32 EL3, where Secure SVC mode gives 3 and Non-secure SVC mode gives 1.
    switch (aarch32_mode(env)) {
    case ARM_MODE_USR: return 0;
    case ARM_MODE_MON: return 3;
    case ARM_MODE_HYP: return 2;
    default: return arm_has_aarch32_el3(env) && arm_in_secure_state(env) ? 3 : 1;
    }
}

uint64_t arm_hcr_el2_eff_secstate(const ARMCPUState* env, bool secure) {
    if (!arm_is_el2_enabled_secstate(env, secure)) {
        return 0;
    }
    uint64_t hcr = env->sysregs.hcr_el2;
    // This must come before the TGE test. E2H lies outside the AArch32 bits, so a stored E2H
    // cannot select the host case below when EL2 is AArch32.
    if (!arm_el_is_aa64(env, 2)) {
        hcr &= HCR_AARCH32_BITS;
    }
    if (hcr & HCR_TGE) {
        if (hcr & HCR_E2H) {
            hcr &= ~HCR_HOST_CLEARED;
        } else {
            // TGE alone acts as if the three routing bits were set. In the host case they are
            // cleared instead, and arm_phys_excp_target_el adds TGE itself to keep physical
            // interrupts going to EL2.
            hcr |= HCR_FMO | HCR_IMO | HCR_AMO;
        }
        hcr &= ~HCR_TGE_CLEARED;
    }
    return hcr;
}

uint64_t arm_hcrx_el2_eff(const ARMCPUState* env) {
    if (!arm_is_el2_enabled(env)) {
        return 0;
    }
    // SCR_EL3 has a say only where EL3 exists; without it, an enabled EL2 is enough for the stored
    // value to apply.
    if (arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_HXEN)) {
        return 0;
    }
    return env->sysregs.hcrx_el2;
}

bool el_in_host_regime(const ARMCPUState* env, int el) {
    // The stored register will do here, because the final return makes the checks that the
    // effective value would have made: EL2 enabled and AArch64.
    const uint64_t hcr = env->sysregs.hcr_el2;
    switch (el) {
    case 0:
        if ((hcr & (HCR_E2H | HCR_TGE)) != (HCR_E2H | HCR_TGE)) {
            return false;
        }
        break;
    case 2:
        if (!(hcr & HCR_E2H)) {
            return false;
        }
        break;
    default: return false;
    }
    return arm_is_el2_enabled(env) && arm_el_is_aa64(env, 2);
}

int dc_zva_trap_el(const ARMCPUState* env, int el) {
    if (el >= 2) {
        return 0;
    }
    const uint64_t hcr = arm_hcr_el2_eff(env);
    if (el == 0) {
        // The host case returns without looking at TDZ, which the effective HCR_EL2 has already
        // cleared.
        if (hcr_hosts_el0(hcr)) {
            return env->sysregs.sctlr_el[2] & SCTLR_DZE ? 0 : 2;
        }
        if (!(env->sysregs.sctlr_el[1] & SCTLR_DZE)) {
            return 1;
        }
    }
    // EL1 is subject to this test alone. EL0 reaches it only after passing SCTLR_EL1.DZE, so with
    // DZE clear and TDZ set, EL0 gives 1 and EL1 gives 2.
    return hcr & HCR_TDZ ? 2 : 0;
}

int pauth_trap_el(const ARMCPUState* env, int el) {
    if (el < 2 && arm_is_el2_enabled(env)) {
        const uint64_t hcr = arm_hcr_el2_eff(env);
        if (!(hcr & HCR_API) && (el > 0 || !hcr_hosts_el0(hcr))) {
            return 2;
        }
    }
    // EL2's control comes first: with both API bits clear, EL1 traps to 2, while EL2, which skips
    // the test above, traps to 3.
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_API)) {
        return 3;
    }
    return 0;
}

uint64_t arm_sctlr(const ARMCPUState* env, int el) {
    // EL0 follows its regime: EL2&0 under a host kernel, and the Secure copy under an AArch32 EL3.
    if (el == 0) {
        el = regime_el(env, arm_mmu_idx_el(env, 0));
    }
    return env->sysregs.sctlr_el[el];
}

bool arm_el1_uses_long_format(const ARMCPUState* env) {
    if (arm_el_is_aa64(env, 1)) {
        return true;
    }
    // TTBCR is banked under an AArch32 EL3, so the answer can differ between Secure and Non-secure
    // state.
    return arm_feature(env, ARM_FEATURE_LPAE) && (env->sysregs.tcr_el[arm_current_bank_el(env)] & TTBCR_EAE);
}

int fp_exception_el(const ARMCPUState* env, int el) {
    if (!arm_feature(env, ARM_FEATURE_V6)) {
        return 0;
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        return m_profile_fp_exception_el(env);
    }

    const uint64_t hcr = arm_hcr_el2_eff(env);
    // An FPEN of 1 denies EL0 and lets EL1 pass. A denial at EL2 matches neither return below and
    // falls through to EL2's own controls.
    if (!hcr_hosts_el0(hcr) && cpacr_field_denies(CPACR_FPEN.get(env->sysregs.cpacr_el1), el > 0)) {
        // An AArch32 EL3 runs its Secure PL0 and PL1 under the Secure CPACR, which traps to Monitor mode.
        if (arm_has_aarch32_el3(env) && (el == 3 || arm_secure_below_el3(env))) {
            return 3;
        }
        if (el <= 1) {
            return 1;
        }
    }
    if (arm_has_aarch32_el3(env) && el <= 2 && !arm_secure_below_el3(env) && !(env->sysregs.nsacr & NSACR_CP10)) {
        // A refusal by NSACR is reported on the Non-secure side, never as 3.
        return el == 2 ? 2 : 1;
    }
    if (el <= 2) {
        // The effective value is zero without EL2, so this branch needs no separate check that EL2
        // is enabled, unlike the other one.
        if (hcr & HCR_E2H) {
            const uint64_t fpen = CPACR_FPEN.get(env->sysregs.cptr_el[2]);
            // With a field of 1, EL0 traps here only under TGE; otherwise CPACR_EL1 has already
            // decided for EL0.
            if (fpen == 0 || fpen == 2 || (fpen == 1 && el == 0 && (hcr & HCR_TGE))) {
                return 2;
            }
        } else if (arm_is_el2_enabled(env) && (env->sysregs.cptr_el[2] & CPTR_TFP)) {
            return 2;
        }
    }
    // Tested last, so a trap to a lower level wins, and with no test of `el`, so EL3 itself is
    // covered too.
    if (env->sysregs.cptr_el[3] & CPTR_TFP) {
        return 3;
    }
    return 0;
}

}  // namespace zova
