// TLB maintenance: what the TLBI operations of both execution states remove from the soft TLB.

#pragma once

#include <cstdint>

#include "arm/cpu/mmu_index.h"
#include "arm/cpu/state.h"

namespace zova {

/// How many low address bits a page invalidation in `idx` compares: 56 where the regime ignores the top byte.
unsigned regime_tlbi_compare_bits(const ARMCPUState* env, ARMMMUIdx idx, uint64_t addr);
/// At EL1 with HCR_EL2.FB, the non-shareable operations reach every CPU.
bool tlbi_broadcast_forced(const ARMCPUState* env);
/// The stage-2 TLB that an IPA operand names.
uint16_t ipas2_flush_mask(const ARMCPUState* env, uint64_t operand);
struct TLBIRange {
    uint64_t base = 0;
    uint64_t length = 0;
};

/// The regime whose controls describe a range operation on `idxmap`.
ARMMMUIdx tlbi_range_regime(const ARMCPUState* env, uint16_t idxmap);
/// The range that an AArch64 range operand names in the regime of `idx`: none, if its granule is not the regime's.
TLBIRange tlbi_aa64_get_range(const ARMCPUState* env, ARMMMUIdx idx, uint64_t operand);
/// Decodes an AArch64 range operand and flushes that range in the indexes of `idxmap`.
void tlbi_range_flush(ARMCPUState* env, uint64_t operand, uint16_t idxmap, bool all_cpus);

}  // namespace zova
