// MMU indexes: which regime an index names, the level and controls of that regime, and the VA ranges of its TCR.

#include "arm/cpu/mmu_index.h"

#include <algorithm>
#include <array>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/m_profile.h"
#include "base/util/assertions.h"
#include "base/util/bitfield.h"

namespace zova {
namespace {

// Fields of TCR_ELx and VTCR_EL2.
constexpr BitField TCR_T0SZ{0, 6};
// T0SZ, SH0 and TG0 sit at the same bits in both layouts, so aa64_va_range_params() reads them for
// either. The other fields down to TCR_DS hold only where regime_has_two_ranges() is true.
constexpr uint64_t TCR_EPD0 = 1ull << 7;
constexpr BitField TCR_SH0{12, 2};
constexpr BitField TCR_TG0{14, 2};
constexpr BitField TCR_T1SZ{16, 6};
constexpr uint64_t TCR_EPD1 = 1ull << 23;
constexpr BitField TCR_SH1{28, 2};
constexpr BitField TCR_TG1{30, 2};
constexpr BitField TCR_IPS{32, 3};
constexpr uint64_t TCR_HA = 1ull << 39;
constexpr uint64_t TCR_HD = 1ull << 40;
constexpr uint64_t TCR_HPD0 = 1ull << 41;
constexpr uint64_t TCR_HPD1 = 1ull << 42;
constexpr uint64_t TCR_E0PD0 = 1ull << 55;
constexpr uint64_t TCR_E0PD1 = 1ull << 56;
constexpr uint64_t TCR_DS = 1ull << 59;
// The single-range layout of TCR_EL2, TCR_EL3 and VTCR_EL2.
constexpr BitField TCR_PS{16, 3};
// These bits mean something else in the two-range layout: bit 20, for one, falls inside T1SZ
// there. Test the index with regime_has_two_ranges() before using any TCR_SR_ mask.
constexpr uint64_t TCR_SR_TBI = 1ull << 20;
constexpr uint64_t TCR_SR_HA = 1ull << 21;
constexpr uint64_t TCR_SR_HD = 1ull << 22;
constexpr uint64_t TCR_SR_HPD = 1ull << 24;
constexpr uint64_t TCR_SR_TBID = 1ull << 29;
constexpr uint64_t TCR_SR_TCMA = 1ull << 30;
constexpr uint64_t TCR_SR_DS = 1ull << 32;
// VSTCR_EL2 has only its own T0SZ, SL0, TG0, SW, SA and SL2; the rest is VTCR_EL2's.
constexpr uint64_t VSTCR_OWN_FIELDS = 0x3f | 3ull << 6 | 3ull << 14 | 1ull << 29 | 1ull << 30 | 1ull << 33;

/// M profile has no TLB of its own for negative priority unless the NVIC says that one is active.
ARMMMUIdx m_profile_mmu_idx(const ARMCPUState* env) {
    const bool secure = env->v7m.secure;
    // Without an attached NVIC (`nvic_ops` null) the priority counts as not negative.
    const bool negative_priority = env->nvic_ops && env->nvic_ops->negative_priority_active(env->nvic, secure);
    return v7m_compose_mmu_idx(secure, v7m_privileged(env, secure), negative_priority);
}

bool pstate_pan(const ARMCPUState* env) { return env->aarch64 ? env->pstate & PSTATE_PAN : env->cpsr_rest & CPSR_PAN; }

/// An AArch32 Secure PL0 under an AArch32 EL3 is governed by the Secure copies, which are EL3's.
bool secure_aarch32_pl0(const ARMCPUState* env) { return arm_has_aarch32_el3(env) && !(env->sysregs.scr_el3 & SCR_NS); }

/// ID_AA64MMFR0's granule fields that read as signed numbers.
int signed_field(uint64_t reg, BitField field) { return sextract64(reg, field.shift, field.length); }

struct GranuleSupport {
    bool supported;
    bool has_52bit;
};

// Reads the ID register for one granule. Invalid reports no support, which is what sends
// sanitize_gran_size() on to its fallback.
GranuleSupport granule_support(const ARMCPU* cpu, ARMGranule granule, bool stage2) {
    const uint64_t mmfr0 = cpu->isar.id_aa64mmfr0;
    int stage1_field, stage2_field;
    int stage1_min, stage1_52bit;
    switch (granule) {
    case ARMGranule::Size4K:
        // The sign matters: a field of 0xf reads as -1, below the minimum of 0, and so means
        // unsupported. Read unsigned it would be 15 and pass both tests.
        stage1_field = signed_field(mmfr0, ID_AA64MMFR0::TGRAN4);
        stage2_field = ID_AA64MMFR0::TGRAN4_2.get(mmfr0);
        stage1_min = 0;
        stage1_52bit = 1;
        break;
    case ARMGranule::Size16K:
        // This field is unsigned and starts one higher: 0 is unsupported, 1 is supported and 2
        // adds the 52-bit form.
        stage1_field = ID_AA64MMFR0::TGRAN16.get(mmfr0);
        stage2_field = ID_AA64MMFR0::TGRAN16_2.get(mmfr0);
        stage1_min = 1;
        stage1_52bit = 2;
        break;
    case ARMGranule::Size64K:
        stage1_field = signed_field(mmfr0, ID_AA64MMFR0::TGRAN64);
        stage2_field = ID_AA64MMFR0::TGRAN64_2.get(mmfr0);
        stage1_min = 0;
        stage1_52bit = 1 << 8;  // Its 52-bit form is chosen by VARange, not by the granule field.
        break;
    default: return {false, false};
    }
    const GranuleSupport stage1{stage1_field >= stage1_min, stage1_field >= stage1_52bit};
    if (!stage2) {
        return stage1;
    }
    // A stage-2 field of 0 says "as at stage 1".
    if (stage2_field == 0) {
        return stage1;
    }
    // Here 1 means that stage 2 lacks the granule even if stage 1 has it, 2 that it is supported,
    // and 3 that the 52-bit form is there too.
    return {stage2_field >= 2, stage2_field >= 3};
}

}  // namespace

ARMMMUIdx core_to_arm_mmu_idx(const ARMCPUState* env, int core_idx) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        // The core index drops the profile bit, so it has to be put back: core index 5 becomes
        // 0x45, ARMMMUIdx_MSPriv.
        return static_cast<ARMMMUIdx>(core_idx | ARM_MMU_IDX_M);
    }
    return core_to_aa64_mmu_idx(core_idx);
}

// On M profile `el` is ignored, and the index comes from the CPU's current security state,
// privilege and priority.
ARMMMUIdx arm_mmu_idx_el(const ARMCPUState* env, int el) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        return m_profile_mmu_idx(env);
    }
    switch (el) {
    case 0: return hcr_hosts_el0(arm_hcr_el2_eff(env)) ? ARMMMUIdx_E20_0 : ARMMMUIdx_E10_0;
    case 1: return pstate_pan(env) ? ARMMMUIdx_E10_1_PAN : ARMMMUIdx_E10_1;
    case 2:
        // Without E2H, EL2 has a single-range regime of its own, and PAN plays no part in choosing
        // the index.
        if (!(arm_hcr_el2_eff(env) & HCR_E2H)) {
            return ARMMMUIdx_E2;
        }
        return pstate_pan(env) ? ARMMMUIdx_E20_2_PAN : ARMMMUIdx_E20_2;
    case 3: return ARMMMUIdx_E3;
    }
    assert_not_reached();
}

ARMMMUIdx arm_mmu_idx(const ARMCPUState* env) { return arm_mmu_idx_el(env, arm_current_el(env)); }

int arm_mmu_idx_to_el(ARMMMUIdx idx) {
    if (idx & ARM_MMU_IDX_M) {
        // The privilege bit is itself the level, 0 or 1; the Secure and negative-priority bits do
        // not change it.
        return idx & ARM_MMU_IDX_M_PRIV;
    }
    switch (idx) {
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_E20_0: return 0;
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN: return 1;
    case ARMMMUIdx_E2:
    case ARMMMUIdx_E20_2:
    case ARMMMUIdx_E20_2_PAN: return 2;
    case ARMMMUIdx_E3: return 3;
    default: assert_not_reached();
    }
}

// This can differ from the level that executes: E20_0 runs at EL0 but is governed by EL2. The
// result indexes `sctlr_el` and `tcr_el`.
int regime_el(const ARMCPUState* env, ARMMMUIdx idx) {
    switch (idx) {
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_Stage1_E0: return secure_aarch32_pl0(env) ? 3 : 1;
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN:
    case ARMMMUIdx_Stage1_E1:
    case ARMMMUIdx_Stage1_E1_PAN: return 1;
    case ARMMMUIdx_E20_0:
    case ARMMMUIdx_E20_2:
    case ARMMMUIdx_E20_2_PAN:
    case ARMMMUIdx_E2:
    case ARMMMUIdx_Stage2:
    case ARMMMUIdx_Stage2_S: return 2;
    case ARMMMUIdx_E3: return 3;
    // M-profile indexes all use the EL1 slot. The physical indexes lack the M bit and trip the
    // assertion.
    default: assert(idx & ARM_MMU_IDX_M); return 1;
    }
}

bool regime_is_user(const ARMCPUState*, ARMMMUIdx idx) {
    switch (idx) {
    case ARMMMUIdx_E20_0:
    case ARMMMUIdx_Stage1_E0:
    case ARMMMUIdx_MUser:
    case ARMMMUIdx_MSUser:
    case ARMMMUIdx_MUserNegPri:
    case ARMMMUIdx_MSUserNegPri: return true;
    case ARMMMUIdx_E10_0:
    case ARMMMUIdx_E10_1:
    // aa64_va_range_params() calls here only when E0PD is set and implemented, so an index that
    // was not converted with arm_stage1_of_mmu_idx() can go unnoticed until then.
    case ARMMMUIdx_E10_1_PAN: assert_not_reached();
    default: return false;
    }
}

uint64_t regime_sctlr(const ARMCPUState* env, ARMMMUIdx idx) { return env->sysregs.sctlr_el[regime_el(env, idx)]; }

uint64_t regime_tcr(const ARMCPUState* env, ARMMMUIdx idx) {
    // Both stage-2 indexes must be caught before the last line, because regime_el() gives 2 for
    // them and would select TCR_EL2.
    if (idx == ARMMMUIdx_Stage2) {
        return env->sysregs.vtcr_el2;
    }
    if (idx == ARMMMUIdx_Stage2_S) {
        return (env->sysregs.vtcr_el2 & ~VSTCR_OWN_FIELDS) | (env->sysregs.vstcr_el2 & VSTCR_OWN_FIELDS);
    }
    return env->sysregs.tcr_el[regime_el(env, idx)];
}

// The two-range fields already have the lower range in bit 0. A single-range control is one bit,
// widened to 3 so that the answer is the same whatever bit 55 holds.
unsigned regime_tbi_bits(uint64_t tcr, ARMMMUIdx idx) {
    if (regime_has_two_ranges(idx)) {
        return extract64(tcr, 37, 2);
    }
    if (regime_is_stage2(idx)) {
        return 0;
    }
    return tcr & TCR_SR_TBI ? 3 : 0;
}

unsigned regime_tbid_bits(uint64_t tcr, ARMMMUIdx idx) {
    if (regime_has_two_ranges(idx)) {
        return extract64(tcr, 51, 2);
    }
    if (regime_is_stage2(idx)) {
        return 0;
    }
    return tcr & TCR_SR_TBID ? 3 : 0;
}

unsigned regime_tcma_bits(uint64_t tcr, ARMMMUIdx idx) {
    if (regime_has_two_ranges(idx)) {
        return extract64(tcr, 57, 2);
    }
    if (regime_is_stage2(idx)) {
        return 0;
    }
    return tcr & TCR_SR_TCMA ? 3 : 0;
}

// Invalid asserts, so pass a granule that has been through sanitize_gran_size().
int arm_granule_bits(ARMGranule granule) {
    switch (granule) {
    case ARMGranule::Size4K: return 12;
    case ARMGranule::Size16K: return 14;
    case ARMGranule::Size64K: return 16;
    default: assert_not_reached();
    }
}

// Keeps a supported granule, or else takes the smallest supported one. A TG1 of 0, which decodes
// to Invalid, becomes 4K on a CPU that has 4K.
ARMGranule sanitize_gran_size(const ARMCPU* cpu, ARMGranule granule, bool stage2) {
    if (granule_support(cpu, granule, stage2).supported) {
        return granule;
    }
    for (ARMGranule smallest : {ARMGranule::Size4K, ARMGranule::Size16K}) {
        if (granule_support(cpu, smallest, stage2).supported) {
            return smallest;
        }
    }
    // A CPU model must support at least one granule for each stage that is asked about.
    assert(granule_support(cpu, ARMGranule::Size64K, stage2).supported && "have64k(cpu, stage2)");
    return ARMGranule::Size64K;
}

VARangeParams aa64_va_range_params(const ARMCPUState* env, uint64_t va, ARMMMUIdx idx, bool data) {
    const ARMCPU* cpu = env_archcpu(env);
    const uint64_t tcr = regime_tcr(env, idx);
    const bool stage2 = regime_is_stage2(idx);
    const uint64_t mmfr1 = cpu->isar.id_aa64mmfr1;
    const uint64_t mmfr2 = cpu->isar.id_aa64mmfr2;

    VARangeParams params{};
    unsigned tsz;
    ARMGranule granule;
    bool ds;
    if (!regime_has_two_ranges(idx)) {
        params.select = false;
        params.epd = false;
        granule = static_cast<ARMGranule>(TCR_TG0.get(tcr));
        tsz = TCR_T0SZ.get(tcr);
        params.sh = TCR_SH0.get(tcr);
        params.ps = TCR_PS.get(tcr);
        // The enable bit counts only if the CPU has the feature: HAFDBS must be at least 1 for the
        // access flag and at least 2 for dirty state.
        params.ha = (tcr & TCR_SR_HA) && ID_AA64MMFR1::HAFDBS.get(mmfr1) >= 1;
        params.hd = (tcr & TCR_SR_HD) && ID_AA64MMFR1::HAFDBS.get(mmfr1) >= 2;
        ds = tcr & TCR_SR_DS;
        params.hpd = !stage2 && (tcr & TCR_SR_HPD);
    } else {
        // Bit 55 decides, not bit 63, since the top byte may hold a tag.
        params.select = extract64(va, 55, 1);
        bool e0pd;
        if (params.select) {
            // TG1 numbers the granules in another order, with 0 invalid.
            granule = std::array{ARMGranule::Invalid, ARMGranule::Size16K, ARMGranule::Size4K,
                                 ARMGranule::Size64K}[TCR_TG1.get(tcr)];
            tsz = TCR_T1SZ.get(tcr);
            params.epd = tcr & TCR_EPD1;
            params.hpd = tcr & TCR_HPD1;
            params.sh = TCR_SH1.get(tcr);
            e0pd = tcr & TCR_E0PD1;
        } else {
            granule = static_cast<ARMGranule>(TCR_TG0.get(tcr));
            tsz = TCR_T0SZ.get(tcr);
            params.epd = tcr & TCR_EPD0;
            params.hpd = tcr & TCR_HPD0;
            params.sh = TCR_SH0.get(tcr);
            e0pd = tcr & TCR_E0PD0;
        }
        params.ps = TCR_IPS.get(tcr);
        params.ha = (tcr & TCR_HA) && ID_AA64MMFR1::HAFDBS.get(mmfr1) >= 1;
        params.hd = (tcr & TCR_HD) && ID_AA64MMFR1::HAFDBS.get(mmfr1) >= 2;
        ds = tcr & TCR_DS;
        // E0PD is folded into `epd`, so an unprivileged access sees the range as having its table
        // walks disabled. regime_is_user() comes last because it asserts on EL1&0 indexes.
        if (e0pd && cpu_isar_feature(aa64_e0pd, cpu) && regime_is_user(env, idx)) {
            params.epd = true;
        }
    }
    // This must come before the limits below, which depend on the granule really used.
    granule = sanitize_gran_size(cpu, granule, stage2);

    // The address size is 64 minus TSZ, so 39 leaves 25 bits, 16 gives 48 bits and 12 gives 52.
    unsigned max_tsz = 39;
    unsigned min_tsz = 16;
    if (ID_AA64MMFR2::ST.get(mmfr2)) {
        max_tsz = granule == ARMGranule::Size64K ? 47 : 48;
    }
    if (granule == ARMGranule::Size64K) {
        // With 64K pages DS has no effect; VARange alone lowers the minimum.
        ds = false;
        if (ID_AA64MMFR2::VARANGE.get(mmfr2)) {
            min_tsz = 12;
        }
    } else if (ds) {
        // DS survives only if this granule has the 52-bit form at this stage; otherwise the
        // minimum stays 16.
        ds = granule_support(cpu, granule, stage2).has_52bit;
        if (ds) {
            min_tsz = 12;
        }
    }
    // Compare the raw value before clamping it. A T0SZ of 10 with a minimum of 16 gives `tsz` 16
    // and `tsz_oob` true.
    params.tsz_oob = tsz < min_tsz || tsz > max_tsz;
    params.tsz = std::clamp(tsz, min_tsz, max_tsz);
    params.ds = ds;
    params.granule = granule;

    unsigned tbi = regime_tbi_bits(tcr, idx);
    if (!data) {
        // TBID withdraws top-byte-ignore for instruction addresses: TBI bits 3 with TBID bits 2
        // leave 1, so only the lower range still ignores the byte on a fetch.
        tbi &= ~regime_tbid_bits(tcr, idx);
    }
    params.tbi = tbi >> params.select & 1;
    return params;
}

}  // namespace zova
