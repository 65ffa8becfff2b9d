// Turning a fault record of the page-table walkers into the guest's abort: its status value, syndrome, target level
// and fault address registers; and the memory-error hooks of the execution engine.

#include "arm/mmu/fault.h"

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "jit/exec/cpu_loop.h"

namespace zova {
namespace {

// Encodes a fault record in one of two status formats, picks the exception level that takes the
// abort, and raises it with a matching syndrome. arm_report_bus_error and
// arm_raise_alignment_fault restore the guest state, build a small record and hand it to
// arm_raise_abort. That routine settles the target level first, because arm_fault_status chooses
// the format from it, and then assembles the syndrome and stores address and status in
// env->exception before raising. The EL3 routing predicate feeds both the choice of level and the
// choice of format, so the two must stay in agreement.
constexpr uint32_t FSR_EXT = 1u << 12;
// Bit 9 tells a reader of the status value which format it is in: arm_fi_to_lfsc sets it for each
// kind except ARMFault_None, and arm_fi_to_sfsc leaves it clear.
constexpr uint32_t FSR_LPAE = 1u << 9;
/// A reserved code: a short-format fault never reaches a syndrome.
constexpr uint32_t SHORT_FORMAT_STATUS_CODE = 0x3f;

}  // namespace

bool is_synchronous_external_abort(const ARMFaultInfo* fi) {
    switch (fi->type) {
    case ARMFault_ExternalAbort:
    case ARMFault_ExternalAbortOnWalk:
    case ARMFault_ParityError:
    case ARMFault_ParityErrorOnWalk: return true;
    // The two asynchronous kinds end up here, so neither the EL3 nor the EL2 routing below applies
    // to them.
    default: return false;
    }
}

bool external_abort_goes_to_el3(const ARMCPUState* env, const ARMFaultInfo* fi) {
    // M profile and cores without EL3 are ruled out before scr_el3 is read, so its content has no
    // say for them.
    if (!is_synchronous_external_abort(fi) || arm_feature(env, ARM_FEATURE_M) || !arm_feature(env, ARM_FEATURE_EL3)) {
        return false;
    }
    return (env->sysregs.scr_el3 & SCR_EA) != 0;
}

bool external_abort_goes_to_el2(const ARMCPUState* env, const ARMFaultInfo* fi) {
    // An abort raised at EL2 or EL3 is not rerouted by TEA and keeps the target that
    // arm_raise_abort started with.
    if (!is_synchronous_external_abort(fi) || arm_feature(env, ARM_FEATURE_M) || arm_current_el(env) > 1) {
        return false;
    }
    // The effective value is 0 wherever EL2 is not enabled, as in the Secure state of an AArch32 EL3.
    return (arm_hcr_el2_eff(env) & HCR_TEA) != 0;
}

bool aarch32_abort_goes_to_monitor(const ARMCPUState* env, const ARMFaultInfo* fi) {
    return arm_has_aarch32_el3(env) && external_abort_goes_to_el3(env, fi);
}

bool monitor_report_uses_long_format(const ARMCPUState* env) {
    // From Non-secure state, the Secure TTBCR can ask for the long format too; in Secure state it is the regime's.
    return !arm_in_secure_state(env) && arm_feature(env, ARM_FEATURE_LPAE) && (env->sysregs.tcr_el[3] & TTBCR_EAE) != 0;
}

uint32_t arm_fi_to_sfsc(const ARMFaultInfo* fi) {
    // Short-descriptor walks have two levels, and whatever is not level 1 is encoded as level 2: a
    // translation fault gives 0x5 at level 1 and 0x7 otherwise.
    const bool level1 = fi->level == 1;
    const uint32_t ext = fi->ext_abort ? FSR_EXT : 0;
    uint32_t fsc;
    switch (fi->type) {
    case ARMFault_None: return 0;
    case ARMFault_AccessFlagClear: fsc = level1 ? 0x3 : 0x6; break;
    case ARMFault_Misaligned: fsc = 0x1; break;
    case ARMFault_NoRegion: fsc = 0x0; break;
    case ARMFault_DomainDenied: fsc = level1 ? 0x9 : 0xb; break;
    case ARMFault_NoPermission: fsc = level1 ? 0xd : 0xf; break;
    case ARMFault_NoTranslation: fsc = level1 ? 0x5 : 0x7; break;
    case ARMFault_ExternalAbort: fsc = 0x8 | ext; break;
    case ARMFault_ExternalAbortOnWalk: fsc = (level1 ? 0xc : 0xe) | ext; break;
    // The short format splits its five-bit status: the low four bits sit in bits 3:0 and the fifth
    // in bit 10. Code 0x19 thus becomes 0x400 | 0x9 = 0x409.
    case ARMFault_ParityError: fsc = 0x409; break;
    case ARMFault_ParityErrorOnWalk: fsc = level1 ? 0x40c : 0x40e; break;
    case ARMFault_AsyncParityError: fsc = 0x408; break;
    case ARMFault_AsyncExternalAbort: fsc = 0x406 | ext; break;
    case ARMFault_DebugEvent: fsc = 0x2; break;
    case ARMFault_TLBConflictAbort: fsc = 0x400; break;
    case ARMFault_LockdownAbort: fsc = 0x404; break;
    case ARMFault_ExclusiveAbort: fsc = 0x405; break;
    case ARMFault_CacheMaintenance: fsc = 0x4; break;
    case ARMFault_NSCEntry: fsc = 0xf; break;
    case ARMFault_SecureFault: fsc = 0xe; break;
    default: assert(!"fault kind without a short-format status"); __builtin_unreachable();
    }
    // The domain goes into bits 7:4. A level 2 domain fault in domain 3 gives 0xb | 0x30 = 0x3b.
    return fsc | (fi->domain & 0xf) << 4;
}

uint32_t arm_fi_to_lfsc(const ARMFaultInfo* fi) {
    const int level = fi->level;
    const uint32_t ext = fi->ext_abort ? FSR_EXT : 0;
    // Adds the level to a base whose low two bits are clear, so a permission fault at level 2 is
    // 0xc + 2 = 0xe. Level -1 does not fit this scheme: the kinds that have a code for it test for
    // it before calling.
    const auto at_level = [level](uint32_t base) {
        assert(level >= 0 && level <= 3);
        return base + level;
    };
    uint32_t fsc;
    switch (fi->type) {
    case ARMFault_None: return 0;
    case ARMFault_AccessFlagClear: fsc = at_level(0x8); break;
    case ARMFault_Misaligned: fsc = 0x21; break;
    case ARMFault_NoPermission: fsc = at_level(0xc); break;
    case ARMFault_NoTranslation: fsc = level == -1 ? 0x2b : at_level(0x4); break;
    case ARMFault_AddressTooWide: fsc = level == -1 ? 0x29 : at_level(0x0); break;
    case ARMFault_ExternalAbort: fsc = 0x10 | ext; break;
    case ARMFault_ExternalAbortOnWalk: fsc = (level == -1 ? 0x13 : at_level(0x14)) | ext; break;
    case ARMFault_ParityError: fsc = 0x18; break;
    case ARMFault_ParityErrorOnWalk: fsc = level == -1 ? 0x1b : at_level(0x1c); break;
    case ARMFault_AsyncParityError: fsc = 0x19; break;
    case ARMFault_AsyncExternalAbort: fsc = 0x11 | ext; break;
    case ARMFault_DebugEvent: fsc = 0x22; break;
    case ARMFault_TLBConflictAbort: fsc = 0x30; break;
    case ARMFault_NoAtomicUpdate: fsc = 0x31; break;
    case ARMFault_LockdownAbort: fsc = 0x34; break;
    case ARMFault_ExclusiveAbort: fsc = 0x35; break;
    // Only a short-descriptor walk has domains, but an address translation with a 64-bit PAR still reports its
    // domain faults in this format.
    case ARMFault_DomainDenied: fsc = level == 1 ? 0x3d : 0x3e; break;
    default: assert(!"fault kind without a long-format status"); __builtin_unreachable();
    }
    // A translation fault at level 3 ends up as 0x4 + 3 = 0x7, with the format bit 0x207.
    return fsc | FSR_LPAE;
}

bool regime_uses_long_descriptors(const ARMCPUState* env, ARMMMUIdx idx) {
    const int el = regime_el(env, idx);
    // EL2 and AArch64 regimes have no short format, so the EAE bit is consulted only for an
    // AArch32 EL1 or EL3 regime.
    if (el == 2 || arm_el_is_aa64(env, el)) {
        return true;
    }
    return arm_feature(env, ARM_FEATURE_LPAE) && (env->sysregs.tcr_el[el] & TTBCR_EAE);
}

uint32_t arm_fault_status(const ARMCPUState* env, const ARMFaultInfo* fi, int target_el, int core_mmu_idx,
                          uint32_t* status_code) {
    bool long_format;
    if (target_el == 2 || arm_el_is_aa64(env, target_el)) {
        long_format = true;
    } else {
        assert(target_el == 1 || target_el == 3);
        // An AArch32 target gets the format of the regime that made the access. The second test
        // adds the case where the Monitor's own TTBCR asks for the long format although that
        // regime uses the short one.
        long_format = stage1_uses_long_descriptors(env, core_to_arm_mmu_idx(env, core_mmu_idx)) ||
                      (aarch32_abort_goes_to_monitor(env, fi) && monitor_report_uses_long_format(env));
    }
    if (long_format) {
        const uint32_t fsr = arm_fi_to_lfsc(fi);
        *status_code = SYN_FSC.get(fsr);
        return fsr;
    }
    *status_code = SHORT_FORMAT_STATUS_CODE;
    return arm_fi_to_sfsc(fi);
}

void arm_raise_abort(ARMCPU* cpu, uint64_t vaddr, MMUAccessType access_type, int core_mmu_idx, const ARMFaultInfo* fi) {
    ARMCPUState* env = &cpu->env;
    int target_el = usual_exception_target_el(env);
    if (target_el == 1 && (arm_hcr_el2_eff(env) & HCR_TGE)) {
        // Under TGE the abort goes to EL2, and is reported in EL2's format, whatever EL1's would have been.
        target_el = 2;
    }

    // The order of these tests is the routing priority. When EL3 takes the abort, hpfar_el2 stays
    // untouched even for a stage-2 fault.
    if (external_abort_goes_to_el3(env, fi)) {
        // SCR_EL3.EA takes every synchronous external abort to EL3, from any level and whatever EL2 asks for.
        target_el = 3;
    } else if (fi->at_stage2) {
        target_el = 2;
        // The register holds the page number of the address from bit 4 up: a fault_ipa of
        // 0x40001234 gives 0x40001 << 4 = 0x400010.
        uint64_t hpfar = extract64(fi->fault_ipa, 12, 47) << 4;
        // Bit 63 marks the address as one of the Non-secure IPA space, which matters only to an
        // EL2 that runs while SCR_EL3.NS is clear.
        if (arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_NS) && fi->s2_nonsecure) {
            hpfar |= uint64_t{1} << 63;
        }
        env->sysregs.hpfar_el2 = hpfar;
    } else if (external_abort_goes_to_el2(env, fi)) {
        target_el = 2;
    }
    // Has to follow the routing above, because the syndrome tells an abort taken from the same
    // level from one taken from a lower level.
    const bool same_el = arm_current_el(env) == target_el;

    uint32_t status_code;
    uint32_t fsr = arm_fault_status(env, fi, target_el, core_mmu_idx, &status_code);

    uint32_t flags = (same_el ? SYN_SAME_EL : 0) | (fi->ext_abort ? SYN_EA : 0) | (fi->on_s1_walk ? SYN_S1PTW : 0);
    uint32_t excp;
    uint32_t syndrome;
    if (access_type == MMU_INST_FETCH) {
        syndrome = syn_insn_abort(flags, status_code);
        excp = EXCP_PREFETCH_ABORT;
    } else {
        const bool is_store = access_type == MMU_DATA_STORE;
        if (is_store) {
            flags |= SYN_WNR;
        }
        // Read here as an input: it describes the faulting instruction and counts only if its ISV
        // bit is set, so the guest state must already be that of the access.
        const uint32_t instruction = env->exception.syndrome;
        // A fault on a stage-1 descriptor fetch is excluded, as the recorded register and size
        // belong to the access and not to the walk. In the merge, class and status code come from
        // the fault, while IL comes from the record.
        if ((instruction & SYN_ISV) && target_el == 2 && fi->at_stage2 && !fi->on_s1_walk) {
            // EL2 learns the register and size of a stage-2 abort's access from the translator's record.
            syndrome = (instruction & ~(SYN_EC.mask() | SYN_FSC.mask())) |
                       (syn_data_abort(flags, status_code) & ~SYN_IL) | SYN_ISV;
        } else {
            syndrome = syn_data_abort(flags, status_code);
        }
        if (is_store && arm_feature(env, ARM_FEATURE_V6)) {
            fsr |= FSR_WNR;
        }
        excp = EXCP_DATA_ABORT;
    }

    env->exception.vaddress = vaddr;
    env->exception.fsr = fsr;
    raise_exception(env, excp, syndrome, target_el);
}

void arm_report_bus_error(CPU* cs, hwaddr, uint64_t vaddr, unsigned, MMUAccessType access_type, int core_mmu_idx,
                          MemTxAttrs, MemTxResult response, uintptr_t retaddr) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    // Must come before arm_raise_abort, which reads the current level and the instruction record
    // from the guest state and does not return.
    cpu_restore_state(cs, retaddr);
    // Fields not named are zero, so this is not a stage-2 or table-walk fault. In the long format
    // it becomes 0x210, or 0x1210 with the external-abort bit.
    const ARMFaultInfo fi{.type = ARMFault_ExternalAbort, .ext_abort = response != MEMTX_DECODE_ERROR};
    arm_raise_abort(cpu, vaddr, access_type, core_mmu_idx, &fi);
}

void arm_raise_alignment_fault(CPU* cs, uint64_t vaddr, MMUAccessType access_type, int core_mmu_idx,
                               uintptr_t retaddr) {
    ARMCPU* cpu = static_cast<ARMCPU*>(cs);
    cpu_restore_state(cs, retaddr);
    // The encoding of this kind does not use the level: it is 0x1 in the short format and 0x221 in
    // the long one.
    const ARMFaultInfo fi{.type = ARMFault_Misaligned};
    arm_raise_abort(cpu, vaddr, access_type, core_mmu_idx, &fi);
}

}  // namespace zova
