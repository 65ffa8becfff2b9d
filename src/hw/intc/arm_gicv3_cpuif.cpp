// The GICv3 CPU interface: the ICC system registers that each CPU reaches through its register table, the
// priority arithmetic, and the signalling of a CPU's IRQ and FIQ lines. The handlers find their interface through
// the CPU state, since a translated block may run on another CPU than the one that translated it.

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
#include "hw/intc/arm_gicv3_cpuif_internal.h"

namespace zova {
namespace {

// Decides whether a CPU's best pending interrupt is signalled, hands it out on acknowledge and
// retires it at its end. The candidate waits in hppi and is weighed against the group enables, the
// priority mask and the running priority, which is itself read from the active priority bits.
// Acknowledging sets such a bit, ending clears one, and deactivation is either part of the ending
// or a separate write. Register writes that change an input of the decision finish in
// gicv3_cpuif_update, which drives the lines again. Many handlers first pass the access to an icv_
// counterpart when it belongs to the virtual interface. gicv3_init_cpuif has to set the priority
// widths before any of the arithmetic runs.
ZOVA_TRACE_EVENT(gicv3_cpuif_update, "GICv3 CPU i/f 0x%x HPPI update: irq %d group %d prio %d");
ZOVA_TRACE_EVENT(gicv3_cpuif_set_irqs, "GICv3 CPU i/f 0x%x HPPI update: setting FIQ %d IRQ %d");
ZOVA_TRACE_EVENT(gicv3_icc_pmr_read, "GICv3 ICC_PMR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_pmr_write, "GICv3 ICC_PMR write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_bpr_read, "GICv3 ICC_BPR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_bpr_write, "GICv3 ICC_BPR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ap_read, "GICv3 ICC_AP%dR%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ap_write, "GICv3 ICC_AP%dR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_igrpen_read, "GICv3 ICC_IGRPEN%d read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_igrpen_write, "GICv3 ICC_IGRPEN%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_igrpen1_el3_read, "GICv3 ICC_IGRPEN1_EL3 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_igrpen1_el3_write, "GICv3 ICC_IGRPEN1_EL3 write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ctlr_read, "GICv3 ICC_CTLR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ctlr_write, "GICv3 ICC_CTLR write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ctlr_el3_read, "GICv3 ICC_CTLR_EL3 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_ctlr_el3_write, "GICv3 ICC_CTLR_EL3 write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_iar0_read, "GICv3 ICC_IAR0 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_iar1_read, "GICv3 ICC_IAR1 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_eoir_write, "GICv3 ICC_EOIR%d write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_hppir0_read, "GICv3 ICC_HPPIR0 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_hppir1_read, "GICv3 ICC_HPPIR1 read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_dir_write, "GICv3 ICC_DIR write cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_rpr_read, "GICv3 ICC_RPR read cpu 0x%x value 0x%lx");
ZOVA_TRACE_EVENT(gicv3_icc_generate_sgi, "GICv3 CPU i/f 0x%x generating SGI %d IRM %d target "
                                         "affinity 0x%xxx targetlist 0x%x");
ZOVA_TRACE_EVENT(gicv3_cpuif_virt_update, "GICv3 CPU i/f 0x%x virt HPPI update LR index %d HPPVLPI %d grp %d prio %d");
ZOVA_TRACE_EVENT(gicv3_cpuif_virt_set_irqs, "GICv3 CPU i/f 0x%x virt HPPI update: setting FIQ %d IRQ %d");

// Priorities.

uint32_t icc_gprio_mask(GICv3CPUState* cs, int group) {
    // Group 1 takes Group 0's binary point when CBPR is set in its bank, and is then no longer Non-secure.
    if ((group == GRP_G1S && (cs->icc_ctlr_el1[BANK_S] & ICC_CTLR_EL1_CBPR)) ||
        (group == GRP_G1NS && (cs->icc_ctlr_el1[BANK_NS] & ICC_CTLR_EL1_CBPR))) {
        group = GRP_G0;
    }
    // The binary point splits a priority into a group part, which decides preemption, and a
    // subpriority below it.
    int bpr = int(cs->icc_bpr[group] & 7);
    if (group == GRP_G1NS) {
        // A zero would make the decrement negative. The minimum in icc_bpr_implemented is at least
        // 1 for this group, as there are at most 7 preemption bits.
        assert(bpr > 0);
        bpr--;
    }
    // A binary point of 2 gives a mask ending in 0xf8, so the low three bits are subpriority. With
    // 7 no bit of an 8-bit priority is left, and nothing preempts an active interrupt.
    return ~0u << (bpr + 1);
}

int icc_num_aprs(const GICv3CPUState* cs) {
    // One bit is kept per preemption level, in words of 32: up to 5 preemption bits need one word,
    // 6 need two and 7 need four. gicv3_init_cpuif defines registers for the same number of words.
    const int aprmax = 1 << std::max(cs->prebits - 5, 0);
    assert(aprmax <= 4);
    return aprmax;
}

// Finds the lowest set bit over all three groups, since a lower number is the more urgent
// priority, and scales it back up. With 5 preemption bits, bit 4 means 4 << 3 = 0x20; with 7, bit
// 3 of word 1 means 35 << 1 = 0x46. With nothing active the result is the idle value 0xff.
int icc_running_prio(GICv3CPUState* cs) {
    for (int i = 0; i < icc_num_aprs(cs); i++) {
        const uint32_t map = uint32_t(cs->icc_apr[GRP_G0][i] | cs->icc_apr[GRP_G1S][i] | cs->icc_apr[GRP_G1NS][i]);
        if (map) {
            return (i * 32 + std::countr_zero(map)) << (8 - cs->prebits);
        }
    }
    return 0xff;
}

bool icc_hppi_preempts(GICv3CPUState* cs) {
    // The comparison with the mask is strict: priority 0x80 is held back by a mask of 0x80. A mask
    // of 0 therefore blocks everything.
    if (cs->hppi.prio == 0xff || !cs->icc_igrpen[cs->hppi.grp] || cs->hppi.prio >= cs->icc_pmr_el1) {
        return false;
    }
    const int rprio = icc_running_prio(cs);
    // With nothing active there is nothing to preempt, and passing the mask is enough.
    if (rprio == 0xff) {
        return true;
    }
    // With a binary point of 2, a pending 0x24 against a running 0x20 compares as 0x20 against
    // 0x20 and waits, while 0x18 goes through.
    const uint32_t mask = icc_gprio_mask(cs, cs->hppi.grp);
    // Only the group priority preempts.
    return (cs->hppi.prio & mask) < (uint32_t(rprio) & mask);
}

// True means that ending an interrupt only drops the priority and a separate ICC_DIR write
// deactivates it. EL3, Secure and Non-secure software each have their own setting.
bool icc_eoimode_split(ARMCPUState* env, GICv3CPUState* cs) {
    if (gicv3_is_el3_or_mon(env)) {
        return cs->icc_ctlr_el3 & ICC_CTLR_EL3_EOIMODE_EL3;
    }
    if (arm_secure_below_el3(env)) {
        return cs->icc_ctlr_el1[BANK_S] & ICC_CTLR_EL1_EOIMODE;
    }
    return cs->icc_ctlr_el1[BANK_NS] & ICC_CTLR_EL1_EOIMODE;
}

/// The mask is 8 bits wide, of which the low 8 - `pribits` are not implemented: a stray high bit must not unmask
/// every priority.
uint64_t icc_pmr_implemented(const GICv3CPUState* cs, uint64_t value) {
    // With 5 priority bits a written 0xff is kept as 0xf8.
    return value & 0xff & ~0u << (8 - cs->pribits);
}

/// A binary point of `group`: its three bits, raised to the group's minimum. Non-secure Group 1 takes one more than
/// the others, and the priority masks rely on it.
uint64_t icc_bpr_implemented(const GICv3CPUState* cs, int group, uint64_t value) {
    // With 5 preemption bits the minimum is 2, or 3 for Non-secure Group 1; with 7 it is 0 or 1. A
    // smaller binary point would promise preemption levels that the active priority words cannot
    // record.
    const uint64_t minval = uint64_t(std::max((group == GRP_G1NS ? 8 : 7) - cs->prebits, 0));
    return std::max(value & 7, minval);
}

/// Whether a Non-secure reader sees the Non-secure view of PMR and RPR.
bool icc_ns_adjusted(ARMCPUState* env) {
    // Applies only when EL3 exists and claims FIQs; otherwise Non-secure software works with the
    // full priority range.
    return gicv3_has_el3(env) && !arm_in_secure_state(env) && (env->sysregs.scr_el3 & SCR_FIQ);
}

// Non-secure software sees the upper half of the range stretched over all of it: 0xa0 appears as
// 0x40, and anything in the Secure half as 0. The idle value 0xff is passed through, since
// shifting would turn it into 0xfe.
uint64_t icc_ns_view(uint64_t prio) {
    if (!(prio & 0x80)) {
        return 0;
    }
    if ((prio & 0xff) == 0xff) {
        return 0xff;
    }
    return (prio << 1) & 0xff;
}

// Activation, priority drop and deactivation.

void icc_activate(GICv3CPUState* cs, int irq) {
    // Group and priority come from hppi, so they are used up before the recalculations below,
    // which may replace it.
    const int group = cs->hppi.grp;
    // The inverse of icc_running_prio: with 5 preemption bits and mask 0xf8, priority 0x48 becomes
    // bit 9, which reads back as 9 << 3 = 0x48. Subpriority bits are masked off because they play
    // no part in preemption.
    const uint32_t bit = (cs->hppi.prio & icc_gprio_mask(cs, group)) >> (8 - cs->prebits);
    cs->icc_apr[group][bit / 32] |= 1u << (bit % 32);
    GICv3State* s = cs->gic;
    // Private interrupts keep their state in this CPU's redistributor, shared ones in the
    // distributor.
    if (irq < 32) {
        cs->gicr_iactiver0 |= 1u << irq;
        cs->gicr_ipendr0 &= ~(1u << irq);
        gicv3_redist_recalc(cs);
    } else if (irq < GICV3_LPI_INTID_START) {
        // Distributor state exists only for the implemented SPIs.
        if (irq < int(s->num_irq)) {
            gicv3_gicd_set_bit(s->active, irq, true);
            gicv3_gicd_set_bit(s->pending, irq, false);
            gicv3_update_spis(s, irq, 1);
        }
    } else {
        // An LPI has no active state, so taking it only clears its pending bit.
        gicv3_redist_change_lpi_pending(cs, irq, 0);
    }
}

void icc_priority_drop(GICv3CPUState* cs, int group) {
    for (int i = 0; i < icc_num_aprs(cs); i++) {
        uint64_t& apr = cs->icc_apr[group][i];
        if (uint32_t(apr)) {
            // Clears the lowest set bit, the most urgent active priority of the group: 0b10100
            // becomes 0b10000. The loop stops there, because one ending retires one priority
            // level.
            apr &= apr - 1;
            break;
        }
    }
    // The running priority may have fallen, so an interrupt that was waiting behind it may now be
    // signalled.
    gicv3_cpuif_update(cs);
}

}  // namespace

// Clears only the active state and leaves the active priorities alone; those belong to
// icc_priority_drop. The recalculation is needed because an interrupt that is still pending can be
// delivered again once it is no longer active. Numbers past the implemented interrupts, LPIs among
// them, are ignored.
void icc_deactivate(GICv3CPUState* cs, int irq) {
    GICv3State* s = cs->gic;
    if (irq < 32) {
        cs->gicr_iactiver0 &= ~(1u << irq);
        gicv3_redist_recalc(cs);
    } else if (irq < GICV3_MAXIRQ && irq < int(s->num_irq)) {
        gicv3_gicd_set_bit(s->active, irq, false);
        gicv3_update_spis(s, irq, 1);
    }
}

namespace {

// Names the group that holds the running priority, or -1 if nothing is active. An empty word
// counts as 32 trailing zeros and so loses: with Group 0 at 0x10, Secure Group 1 empty and
// Non-secure Group 1 at 0x4, the positions are 4, 32 and 2, and Non-secure Group 1 wins. On a tie
// Group 0 goes first, then Secure Group 1.
int icc_active_group(GICv3CPUState* cs) {
    for (int i = 0; i < icc_num_aprs(cs); i++) {
        const int g0 = std::countr_zero(uint32_t(cs->icc_apr[GRP_G0][i]));
        const int g1 = std::countr_zero(uint32_t(cs->icc_apr[GRP_G1S][i]));
        const int g1ns = std::countr_zero(uint32_t(cs->icc_apr[GRP_G1NS][i]));
        if (g1ns < g0 && g1ns < g1) {
            return GRP_G1NS;
        }
        if (g1 < g0) {
            return GRP_G1S;
        }
        // If Group 0 is empty too, this word has no bit at all and the search moves on to the
        // next, less urgent one.
        if (g0 < 32) {
            return GRP_G0;
        }
    }
    return -1;
}

// Serves both the acknowledge register, whose caller then activates the result, and ICC_HPPIR0,
// which merely shows it, so it must not change any state.
int icc_group0_hppi(GICv3CPUState* cs, ARMCPUState* env) {
    if (cs->hppi.prio == 0xff) {
        return INTID_SPURIOUS;
    }
    // With GICD_CTLR_DS set there is a single security state and no interrupt counts as Secure.
    const bool irq_is_secure = !(cs->gic->gicd_ctlr & GICD_CTLR_DS) && cs->hppi.grp != GRP_G1NS;
    if (cs->hppi.grp != GRP_G0 && !gicv3_is_el3_or_mon(env)) {
        return INTID_SPURIOUS;
    }
    if (irq_is_secure && !arm_in_secure_state(env)) {
        return INTID_SPURIOUS;
    }
    if (cs->hppi.grp != GRP_G0) {
        // Only EL3 gets here: it learns which state should take the interrupt.
        return irq_is_secure ? INTID_SECURE : INTID_NONSECURE;
    }
    return cs->hppi.irq;
}

// The Group 1 counterpart, under the same no-change rule. A Group 0 candidate reads as spurious
// here, even at EL3.
int icc_group1_hppi(GICv3CPUState* cs, ARMCPUState* env) {
    if (cs->hppi.prio == 0xff || cs->hppi.grp == GRP_G0) {
        return INTID_SPURIOUS;
    }
    const bool irq_is_secure = !(cs->gic->gicd_ctlr & GICD_CTLR_DS) && cs->hppi.grp != GRP_G1NS;
    if (irq_is_secure && !arm_in_secure_state(env)) {
        return INTID_SPURIOUS;
    }
    // Secure software below EL3 does not get Non-secure interrupts; EL3 does, and receives the
    // real number.
    if (!irq_is_secure && arm_in_secure_state(env) && !gicv3_is_el3_or_mon(env)) {
        return INTID_SPURIOUS;
    }
    return cs->hppi.irq;
}

// Access checks.

CPAccessResult gicv3_access_common(ARMCPUState* env, uint64_t trap_bit, bool use_irq, bool use_fiq) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int el = icc_current_el(env);
    CPAccessResult r = CP_ACCESS_OK;
    // The hypervisor's own trap is tested first, so it wins over routing to EL3. It concerns only
    // Non-secure EL1.
    if ((cs->ich_hcr_el2 & trap_bit) && el == 1 && !arm_secure_below_el3(env)) {
        return CP_ACCESS_TRAP_EL2;
    }
    const uint64_t scr = env->sysregs.scr_el3;
    // A register shared by both kinds of interrupt needs both routing bits before it traps to EL3,
    // since with one clear the lower levels still own part of it.
    const bool scr_bits = (!use_irq || (scr & SCR_IRQ)) && (!use_fiq || (scr & SCR_FIQ));
    if (gicv3_has_el3(env) && scr_bits) {
        const uint64_t hcr = arm_hcr_el2_eff(env);
        const uint64_t hcr_bits = (use_irq ? HCR_IMO : 0) | (use_fiq ? HCR_FMO : 0);
        switch (el) {
        case 1:
            // If the hypervisor has taken over these interrupts, the access goes to the virtual
            // interface and EL3 has no claim on it. For a shared register either bit is enough.
            if (!(hcr & hcr_bits)) {
                r = CP_ACCESS_TRAP_EL3;
            }
            break;
        case 2: r = CP_ACCESS_TRAP_EL3; break;
        case 3:
            // With an AArch32 EL3, only Monitor mode may reach the register; the other modes at
            // EL3 are refused.
            if (!arm_el_is_aa64(env, 3) && !gicv3_is_el3_or_mon(env)) {
                r = CP_ACCESS_TRAP_EL3;
            }
            break;
        default: break;
        }
    }
    // An AArch32 EL3 cannot be the target of this kind of trap, so the access gets the plain trap
    // result.
    if (r == CP_ACCESS_TRAP_EL3 && !arm_el_is_aa64(env, 3)) {
        r = CP_ACCESS_TRAP;
    }
    return r;
}

CPAccessResult gicv3_irqfiq_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return gicv3_access_common(env, ICH_HCR_EL2_TC, true, true);
}

CPAccessResult gicv3_fiq_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return gicv3_access_common(env, ICH_HCR_EL2_TALL0, false, true);
}

CPAccessResult gicv3_irq_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return gicv3_access_common(env, ICH_HCR_EL2_TALL1, true, false);
}

CPAccessResult gicv3_dir_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool isread) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    // Deactivation has a trap bit of its own, so a hypervisor can catch this register and leave
    // the others alone. The common checks follow.
    if ((cs->ich_hcr_el2 & ICH_HCR_EL2_TDIR) && icc_current_el(env) == 1 && !arm_secure_below_el3(env)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return gicv3_irqfiq_access(env, ri, isread);
}

CPAccessResult gicv3_sgi_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool isread) {
    // The SGI registers have no virtual form. A guest whose interrupts are virtualized therefore
    // traps, which is why the SGI write handlers have no branch to an icv_ function.
    if (icc_current_el(env) == 1 && (arm_hcr_el2_eff(env) & (HCR_IMO | HCR_FMO))) {
        return CP_ACCESS_TRAP_EL2;
    }
    return gicv3_irqfiq_access(env, ri, isread);
}

// The registers.

/// Group 1 in the bank of the access: Non-secure unless the access is Secure below EL3.
int icc_bank_group1(ARMCPUState* env) { return gicv3_use_ns_bank(env) ? GRP_G1NS : GRP_G1S; }

uint64_t icc_pmr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        return icv_pmr_read(env, nullptr);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    uint64_t value = cs->icc_pmr_el1;
    if (icc_ns_adjusted(env)) {
        value = icc_ns_view(value);
    }
    trace_gicv3_icc_pmr_read(gicv3_redist_affid(cs), value);
    return value;
}

void icc_pmr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        icv_pmr_write(env, nullptr, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icc_pmr_write(gicv3_redist_affid(cs), value);
    value &= 0xff;
    if (icc_ns_adjusted(env)) {
        // A mask in the lower half was set by Secure software. Letting the write through would
        // raise the mask and admit interrupts that are being held back.
        if (!(cs->icc_pmr_el1 & 0x80)) {
            return;
        }
        // The reverse of icc_ns_view: a Non-secure 0x40 is stored as 0xa0 and reads back as 0x40.
        value = (value >> 1) | 0x80;
    }
    cs->icc_pmr_el1 = icc_pmr_implemented(cs, value);
    // A changed mask can both release a waiting interrupt and withdraw one already signalled.
    gicv3_cpuif_update(cs);
}

uint64_t icc_iar_read(ARMCPUState* env, GICv3CPUState* cs, bool group1) {
    int irq = INTID_SPURIOUS;
    // A candidate that cannot preempt is not handed out, and the read returns the spurious number.
    if (icc_hppi_preempts(cs)) {
        irq = group1 ? icc_group1_hppi(cs, env) : icc_group0_hppi(cs, env);
    }
    // The special numbers from INTID_SECURE through INTID_SPURIOUS are answers, not interrupts,
    // and must not be activated. Numbers above that range are LPIs and do get activated.
    if (irq < INTID_SECURE || irq > INTID_SPURIOUS) {
        icc_activate(cs, irq);
    }
    return uint64_t(irq);
}

uint64_t icc_iar0_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, HCR_FMO)) {
        return icv_iar_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = icc_iar_read(env, cs, false);
    trace_gicv3_icc_iar0_read(gicv3_redist_affid(cs), value);
    return value;
}

uint64_t icc_iar1_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, HCR_IMO)) {
        return icv_iar_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = icc_iar_read(env, cs, true);
    trace_gicv3_icc_iar1_read(gicv3_redist_affid(cs), value);
    return value;
}

void icc_eoir_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->crm == 12))) {
        icv_eoir_write(env, ri, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    GICv3State* s = cs->gic;
    // One handler serves both registers: CRm 12 is Group 1 and CRm 8 is Group 0.
    const bool group1 = ri->crm == 12;
    const int irq = int(value & 0xffffff);
    trace_gicv3_icc_eoir_write(group1, gicv3_redist_affid(cs), value);
    // Special numbers such as the spurious one end here, so writing one back drops no priority.
    // LPIs lie beyond num_irq and are let through separately, because they too left an active
    // priority behind.
    if (irq >= int(s->num_irq) && !(s->has_lpi && irq >= GICV3_LPI_INTID_START)) {
        return;
    }
    // The group comes from the running priority, not from the number written. A write that does
    // not match it in group or security state is ignored below and would otherwise retire someone
    // else's priority.
    const int grp = icc_active_group(cs);
    switch (grp) {
    case GRP_G0:
        // Non-secure software may end a Group 0 interrupt only when there is a single security
        // state or no EL3.
        if (group1 || (!(s->gicd_ctlr & GICD_CTLR_DS) && gicv3_has_el3(env) && !arm_in_secure_state(env))) {
            return;
        }
        break;
    case GRP_G1S:
        if (!group1 || !arm_in_secure_state(env)) {
            return;
        }
        break;
    case GRP_G1NS:
        if (!group1 || (arm_in_secure_state(env) && !gicv3_is_el3_or_mon(env))) {
            return;
        }
        break;
    default: log_guest_error("icc_eoir_write: IRQ %d isn't active\n", irq); return;
    }
    // The priority drop happens in both modes. For an LPI it is the whole effect, as
    // icc_deactivate ignores its number.
    icc_priority_drop(cs, grp);
    if (!icc_eoimode_split(env, cs)) {
        icc_deactivate(cs, irq);
    }
}

uint64_t icc_hppir0_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, HCR_FMO)) {
        return icv_hppir_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    // Unlike the acknowledge read, this does not ask whether the candidate would preempt, so it
    // also shows an interrupt that is masked or waiting.
    const uint64_t value = uint64_t(icc_group0_hppi(cs, env));
    trace_gicv3_icc_hppir0_read(gicv3_redist_affid(cs), value);
    return value;
}

uint64_t icc_hppir1_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, HCR_IMO)) {
        return icv_hppir_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = uint64_t(icc_group1_hppi(cs, env));
    trace_gicv3_icc_hppir1_read(gicv3_redist_affid(cs), value);
    return value;
}

/// The binary point register that an access reaches: its group, or -1 for a write that is ignored.
int icc_bpr_group(ARMCPUState* env, GICv3CPUState* cs, bool group1, bool is_write, bool* plus_one) {
    *plus_one = false;
    if (!group1) {
        return GRP_G0;
    }
    if (gicv3_use_ns_bank(env)) {
        // Below EL3, CBPR makes the Non-secure register a view of Group 0's binary point: reads
        // give that value plus one and writes are dropped. EL3 still reaches the real register.
        if (!gicv3_is_el3_or_mon(env) && (cs->icc_ctlr_el1[BANK_NS] & ICC_CTLR_EL1_CBPR)) {
            if (is_write) {
                return -1;
            }
            *plus_one = true;
            return GRP_G0;
        }
        return GRP_G1NS;
    }
    // In the Secure bank CBPR makes the register a full alias of Group 0's, for reading and
    // writing and without the offset.
    if (!gicv3_is_el3_or_mon(env) && (cs->icc_ctlr_el1[BANK_S] & ICC_CTLR_EL1_CBPR)) {
        return GRP_G0;
    }
    return GRP_G1S;
}

uint64_t icc_bpr_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->crm == 12))) {
        return icv_bpr_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const bool group1 = ri->crm == 12;
    bool plus_one;
    const int grp = icc_bpr_group(env, cs, group1, false, &plus_one);
    uint64_t value = cs->icc_bpr[grp];
    if (plus_one) {
        // Saturates in the three-bit field: a Group 0 binary point of 2 reads as 3, and 7 stays 7.
        value = std::min<uint64_t>(value + 1, 7);
    }
    trace_gicv3_icc_bpr_read(group1, gicv3_redist_affid(cs), value);
    return value;
}

void icc_bpr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->crm == 12))) {
        icv_bpr_write(env, ri, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const bool group1 = ri->crm == 12;
    trace_gicv3_icc_bpr_write(group1, gicv3_redist_affid(cs), value);
    bool plus_one;
    const int grp = icc_bpr_group(env, cs, group1, true, &plus_one);
    if (grp < 0) {
        return;
    }
    // The field is three bits wide: they are taken before the value is raised to the minimum.
    cs->icc_bpr[grp] = icc_bpr_implemented(cs, grp, value);
    gicv3_cpuif_update(cs);
}

uint64_t icc_ap_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->crm & 1))) {
        return icv_ap_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    // Group 0's registers sit at op2 4 to 7 and Group 1's at 0 to 3, so the low two bits give the
    // word in both cases: op2 6 is word 2.
    const int regno = ri->opc2 & 3;
    const bool group1 = ri->crm & 1;
    const int grp = group1 ? icc_bank_group1(env) : GRP_G0;
    const uint64_t value = cs->icc_apr[grp][regno];
    trace_gicv3_icc_ap_read(group1, regno, gicv3_redist_affid(cs), value);
    return value;
}

void icc_ap_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->crm & 1))) {
        icv_ap_write(env, ri, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int regno = ri->opc2 & 3;
    const bool group1 = ri->crm & 1;
    const int grp = group1 ? icc_bank_group1(env) : GRP_G0;
    trace_gicv3_icc_ap_write(group1, regno, gicv3_redist_affid(cs), value);
    // Non-secure software must not claim active priorities in the Secure half of the range.
    if (grp == GRP_G1NS && regno < 2 && gicv3_has_el3(env)) {
        // With 7 preemption bits, words 0 and 1 hold levels 0 to 63, which are the priorities 0 to
        // 0x7e. The reads have no such limit.
        return;
    }
    // The words are 64 bits in storage but hold 32 levels each, so the upper half has to stay
    // zero.
    cs->icc_apr[grp][regno] = value & 0xffffffff;
    gicv3_cpuif_update(cs);
}

void icc_dir_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        icv_dir_write(env, nullptr, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    GICv3State* s = cs->gic;
    const int irq = int(value & 0xffffff);
    trace_gicv3_icc_dir_write(gicv3_redist_affid(cs), value);
    // LPIs are excluded by the plain upper bound, as they have nothing to deactivate. When the
    // modes are not split, the end-of-interrupt write has already done the work.
    if (irq >= int(s->num_irq) || !icc_eoimode_split(env, cs)) {
        return;
    }
    // The group comes from the interrupt's configuration here, unlike in icc_eoir_write, because
    // by now its active priority may be gone.
    const int grp = gicv3_group_of(s, cs, irq);
    const bool single_sec_state = s->gicd_ctlr & GICD_CTLR_DS;
    const bool irq_is_secure = !single_sec_state && grp != GRP_G1NS;
    const bool irq_is_grp0 = grp == GRP_G0;
    const uint64_t scr = env->sysregs.scr_el3;
    const bool route_fiq_to_el3 = scr & SCR_FIQ;
    const bool route_irq_to_el3 = scr & SCR_IRQ;
    bool allowed;
    switch (icc_current_el(env)) {
    case 3: allowed = true; break;
    // EL2 may deactivate what is not routed to EL3: Group 0 by the FIQ bit and only with a single
    // security state, Non-secure Group 1 by the IRQ bit.
    case 2:
        allowed = (single_sec_state && irq_is_grp0 && !route_fiq_to_el3) ||
                  (!irq_is_secure && !irq_is_grp0 && !route_irq_to_el3);
        break;
    default:
        // Non-secure EL1 needs in addition that the hypervisor has not claimed that kind of
        // interrupt.
        if (!arm_secure_below_el3(env)) {
            const uint64_t hcr = arm_hcr_el2_eff(env);
            allowed = (single_sec_state && irq_is_grp0 && !route_fiq_to_el3 && !(hcr & HCR_FMO)) ||
                      (!irq_is_secure && !irq_is_grp0 && !route_irq_to_el3 && !(hcr & HCR_IMO));
        } else {
            // For Secure EL1 only the routing to EL3 counts, and Group 1 interrupts of either
            // security state are accepted.
            allowed = (irq_is_grp0 && !route_fiq_to_el3) || (!irq_is_grp0 && !route_irq_to_el3);
        }
        break;
    }
    if (allowed) {
        icc_deactivate(cs, irq);
    }
}

uint64_t icc_rpr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        return icv_rpr_read(env, nullptr);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    uint64_t prio = uint64_t(icc_running_prio(cs));
    // The adjustment keeps the idle value 0xff, so Non-secure software can still tell that nothing
    // is active.
    if (icc_ns_adjusted(env)) {
        prio = icc_ns_view(prio);
    }
    trace_gicv3_icc_rpr_read(gicv3_redist_affid(cs), prio);
    return prio;
}

void icc_generate_sgi(GICv3CPUState* cs, uint64_t value, int grp, bool ns) {
    GICv3State* s = cs->gic;
    // Gathers Aff3, Aff2 and Aff1 from their separate fields into 24 bits. A value of 0x03010005
    // asks for SGI 3 on Aff1 1 with target list 0b101, which means the CPUs with Aff0 0 and 2.
    const uint32_t aff = uint32_t(((value >> 48) & 0xff) << 16 | ((value >> 32) & 0xff) << 8 | ((value >> 16) & 0xff));
    const int irq = int((value >> 24) & 0xf);
    const bool irm = (value >> 40) & 1;
    const uint32_t targetlist = value & 0xffff;
    // With a single security state there is no Secure Group 1, so the request is made for Group 0.
    if (grp == GRP_G1S && (s->gicd_ctlr & GICD_CTLR_DS)) {
        grp = GRP_G0;
    }
    trace_gicv3_icc_generate_sgi(gicv3_redist_affid(cs), irq, irm, aff, targetlist);
    for (GICv3CPUState& ocs : s->cpu) {
        // In this mode every CPU except the sender is a target, and the affinity and target list
        // are ignored.
        if (irm) {
            if (&ocs == cs) {
                continue;
            }
        } else {
            // The upper 24 bits of gicr_typer are Aff3, Aff2 and Aff1 in the same packing as aff,
            // so one comparison covers all three.
            const uint32_t ocs_aff = uint32_t(ocs.gicr_typer >> 40);
            const uint32_t aff0 = uint32_t(ocs.gicr_typer >> 32) & 0xff;
            // The list has 16 places. A larger Aff0 cannot be named in it, and testing that first
            // also keeps the shift below the width of the type.
            if (ocs_aff != aff || aff0 > 15 || !((targetlist >> aff0) & 1)) {
                continue;
            }
        }
        gicv3_redist_send_sgi(&ocs, grp, irq, ns);
    }
}

void icc_sgi0r_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    icc_generate_sgi(icc_cs_from_env(env), value, GRP_G0, !arm_in_secure_state(env));
}

void icc_sgi1r_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const bool ns = !arm_in_secure_state(env);
    icc_generate_sgi(icc_cs_from_env(env), value, ns ? GRP_G1NS : GRP_G1S, ns);
}

// Targets Group 1 of the other security state: a Secure caller raises a Non-secure interrupt and
// the reverse.
void icc_asgi1r_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const bool ns = !arm_in_secure_state(env);
    icc_generate_sgi(icc_cs_from_env(env), value, ns ? GRP_G1S : GRP_G1NS, ns);
}

uint64_t icc_igrpen_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->opc2 & 1))) {
        return icv_igrpen_read(env, ri);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    // The enable registers share a CRm, so here the low bit of op2 tells the groups apart: 6 is
    // Group 0 and 7 is Group 1.
    const bool group1 = ri->opc2 & 1;
    const int grp = group1 ? icc_bank_group1(env) : GRP_G0;
    const uint64_t value = cs->icc_igrpen[grp];
    trace_gicv3_icc_igrpen_read(group1, gicv3_redist_affid(cs), value);
    return value;
}

void icc_igrpen_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (icc_routed_to_icv(env, icc_hcr_bit(ri->opc2 & 1))) {
        icv_igrpen_write(env, ri, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const bool group1 = ri->opc2 & 1;
    const int grp = group1 ? icc_bank_group1(env) : GRP_G0;
    trace_gicv3_icc_igrpen_write(group1, gicv3_redist_affid(cs), value);
    // One bit is kept, because icc_igrpen1_el3_read shifts the Secure value into bit 1 beside the
    // Non-secure one.
    cs->icc_igrpen[grp] = value & 1;
    gicv3_cpuif_update(cs);
}

uint64_t icc_igrpen1_el3_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = cs->icc_igrpen[GRP_G1S] << 1 | cs->icc_igrpen[GRP_G1NS];
    trace_gicv3_icc_igrpen1_el3_read(gicv3_redist_affid(cs), value);
    return value;
}

// EL3 sets both Group 1 enables in one write: a value of 2 enables Secure Group 1 and disables
// Non-secure Group 1.
void icc_igrpen1_el3_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icc_igrpen1_el3_write(gicv3_redist_affid(cs), value);
    cs->icc_igrpen[GRP_G1NS] = value & 1;
    cs->icc_igrpen[GRP_G1S] = (value >> 1) & 1;
    gicv3_cpuif_update(cs);
}

uint64_t icc_ctlr_el1_read(ARMCPUState* env, const ARMCPRegInfo*) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        return icv_ctlr_read(env, nullptr);
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const uint64_t value = cs->icc_ctlr_el1[gicv3_use_ns_bank(env) ? BANK_NS : BANK_S];
    trace_gicv3_icc_ctlr_read(gicv3_redist_affid(cs), value);
    return value;
}

void icc_ctlr_el1_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    if (icc_routed_to_icv(env, HCR_FMO | HCR_IMO)) {
        icv_ctlr_write(env, nullptr, value);
        return;
    }
    GICv3CPUState* cs = icc_cs_from_env(env);
    const int bank = gicv3_use_ns_bank(env) ? BANK_NS : BANK_S;
    trace_gicv3_icc_ctlr_write(gicv3_redist_affid(cs), value);
    uint64_t mask;
    if (gicv3_has_el3(env) && !(cs->gic->gicd_ctlr & GICD_CTLR_DS)) {
        // EL3 owns CBPR.
        mask = ICC_CTLR_EL1_EOIMODE;
    } else {
        mask = ICC_CTLR_EL1_EOIMODE | ICC_CTLR_EL1_CBPR;
    }
    // Bits outside the mask keep their stored values, so the fixed fields set at reset survive a
    // write.
    cs->icc_ctlr_el1[bank] = (cs->icc_ctlr_el1[bank] & ~mask) | (value & mask);
    gicv3_cpuif_update(cs);
}

// The EL1 settings are stored only in the two banks and are merged into the result here. A change
// made through ICC_CTLR_EL1 is thus visible to EL3 without a second copy to keep in step.
uint64_t icc_ctlr_el3_read(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    uint64_t value = cs->icc_ctlr_el3;
    if (cs->icc_ctlr_el1[BANK_NS] & ICC_CTLR_EL1_EOIMODE) {
        value |= ICC_CTLR_EL3_EOIMODE_EL1NS;
    }
    if (cs->icc_ctlr_el1[BANK_NS] & ICC_CTLR_EL1_CBPR) {
        value |= ICC_CTLR_EL3_CBPR_EL1NS;
    }
    if (cs->icc_ctlr_el1[BANK_S] & ICC_CTLR_EL1_EOIMODE) {
        value |= ICC_CTLR_EL3_EOIMODE_EL1S;
    }
    if (cs->icc_ctlr_el1[BANK_S] & ICC_CTLR_EL1_CBPR) {
        value |= ICC_CTLR_EL3_CBPR_EL1S;
    }
    trace_gicv3_icc_ctlr_el3_read(gicv3_redist_affid(cs), value);
    return value;
}

void icc_ctlr_el3_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    trace_gicv3_icc_ctlr_el3_write(gicv3_redist_affid(cs), value);
    // Translates a pair of EL3 bit positions into the positions the EL1 banks use, so the same
    // code serves both banks.
    const auto bank_bits = [&](uint64_t eoimode, uint64_t cbpr) {
        uint64_t bits = 0;
        bits |= value & eoimode ? ICC_CTLR_EL1_EOIMODE : 0;
        bits |= value & cbpr ? ICC_CTLR_EL1_CBPR : 0;
        return bits;
    };
    const uint64_t mask = ICC_CTLR_EL1_EOIMODE | ICC_CTLR_EL1_CBPR;
    cs->icc_ctlr_el1[BANK_NS] =
        uint32_t((cs->icc_ctlr_el1[BANK_NS] & ~mask) | bank_bits(ICC_CTLR_EL3_EOIMODE_EL1NS, ICC_CTLR_EL3_CBPR_EL1NS));
    cs->icc_ctlr_el1[BANK_S] =
        uint32_t((cs->icc_ctlr_el1[BANK_S] & ~mask) | bank_bits(ICC_CTLR_EL3_EOIMODE_EL1S, ICC_CTLR_EL3_CBPR_EL1S));
    // Only EL3's own mode is kept in this word. Storing the EL1 bits as well would let stale
    // copies show up in later reads.
    cs->icc_ctlr_el3 = (cs->icc_ctlr_el3 & ~ICC_CTLR_EL3_EOIMODE_EL3) | (value & ICC_CTLR_EL3_EOIMODE_EL3);
    gicv3_cpuif_update(cs);
}

/// ICC_CTLR_EL1's fixed fields: A3V, 24-bit INTIDs and the priority bits.
uint64_t icc_ctlr_el1_fixed(const GICv3CPUState* cs) { return 0x8800 | uint64_t(cs->pribits - 1) << 8; }
/// ICC_CTLR_EL3's: nDS as well.
uint64_t icc_ctlr_el3_fixed(const GICv3CPUState* cs) { return 0x20000 | icc_ctlr_el1_fixed(cs); }

// Resets the whole interface although it hangs on the ICC_PMR_EL1 row alone. The fixed fields and
// the binary points depend on the priority widths, so those have to be set by then.
void icc_reset(ARMCPUState* env, const ARMCPRegInfo*) {
    GICv3CPUState* cs = icc_cs_from_env(env);
    // With 5 priority bits this is 0x8800 | 4 << 8 = 0x8c00, and the EL3 word becomes 0x28c00.
    cs->icc_ctlr_el1[BANK_S] = cs->icc_ctlr_el1[BANK_NS] = icc_ctlr_el1_fixed(cs);
    // No priority is below 0, so nothing is signalled until software raises the mask.
    cs->icc_pmr_el1 = 0;
    // These are the minimums of icc_bpr_implemented, giving the finest preemption available: 2, 2
    // and 3 with 5 preemption bits.
    cs->icc_bpr[GRP_G0] = uint64_t(7 - cs->prebits);
    cs->icc_bpr[GRP_G1S] = uint64_t(7 - cs->prebits);
    cs->icc_bpr[GRP_G1NS] = uint64_t(8 - cs->prebits);
    for (auto& words : cs->icc_apr) {
        for (uint64_t& word : words) {
            word = 0;
        }
    }
    for (uint64_t& enable : cs->icc_igrpen) {
        enable = 0;
    }
    cs->icc_ctlr_el3 = icc_ctlr_el3_fixed(cs);
    ich_reset(cs);
}

constexpr uint32_t IO = ARM_CP_IO | ARM_CP_NO_RAW;

/// ICC_AP<group>R<n>_EL1, the active priorities of a group: group 0's at CRm 8 and op2 4 to 7, group 1's at CRm 9
/// and op2 0 to 3.
constexpr CPRegRow icc_apr(const char* name, unsigned group, unsigned n) {
    return both_reg(name, 3, 0, 12, 8 + group, group ? n : 4 + n, PL1_RW)
        .flags(IO)
        .check(group ? gicv3_irq_access : gicv3_fiq_access)
        .read(icc_ap_read)
        .write(icc_ap_write);
}

/// ICH_AP<group>R<n>_EL2, the virtual active priorities: at CRm 8 or 9 and op2 0 to 3.
constexpr CPRegRow ich_apr(const char* name, unsigned group, unsigned n) {
    return both_reg(name, 3, 4, 12, 8 + group, n, PL2_RW).flags(IO).read(ich_ap_read).write(ich_ap_write);
}

// The rows that exist whatever the priority width. Only one carries the reset function, because a
// single call covers every register of the interface.
constexpr CPRegRow gicv3_cpuif_reginfo[] = {
    both_reg("ICC_PMR_EL1", 3, 0, 4, 6, 0, PL1_RW)
        .flags(IO)
        .check(gicv3_irqfiq_access)
        .read(icc_pmr_read)
        .write(icc_pmr_write)
        .reset(icc_reset),
    both_reg("ICC_IAR0_EL1", 3, 0, 12, 8, 0, PL1_R).flags(IO).check(gicv3_fiq_access).read(icc_iar0_read),
    both_reg("ICC_EOIR0_EL1", 3, 0, 12, 8, 1, PL1_W).flags(IO).check(gicv3_fiq_access).write(icc_eoir_write),
    both_reg("ICC_HPPIR0_EL1", 3, 0, 12, 8, 2, PL1_R).flags(IO).check(gicv3_fiq_access).read(icc_hppir0_read),
    both_reg("ICC_BPR0_EL1", 3, 0, 12, 8, 3, PL1_RW)
        .flags(IO)
        .check(gicv3_fiq_access)
        .read(icc_bpr_read)
        .write(icc_bpr_write),
    icc_apr("ICC_AP0R0_EL1", 0, 0),
    icc_apr("ICC_AP1R0_EL1", 1, 0),
    both_reg("ICC_DIR_EL1", 3, 0, 12, 11, 1, PL1_W).flags(IO).check(gicv3_dir_access).write(icc_dir_write),
    both_reg("ICC_RPR_EL1", 3, 0, 12, 11, 3, PL1_R).flags(IO).check(gicv3_irqfiq_access).read(icc_rpr_read),
    aa64_reg("ICC_SGI1R_EL1", 3, 0, 12, 11, 5, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_sgi1r_write),
    cp15_reg64("ICC_SGI1R", 0, 12, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_sgi1r_write),
    aa64_reg("ICC_ASGI1R_EL1", 3, 0, 12, 11, 6, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_asgi1r_write),
    cp15_reg64("ICC_ASGI1R", 1, 12, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_asgi1r_write),
    aa64_reg("ICC_SGI0R_EL1", 3, 0, 12, 11, 7, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_sgi0r_write),
    cp15_reg64("ICC_SGI0R", 2, 12, PL1_W).flags(IO).check(gicv3_sgi_access).write(icc_sgi0r_write),
    both_reg("ICC_IAR1_EL1", 3, 0, 12, 12, 0, PL1_R).flags(IO).check(gicv3_irq_access).read(icc_iar1_read),
    both_reg("ICC_EOIR1_EL1", 3, 0, 12, 12, 1, PL1_W).flags(IO).check(gicv3_irq_access).write(icc_eoir_write),
    both_reg("ICC_HPPIR1_EL1", 3, 0, 12, 12, 2, PL1_R).flags(IO).check(gicv3_irq_access).read(icc_hppir1_read),
    both_reg("ICC_BPR1_EL1", 3, 0, 12, 12, 3, PL1_RW)
        .flags(IO)
        .check(gicv3_irq_access)
        .read(icc_bpr_read)
        .write(icc_bpr_write),
    both_reg("ICC_CTLR_EL1", 3, 0, 12, 12, 4, PL1_RW)
        .flags(IO)
        .check(gicv3_irqfiq_access)
        .read(icc_ctlr_el1_read)
        .write(icc_ctlr_el1_write),
    // System register access only, with no bypass of the signals to the CPU.
    both_reg("ICC_SRE_EL1", 3, 0, 12, 12, 5, PL1_RW).flags(ARM_CP_NO_RAW).constant(7),
    both_reg("ICC_IGRPEN0_EL1", 3, 0, 12, 12, 6, PL1_RW)
        .flags(IO)
        .check(gicv3_fiq_access)
        .read(icc_igrpen_read)
        .write(icc_igrpen_write),
    both_reg("ICC_IGRPEN1_EL1", 3, 0, 12, 12, 7, PL1_RW)
        .flags(IO)
        .check(gicv3_irq_access)
        .read(icc_igrpen_read)
        .write(icc_igrpen_write),
    both_reg("ICC_SRE_EL2", 3, 4, 12, 9, 5, PL2_RW).flags(ARM_CP_NO_RAW).constant(0xf),
    both_reg("ICC_CTLR_EL3", 3, 6, 12, 12, 4, PL3_RW).flags(IO).read(icc_ctlr_el3_read).write(icc_ctlr_el3_write),
    both_reg("ICC_SRE_EL3", 3, 6, 12, 12, 5, PL3_RW).flags(ARM_CP_NO_RAW).constant(0xf),
    both_reg("ICC_IGRPEN1_EL3", 3, 6, 12, 12, 7, PL3_RW)
        .flags(IO)
        .read(icc_igrpen1_el3_read)
        .write(icc_igrpen1_el3_write),
};

// The second active priority word, defined from 6 preemption bits upwards.
constexpr CPRegRow gicv3_cpuif_icc_apxr1_reginfo[] = {
    icc_apr("ICC_AP0R1_EL1", 0, 1),
    icc_apr("ICC_AP1R1_EL1", 1, 1),
};

// Words 2 and 3, defined only with 7 preemption bits.
constexpr CPRegRow gicv3_cpuif_icc_apxr23_reginfo[] = {
    icc_apr("ICC_AP0R2_EL1", 0, 2),
    icc_apr("ICC_AP0R3_EL1", 0, 3),
    icc_apr("ICC_AP1R2_EL1", 1, 2),
    icc_apr("ICC_AP1R3_EL1", 1, 3),
};

// The hypervisor's control registers, defined only for a CPU with EL2. They need no check function
// of the kind above, being accessible from EL2 upwards only.
constexpr CPRegRow gicv3_cpuif_hcr_reginfo[] = {
    ich_apr("ICH_AP0R0_EL2", 0, 0),
    ich_apr("ICH_AP1R0_EL2", 1, 0),
    both_reg("ICH_HCR_EL2", 3, 4, 12, 11, 0, PL2_RW).flags(IO).read(ich_hcr_read).write(ich_hcr_write),
    both_reg("ICH_VTR_EL2", 3, 4, 12, 11, 1, PL2_R).flags(IO).read(ich_vtr_read),
    both_reg("ICH_MISR_EL2", 3, 4, 12, 11, 2, PL2_R).flags(IO).read(ich_misr_read),
    both_reg("ICH_EISR_EL2", 3, 4, 12, 11, 3, PL2_R).flags(IO).read(ich_eisr_read),
    both_reg("ICH_ELRSR_EL2", 3, 4, 12, 11, 5, PL2_R).flags(IO).read(ich_elrsr_read),
    both_reg("ICH_VMCR_EL2", 3, 4, 12, 11, 7, PL2_RW).flags(IO).read(ich_vmcr_read).write(ich_vmcr_write),
};

constexpr CPRegRow gicv3_cpuif_ich_apxr1_reginfo[] = {
    ich_apr("ICH_AP0R1_EL2", 0, 1),
    ich_apr("ICH_AP1R1_EL2", 1, 1),
};

constexpr CPRegRow gicv3_cpuif_ich_apxr23_reginfo[] = {
    ich_apr("ICH_AP0R2_EL2", 0, 2),
    ich_apr("ICH_AP0R3_EL2", 0, 3),
    ich_apr("ICH_AP1R2_EL2", 1, 2),
    ich_apr("ICH_AP1R3_EL2", 1, 3),
};

/// The names of the list registers, which rows point at for as long as the CPU lives.
const char* ich_lr_name(bool high, int i) {
    // A deque leaves existing elements where they are when one is appended. In a vector, growth
    // could move a short string together with its characters and leave earlier rows with dangling
    // names. It is allocated once and not freed.
    static std::deque<std::string>& names = *new std::deque<std::string>;
    names.push_back(high ? string_printf("ICH_LRC%d_EL2", i) : string_printf("ICH_LR%d_EL2", i));
    return names.back().c_str();
}

void define_list_registers(ARMCPU* cpu, int count) {
    for (int i = 0; i < count; i++) {
        // Eight registers share a CRm: list register 10 is at CRm 13 and op2 2.
        const auto crm = uint8_t(12 + i / 8);
        const auto op2 = uint8_t(i % 8);
        define_one_arm_cp_reg(cpu, both_reg(ich_lr_name(false, i), 3, 4, 12, crm, op2, PL2_RW)
                                       .flags(IO)
                                       .read(ich_lr_read)
                                       .write(ich_lr_write));
        // AArch32 reaches the upper half of a list register through a second register two CRm
        // values further on. The handlers are the same for both halves.
        define_one_arm_cp_reg(cpu, cp15_reg(ich_lr_name(true, i), 4, 12, uint8_t(crm + 2), op2, PL2_RW)
                                       .flags(IO)
                                       .read(ich_lr_read)
                                       .write(ich_lr_write));
    }
}

template <size_t N>
void define_rows(ARMCPU* cpu, const CPRegRow (&rows)[N]) {
    for (const CPRegRow& row : rows) {
        define_one_arm_cp_reg(cpu, row);
    }
}

// Whether an interrupt arrives as IRQ or FIQ depends on the CPU's exception level and security
// state, so the lines have to be worked out again when these change, even if no interrupt did.
void gicv3_cpuif_el_change_hook(ARMCPU*, GICv3CPUState* cs) {
    gicv3_cpuif_update(cs);
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

}  // namespace

// Needs the records and their CPUs from realize. A record without a CPU is skipped and keeps a
// priority width of zero, which gicv3_cpuif_post_load takes as its sign.
void gicv3_init_cpuif(GICv3State* s) {
    for (GICv3CPUState& record : s->cpu) {
        GICv3CPUState* cs = &record;
        ARMCPU* cpu = cs->cpu;
        if (!cpu) {
            continue;
        }
        define_rows(cpu, gicv3_cpuif_reginfo);
        if (s->force_8_bit_prio) {
            cs->pribits = 8;
        } else {
            cs->pribits = cpu->gic_pri_bits ? cpu->gic_pri_bits : 5;
        }
        // At most 7 bits can take part in preemption, because even a binary point of 0 leaves one
        // bit of subpriority. Narrower widths use all their bits.
        cs->prebits = cs->pribits == 8 ? 7 : cs->pribits;
        assert(cs->pribits >= 4 && cs->pribits <= 8);
        if (cs->prebits >= 6) {
            define_rows(cpu, gicv3_cpuif_icc_apxr1_reginfo);
        }
        if (cs->prebits == 7) {
            define_rows(cpu, gicv3_cpuif_icc_apxr23_reginfo);
        }
        // The virtual widths are separate from the physical ones and may differ. A zero in the
        // CPU's description selects the default: 4 list registers and 5 bits.
        if (arm_feature(&cpu->env, ARM_FEATURE_EL2)) {
            cs->list_reg_count = cpu->gic_lrs ? cpu->gic_lrs : 4;
            cs->vpribits = cpu->gic_vpri_bits ? cpu->gic_vpri_bits : 5;
            cs->vprebits = cpu->gic_vpre_bits ? cpu->gic_vpre_bits : 5;
            assert(cs->vprebits <= cs->vpribits);
            assert(cs->vprebits >= 5 && cs->vprebits <= 7);
            assert(cs->vpribits >= 5 && cs->vpribits <= 8);
            define_rows(cpu, gicv3_cpuif_hcr_reginfo);
            define_list_registers(cpu, cs->list_reg_count);
            if (cs->vprebits >= 6) {
                define_rows(cpu, gicv3_cpuif_ich_apxr1_reginfo);
            }
            if (cs->vprebits == 7) {
                define_rows(cpu, gicv3_cpuif_ich_apxr23_reginfo);
            }
        } else {
            // No list registers means no virtual state in the stream and no ich_post_load. The
            // widths still get valid values.
            cs->list_reg_count = 0;
            cs->vpribits = 5;
            cs->vprebits = 5;
        }
        arm_add_el_change_hook(cpu, hook<gicv3_cpuif_el_change_hook>, cs);
    }
}

void gicv3_cpuif_post_load(GICv3CPUState* cs) {
    if (!cs->pribits) {
        // A record with no CPU has no interface.
        return;
    }
    cs->icc_pmr_el1 = icc_pmr_implemented(cs, cs->icc_pmr_el1);
    for (int grp = 0; grp < 3; grp++) {
        // A loaded binary point of 0 for Non-secure Group 1 would trip the assertion in
        // icc_gprio_mask, so the minimum is enforced here as it is for a register write.
        cs->icc_bpr[grp] = icc_bpr_implemented(cs, grp, cs->icc_bpr[grp]);
        cs->icc_igrpen[grp] &= 1;
        for (uint64_t& word : cs->icc_apr[grp]) {
            word &= 0xffffffff;
        }
    }
    // Only CBPR and EOImode are stored in the banks, and only EOImode_EL3 in ICC_CTLR_EL3, whose other bits are
    // read from the banks.
    for (uint64_t& ctlr : cs->icc_ctlr_el1) {
        ctlr = (ctlr & (ICC_CTLR_EL1_CBPR | ICC_CTLR_EL1_EOIMODE)) | icc_ctlr_el1_fixed(cs);
    }
    cs->icc_ctlr_el3 = (cs->icc_ctlr_el3 & ICC_CTLR_EL3_EOIMODE_EL3) | icc_ctlr_el3_fixed(cs);
    if (cs->list_reg_count) {
        ich_post_load(cs);
    }
}

// Recomputes both physical lines from the current state, so it may be called at any time with the
// big lock held, and repeated calls give the same result.
void gicv3_cpuif_update(GICv3CPUState* cs) {
    // The maintenance line re-enters the GIC, so the GIC has no lock of its own.
    assert(zova_mutex_iothread_locked());
    ARMCPU* cpu = cs->cpu;
    trace_gicv3_cpuif_update(gicv3_redist_affid(cs), cs->hppi.irq, cs->hppi.grp, cs->hppi.prio);
    int irqlevel = 0;
    int fiqlevel = 0;
    if (cpu) {
        ARMCPUState* env = &cpu->env;
        if (cs->hppi.grp == GRP_G1S && !gicv3_has_el3(env)) {
            // With one security state there is no Secure Group 1.
            cs->hppi.grp = GRP_G0;
        }
        if (icc_hppi_preempts(cs)) {
            // Group 0 arrives as FIQ. Group 1 is an IRQ in its own security state and an FIQ in
            // the other: a Non-secure interrupt is an IRQ at Non-secure EL1 and an FIQ at Secure
            // EL1. An AArch64 EL3 takes both kinds of Group 1 as FIQ.
            const bool isfiq = [&] {
                switch (cs->hppi.grp) {
                case GRP_G0: return true;
                case GRP_G1S: return !arm_in_secure_state(env) || (gicv3_is_el3_or_mon(env) && arm_el_is_aa64(env, 3));
                default: return arm_in_secure_state(env);
                }
            }();
            (isfiq ? fiqlevel : irqlevel) = 1;
        }
    }
    trace_gicv3_cpuif_set_irqs(gicv3_redist_affid(cs), fiqlevel, irqlevel);
    // Both lines are driven on each call, zero included, so a signal is withdrawn once its
    // interrupt no longer qualifies. At most one of them is high.
    zova_set_irq(cs->fiq_out, fiqlevel);
    zova_set_irq(cs->irq_out, irqlevel);
}

// The virtual counterpart, driving the lines a guest sees. The candidate is either a virtual LPI
// or a list register, named by its index; without a CPU the index is -1 and both lines go low.
void gicv3_cpuif_virt_irq_fiq_update(GICv3CPUState* cs) {
    int irqlevel = 0;
    int fiqlevel = 0;
    const int idx = cs->cpu ? icv_hppvi_index(cs) : -1;
    trace_gicv3_cpuif_virt_update(gicv3_redist_affid(cs), idx, cs->hppvlpi.irq, cs->hppvlpi.grp, cs->hppvlpi.prio);
    // While the hypervisor has the virtual interface switched off, candidates are still found and
    // traced but not signalled.
    const bool en = cs->ich_hcr_el2 & ICH_HCR_EL2_EN;
    if (idx == HPPVI_INDEX_VLPI) {
        if (en && icv_vlpi_preempts(cs)) {
            (cs->hppvlpi.grp == GRP_G0 ? fiqlevel : irqlevel) = 1;
        }
    } else if (idx >= 0) {
        // The group bit of the list register alone picks the line: set means virtual IRQ, clear
        // means virtual FIQ. Security state has no part in this, unlike for the physical lines.
        const uint64_t lr = cs->ich_lr_el2[idx];
        if (en && icv_lr_preempts(cs, lr)) {
            (lr & ICH_LR_EL2_GROUP ? irqlevel : fiqlevel) = 1;
        }
    }
    trace_gicv3_cpuif_virt_set_irqs(gicv3_redist_affid(cs), fiqlevel, irqlevel);
    zova_set_irq(cs->vfiq_out, fiqlevel);
    zova_set_irq(cs->virq_out, irqlevel);
}

}  // namespace zova
