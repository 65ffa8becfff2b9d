// What the GICv3 CPU interface's physical and virtual halves share: register fields, special interrupt
// numbers, and the helpers that each calls in the other.

#pragma once

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/table.h"
#include "hw/intc/arm_gicv3.h"

namespace zova {

constexpr uint64_t ICC_CTLR_EL1_CBPR = 1 << 0;
constexpr uint64_t ICC_CTLR_EL1_EOIMODE = 1 << 1;
constexpr uint64_t ICC_CTLR_EL3_CBPR_EL1S = 1 << 0;
constexpr uint64_t ICC_CTLR_EL3_CBPR_EL1NS = 1 << 1;
constexpr uint64_t ICC_CTLR_EL3_EOIMODE_EL3 = 1 << 2;
constexpr uint64_t ICC_CTLR_EL3_EOIMODE_EL1S = 1 << 3;
constexpr uint64_t ICC_CTLR_EL3_EOIMODE_EL1NS = 1 << 4;
constexpr uint64_t ICH_HCR_EL2_TC = 1 << 10;
constexpr uint64_t ICH_HCR_EL2_TALL0 = 1 << 11;
constexpr uint64_t ICH_HCR_EL2_TALL1 = 1 << 12;
constexpr uint64_t ICH_HCR_EL2_TDIR = 1 << 14;
constexpr int INTID_SECURE = 1020;
constexpr int INTID_NONSECURE = 1021;
constexpr int INTID_SPURIOUS = 1023;

inline GICv3CPUState* icc_cs_from_env(ARMCPUState* env) { return env->gicv3_cpuif; }

inline bool gicv3_has_el3(const ARMCPUState* env) { return arm_feature(env, ARM_FEATURE_EL3); }

/// At EL3, or in Monitor mode.
inline bool gicv3_is_el3_or_mon(const ARMCPUState* env) {
    return gicv3_has_el3(env) && (env->aarch64 ? arm_current_el(env) == 3 : aarch32_mode(env) == ARM_MODE_MON);
}

inline bool gicv3_use_ns_bank(const ARMCPUState* env) { return !arm_secure_below_el3(env); }

inline int icc_current_el(const ARMCPUState* env) { return arm_current_el(env); }

constexpr uint64_t ICH_HCR_EL2_EN = 1 << 0;
constexpr uint64_t ICH_HCR_EL2_UIE = 1 << 1;
constexpr uint64_t ICH_HCR_EL2_LRENPIE = 1 << 2;
constexpr uint64_t ICH_HCR_EL2_NPIE = 1 << 3;
constexpr uint64_t ICH_HCR_EL2_VGRP0EIE = 1 << 4;
constexpr uint64_t ICH_HCR_EL2_VGRP0DIE = 1 << 5;
constexpr uint64_t ICH_HCR_EL2_VGRP1EIE = 1 << 6;
constexpr uint64_t ICH_HCR_EL2_VGRP1DIE = 1 << 7;
constexpr int ICH_HCR_EL2_EOICOUNT_SHIFT = 27;
constexpr uint64_t ICH_HCR_EL2_EOICOUNT_MASK = 0x1full << ICH_HCR_EL2_EOICOUNT_SHIFT;

constexpr uint64_t ICH_VMCR_EL2_VENG0 = 1 << 0;
constexpr uint64_t ICH_VMCR_EL2_VENG1 = 1 << 1;
constexpr uint64_t ICH_VMCR_EL2_VFIQEN = 1 << 3;
constexpr uint64_t ICH_VMCR_EL2_VCBPR = 1 << 4;
constexpr uint64_t ICH_VMCR_EL2_VEOIM = 1 << 9;
constexpr int ICH_VMCR_EL2_VBPR1_SHIFT = 18;
constexpr int ICH_VMCR_EL2_VBPR0_SHIFT = 21;
constexpr int ICH_VMCR_EL2_VPMR_SHIFT = 24;

constexpr uint64_t ICH_LR_EL2_VINTID_MASK = 0xffffffff;
constexpr int ICH_LR_EL2_PINTID_SHIFT = 32;
constexpr uint64_t ICH_LR_EL2_EOI = 1ull << 41;
constexpr int ICH_LR_EL2_PRIORITY_SHIFT = 48;
constexpr uint64_t ICH_LR_EL2_GROUP = 1ull << 60;
constexpr uint64_t ICH_LR_EL2_HW = 1ull << 61;
constexpr uint64_t ICH_LR_EL2_PENDING = 1ull << 62;
constexpr uint64_t ICH_LR_EL2_ACTIVE = 1ull << 63;
constexpr int HPPVI_INDEX_VLPI = 16;

// ---- Shared between the physical and the virtual interface ----

void icc_deactivate(GICv3CPUState* cs, int irq);
bool icv_lr_preempts(GICv3CPUState* cs, uint64_t lr);
bool icv_vlpi_preempts(GICv3CPUState* cs);
int icv_hppvi_index(GICv3CPUState* cs);
uint64_t icv_pmr_read(ARMCPUState* env, const ARMCPRegInfo*);
void icv_pmr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value);
uint64_t icv_bpr_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void icv_bpr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
uint64_t icv_ap_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void icv_ap_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
uint64_t icv_igrpen_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void icv_igrpen_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
uint64_t icv_ctlr_read(ARMCPUState* env, const ARMCPRegInfo*);
void icv_ctlr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value);
uint64_t icv_rpr_read(ARMCPUState* env, const ARMCPRegInfo*);
uint64_t icv_hppir_read(ARMCPUState* env, const ARMCPRegInfo* ri);
uint64_t icv_iar_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void icv_eoir_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
void icv_dir_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value);

/// Whether a Non-secure EL1 access goes to the virtual interface, by the hypervisor's routing `hcr_bits`.
bool icc_routed_to_icv(ARMCPUState* env, uint64_t hcr_bits);

/// The routing bit of a register by its group: FMO for Group 0, IMO for Group 1.
uint64_t icc_hcr_bit(bool group1);

/// The virtual interface's part of the interface reset. A maintenance request that was up ends with it, and so does
/// the line that carried it, which usually feeds this GIC: a CPU reset alone leaves the GIC's own state as it was.
void ich_reset(GICv3CPUState* cs);

/// After a load: the virtual interface's registers kept to what their writes can store.
void ich_post_load(GICv3CPUState* cs);

uint64_t ich_ap_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void ich_ap_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
uint64_t ich_hcr_read(ARMCPUState* env, const ARMCPRegInfo*);
void ich_hcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value);
uint64_t ich_vmcr_read(ARMCPUState* env, const ARMCPRegInfo*);
void ich_vmcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value);
uint64_t ich_lr_read(ARMCPUState* env, const ARMCPRegInfo* ri);
void ich_lr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value);
uint64_t ich_vtr_read(ARMCPUState* env, const ARMCPRegInfo*);
uint64_t ich_misr_read(ARMCPUState* env, const ARMCPRegInfo*);
uint64_t ich_eisr_read(ARMCPUState* env, const ARMCPRegInfo*);
uint64_t ich_elrsr_read(ARMCPUState* env, const ARMCPRegInfo*);

}  // namespace zova
