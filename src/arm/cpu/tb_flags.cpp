// The cached block flags: what they are computed from, and the key of the next block.

#include "arm/cpu/tb_flags.h"

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/vector_length.h"

namespace zova {
namespace {

using namespace tb_flag;

// Builds the part of the first word that the three rebuild functions share. PSTATE_SS is left out
// on purpose: arm_get_tb_cpu_state() adds it at each lookup, so a step's change of it needs no
// rebuild.
uint32_t common_flags(const ARMCPUState* env, int fp_el, ARMMMUIdx mmu_idx) {
    uint32_t flags = FPEXC_EL.make(fp_el) | MMUIDX.make(arm_to_core_mmu_idx(mmu_idx));
    if (arm_swstep_enabled(env)) {
        flags |= SS_ACTIVE.mask();
    }
    return flags;
}

/// What A and M profile have in common in AArch32.
void common_aarch32_flags(const ARMCPUState* env, ARMTBFlags& hflags) {
    if (arm_sctlr_b(env)) {
        hflags.flags2 |= tb_flag_a32::SCTLR_B.mask();
    }
    if (env->cpsr_rest & CPSR_E) {
        hflags.flags |= BE_DATA.mask();
    }
    // Without an AArch32 EL3 there is no banking for SCR.NS to select, so the flag is set whatever
    // SCR_EL3 holds.
    if (!arm_has_aarch32_el3(env) || (env->sysregs.scr_el3 & SCR_NS)) {
        hflags.flags2 |= tb_flag_a32::NS.mask();
    }
}

// The M-profile key needs no level of its own: handler mode, security state and priority come from
// env and `mmu_idx`. What depends on the FP context is added later by aarch32_get_tb_cpu_state().
ARMTBFlags rebuild_m32(const ARMCPUState* env, int fp_el, ARMMMUIdx mmu_idx) {
    using namespace tb_flag_m32;
    ARMTBFlags hflags{common_flags(env, fp_el, mmu_idx), 0};
    const uint32_t ccr = env->v7m.ccr[env->v7m.secure];
    if (v7m_in_handler_mode(env)) {
        hflags.flags2 |= HANDLER.mask();
    }
    // Stack limits are an ARMv8-M feature, which a handler at negative priority may be told to ignore.
    const bool negative_priority = mmu_idx & ARM_MMU_IDX_M_NEGPRI;
    // Both conditions must hold to drop the check: a handler at negative priority with
    // STKOFHFNMIGN clear is still checked, and so is a thread with the bit set.
    if (arm_feature(env, ARM_FEATURE_V8) && !(negative_priority && (ccr & V7M_CCR_STKOFHFNMIGN))) {
        hflags.flags2 |= STACKCHECK.mask();
    }
    if (ccr & V7M_CCR_UNALIGN_TRP) {
        hflags.flags |= ALIGN_MEM.mask();
    }
    if (arm_feature(env, ARM_FEATURE_M_SECURITY) && env->v7m.secure) {
        hflags.flags2 |= SECURE.mask();
    }
    common_aarch32_flags(env, hflags);
    return hflags;
}

/// Before ARMv8 CPACR can take Advanced SIMD, or D16 to D31, away from PL0 and PL1 while the FP unit stays open to
/// them, and HCPTR can trap Advanced SIMD alone to Hyp mode. CPACR does not govern Hyp mode. Where the FP unit itself
/// is closed, its own exception is taken, except that a trap of the whole unit to Hyp mode comes after CPACR's
/// refusal of Advanced SIMD. In Non-secure state NSACR.NSASEDIS sets CPACR.ASEDIS and HCPTR.TASE, and NSD32DIS sets
/// CPACR.D32DIS, whatever they hold.
uint64_t asimd_controls(const ARMCPUState* env, int el, int fp_el) {
    using namespace tb_flag_a32;
    if (arm_feature(env, ARM_FEATURE_V8)) {
        return 0;
    }
    uint64_t flags = 0;
    // These are local copies, so the NSACR overrides below shape the flags without changing what
    // the registers hold.
    uint64_t cpacr = env->sysregs.cpacr_el1;
    uint64_t hcptr = env->sysregs.cptr_el[2];
    if (arm_nsacr_in_effect(env)) {
        if (env->sysregs.nsacr & NSACR_NSASEDIS) {
            cpacr |= CPACR_ASEDIS;
            hcptr |= HCPTR_TASE;
        }
        if (env->sysregs.nsacr & NSACR_NSD32DIS) {
            cpacr |= CPACR_D32DIS;
        }
    }
    if (el != 2) {
        // With `fp_el` 1 the closed FP unit raises its own exception, so nothing is flagged. With
        // 2 the flag is still set, because the refusal by CPACR comes before the trap to Hyp mode.
        if ((cpacr & CPACR_ASEDIS) && (fp_el == 0 || fp_el == 2)) {
            flags |= ASIMD_UNDEF.mask();
        }
        if (cpacr & CPACR_D32DIS) {
            flags |= D32_HIDDEN.mask();
        }
    }
    // When `fp_el` is 2 the whole unit already traps to Hyp mode through FPEXC_EL, so this
    // narrower trap is recorded only while the unit is open. Unlike the CPACR controls it applies
    // in Hyp mode too.
    if (fp_el == 0 && el <= 2 && arm_is_el2_enabled(env) && (hcptr & HCPTR_TASE)) {
        flags |= ASIMD_TRAP_EL2.mask();
    }
    return flags;
}

ARMTBFlags rebuild_a32(const ARMCPUState* env, int el, int fp_el, ARMMMUIdx mmu_idx) {
    using namespace tb_flag_a32;
    ARMTBFlags hflags{common_flags(env, fp_el, mmu_idx), 0};
    if (arm_sctlr(env, el) & SCTLR_A) {
        hflags.flags |= ALIGN_MEM.mask();
    }
    if (env->cpsr_rest & CPSR_IL) {
        hflags.flags |= tb_flag::PSTATE_IL.mask();
    }
    // Under an AArch64 EL1, FPEXC has no effect, and FP is always enabled as far as FPEXC.EN goes.
    if (arm_el_is_aa64(env, 1)) {
        // aarch32_get_tb_cpu_state() can only add VFPEN from FPEXC.EN, never clear it, so setting
        // it here keeps FP enabled whatever FPEXC holds.
        hflags.flags2 |= VFPEN.mask();
    }
    const uint64_t hcr = arm_hcr_el2_eff(env);
    // HSTR traps nothing where EL2 does not exist in the current security state.
    if (el < 2 && env->sysregs.hstr_el2 && arm_is_el2_enabled(env) && !hcr_hosts_el0(hcr)) {
        hflags.flags2 |= HSTR_ACTIVE.mask();
    }
    // Applies to an AArch32 program whose exceptions go to an AArch64 level: EL1 must be AArch64,
    // and EL2, where enabled, must be AArch64 with TGE clear.
    if (el == 0 && (env->svcr & SVCR_SM) && arm_el_is_aa64(env, 1) && !sme_full_a64_allowed(env, 0) &&
        (!arm_is_el2_enabled(env) || (arm_el_is_aa64(env, 2) && !(env->sysregs.hcr_el2 & HCR_TGE)))) {
        hflags.flags2 |= SME_TRAP_NONSTREAMING.mask();
    }
    hflags.flags2 |= asimd_controls(env, el, fp_el);
    if (fp_el == 2 && !arm_el_is_aa64(env, 2)) {
        hflags.flags2 |= FP_TRAP_HYP.mask();
    }
    // ARMv8 lets the kernel take SETEND from its programs, and Hyp mode from itself; before, the bit was SCTLR.S.
    if (arm_feature(env, ARM_FEATURE_V8) && (arm_sctlr(env, el) & SCTLR_SED)) {
        hflags.flags2 |= SETEND_UNDEF.mask();
    }
    if (arm_feature(env, ARM_FEATURE_V8) && (arm_sctlr(env, el) & SCTLR_ITD)) {
        hflags.flags2 |= IT_DISABLED.mask();
    }
    if (arm_mismatch_breakpoints_enabled(env)) {
        hflags.flags2 |= BP_MISMATCH.mask();
    }
    common_aarch32_flags(env, hflags);
    return hflags;
}

/// Whether allocation tags may be accessed at `el`, under the regime's `sctlr`.
bool allocation_tag_access_allowed(const ARMCPUState* env, int el, uint64_t sctlr) {
    // Each higher level can veto the access in turn, EL3 by SCR_EL3.ATA and then EL2 by
    // HCR_EL2.ATA, before the regime's own SCTLR bit decides. A host's EL0 is exempt from the EL2
    // veto. `el` may be below the current level, as when rebuild_a64() asks on behalf of LDTR and
    // STTR.
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_ATA)) {
        return false;
    }
    if (el < 2 && arm_is_el2_enabled(env)) {
        const uint64_t hcr = arm_hcr_el2_eff(env);
        if (!(hcr & HCR_ATA) && !hcr_hosts_el0(hcr)) {
            return false;
        }
    }
    return sctlr & (el == 0 ? SCTLR_ATA0 : SCTLR_ATA);
}

// Gathers every cached AArch64 flag from the registers, without consulting or filling the keys
// kept per level; arm_rebuild_hflags_el_change() does that around it.
ARMTBFlags rebuild_a64(const ARMCPUState* env, int el, int fp_el, ARMMMUIdx mmu_idx) {
    using namespace tb_flag_a64;
    const ARMCPU* cpu = env_archcpu(env);
    ARMTBFlags hflags{common_flags(env, fp_el, mmu_idx) | static_cast<uint32_t>(AARCH64_STATE.mask()), 0};
    const ARMMMUIdx stage1 = arm_stage1_of_mmu_idx(mmu_idx);
    const uint64_t tcr = regime_tcr(env, mmu_idx);

    const unsigned tbi = regime_tbi_bits(tcr, mmu_idx);
    const unsigned tbid = regime_tbid_bits(tcr, mmu_idx);
    // TBID marks ranges ignoring the top byte for data, and TBII drops those where that holds for
    // data alone. With `tbi` 3 and `tbid` 1, TBID becomes 3 and TBII becomes 2, so only the upper
    // range ignores it for instructions.
    hflags.flags2 |= TBII.make(tbi & ~tbid) | TBID.make(tbi);

    if (cpu_isar_feature(aa64_sve, cpu)) {
        int sve_el = sve_trap_el(env, el);
        // An FP trap to a lower level wins; the length is then of no use either.
        if (fp_el != 0) {
            // With `fp_el` 1 and `sve_el` 2 the SVE trap is cleared, so that the FP trap to EL1 is
            // taken. With both 1 it stays, and VL is left zero.
            if (sve_el > fp_el) {
                sve_el = 0;
            }
        } else if (sve_el == 0) {
            hflags.flags2 |= VL.make(sve_vqm1_current_sm(env, el));
        }
        hflags.flags2 |= SVEEXC_EL.make(sve_el);
    }
    if (cpu_isar_feature(aa64_sme, cpu)) {
        const int sme_el = sme_trap_el(env, el);
        const bool streaming = env->svcr & SVCR_SM;
        hflags.flags2 |= SMEEXC_EL.make(sme_el);
        if (sme_el == 0) {
            const uint32_t svl = sve_vqm1_for_el_sm(env, el, true);
            hflags.flags2 |= SVL.make(svl);
            if (streaming) {
                // VL may already hold a length from the SVE part, and merging by OR alone would
                // mix the two: 3 and 4 would give 7. It must be cleared first.
                hflags.flags2 = (hflags.flags2 & ~VL.mask()) | VL.make(svl);
            }
        }
        if (streaming) {
            hflags.flags2 |= PSTATE_SM.mask();
            if (!sme_full_a64_allowed(env, el)) {
                hflags.flags2 |= SME_TRAP_NONSTREAMING.mask();
            }
        }
        if (env->svcr & SVCR_ZA) {
            hflags.flags2 |= PSTATE_ZA.mask();
        }
    }

    const uint64_t sctlr = regime_sctlr(env, stage1);
    // One enabled key is enough to set the flag, so it does not tell which of the four is enabled.
    if (cpu_isar_feature(aa64_pauth, cpu) && (sctlr & (SCTLR_ENIA | SCTLR_ENIB | SCTLR_ENDA | SCTLR_ENDB))) {
        hflags.flags2 |= PAUTH_ACTIVE.mask();
        if (pauth_trap_el(env, el) != 0) {
            hflags.flags2 |= PAUTH_TRAPS.mask();
        }
    }
    if (cpu_isar_feature(aa64_bti, cpu) && (sctlr & (el == 0 ? SCTLR_BT0 : SCTLR_BT1))) {
        hflags.flags2 |= BT.mask();
    }

    bool unprivileged = false;
    // PSTATE.UAO makes LDTR and STTR act at the current level. Otherwise they act as EL0 from EL1,
    // and from EL2 only where TGE makes EL2 the host of EL0.
    if (!(env->pstate & PSTATE_UAO)) {
        switch (mmu_idx) {
        case ARMMMUIdx_E10_1:
        case ARMMMUIdx_E10_1_PAN: unprivileged = true; break;
        case ARMMMUIdx_E20_2:
        case ARMMMUIdx_E20_2_PAN: unprivileged = env->sysregs.hcr_el2 & HCR_TGE; break;
        default: break;
        }
    }
    if (unprivileged) {
        hflags.flags2 |= UNPRIV.mask();
    }

    if (sctlr & SCTLR_A) {
        hflags.flags |= ALIGN_MEM.mask();
    }
    if ((sctlr & SCTLR_NAA) && cpu_isar_feature(aa64_lse2, cpu)) {
        hflags.flags2 |= NAA.mask();
    }
    if (sctlr & (el == 0 ? SCTLR_E0E : SCTLR_EE)) {
        hflags.flags |= BE_DATA.mask();
    }
    // The qualified name is needed: the using directive also brings in tb_flag::PSTATE_IL, and the
    // bare name would be ambiguous.
    if (env->pstate & ::zova::PSTATE_IL) {
        hflags.flags |= tb_flag::PSTATE_IL.mask();
    }
    if (dc_zva_trap_el(env, el) == 0) {
        hflags.flags2 |= ZVA_ALLOWED.mask();
    }
    if (env->pstate & ::zova::PSTATE_SP) {
        hflags.flags2 |= SP_ELX.mask();
    }
    if (el == 1) {
        const uint64_t hcr = arm_hcr_el2_eff(env);
        hflags.flags2 |= TVM.make((hcr & HCR_TVM) != 0) | TRVM.make((hcr & HCR_TRVM) != 0);
    }

    if (cpu_isar_feature(aa64_mte, cpu)) {
        const bool tco = env->pstate & PSTATE_TCO;
        if (allocation_tag_access_allowed(env, el, sctlr)) {
            hflags.flags2 |= ATA.mask();
            // Checking needs a range with the top byte ignored, since the tag lives there, as well
            // as PSTATE.TCO clear and a nonzero fault mode for this level.
            if (tbi && !tco && (el == 0 ? SCTLR_TCF0.get(sctlr) : SCTLR_TCF.get(sctlr))) {
                hflags.flags2 |= MTE_ACTIVE.mask();
            }
        }
        // LDTR and STTR are judged by the EL0 controls, TCF0 and ATA0, so this can differ from
        // MTE_ACTIVE: with TCF set and TCF0 zero, ordinary accesses are checked and these are not.
        if (unprivileged && tbi && !tco && SCTLR_TCF0.get(sctlr) && allocation_tag_access_allowed(env, 0, sctlr)) {
            hflags.flags2 |= MTE0_ACTIVE.mask();
        }
        hflags.flags2 |= TCMA.make(regime_tcma_bits(tcr, mmu_idx));
    }
    return hflags;
}

// `env->aarch64` is tested first, and what remains is split by profile. The level and MMU index
// given must belong to the state env already holds.
ARMTBFlags rebuild_for_el(const ARMCPUState* env, int el) {
    const int fp_el = fp_exception_el(env, el);
    const ARMMMUIdx mmu_idx = arm_mmu_idx_el(env, el);
    if (env->aarch64) {
        return rebuild_a64(env, el, fp_el, mmu_idx);
    }
    if (arm_feature(env, ARM_FEATURE_M)) {
        return rebuild_m32(env, fp_el, mmu_idx);
    }
    return rebuild_a32(env, el, fp_el, mmu_idx);
}

}  // namespace

void arm_recompute_tb_flags(ARMCPUState* env) {
    // Advancing the generation retires the keys kept for all levels at once, without touching
    // them, since a system register they were built from may have changed.
    env->el_keys.generation++;
    env->hflags = rebuild_for_el(env, arm_current_el(env));
}

void arm_rebuild_tb_flags_after_pstate(ARMCPUState* env) {
    if (env->aarch64) {
        arm_rebuild_hflags_el_change(env, arm_current_el(env));
        return;
    }
    // AArch32 has no kept keys, so its flags are built afresh. The generation stays, because no
    // system register changed and the AArch64 keys remain valid.
    env->hflags = rebuild_for_el(env, arm_current_el(env));
}

void arm_rebuild_hflags_el_change(ARMCPUState* env, int el) {
    auto& ways = env->el_keys.at[el];
    // The stamp is one more than the generation, so an entry whose stamp is zero cannot pass for a
    // built one. At generation 7 keys are stamped 8; after a recompute the search is for 9 and
    // they no longer match.
    const uint64_t built = env->el_keys.generation + 1;
    for (const auto& kept : ways) {
        // All of PSTATE, DAIF and SVCR must match, since rebuild_a64() depends on state that these
        // hold and the generation does not cover.
        if (kept.built == built && kept.pstate == env->pstate && kept.daif == env->daif && kept.svcr == env->svcr) {
            env->hflags = kept.hflags;
            return;
        }
    }
    env->hflags = rebuild_a64(env, el, fp_exception_el(env, el), arm_mmu_idx_el(env, el));
    uint8_t& next = env->el_keys.next_way[el];
    // Replacement goes round the ways in turn, so the oldest key at this level is overwritten. The
    // flags must already be in `env->hflags`, as they are copied from there.
    ways[next] = {built, env->pstate, env->svcr, env->daif, env->hflags};
    next = uint8_t((next + 1) % std::size(ways));
}

// Adds the live fields to a copy of the cached second word and leaves env as it is. The cached
// word must therefore be up to date before a lookup.
TbCpuState aarch32_get_tb_cpu_state(const ARMCPUState* env) {
    uint64_t flags2 = env->hflags.flags2;
    if (arm_feature(env, ARM_FEATURE_M)) {
        using namespace tb_flag_m32;
        const bool secure = env->v7m.secure;
        const bool fp_secure = v7m_fp_context_secure(env);
        if (arm_feature(env, ARM_FEATURE_M_SECURITY) && fp_secure != secure) {
            flags2 |= FPCCR_S_WRONG.mask();
        }
        const uint32_t control_s = env->v7m.control[M_REG_S];
        // ASPEN is read from the bank of the current security state, but FPCA and SFPA from the
        // Secure CONTROL in either state. Secure code needs a new context whenever SFPA is clear,
        // even with ASPEN off.
        if (((env->v7m.fpccr[secure] & V7M_FPCCR_ASPEN) && !(control_s & V7M_CONTROL_FPCA)) ||
            (secure && !(control_s & V7M_CONTROL_SFPA))) {
            flags2 |= NEW_FP_CTXT_NEEDED.mask();
        }
        // The bank is that of the state owning the FP context, which may differ from the current
        // one.
        if (env->v7m.fpccr[fp_secure] & V7M_FPCCR_LSPACT) {
            flags2 |= LSPACT.mask();
        }
        // MVE_NO_PRED stays clear, which is always correct: the translator then checks predication itself.
    } else {
        using namespace tb_flag_a32;
        if (arm_feature(env, ARM_FEATURE_XSCALE)) {
            flags2 |= XSCALE_CPAR.make(env->sysregs.xscale_cpar & 3);
        } else {
            flags2 |= VECLEN.make(env->vfp.fpscr_len) | VECSTRIDE.make(env->vfp.fpscr_stride);
        }
        if (env->vfp.xregs[ARM_VFP_FPEXC] & FPEXC_EN) {
            flags2 |= VFPEN.mask();
        }
    }
    // These fields start at bit 23, above every field of either profile's layout, so one line
    // serves both.
    flags2 |= tb_flag_32::THUMB.make(env->thumb) | tb_flag_32::CONDEXEC.make(env->condexec_bits);
    return {env->regs[15], flags2, env->hflags.flags};
}

// Works from the cached flags rather than TCR, so they must already describe the regime that `pc`
// is to run in.
uint64_t arm_untagged_pc(const ARMCPUState* env, uint64_t pc) {
    using namespace tb_flag_a64;
    constexpr unsigned ADDRESS_BITS = 56;
    if (!tb_flag::AARCH64_STATE.get(env->hflags.flags)) {
        return pc;
    }
    const unsigned tbii = TBII.get(env->hflags.flags2);
    if (tbii == 0) {
        return pc;
    }
    // A single range has no upper half to extend into, so the top byte is simply cleared.
    if (!regime_has_two_ranges(core_to_arm_mmu_idx(env, tb_flag::MMUIDX.get(env->hflags.flags)))) {
        return extract64(pc, 0, ADDRESS_BITS);
    }
    // Bit 55 picks the range; the top byte is ignored only in a range whose bit is set.
    const auto extended = uint64_t(sextract64(pc, 0, ADDRESS_BITS));
    if (tbii == 3) {
        return extended;
    }
    // With `tbii` 1, an address with bit 55 clear loses its tag, so 0x5a00000000001000 becomes
    // 0x1000; with bit 55 set the extended top byte is 0xff and the AND gives back `pc`. With 2
    // the OR does the reverse: the lower range is unchanged and the upper gets 0xff.
    return tbii == 1 ? extended & pc : extended | pc;
}

void helper_rebuild_hflags_a64(ARMCPUState* env, int el) {
    env->el_keys.generation++;
    env->hflags = rebuild_a64(env, el, fp_exception_el(env, el), arm_mmu_idx_el(env, el));
}

// Leaves the generation alone, as the change is to PSTATE and not to a system register, so the
// keys kept for each level stay usable.
void helper_rebuild_hflags_a64_pstate(ARMCPUState* env, int el) {
    env->hflags = rebuild_a64(env, el, fp_exception_el(env, el), arm_mmu_idx_el(env, el));
}

void helper_rebuild_hflags_a32(ARMCPUState* env, int el) {
    // The kept keys are AArch64 ones, but they depend on system registers that AArch32 code can
    // change too, so they are retired here as well.
    env->el_keys.generation++;
    env->hflags = rebuild_a32(env, el, fp_exception_el(env, el), arm_mmu_idx_el(env, el));
}

void helper_rebuild_hflags_m32(ARMCPUState* env, int el) {
    env->el_keys.generation++;
    env->hflags = rebuild_m32(env, fp_exception_el(env, el), arm_mmu_idx_el(env, el));
}

// Takes the level from env instead of from the caller, for use once the level itself may have
// changed.
void helper_rebuild_hflags_a32_newel(ARMCPUState* env) { helper_rebuild_hflags_a32(env, arm_current_el(env)); }

void helper_rebuild_hflags_m32_newel(ARMCPUState* env) { helper_rebuild_hflags_m32(env, arm_current_el(env)); }

}  // namespace zova
