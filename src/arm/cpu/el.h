// Where the CPU is running: exception level, security state and register width, and the EL2 controls in effect.

#pragma once

#include <cstdint>

#include "arm/cpu/psr.h"
#include "arm/cpu/state.h"
#include "arm/sysregs/fields.h"

namespace zova {

/// The CPU has an EL3 and it is AArch32, so that all Secure privileged modes are EL3.
inline bool arm_has_aarch32_el3(const ARMCPUState* env) {
    return arm_feature(env, ARM_FEATURE_EL3) && !arm_feature(env, ARM_FEATURE_AARCH64);
}

/// The security state of the levels below EL3, wherever the CPU is now.
inline bool arm_secure_below_el3(const ARMCPUState* env) {
    return arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_NS);
}

/// At AArch64 EL3 or in Monitor mode, which are Secure whatever SCR.NS says.
inline bool arm_in_monitor(const ARMCPUState* env) {
    return arm_feature(env, ARM_FEATURE_EL3) &&
           (env->aarch64 ? PSTATE_EL.get(env->pstate) == 3 : aarch32_mode(env) == ARM_MODE_MON);
}

/// A and R profile only: M profile has v7m.secure.
inline bool arm_in_secure_state(const ARMCPUState* env) { return arm_in_monitor(env) || arm_secure_below_el3(env); }

/// The controls of NSACR, which the Secure side of an AArch32 EL3 holds over Non-secure state, apply now.
inline bool arm_nsacr_in_effect(const ARMCPUState* env) {
    return arm_has_aarch32_el3(env) && !arm_in_secure_state(env);
}

/// Whether the Secure copies of the banked AArch32 registers govern execution now.
inline bool arm_secure_bank_in_effect(const ARMCPUState* env) {
    return arm_has_aarch32_el3(env) && arm_in_secure_state(env);
}

/// Whether MRC and MCR reach the Secure copies. Monitor mode chooses with SCR.NS.
inline bool arm_secure_bank_accessed(const ARMCPUState* env) {
    return arm_has_aarch32_el3(env) && arm_secure_below_el3(env);
}

/// The entry of an _el array that holds the AArch32 register copy in effect.
inline unsigned arm_current_bank_el(const ARMCPUState* env) { return arm_secure_bank_in_effect(env) ? 3 : 1; }

inline bool arm_is_el2_enabled_secstate(const ARMCPUState* env, bool secure) {
    return arm_feature(env, ARM_FEATURE_EL2) && (!secure || (env->sysregs.scr_el3 & SCR_EEL2));
}

/// EL2 exists in the security state of the levels below EL3.
inline bool arm_is_el2_enabled(const ARMCPUState* env) {
    return arm_is_el2_enabled_secstate(env, arm_secure_below_el3(env));
}

/// The register width of EL1, EL2 or EL3.
inline bool arm_el_is_aa64(const ARMCPUState* env, int el) {
    assert(el >= 1 && el <= 3);
    if (!arm_feature(env, ARM_FEATURE_AARCH64)) {
        return false;
    }
    if (el == 3) {
        return true;
    }
    // Secure EL2 is always AArch64, and enabling it makes SCR_EL3.RW behave as set.
    const uint64_t scr = env->sysregs.scr_el3;
    if (arm_feature(env, ARM_FEATURE_EL3) && !(scr & SCR_RW) && (scr & (SCR_NS | SCR_EEL2)) != SCR_EEL2) {
        return false;
    }
    return el == 2 || !arm_is_el2_enabled(env) || (env->sysregs.hcr_el2 & HCR_RW);
}

int aarch32_current_el(const ARMCPUState* env);

/// On M profile, 1 when privileged and 0 when not.
inline int arm_current_el(const ARMCPUState* env) {
    return env->aarch64 ? PSTATE_EL.get(env->pstate) : aarch32_current_el(env);
}

inline int arm_highest_el(const ARMCPUState* env) {
    return arm_feature(env, ARM_FEATURE_EL3) ? 3 : arm_feature(env, ARM_FEATURE_EL2) ? 2 : 1;
}

/// HCR_EL2 as it takes effect in a security state: zero without EL2, and with the bits that TGE overrides adjusted.
uint64_t arm_hcr_el2_eff_secstate(const ARMCPUState* env, bool secure);
inline uint64_t arm_hcr_el2_eff(const ARMCPUState* env) {
    return arm_hcr_el2_eff_secstate(env, arm_secure_below_el3(env));
}

uint64_t arm_hcrx_el2_eff(const ARMCPUState* env);
inline uint64_t arm_mdcr_el2_eff(const ARMCPUState* env) { return arm_is_el2_enabled(env) ? env->sysregs.mdcr_el2 : 0; }

/// E2H and TGE are both set in `hcr`: EL0 runs under a host kernel at EL2.
constexpr bool hcr_hosts_el0(uint64_t hcr) { return (hcr & (HCR_E2H | HCR_TGE)) == (HCR_E2H | HCR_TGE); }

/// Whether `el` belongs to the EL2&0 regime.
bool el_in_host_regime(const ARMCPUState* env, int el);

/// The SCTLR that governs `el`.
uint64_t arm_sctlr(const ARMCPUState* env, int el);

/// Where DC ZVA and the tag-setting DC operations trap to from `el`: 0 where they are allowed, 1 to the EL0
/// regime's kernel (SCTLR_EL1.DZE), 2 to EL2 (SCTLR_EL2.DZE under a host kernel, HCR_EL2.TDZ).
int dc_zva_trap_el(const ARMCPUState* env, int el);

/// Where the instructions of pointer authentication whose key is enabled trap to from `el`: 0 where they do not, 2
/// while HCR_EL2.API is clear (unless EL0 runs under a host kernel), 3 while SCR_EL3.API is clear.
int pauth_trap_el(const ARMCPUState* env, int el);

/// The old word-invariant big-endian mode, BE32, is on.
inline bool arm_sctlr_b(const ARMCPUState* env) {
    return !arm_feature(env, ARM_FEATURE_V7) && (env->sysregs.sctlr_el[1] & SCTLR_B);
}

/// Whether EL1, as AArch64 or through the current TTBCR.EAE, has long descriptors and long-format fault status.
bool arm_el1_uses_long_format(const ARMCPUState* env);

/// The level that FP and SIMD instructions at `el` trap to, or 0.
int fp_exception_el(const ARMCPUState* env, int el);

/// Whether a two-bit enable field of CPACR's kind denies an access: 3 allows all, 1 the privileged, 0 and 2 none.
constexpr bool cpacr_field_denies(uint64_t field, bool privileged) { return field == 1 ? !privileged : field != 3; }

}  // namespace zova
