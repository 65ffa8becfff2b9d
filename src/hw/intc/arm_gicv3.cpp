// "arm-gicv3": the choice of each CPU's best pending interrupt, the input lines and the type itself. Each CPU
// record caches its best pending interrupt; a change rescans only what it can affect, and falls back to a full
// pass when the cached best may have lost its place.

#include "hw/intc/arm_gicv3.h"
#include "base/trace/trace.h"
#include "base/util/error.h"

namespace zova {
namespace {

// Carries interrupts from the input lines and from software requests to the IRQ and FIQ outputs of
// each CPU. A change is first stored in the distributor's or redistributor's words, then a rescan
// weighs the pending interrupts against the CPU's cached hppi, and gicv3_cpuif_update drives the
// outputs from that cache. Functions ending in _noirqset stop at the cache, so a caller that needs
// the outputs to follow must update the interface afterwards.
ZOVA_TRACE_EVENT(gicv3_dist_set_irq, "GICv3 distributor interrupt %d level changed to %d");
ZOVA_TRACE_EVENT(gicv3_redist_set_irq, "GICv3 redistributor 0x%x interrupt %d level changed to %d");
ZOVA_TRACE_EVENT(gicv3_redist_send_sgi, "GICv3 redistributor 0x%x pending SGI %d");

/// Whether (irq, prio) ranks at least as high as the cached best: equal counts, so a rescan re-finds it.
bool irqbetter(const GICv3CPUState* cs, int irq, uint8_t prio) {
    // A lower number is a higher priority, and the lower INTID wins a tie: against a cached INTID
    // 40 at 0x80, INTID 35 at 0x80 wins and 41 at 0x80 does not.
    return prio < cs->hppi.prio || (prio == cs->hppi.prio && irq <= cs->hppi.irq);
}

/// The interrupts of a word that are pending, enabled, inactive and in an enabled group.
uint32_t gicv3_pending_mask(const GICv3State* s, uint32_t pend, uint32_t level, uint32_t edge, uint32_t enabled,
                            uint32_t active, uint32_t group, uint32_t grpmod) {
    // A level-triggered interrupt is pending while its line is high, without being latched; an
    // edge-triggered one counts only through its latch. With pend 0, level 0b11 and edge 0b01,
    // only bit 1 is pending.
    pend = (pend | (level & ~edge)) & enabled & ~active;
    // With DS set the modifier bits have no effect, so an interrupt outside Group 1 Non-secure
    // counts as Group 0. gicv3_group_of must follow the same rule.
    if (s->gicd_ctlr & GICD_CTLR_DS) {
        grpmod = 0;
    }
    uint32_t mask = 0;
    if (s->gicd_ctlr & GICD_CTLR_EN_GRP1NS) {
        mask |= group;
    }
    if (s->gicd_ctlr & GICD_CTLR_EN_GRP1S) {
        mask |= ~group & grpmod;
    }
    if (s->gicd_ctlr & GICD_CTLR_EN_GRP0) {
        mask |= ~group & ~grpmod;
    }
    return pend & mask;
}

// Returns the whole word that holds irq, so the caller tests bit irq % 32.
uint32_t gicd_pending_word(const GICv3State* s, int irq) {
    const int w = irq / 32;
    return gicv3_pending_mask(s, s->pending[w], s->level[w], s->edge_trigger[w], s->enabled[w], s->active[w],
                              s->group[w], s->grpmod[w]);
}

uint32_t gicr_pending_word(const GICv3CPUState* cs) {
    return gicv3_pending_mask(cs->gic, cs->gicr_ipendr0, cs->level, cs->edge_trigger, cs->gicr_ienabler0,
                              cs->gicr_iactiver0, cs->gicr_igroupr0, cs->gicr_igrpmodr0);
}

void gicv3_dist_set_irq(GICv3State* s, int irq, int level) {
    if (gicv3_gicd_bit(s->level, irq) == bool(level)) {
        return;
    }
    trace_gicv3_dist_set_irq(irq, level);
    gicv3_gicd_set_bit(s->level, irq, level);
    // The latch outlives the line: when the line falls, an edge-triggered interrupt stays pending.
    if (level && gicv3_gicd_bit(s->edge_trigger, irq)) {
        gicv3_gicd_set_bit(s->pending, irq, true);
    }
    gicv3_update_spis(s, irq, 1);
}

void gicv3_redist_set_irq(GICv3CPUState* cs, int irq, int level) {
    const uint32_t bit = 1u << irq;
    if (bool(cs->level & bit) == bool(level)) {
        return;
    }
    trace_gicv3_redist_set_irq(gicv3_redist_affid(cs), irq, level);
    cs->level = level ? cs->level | bit : cs->level & ~bit;
    if (level && (cs->edge_trigger & bit)) {
        cs->gicr_ipendr0 |= bit;
    }
    gicv3_redist_recalc(cs);
}

void gicv3_set_irq(GICv3State* s, int line, int level) {
    if (line < int(s->num_irq) - 32) {
        gicv3_dist_set_irq(s, line + 32, level);
        return;
    }
    line -= int(s->num_irq) - 32;
    const uint32_t cpu = uint32_t(line) / 32;
    const int irq = line % 32;
    // Software-generated interrupts have no lines.
    assert(cpu < s->num_cpu);
    assert(irq >= 16);
    gicv3_redist_set_irq(&s->cpu[cpu], irq, level);
}

void gicv3_post_load_recalc(GICv3State* s) {
    // The routing first, so that pending SPIs go where the loaded routing says.
    for (int irq = 32; irq < GICV3_MAXIRQ; irq++) {
        gicv3_irouter_target_lookup(s, irq);
    }
    for (GICv3CPUState& cs : s->cpu) {
        gicv3_redist_scan_lpis(&cs);
        gicv3_redist_scan_vlpis(&cs);
    }
    // Comes last because it picks SPIs through irouter_cpu and LPIs through hpplpi. It refreshes
    // the cache without driving IRQ or FIQ.
    gicv3_update_all_noirqset(s);
}

void arm_gicv3_realize(GICv3State* s, Error** errp) {
    LocalError err;
    // The inherited realize runs first, and if it fails no lines, regions or system registers are
    // set up here.
    ARM_GICV3_GET_CLASS(s)->parent_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    gicv3_create_lines_and_regions(s, hook<gicv3_set_irq>, gicv3_region_ops);
    gicv3_init_cpuif(s);
}

void arm_gicv3_class_init(ObjectClass* klass) {
    auto* agc = static_cast<ARMGICv3Class*>(klass);
    agc->post_load = gicv3_post_load_recalc;
    device_class_set_parent_realize(agc, hook<arm_gicv3_realize>, &agc->parent_realize);
}

const TypeRegistration<GICv3State, ARMGICv3Class> arm_gicv3_type{{
    .name = TYPE_ARM_GICV3,
    .parent = TYPE_ARM_GICV3_COMMON,
    .class_init = hook<arm_gicv3_class_init>,
}};

}  // namespace

const MemoryRegionOps gicv3_region_ops[2] = {
    {.read_with_attrs = hook<gicv3_dist_read>,
     .write_with_attrs = hook<gicv3_dist_write>,
     .valid = {.min_access_size = 1, .max_access_size = 8},
     .impl = {.min_access_size = 1, .max_access_size = 8}},
    {.read_with_attrs = hook<gicv3_redist_read>,
     .write_with_attrs = hook<gicv3_redist_write>,
     .valid = {.min_access_size = 1, .max_access_size = 8},
     .impl = {.min_access_size = 1, .max_access_size = 8}},
};

int gicv3_group_of(GICv3State* s, GICv3CPUState* cs, int irq) {
    bool grpbit, grpmodbit;
    if (irq < 32) {
        grpbit = (cs->gicr_igroupr0 >> irq) & 1;
        grpmodbit = (cs->gicr_igrpmodr0 >> irq) & 1;
    } else {
        grpbit = gicv3_gicd_bit(s->group, irq);
        grpmodbit = gicv3_gicd_bit(s->grpmod, irq);
    }
    // The group bit outranks the modifier: with both set the interrupt is still Non-secure Group
    // 1.
    if (grpbit) {
        return GRP_G1NS;
    }
    if (s->gicd_ctlr & GICD_CTLR_DS) {
        return GRP_G0;
    }
    return grpmodbit ? GRP_G1S : GRP_G0;
}

// Rescans SPIs start to start + len - 1 after their state has changed, updating the cache of
// whichever CPU each is routed to. Private interrupts are not covered, hence the lower bound of
// 32.
void gicv3_update_noirqset(GICv3State* s, int start, int len) {
    assert(start >= 32);
    assert(len > 0);
    for (GICv3CPUState& cs : s->cpu) {
        cs.found_better = false;
    }
    uint32_t pend = 0;
    for (int irq = start; irq < start + len; irq++) {
        // The pending word is fetched once per 32 interrupts: for start 40 and len 30, at 40 and
        // again at 64.
        if (irq == start || irq % 32 == 0) {
            pend = gicd_pending_word(s, irq);
        }
        if (!((pend >> (irq % 32)) & 1)) {
            continue;
        }
        GICv3CPUState* cs = s->irouter_cpu[irq];
        if (!cs) {
            // Routed to no CPU: it stays pending and reaches nobody.
            continue;
        }
        if (irqbetter(cs, irq, s->gicd_ipriority[irq])) {
            cs->hppi.irq = irq;
            cs->hppi.prio = s->gicd_ipriority[irq];
            cs->found_better = true;
        }
    }
    for (GICv3CPUState& cs : s->cpu) {
        if (cs.found_better) {
            // The group is worked out once, for the final winner only.
            cs.hppi.grp = gicv3_group_of(s, &cs, cs.hppi.irq);
        } else if (cs.hppi.prio != 0xff && cs.hppi.irq >= start && cs.hppi.irq < start + len) {
            // The previous best may have stopped being pending or lost priority.
            gicv3_update_all_noirqset(s);
            // The full pass has recomputed every CPU and reused found_better, so the flags this
            // loop was reading no longer describe this scan.
            break;
        }
    }
}

// All CPUs are updated, not just the routed target, because the fallback to a full pass can change
// any of their caches.
void gicv3_update_spis(GICv3State* s, int start, int len) {
    gicv3_update_noirqset(s, start, len);
    for (GICv3CPUState& cs : s->cpu) {
        gicv3_cpuif_update(&cs);
    }
}

// Does for one CPU's private interrupts and best LPI what gicv3_update_noirqset does for SPIs.
void gicv3_redist_recalc_noirqset(GICv3CPUState* cs) {
    GICv3State* s = cs->gic;
    bool seenbetter = false;
    const uint32_t pend = gicr_pending_word(cs);
    for (int irq = 0; irq < 32; irq++) {
        if (((pend >> irq) & 1) && irqbetter(cs, irq, cs->gicr_ipriorityr[irq])) {
            cs->hppi.irq = irq;
            cs->hppi.prio = cs->gicr_ipriorityr[irq];
            seenbetter = true;
        }
    }
    if (seenbetter) {
        cs->hppi.grp = gicv3_group_of(s, cs, cs->hppi.irq);
    }
    // LPIs belong to Non-secure Group 1, so they compete only while that group is enabled. Only
    // the best one, already held in hpplpi, needs comparing.
    if ((cs->gicr_ctlr & GICR_CTLR_ENABLE_LPIS) && s->has_lpi && (s->gicd_ctlr & GICD_CTLR_EN_GRP1NS) &&
        cs->hpplpi.prio != 0xff && irqbetter(cs, cs->hpplpi.irq, cs->hpplpi.prio)) {
        cs->hppi = cs->hpplpi;
        seenbetter = true;
    }
    // A cached SPI is left alone, as nothing scanned here can have changed it. A cached private
    // interrupt or LPI that was not found again may be gone, and only a full pass can find its
    // successor.
    if (!seenbetter && cs->hppi.prio != 0xff && (cs->hppi.irq < 32 || cs->hppi.irq >= GICV3_LPI_INTID_START)) {
        gicv3_update_all_noirqset(s);
    }
}

void gicv3_redist_recalc(GICv3CPUState* cs) {
    gicv3_redist_recalc_noirqset(cs);
    gicv3_cpuif_update(cs);
}

void gicv3_update_all_noirqset(GICv3State* s) {
    for (GICv3CPUState& cs : s->cpu) {
        // Forgets the old best so that anything pending can replace it. This also keeps the
        // fallbacks in the two scans below from calling this function again: each CPU then holds
        // either nothing or an SPI just found.
        cs.hppi.prio = 0xff;
    }
    if (s->num_irq > 32) {
        gicv3_update_noirqset(s, 32, int(s->num_irq) - 32);
    }
    for (GICv3CPUState& cs : s->cpu) {
        gicv3_redist_recalc_noirqset(&cs);
    }
}

void gicv3_update_all(GICv3State* s) {
    gicv3_update_all_noirqset(s);
    for (GICv3CPUState& cs : s->cpu) {
        gicv3_cpuif_update(&cs);
    }
}

void gicv3_redist_send_sgi(GICv3CPUState* cs, int grp, int irq, bool ns) {
    GICv3State* s = cs->gic;
    const int irqgrp = gicv3_group_of(s, cs, irq);
    // A Secure Group 1 request for a Group 0 interrupt is a Group 0 one.
    if (grp == GRP_G1S && irqgrp == GRP_G0) {
        grp = GRP_G0;
    }
    // A request for a group the interrupt is not in is dropped silently.
    if (grp != irqgrp) {
        return;
    }
    if (ns && !(s->gicd_ctlr & GICD_CTLR_DS)) {
        // Each SGI has a two-bit field: 1 lets Non-secure code raise it in Group 0, and 2 in
        // Secure Group 1 as well. For SGI 3 the field is bits 7:6, so a register value of 0x80
        // gives 2.
        const uint32_t nsaccess = (cs->gicr_nsacr >> (irq * 2)) & 3;
        if ((irqgrp == GRP_G0 && nsaccess < 1) || (irqgrp == GRP_G1S && nsaccess < 2)) {
            return;
        }
    }
    trace_gicv3_redist_send_sgi(gicv3_redist_affid(cs), irq);
    cs->gicr_ipendr0 |= 1u << irq;
    gicv3_redist_recalc(cs);
}

}  // namespace zova
