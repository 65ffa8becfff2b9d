// MMU indexes, which name a translation regime and a privilege within it, and the controls of each regime.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPU;
struct ARMCPUState;

/// The low bits of an index are its core index, which selects a soft TLB.
constexpr unsigned ARM_MMU_IDX_CORE_MASK = 0xf;
constexpr unsigned ARM_MMU_IDX_A = 0x10;
constexpr unsigned ARM_MMU_IDX_NO_TLB = 0x20;
constexpr unsigned ARM_MMU_IDX_M = 0x40;

// The core index on M profile.
constexpr unsigned ARM_MMU_IDX_M_PRIV = 1;
constexpr unsigned ARM_MMU_IDX_M_NEGPRI = 2;
constexpr unsigned ARM_MMU_IDX_M_S = 4;

enum ARMMMUIdx : unsigned {
    // E10 is the EL1&0 regime and E20 the EL2&0 regime; the digit after it is the level that makes the access.
    ARMMMUIdx_E10_0 = ARM_MMU_IDX_A,
    ARMMMUIdx_E20_0,
    ARMMMUIdx_E10_1,
    ARMMMUIdx_E20_2,
    ARMMMUIdx_E10_1_PAN,
    ARMMMUIdx_E20_2_PAN,
    ARMMMUIdx_E2,
    ARMMMUIdx_E3,
    // Table walks fetch descriptors through these. Each Secure index is its Non-secure twin plus one.
    ARMMMUIdx_Phys_NS,
    ARMMMUIdx_Phys_S,
    ARMMMUIdx_Stage2,
    ARMMMUIdx_Stage2_S,

    // Stage 1 alone of the EL1&0 regime.
    ARMMMUIdx_Stage1_E0 = ARM_MMU_IDX_NO_TLB,
    ARMMMUIdx_Stage1_E1,
    ARMMMUIdx_Stage1_E1_PAN,

    ARMMMUIdx_MUser = ARM_MMU_IDX_M,
    ARMMMUIdx_MPriv,
    ARMMMUIdx_MUserNegPri,
    ARMMMUIdx_MPrivNegPri,
    ARMMMUIdx_MSUser,
    ARMMMUIdx_MSPriv,
    ARMMMUIdx_MSUserNegPri,
    ARMMMUIdx_MSPrivNegPri,
};

constexpr int arm_to_core_mmu_idx(ARMMMUIdx idx) { return idx & ARM_MMU_IDX_CORE_MASK; }
constexpr ARMMMUIdx core_to_aa64_mmu_idx(int core_idx) { return static_cast<ARMMMUIdx>(core_idx | ARM_MMU_IDX_A); }
ARMMMUIdx core_to_arm_mmu_idx(const ARMCPUState* env, int core_idx);

/// An index's bit in the sets that the TLB flushes take.
constexpr uint16_t arm_mmu_idx_bit(ARMMMUIdx idx) { return 1u << arm_to_core_mmu_idx(idx); }

constexpr uint16_t ARM_MMU_SET_E10 =
    arm_mmu_idx_bit(ARMMMUIdx_E10_0) | arm_mmu_idx_bit(ARMMMUIdx_E10_1) | arm_mmu_idx_bit(ARMMMUIdx_E10_1_PAN);
constexpr uint16_t ARM_MMU_SET_E20 =
    arm_mmu_idx_bit(ARMMMUIdx_E20_0) | arm_mmu_idx_bit(ARMMMUIdx_E20_2) | arm_mmu_idx_bit(ARMMMUIdx_E20_2_PAN);
constexpr uint16_t ARM_MMU_SET_EL2 = ARM_MMU_SET_E20 | arm_mmu_idx_bit(ARMMMUIdx_E2);
/// Everything that belongs to a guest of EL2: both stages.
constexpr uint16_t ARM_MMU_SET_ALLE1 =
    ARM_MMU_SET_E10 | arm_mmu_idx_bit(ARMMMUIdx_Stage2) | arm_mmu_idx_bit(ARMMMUIdx_Stage2_S);

constexpr ARMMMUIdx v7m_compose_mmu_idx(bool secure, bool privileged, bool negative_priority) {
    return static_cast<ARMMMUIdx>(ARM_MMU_IDX_M | (secure ? ARM_MMU_IDX_M_S : 0) |
                                  (privileged ? ARM_MMU_IDX_M_PRIV : 0) |
                                  (negative_priority ? ARM_MMU_IDX_M_NEGPRI : 0));
}

constexpr ARMMMUIdx arm_stage1_of_mmu_idx(ARMMMUIdx idx) {
    switch (idx) {
    case ARMMMUIdx_E10_0: return ARMMMUIdx_Stage1_E0;
    case ARMMMUIdx_E10_1: return ARMMMUIdx_Stage1_E1;
    case ARMMMUIdx_E10_1_PAN: return ARMMMUIdx_Stage1_E1_PAN;
    default: return idx;
    }
}

constexpr bool regime_is_stage1_of_two(ARMMMUIdx idx) { return idx & ARM_MMU_IDX_NO_TLB; }
constexpr bool regime_is_stage2(ARMMMUIdx idx) { return idx == ARMMMUIdx_Stage2 || idx == ARMMMUIdx_Stage2_S; }
constexpr bool regime_is_physical(ARMMMUIdx idx) { return idx == ARMMMUIdx_Phys_NS || idx == ARMMMUIdx_Phys_S; }

constexpr bool regime_is_pan(ARMMMUIdx idx) {
    return idx == ARMMMUIdx_E10_1_PAN || idx == ARMMMUIdx_E20_2_PAN || idx == ARMMMUIdx_Stage1_E1_PAN;
}

/// The regime has a TTBR1 range as well as a TTBR0 range.
constexpr bool regime_has_two_ranges(ARMMMUIdx idx) {
    return (idx >= ARMMMUIdx_E10_0 && idx <= ARMMMUIdx_E20_2_PAN) || regime_is_stage1_of_two(idx);
}

/// The index for the data accesses of `el`, and of the current level.
ARMMMUIdx arm_mmu_idx_el(const ARMCPUState* env, int el);
ARMMMUIdx arm_mmu_idx(const ARMCPUState* env);
inline ARMMMUIdx arm_current_stage1_mmu_idx(const ARMCPUState* env) { return arm_stage1_of_mmu_idx(arm_mmu_idx(env)); }

/// The level that executes with `idx`, which is neither physical, stage 2 nor stage 1 alone.
int arm_mmu_idx_to_el(ARMMMUIdx idx);

/// The level whose SCTLR, TCR and TTBRs govern the regime. The physical indexes have none.
int regime_el(const ARMCPUState* env, ARMMMUIdx idx);
/// Whether accesses are unprivileged. An EL1&0 index must first be turned into its stage-1 index.
bool regime_is_user(const ARMCPUState* env, ARMMMUIdx idx);
uint64_t regime_sctlr(const ARMCPUState* env, ARMMMUIdx idx);
uint64_t regime_tcr(const ARMCPUState* env, ARMMMUIdx idx);

// Controls of a regime's TCR, as two bits: bit 0 for addresses with bit 55 clear, and bit 1 for the others.
unsigned regime_tbi_bits(uint64_t tcr, ARMMMUIdx idx);
unsigned regime_tbid_bits(uint64_t tcr, ARMMMUIdx idx);
unsigned regime_tcma_bits(uint64_t tcr, ARMMMUIdx idx);

/// Numbered as in TCR.TG0.
enum class ARMGranule : uint8_t { Size4K, Size64K, Size16K, Invalid };

/// 12, 14 or 16.
int arm_granule_bits(ARMGranule granule);
/// The granule that the CPU uses when `granule` is asked for.
ARMGranule sanitize_gran_size(const ARMCPU* cpu, ARMGranule granule, bool stage2);

/// What a TCR says of the range that one address falls in.
struct VARangeParams {
    uint8_t tsz;  ///< Clamped to its legal values.
    uint8_t ps;
    uint8_t sh;
    bool select;  ///< The TTBR1 range.
    bool tbi;
    bool epd;
    bool hpd;
    bool tsz_oob;  ///< `tsz` had to be clamped.
    bool ds;
    bool ha;
    bool hd;
    ARMGranule granule;
};

/// For an AArch64 regime; `data` is false for an instruction address. `idx` is as for regime_is_user().
VARangeParams aa64_va_range_params(const ARMCPUState* env, uint64_t va, ARMMMUIdx idx, bool data);

}  // namespace zova
