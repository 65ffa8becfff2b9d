// "arm_gic": the register behaviour of the memory-mapped interrupt controller of revisions 0 to 2: input lines,
// selection of the interrupt to signal, acknowledgement, end of interrupt and deactivation, the regions and the type.
// The distributor is in arm_gic_dist.cpp; the CPU interfaces and, on revision 2, the virtual interface control and
// the virtual CPU interfaces are in arm_gic_cpuif.cpp.

#include <algorithm>
#include <bit>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gic_internal.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Turns line changes and register accesses into output levels. Selection finds the best candidate
// of each CPU interface, stores it in `current_pending` and decides which output to raise.
// Acknowledge takes that number, records its group priority in the active-priority bits and marks
// it active; end of interrupt drops a priority and, outside the split mode, deactivates too. These
// steps then run the selection again, so the outputs follow the new state. Interfaces 0 to 7 are
// physical and read `irq_state`, while 8 to 15 are the virtual ones of the same CPUs and read list
// registers. A smaller priority value is more urgent, and 0x100 means that nothing is running.
ZOVA_TRACE_EVENT(gic_set_irq, "irq %d level %d cpumask 0x%x target 0x%x");
ZOVA_TRACE_EVENT(gic_update_bestirq, "%s %d irq %d priority %d cpu priority mask %d cpu running priority %d");
ZOVA_TRACE_EVENT(gic_update_set_irq, "cpu[%d]: %s = %d");
ZOVA_TRACE_EVENT(gic_update_maintenance_irq, "cpu %d: maintenance = %d");
ZOVA_TRACE_EVENT(gic_acknowledge_irq, "%s %d acknowledged irq %d");

}  // namespace

// Predicates over the state.

bool gic_is_vcpu(int cpu) { return cpu >= ARM_GIC_MAX_CPUS; }

// Interface 10 gives CPU 2. The `h_` arrays have a column per CPU, not per interface, so a virtual
// interface number must pass through here before it indexes them.
int gic_get_vcpu_real_id(int cpu) { return cpu >= ARM_GIC_MAX_CPUS ? cpu - ARM_GIC_MAX_CPUS : cpu; }

const char* gic_kind(int cpu) { return gic_is_vcpu(cpu) ? "vcpu" : "cpu"; }

bool gic_has_groups(const GICState* s) { return s->revision == 2 || s->has_security_extensions; }

// A virtual interface never counts as a Non-secure access, so the Non-secure filters in the shared
// paths below leave it alone.
bool gic_cpu_ns_access(const GICState* s, int cpu, MemTxAttrs attrs) {
    return !gic_is_vcpu(cpu) && s->has_security_extensions && !attrs.secure;
}

bool gic_dist_ns_access(const GICState* s, MemTxAttrs attrs) { return s->has_security_extensions && !attrs.secure; }

// Internal interrupts are banked, one bit per CPU, while the state of a shared interrupt covers
// all CPUs at once: interrupt 20 on CPU 2 gives 0x04, interrupt 40 gives 0xff.
uint8_t gic_cm(int irq, int cpu) { return irq < GIC_INTERNAL ? uint8_t(1 << cpu) : 0xff; }

bool gic_test_pending(const GICState* s, int irq, uint8_t mask) {
    const GICIrqState& st = s->irq_state[irq];
    // Revision 0 goes by the latched bit alone, which is why gic_set_irq and gic_complete_irq set
    // that bit for level-sensitive interrupts on this revision.
    if (s->revision == 0) {
        return (st.pending & mask) != 0;
    }
    // A level-sensitive interrupt counts as pending while its line is high.
    return (st.pending & mask) != 0 || (!st.edge_trigger && (st.level & mask) != 0);
}

bool gic_test_group(const GICState* s, int irq, int cpu) { return (s->irq_state[irq].group >> cpu) & 1; }

// Shared interrupts have one priority for all CPUs, stored from index 0 for interrupt 32, so `cpu`
// matters only below 32.
uint8_t gic_get_priority(const GICState* s, int irq, int cpu) {
    return irq < GIC_INTERNAL ? s->priority1[irq][cpu] : s->priority2[irq - GIC_INTERNAL];
}

namespace {

void gic_clear_pending(GICState* s, int irq, int cpu) {
    GICIrqState& st = s->irq_state[irq];
    // Under 1-N handling one CPU's acknowledge takes the interrupt away from all the others too;
    // otherwise only this CPU's bit goes.
    if (st.model) {
        st.pending = 0;
    } else {
        st.pending &= uint8_t(~(1 << cpu));
    }
}

}  // namespace

/// The CPU interface of whoever makes the access. Accesses that no vCPU makes (the monitor, a debugger, DMA)
/// go to interface 0.
int gic_get_current_cpu(const GICState* s) {
    if (s->num_cpu < 2 || ztest_enabled()) {
        return 0;
    }
    const CPU* cpu = current_cpu();
    // The index selects a column in the per-CPU arrays, so a CPU beyond those this controller
    // serves must not get through. The negative test comes before the cast to unsigned.
    if (!cpu || cpu->cpu_index < 0 || uint32_t(cpu->cpu_index) >= s->num_cpu) {
        return 0;
    }
    return cpu->cpu_index;
}

// Selection of the interrupt to signal.

namespace {

/// What the selection step finds for one CPU interface: the best candidate and its priority, and the outputs it
/// asserts.
struct GicChoice {
    int irq = GIC_SPURIOUS;
    // One above the largest 8-bit priority, so that even a candidate of priority 0xff beats the
    // empty choice.
    uint32_t prio = GIC_IDLE_PRIORITY;
    bool irq_level = false;
    bool fiq_level = false;
};

/// The selection step of physical CPU interface c, which sets its current pending interrupt.
GicChoice gic_select(GICState* s, uint32_t c) {
    GicChoice choice;
    // Reset before the early return, so that a disabled interface reports the spurious number and
    // not an earlier candidate.
    s->current_pending[c] = GIC_SPURIOUS;
    if (!(s->ctlr & 3) || !(s->cpu_ctlr[c] & (GICC_CTLR_EN_GRP0 | GICC_CTLR_EN_GRP1))) {
        return choice;
    }
    const uint8_t m = uint8_t(1 << c);
    for (uint32_t n = 0; n < s->num_irq; n++) {
        const GICIrqState& st = s->irq_state[n];
        // An interrupt already active on this CPU is left out even while its line is high. It can
        // be chosen again only after its deactivation.
        if (!(st.enabled & m) || !gic_test_pending(s, int(n), m) || (st.active & m)) {
            continue;
        }
        // Internal interrupts are banked by CPU and need no routing, so the target mask applies
        // from 32 up.
        if (n >= uint32_t(GIC_INTERNAL) && !(s->irq_target[n] & m)) {
            continue;
        }
        const uint32_t prio = gic_get_priority(s, int(n), int(c));
        // The strict comparison with an ascending scan settles ties for the lowest number: with 34
        // and 40 both at 0x20, 34 stays.
        if (prio < choice.prio) {
            choice.prio = prio;
            choice.irq = int(n);
        }
    }
    // The mask is exclusive: a priority equal to it is held back, and a mask of 0 blocks
    // everything.
    if (choice.irq != int(GIC_SPURIOUS) && choice.prio < s->priority_mask[c]) {
        s->current_pending[c] = uint16_t(choice.irq);
        const int group = gic_test_group(s, choice.irq, int(c));
        // The running priority and the group enables hold back only the output, not
        // `current_pending`. With a mask of 0xf0, a running priority of 0x40 and a candidate at
        // 0x60, the candidate is recorded as pending but no line rises. gic_acknowledge_irq
        // therefore compares with the running priority again.
        if (choice.prio < s->running_priority[c] && ((s->ctlr >> group) & 1) && ((s->cpu_ctlr[c] >> group) & 1)) {
            (group == 0 && (s->cpu_ctlr[c] & GICC_CTLR_FIQ_EN) ? choice.fiq_level : choice.irq_level) = true;
        }
    }
    return choice;
}

}  // namespace

// All interfaces are recomputed, not just the one that caused the change, because a shared
// interrupt can be pending for several CPUs.
void gic_update_outputs(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const GicChoice choice = gic_select(s, c);
        if (choice.irq != int(GIC_SPURIOUS)) {
            trace_gic_update_bestirq("cpu", int(c), choice.irq, int(choice.prio), s->priority_mask[c],
                                     s->running_priority[c]);
        }
        if (choice.fiq_level) {
            trace_gic_update_set_irq(int(c), "fiq", 1);
        } else if (choice.irq_level) {
            trace_gic_update_set_irq(int(c), "irq", 1);
        }
        // Both lines are driven on each pass, low as well as high; that is how a line raised
        // earlier falls once its interrupt is acknowledged or masked.
        zova_set_irq(s->irq_out[c], choice.irq_level);
        zova_set_irq(s->fiq_out[c], choice.fiq_level);
    }
}

namespace {

// The list registers of the virtual interface of CPU c.

uint32_t* gic_lr(GICState* s, int cpu, int lr) { return &s->h_lr[lr][cpu]; }

/// The list register that holds `irq` in a state other than invalid, or null.
uint32_t* gic_get_lr_entry(GICState* s, int irq, int vcpu) {
    const int cpu = gic_get_vcpu_real_id(vcpu);
    for (uint32_t l = 0; l < s->num_list_regs; l++) {
        uint32_t* entry = gic_lr(s, cpu, int(l));
        // The number alone is not enough, since an entry in the invalid state can still carry one.
        // With several matches the lowest-numbered register is returned.
        if (GICH_LR_VIRT_ID(*entry) == uint32_t(irq) && GICH_LR_STATE(*entry) != GICH_LR_STATE_INVALID) {
            return entry;
        }
    }
    return nullptr;
}

// Unlike gic_get_lr_entry, this asks for the active bit, so an entry that is merely pending does
// not count, while one both pending and active does.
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

}  // namespace

namespace {

/// The selection step of the virtual CPU interface of CPU c, which sets its current pending interrupt.
GicChoice gic_select_virt(GICState* s, uint32_t c) {
    const int v = ARM_GIC_MAX_CPUS + int(c);
    GicChoice choice;
    s->current_pending[v] = GIC_SPURIOUS;
    // The virtual side is gated by the hypervisor control and the virtual interface's own enables;
    // the distributor's enables play no part.
    if (!(s->h_hcr[c] & GICH_HCR_EN) || !(s->cpu_ctlr[v] & (GICC_CTLR_EN_GRP0 | GICC_CTLR_EN_GRP1))) {
        return choice;
    }
    bool group1 = false;
    for (uint32_t l = 0; l < s->num_list_regs; l++) {
        const uint32_t entry = *gic_lr(s, int(c), int(l));
        // Only the purely pending state qualifies. An entry both pending and active waits for its
        // deactivation, as an active physical interrupt does.
        if (GICH_LR_STATE(entry) != GICH_LR_STATE_PENDING) {
            continue;
        }
        if (GICH_LR_PRIORITY(entry) < choice.prio) {
            choice.prio = GICH_LR_PRIORITY(entry);
            choice.irq = int(GICH_LR_VIRT_ID(entry));
            group1 = GICH_LR_GROUP(entry);
        }
    }
    // Whether a candidate was found is told by the priority, which is below 0x100 only if the loop
    // took an entry. The number itself comes from a list register and is no reliable sign.
    if (choice.prio < GIC_IDLE_PRIORITY && choice.prio < s->priority_mask[v]) {
        s->current_pending[v] = uint16_t(choice.irq);
        if (choice.prio < s->running_priority[v] && ((s->cpu_ctlr[v] >> int(group1)) & 1)) {
            (!group1 && (s->cpu_ctlr[v] & GICC_CTLR_FIQ_EN) ? choice.fiq_level : choice.irq_level) = true;
        }
    }
    return choice;
}

}  // namespace

void gic_update_virt_outputs(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const int v = ARM_GIC_MAX_CPUS + int(c);
        const GicChoice choice = gic_select_virt(s, c);
        if (choice.prio < GIC_IDLE_PRIORITY) {
            trace_gic_update_bestirq("vcpu", int(c), choice.irq, int(choice.prio), s->priority_mask[v],
                                     s->running_priority[v]);
        }
        if (choice.fiq_level) {
            trace_gic_update_set_irq(int(c), "vfiq", 1);
        } else if (choice.irq_level) {
            trace_gic_update_set_irq(int(c), "virq", 1);
        }
        zova_set_irq(s->virq_out[c], choice.irq_level);
        zova_set_irq(s->vfiq_out[c], choice.fiq_level);
    }
}

namespace {

/// The maintenance status of CPU c's virtual interface, from its list registers and controls.
uint32_t gic_maintenance_status(const GICState* s, uint32_t c) {
    const int v = ARM_GIC_MAX_CPUS + int(c);
    int valid = 0;
    int pending = 0;
    int eoi = 0;
    for (uint32_t l = 0; l < s->num_list_regs; l++) {
        const uint32_t entry = s->h_lr[l][c];
        const uint32_t state = GICH_LR_STATE(entry);
        valid += state != GICH_LR_STATE_INVALID;
        pending += state == GICH_LR_STATE_PENDING;
        // Entries that have become invalid and ask for an end-of-interrupt notice. Hardware
        // entries are left out.
        eoi += state == GICH_LR_STATE_INVALID && GICH_LR_EOI(entry) && !GICH_LR_HW(entry);
    }
    const uint32_t hcr = s->h_hcr[c];
    const uint32_t ctlr = s->cpu_ctlr[v];
    // Each bit is worked out afresh from the present state and nothing is latched. With the
    // underflow enable set and one valid entry the U bit is on; once a second entry is valid, the
    // next computation turns it off.
    uint32_t misr = 0;
    misr |= eoi ? GICH_MISR_EOI : 0;
    misr |= (hcr & GICH_HCR_UIE) && valid < 2 ? GICH_MISR_U : 0;
    // The count is raised by gic_complete_irq and gic_deactivate_irq when the guest finishes an
    // interrupt that is not active in any list register.
    misr |= (hcr & GICH_HCR_LRENPIE) && (hcr & GICH_HCR_EOICOUNT) ? GICH_MISR_LRENP : 0;
    misr |= (hcr & GICH_HCR_NPIE) && !pending ? GICH_MISR_NP : 0;
    misr |= (hcr & GICH_HCR_VGRP0EIE) && (ctlr & GICC_CTLR_EN_GRP0) ? GICH_MISR_VGRP0E : 0;
    misr |= (hcr & GICH_HCR_VGRP0DIE) && !(ctlr & GICC_CTLR_EN_GRP0) ? GICH_MISR_VGRP0D : 0;
    misr |= (hcr & GICH_HCR_VGRP1EIE) && (ctlr & GICC_CTLR_EN_GRP1) ? GICH_MISR_VGRP1E : 0;
    misr |= (hcr & GICH_HCR_VGRP1DIE) && !(ctlr & GICC_CTLR_EN_GRP1) ? GICH_MISR_VGRP1D : 0;
    return misr;
}

}  // namespace

void gic_update_maintenance(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        // The status is stored even while the virtual interface is disabled; the enable bit gates
        // only the line.
        s->h_misr[c] = gic_maintenance_status(s, c);
        const int level = (s->h_hcr[c] & GICH_HCR_EN) && s->h_misr[c];
        trace_gic_update_maintenance_irq(int(c), level);
        zova_set_irq(s->maintenance_out[c], level);
    }
}

// Work on a virtual interface changes list registers and the hypervisor control, which feed both
// the virtual outputs and the maintenance line. The physical outputs are not touched here:
// gic_deactivate_lr_entry refreshes them itself when it releases a physical interrupt.
void gic_update(GICState* s, int cpu) {
    if (gic_is_vcpu(cpu)) {
        gic_update_virt_outputs(s);
        gic_update_maintenance(s);
    } else {
        gic_update_outputs(s);
    }
}

namespace {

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
    // A repeated level changes nothing. Without this return, driving a high line high again would
    // latch a second edge.
    if (bool(level) == ((st.level & cm) != 0)) {
        return;
    }
    if (level) {
        st.level |= cm;
        // Edges must be latched, as the level may be gone before the CPU looks. A level-sensitive
        // interrupt on later revisions needs no latch, because gic_test_pending reads `level`
        // directly.
        if (st.edge_trigger || (s->revision == 0 && (st.enabled & cm))) {
            st.pending |= target;
        }
    } else {
        // A falling line leaves `pending` as it is, so a latched edge survives until it is
        // acknowledged or cleared.
        st.level &= uint8_t(~cm);
    }
    trace_gic_set_irq(irq, level, cm, target);
    gic_update_outputs(s);
}

}  // namespace

// Active priorities.

uint32_t gic_running_priority_from_apr(const GICState* s, int cpu) {
    // Bits of both groups are merged, and the lowest set bit is the most urgent active priority.
    // Bit 16 of register 1 is level 48, which doubles to priority 0x60, the inverse of the shift
    // in gic_acknowledge_irq.
    for (int r = 0; r < GIC_NR_APRS; r++) {
        const uint32_t bits = s->apr[r][cpu] | s->nsapr[r][cpu];
        if (bits) {
            return uint32_t(r * 32 + std::countr_zero(bits)) << 1;
        }
    }
    return GIC_IDLE_PRIORITY;
}

uint32_t gic_virt_running_priority(const GICState* s, int cpu) {
    // One word covers the virtual priorities, in steps of 8: bit 4 stands for 0x20. An empty word
    // must be tested first, since its count of trailing zeros would be 32.
    const uint32_t apr = s->h_apr[gic_get_vcpu_real_id(cpu)];
    return apr ? uint32_t(std::countr_zero(apr)) << 3 : GIC_IDLE_PRIORITY;
}

namespace {

void gic_drop_priority(GICState* s, int cpu, int group) {
    if (gic_is_vcpu(cpu)) {
        uint32_t& apr = s->h_apr[gic_get_vcpu_real_id(cpu)];
        // Clears the lowest set bit, the most urgent level, and leaves zero at zero. One word
        // serves both groups here, so `group` is not used for a virtual interface.
        apr &= apr - 1;
        s->running_priority[cpu] = uint16_t(gic_virt_running_priority(s, cpu));
        return;
    }
    for (int r = 0; r < GIC_NR_APRS; r++) {
        uint32_t& bits = group ? s->nsapr[r][cpu] : s->apr[r][cpu];
        if (bits) {
            bits &= bits - 1;
            // One end of interrupt drops one level only. With 0x40 nested over 0x60 in the same
            // group, the running priority returns to 0x60 and not to idle.
            break;
        }
    }
    s->running_priority[cpu] = uint16_t(gic_running_priority_from_apr(s, cpu));
}

// Tells whether end of interrupt only drops the priority and leaves deactivation to a separate
// write. Secure and Non-secure accesses have a mode bit each; virtual interfaces use the first, as
// they never count as Non-secure.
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
        // The group of a virtual interrupt is held in its list register; one that no register
        // holds counts as group 0.
        const uint32_t* entry = gic_get_lr_entry(s, irq, cpu);
        return entry && GICH_LR_GROUP(*entry);
    }
    return gic_has_groups(s) && gic_test_group(s, irq, cpu);
}

}  // namespace

// Filters the pending number by who asks, without changing any state. A Non-secure access sees
// 1023 in place of a group 0 interrupt, and other accesses see 1022 in place of a group 1
// interrupt unless ACK_CTL is set. Numbers from 1020 up are not interrupts and pass through.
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
        // The number was taken from a pending list register by gic_select_virt, which is why the
        // lookup finds an entry. Any change to the list registers has to run the selection again
        // before the next acknowledge.
        uint32_t* entry = gic_get_lr_entry(s, int(irq), cpu);
        const uint32_t prio = GICH_LR_PRIORITY(*entry);
        if (prio >= s->running_priority[cpu]) {
            return GIC_SPURIOUS;
        }
        const uint32_t bp =
            !(s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) && GICH_LR_GROUP(*entry) ? s->abpr[cpu] - 1u : s->bpr[cpu];
        // The binary point cuts the priority down to its group part. With `bp` 3 the mask is 0xf0,
        // so 0x58 runs as 0x50 and sets bit 10, and a later interrupt at 0x50 cannot preempt it.
        const uint32_t gprio = prio & (0xffu << ((bp & 7) + 1)) & 0xff;
        s->h_apr[gic_get_vcpu_real_id(cpu)] |= 1u << (gprio >> 3);
        s->running_priority[cpu] = uint16_t(gprio);
        *entry = (*entry | GICH_LR_ACTIVE_BIT) & ~GICH_LR_PENDING_BIT;
        uint32_t ret = irq;
        // For a software-generated interrupt the guest also gets the sending CPU, from bit 10 up.
        if (irq < uint32_t(GIC_NR_SGIS)) {
            ret |= GICH_LR_CPUID(*entry) << 10;
        }
        gic_update(s, cpu);
        return ret;
    }

    const uint32_t prio = gic_get_priority(s, int(irq), cpu);
    // `current_pending` ignores the running priority, so an interrupt that cannot preempt is
    // turned away here, before any state changes.
    if (prio >= s->running_priority[cpu]) {
        return GIC_SPURIOUS;
    }
    const bool group1 = gic_has_groups(s) && gic_test_group(s, int(irq), cpu);
    // Group 1 has its own binary point, which counts one higher than the group 0 one for the same
    // split, unless CBPR makes both groups share `bpr`.
    const uint32_t bp = group1 && !(s->cpu_ctlr[cpu] & GICC_CTLR_CBPR) ? s->abpr[cpu] - 1u : s->bpr[cpu];
    const uint32_t gprio = prio & (0xffu << ((bp & 7) + 1)) & 0xff;
    // The lowest bit of the group priority is always clear, so 128 levels fit four 32-bit
    // registers: 0x60 is level 48, bit 16 of register 1.
    const uint32_t level = gprio >> 1;
    (group1 ? s->nsapr : s->apr)[level / 32][cpu] |= 1u << (level % 32);
    s->running_priority[cpu] = uint16_t(gprio);
    s->irq_state[irq].active |= uint8_t(1 << cpu);

    uint32_t ret = irq;
    if (s->revision != 0 && irq < uint32_t(GIC_NR_SGIS)) {
        uint8_t& sources = s->sgi_pending[irq][cpu];
        if (sources) {
            // One sender is reported per acknowledge, lowest CPU first. If CPUs 1 and 2 both sent
            // interrupt 3, this returns 0x403 and keeps CPU 2's bit, so the interrupt stays
            // pending for a later acknowledge.
            const int src = std::countr_zero(sources);
            sources &= uint8_t(~(1 << src));
            ret |= uint32_t(src) << 10;
        }
        // A pending SGI with no recorded source reports source 0 and is done with.
        if (!sources) {
            gic_clear_pending(s, int(irq), cpu);
        }
    } else {
        // A level-sensitive interrupt whose line is still high counts as pending even after this
        // on revisions 1 and 2; the active bit set above is what keeps it from being signalled
        // again.
        gic_clear_pending(s, int(irq), cpu);
    }
    // Runs last, since the selection depends on the new active bit, pending bit and running
    // priority; this lowers the line or raises it for something more urgent.
    gic_update_outputs(s);
    return ret;
}

namespace {

/// Clears the active state of a list-register entry and, for a hardware entry, of the physical interrupt.
void gic_deactivate_lr_entry(GICState* s, int vcpu, uint32_t* entry) {
    *entry &= ~GICH_LR_ACTIVE_BIT;
    // The active bit is already cleared here: an entry that was also pending goes back to pending,
    // and one that was only active becomes invalid. A software entry has no physical interrupt to
    // release.
    if (!GICH_LR_HW(*entry)) {
        return;
    }
    const uint32_t phys = GICH_LR_PHYS_ID(*entry);
    // The physical number comes from the list register, so it is checked before it indexes
    // `irq_state`. Software-generated and special numbers are ignored.
    if (phys < uint32_t(GIC_NR_SGIS) || phys >= 1020 || phys >= s->num_irq) {
        return;
    }
    const int cpu = gic_get_vcpu_real_id(vcpu);
    // With the security extensions, a group 0 interrupt cannot be deactivated through a list
    // register.
    if (s->has_security_extensions && !gic_test_group(s, int(phys), cpu)) {
        return;
    }
    s->irq_state[phys].active &= uint8_t(~(1 << cpu));
    // The physical interrupt may be pending again.
    gic_update_outputs(s);
}

}  // namespace

void gic_complete_irq(GICState* s, int cpu, uint32_t irq, MemTxAttrs attrs) {
    if (gic_is_vcpu(cpu)) {
        if (irq >= 1020) {
            return;
        }
        // Must be read before the drop, which may bring the running priority back to idle.
        const bool dropped = s->running_priority[cpu] < GIC_IDLE_PRIORITY;
        gic_drop_priority(s, cpu, 0);
        if (!gic_split_eoi_mode(s, cpu, attrs)) {
            if (gic_virq_is_active(s, int(irq), cpu)) {
                gic_deactivate_lr_entry(s, cpu, gic_get_lr_entry(s, int(irq), cpu));
            } else if (dropped) {
                // The guest ended an interrupt that is not active in any list register. It is
                // counted for the hypervisor, but only if a priority was really active.
                s->h_hcr[gic_get_vcpu_real_id(cpu)] += 1u << GICH_HCR_EOICOUNT_SHIFT;
            }
        }
        gic_update(s, cpu);
        return;
    }
    // Turns away numbers beyond the implemented lines, special ones such as 1023 included, and an
    // end of interrupt with nothing running.
    if (irq >= s->num_irq || s->running_priority[cpu] == GIC_IDLE_PRIORITY) {
        return;
    }
    GICIrqState& st = s->irq_state[irq];
    const uint8_t m = uint8_t(1 << cpu);
    if (s->revision == 0 && !st.edge_trigger && (st.enabled & m) && (st.level & m) && (s->irq_target[irq] & m)) {
        // The interrupt is still asserted: it becomes pending again.
        st.pending |= m;
    }
    // The group decides which set of active priorities loses a bit, so it has to be known before
    // the drop.
    const int group = gic_has_groups(s) && gic_test_group(s, int(irq), cpu);
    // A Non-secure access cannot end a group 0 interrupt; returning here leaves the running
    // priority and the active bit alone.
    if (gic_cpu_ns_access(s, cpu, attrs) && !group) {
        return;
    }
    gic_drop_priority(s, cpu, group);
    // In split mode the interrupt stays active until gic_deactivate_irq: others can be signalled
    // at the lowered priority, but this one cannot recur on this CPU.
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
                // In split mode, interrupts missing from the list registers are counted at
                // deactivation instead of at end of interrupt, so each is counted once.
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
                // Only the active bit changes; the priority was dropped earlier by
                // gic_complete_irq.
                s->irq_state[irq].active &= uint8_t(~(1 << cpu));
            }
        }
    }
    gic_update_outputs(s);
}

namespace {

// Region operations.

MemTxResult gic_thiscpu_read(GICState* s, hwaddr offset, uint64_t* data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_read(s, gic_get_current_cpu(s), offset, data, attrs);
}

MemTxResult gic_thiscpu_write(GICState* s, hwaddr offset, uint64_t data, unsigned, MemTxAttrs attrs) {
    return gic_do_cpu_write(s, gic_get_current_cpu(s), offset, data, attrs);
}

/// The GIC and the CPU of a per-CPU region's cell.
GICState* gic_of_cell(GICState** cell, int* cpu) {
    // All cells hold the same controller pointer, and it is the address of the cell that tells the
    // CPU: the address of element 3 means CPU 3.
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
    // Adding 8 picks the virtual interface of the accessing CPU, so one pair of register handlers
    // serves both kinds.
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

// The position matters: gic_common_init_irqs_and_mmio takes element 0 for the distributor and
// element 1 for the CPU interface.
constexpr MemoryRegionOps gic_ops[] = {
    {.read_with_attrs = hook<gic_dist_read>, .write_with_attrs = hook<gic_dist_write>},
    {.read_with_attrs = hook<gic_thiscpu_read>, .write_with_attrs = hook<gic_thiscpu_write>},
};

constexpr MemoryRegionOps gic_cpu_ops{
    .read_with_attrs = hook<gic_do_cpu_read_cell>,
    .write_with_attrs = hook<gic_do_cpu_write_cell>,
};

// Also taken by position, the interface control first and then the virtual CPU interface.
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
    // The parent goes first because it checks `num_cpu` and `num_irq`, which bound the loops and
    // array indexes below.
    ARM_GIC_GET_CLASS(s)->parent_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Virtual priorities are kept in steps of 8, which takes 5 bits, hence the higher minimum.
    const uint32_t min_bits = s->has_virtualization_extensions ? 5 : 4;
    if (s->num_priority_bits > 8 || s->num_priority_bits < min_bits) {
        error_set_msg(errp, "num-priority-bits cannot be greater than %d or less than %d", 8, int(min_bits));
        return;
    }
    gic_common_init_irqs_and_mmio(s, hook<gic_set_irq>, gic_ops, gic_virt_ops);
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        // The cell is filled before its region is created, since the region's handlers read the
        // controller through it. Element 0 of `cpuiomem` is already the region for the accessing
        // CPU, hence `i + 1`.
        s->cpu_iface_ref[i] = s;
        memory_region_init_with_ops(&s->cpuiomem[i + 1], s, &gic_cpu_ops, &s->cpu_iface_ref[i], "gic_cpu", 0x100);
        sysbus_init_mmio(s, &s->cpuiomem[i + 1]);
    }
    if (s->has_virtualization_extensions) {
        // A separate loop keeps all CPU interface regions ahead of the interface control ones.
        // With two CPUs, four common regions come first, then two of each kind; boards map regions
        // by this order.
        for (uint32_t i = 0; i < s->num_cpu; i++) {
            memory_region_init_with_ops(&s->vifaceiomem[i + 1], s, &gic_viface_ops, &s->cpu_iface_ref[i], "gic_viface",
                                        0x200);
            sysbus_init_mmio(s, &s->vifaceiomem[i + 1]);
        }
    }
}

/// After a load, whose checks the common type made: each running priority follows the active priorities, as every
/// acknowledge and end of interrupt keeps it, and each interface's pending interrupt and maintenance status are
/// derived again from the loaded state. The outputs keep their levels, which the CPUs' and the controller's own
/// saved state carry.
void gic_post_load_recalc(GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        s->running_priority[c] = uint16_t(gic_running_priority_from_apr(s, int(c)));
        // Called for its effect on `current_pending`; the returned output levels are dropped on
        // purpose.
        gic_select(s, c);
        if (s->has_virtualization_extensions) {
            const int v = ARM_GIC_MAX_CPUS + int(c);
            s->running_priority[v] = uint16_t(gic_virt_running_priority(s, v));
            gic_select_virt(s, c);
            s->h_misr[c] = gic_maintenance_status(s, c);
        }
    }
}

void arm_gic_class_init(ObjectClass* klass) {
    ARMGICClass* agc = static_cast<ARMGICClass*>(klass);
    agc->post_load = gic_post_load_recalc;
    // Saves the common type's realize in `parent_realize` before installing this one, so that
    // arm_gic_realize can call it.
    device_class_set_parent_realize(agc, hook<arm_gic_realize>, &agc->parent_realize);
}

const TypeRegistration<GICState, ARMGICClass> arm_gic_type{{
    .name = TYPE_ARM_GIC,
    .parent = TYPE_ARM_GIC_COMMON,
    .class_init = hook<arm_gic_class_init>,
}};

}  // namespace
}  // namespace zova
