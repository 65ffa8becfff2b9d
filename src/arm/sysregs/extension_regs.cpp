// Registers of the architecture extensions that have no group of their own: LORegions, RAS, HCRX, SME's control
// registers, the tag controls of PSTATE and the tag cache operations, random numbers and the software context
// numbers.
//
// Their traps to EL2 and EL3 apply only where EL2 is enabled and where EL3 exists: a CPU without them has nothing
// that could take the trap.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/psr.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/random.h"

namespace zova {
namespace {

// Installs small groups of registers, each under its own CPU feature, from define_extension_regs()
// at the end. An access check decides first whether the guest may touch a register or where the
// access traps; a read or write hook, where there is one, then does the work. The checks share the
// two helpers here and test EL2's controls before EL3's, so a guest access that both levels trap
// goes to EL2. Many registers are constants or no-ops, yet keep their checks, because a hypervisor
// or firmware can still observe the traps.
bool el2_enabled_below(const ARMCPUState* env, int el) { return el < 2 && arm_is_el2_enabled(env); }
// The comparison is strict, so EL3 is never trapped by its own controls. At EL2 this helper can
// hold while el2_enabled_below() cannot.
bool el3_present_below(const ARMCPUState* env, int el) { return el < 3 && arm_feature(env, ARM_FEATURE_EL3); }

// LORegions, which are implemented with no regions.

CPAccessResult access_lor_ns(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el2_enabled_below(env, el) && (arm_hcr_el2_eff(env) & HCR_TLOR)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el3_present_below(env, el) && (env->sysregs.scr_el3 & SCR_TLOR)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

CPAccessResult access_lor_other(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    // The secure test describes the levels below EL3 even while the CPU is at EL3, so the current
    // level is tested as well to let EL3 through.
    if (arm_secure_below_el3(env) && arm_current_el(env) < 3) {
        // Secure state has no LORegions.
        return CP_ACCESS_TRAP;
    }
    return access_lor_ns(env, ri, is_read);
}

// RAS.

CPAccessResult access_terr(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el2_enabled_below(env, el) && (arm_hcr_el2_eff(env) & HCR_TERR)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el3_present_below(env, el) && (env->sysregs.scr_el3 & SCR_TERR)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

uint64_t disr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    const int el = arm_current_el(env);
    // With AMO set, EL1 works on the virtual syndrome instead. This comes before the SCR_EA test,
    // so a guest keeps its virtual view even when EL3 takes the physical SErrors.
    if (el == 1 && (arm_hcr_el2_eff(env) & HCR_AMO)) {
        return env->sysregs.vdisr_el2;
    }
    if (el < 3 && (env->sysregs.scr_el3 & SCR_EA)) {
        // RAZ/WI: EL3 takes the SErrors.
        return 0;
    }
    return env->sysregs.disr_el1;
}

void disr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const int el = arm_current_el(env);
    // These conditions must match those of disr_read(), or a value written at one level would be
    // read back from another field.
    if (el == 1 && (arm_hcr_el2_eff(env) & HCR_AMO)) {
        env->sysregs.vdisr_el2 = value;
        return;
    }
    if (el < 3 && (env->sysregs.scr_el3 & SCR_EA)) {
        return;
    }
    env->sysregs.disr_el1 = value;
}

// HCRX_EL2.

CPAccessResult access_hxen(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // HXEN is an enable, so a clear bit traps, unlike TLOR and TERR, where a set bit does. SCR_EL3
    // resets with it clear, so EL2 traps here until EL3 sets it.
    if (el3_present_below(env, arm_current_el(env)) && !(env->sysregs.scr_el3 & SCR_HXEN)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

// SME.

CPAccessResult access_tpidr2(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    // Only EL0 answers to SCTLR, and to that of the regime it runs under. The EL3 test below
    // applies to EL0, EL1 and EL2 alike.
    if (el == 0 && !(arm_el0_regime_sctlr(env) & SCTLR_ENTP2)) {
        return CP_ACCESS_TRAP;
    }
    if (el3_present_below(env, el) && !(env->sysregs.scr_el3 & SCR_ENTP2)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

CPAccessResult access_esm(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (el3_present_below(env, arm_current_el(env)) && !(env->sysregs.cptr_el[3] & CPTR_ESM)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

// A guest write goes through the helpers, one for each mode bit, and the other bits of the value
// are dropped. The raw hooks in sme_regs store svcr directly instead.
void svcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    helper_set_pstate_sm(env, (value & SVCR_SM) != 0);
    helper_set_pstate_za(env, (value & SVCR_ZA) != 0);
}

// Memory tagging: PSTATE.TCO, and the cache operations on tags. Tags are not cached, so maintenance does nothing.

uint64_t tco_read(ARMCPUState* env, const ARMCPRegInfo*) { return env->pstate & PSTATE_TCO; }
// TCO has the same bit position in the register as in pstate, so no shift is needed, and the rest
// of pstate is preserved.
void tco_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->pstate = (env->pstate & ~PSTATE_TCO) | (value & PSTATE_TCO);
}

// The operation does nothing, but its check still runs, so an access that should trap does.
constexpr CPRegRow dc_op(const char* name, uint8_t op1, uint8_t crm, uint8_t op2, uint32_t access, CPAccessFn check) {
    return aa64_reg(name, 1, op1, 7, crm, op2, access).nop().check(check);
}

// TCO lives inside pstate and has no field of its own, hence ARM_CP_NO_RAW. Operations by address
// use the point-of-coherency check, and those by set and way use access_set_way().
constexpr ARMCPRegInfo mte_regs[] = {
    aa64_reg("TCO", 3, 3, 4, 2, 7, PL0_RW).flags(ARM_CP_NO_RAW).read(tco_read).write(tco_write),
    dc_op("DC_IGVAC", 0, 6, 3, PL1_W, aa64_cacheop_poc_access),
    dc_op("DC_IGSW", 0, 6, 4, PL1_W, access_set_way),
    dc_op("DC_IGDVAC", 0, 6, 5, PL1_W, aa64_cacheop_poc_access),
    dc_op("DC_IGDSW", 0, 6, 6, PL1_W, access_set_way),
    dc_op("DC_CGSW", 0, 10, 4, PL1_W, access_set_way),
    dc_op("DC_CGDSW", 0, 10, 6, PL1_W, access_set_way),
    dc_op("DC_CIGSW", 0, 14, 4, PL1_W, access_set_way),
    dc_op("DC_CIGDSW", 0, 14, 6, PL1_W, access_set_way),
};

// With the instructions alone, TCO has no effect and reads as zero.
constexpr ARMCPRegInfo mte_insns_regs[] = {
    aa64_reg("TCO", 3, 3, 4, 2, 7, PL0_RW).constant(),
};

// Both levels of MTE support define these. DC_GVA and DC_GZVA are not no-ops like the rest: they
// write tags, and DC_GZVA zeroes the data too, so they carry types of their own and the check of
// DC ZVA.
constexpr ARMCPRegInfo mte_el0_cacheop_regs[] = {
    dc_op("DC_CGVAC", 3, 10, 3, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CGDVAC", 3, 10, 5, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CGVAP", 3, 12, 3, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CGDVAP", 3, 12, 5, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CGVADP", 3, 13, 3, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CGDVADP", 3, 13, 5, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CIGVAC", 3, 14, 3, PL0_W, aa64_cacheop_poc_access),
    dc_op("DC_CIGDVAC", 3, 14, 5, PL0_W, aa64_cacheop_poc_access),
    aa64_reg("DC_GVA", 1, 3, 7, 4, 3, PL0_W).flags(ARM_CP_DC_GVA).check(aa64_zva_access),
    aa64_reg("DC_GZVA", 1, 3, 7, 4, 4, PL0_W).flags(ARM_CP_DC_GZVA).check(aa64_zva_access),
};

// Random numbers.

uint64_t rndr_readfn(ARMCPUState* env, const ARMCPRegInfo* ri) {
    uint64_t ret = 0;
    LocalError err;
    // NZCV says whether the number is good: all clear when it is, Z alone when it is not.
    arm_nzcv_write(env, 0);
    if (zova_guest_random_bytes({reinterpret_cast<uint8_t*>(&ret), sizeof(ret)}, err.out()) < 0) {
        log_unimp("%s: Crypto failure: %s", ri->name, err->message.c_str());
        arm_nzcv_write(env, CPSR_Z);
        return 0;
    }
    return ret;
}

// The software context numbers.

CPAccessResult access_scxtnum(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    const uint64_t hcr = arm_hcr_el2_eff(env);
    // TSCXT concerns EL0 only. A host's EL0 has no EL1 kernel above it, so its trap goes to EL2.
    if (el == 0 && (arm_el0_regime_sctlr(env) & SCTLR_TSCXT)) {
        return hcr_hosts_el0(hcr) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP;
    }
    // HCR_EL2.EnSCXT enables the numbers for a guest: the host's own EL0 has them whatever it says.
    if (el2_enabled_below(env, el) && !(el == 0 && hcr_hosts_el0(hcr)) && !(hcr & HCR_ENSCXT)) {
        return CP_ACCESS_TRAP_EL2;
    }
    // This holds for a host's EL0 and for EL2 too, both of which pass over the EnSCXT test above.
    if (el3_present_below(env, el) && !(env->sysregs.scr_el3 & SCR_ENSCXT)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

// LORID_EL1 alone uses access_lor_ns(), so Secure state can still read that there are no regions,
// while the other four refuse it.
constexpr ARMCPRegInfo lor_regs[] = {
    aa64_reg("LORSA_EL1", 3, 0, 10, 4, 0, PL1_RW).constant().check(access_lor_other),
    aa64_reg("LOREA_EL1", 3, 0, 10, 4, 1, PL1_RW).constant().check(access_lor_other),
    aa64_reg("LORN_EL1", 3, 0, 10, 4, 2, PL1_RW).constant().check(access_lor_other),
    aa64_reg("LORC_EL1", 3, 0, 10, 4, 3, PL1_RW).constant().check(access_lor_other),
    aa64_reg("LORID_EL1", 3, 0, 10, 4, 7, PL1_R).constant().check(access_lor_ns),
};

// DISR_EL1 needs raw hooks because disr_read() and disr_write() choose by the current level,
// whereas raw access must reach disr_el1 itself. VDISR_EL2 is EL2's direct view of the field that
// a guest with AMO set sees as DISR_EL1.
constexpr ARMCPRegInfo ras_regs[] = {
    both_reg("DISR_EL1", 3, 0, 12, 1, 1, PL1_RW)
        .field(SYSREG(disr_el1))
        .read(disr_read)
        .write(disr_write)
        .raw(raw_read, raw_write),
    both_reg("ERRIDR_EL1", 3, 0, 5, 3, 0, PL1_R).constant().check(access_terr),
    both_reg("VDISR_EL2", 3, 4, 12, 1, 1, PL2_RW).field(SYSREG(vdisr_el2)),
    aa64_reg("VSESR_EL2", 3, 4, 5, 2, 3, PL2_RW).field(SYSREG(vsesr_el2)),
};

constexpr ARMCPRegInfo sme_regs[] = {
    aa64_reg("TPIDR2_EL0", 3, 3, 13, 0, 5, PL0_RW).field(SYSREG(tpidr2_el0)).check(access_tpidr2),
    aa64_reg("SVCR", 3, 3, 4, 2, 2, PL0_RW)
        .flags(ARM_CP_SME)
        .field(ENV_FIELD(svcr))
        .write(svcr_write)
        .raw(raw_read, raw_write),
    aa64_reg("SMIDR_EL1", 3, 1, 0, 0, 6, PL1_R).constant().check(access_tid1),
    aa64_reg("SMPRI_EL1", 3, 0, 1, 2, 4, PL1_RW).constant().check(access_esm),
    aa64_reg("SMPRIMAP_EL2", 3, 4, 1, 2, 5, PL2_RW).constant().check(access_esm),
};

// A raw read would draw a fresh number and overwrite the guest's flags, so raw access is ruled
// out. Both registers use the same source.
constexpr ARMCPRegInfo rndr_regs[] = {
    aa64_reg("RNDR", 3, 3, 2, 4, 0, PL0_R).flags(ARM_CP_NO_RAW | ARM_CP_IO).read(rndr_readfn),
    aa64_reg("RNDRRS", 3, 3, 2, 4, 1, PL0_R).flags(ARM_CP_NO_RAW | ARM_CP_IO).read(rndr_readfn),
};

// SCXTNUM_EL3 needs no check, since access_scxtnum() has no trap that applies at EL3. The name
// SCXTNUM_EL1 is compared with the E2H alias table, so the two must change together.
constexpr ARMCPRegInfo scxtnum_regs[] = {
    aa64_reg("SCXTNUM_EL0", 3, 3, 13, 0, 7, PL0_RW).field(ENV_FIELD(scxtnum_el[0])).check(access_scxtnum),
    aa64_reg("SCXTNUM_EL1", 3, 0, 13, 0, 7, PL1_RW).field(ENV_FIELD(scxtnum_el[1])).check(access_scxtnum),
    aa64_reg("SCXTNUM_EL2", 3, 4, 13, 0, 7, PL2_RW).field(ENV_FIELD(scxtnum_el[2])).check(access_scxtnum),
    aa64_reg("SCXTNUM_EL3", 3, 6, 13, 0, 7, PL3_RW).field(ENV_FIELD(scxtnum_el[3])),
};

}  // namespace

// This must run before define_arm_vh_e2h_redirects_aliases(): if SCXTNUM_EL1 is not yet in the
// table, that function skips its row silently and SCXTNUM_EL12 never appears.
void define_extension_regs(ARMCPU* cpu) {
    if (cpu_isar_feature(aa64_lor, cpu)) {
        define_arm_cp_regs(cpu, lor_regs);
    }
    if (cpu_isar_feature(any_ras, cpu)) {
        define_arm_cp_regs(cpu, ras_regs);
    }
    if (cpu_isar_feature(aa64_hcx, cpu)) {
        // None of its controls is implemented, so it stays zero.
        define_one_arm_cp_reg(cpu, aa64_reg("HCRX_EL2", 3, 4, 1, 2, 2, PL2_RW)
                                       .field(SYSREG(hcrx_el2))
                                       .check(access_hxen)
                                       .write(hook_write_ignored)
                                       .raw(raw_read, raw_write));
    }
    if (cpu_isar_feature(aa64_sme, cpu)) {
        define_arm_cp_regs(cpu, sme_regs);
    }
    // The two cases exclude each other because both tables define TCO under the same encoding: one
    // with state, the other as a constant.
    if (cpu_isar_feature(aa64_mte, cpu)) {
        define_arm_cp_regs(cpu, mte_regs);
        define_arm_cp_regs(cpu, mte_el0_cacheop_regs);
    } else if (cpu_isar_feature(aa64_mte_insns, cpu)) {
        define_arm_cp_regs(cpu, mte_insns_regs);
        define_arm_cp_regs(cpu, mte_el0_cacheop_regs);
    }
    if (cpu_isar_feature(aa64_rndr, cpu)) {
        define_arm_cp_regs(cpu, rndr_regs);
    }
    if (cpu_isar_feature(aa64_scxtnum, cpu)) {
        define_arm_cp_regs(cpu, scxtnum_regs);
    }
}

}  // namespace zova
