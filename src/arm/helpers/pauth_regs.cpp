// The pointer authentication keys, as halves of 64 bits.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"

namespace zova {

CPAccessResult access_pauth(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el < 2 && arm_is_el2_enabled(env) && !(arm_hcr_el2_eff(env) & HCR_APK)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_APK)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

namespace {

/// Codes are made with the keys at run time, so a write goes on in its block: a kernel that signs its own return
/// addresses changes the keys at every entry and exit.
constexpr CPRegRow key_half(const char* name, unsigned crm, unsigned op2, ptrdiff_t field) {
    return aa64_reg(name, 3, 0, 2, crm, op2, PL1_RW).flags(ARM_CP_SUPPRESS_TB_END).field(field).check(access_pauth);
}

const CPRegRow pauth_reginfo[] = {
    key_half("APIAKEYLO_EL1", 1, 0, ENV_FIELD(keys.apia.lo)), key_half("APIAKEYHI_EL1", 1, 1, ENV_FIELD(keys.apia.hi)),
    key_half("APIBKEYLO_EL1", 1, 2, ENV_FIELD(keys.apib.lo)), key_half("APIBKEYHI_EL1", 1, 3, ENV_FIELD(keys.apib.hi)),
    key_half("APDAKEYLO_EL1", 2, 0, ENV_FIELD(keys.apda.lo)), key_half("APDAKEYHI_EL1", 2, 1, ENV_FIELD(keys.apda.hi)),
    key_half("APDBKEYLO_EL1", 2, 2, ENV_FIELD(keys.apdb.lo)), key_half("APDBKEYHI_EL1", 2, 3, ENV_FIELD(keys.apdb.hi)),
    key_half("APGAKEYLO_EL1", 3, 0, ENV_FIELD(keys.apga.lo)), key_half("APGAKEYHI_EL1", 3, 1, ENV_FIELD(keys.apga.hi)),
};

}  // namespace

void define_pauth_regs(ARMCPU* cpu) {
    if (!cpu_isar_feature(aa64_pauth, cpu)) {
        return;
    }
    for (const CPRegRow& row : pauth_reginfo) {
        define_one_arm_cp_reg(cpu, row);
    }
}

}  // namespace zova
