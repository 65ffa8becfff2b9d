// Access checks that registers of several groups share.

#include "arm/sysregs/access.h"

#include "arm/cpu/el.h"
#include "arm/cpu/state.h"

namespace zova {
namespace {

// Decides whether an access to a system register goes ahead or traps, for callers in several
// register groups. The ID-register checks pass one HCR bit to this helper, which traps to EL2 when
// the current level is EL0 or EL1 and the effective HCR_EL2 has the bit set. The virtual-memory,
// ACTLR and TLB checks look at EL1 alone. The last two functions give no verdict; they report
// which translation regime is in force, for checks such as those of the cache registers.
CPAccessResult trap_el2_at_el01_on(const ARMCPUState* env, uint64_t hcr_bits) {
    return arm_current_el(env) <= 1 && (arm_hcr_el2_eff(env) & hcr_bits) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_OK;
}

}  // namespace

CPAccessResult access_aa64_tid3(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return trap_el2_at_el01_on(env, HCR_TID3);
}

CPAccessResult access_aa32_tid3(ARMCPUState* env, const ARMCPRegInfo* ri, bool) {
    // Before ARMv8 the group is the feature registers that ARMv7 defines, ID_PFR0 to ID_ISAR5; the encodings after
    // them were reserved.
    const bool in_group = arm_feature(env, ARM_FEATURE_V8) || ri->crm == 1 || (ri->crm == 2 && ri->opc2 <= 5);
    return in_group ? trap_el2_at_el01_on(env, HCR_TID3) : CP_ACCESS_OK;
}

CPAccessResult access_tid2(ARMCPUState* env, const ARMCPRegInfo*, bool) { return trap_el2_at_el01_on(env, HCR_TID2); }

CPAccessResult access_tid1(ARMCPUState* env, const ARMCPRegInfo*, bool) { return trap_el2_at_el01_on(env, HCR_TID1); }

CPAccessResult access_tid0(ARMCPUState* env, const ARMCPRegInfo*, bool) { return trap_el2_at_el01_on(env, HCR_TID0); }

CPAccessResult access_tid5(ARMCPUState* env, const ARMCPRegInfo*, bool) { return trap_el2_at_el01_on(env, HCR_TID5); }

CPAccessResult access_tvm_trvm(ARMCPUState* env, const ARMCPRegInfo*, bool is_read) {
    // The direction picks the bit: with TVM set and TRVM clear, an MSR at EL1 traps while an MRS
    // of the same register passes.
    if (arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & (is_read ? HCR_TRVM : HCR_TVM))) {
        return CP_ACCESS_TRAP_EL2;
    }
    return CP_ACCESS_OK;
}

CPAccessResult access_tacr(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_TACR) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_OK;
}

CPAccessResult access_ttlb(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_TTLB) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_OK;
}

CPAccessResult access_trap_aa32s_el1(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (arm_current_el(env) == 3) {
        return CP_ACCESS_OK;
    }
    if (arm_secure_below_el3(env)) {
        return env->sysregs.scr_el3 & SCR_EEL2 ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_TRAP_UNCATEGORIZED;
}

bool arm_in_host_regime(const ARMCPUState* env) {
    const uint64_t hcr = arm_hcr_el2_eff(env);
    switch (arm_current_el(env)) {
    case 0: return hcr_hosts_el0(hcr);
    // At EL2 itself E2H alone decides, while EL0 belongs to the host only if hcr_hosts_el0() says
    // so.
    case 2: return hcr & HCR_E2H;
    default: return false;
    }
}

// Asks for level 0 whatever the current level is.
uint64_t arm_el0_regime_sctlr(const ARMCPUState* env) { return arm_sctlr(env, 0); }

}  // namespace zova
