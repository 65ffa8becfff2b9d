// "arm_gic": the register behaviour of the memory-mapped interrupt controller of revisions 0 to 2: input lines,
// selection of the interrupt to signal, the distributor, the CPU interfaces and, on revision 2, the virtual
// interface control and the virtual CPU interfaces.

#include <algorithm>
#include <bit>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/intc/arm_gic.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"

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

uint32_t gic_dist_readb(GICState* s, hwaddr offset, MemTxAttrs attrs, bool* bad) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const bool ns = gic_dist_ns_access(s, attrs);
    *bad = false;
    if (offset < 0x80) {
        switch (offset) {
        case 0x0: return ns ? (s->ctlr >> 1) & 1 : s->ctlr;
        case 0x4: return (s->num_irq / 32 - 1) | ((s->num_cpu - 1) << 5);
        case 0x5: return s->has_security_extensions ? 1 << 2 : 0;
        case 0x8: return 0x3b;
        case 0x9: return 0x04;
        case 0x1:
        case 0x2:
        case 0x3:
        case 0x6:
        case 0x7:
        case 0xa:
        case 0xb: return 0;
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

bool gic_cpu_read(GICState* s, int cpu, hwaddr offset, uint32_t* value, MemTxAttrs attrs) {
    const bool ns = gic_cpu_ns_access(s, cpu, attrs);
    const bool vcpu = gic_is_vcpu(cpu);
    switch (offset) {
    case 0x00: *value = gic_get_cpu_control(s, cpu, attrs); return true;
    case 0x04: *value = gic_get_priority_mask(s, cpu, attrs); return true;
    case 0x08:
        if (ns) {
            *value = (s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) ? std::min(s->bpr[cpu] + 1, 7) : s->abpr[cpu];
        } else {
            *value = s->bpr[cpu];
        }
        return true;
    case 0x0c: *value = gic_acknowledge_irq(s, cpu, attrs); return true;
    case 0x14: *value = gic_get_running_priority(s, cpu, attrs); return true;
    case 0x18: *value = gic_visible_pending_irq(s, cpu, attrs); return true;
    case 0x1c: *value = vcpu || (gic_has_groups(s) && !ns) ? s->abpr[cpu] : 0; return true;
    case 0xfc:
        *value = vcpu || s->revision != 0 ? ((vcpu ? 2 : s->revision) << 16) | GIC_IIDR_IMPLEMENTER : 0;
        return true;
    }
    if (offset >= 0xd0 && offset <= 0xdc && offset % 4 == 0) {
        const int n = int(offset - 0xd0) / 4;
        if (vcpu) {
            *value = n == 0 ? s->h_apr[gic_get_vcpu_real_id(cpu)] : 0;
        } else {
            const uint32_t* slot = gic_apr_slot(s, cpu, n, attrs);
            *value = slot ? *slot : 0;
        }
        return true;
    }
    if (offset >= 0xe0 && offset <= 0xec && offset % 4 == 0) {
        const int n = int(offset - 0xe0) / 4;
        *value = !vcpu && s->revision == 2 && !ns ? s->nsapr[n][cpu] : 0;
        return true;
    }
    return false;
}

/// Applies a CPU-interface write: false for a bad offset. `update` is cleared for a write that is ignored.
bool gic_cpu_write(GICState* s, int cpu, hwaddr offset, uint32_t value, MemTxAttrs attrs, bool* update) {
    const bool ns = gic_cpu_ns_access(s, cpu, attrs);
    const bool vcpu = gic_is_vcpu(cpu);
    *update = true;
    switch (offset) {
    case 0x00: gic_write_cpu_control(s, cpu, value, attrs); return true;
    case 0x04:
        if (vcpu) {
            s->priority_mask[cpu] = uint16_t(value & 0xf8);
        } else {
            gic_write_priority_mask(s, cpu, uint8_t(value), attrs);
        }
        return true;
    case 0x08:
        if (vcpu) {
            s->bpr[cpu] = uint8_t(std::max(value & 7, 2u));
        } else if (ns) {
            if (s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) {
                *update = false;
            } else {
                s->abpr[cpu] = uint8_t(std::max(value & 7, 1u));
            }
        } else {
            s->bpr[cpu] = uint8_t(value & 7);
        }
        return true;
    case 0x10:
        *update = false;  // The end of interrupt runs its own update.
        gic_complete_irq(s, cpu, value & 0x3ff, attrs);
        return true;
    case 0x1c:
        if (vcpu || (gic_has_groups(s) && !ns)) {
            s->abpr[cpu] = uint8_t(std::max(value & 7, 1u));
        } else {
            *update = false;
        }
        return true;
    case 0x1000:
        if (s->revision != 2 && !vcpu) {
            return false;
        }
        *update = false;
        gic_deactivate_irq(s, cpu, value & 0x3ff, attrs);
        return true;
    }
    if (offset >= 0xd0 && offset <= 0xdc && offset % 4 == 0) {
        const int n = int(offset - 0xd0) / 4;
        if (vcpu) {
            if (n != 0) {
                *update = false;
                return true;
            }
            s->h_apr[gic_get_vcpu_real_id(cpu)] = value;
            s->running_priority[cpu] = uint16_t(gic_virt_running_priority(s, cpu));
            return true;
        }
        if (s->revision != 2) {
            *update = false;
            return true;
        }
        if (uint32_t* slot = gic_apr_slot(s, cpu, n, attrs)) {
            *slot = value;
        }
        s->running_priority[cpu] = uint16_t(gic_running_priority_from_apr(s, cpu));
        return true;
    }
    if (offset >= 0xe0 && offset <= 0xec && offset % 4 == 0) {
        const int n = int(offset - 0xe0) / 4;
        if (vcpu || s->revision != 2 || ns) {
            *update = false;
            return true;
        }
        s->nsapr[n][cpu] = value;
        s->running_priority[cpu] = uint16_t(gic_running_priority_from_apr(s, cpu));
        return true;
    }
    return false;
}

MemTxResult gic_do_cpu_read(GICState* s, int cpu, hwaddr offset, uint64_t* data, MemTxAttrs attrs) {
    uint32_t value = 0;
    if (!gic_cpu_read(s, cpu, offset, &value, attrs)) {
        log_guest_error("gic_cpu_read: Bad offset %x\n", unsigned(offset));
    }
    trace_gic_cpu_read(gic_kind(cpu), gic_get_vcpu_real_id(cpu), unsigned(offset), value);
    *data = value;
    return MEMTX_OK;
}

MemTxResult gic_do_cpu_write(GICState* s, int cpu, hwaddr offset, uint64_t data, MemTxAttrs attrs) {
    const uint32_t value = uint32_t(data);
    trace_gic_cpu_write(gic_kind(cpu), gic_get_vcpu_real_id(cpu), unsigned(offset), value);
    bool update;
    if (!gic_cpu_write(s, cpu, offset, value, attrs, &update)) {
        log_guest_error("gic_cpu_write: Bad offset %x\n", unsigned(offset));
        return MEMTX_OK;
    }
    if (update) {
        gic_update(s, cpu);
    }
    return MEMTX_OK;
}

// The virtual interface control.

bool gic_hyp_read(GICState* s, int cpu, hwaddr offset, uint32_t* value) {
    const int v = ARM_GIC_MAX_CPUS + cpu;
    switch (offset) {
    case 0x00: *value = s->h_hcr[cpu]; return true;
    case 0x04: *value = 0x90000000 | ((s->num_list_regs - 1) & 0x3f); return true;
    case 0x08:
        *value = (s->cpu_ctlr[v] & 0x3ff) | ((s->abpr[v] & 7u) << 18) | ((s->bpr[v] & 7u) << 21) |
                 (uint32_t(s->priority_mask[v] >> 3) << 27);
        return true;
    case 0x10: *value = s->h_misr[cpu]; return true;
    case 0x20:
    case 0x24:
    case 0x30:
    case 0x34: {
        const bool eisr = offset < 0x30;
        const uint32_t first = (offset & 4) ? 32 : 0;
        uint32_t bits = 0;
        for (uint32_t k = 0; k < 32 && first + k < s->num_list_regs; k++) {
            const uint32_t entry = s->h_lr[first + k][cpu];
            if (GICH_LR_STATE(entry) != GICH_LR_STATE_INVALID) {
                continue;
            }
            const bool eoi = GICH_LR_EOI(entry) && !GICH_LR_HW(entry);
            bits |= uint32_t(eisr == eoi) << k;
        }
        *value = bits;
        return true;
    }
    case 0xf0: *value = s->h_apr[cpu]; return true;
    }
    if (offset >= 0x100 && offset < 0x200 && offset % 4 == 0) {
        const uint32_t n = uint32_t(offset - 0x100) / 4;
        *value = n < s->num_list_regs ? s->h_lr[n][cpu] : 0;
        return true;
    }
    return false;
}

bool gic_hyp_write(GICState* s, int cpu, hwaddr offset, uint32_t value, bool* update) {
    const int v = ARM_GIC_MAX_CPUS + cpu;
    *update = true;
    switch (offset) {
    case 0x00: s->h_hcr[cpu] = value & 0xf80000ff; return true;
    case 0x08:
        s->cpu_ctlr[v] = (value & 0x3ff) & (s->has_security_extensions ? 0x61f : 0x21f);
        s->abpr[v] = uint8_t(std::max((value >> 18) & 7, 3u));
        s->bpr[v] = uint8_t(std::max((value >> 21) & 7, 2u));
        s->priority_mask[v] = uint16_t(((value >> 27) << 3) & 0xf8);
        return true;
    case 0xf0:
        s->h_apr[cpu] = value;
        s->running_priority[v] = uint16_t(gic_virt_running_priority(s, v));
        return true;
    }
    if (offset >= 0x100 && offset < 0x200 && offset % 4 == 0) {
        const uint32_t n = uint32_t(offset - 0x100) / 4;
        if (n >= s->num_list_regs) {
            *update = false;
            return true;
        }
        s->h_lr[n][cpu] = value & 0xff8fffff;
        trace_gic_lr_entry(cpu, int(n), s->h_lr[n][cpu]);
        return true;
    }
    return false;
}

MemTxResult gic_do_hyp_read(GICState* s, int cpu, hwaddr offset, uint64_t* data) {
    uint32_t value = 0;
    if (!gic_hyp_read(s, cpu, offset, &value)) {
        log_guest_error("gic_hyp_read: Bad offset %lx\n", static_cast<unsigned long>(offset));
        *data = 0;
        return MEMTX_OK;
    }
    trace_gic_hyp_read(unsigned(offset), value);
    *data = value;
    return MEMTX_OK;
}

MemTxResult gic_do_hyp_write(GICState* s, int cpu, hwaddr offset, uint64_t data) {
    const uint32_t value = uint32_t(data);
    trace_gic_hyp_write(unsigned(offset), value);
    bool update;
    if (!gic_hyp_write(s, cpu, offset, value, &update)) {
        log_guest_error("gic_hyp_write: Bad offset %lx\n", static_cast<unsigned long>(offset));
        return MEMTX_OK;
    }
    if (update) {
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
