// Register hooks that rows of several groups share.

#pragma once

#include "arm/sysregs/cpreg.h"

namespace zova {

/// SCTLR_ELx: see the SCTLR row.
void sctlr_el_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// The vector bases, whose low five bits are RES0.
void vbar_el_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// DACR and DACR32_EL2: stores and flushes the TLB.
void dacr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// TCR_EL1 and TCR_EL2: flushes the TLB and stores.
void vmsa_tcr_el12_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// TTBR0_EL2 and TTBR1_EL2.
void vmsa_tcr_ttbr_el2_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// VTTBR and VTTBR_EL2.
void vttbr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
/// MDCR_EL2, MDCR_EL3 and SDCR, which change what the PMU counts.
void mdcr_el2_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
void mdcr_el3_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
void sdcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);

}  // namespace zova
