// What the files of "arm_gic" share: the bits of its CPU interface and virtual interface registers, the
// predicates over its state, and the selection, acknowledgement and completion of interrupts that the distributor
// and the CPU interfaces call.

#pragma once

#include <cstdint>

#include "hw/intc/arm_gic.h"

namespace zova {

// GICC_CTLR bits.
constexpr uint32_t GICC_CTLR_EN_GRP0 = 1 << 0;
constexpr uint32_t GICC_CTLR_EN_GRP1 = 1 << 1;
constexpr uint32_t GICC_CTLR_ACK_CTL = 1 << 2;
constexpr uint32_t GICC_CTLR_FIQ_EN = 1 << 3;
constexpr uint32_t GICC_CTLR_CBPR = 1 << 4;
constexpr uint32_t GICC_CTLR_EOIMODE = 1 << 9;
constexpr uint32_t GICC_CTLR_EOIMODE_NS = 1 << 10;

// List-register fields.
constexpr uint32_t GICH_LR_VIRT_ID(uint32_t lr) { return lr & 0x3ff; }
constexpr uint32_t GICH_LR_PHYS_ID(uint32_t lr) { return (lr >> 10) & 0x3ff; }
constexpr uint32_t GICH_LR_CPUID(uint32_t lr) { return (lr >> 10) & 7; }
constexpr uint32_t GICH_LR_PRIORITY(uint32_t lr) { return ((lr >> 23) & 0x1f) << 3; }
constexpr uint32_t GICH_LR_STATE(uint32_t lr) { return (lr >> 28) & 3; }
constexpr bool GICH_LR_EOI(uint32_t lr) { return (lr >> 19) & 1; }
constexpr bool GICH_LR_GROUP(uint32_t lr) { return (lr >> 30) & 1; }
constexpr bool GICH_LR_HW(uint32_t lr) { return (lr >> 31) & 1; }
constexpr uint32_t GICH_LR_PENDING_BIT = 1u << 28;
constexpr uint32_t GICH_LR_ACTIVE_BIT = 1u << 29;
constexpr uint32_t GICH_LR_STATE_INVALID = 0;
constexpr uint32_t GICH_LR_STATE_PENDING = 1;

// GICH_HCR and GICH_MISR bits.
constexpr uint32_t GICH_HCR_EN = 1 << 0;
constexpr uint32_t GICH_HCR_UIE = 1 << 1;
constexpr uint32_t GICH_HCR_LRENPIE = 1 << 2;
constexpr uint32_t GICH_HCR_NPIE = 1 << 3;
constexpr uint32_t GICH_HCR_VGRP0EIE = 1 << 4;
constexpr uint32_t GICH_HCR_VGRP0DIE = 1 << 5;
constexpr uint32_t GICH_HCR_VGRP1EIE = 1 << 6;
constexpr uint32_t GICH_HCR_VGRP1DIE = 1 << 7;
constexpr uint32_t GICH_HCR_EOICOUNT_SHIFT = 27;
constexpr uint32_t GICH_HCR_EOICOUNT = 0x1fu << GICH_HCR_EOICOUNT_SHIFT;

constexpr uint32_t GICH_MISR_EOI = 1 << 0;
constexpr uint32_t GICH_MISR_U = 1 << 1;
constexpr uint32_t GICH_MISR_LRENP = 1 << 2;
constexpr uint32_t GICH_MISR_NP = 1 << 3;
constexpr uint32_t GICH_MISR_VGRP0E = 1 << 4;
constexpr uint32_t GICH_MISR_VGRP0D = 1 << 5;
constexpr uint32_t GICH_MISR_VGRP1E = 1 << 6;
constexpr uint32_t GICH_MISR_VGRP1D = 1 << 7;

constexpr uint32_t GIC_IIDR_IMPLEMENTER = 0x43b;

constexpr uint8_t gic_id_table[3][12] = {
    {0x00, 0x00, 0x00, 0x00, 0x90, 0x13, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1},
    {0x04, 0x00, 0x00, 0x00, 0x90, 0xb3, 0x1b, 0x00, 0x0d, 0xf0, 0x05, 0xb1},
    {0x04, 0x00, 0x00, 0x00, 0x90, 0xb4, 0x2b, 0x00, 0x0d, 0xf0, 0x05, 0xb1},
};

// arm_gic.cpp: predicates over the state, and the selection and life of an interrupt.

bool gic_is_vcpu(int cpu);
int gic_get_vcpu_real_id(int cpu);
const char* gic_kind(int cpu);
bool gic_has_groups(const GICState* s);
bool gic_cpu_ns_access(const GICState* s, int cpu, MemTxAttrs attrs);
bool gic_dist_ns_access(const GICState* s, MemTxAttrs attrs);
uint8_t gic_cm(int irq, int cpu);
bool gic_test_pending(const GICState* s, int irq, uint8_t mask);
bool gic_test_group(const GICState* s, int irq, int cpu);
uint8_t gic_get_priority(const GICState* s, int irq, int cpu);
/// The CPU interface of whoever makes the access. Accesses that no vCPU makes (the monitor, a debugger, DMA)
/// go to interface 0.
int gic_get_current_cpu(const GICState* s);
void gic_update_outputs(GICState* s);
void gic_update_virt_outputs(GICState* s);
void gic_update_maintenance(GICState* s);
void gic_update(GICState* s, int cpu);
uint32_t gic_running_priority_from_apr(const GICState* s, int cpu);
uint32_t gic_virt_running_priority(const GICState* s, int cpu);
uint32_t gic_visible_pending_irq(GICState* s, int cpu, MemTxAttrs attrs);
uint32_t gic_acknowledge_irq(GICState* s, int cpu, MemTxAttrs attrs);
void gic_complete_irq(GICState* s, int cpu, uint32_t irq, MemTxAttrs attrs);
void gic_deactivate_irq(GICState* s, int cpu, uint32_t irq, MemTxAttrs attrs);

// arm_gic_dist.cpp: the distributor's region.

MemTxResult gic_dist_read(GICState* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs);
MemTxResult gic_dist_write(GICState* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs);

// arm_gic_cpuif.cpp: the CPU interfaces and the virtual interface control, for CPU `cpu`.

MemTxResult gic_do_cpu_read(GICState* s, int cpu, hwaddr offset, uint64_t* data, MemTxAttrs attrs);
MemTxResult gic_do_cpu_write(GICState* s, int cpu, hwaddr offset, uint64_t data, MemTxAttrs attrs);
MemTxResult gic_do_hyp_read(GICState* s, int cpu, hwaddr offset, uint64_t* data);
MemTxResult gic_do_hyp_write(GICState* s, int cpu, hwaddr offset, uint64_t data);

}  // namespace zova
