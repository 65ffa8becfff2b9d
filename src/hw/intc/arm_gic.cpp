// "arm_gic": the register behaviour of the memory-mapped interrupt controller of revisions 0 to 2: input lines,
// selection of the interrupt to signal, the distributor, the CPU interfaces and, on revision 2, the virtual
// interface control and the virtual CPU interfaces.

#include <algorithm>
#include <bit>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/intc/arm_gic.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(gic_set_irq, "irq %d level %d cpumask 0x%x target 0x%x");
ZOVA_TRACE_EVENT(gic_update_bestirq, "%s %d irq %d priority %d cpu priority mask %d cpu running priority %d");
ZOVA_TRACE_EVENT(gic_update_set_irq, "cpu[%d]: %s = %d");
ZOVA_TRACE_EVENT(gic_update_maintenance_irq, "cpu %d: maintenance = %d");
ZOVA_TRACE_EVENT(gic_enable_irq, "irq %d enabled");
ZOVA_TRACE_EVENT(gic_disable_irq, "irq %d disabled");
ZOVA_TRACE_EVENT(gic_dist_read, "dist read at 0x%08x size %u: 0x%08x");
ZOVA_TRACE_EVENT(gic_dist_write, "dist write at 0x%08x size %u: 0x%08x");
ZOVA_TRACE_EVENT(gic_cpu_read, "%s %d iface read at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_cpu_write, "%s %d iface write at 0x%08x 0x%08x");
ZOVA_TRACE_EVENT(gic_acknowledge_irq, "%s %d acknowledged irq %d");
ZOVA_TRACE_EVENT(gic_hyp_read, "hyp read at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_hyp_write, "hyp write at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_lr_entry, "cpu %d: new lr entry %d: 0x%08x");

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

// Predicates over the state.

bool gic_is_vcpu(int cpu) { return cpu >= ARM_GIC_MAX_CPUS; }
int gic_get_vcpu_real_id(int cpu) { return cpu >= ARM_GIC_MAX_CPUS ? cpu - ARM_GIC_MAX_CPUS : cpu; }
const char* gic_kind(int cpu) { return gic_is_vcpu(cpu) ? "vcpu" : "cpu"; }

bool gic_has_groups(const GICState* s) { return s->revision == 2 || s->has_security_extensions; }

bool gic_cpu_ns_access(const GICState* s, int cpu, MemTxAttrs attrs) {
    return !gic_is_vcpu(cpu) && s->has_security_extensions && !attrs.secure;
}

bool gic_dist_ns_access(const GICState* s, MemTxAttrs attrs) { return s->has_security_extensions && !attrs.secure; }

uint8_t gic_cm(int irq, int cpu) { return irq < GIC_INTERNAL ? uint8_t(1 << cpu) : 0xff; }

bool gic_test_pending(const GICState* s, int irq, uint8_t mask) {
    const GICIrqState& st = s->irq_state[irq];
    if (s->revision == 0) {
        return (st.pending & mask) != 0;
    }
    // A level-sensitive interrupt counts as pending while its line is high.
    return (st.pending & mask) != 0 || (!st.edge_trigger && (st.level & mask) != 0);
}

bool gic_test_group(const GICState* s, int irq, int cpu) { return (s->irq_state[irq].group >> cpu) & 1; }

uint8_t gic_get_priority(const GICState* s, int irq, int cpu) {
    return irq < GIC_INTERNAL ? s->priority1[irq][cpu] : s->priority2[irq - GIC_INTERNAL];
}

void gic_clear_pending(GICState* s, int irq, int cpu) {
    GICIrqState& st = s->irq_state[irq];
    if (st.model) {
        st.pending = 0;
    } else {
        st.pending &= uint8_t(~(1 << cpu));
    }
}

/// The CPU interface of whoever makes the access. Accesses that no vCPU makes (the monitor, a debugger, DMA)
/// go to interface 0.
int gic_get_current_cpu(const GICState* s) {
    if (s->num_cpu < 2 || ztest_enabled()) {
        return 0;
    }
    const CPU* cpu = current_cpu();
    if (!cpu || cpu->cpu_index < 0 || uint32_t(cpu->cpu_index) >= s->num_cpu) {
        return 0;
    }
    return cpu->cpu_index;
}

// Selection of the interrupt to signal.

void gic_update_outputs(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        s->current_pending[c] = GIC_SPURIOUS;
        if (!(s->ctlr & 3) || !(s->cpu_ctlr[c] & (GICC_CTLR_EN_GRP0 | GICC_CTLR_EN_GRP1))) {
            zova_set_irq(s->irq_out[c], 0);
            zova_set_irq(s->fiq_out[c], 0);
            continue;
        }
        const uint8_t m = uint8_t(1 << c);
        uint32_t best_prio = 0x100;
        int best_irq = GIC_SPURIOUS;
        for (uint32_t n = 0; n < s->num_irq; n++) {
            const GICIrqState& st = s->irq_state[n];
            if (!(st.enabled & m) || !gic_test_pending(s, int(n), m) || (st.active & m)) {
                continue;
            }
            if (n >= uint32_t(GIC_INTERNAL) && !(s->irq_target[n] & m)) {
                continue;
            }
            const uint32_t prio = gic_get_priority(s, int(n), int(c));
            if (prio < best_prio) {
                best_prio = prio;
                best_irq = int(n);
            }
        }
        int irq_level = 0;
        int fiq_level = 0;
        if (best_irq != int(GIC_SPURIOUS)) {
            trace_gic_update_bestirq("cpu", int(c), best_irq, int(best_prio), s->priority_mask[c],
                                     s->running_priority[c]);
        }
        if (best_prio < s->priority_mask[c]) {
            s->current_pending[c] = uint16_t(best_irq);
            const int group = gic_test_group(s, best_irq, int(c));
            if (best_prio < s->running_priority[c] && ((s->ctlr >> group) & 1) && ((s->cpu_ctlr[c] >> group) & 1)) {
                if (group == 0 && (s->cpu_ctlr[c] & GICC_CTLR_FIQ_EN)) {
                    fiq_level = 1;
                    trace_gic_update_set_irq(int(c), "fiq", 1);
                } else {
                    irq_level = 1;
                    trace_gic_update_set_irq(int(c), "irq", 1);
                }
            }
        }
        zova_set_irq(s->irq_out[c], irq_level);
        zova_set_irq(s->fiq_out[c], fiq_level);
    }
}

// The list registers of the virtual interface of CPU c.

uint32_t* gic_lr(GICState* s, int cpu, int lr) { return &s->h_lr[lr][cpu]; }

/// The list register that holds `irq` in a state other than invalid, or null.
uint32_t* gic_get_lr_entry(GICState* s, int irq, int vcpu) {
    const int cpu = gic_get_vcpu_real_id(vcpu);
    for (uint32_t l = 0; l < s->num_list_regs; l++) {
        uint32_t* entry = gic_lr(s, cpu, int(l));
        if (GICH_LR_VIRT_ID(*entry) == uint32_t(irq) && GICH_LR_STATE(*entry) != GICH_LR_STATE_INVALID) {
            return entry;
        }
    }
    return nullptr;
}

bool gic_virq_is_active(GICState* s, int irq, int vcpu) {
    const int cpu = gic_get_vcpu_real_id(vcpu);
    for (uint32_t l = 0; l < s->num_list_regs; l++) {
        const uint32_t entry = *gic_lr(s, cpu, int(l));
        if (GICH_LR_VIRT_ID(entry) == uint32_t(irq) && (entry & GICH_LR_ACTIVE_BIT)) {
            return true;
        }
    }
    return false;
}

void gic_update_virt_outputs(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const int v = ARM_GIC_MAX_CPUS + int(c);
        s->current_pending[v] = GIC_SPURIOUS;
        int irq_level = 0;
        int fiq_level = 0;
        if ((s->h_hcr[c] & GICH_HCR_EN) && (s->cpu_ctlr[v] & (GICC_CTLR_EN_GRP0 | GICC_CTLR_EN_GRP1))) {
            uint32_t best_prio = 0x100;
            int best_irq = -1;
            bool best_group = false;
            for (uint32_t l = 0; l < s->num_list_regs; l++) {
                const uint32_t entry = *gic_lr(s, int(c), int(l));
                if (GICH_LR_STATE(entry) != GICH_LR_STATE_PENDING) {
                    continue;
                }
                if (GICH_LR_PRIORITY(entry) < best_prio) {
                    best_prio = GICH_LR_PRIORITY(entry);
                    best_irq = int(GICH_LR_VIRT_ID(entry));
                    best_group = GICH_LR_GROUP(entry);
                }
            }
            if (best_irq >= 0) {
                trace_gic_update_bestirq("vcpu", int(c), best_irq, int(best_prio), s->priority_mask[v],
                                         s->running_priority[v]);
            }
            if (best_irq >= 0 && best_prio < s->priority_mask[v]) {
                s->current_pending[v] = uint16_t(best_irq);
                if (best_prio < s->running_priority[v] && ((s->cpu_ctlr[v] >> int(best_group)) & 1)) {
                    if (!best_group && (s->cpu_ctlr[v] & GICC_CTLR_FIQ_EN)) {
                        fiq_level = 1;
                        trace_gic_update_set_irq(int(c), "vfiq", 1);
                    } else {
                        irq_level = 1;
                        trace_gic_update_set_irq(int(c), "virq", 1);
                    }
                }
            }
        }
        zova_set_irq(s->virq_out[c], irq_level);
        zova_set_irq(s->vfiq_out[c], fiq_level);
    }
}

void gic_update_maintenance(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const int v = ARM_GIC_MAX_CPUS + int(c);
        int valid = 0;
        int pending = 0;
        int eoi = 0;
        for (uint32_t l = 0; l < s->num_list_regs; l++) {
            const uint32_t entry = *gic_lr(s, int(c), int(l));
            const uint32_t state = GICH_LR_STATE(entry);
            valid += state != GICH_LR_STATE_INVALID;
            pending += state == GICH_LR_STATE_PENDING;
            eoi += state == GICH_LR_STATE_INVALID && GICH_LR_EOI(entry) && !GICH_LR_HW(entry);
        }
        const uint32_t hcr = s->h_hcr[c];
        const uint32_t ctlr = s->cpu_ctlr[v];
        uint32_t misr = 0;
        misr |= eoi ? GICH_MISR_EOI : 0;
        misr |= (hcr & GICH_HCR_UIE) && valid < 2 ? GICH_MISR_U : 0;
        misr |= (hcr & GICH_HCR_LRENPIE) && (hcr & GICH_HCR_EOICOUNT) ? GICH_MISR_LRENP : 0;
        misr |= (hcr & GICH_HCR_NPIE) && !pending ? GICH_MISR_NP : 0;
        misr |= (hcr & GICH_HCR_VGRP0EIE) && (ctlr & GICC_CTLR_EN_GRP0) ? GICH_MISR_VGRP0E : 0;
        misr |= (hcr & GICH_HCR_VGRP0DIE) && !(ctlr & GICC_CTLR_EN_GRP0) ? GICH_MISR_VGRP0D : 0;
        misr |= (hcr & GICH_HCR_VGRP1EIE) && (ctlr & GICC_CTLR_EN_GRP1) ? GICH_MISR_VGRP1E : 0;
        misr |= (hcr & GICH_HCR_VGRP1DIE) && !(ctlr & GICC_CTLR_EN_GRP1) ? GICH_MISR_VGRP1D : 0;
        s->h_misr[c] = misr;
        const int level = (hcr & GICH_HCR_EN) && misr;
        trace_gic_update_maintenance_irq(int(c), level);
        zova_set_irq(s->maintenance_out[c], level);
    }
}

void gic_update(GICState* s, int cpu) {
    if (gic_is_vcpu(cpu)) {
        gic_update_virt_outputs(s);
        gic_update_maintenance(s);
    } else {
        gic_update_outputs(s);
    }
}

// Input lines.

void gic_set_irq(GICState* s, int line, int level) {
    int irq;
    uint8_t cm;
    uint8_t target;
    if (line < int(s->num_irq) - GIC_INTERNAL) {
        irq = line + GIC_INTERNAL;
        cm = 0xff;
        target = s->irq_target[irq];
    } else {
        line -= int(s->num_irq) - GIC_INTERNAL;
        const int cpu = line / GIC_INTERNAL;
        irq = line % GIC_INTERNAL;
        cm = target = uint8_t(1 << cpu);
    }
    // Software-generated interrupts have no lines.
    assert(irq >= GIC_NR_SGIS);
    GICIrqState& st = s->irq_state[irq];
    if (bool(level) == ((st.level & cm) != 0)) {
        return;
    }
    if (level) {
        st.level |= cm;
        if (st.edge_trigger || (s->revision == 0 && (st.enabled & cm))) {
            st.pending |= target;
        }
    } else {
        st.level &= uint8_t(~cm);
    }
    trace_gic_set_irq(irq, level, cm, target);
    gic_update_outputs(s);
}

// Active priorities.

uint32_t gic_running_priority_from_apr(const GICState* s, int cpu) {
    for (int r = 0; r < GIC_NR_APRS; r++) {
        const uint32_t bits = s->apr[r][cpu] | s->nsapr[r][cpu];
        if (bits) {
            return uint32_t(r * 32 + std::countr_zero(bits)) << 1;
        }
    }
    return GIC_IDLE_PRIORITY;
}

uint32_t gic_virt_running_priority(const GICState* s, int cpu) {
    const uint32_t apr = s->h_apr[gic_get_vcpu_real_id(cpu)];
    return apr ? uint32_t(std::countr_zero(apr)) << 3 : GIC_IDLE_PRIORITY;
}

void gic_drop_priority(GICState* s, int cpu, int group) {
    if (gic_is_vcpu(cpu)) {
        uint32_t& apr = s->h_apr[gic_get_vcpu_real_id(cpu)];
        apr &= apr - 1;
        s->running_priority[cpu] = uint16_t(gic_virt_running_priority(s, cpu));
        return;
    }
    for (int r = 0; r < GIC_NR_APRS; r++) {
        uint32_t& bits = group ? s->nsapr[r][cpu] : s->apr[r][cpu];
        if (bits) {
            bits &= bits - 1;
            break;
        }
    }
    s->running_priority[cpu] = uint16_t(gic_running_priority_from_apr(s, cpu));
}

bool gic_split_eoi_mode(const GICState* s, int cpu, MemTxAttrs attrs) {
    if (s->revision != 2) {
        return false;
    }
    return gic_cpu_ns_access(s, cpu, attrs) ? (s->cpu_ctlr[cpu] & GICC_CTLR_EOIMODE_NS)
                                            : (s->cpu_ctlr[cpu] & GICC_CTLR_EOIMODE);
}

// Acknowledge, end of interrupt and deactivation.

bool gic_irq_group_of(GICState* s, int irq, int cpu) {
    if (gic_is_vcpu(cpu)) {
        const uint32_t* entry = gic_get_lr_entry(s, irq, cpu);
        return entry && GICH_LR_GROUP(*entry);
    }
    return gic_has_groups(s) && gic_test_group(s, irq, cpu);
}

uint32_t gic_visible_pending_irq(GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t irq = s->current_pending[cpu];
    if (irq >= 1020 || (!gic_is_vcpu(cpu) && !gic_has_groups(s))) {
        return irq;
    }
    const bool group1 = gic_irq_group_of(s, int(irq), cpu);
    if (!group1 && gic_cpu_ns_access(s, cpu, attrs)) {
        return GIC_SPURIOUS;
    }
    if (group1 && !gic_cpu_ns_access(s, cpu, attrs) && !(s->cpu_ctlr[cpu] & GICC_CTLR_ACK_CTL)) {
        return GIC_SPURIOUS_GROUP1;
    }
    return irq;
}

uint32_t gic_acknowledge_irq(GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t irq = gic_visible_pending_irq(s, cpu, attrs);
    trace_gic_acknowledge_irq(gic_kind(cpu), gic_get_vcpu_real_id(cpu), int(irq));
    if (irq >= 1020) {
        return irq;
    }
    if (gic_is_vcpu(cpu)) {
        uint32_t* entry = gic_get_lr_entry(s, int(irq), cpu);
        const uint32_t prio = GICH_LR_PRIORITY(*entry);
        if (prio >= s->running_priority[cpu]) {
            return GIC_SPURIOUS;
        }
        const uint32_t bp =
            !(s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) && GICH_LR_GROUP(*entry) ? s->abpr[cpu] - 1u : s->bpr[cpu];
        const uint32_t gprio = prio & (0xffu << ((bp & 7) + 1)) & 0xff;
        s->h_apr[gic_get_vcpu_real_id(cpu)] |= 1u << (gprio >> 3);
        s->running_priority[cpu] = uint16_t(gprio);
        *entry = (*entry | GICH_LR_ACTIVE_BIT) & ~GICH_LR_PENDING_BIT;
        uint32_t ret = irq;
        if (irq < uint32_t(GIC_NR_SGIS)) {
            ret |= GICH_LR_CPUID(*entry) << 10;
        }
        gic_update(s, cpu);
        return ret;
    }

    const uint32_t prio = gic_get_priority(s, int(irq), cpu);
    if (prio >= s->running_priority[cpu]) {
        return GIC_SPURIOUS;
    }
    const bool group1 = gic_has_groups(s) && gic_test_group(s, int(irq), cpu);
    const uint32_t bp = group1 && !(s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) ? s->abpr[cpu] - 1u : s->bpr[cpu];
    const uint32_t gprio = prio & (0xffu << ((bp & 7) + 1)) & 0xff;
    const uint32_t level = gprio >> 1;
    (group1 ? s->nsapr : s->apr)[level / 32][cpu] |= 1u << (level % 32);
    s->running_priority[cpu] = uint16_t(gprio);
    s->irq_state[irq].active |= uint8_t(1 << cpu);

    uint32_t ret = irq;
    if (s->revision != 0 && irq < uint32_t(GIC_NR_SGIS)) {
        uint8_t& sources = s->sgi_pending[irq][cpu];
        if (sources) {
            const int src = std::countr_zero(sources);
            sources &= uint8_t(~(1 << src));
            ret |= uint32_t(src) << 10;
        }
        // A pending SGI with no recorded source reports source 0 and is done with.
        if (!sources) {
            gic_clear_pending(s, int(irq), cpu);
        }
    } else {
        gic_clear_pending(s, int(irq), cpu);
    }
    gic_update_outputs(s);
    return ret;
}

/// Clears the active state of a list-register entry and, for a hardware entry, of the physical interrupt.
void gic_deactivate_lr_entry(GICState* s, int vcpu, uint32_t* entry) {
    *entry &= ~GICH_LR_ACTIVE_BIT;
    if (!GICH_LR_HW(*entry)) {
        return;
    }
    const uint32_t phys = GICH_LR_PHYS_ID(*entry);
    if (phys < uint32_t(GIC_NR_SGIS) || phys >= 1020 || phys >= s->num_irq) {
        return;
    }
    const int cpu = gic_get_vcpu_real_id(vcpu);
    if (s->has_security_extensions && !gic_test_group(s, int(phys), cpu)) {
        return;
    }
    s->irq_state[phys].active &= uint8_t(~(1 << cpu));
    // The physical interrupt may be pending again.
    gic_update_outputs(s);
}

void gic_complete_irq(GICState* s, int cpu, uint32_t irq, MemTxAttrs attrs) {
    if (gic_is_vcpu(cpu)) {
        if (irq >= 1020) {
            return;
        }
        const bool dropped = s->running_priority[cpu] < GIC_IDLE_PRIORITY;
        gic_drop_priority(s, cpu, 0);
        if (!gic_split_eoi_mode(s, cpu, attrs)) {
            if (gic_virq_is_active(s, int(irq), cpu)) {
                gic_deactivate_lr_entry(s, cpu, gic_get_lr_entry(s, int(irq), cpu));
            } else if (dropped) {
                s->h_hcr[gic_get_vcpu_real_id(cpu)] += 1u << GICH_HCR_EOICOUNT_SHIFT;
            }
        }
        gic_update(s, cpu);
        return;
    }
    if (irq >= s->num_irq || s->running_priority[cpu] == GIC_IDLE_PRIORITY) {
        return;
    }
    GICIrqState& st = s->irq_state[irq];
    const uint8_t m = uint8_t(1 << cpu);
    if (s->revision == 0 && !st.edge_trigger && (st.enabled & m) && (st.level & m) && (s->irq_target[irq] & m)) {
        // The interrupt is still asserted: it becomes pending again.
        st.pending |= m;
    }
    const int group = gic_has_groups(s) && gic_test_group(s, int(irq), cpu);
    if (gic_cpu_ns_access(s, cpu, attrs) && !group) {
        return;
    }
    gic_drop_priority(s, cpu, group);
    if (!gic_split_eoi_mode(s, cpu, attrs)) {
        st.active &= uint8_t(~m);
    }
    gic_update_outputs(s);
}

void gic_deactivate_irq(GICState* s, int cpu, uint32_t irq, MemTxAttrs attrs) {
    if (gic_is_vcpu(cpu)) {
        if (irq < 1020) {
            if (!gic_split_eoi_mode(s, cpu, attrs)) {
                log_guest_error("gic_deactivate_irq: GICC_DIR write when EOIMode clear");
            } else if (!gic_virq_is_active(s, int(irq), cpu)) {
                s->h_hcr[gic_get_vcpu_real_id(cpu)] += 1u << GICH_HCR_EOICOUNT_SHIFT;
            } else {
                gic_deactivate_lr_entry(s, cpu, gic_get_lr_entry(s, int(irq), cpu));
            }
        }
        gic_update(s, cpu);
        return;
    }
    if (irq < 1020 && irq < s->num_irq) {
        if (!gic_split_eoi_mode(s, cpu, attrs)) {
            log_guest_error("gic_deactivate_irq: GICC_DIR write when EOIMode clear");
        } else {
            const int group = gic_has_groups(s) && gic_test_group(s, int(irq), cpu);
            if (!(gic_cpu_ns_access(s, cpu, attrs) && !group)) {
                s->irq_state[irq].active &= uint8_t(~(1 << cpu));
            }
        }
    }
    gic_update_outputs(s);
}

// The distributor.

/// Whether the non-secure view hides interrupt `irq` from CPU c.
bool gic_ns_filtered(const GICState* s, int irq, int cpu, MemTxAttrs attrs) {
    return gic_dist_ns_access(s, attrs) && !gic_test_group(s, irq, cpu);
}

uint32_t gic_dist_get_priority(GICState* s, int cpu, int irq, MemTxAttrs attrs) {
    uint32_t prio = gic_get_priority(s, irq, cpu);
    if (gic_dist_ns_access(s, attrs)) {
        if (!gic_test_group(s, irq, cpu)) {
            return 0;
        }
        prio = (prio << 1) & 0xff;
    }
    return prio & (0xffu << (8 - s->num_priority_bits)) & 0xff;
}

void gic_write_priority(GICState* s, int cpu, int irq, uint8_t value, MemTxAttrs attrs) {
    if (gic_dist_ns_access(s, attrs)) {
        if (!gic_test_group(s, irq, cpu)) {
            return;
        }
        value = uint8_t(0x80 | (value >> 1));
    }
    value &= uint8_t(0xff << (8 - s->num_priority_bits));
    if (irq < GIC_INTERNAL) {
        s->priority1[irq][cpu] = value;
    } else {
        s->priority2[irq - GIC_INTERNAL] = value;
    }
}

/// The first interrupt of a byte of a per-interrupt range, or -1 at or beyond num_irq.
int gic_range_irq(const GICState* s, hwaddr offset, hwaddr base, int per_byte) {
    const int irq = int(offset - base) * per_byte;
    return irq < int(s->num_irq) ? irq : -1;
}

// The bytes of the distributor's control, type and implementer words, read with the security of the access.
struct GicDistAccess {
    GICState* s;
    bool ns;
};

constexpr BitField GICD_CTLR_ENABLE_GRP1{1};
constexpr BitField GICD_TYPER_LINES{0, 5};
constexpr BitField GICD_TYPER_CPUS{5, 3};
constexpr uint32_t GICD_TYPER_SECURITY_EXTN = 1 << 2;  ///< In the second byte.

uint32_t gicd_ctlr_read(GicDistAccess* a, hwaddr, uint32_t) {
    return a->ns ? uint32_t(GICD_CTLR_ENABLE_GRP1.get(a->s->ctlr)) : a->s->ctlr;
}

uint32_t gicd_typer_read(GicDistAccess* a, hwaddr, uint32_t) {
    return uint32_t(GICD_TYPER_LINES.make(a->s->num_irq / 32 - 1) | GICD_TYPER_CPUS.make(a->s->num_cpu - 1));
}

uint32_t gicd_typer_security_read(GicDistAccess* a, hwaddr, uint32_t) {
    return a->s->has_security_extensions ? GICD_TYPER_SECURITY_EXTN : 0;
}

constexpr RegisterRow<GicDistAccess> gicd_id_rows[] = {
    {.offset = 0x0, .name = "GICD_CTLR", .post_read = gicd_ctlr_read},
    {.offset = 0x1, .name = "GICD_CTLR", .count = 3},
    {.offset = 0x4, .name = "GICD_TYPER", .post_read = gicd_typer_read},
    {.offset = 0x5, .name = "GICD_TYPER", .post_read = gicd_typer_security_read},
    {.offset = 0x6, .name = "GICD_TYPER", .count = 2},
    {.offset = 0x8, .name = "GICD_IIDR", .reset = 0x3b},
    {.offset = 0x9, .name = "GICD_IIDR", .reset = 0x04},
    {.offset = 0xa, .name = "GICD_IIDR", .count = 2},
};
static_assert(register_rows_cover(gicd_id_rows, 0xc, 1));

constexpr RegisterMap<GicDistAccess> gicd_id_map{.rows = gicd_id_rows, .step = 1};

uint32_t gic_dist_readb(GICState* s, hwaddr offset, MemTxAttrs attrs, bool* bad) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const bool ns = gic_dist_ns_access(s, attrs);
    *bad = false;
    if (offset < 0x80) {
        if (offset < 0xc) {
            GicDistAccess a{.s = s, .ns = ns};
            return register_map_read(gicd_id_map, &a, offset, 1);
        }
    } else if (offset < 0x100) {
        const int irq = gic_range_irq(s, offset, 0x80, 8);
        if (irq >= 0) {
            if (ns || !gic_has_groups(s)) {
                return 0;
            }
            uint32_t value = 0;
            for (int i = 0; i < 8; i++) {
                value |= uint32_t(gic_test_group(s, irq + i, cpu)) << i;
            }
            return value;
        }
    } else if (offset < 0x400 && !(offset >= 0x380 && s->revision != 2)) {
        // The set and clear halves of each pair read alike.
        const hwaddr base = offset < 0x200 ? 0x100 : offset < 0x300 ? 0x200 : 0x300;
        const int irq = gic_range_irq(s, offset & ~hwaddr{0x80}, base, 8);
        if (irq >= 0) {
            uint32_t value = 0;
            for (int i = 0; i < 8; i++) {
                const int n = irq + i;
                if (gic_ns_filtered(s, n, cpu, attrs)) {
                    continue;
                }
                const uint8_t cm = gic_cm(n, cpu);
                bool bit;
                if (base == 0x100) {
                    bit = s->irq_state[n].enabled & m;
                } else if (base == 0x200) {
                    bit = gic_test_pending(s, n, n < GIC_INTERNAL ? m : 0xff);
                } else {
                    bit = s->irq_state[n].active & cm;
                }
                value |= uint32_t(bit) << i;
            }
            return value;
        }
    } else if (offset >= 0x400 && offset < 0x800) {
        const int irq = gic_range_irq(s, offset, 0x400, 1);
        if (irq >= 0) {
            return gic_dist_get_priority(s, cpu, irq, attrs);
        }
    } else if (offset >= 0x800 && offset < 0xc00) {
        if (s->num_cpu == 1 && s->revision != 0) {
            // A uniprocessor implementation has the target registers read as zero.
            return 0;
        }
        const int irq = gic_range_irq(s, offset, 0x800, 1);
        if (irq >= 0) {
            if (irq < 29 && s->revision == 0) {
                return 0;
            }
            return irq < GIC_INTERNAL ? m : s->irq_target[irq];
        }
    } else if (offset >= 0xc00 && offset < 0xf00) {
        const int irq = gic_range_irq(s, offset, 0xc00, 4);
        if (irq >= 0) {
            uint32_t value = 0;
            for (int i = 0; i < 4 && irq + i < int(s->num_irq); i++) {
                const int n = irq + i;
                if (gic_ns_filtered(s, n, cpu, attrs)) {
                    continue;
                }
                value |= uint32_t(s->irq_state[n].model) << (2 * i);
                value |= uint32_t(s->irq_state[n].edge_trigger) << (2 * i + 1);
            }
            return value;
        }
    } else if (offset >= 0xf10 && offset < 0xf30 && s->revision != 0) {
        const int irq = int(offset - 0xf10) & 0xf;
        if (ns && !gic_test_group(s, irq, cpu)) {
            return 0;
        }
        return s->sgi_pending[irq][cpu];
    } else if (offset >= 0xfd0) {
        if (offset % 4) {
            return 0;
        }
        if (s->revision > 2) {
            return 0;
        }
        return gic_id_table[s->revision][(offset - 0xfd0) / 4];
    }
    log_guest_error("gic_dist_readb: Bad offset %x\n", unsigned(offset));
    *bad = true;
    return 0;
}

MemTxResult gic_dist_read(GICState* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    if (size != 1 && size != 2 && size != 4) {
        return MEMTX_DECODE_ERROR;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        bool bad;
        value |= gic_dist_readb(s, offset + i, attrs, &bad) << (8 * i);
    }
    trace_gic_dist_read(unsigned(offset), size, value);
    *data = value;
    return MEMTX_OK;
}

/// Applies a byte write; false for a bad offset.
bool gic_dist_writeb(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const bool ns = gic_dist_ns_access(s, attrs);
    if (offset < 0x80) {
        if (offset == 0) {
            if (s->has_security_extensions) {
                s->ctlr = attrs.secure ? value & 3 : (s->ctlr & ~2u) | ((value & 1) << 1);
            } else {
                s->ctlr = value & (s->revision == 2 ? 3 : 1);
            }
        } else if (offset > 3) {
            return false;
        }
    } else if (offset < 0x100) {
        const int irq = gic_range_irq(s, offset, 0x80, 8);
        if (irq < 0) {
            return false;
        }
        if (!ns && gic_has_groups(s)) {
            for (int i = 0; i < 8; i++) {
                const int n = irq + i;
                const uint8_t cm = gic_cm(n, cpu);
                if (value & (1 << i)) {
                    s->irq_state[n].group |= cm;
                } else {
                    s->irq_state[n].group &= uint8_t(~cm);
                }
            }
        }
    } else if (offset < 0x180) {
        const int irq = gic_range_irq(s, offset, 0x100, 8);
        if (irq < 0) {
            return false;
        }
        if (irq < GIC_NR_SGIS) {
            value = 0xff;
        }
        for (int i = 0; i < 8; i++) {
            const int n = irq + i;
            if (!(value & (1 << i)) || gic_ns_filtered(s, n, cpu, attrs)) {
                continue;
            }
            GICIrqState& st = s->irq_state[n];
            const uint8_t cm = gic_cm(n, cpu);
            const uint8_t mask = n < GIC_INTERNAL ? m : s->irq_target[n];
            if (!(st.enabled & cm)) {
                trace_gic_enable_irq(n);
            }
            st.enabled |= cm;
            // A level-sensitive interrupt whose line is high is pending when it is enabled.
            if (!st.edge_trigger && (st.level & mask)) {
                st.pending |= mask;
            }
        }
    } else if (offset < 0x200) {
        const int irq = gic_range_irq(s, offset, 0x180, 8);
        if (irq < 0) {
            return false;
        }
        if (irq >= GIC_NR_SGIS) {
            for (int i = 0; i < 8; i++) {
                const int n = irq + i;
                if (!(value & (1 << i)) || gic_ns_filtered(s, n, cpu, attrs)) {
                    continue;
                }
                const uint8_t cm = gic_cm(n, cpu);
                if (s->irq_state[n].enabled & cm) {
                    trace_gic_disable_irq(n);
                }
                s->irq_state[n].enabled &= uint8_t(~cm);
            }
        }
    } else if (offset < 0x300) {
        const bool set = offset < 0x280;
        const int irq = gic_range_irq(s, offset, set ? 0x200 : 0x280, 8);
        if (irq < 0) {
            return false;
        }
        if (irq >= GIC_NR_SGIS) {
            for (int i = 0; i < 8; i++) {
                const int n = irq + i;
                if (!(value & (1 << i)) || gic_ns_filtered(s, n, cpu, attrs)) {
                    continue;
                }
                // A private peripheral interrupt is the accessing CPU's own.
                const uint8_t mask = n < GIC_INTERNAL ? m : set ? s->irq_target[n] : uint8_t(0xff);
                if (set) {
                    s->irq_state[n].pending |= mask;
                } else {
                    s->irq_state[n].pending &= uint8_t(~mask);
                }
            }
        }
    } else if (offset < 0x400) {
        if (s->revision != 2) {
            return false;
        }
        const bool set = offset < 0x380;
        const int irq = gic_range_irq(s, offset, set ? 0x300 : 0x380, 8);
        if (irq < 0) {
            return false;
        }
        for (int i = 0; i < 8; i++) {
            const int n = irq + i;
            if (!(value & (1 << i)) || gic_ns_filtered(s, n, cpu, attrs)) {
                continue;
            }
            const uint8_t cm = gic_cm(n, cpu);
            if (set) {
                s->irq_state[n].active |= cm;
            } else {
                s->irq_state[n].active &= uint8_t(~cm);
            }
        }
    } else if (offset < 0x800) {
        const int irq = gic_range_irq(s, offset, 0x400, 1);
        if (irq < 0) {
            return false;
        }
        gic_write_priority(s, cpu, irq, uint8_t(value), attrs);
    } else if (offset < 0xc00) {
        if (!(s->num_cpu == 1 && s->revision != 0)) {
            const int irq = gic_range_irq(s, offset, 0x800, 1);
            if (irq < 0) {
                return false;
            }
            if (irq < 29 && s->revision == 0) {
                value = 0;
            } else if (irq < GIC_INTERNAL) {
                value = 0xff;
            } else {
                // The bits of CPU interfaces that are not there read as zero and ignore writes.
                value &= (1u << s->num_cpu) - 1;
            }
            s->irq_target[irq] = uint8_t(value);
        }
    } else if (offset < 0xf00) {
        const int irq = gic_range_irq(s, offset, 0xc00, 4);
        if (irq < 0) {
            return false;
        }
        if (irq < GIC_NR_SGIS) {
            value |= 0xaa;
        }
        for (int i = 0; i < 4 && irq + i < int(s->num_irq); i++) {
            const int n = irq + i;
            if (gic_ns_filtered(s, n, cpu, attrs)) {
                continue;
            }
            if (s->revision == 0) {
                s->irq_state[n].model = (value >> (2 * i)) & 1;
            }
            s->irq_state[n].edge_trigger = (value >> (2 * i + 1)) & 1;
        }
    } else if (offset >= 0xf10 && offset < 0xf30 && s->revision != 0) {
        const int irq = int(offset - 0xf10) & 0xf;
        if (!(ns && !gic_test_group(s, irq, cpu))) {
            uint8_t& sources = s->sgi_pending[irq][cpu];
            if (offset < 0xf20) {
                sources &= uint8_t(~value);
                if (!sources) {
                    s->irq_state[irq].pending &= uint8_t(~m);
                }
            } else if (value & 0xff) {
                // An SGI is pending only with a CPU that sent it.
                s->irq_state[irq].pending |= m;
                sources |= uint8_t(value);
            }
        }
    } else {
        return false;
    }
    gic_update_outputs(s);
    return true;
}

void gic_dist_writeb_logged(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    if (!gic_dist_writeb(s, offset, value & 0xff, attrs)) {
        log_guest_error("gic_dist_writeb: Bad offset %x\n", unsigned(offset));
    }
}

void gic_dist_writew(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    gic_dist_writeb_logged(s, offset, value & 0xff, attrs);
    gic_dist_writeb_logged(s, offset + 1, (value >> 8) & 0xff, attrs);
}

void gic_dist_write_sgir(GICState* s, uint32_t value) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const int irq = int(value & 0xf);
    uint8_t targets;
    switch ((value >> 24) & 3) {
    case 0: targets = uint8_t(value >> 16); break;
    case 1: targets = uint8_t(0xff ^ m); break;
    case 2: targets = m; break;
    default: targets = 0xff; break;
    }
    s->irq_state[irq].pending |= targets;
    for (int t = 0; t < ARM_GIC_MAX_CPUS; t++) {
        if (targets & (1 << t)) {
            s->sgi_pending[irq][t] |= m;
        }
    }
    gic_update_outputs(s);
}

MemTxResult gic_dist_write(GICState* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    const uint32_t value = uint32_t(data);
    trace_gic_dist_write(unsigned(offset), size, value);
    switch (size) {
    case 1: gic_dist_writeb_logged(s, offset, value, attrs); return MEMTX_OK;
    case 2: gic_dist_writew(s, offset, value, attrs); return MEMTX_OK;
    case 4:
        if (offset == 0xf00) {
            gic_dist_write_sgir(s, value);
        } else {
            gic_dist_writew(s, offset, value & 0xffff, attrs);
            gic_dist_writew(s, offset + 2, value >> 16, attrs);
        }
        return MEMTX_OK;
    default: return MEMTX_DECODE_ERROR;
    }
}

// The CPU interface.

uint32_t gic_get_cpu_control(const GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t ctlr = s->cpu_ctlr[cpu];
    return gic_cpu_ns_access(s, cpu, attrs) ? (ctlr >> 1) & 0x201 : ctlr;
}

void gic_write_cpu_control(GICState* s, int cpu, uint32_t value, MemTxAttrs attrs) {
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        uint32_t mask = GICC_CTLR_EN_GRP1;
        uint32_t bits = (value & 1) << 1;
        if (s->revision == 2) {
            mask |= GICC_CTLR_EOIMODE_NS;
            bits |= (value & (1 << 9)) << 1;
        }
        s->cpu_ctlr[cpu] = (s->cpu_ctlr[cpu] & ~mask) | bits;
        return;
    }
    uint32_t mask;
    if (gic_is_vcpu(cpu) || s->revision == 2) {
        mask = s->has_security_extensions ? 0x61f : 0x21f;
    } else {
        mask = s->has_security_extensions ? 0x1f : 0x1;
    }
    s->cpu_ctlr[cpu] = value & mask;
}

uint32_t gic_get_priority_mask(const GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t pmr = s->priority_mask[cpu];
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        return (pmr & 0x80) ? (pmr << 1) & 0xff : 0;
    }
    return pmr;
}

void gic_write_priority_mask(GICState* s, int cpu, uint8_t value, MemTxAttrs attrs) {
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        if (!(s->priority_mask[cpu] & 0x80)) {
            return;
        }
        value = uint8_t(0x80 | (value >> 1));
    }
    s->priority_mask[cpu] = uint16_t(value & (0xffu << (8 - s->num_priority_bits)));
}

uint32_t gic_get_running_priority(const GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t rpr = s->running_priority[cpu];
    if ((s->revision != 0 || gic_is_vcpu(cpu)) && rpr > 0xff) {
        return 0xff;
    }
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        return (rpr & 0x80) ? (rpr << 1) & 0xff : 0;
    }
    return rpr & 0xff;
}

/// The physical interface's GICC_APRn, or null for a register that reads 0 and stores nothing.
uint32_t* gic_apr_slot(GICState* s, int cpu, int n, MemTxAttrs attrs) {
    if (s->revision != 2) {
        return nullptr;
    }
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        // The upper half of the non-secure levels.
        return n < 2 ? &s->nsapr[n + 2][cpu] : nullptr;
    }
    return &s->apr[n][cpu];
}

// A CPU interface's registers, banked by the CPU (a virtual CPU's too) and by the security of the access: each
// access is a `GicCpuAccess`, which the map's rows take as their state. A write that changes nothing of the
// interrupt state clears `update`; a register that a configuration lacks reports itself `bad`.
struct GicCpuAccess {
    GICState* s;
    int cpu;
    MemTxAttrs attrs;
    bool ns;
    bool vcpu;
    bool update = true;
    bool bad = false;
};

constexpr BitField GICC_BPR_POINT{0, 3};
constexpr BitField GICC_EOIR_ID{0, 10};
constexpr uint32_t GICC_VPMR_KEPT = 0xf8;
constexpr unsigned GICC_APR_REVISION = 2;

uint32_t gicc_ctlr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_get_cpu_control(a->s, a->cpu, a->attrs); }

void gicc_ctlr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    gic_write_cpu_control(a->s, a->cpu, value, a->attrs);
}

uint32_t gicc_pmr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_get_priority_mask(a->s, a->cpu, a->attrs); }

void gicc_pmr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    if (a->vcpu) {
        a->s->priority_mask[a->cpu] = uint16_t(value & GICC_VPMR_KEPT);
    } else {
        gic_write_priority_mask(a->s, a->cpu, uint8_t(value), a->attrs);
    }
}

// A non-secure access sees the aliased binary point, one more than the secure one while CBPR shares it.
uint32_t gicc_bpr_read(GicCpuAccess* a, hwaddr, uint32_t) {
    GICState* s = a->s;
    if (a->ns) {
        return (s->cpu_ctlr[a->cpu] & GICC_CTLR_CBPR) ? std::min(s->bpr[a->cpu] + 1, 7) : s->abpr[a->cpu];
    }
    return s->bpr[a->cpu];
}

void gicc_bpr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    GICState* s = a->s;
    const unsigned point = unsigned(GICC_BPR_POINT.get(value));
    if (a->vcpu) {
        s->bpr[a->cpu] = uint8_t(std::max(point, 2u));
    } else if (a->ns) {
        if (s->cpu_ctlr[a->cpu] & GICC_CTLR_CBPR) {
            a->update = false;
        } else {
            s->abpr[a->cpu] = uint8_t(std::max(point, 1u));
        }
    } else {
        s->bpr[a->cpu] = uint8_t(point);
    }
}

uint32_t gicc_iar_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_acknowledge_irq(a->s, a->cpu, a->attrs); }

// The end of interrupt runs its own update.
void gicc_eoir_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    a->update = false;
    gic_complete_irq(a->s, a->cpu, int(GICC_EOIR_ID.get(value)), a->attrs);
}

uint32_t gicc_rpr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_get_running_priority(a->s, a->cpu, a->attrs); }

uint32_t gicc_hppir_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_visible_pending_irq(a->s, a->cpu, a->attrs); }

bool gicc_abpr_banked(const GicCpuAccess* a) { return a->vcpu || (gic_has_groups(a->s) && !a->ns); }

uint32_t gicc_abpr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gicc_abpr_banked(a) ? a->s->abpr[a->cpu] : 0; }

void gicc_abpr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    if (gicc_abpr_banked(a)) {
        a->s->abpr[a->cpu] = uint8_t(std::max(unsigned(GICC_BPR_POINT.get(value)), 1u));
    } else {
        a->update = false;
    }
}

int gicc_apr_index(hwaddr offset, hwaddr first) { return int(offset - first) / 4; }

uint32_t gicc_apr_read(GicCpuAccess* a, hwaddr offset, uint32_t) {
    const int n = gicc_apr_index(offset, 0xd0);
    if (a->vcpu) {
        return n == 0 ? a->s->h_apr[gic_get_vcpu_real_id(a->cpu)] : 0;
    }
    const uint32_t* slot = gic_apr_slot(a->s, a->cpu, n, a->attrs);
    return slot ? *slot : 0;
}

void gicc_apr_write(GicCpuAccess* a, hwaddr offset, uint32_t, uint32_t value) {
    GICState* s = a->s;
    const int n = gicc_apr_index(offset, 0xd0);
    if (a->vcpu) {
        if (n != 0) {
            a->update = false;
            return;
        }
        s->h_apr[gic_get_vcpu_real_id(a->cpu)] = value;
        s->running_priority[a->cpu] = uint16_t(gic_virt_running_priority(s, a->cpu));
        return;
    }
    if (s->revision != GICC_APR_REVISION) {
        a->update = false;
        return;
    }
    if (uint32_t* slot = gic_apr_slot(s, a->cpu, n, a->attrs)) {
        *slot = value;
    }
    s->running_priority[a->cpu] = uint16_t(gic_running_priority_from_apr(s, a->cpu));
}

bool gicc_nsapr_banked(const GicCpuAccess* a) { return !a->vcpu && a->s->revision == GICC_APR_REVISION && !a->ns; }

uint32_t gicc_nsapr_read(GicCpuAccess* a, hwaddr offset, uint32_t) {
    return gicc_nsapr_banked(a) ? a->s->nsapr[gicc_apr_index(offset, 0xe0)][a->cpu] : 0;
}

void gicc_nsapr_write(GicCpuAccess* a, hwaddr offset, uint32_t, uint32_t value) {
    if (!gicc_nsapr_banked(a)) {
        a->update = false;
        return;
    }
    a->s->nsapr[gicc_apr_index(offset, 0xe0)][a->cpu] = value;
    a->s->running_priority[a->cpu] = uint16_t(gic_running_priority_from_apr(a->s, a->cpu));
}

uint32_t gicc_iidr_read(GicCpuAccess* a, hwaddr, uint32_t) {
    const unsigned revision = a->vcpu ? 2 : a->s->revision;
    return a->vcpu || a->s->revision != 0 ? (revision << 16) | GIC_IIDR_IMPLEMENTER : 0;
}

// Only the second revision and the virtual interface have the deactivation register.
void gicc_dir_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    if (a->s->revision != GICC_APR_REVISION && !a->vcpu) {
        a->bad = true;
        return;
    }
    a->update = false;
    gic_deactivate_irq(a->s, a->cpu, int(GICC_EOIR_ID.get(value)), a->attrs);
}

constexpr RegisterRow<GicCpuAccess> gicc_rows[] = {
    {.offset = 0x00, .name = "GICC_CTLR", .post_write = gicc_ctlr_write, .post_read = gicc_ctlr_read},
    {.offset = 0x04, .name = "GICC_PMR", .post_write = gicc_pmr_write, .post_read = gicc_pmr_read},
    {.offset = 0x08, .name = "GICC_BPR", .post_write = gicc_bpr_write, .post_read = gicc_bpr_read},
    {.offset = 0x0c, .name = "GICC_IAR", .no_write = true, .post_read = gicc_iar_read},
    {.offset = 0x10, .name = "GICC_EOIR", .no_read = true, .post_write = gicc_eoir_write},
    {.offset = 0x14, .name = "GICC_RPR", .no_write = true, .post_read = gicc_rpr_read},
    {.offset = 0x18, .name = "GICC_HPPIR", .no_write = true, .post_read = gicc_hppir_read},
    {.offset = 0x1c, .name = "GICC_ABPR", .post_write = gicc_abpr_write, .post_read = gicc_abpr_read},
    {.offset = 0xd0, .name = "GICC_APR", .count = 4, .post_write = gicc_apr_write, .post_read = gicc_apr_read},
    {.offset = 0xe0, .name = "GICC_NSAPR", .count = 4, .post_write = gicc_nsapr_write, .post_read = gicc_nsapr_read},
    {.offset = 0xfc, .name = "GICC_IIDR", .no_write = true, .post_read = gicc_iidr_read},
    {.offset = 0x1000, .name = "GICC_DIR", .no_read = true, .post_write = gicc_dir_write},
};
static_assert(register_rows_valid(gicc_rows));

void gicc_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("gic_cpu_write: Bad offset %x\n", unsigned(offset));
    } else {
        log_guest_error("gic_cpu_read: Bad offset %x\n", unsigned(offset));
    }
}

constexpr RegisterMap<GicCpuAccess> gicc_map{.rows = gicc_rows, .log_bad_offset = gicc_log_bad_offset};

MemTxResult gic_do_cpu_read(GICState* s, int cpu, hwaddr offset, uint64_t* data, MemTxAttrs attrs) {
    GicCpuAccess a{
        .s = s, .cpu = cpu, .attrs = attrs, .ns = gic_cpu_ns_access(s, cpu, attrs), .vcpu = gic_is_vcpu(cpu)};
    const uint32_t value = register_map_read(gicc_map, &a, offset, 4);
    trace_gic_cpu_read(gic_kind(cpu), gic_get_vcpu_real_id(cpu), unsigned(offset), value);
    *data = value;
    return MEMTX_OK;
}

MemTxResult gic_do_cpu_write(GICState* s, int cpu, hwaddr offset, uint64_t data, MemTxAttrs attrs) {
    const uint32_t value = uint32_t(data);
    trace_gic_cpu_write(gic_kind(cpu), gic_get_vcpu_real_id(cpu), unsigned(offset), value);
    GicCpuAccess a{
        .s = s, .cpu = cpu, .attrs = attrs, .ns = gic_cpu_ns_access(s, cpu, attrs), .vcpu = gic_is_vcpu(cpu)};
    unsigned index = 0;
    const RegisterRow<GicCpuAccess>* row = register_map_find(gicc_map, offset, &index);
    register_map_write(gicc_map, &a, offset, value, 4);
    if (a.bad) {
        gicc_log_bad_offset(nullptr, offset, true);
        return MEMTX_OK;
    }
    if (row && !row->no_write && a.update) {
        gic_update(s, cpu);
    }
    return MEMTX_OK;
}

// The virtual interface control, for the CPU it belongs to.
struct GicHypAccess {
    GICState* s;
    int cpu;
    bool update = true;
};

constexpr uint32_t GICH_HCR_KEPT = 0xf80000ff;
constexpr uint32_t GICH_VTR_FIXED = 0x90000000;
constexpr BitField GICH_VTR_LIST_REGS{0, 6};
constexpr BitField GICH_VMCR_CTLR{0, 10};
constexpr BitField GICH_VMCR_ABPR{18, 3};
constexpr BitField GICH_VMCR_BPR{21, 3};
constexpr BitField GICH_VMCR_PMR{27, 5};
constexpr uint32_t GICH_VMCR_CTLR_SECURE = 0x61f;
constexpr uint32_t GICH_VMCR_CTLR_PLAIN = 0x21f;
constexpr uint32_t GICH_LR_KEPT = 0xff8fffff;

int gich_vcpu(const GicHypAccess* a) { return ARM_GIC_MAX_CPUS + a->cpu; }

uint32_t gich_hcr_read(GicHypAccess* a, hwaddr, uint32_t) { return a->s->h_hcr[a->cpu]; }

void gich_hcr_write(GicHypAccess* a, hwaddr, uint32_t, uint32_t value) { a->s->h_hcr[a->cpu] = value & GICH_HCR_KEPT; }

uint32_t gich_vtr_read(GicHypAccess* a, hwaddr, uint32_t) {
    return GICH_VTR_FIXED | uint32_t(GICH_VTR_LIST_REGS.make(a->s->num_list_regs - 1));
}

// The virtual CPU interface's control, priority mask and binary points in one word.
uint32_t gich_vmcr_read(GicHypAccess* a, hwaddr, uint32_t) {
    const GICState* s = a->s;
    const int v = gich_vcpu(a);
    return uint32_t(GICH_VMCR_CTLR.make(s->cpu_ctlr[v]) | GICH_VMCR_ABPR.make(s->abpr[v]) |
                    GICH_VMCR_BPR.make(s->bpr[v])) |
           (uint32_t(s->priority_mask[v] >> 3) << GICH_VMCR_PMR.shift);
}

void gich_vmcr_write(GicHypAccess* a, hwaddr, uint32_t, uint32_t value) {
    GICState* s = a->s;
    const int v = gich_vcpu(a);
    s->cpu_ctlr[v] = uint32_t(GICH_VMCR_CTLR.get(value)) &
                     (s->has_security_extensions ? GICH_VMCR_CTLR_SECURE : GICH_VMCR_CTLR_PLAIN);
    s->abpr[v] = uint8_t(std::max(unsigned(GICH_VMCR_ABPR.get(value)), 3u));
    s->bpr[v] = uint8_t(std::max(unsigned(GICH_VMCR_BPR.get(value)), 2u));
    s->priority_mask[v] = uint16_t(((value >> GICH_VMCR_PMR.shift) << 3) & GICC_VPMR_KEPT);
}

uint32_t gich_misr_read(GicHypAccess* a, hwaddr, uint32_t) { return a->s->h_misr[a->cpu]; }

// The end-of-interrupt and empty list register status words, 32 list registers each.
uint32_t gich_lr_status_read(GicHypAccess* a, hwaddr offset, uint32_t) {
    const GICState* s = a->s;
    const bool eisr = offset < 0x30;
    const uint32_t first = (offset & 4) ? 32 : 0;
    uint32_t bits = 0;
    for (uint32_t k = 0; k < 32 && first + k < s->num_list_regs; k++) {
        const uint32_t entry = s->h_lr[first + k][a->cpu];
        if (GICH_LR_STATE(entry) != GICH_LR_STATE_INVALID) {
            continue;
        }
        const bool eoi = GICH_LR_EOI(entry) && !GICH_LR_HW(entry);
        bits |= uint32_t(eisr == eoi) << k;
    }
    return bits;
}

uint32_t gich_apr_read(GicHypAccess* a, hwaddr, uint32_t) { return a->s->h_apr[a->cpu]; }

void gich_apr_write(GicHypAccess* a, hwaddr, uint32_t, uint32_t value) {
    a->s->h_apr[a->cpu] = value;
    a->s->running_priority[gich_vcpu(a)] = uint16_t(gic_virt_running_priority(a->s, gich_vcpu(a)));
}

uint32_t gich_lr_index(hwaddr offset) { return uint32_t(offset - 0x100) / 4; }

uint32_t gich_lr_read(GicHypAccess* a, hwaddr offset, uint32_t) {
    const uint32_t n = gich_lr_index(offset);
    return n < a->s->num_list_regs ? a->s->h_lr[n][a->cpu] : 0;
}

void gich_lr_write(GicHypAccess* a, hwaddr offset, uint32_t, uint32_t value) {
    const uint32_t n = gich_lr_index(offset);
    if (n >= a->s->num_list_regs) {
        a->update = false;
        return;
    }
    a->s->h_lr[n][a->cpu] = value & GICH_LR_KEPT;
    trace_gic_lr_entry(a->cpu, int(n), a->s->h_lr[n][a->cpu]);
}

constexpr RegisterRow<GicHypAccess> gich_rows[] = {
    {.offset = 0x00, .name = "GICH_HCR", .post_write = gich_hcr_write, .post_read = gich_hcr_read},
    {.offset = 0x04, .name = "GICH_VTR", .no_write = true, .post_read = gich_vtr_read},
    {.offset = 0x08, .name = "GICH_VMCR", .post_write = gich_vmcr_write, .post_read = gich_vmcr_read},
    {.offset = 0x10, .name = "GICH_MISR", .no_write = true, .post_read = gich_misr_read},
    {.offset = 0x20, .name = "GICH_EISR", .count = 2, .no_write = true, .post_read = gich_lr_status_read},
    {.offset = 0x30, .name = "GICH_ELRSR", .count = 2, .no_write = true, .post_read = gich_lr_status_read},
    {.offset = 0xf0, .name = "GICH_APR", .post_write = gich_apr_write, .post_read = gich_apr_read},
    {.offset = 0x100, .name = "GICH_LR", .count = 64, .post_write = gich_lr_write, .post_read = gich_lr_read},
};
static_assert(register_rows_valid(gich_rows));

void gich_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("gic_hyp_write: Bad offset %lx\n", static_cast<unsigned long>(offset));
    } else {
        log_guest_error("gic_hyp_read: Bad offset %lx\n", static_cast<unsigned long>(offset));
    }
}

constexpr RegisterMap<GicHypAccess> gich_map{.rows = gich_rows, .log_bad_offset = gich_log_bad_offset};

MemTxResult gic_do_hyp_read(GICState* s, int cpu, hwaddr offset, uint64_t* data) {
    GicHypAccess a{.s = s, .cpu = cpu};
    unsigned index = 0;
    const RegisterRow<GicHypAccess>* row = register_map_find(gich_map, offset, &index);
    const uint32_t value = register_map_read(gich_map, &a, offset, 4);
    *data = value;
    if (row && !row->no_read) {
        trace_gic_hyp_read(unsigned(offset), value);
    }
    return MEMTX_OK;
}

MemTxResult gic_do_hyp_write(GICState* s, int cpu, hwaddr offset, uint64_t data) {
    const uint32_t value = uint32_t(data);
    trace_gic_hyp_write(unsigned(offset), value);
    GicHypAccess a{.s = s, .cpu = cpu};
    unsigned index = 0;
    const RegisterRow<GicHypAccess>* row = register_map_find(gich_map, offset, &index);
    register_map_write(gich_map, &a, offset, value, 4);
    if (row && !row->no_write && a.update) {
        gic_update_virt_outputs(s);
        gic_update_maintenance(s);
    }
    return MEMTX_OK;
}

// Region operations.

MemTxResult gic_thiscpu_read(GICState* s, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_read(s, gic_get_current_cpu(s), offset, data, attrs);
}

MemTxResult gic_thiscpu_write(GICState* s, hwaddr offset, uint64_t data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_write(s, gic_get_current_cpu(s), offset, data, attrs);
}

/// The GIC and the CPU of a per-CPU region's cell.
GICState* gic_of_cell(GICState** cell, int* cpu) {
    GICState* s = *cell;
    *cpu = int(cell - s->cpu_iface_ref.data());
    return s;
}

MemTxResult gic_do_cpu_read_cell(GICState** cell, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs attrs) {
    int cpu;
    GICState* s = gic_of_cell(cell, &cpu);
    return gic_do_cpu_read(s, cpu, offset, data, attrs);
}

MemTxResult gic_do_cpu_write_cell(GICState** cell, hwaddr offset, uint64_t data, unsigned, MemTxAttrs attrs) {
    int cpu;
    GICState* s = gic_of_cell(cell, &cpu);
    return gic_do_cpu_write(s, cpu, offset, data, attrs);
}

MemTxResult gic_thisvcpu_read(GICState* s, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_read(s, ARM_GIC_MAX_CPUS + gic_get_current_cpu(s), offset, data, attrs);
}

MemTxResult gic_thisvcpu_write(GICState* s, hwaddr offset, uint64_t data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_write(s, ARM_GIC_MAX_CPUS + gic_get_current_cpu(s), offset, data, attrs);
}

MemTxResult gic_thiscpu_hyp_read(GICState* s, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs) {
    return gic_do_hyp_read(s, gic_get_current_cpu(s), offset, data);
}

MemTxResult gic_thiscpu_hyp_write(GICState* s, hwaddr offset, uint64_t data, unsigned, MemTxAttrs) {
    return gic_do_hyp_write(s, gic_get_current_cpu(s), offset, data);
}

MemTxResult gic_do_hyp_read_cell(GICState** cell, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs) {
    int cpu;
    GICState* s = gic_of_cell(cell, &cpu);
    return gic_do_hyp_read(s, cpu, offset, data);
}

MemTxResult gic_do_hyp_write_cell(GICState** cell, hwaddr offset, uint64_t data, unsigned, MemTxAttrs) {
    int cpu;
    GICState* s = gic_of_cell(cell, &cpu);
    return gic_do_hyp_write(s, cpu, offset, data);
}

constexpr MemoryRegionOps gic_ops[] = {
    {.read_with_attrs = hook<gic_dist_read>, .write_with_attrs = hook<gic_dist_write>},
    {.read_with_attrs = hook<gic_thiscpu_read>, .write_with_attrs = hook<gic_thiscpu_write>},
};

constexpr MemoryRegionOps gic_cpu_ops{
    .read_with_attrs = hook<gic_do_cpu_read_cell>,
    .write_with_attrs = hook<gic_do_cpu_write_cell>,
};

constexpr MemoryRegionOps gic_virt_ops[] = {
    {.read_with_attrs = hook<gic_thiscpu_hyp_read>, .write_with_attrs = hook<gic_thiscpu_hyp_write>},
    {.read_with_attrs = hook<gic_thisvcpu_read>, .write_with_attrs = hook<gic_thisvcpu_write>},
};

constexpr MemoryRegionOps gic_viface_ops{
    .read_with_attrs = hook<gic_do_hyp_read_cell>,
    .write_with_attrs = hook<gic_do_hyp_write_cell>,
};

// The type.

void arm_gic_realize(GICState* s, Error** errp) {
    LocalError err;
    ARM_GIC_GET_CLASS(s)->parent_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    const uint32_t min_bits = s->has_virtualization_extensions ? 5 : 4;
    if (s->num_priority_bits > 8 || s->num_priority_bits < min_bits) {
        error_set_msg(errp, "num-priority-bits cannot be greater than %d or less than %d", 8, int(min_bits));
        return;
    }
    gic_common_init_irqs_and_mmio(s, hook<gic_set_irq>, gic_ops, gic_virt_ops);
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        s->cpu_iface_ref[i] = s;
        memory_region_init_with_ops(&s->cpuiomem[i + 1], s, &gic_cpu_ops, &s->cpu_iface_ref[i], "gic_cpu", 0x100);
        sysbus_init_mmio(s, &s->cpuiomem[i + 1]);
    }
    if (s->has_virtualization_extensions) {
        for (uint32_t i = 0; i < s->num_cpu; i++) {
            memory_region_init_with_ops(&s->vifaceiomem[i + 1], s, &gic_viface_ops, &s->cpu_iface_ref[i], "gic_viface",
                                        0x200);
            sysbus_init_mmio(s, &s->vifaceiomem[i + 1]);
        }
    }
}

void arm_gic_class_init(ObjectClass* klass) {
    ARMGICClass* agc = static_cast<ARMGICClass*>(klass);
    device_class_set_parent_realize(agc, hook<arm_gic_realize>, &agc->parent_realize);
}

const TypeRegistration<GICState, ARMGICClass> arm_gic_type{{
    .name = TYPE_ARM_GIC,
    .parent = TYPE_ARM_GIC_COMMON,
    .class_init = hook<arm_gic_class_init>,
}};

}  // namespace
}  // namespace zova
