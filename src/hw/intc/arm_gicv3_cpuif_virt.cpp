// The GICv3 virtual CPU interface: the list registers and the ICH registers through which a hypervisor
// injects interrupts, the ICV registers that its guest reaches in place of the ICC ones, and the maintenance
// interrupt.

#include "hw/intc/arm_gicv3_cpuif_internal.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/fields.h"
#include "arm/sysregs/table.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "hw/intc/arm_gicv3.h"

namespace zova {
namespace {

// Models the virtual half of a GICv3 CPU interface on a few per-CPU words: the list registers,
// ICH_HCR_EL2, ICH_VMCR_EL2 and the virtual active priorities. A hypervisor fills list registers
// through the ICH handlers, and its guest acknowledges, completes and deactivates those interrupts
// through the ICV handlers, which edit the same words. The guest's priority mask, binary points,
// control bits and group enables have no storage of their own: they are views of ICH_VMCR_EL2
// fields. A handler that changes state must recompute the outputs, with
// gicv3_cpuif_virt_irq_fiq_update when priority handling alone moved, or gicv3_cpuif_virt_refresh
// when a maintenance condition may have moved too.
ZOVA_TRACE_EVENT(gicv3_ich_ap_read, "GICv3 ICH_AP%dR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_ap_write, "GICv3 ICH_AP%dR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_hcr_read, "GICv3 ICH_HCR_EL2 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_hcr_write, "GICv3 ICH_HCR_EL2 write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_vmcr_read, "GICv3 ICH_VMCR_EL2 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_vmcr_write, "GICv3 ICH_VMCR_EL2 write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_vtr_read, "GICv3 ICH_VTR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_misr_read, "GICv3 ICH_MISR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_eisr_read, "GICv3 ICH_EISR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_elrsr_read, "GICv3 ICH_ELRSR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_lr_read, "GICv3 ICH_LR%d_EL2 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_lr32_read, "GICv3 ICH_LR%d read cpu 0x%x value 0x%x");
ZOVA_TRACE_EVENT(gicv3_ich_lrc_read, "GICv3 ICH_LRC%d read cpu 0x%x value 0x%x");
ZOVA_TRACE_EVENT(gicv3_ich_lr_write, "GICv3 ICH_LR%d_EL2 write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_ich_lr32_write, "GICv3 ICH_LR%d write cpu 0x%x value 0x%x");
ZOVA_TRACE_EVENT(gicv3_ich_lrc_write, "GICv3 ICH_LRC%d write cpu 0x%x value 0x%x");
ZOVA_TRACE_EVENT(gicv3_cpuif_virt_set_maint_irq, "GICv3 CPU i/f 0x%x virt HPPI update: setting maintenance-irq %d");
ZOVA_TRACE_EVENT(gicv3_icv_pmr_read, "GICv3 ICV_PMR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_pmr_write, "GICv3 ICV_PMR write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_bpr_read, "GICv3 ICV_BPR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_bpr_write, "GICv3 ICV_BPR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_ap_read, "GICv3 ICV_AP%dR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_ap_write, "GICv3 ICV_AP%dR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_igrpen_read, "GICv3 ICV_IGRPEN%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_igrpen_write, "GICv3 ICV_IGRPEN%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_ctlr_read, "GICv3 ICV_CTLR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_ctlr_write, "GICv3 ICV_CTLR write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_rpr_read, "GICv3 ICV_RPR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_hppir_read, "GICv3 ICV_HPPIR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_iar_read, "GICv3 ICV_IAR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_eoir_write, "GICv3 ICV_EOIR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icv_dir_write, "GICv3 ICV_DIR write cpu 0x%x value 0x%lx");

// The virtual interface: list registers, virtual priorities and the maintenance interrupt.

enum LrState { LR_INVALID = 0, LR_PENDING = 1, LR_ACTIVE = 2, LR_ACTIVE_PENDING = 3 };

// The state is the top two bits of the word, so the shift alone isolates it: bit 62 is pending,
// bit 63 is active, and both set give LR_ACTIVE_PENDING.
int ich_lr_state(uint64_t lr) { return int(lr >> 62); }
uint32_t ich_lr_prio(uint64_t lr) { return uint32_t((lr >> ICH_LR_EL2_PRIORITY_SHIFT) & 0xff); }
uint64_t ich_lr_vintid(uint64_t lr) { return lr & ICH_LR_EL2_VINTID_MASK; }
int ich_lr_group(uint64_t lr) { return lr & ICH_LR_EL2_GROUP ? GRP_G1NS : GRP_G0; }
uint32_t vmcr_field(const GICv3CPUState* cs, int shift, int bits) {
    return uint32_t((cs->ich_vmcr_el2 >> shift) & ((1u << bits) - 1));
}

// One word tracks 32 preemption levels, so the count doubles with each bit above five: 5 bits need
// 1 word, 6 need 2 and 7 need 4. The assertion rejects 8 bits, which would need 8 words.
int ich_num_aprs(const GICv3CPUState* cs) {
    const int aprmax = 1 << std::max(cs->vprebits - 5, 0);
    assert(aprmax <= 4);
    return aprmax;
}

// The running priority is not stored; it is recomputed from the lowest set bit across both groups'
// words, since a lower bit number means a more urgent priority.
int ich_running_prio(GICv3CPUState* cs) {
    for (int i = 0; i < ich_num_aprs(cs); i++) {
        const uint32_t map = uint32_t(cs->ich_apr[GRP_G0][i] | cs->ich_apr[GRP_G1NS][i]);
        if (map) {
            // The bit number is a preemption level, shifted back up to an 8-bit priority. With 5
            // preemption bits, bit 8 of word 0 gives 8 << 3 = 0x40.
            return (i * 32 + std::countr_zero(map)) << (8 - cs->vprebits);
        }
    }
    // The idle value cannot be confused with an active level: the largest one the loop can return
    // is 127 << 1 = 0xfe.
    return 0xff;
}

// Mask that keeps the part of a priority that decides preemption and drops the subpriority below
// it.
uint32_t icv_gprio_mask(GICv3CPUState* cs, int group) {
    int bpr;
    // With VCBPR set, Group 1 shares the Group 0 binary point. Switching `group` here also skips
    // the Group 1 adjustment below, which belongs to VBPR1 alone.
    if (group == GRP_G1NS && (cs->ich_vmcr_el2 & ICH_VMCR_EL2_VCBPR)) {
        group = GRP_G0;
    }
    bpr = int(vmcr_field(cs, group == GRP_G0 ? ICH_VMCR_EL2_VBPR0_SHIFT : ICH_VMCR_EL2_VBPR1_SHIFT, 3));
    if (group == GRP_G1NS) {
        // VBPR1 is held at 8 - vprebits or more, which is at least 1 for up to 7 preemption bits.
        // The decrement relies on that minimum, so code that stores ICH_VMCR_EL2 has to keep it.
        assert(bpr > 0);
        bpr--;
    }
    // VBPR0 = 2 and VBPR1 = 3 both give ~0u << 3, so the low three priority bits do not take part
    // in preemption.
    return ~0u << (bpr + 1);
}

bool icv_prio_preempts(GICv3CPUState* cs, uint32_t prio, int group) {
    // The priority mask is exclusive: an interrupt whose priority equals VPMR is held back, and
    // VPMR = 0 blocks everything.
    if (prio >= vmcr_field(cs, ICH_VMCR_EL2_VPMR_SHIFT, 8)) {
        return false;
    }
    const int rprio = ich_running_prio(cs);
    if (rprio == 0xff) {
        return true;
    }
    // Both sides are masked, so a difference in subpriority alone does not preempt. With a mask
    // ending in 0xf8 and 0x40 running, priority 0x44 becomes 0x40 and must wait, while 0x38 goes
    // through.
    const uint32_t mask = icv_gprio_mask(cs, group);
    return (prio & mask) < (uint32_t(rprio) & mask);
}

// The virtual active priorities, which the guest's ICV names and the hypervisor's ICH names reach alike: the group
// is bit 0 of CRm, Group 1 when set, and the word is op2.
bool virt_apr_group1(const ARMCPRegInfo* ri) { return ri->crm & 1; }
int virt_apr_index(const ARMCPRegInfo* ri) { return ri->opc2 & 3; }

// Returns a reference, so the read and write handlers of both register names share this one
// lookup. Op2 is cut to two bits, which keeps the index within four words.
uint64_t& virt_apr(GICv3CPUState* cs, const ARMCPRegInfo* ri) {
    return cs->ich_apr[virt_apr_group1(ri) ? GRP_G1NS : GRP_G0][virt_apr_index(ri)];
}

void virt_apr_write(GICv3CPUState* cs, const ARMCPRegInfo* ri, uint64_t value) {
    // The scans of these words look at the low 32 bits only, so the upper half is kept at zero.
    // The maintenance conditions do not depend on active priorities, hence the lighter update.
    virt_apr(cs, ri) = value & 0xffffffff;
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

// Bits that are clear in these masks are dropped when the registers are written and again after a
// load. For ICH_VMCR_EL2, ich_vmcr_kept then adds VFIQEn itself.
constexpr uint64_t ICH_HCR_EL2_KEPT = 0xf8007cff;
constexpr uint64_t ICH_VMCR_EL2_KEPT = 0xfffc0213;

/// ICH_VMCR_EL2 as a write stores it: VFIQEn set, and the binary points raised to their minimums, which the
/// priority masks rely on.
uint64_t ich_vmcr_kept(const GICv3CPUState* cs, uint64_t value) {
    value = (value & ICH_VMCR_EL2_KEPT) | ICH_VMCR_EL2_VFIQEN;
    // With 5 preemption bits the minimums are 2 for VBPR0 and 3 for VBPR1, so writing zero to both
    // fields stores 2 and 3, while a larger value such as 6 is kept.
    const uint64_t vbpr0 = std::max<uint64_t>((value >> ICH_VMCR_EL2_VBPR0_SHIFT) & 7, uint64_t(7 - cs->vprebits));
    const uint64_t vbpr1 = std::max<uint64_t>((value >> ICH_VMCR_EL2_VBPR1_SHIFT) & 7, uint64_t(8 - cs->vprebits));
    return (value & ~(7ull << ICH_VMCR_EL2_VBPR0_SHIFT | 7ull << ICH_VMCR_EL2_VBPR1_SHIFT)) |
           vbpr0 << ICH_VMCR_EL2_VBPR0_SHIFT | vbpr1 << ICH_VMCR_EL2_VBPR1_SHIFT;
}

/// A list register as a write stores it: the priority bits that are not implemented read as zero.
uint64_t ich_lr_kept(const GICv3CPUState* cs, uint64_t value) {
    if (cs->vpribits < 8) {
        // With 5 priority bits the mask covers the low 8 - 5 = 3 bits of the field, so a written
        // priority of 0x45 is stored as 0x40.
        value &= ~(uint64_t((1u << (8 - cs->vpribits)) - 1) << ICH_LR_EL2_PRIORITY_SHIFT);
    }
    return value;
}

}  // namespace

// Judges priority and group alone. The entry's state, the group enables and ICH_HCR_EL2.En are not
// looked at here, nor in icv_vlpi_preempts, so a caller has to check them itself.
bool icv_lr_preempts(GICv3CPUState* cs, uint64_t lr) {
    return icv_prio_preempts(cs, ich_lr_prio(lr), ich_lr_group(lr));
}

bool icv_vlpi_preempts(GICv3CPUState* cs) { return icv_prio_preempts(cs, cs->hppvlpi.prio, cs->hppvlpi.grp); }

// Picks the highest priority pending virtual interrupt of an enabled group: a list register index,
// HPPVI_INDEX_VLPI for a directly injected vLPI, or -1 for none. Whether it may be delivered now,
// given the priority mask and the running priority, is a separate question.
int icv_hppvi_index(GICv3CPUState* cs) {
    const bool veng0 = cs->ich_vmcr_el2 & ICH_VMCR_EL2_VENG0;
    const bool veng1 = cs->ich_vmcr_el2 & ICH_VMCR_EL2_VENG1;
    if (!veng0 && !veng1) {
        return -1;
    }
    int idx = -1;
    // The comparison below is strict, which has two effects: of entries with equal priority the
    // lowest index wins, and an entry at 0xff is not selected at all.
    uint32_t prio = 0xff;
    for (int i = 0; i < cs->list_reg_count; i++) {
        const uint64_t lr = cs->ich_lr_el2[i];
        // An entry that is active and pending is skipped as well: its next occurrence has to wait
        // until the current one is deactivated.
        if (ich_lr_state(lr) != LR_PENDING) {
            continue;
        }
        if (!((lr & ICH_LR_EL2_GROUP) ? veng1 : veng0)) {
            continue;
        }
        if (ich_lr_prio(lr) < prio) {
            prio = ich_lr_prio(lr);
            idx = i;
        }
    }
    // A vLPI of a higher priority wins, where its group is enabled.
    if (cs->hppvlpi.prio < prio && !arm_in_secure_state(&cs->cpu->env) && (cs->hppvlpi.grp == GRP_G0 ? veng0 : veng1)) {
        // This value does not index a list register, so callers test for it before they use the
        // result as an index.
        return HPPVI_INDEX_VLPI;
    }
    return idx;
}

namespace {

// Builds the maintenance status in the bit layout that ICH_MISR reads return. ICH_HCR_EL2.En is
// not applied here: the status stays readable while the interface is off, and the callers that
// want the interrupt level add En themselves.
uint32_t ich_maint_state(GICv3CPUState* cs) {
    const uint64_t hcr = cs->ich_hcr_el2;
    int valid = 0, pending = 0;
    bool eoi = false;
    for (int i = 0; i < cs->list_reg_count; i++) {
        const uint64_t lr = cs->ich_lr_el2[i];
        const int state = ich_lr_state(lr);
        valid += state != LR_INVALID;
        pending += state == LR_PENDING;
        // A finished entry asks for attention only if it has no physical interrupt behind it. With
        // HW set, the EOI bit is part of the physical INTID and must not be read as a request.
        eoi |= state == LR_INVALID && !(lr & ICH_LR_EL2_HW) && (lr & ICH_LR_EL2_EOI);
    }
    const bool veng0 = cs->ich_vmcr_el2 & ICH_VMCR_EL2_VENG0;
    const bool veng1 = cs->ich_vmcr_el2 & ICH_VMCR_EL2_VENG1;
    uint32_t value = 0;
    value |= eoi ? 1u << 0 : 0;
    // Underflow means that at most one entry is still valid, so one remaining interrupt already
    // raises it.
    value |= (hcr & ICH_HCR_EL2_UIE) && valid <= 1 ? 1u << 1 : 0;
    value |= (hcr & ICH_HCR_EL2_LRENPIE) && (hcr & ICH_HCR_EL2_EOICOUNT_MASK) ? 1u << 2 : 0;
    // An entry that is active and pending does not count as pending, so this condition can hold
    // while such an entry exists.
    value |= (hcr & ICH_HCR_EL2_NPIE) && !pending ? 1u << 3 : 0;
    value |= (hcr & ICH_HCR_EL2_VGRP0EIE) && veng0 ? 1u << 4 : 0;
    value |= (hcr & ICH_HCR_EL2_VGRP0DIE) && !veng0 ? 1u << 5 : 0;
    value |= (hcr & ICH_HCR_EL2_VGRP1EIE) && veng1 ? 1u << 6 : 0;
    value |= (hcr & ICH_HCR_EL2_VGRP1DIE) && !veng1 ? 1u << 7 : 0;
    return value;
}

// Brings both kinds of output in line with the state: the virtual IRQ and FIQ first, then the
// maintenance interrupt as a level. It has to run after the state is fully updated, since it
// derives both from the stored words.
void gicv3_cpuif_virt_refresh(GICv3CPUState* cs) {
    gicv3_cpuif_virt_irq_fiq_update(cs);
    const int level = (cs->ich_hcr_el2 & ICH_HCR_EL2_EN) && ich_maint_state(cs);
    trace_gicv3_cpuif_virt_set_maint_irq(gicv3_redist_affid(cs), level);
    // Usually a PPI of this same GIC: it re-enters the GIC, so it is the last thing done.
    zova_set_irq(cs->cpu->gicv3_maintenance_interrupt, level);
}

// Ends the active state of an entry that the caller found active, and for a hardware-backed one
// also that of the physical interrupt it stands for.
void icv_deactivate_lr(GICv3CPUState* cs, int idx) {
    uint64_t& lr = cs->ich_lr_el2[idx];
    if (lr & ICH_LR_EL2_HW) {
        const int pirq = int((lr >> ICH_LR_EL2_PINTID_SHIFT) & 0x3ff);
        // INTIDs from 1020 up are special numbers or lie beyond the SPIs, so there is no physical
        // interrupt to deactivate for them.
        if (pirq < 1020) {
            icc_deactivate(cs, pirq);
        }
    }
    // The pending bit survives: an entry that was active and pending becomes pending and can be
    // acknowledged again.
    lr &= ~ICH_LR_EL2_ACTIVE;
}

void icv_increment_eoicount(GICv3CPUState* cs) {
    // The count is five bits wide and wraps from 31 to 0, at which point the LRENPIE condition
    // drops until the next increment.
    const uint64_t count = ((cs->ich_hcr_el2 >> ICH_HCR_EL2_EOICOUNT_SHIFT) + 1) & 0x1f;
    cs->ich_hcr_el2 = (cs->ich_hcr_el2 & ~ICH_HCR_EL2_EOICOUNT_MASK) | count << ICH_HCR_EL2_EOICOUNT_SHIFT;
}

/// The first list register active with `vintid`, or -1.
int icv_find_active(GICv3CPUState* cs, uint64_t vintid) {
    for (int i = 0; i < cs->list_reg_count; i++) {
        const uint64_t lr = cs->ich_lr_el2[i];
        // Testing the active bit rather than the whole state also matches entries that are active
        // and pending.
        if ((lr & ICH_LR_EL2_ACTIVE) && ich_lr_vintid(lr) == vintid) {
            return i;
        }
    }
    return -1;
}

/// Drops the highest virtual active priority; its value, or 0xff when nothing was active.
int icv_drop_prio(GICv3CPUState* cs) {
    for (int i = 0; i < ich_num_aprs(cs); i++) {
        uint64_t& apr0 = cs->ich_apr[GRP_G0][i];
        uint64_t& apr1 = cs->ich_apr[GRP_G1NS][i];
        if (!uint32_t(apr0) && !uint32_t(apr1)) {
            continue;
        }
        // countr_zero of 0 is 32, so a group with nothing in this word loses the comparison below.
        // Both being 32 is ruled out by the check above.
        const int z0 = std::countr_zero(uint32_t(apr0));
        const int z1 = std::countr_zero(uint32_t(apr1));
        if (z0 <= z1) {
            // Clears the lowest set bit, which is the level being dropped. On a tie Group 0 goes
            // first and the Group 1 bit stays for the next drop.
            apr0 &= apr0 - 1;
            return (i * 32 + z0) << (8 - cs->vprebits);
        }
        apr1 &= apr1 - 1;
        return (i * 32 + z1) << (8 - cs->vprebits);
    }
    return 0xff;
}

// The ICV registers: what the ICC encodings reach from a guest whose interrupts the hypervisor routes to itself.

int icv_reg_group(const ARMCPRegInfo* ri) { return ri->crm == 8 ? GRP_G0 : GRP_G1NS; }

}  // namespace

uint64_t icv_pmr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = vmcr_field(cs, ICH_VMCR_EL2_VPMR_SHIFT, 8);
    trace_gicv3_icv_pmr_read(gicv3_redist_affid(cs), value);
    return value;
}

void icv_pmr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icv_pmr_write(gicv3_redist_affid(cs), value);
    value &= 0xffu << (8 - cs->vpribits);
    cs->ich_vmcr_el2 = (cs->ich_vmcr_el2 & ~(0xffull << ICH_VMCR_EL2_VPMR_SHIFT)) | value << ICH_VMCR_EL2_VPMR_SHIFT;
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

uint64_t icv_bpr_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int grp = icv_reg_group(ri);
    uint64_t value;
    if (grp == GRP_G1NS && (cs->ich_vmcr_el2 & ICH_VMCR_EL2_VCBPR)) {
        // Under VCBPR the guest sees VBPR0 plus one, capped at the field's maximum: 2 reads as 3,
        // and 7 stays 7.
        value = std::min(vmcr_field(cs, ICH_VMCR_EL2_VBPR0_SHIFT, 3) + 1, 7u);
    } else {
        value = vmcr_field(cs, grp == GRP_G0 ? ICH_VMCR_EL2_VBPR0_SHIFT : ICH_VMCR_EL2_VBPR1_SHIFT, 3);
    }
    trace_gicv3_icv_bpr_read(grp == GRP_G1NS, gicv3_redist_affid(cs), value);
    return value;
}

void icv_bpr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int grp = icv_reg_group(ri);
    trace_gicv3_icv_bpr_write(grp == GRP_G1NS, gicv3_redist_affid(cs), value);
    // While the binary point is shared, a Group 1 write is ignored, so VBPR1 keeps its old value
    // for when VCBPR is cleared.
    if (grp == GRP_G1NS && (cs->ich_vmcr_el2 & ICH_VMCR_EL2_VCBPR)) {
        return;
    }
    const int shift = grp == GRP_G0 ? ICH_VMCR_EL2_VBPR0_SHIFT : ICH_VMCR_EL2_VBPR1_SHIFT;
    const uint64_t minval = grp == GRP_G0 ? uint64_t(7 - cs->vprebits) : uint64_t(8 - cs->vprebits);
    // The field is three bits wide: take them before raising the value to the minimum.
    value &= 7;
    // With 5 preemption bits, writing 8 to ICV_BPR0 is first cut to 0 and then raised to 2. In the
    // other order 8 would pass the minimum and spill into the neighbouring field.
    value = std::max(value, minval);
    cs->ich_vmcr_el2 = (cs->ich_vmcr_el2 & ~(7ull << shift)) | value << shift;
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

uint64_t icv_ap_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = virt_apr(cs, ri);
    trace_gicv3_icv_ap_read(virt_apr_group1(ri), virt_apr_index(ri), gicv3_redist_affid(cs), value);
    return value;
}

void icv_ap_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icv_ap_write(virt_apr_group1(ri), virt_apr_index(ri), gicv3_redist_affid(cs), value);
    virt_apr_write(cs, ri, value);
}

uint64_t icv_igrpen_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    // The two enables share a CRm and differ in op2, so icv_reg_group cannot tell them apart.
    const bool group1 = ri->opc2 & 1;
    const uint64_t value = (cs->ich_vmcr_el2 & (group1 ? ICH_VMCR_EL2_VENG1 : ICH_VMCR_EL2_VENG0)) != 0;
    trace_gicv3_icv_igrpen_read(group1, gicv3_redist_affid(cs), value);
    return value;
}

void icv_igrpen_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const bool group1 = ri->opc2 & 1;
    trace_gicv3_icv_igrpen_write(group1, gicv3_redist_affid(cs), value);
    const uint64_t bit = group1 ? ICH_VMCR_EL2_VENG1 : ICH_VMCR_EL2_VENG0;
    cs->ich_vmcr_el2 = (cs->ich_vmcr_el2 & ~bit) | (value & 1 ? bit : 0);
    // The group enables feed four of the maintenance conditions, so the full refresh is needed
    // here.
    gicv3_cpuif_virt_refresh(cs);
}

uint64_t icv_ctlr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    // The priority width is reported minus one from bit 8 up: 5 bits give 0x8800 | 0x400 = 0x8c00.
    uint64_t value = 0x8800 | uint64_t(cs->vpribits - 1) << 8;
    value |= cs->ich_vmcr_el2 & ICH_VMCR_EL2_VEOIM ? ICC_CTLR_EL1_EOIMODE : 0;
    value |= cs->ich_vmcr_el2 & ICH_VMCR_EL2_VCBPR ? ICC_CTLR_EL1_CBPR : 0;
    trace_gicv3_icv_ctlr_read(gicv3_redist_affid(cs), value);
    return value;
}

void icv_ctlr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icv_ctlr_write(gicv3_redist_affid(cs), value);
    cs->ich_vmcr_el2 &= ~(ICH_VMCR_EL2_VCBPR | ICH_VMCR_EL2_VEOIM);
    cs->ich_vmcr_el2 |= value & ICC_CTLR_EL1_CBPR ? ICH_VMCR_EL2_VCBPR : 0;
    cs->ich_vmcr_el2 |= value & ICC_CTLR_EL1_EOIMODE ? ICH_VMCR_EL2_VEOIM : 0;
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

uint64_t icv_rpr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t prio = uint64_t(ich_running_prio(cs));
    trace_gicv3_icv_rpr_read(gicv3_redist_affid(cs), prio);
    return prio;
}

// A peek without side effects. It ignores the priority mask, the running priority and
// ICH_HCR_EL2.En, so it can name an interrupt that an acknowledge at the same moment would refuse.
uint64_t icv_hppir_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int grp = icv_reg_group(ri);
    const int idx = icv_hppvi_index(cs);
    uint64_t value = INTID_SPURIOUS;
    if (idx == HPPVI_INDEX_VLPI) {
        if (cs->hppvlpi.grp == grp) {
            value = uint64_t(cs->hppvlpi.irq);
        }
    } else if (idx >= 0) {
        const uint64_t lr = cs->ich_lr_el2[idx];
        // If the best candidate belongs to the other group the read stays spurious; a lower
        // priority one of the requested group is not searched for.
        if (ich_lr_group(lr) == grp) {
            value = ich_lr_vintid(lr);
        }
    }
    trace_gicv3_icv_hppir_read(grp == GRP_G1NS, gicv3_redist_affid(cs), value);
    return value;
}

// Acknowledges the best candidate: marks its priority level active, moves it out of pending and
// returns its INTID. When the group differs, the interface is disabled or the priority does not
// preempt, it returns the spurious number and changes no interrupt state.
uint64_t icv_iar_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int grp = icv_reg_group(ri);
    const int idx = icv_hppvi_index(cs);
    const bool en = cs->ich_hcr_el2 & ICH_HCR_EL2_EN;
    uint64_t intid = INTID_SPURIOUS;
    if (idx == HPPVI_INDEX_VLPI) {
        if (cs->hppvlpi.grp == grp && en && icv_vlpi_preempts(cs)) {
            intid = uint64_t(cs->hppvlpi.irq);
            // The active bit stands for the group priority. With 5 preemption bits and a mask
            // ending in 0xf8, priority 0x45 becomes 0x40 >> 3 = 8, bit 8 of word 0. With 7 bits
            // and a mask ending in 0xfe it is 0x44 >> 1 = 34, bit 2 of word 1.
            const uint32_t bit = (cs->hppvlpi.prio & icv_gprio_mask(cs, grp)) >> (8 - cs->vprebits);
            cs->ich_apr[grp][bit / 32] |= 1u << (bit % 32);
            gicv3_redist_change_vlpi_pending(cs, int(intid), 0);
        }
    } else if (idx >= 0) {
        uint64_t& lr = cs->ich_lr_el2[idx];
        if (ich_lr_group(lr) == grp && en && icv_lr_preempts(cs, lr)) {
            intid = ich_lr_vintid(lr);
            if (intid < INTID_SECURE || intid > INTID_SPURIOUS) {
                const uint32_t bit = (ich_lr_prio(lr) & icv_gprio_mask(cs, grp)) >> (8 - cs->vprebits);
                cs->ich_apr[grp][bit / 32] |= 1u << (bit % 32);
                // From here icv_find_active can match the entry, and icv_hppvi_index skips it
                // until it is deactivated and pending again.
                lr = (lr & ~ICH_LR_EL2_PENDING) | ICH_LR_EL2_ACTIVE;
            } else {
                // A special number is handed over and done with.
                lr &= ~ICH_LR_EL2_PENDING;
            }
        }
    }
    trace_gicv3_icv_iar_read(grp == GRP_G1NS, gicv3_redist_affid(cs), intid);
    gicv3_cpuif_virt_refresh(cs);
    return intid;
}

// Completes an interrupt in two steps, a priority drop and, unless VEOIM splits them, a
// deactivation. The drop comes first and is not undone if the INTID then turns out to match no
// list register.
void icv_eoir_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int grp = icv_reg_group(ri);
    const uint64_t irq = value & 0xffffff;
    trace_gicv3_icv_eoir_write(grp == GRP_G1NS, gicv3_redist_affid(cs), value);
    if (irq >= INTID_SECURE && irq <= INTID_SPURIOUS) {
        return;
    }
    const int dropprio = icv_drop_prio(cs);
    // With no active priority there was nothing to complete. No state has changed, so the refresh
    // can be skipped.
    if (dropprio == 0xff) {
        return;
    }
    const int idx = icv_find_active(cs, irq);
    if (idx < 0) {
        // A direct vLPI has no list register, and is not counted.
        if (irq < uint64_t(GICV3_LPI_INTID_START)) {
            icv_increment_eoicount(cs);
        }
    } else {
        const uint64_t lr = cs->ich_lr_el2[idx];
        const int thisgrp = ich_lr_group(lr);
        // The dropped value was masked when it was recorded at acknowledge, so the entry's
        // priority needs the same masking to compare equal: 0x45 has to become 0x40 first.
        const uint32_t lr_gprio = ich_lr_prio(lr) & icv_gprio_mask(cs, grp);
        // An LPI has no separate deactivation: its entry is freed here whatever VEOIM says.
        const bool veoim = (cs->ich_vmcr_el2 & ICH_VMCR_EL2_VEOIM) && irq < uint64_t(GICV3_LPI_INTID_START);
        // A completion out of order, or through the other group's register, fails this test: the
        // priority is dropped but the entry stays active.
        if (thisgrp == grp && lr_gprio == uint32_t(dropprio) && !veoim) {
            icv_deactivate_lr(cs, idx);
        }
    }
    gicv3_cpuif_virt_refresh(cs);
}

void icv_dir_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t irq = value & 0xffffff;
    trace_gicv3_icv_dir_write(gicv3_redist_affid(cs), value);
    // Separate deactivation exists only while VEOIM splits it from the priority drop; otherwise
    // the EOIR write has already done it. The INTID limit also excludes LPIs, which have no such
    // step.
    if (irq >= INTID_SECURE || !(cs->ich_vmcr_el2 & ICH_VMCR_EL2_VEOIM)) {
        return;
    }
    const int idx = icv_find_active(cs, irq);
    if (idx < 0) {
        // The interrupt is in no list register, perhaps because the hypervisor ran out of them, so
        // the count tells it that a deactivation is owed.
        icv_increment_eoicount(cs);
    } else {
        icv_deactivate_lr(cs, idx);
    }
    gicv3_cpuif_virt_refresh(cs);
}

/// Whether a Non-secure EL1 access goes to the virtual interface, by the hypervisor's routing `hcr_bits`.
bool icc_routed_to_icv(ARMCPUState* env, uint64_t hcr_bits) {
    // The three tests together mean a guest kernel under a hypervisor that claimed this interrupt
    // type. Accesses from EL2 or EL3, and secure ones, stay on the physical interface.
    return icc_current_el(env) == 1 && !arm_secure_below_el3(env) && (arm_hcr_el2_eff(env) & hcr_bits);
}

/// The routing bit of a register by its group: FMO for Group 0, IMO for Group 1.
uint64_t icc_hcr_bit(bool group1) { return group1 ? HCR_IMO : HCR_FMO; }

// The ICH registers.

uint64_t ich_ap_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = virt_apr(cs, ri);
    trace_gicv3_ich_ap_read(virt_apr_group1(ri), virt_apr_index(ri), gicv3_redist_affid(cs), value);
    return value;
}

void ich_ap_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_ich_ap_write(virt_apr_group1(ri), virt_apr_index(ri), gicv3_redist_affid(cs), value);
    virt_apr_write(cs, ri, value);
}

uint64_t ich_hcr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_ich_hcr_read(gicv3_redist_affid(cs), cs->ich_hcr_el2);
    return cs->ich_hcr_el2;
}

void ich_hcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_ich_hcr_write(gicv3_redist_affid(cs), value);
    cs->ich_hcr_el2 = value & ICH_HCR_EL2_KEPT;
    // Clearing or setting En, a condition enable or the EOI count can change the maintenance level
    // at once.
    gicv3_cpuif_virt_refresh(cs);
}

uint64_t ich_vmcr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_ich_vmcr_read(gicv3_redist_affid(cs), cs->ich_vmcr_el2);
    return cs->ich_vmcr_el2;
}

void ich_vmcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_ich_vmcr_write(gicv3_redist_affid(cs), value);
    cs->ich_vmcr_el2 = ich_vmcr_kept(cs, value);
    gicv3_cpuif_virt_refresh(cs);
}

namespace {

// CRm bit 0 selects the upper eight registers: op2 = 3 gives register 3 with an even CRm and 11
// with an odd one. The AArch32 high-half encodings follow the same pattern, so they need no
// separate formula.
int ich_lr_index(const ARMCPRegInfo* ri) { return ri->opc2 + 8 * (ri->crm & 1); }

}  // namespace

uint64_t ich_lr_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int regno = ich_lr_index(ri);
    const uint64_t value = cs->ich_lr_el2[regno];
    if (ri->state == ARM_CP_STATE_AA32) {
        // AArch32 splits a list register in two: CRm 14 and 15 name the high half, lower values
        // the low half.
        const bool high = ri->crm >= 14;
        const uint32_t half = high ? uint32_t(value >> 32) : uint32_t(value);
        if (high) {
            trace_gicv3_ich_lrc_read(regno, gicv3_redist_affid(cs), half);
        } else {
            trace_gicv3_ich_lr32_read(regno, gicv3_redist_affid(cs), half);
        }
        return half;
    }
    trace_gicv3_ich_lr_read(regno, gicv3_redist_affid(cs), value);
    return value;
}

void ich_lr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int regno = ich_lr_index(ri);
    uint64_t& lr = cs->ich_lr_el2[regno];
    if (ri->state == ARM_CP_STATE_AA32) {
        if (ri->crm >= 14) {
            trace_gicv3_ich_lrc_write(regno, gicv3_redist_affid(cs), uint32_t(value));
            // A 32-bit write replaces one half and keeps the other as stored, so a hypervisor
            // filling an entry in two writes exposes the half-written state in between.
            value = (lr & 0xffffffff) | (value & 0xffffffff) << 32;
        } else {
            trace_gicv3_ich_lr32_write(regno, gicv3_redist_affid(cs), uint32_t(value));
            value = (lr & ~0xffffffffull) | (value & 0xffffffff);
        }
    } else {
        trace_gicv3_ich_lr_write(regno, gicv3_redist_affid(cs), value);
    }
    // The masking runs on the merged 64-bit value, since the priority field lies in the high half
    // and a single half would put it in the wrong place.
    lr = ich_lr_kept(cs, value);
    gicv3_cpuif_virt_refresh(cs);
}

void ich_reset(GICv3CPUState* cs) {
    // Sampled before the state is cleared: afterwards En is zero, and nothing would show that the
    // interrupt line had been raised.
    const bool maintenance = (cs->ich_hcr_el2 & ICH_HCR_EL2_EN) && ich_maint_state(cs);
    for (auto& words : cs->ich_apr) {
        for (uint64_t& word : words) {
            word = 0;
        }
    }
    cs->ich_hcr_el2 = 0;
    for (uint64_t& lr : cs->ich_lr_el2) {
        lr = 0;
    }
    // Zero is not a legal binary point here, so reset stores the minimums, for example VBPR1 = 3
    // and VBPR0 = 2 with 5 preemption bits.
    cs->ich_vmcr_el2 = ICH_VMCR_EL2_VFIQEN | uint64_t(8 - cs->vprebits) << ICH_VMCR_EL2_VBPR1_SHIFT |
                       uint64_t(7 - cs->vprebits) << ICH_VMCR_EL2_VBPR0_SHIFT;
    if (maintenance) {
        // With ICH_HCR_EL2 now zero this computes level 0 and lowers the line.
        gicv3_cpuif_virt_refresh(cs);
    }
}

// Applies the register write rules to loaded state, so the binary point minimums and the zero
// upper halves hold for it too. It does not recompute the outputs.
void ich_post_load(GICv3CPUState* cs) {
    cs->ich_hcr_el2 &= ICH_HCR_EL2_KEPT;
    cs->ich_vmcr_el2 = ich_vmcr_kept(cs, cs->ich_vmcr_el2);
    for (uint64_t& lr : cs->ich_lr_el2) {
        lr = ich_lr_kept(cs, lr);
    }
    for (auto& words : cs->ich_apr) {
        for (uint64_t& word : words) {
            word &= 0xffffffff;
        }
    }
}

uint64_t ich_vtr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    // Counts and widths are reported minus one: 4 list registers read as 3, and 5 preemption bits
    // as 4.
    uint64_t value = uint64_t(cs->list_reg_count - 1) & 0x1f;
    value |= uint64_t(cs->vprebits - 1) << 26;
    value |= uint64_t(cs->vpribits - 1) << 29;
    value |= 1ull << 23;  // IDbits: 24-bit INTIDs.
    value |= 1ull << 21;  // A3V.
    value |= 1ull << 19;  // TDS.
    if (cs->gic->revision < 4) {
        value |= 1ull << 20;  // nV4: no direct vLPI injection.
    }
    trace_gicv3_ich_vtr_read(gicv3_redist_affid(cs), value);
    return value;
}

uint64_t ich_misr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = ich_maint_state(cs);
    trace_gicv3_ich_misr_read(gicv3_redist_affid(cs), value);
    return value;
}

uint64_t ich_eisr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    uint64_t value = 0;
    for (int i = 0; i < cs->list_reg_count; i++) {
        const uint64_t lr = cs->ich_lr_el2[i];
        // The same test that ich_maint_state uses for its end-of-interrupt condition, so that bit
        // is set exactly when this register is nonzero.
        if (ich_lr_state(lr) == LR_INVALID && !(lr & ICH_LR_EL2_HW) && (lr & ICH_LR_EL2_EOI)) {
            value |= 1u << i;
        }
    }
    trace_gicv3_ich_eisr_read(gicv3_redist_affid(cs), value);
    return value;
}

uint64_t ich_elrsr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    uint64_t value = 0;
    for (int i = 0; i < cs->list_reg_count; i++) {
        const uint64_t lr = cs->ich_lr_el2[i];
        // The complement of the ICH_EISR test among invalid entries: each of them shows up in one
        // register or the other, and one that still awaits end-of-interrupt handling is not
        // offered as free.
        if (ich_lr_state(lr) == LR_INVALID && ((lr & ICH_LR_EL2_HW) || !(lr & ICH_LR_EL2_EOI))) {
            value |= 1u << i;
        }
    }
    trace_gicv3_ich_elrsr_read(gicv3_redist_affid(cs), value);
    return value;
}

}  // namespace zova
