// The address-translation operations, which run the page-table walker for software and leave the result in PAR.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/mmu/walk.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "base/util/assertions.h"

namespace zova {
namespace {

// PAR in its 64-bit format.
constexpr uint64_t PAR64_F = 1 << 0;
constexpr uint64_t PAR64_PTW = 1 << 8;
constexpr uint64_t PAR64_S = 1 << 9;
// Shares bit 9 with PAR64_S. Which one is meant follows from PAR64_F: NS describes a translation
// that succeeded, S a fault, and do_ats_write() sets them on opposite branches.
constexpr uint64_t PAR64_NS = 1 << 9;
constexpr uint64_t PAR64_LPAE = 1 << 11;
// And in the 32-bit one.
constexpr uint64_t PAR32_SS = 1 << 1;
constexpr uint64_t PAR32_NS = 1 << 9;

// Marks the address in HPFAR_EL2 as Non-secure; set only for a walk made from a Secure state.
constexpr uint64_t HPFAR_NS = 1ull << 63;

bool is_stage1_of_el10(ARMMMUIdx idx) {
    return idx == ARMMMUIdx_Stage1_E0 || idx == ARMMMUIdx_Stage1_E1 || idx == ARMMMUIdx_Stage1_E1_PAN;
}

// These indexes stand for both stages of translation, unlike the Stage1 ones above, so the stage-2
// settings matter to the PAR format.
bool is_el10(ARMMMUIdx idx) { return idx == ARMMMUIdx_E10_0 || idx == ARMMMUIdx_E10_1 || idx == ARMMMUIdx_E10_1_PAN; }

/// Some faults are taken as exceptions rather than reported: those of stage 2 on a stage-1 walk from EL1, and
/// external aborts on a walk.
[[noreturn]] void raise_ats_abort(ARMCPUState* env, uint64_t value, ARMMMUIdx mmu_idx, const ARMFaultInfo& fi,
                                  int target_el) {
    const int current_el = arm_current_el(env);
    uint32_t fsr;
    uint32_t fsc;
    // The long-format status is used when the target has a syndrome register to fill (EL2 or an
    // AArch64 level), when the translated regime uses long descriptors, or when the abort goes to
    // a monitor that reports in that format.
    if (target_el == 2 || arm_el_is_aa64(env, target_el) || stage1_uses_long_descriptors(env, mmu_idx) ||
        (aarch32_abort_goes_to_monitor(env, &fi) && monitor_report_uses_long_format(env))) {
        fsr = arm_fi_to_lfsc(&fi);
        fsc = extract32(fsr, 0, 6);
    } else {
        fsr = arm_fi_to_sfsc(&fi);
        // Reached only for an AArch32 target other than EL2, which reads the short status from
        // exception.fsr and has no syndrome register for this code to appear in.
        fsc = 0x3f;
    }
    // A cache-maintenance style report: no instruction syndrome, CM and WnR set.
    const uint32_t flags = SYN_CM | SYN_WNR | (fi.ext_abort ? SYN_EA : 0) | (fi.on_s1_walk ? SYN_S1PTW : 0) |
                           (current_el == target_el ? SYN_SAME_EL : 0);
    env->exception.vaddress = value;
    env->exception.fsr = fsr;
    raise_exception(env, EXCP_DATA_ABORT, syn_data_abort(flags, fsc), target_el);
}

// Chooses between the two PAR layouts. The answer depends on who executes the operation as well as
// on the regime being translated, so it is taken at the time of the write and not fixed per CPU.
bool par_uses_64bit_format(const ARMCPUState* env, ARMMMUIdx mmu_idx) {
    if (env->aarch64) {
        return true;
    }
    if (!arm_feature(env, ARM_FEATURE_LPAE)) {
        return false;
    }
    if (stage1_uses_long_descriptors(env, mmu_idx)) {
        return true;
    }
    if (arm_feature(env, ARM_FEATURE_EL2)) {
        if (is_el10(mmu_idx)) {
            // With stage 2 on (VM) or default cacheability (DC), a two-stage result can carry more
            // than the 32-bit layout holds, even if stage 1 uses short descriptors.
            return env->sysregs.hcr_el2 & (HCR_VM | HCR_DC);
        }
        return arm_current_el(env) == 2;
    }
    return false;
}

// Translates the address in value and returns the PAR contents, leaving the store to the caller
// because the bank differs between AArch32 and AArch64. An ordinary fault is a normal result,
// encoded with F set. The faults that must be taken as exceptions leave through raise_ats_abort(),
// which doesn't return, so PAR then keeps its old value.
uint64_t do_ats_write(ARMCPUState* env, uint64_t value, MMUAccessType access_type, ARMMMUIdx mmu_idx, bool secure) {
    TranslateResult res{};
    ARMFaultInfo fi{};
    const bool failed = get_phys_addr_in_state(env, value, access_type, mmu_idx, secure, &res, &fi);
    // The attributes go into PAR as they are, so they must already be in the stage-1 (MAIR)
    // encoding and not in that of stage-2 descriptors.
    assert(!res.cacheattrs.is_s2_format);

    if (failed) {
        const int current_el = arm_current_el(env);
        if (fi.on_s1_walk && current_el == 1 && is_stage1_of_el10(mmu_idx)) {
            // Stage 2 failed under an AT S1E0* or S1E1*: EL2 must see it, as for any access.
            if (fi.type == ARMFault_ExternalAbortOnWalk && (env->sysregs.scr_el3 & SCR_EA)) {
                raise_ats_abort(env, value, mmu_idx, fi, 3);
            }
            // HPFAR_EL2 holds the page number of the faulting IPA from bit 4 up: an IPA of
            // 0x80001234 gives 0x80001, stored as 0x800010. It must be written before the raise
            // below, which doesn't return.
            env->sysregs.hpfar_el2 = extract64(fi.fault_ipa, 12, 47) << 4;
            if (arm_secure_below_el3(env) && fi.s2_nonsecure) {
                env->sysregs.hpfar_el2 |= HPFAR_NS;
            }
            raise_ats_abort(env, value, mmu_idx, fi, 2);
        }
        if (fi.type == ARMFault_ExternalAbortOnWalk) {
            // The first match wins: EL3 if external aborts are routed there, then the stage-2
            // owner (EL2, or EL3 when already running there), then EL2 if routed there, and
            // otherwise the usual target for the current level.
            const int target_el = external_abort_goes_to_el3(env, &fi)   ? 3
                                  : fi.at_stage2                         ? (current_el == 3 ? 3 : 2)
                                  : external_abort_goes_to_el2(env, &fi) ? 2
                                                                         : usual_exception_target_el(env);
            raise_ats_abort(env, value, mmu_idx, fi, target_el);
        }
    }

    uint64_t par64;
    if (par_uses_64bit_format(env, mmu_idx)) {
        par64 = PAR64_LPAE;
        if (!failed) {
            // The page offset is dropped; the low bits carry flags instead, so software must add
            // the offset itself.
            par64 |= res.entry.phys_addr & bit_mask(12, 40);
            if (!res.entry.attrs.secure) {
                par64 |= PAR64_NS;
            }
            par64 |= uint64_t{res.cacheattrs.attrs} << 56;
            par64 |= uint64_t{res.cacheattrs.shareability} << 7;
        } else {
            // The six-bit status sits in bits 6 to 1. For example, status 0x07 gives 0x0e, and
            // with F and the LPAE bit PAR reads 0x80f.
            par64 |= PAR64_F | uint64_t{arm_fi_to_lfsc(&fi) & 0x3f} << 1;
            if (fi.at_stage2) {
                par64 |= PAR64_S;
            }
            if (fi.on_s1_walk) {
                par64 |= PAR64_PTW;
            }
        }
    } else if (!failed) {
        // A supersection covers 16 MB (2 to the 24), so only the top eight address bits are
        // reported and SS tells software to take the other 24 from its own address. Physical
        // address 0x12345678 gives 0x12000002 here, but 0x12345000 for a smaller page.
        if (res.entry.lg_page_size == 24 && arm_feature(env, ARM_FEATURE_V7)) {
            // A supersection.
            par64 = (res.entry.phys_addr & 0xff000000) | PAR32_SS;
        } else {
            par64 = res.entry.phys_addr & 0xfffff000;
        }
        if (!res.entry.attrs.secure) {
            par64 |= PAR32_NS;
        }
    } else {
        const uint32_t fsr = arm_fi_to_sfsc(&fi);
        // The short status is scattered in the FSR and packed in PAR: bits 3 to 0 move to 4 to 1,
        // bit 10 to 5 and bit 12 to 6. A status of 0x5 becomes 0x0b with F set.
        par64 = ((fsr & (1 << 10)) >> 5) | ((fsr & (1 << 12)) >> 6) | ((fsr & 0xf) << 1) | PAR64_F;
    }
    return par64;
}

// The low bit of op2 separates each read form from its write form: AT_S1E1R has op2 0 and AT_S1E1W
// has 1.
MMUAccessType ats_access_type(const ARMCPRegInfo* ri) { return ri->opc2 & 1 ? MMU_DATA_STORE : MMU_DATA_LOAD; }

/// AArch32 keeps a PAR for each security state.
void store_par32(ARMCPUState* env, uint64_t par64) {
    // The Secure bank is used only where EL3 is AArch32. A CPU with AArch64 keeps its result in
    // the Non-secure bank, the one that PAR_EL1 reads.
    const bool secure_bank =
        arm_feature(env, ARM_FEATURE_EL3) && !arm_feature(env, ARM_FEATURE_AARCH64) && arm_in_secure_state(env);
    env->sysregs.par[secure_bank ? BANK_SECURE : BANK_NONSECURE] = par64;
}

// Handles the AArch32 operations on the current or Non-secure state. Bits 2 and 1 of op2 select
// the regime and whether stage 2 takes part; bit 0 is left to ats_access_type().
void ats_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const int el = arm_current_el(env);
    bool secure = arm_secure_below_el3(env);
    ARMMMUIdx mmu_idx;
    switch (ri->opc2 & 6) {
    case 0:
        // ATS1CPR and ATS1CPW, and with PAN ATS1CPRP and ATS1CPWP.
        switch (el) {
        case 3:
            mmu_idx = ARMMMUIdx_E3;
            // arm_secure_below_el3() describes the levels under EL3, so at EL3 the state has to be
            // set explicitly.
            secure = true;
            break;
        // AArch32 has no Secure EL2. From EL2 the operation translates through the EL1 tables,
        // hence the shared case.
        case 2: assert(!secure); [[fallthrough]];
        case 1:
            mmu_idx = ri->crm == 9 && (arm_cpsr_read(env) & CPSR_PAN) ? ARMMMUIdx_Stage1_E1_PAN : ARMMMUIdx_Stage1_E1;
            break;
        default: assert_not_reached();
        }
        break;
    case 2:
        // ATS1CUR and ATS1CUW.
        switch (el) {
        case 3:
            mmu_idx = ARMMMUIdx_E10_0;
            secure = true;
            break;
        case 2: assert(!secure); [[fallthrough]];
        case 1: mmu_idx = ARMMMUIdx_Stage1_E0; break;
        default: assert_not_reached();
        }
        break;
    case 4:
        // ATS12NSOPR and ATS12NSOPW.
        mmu_idx = ARMMMUIdx_E10_1;
        // These forms ask about the Non-secure world even when issued from Secure EL3.
        // ats_access() has already turned EL1 away.
        secure = false;
        break;
    default:
        // ATS12NSOUR and ATS12NSOUW.
        mmu_idx = ARMMMUIdx_E10_0;
        secure = false;
        break;
    }
    store_par32(env, do_ats_write(env, value, ats_access_type(ri), mmu_idx, secure));
}

void ats1h_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    store_par32(env, do_ats_write(env, value, ats_access_type(ri), ARMMMUIdx_E2, false));
}

// Handles the AArch64 operations. When hcr_hosts_el0() holds, the EL1 and EL0 forms translate
// through the EL2&0 regime instead, so a host kernel at EL2 examines its own tables with the same
// instructions.
void ats_write64(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const uint64_t hcr = arm_hcr_el2_eff(env);
    const bool e20 = hcr_hosts_el0(hcr);
    bool secure = arm_secure_below_el3(env);
    ARMMMUIdx mmu_idx;
    switch (ri->opc2 & 6) {
    case 0:
        switch (ri->opc1) {
        case 0:
            // AT S1E1R and S1E1W; at CRm 9 the PAN forms S1E1RP and S1E1WP.
            if (ri->crm == 9 && (env->pstate & PSTATE_PAN)) {
                mmu_idx = e20 ? ARMMMUIdx_E20_2_PAN : ARMMMUIdx_Stage1_E1_PAN;
            } else {
                mmu_idx = e20 ? ARMMMUIdx_E20_2 : ARMMMUIdx_Stage1_E1;
            }
            break;
        // An S1E2 form names EL2's own regime, which E2H alone switches to EL2&0; whether EL0 is
        // hosted too doesn't matter here.
        case 4: mmu_idx = hcr & HCR_E2H ? ARMMMUIdx_E20_2 : ARMMMUIdx_E2; break;
        case 6:
            mmu_idx = ARMMMUIdx_E3;
            secure = true;
            break;
        default: assert_not_reached();
        }
        break;
    case 2: mmu_idx = e20 ? ARMMMUIdx_E20_0 : ARMMMUIdx_Stage1_E0; break;
    // The S12 forms use the two-stage indexes, where the S1 forms above stop after stage 1. Under
    // a host regime there is no stage 2, so both kinds end up with the same index.
    case 4: mmu_idx = e20 ? ARMMMUIdx_E20_2 : ARMMMUIdx_E10_1; break;
    default: mmu_idx = e20 ? ARMMMUIdx_E20_0 : ARMMMUIdx_E10_0; break;
    }
    env->sysregs.par[BANK_NONSECURE] = do_ats_write(env, value, ats_access_type(ri), mmu_idx, secure);
}

CPAccessResult ats_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool) {
    if ((ri->opc2 & 4) && arm_current_el(env) == 1) {
        // The Non-secure stage 1 and 2 forms belong to EL2 and EL3.
        if (arm_secure_below_el3(env)) {
            return env->sysregs.scr_el3 & SCR_EEL2 ? CP_ACCESS_TRAP_UNCATEGORIZED_EL2
                                                   : CP_ACCESS_TRAP_UNCATEGORIZED_EL3;
        }
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_OK;
}

CPAccessResult at_s1e2_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // With NS and EEL2 both clear, the state below EL3 is Secure and has no EL2 enabled, so there
    // is no EL2 regime to translate for.
    if (arm_current_el(env) == 3 && !(env->sysregs.scr_el3 & (SCR_NS | SCR_EEL2))) {
        return CP_ACCESS_TRAP;
    }
    return CP_ACCESS_OK;
}

void par_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (!arm_feature(env, ARM_FEATURE_LPAE)) {
        value = static_cast<uint32_t>(value);
        // Without LPAE, PAR is a 32-bit register and some bits don't keep what is written. On
        // ARMv7 bits 11 and 8 are cleared, so writing 0xffffffff stores 0xfffff6ff; an older core
        // loses a different set.
        value &= arm_feature(env, ARM_FEATURE_V7) ? ~uint64_t{1 << 11 | 1 << 8} : ~bit_mask(9, 3);
    }
    raw_write(env, ri, value);
}

// The operations hold no value that could be read or restored raw, and do_ats_write() may raise an
// exception in the middle of the write.
constexpr uint32_t AT_TYPE = ARM_CP_NO_RAW | ARM_CP_RAISES_EXC;

constexpr CPRegRow at64(const char* name, uint8_t op1, uint8_t crm, uint8_t op2, uint32_t access) {
    return aa64_reg(name, 1, op1, 7, crm, op2, access).flags(AT_TYPE).write(ats_write64);
}

// The S12 and S1E3 forms need no check function, since their access level already keeps lower
// levels out. PAR_EL1 is an alias because its field also backs the Non-secure bank of the AArch32
// PAR.
constexpr ARMCPRegInfo v8_at_regs[] = {
    at64("AT_S1E1R", 0, 8, 0, PL1_W),
    at64("AT_S1E1W", 0, 8, 1, PL1_W),
    at64("AT_S1E0R", 0, 8, 2, PL1_W),
    at64("AT_S1E0W", 0, 8, 3, PL1_W),
    at64("AT_S12E1R", 4, 8, 4, PL2_W),
    at64("AT_S12E1W", 4, 8, 5, PL2_W),
    at64("AT_S12E0R", 4, 8, 6, PL2_W),
    at64("AT_S12E0W", 4, 8, 7, PL2_W),
    at64("AT_S1E3R", 6, 8, 0, PL3_W),
    at64("AT_S1E3W", 6, 8, 1, PL3_W),
    aa64_reg("PAR_EL1", 3, 0, 7, 4, 0, PL1_RW)
        .alias()
        .field(SYSREG(par[BANK_NONSECURE]))
        .write(par_write)
        .raw(raw_read, raw_write),
};

constexpr ARMCPRegInfo el2_at_regs[] = {
    at64("AT_S1E2R", 4, 8, 0, PL2_W).flags(ARM_CP_EL3_NO_EL2_UNDEF).check(at_s1e2_access),
    at64("AT_S1E2W", 4, 8, 1, PL2_W).flags(ARM_CP_EL3_NO_EL2_UNDEF).check(at_s1e2_access),
    cp15_reg("ATS1HR", 4, 7, 8, 0, PL2_W).flags(AT_TYPE | ARM_CP_EL3_NO_EL2_UNDEF).write(ats1h_write),
    cp15_reg("ATS1HW", 4, 7, 8, 1, PL2_W).flags(AT_TYPE | ARM_CP_EL3_NO_EL2_UNDEF).write(ats1h_write),
};

}  // namespace

void define_at_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_V8)) {
        define_arm_cp_regs(cpu, v8_at_regs);
    }
    // An ARMv8 CPU with EL3 but no EL2 gets these rows as well; ARM_CP_EL3_NO_EL2_UNDEF on each
    // row covers that case.
    if (arm_feature(env, ARM_FEATURE_EL2) || (arm_feature(env, ARM_FEATURE_EL3) && arm_feature(env, ARM_FEATURE_V8))) {
        define_arm_cp_regs(cpu, el2_at_regs);
    }
    if (arm_feature(env, ARM_FEATURE_VA_TO_PA)) {
        // One ATS row with a wildcard op2 serves all eight operations; ats_access() and
        // ats_write() tell them apart by op2.
        const ARMCPRegInfo regs[] = {
            cp15_reg("PAR", 0, 7, 4, 0, PL1_RW)
                .banked(SYSREG(par[BANK_SECURE]), SYSREG(par[BANK_NONSECURE]))
                .write(par_write)
                .raw(raw_read, raw_write),
            cp15_reg("ATS", 0, 7, 8, CP_ANY, PL1_W).flags(AT_TYPE).check(ats_access).write(ats_write),
        };
        define_arm_cp_regs(cpu, regs);
    }
    if (arm_feature(env, ARM_FEATURE_LPAE)) {
        // The 64-bit view goes to the same two banks but without par_write(), whose masking
        // applies only to CPUs that lack LPAE.
        define_one_arm_cp_reg(
            cpu, cp15_reg64("PAR", 0, 7, PL1_RW).banked(SYSREG(par[BANK_SECURE]), SYSREG(par[BANK_NONSECURE])));
    }
    if (cpu_isar_feature(aa64_pan2, cpu)) {
        // The PAN forms are registered under the names of the plain ones.
        const ARMCPRegInfo regs[] = {
            at64("AT_S1E1R", 0, 9, 0, PL1_W),
            at64("AT_S1E1W", 0, 9, 1, PL1_W),
        };
        define_arm_cp_regs(cpu, regs);
    }
    if (cpu_isar_feature(aa32_pan2, cpu)) {
        // No ats_access() is needed: it restricts only forms with bit 2 of op2 set, and these have
        // op2 0 and 1. CRm 9 is what makes ats_write() consult the PAN bit.
        const ARMCPRegInfo regs[] = {
            cp15_reg("ATS1CPRP", 0, 7, 9, 0, PL1_W).flags(AT_TYPE).write(ats_write),
            cp15_reg("ATS1CPWP", 0, 7, 9, 1, PL1_W).flags(AT_TYPE).write(ats_write),
        };
        define_arm_cp_regs(cpu, regs);
    }
}

}  // namespace zova
