// The GICv3 redistributors: the private interrupts of each CPU, and the LPI and virtual LPI tables in guest
// memory with the operations that the ITS calls. Only the best pending LPI and vLPI of each CPU are cached;
// every other answer comes from the tables.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "hw/intc/arm_gicv3.h"

namespace zova {
namespace {

// In these four events the first value is what gicv3_redist_affid gives for the CPU, and the
// offset is the one inside that CPU's redistributor, since the handlers reduce it before they
// trace.
ZOVA_TRACE_EVENT(gicv3_redist_read, "GICv3 redistributor 0x%x read: offset 0x%lx data 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(gicv3_redist_write, "GICv3 redistributor 0x%x write: offset 0x%lx data 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(gicv3_redist_badread, "GICv3 redistributor 0x%x read: offset 0x%lx size %u secure %d: error");
ZOVA_TRACE_EVENT(gicv3_redist_badwrite,
                 "GICv3 redistributor 0x%x write: offset 0x%lx data 0x%lx size %u secure %d: error");

// Offsets inside one redistributor, which is made of 64 KiB frames: control registers from 0, the
// SGI and PPI registers from 0x10000, and the virtual LPI registers from 0x20000.
enum GicrReg : hwaddr {
    GICR_CTLR = 0x0000,
    GICR_IIDR = 0x0004,
    GICR_TYPER = 0x0008,
    GICR_STATUSR = 0x0010,
    GICR_WAKER = 0x0014,
    GICR_PROPBASER = 0x0070,
    GICR_PENDBASER = 0x0078,
    GICR_IDREGS = 0xffd0,
    GICR_SGI_BASE = 0x10000,
    GICR_IGROUPR0 = GICR_SGI_BASE + 0x0080,
    GICR_ISENABLER0 = GICR_SGI_BASE + 0x0100,
    GICR_ICENABLER0 = GICR_SGI_BASE + 0x0180,
    GICR_ISPENDR0 = GICR_SGI_BASE + 0x0200,
    GICR_ICPENDR0 = GICR_SGI_BASE + 0x0280,
    GICR_ISACTIVER0 = GICR_SGI_BASE + 0x0300,
    GICR_ICACTIVER0 = GICR_SGI_BASE + 0x0380,
    GICR_IPRIORITYR = GICR_SGI_BASE + 0x0400,
    GICR_ICFGR0 = GICR_SGI_BASE + 0x0c00,
    GICR_ICFGR1 = GICR_SGI_BASE + 0x0c04,
    GICR_IGRPMODR0 = GICR_SGI_BASE + 0x0d00,
    GICR_NSACR = GICR_SGI_BASE + 0x0e00,
    GICR_VLPI_BASE = 0x20000,
    GICR_VPROPBASER = GICR_VLPI_BASE + 0x0070,
    GICR_VPENDBASER = GICR_VLPI_BASE + 0x0078,
};

// Keeps bits 51:12, so a configuration table starts on a 4 KiB boundary. The pending table mask
// below keeps bits 51:16, a 64 KiB boundary, and serves GICR_PENDBASER and GICR_VPENDBASER alike.
constexpr uint64_t PROPBASER_ADDR = 0x000ffffffffff000;
constexpr uint64_t PENDBASER_ADDR = 0x000fffffffff0000;
constexpr uint64_t VPENDBASER_VALID = 1ull << 63;
constexpr uint64_t VPENDBASER_PENDINGLAST = 1ull << 61;
// The bits of a GICR_VPENDBASER write that are kept: 63:61, 58:56, 51:16 and 11:7. The others read
// back as zero.
constexpr uint64_t VPENDBASER_STORED = 0xe70fffffffff0f80;
// A doorbell INTID with this value means that no physical LPI is raised for a vPE that is not
// resident.
constexpr int GICV3_NO_DOORBELL = 1023;

uint8_t table_load(GICv3State* s, hwaddr addr) { return PhysLoad<uint8_t>{}(&s->sysmem_as, addr); }
void table_store(GICv3State* s, hwaddr addr, uint8_t value) { PhysStore<uint8_t>{}(&s->sysmem_as, addr, value); }

/// The INTID bits of a table register: bits 4:0 plus one, limited to the distributor's for physical LPIs.
int table_idbits(uint64_t baser, bool limit) {
    int idbits = int(baser & 0x1f);
    if (limit) {
        idbits = std::min(idbits, GICD_TYPER_IDBITS);
    }
    return idbits;
}

/// The first INTID beyond the tables. A virtual table register also takes at most 16 INTID bits: the ITS
/// accepts no larger vINTID, and a larger table would take the scans out of all proportion.
uint64_t table_limit(int idbits) { return uint64_t{1} << (std::min(idbits, GICD_TYPER_IDBITS) + 1); }

// Returns true only if the bit changed, which lets callers skip the rescan and the interrupt
// update when nothing did. The pending table is indexed by the INTID itself: LPI 8195 is bit 3 of
// byte 1024.
bool gicr_pending_table_set_bit(GICv3State* s, uint64_t base, int irq, bool value) {
    const hwaddr addr = base + irq / 8;
    const uint8_t bit = uint8_t(1 << (irq % 8));
    const uint8_t pend = table_load(s, addr);
    if (bool(pend & bit) == value) {
        return false;
    }
    table_store(s, addr, value ? pend | bit : pend & ~bit);
    return true;
}

// Offers one pending LPI as a candidate for the cached best. Its configuration byte holds the
// enable in bit 0 and the priority in bits 7:2. Unlike the pending table, the configuration table
// starts at the first LPI, so INTID 8195 has byte 3; a smaller INTID than 8192 must not get here.
void gicr_consider_lpi(GICv3State* s, int irq, uint64_t propbase, bool ds, PendingIntr* hpp) {
    const uint8_t config = table_load(s, propbase + (irq - GICV3_LPI_INTID_START));
    if (!(config & 1)) {
        return;
    }
    uint8_t prio = config & 0xfc;
    if (!ds) {
        // Non-secure accesses see the Non-secure half of the priority range.
        prio = uint8_t((prio >> 1) | 0x80);
    }
    // A lower value is a higher priority, and on a tie the lower INTID wins. Because of the <=, an
    // INTID that is already the cached best is accepted again.
    if (prio < hpp->prio || (prio == hpp->prio && irq <= hpp->irq)) {
        hpp->irq = irq;
        hpp->prio = prio;
        hpp->grp = GRP_G1NS;
    }
}

void gicr_scan_lpi_tables(GICv3State* s, uint64_t pendbase, uint64_t propbase, int idbits, bool ds, PendingIntr* hpp) {
    // Marks the cache as empty. Candidates have at most priority 0xfc, or 0xfe after the
    // Non-secure shift, so the first enabled one always replaces 0xff. The irq field is not reset,
    // so it means something only while prio is below 0xff.
    hpp->prio = 0xff;
    const uint64_t bytes = table_limit(idbits) / 8;
    // Starts at byte 1024, since the first 8192 bits of a pending table belong to no LPI. For a
    // limit of 16384 this reads bytes 1024 to 2047.
    for (uint64_t i = GICV3_LPI_INTID_START / 8; i < bytes; i++) {
        uint8_t pend = table_load(s, pendbase + i);
        while (pend) {
            const int bit = std::countr_zero(pend);
            gicr_consider_lpi(s, int(i * 8 + bit), propbase, ds, hpp);
            // Clears the lowest set bit, so the loop runs once for each pending LPI: 0b1010 gives
            // bit 1, then bit 3, then ends.
            pend &= uint8_t(pend - 1);
        }
    }
}

bool gicv3_ds(const GICv3State* s) { return s->gicd_ctlr & GICD_CTLR_DS; }

// A vPE is identified by the address of its virtual pending table. It is resident on this CPU when
// GICR_VPENDBASER is valid and points to that same table; only then does hppvlpi describe it.
bool vpe_resident(const GICv3CPUState* cs, uint64_t vptaddr) {
    return (cs->gicr_vpendbaser & VPENDBASER_VALID) && (cs->gicr_vpendbaser & PENDBASER_ADDR) == vptaddr;
}

}  // namespace

// Rebuilds only the cached best LPI. The caller must run gicv3_redist_recalc afterwards for the
// new result to reach the CPU, as gicv3_redist_refresh_lpis does.
void gicv3_redist_scan_lpis(GICv3CPUState* cs) {
    // A GIC without LPIs has no tables to read, and no space to read them from, whatever a loaded state says.
    if (!(cs->gicr_ctlr & GICR_CTLR_ENABLE_LPIS) || !cs->gic->has_lpi) {
        return;
    }
    GICv3State* s = cs->gic;
    gicr_scan_lpi_tables(s, cs->gicr_pendbaser & PENDBASER_ADDR, cs->gicr_propbaser & PROPBASER_ADDR,
                         table_idbits(cs->gicr_propbaser, true), gicv3_ds(s), &cs->hpplpi);
}

void gicv3_redist_refresh_lpis(GICv3CPUState* cs) {
    gicv3_redist_scan_lpis(cs);
    gicv3_redist_recalc(cs);
}

void gicv3_redist_scan_vlpis(GICv3CPUState* cs) {
    if (!(cs->gicr_vpendbaser & VPENDBASER_VALID) || !cs->gic->has_lpi) {
        // With no resident vPE there is no table to scan, and a best vLPI left from the previous
        // one must not stay in the cache.
        cs->hppvlpi.prio = 0xff;
        return;
    }
    gicr_scan_lpi_tables(cs->gic, cs->gicr_vpendbaser & PENDBASER_ADDR, cs->gicr_vpropbaser & PROPBASER_ADDR,
                         table_idbits(cs->gicr_vpropbaser, false), true, &cs->hppvlpi);
}

void gicv3_redist_refresh_vlpis(GICv3CPUState* cs) {
    gicv3_redist_scan_vlpis(cs);
    gicv3_cpuif_virt_irq_fiq_update(cs);
}

// Changes the pending bit of one LPI and keeps the cache in step without a full scan where
// possible. It makes no check of the enable bit or of the INTID range; gicv3_redist_signal_lpi and
// gicv3_redist_move_lpi do so before they call it.
void gicv3_redist_change_lpi_pending(GICv3CPUState* cs, int irq, int level) {
    GICv3State* s = cs->gic;
    if (!gicr_pending_table_set_bit(s, cs->gicr_pendbaser & PENDBASER_ADDR, irq, level)) {
        return;
    }
    // A newly pending LPI can only improve on the cached best, so one comparison is enough. When a
    // bit is cleared the best changes only if it was that very LPI, and then the successor has to
    // be found in the tables.
    if (level) {
        gicr_consider_lpi(s, irq, cs->gicr_propbaser & PROPBASER_ADDR, gicv3_ds(s), &cs->hpplpi);
    } else if (irq == cs->hpplpi.irq) {
        gicv3_redist_scan_lpis(cs);
    }
    gicv3_redist_recalc(cs);
}

// The virtual counterpart, for the vPE whose table GICR_VPENDBASER points to. VALID is not tested
// here, so the caller must know that a vPE is resident.
void gicv3_redist_change_vlpi_pending(GICv3CPUState* cs, int irq, int level) {
    GICv3State* s = cs->gic;
    if (!gicr_pending_table_set_bit(s, cs->gicr_vpendbaser & PENDBASER_ADDR, irq, level)) {
        return;
    }
    if (level) {
        gicr_consider_lpi(s, irq, cs->gicr_vpropbaser & PROPBASER_ADDR, true, &cs->hppvlpi);
        gicv3_cpuif_virt_irq_fiq_update(cs);
    } else if (irq == cs->hppvlpi.irq) {
        gicv3_redist_refresh_vlpis(cs);
    }
}

void gicv3_redist_signal_lpi(GICv3CPUState* cs, int irq, int level) {
    if (!(cs->gicr_ctlr & GICR_CTLR_ENABLE_LPIS)) {
        return;
    }
    // The lower bound is tested first, so a negative irq never reaches the unsigned comparison,
    // and the index into the configuration table cannot go below zero.
    if (irq < GICV3_LPI_INTID_START || uint64_t(irq) >= table_limit(table_idbits(cs->gicr_propbaser, true))) {
        return;
    }
    gicv3_redist_change_lpi_pending(cs, irq, level);
}

// The INTID is not used: the cache holds a priority copied from the configuration table, and a
// changed byte may promote or demote an LPI, so the best is worked out again from all of them.
void gicv3_redist_invalidate_lpi(GICv3CPUState* cs, int) { gicv3_redist_refresh_lpis(cs); }

void gicv3_redist_move_lpi(GICv3CPUState* src, GICv3CPUState* dest, int irq) {
    if (!(src->gicr_ctlr & GICR_CTLR_ENABLE_LPIS) || !(dest->gicr_ctlr & GICR_CTLR_ENABLE_LPIS)) {
        return;
    }
    // The smaller of the two sizes, so that the INTID lies inside both CPUs' tables.
    const int idbits = std::min(table_idbits(src->gicr_propbaser, true), table_idbits(dest->gicr_propbaser, true));
    // The INTID comes from a guest-written translation entry: below the LPI range it is no LPI at all.
    if (irq < GICV3_LPI_INTID_START || uint64_t(irq) >= table_limit(idbits)) {
        return;
    }
    // An LPI that was not pending at the source has nothing to move, and the destination must not
    // become pending through the move.
    if (!gicr_pending_table_set_bit(src->gic, src->gicr_pendbaser & PENDBASER_ADDR, irq, false)) {
        return;
    }
    // Only the loss of the cached best calls for a rescan of the source; any other LPI leaves its
    // result as it was.
    if (irq == src->hpplpi.irq) {
        gicv3_redist_refresh_lpis(src);
    }
    gicv3_redist_change_lpi_pending(dest, irq, 1);
}

// Merges the source's pending bits into the destination a byte at a time, then rescans both CPUs
// once at the end rather than for each LPI.
void gicv3_redist_move_all_lpis(GICv3CPUState* src, GICv3CPUState* dest) {
    if (!(src->gicr_ctlr & GICR_CTLR_ENABLE_LPIS) || !(dest->gicr_ctlr & GICR_CTLR_ENABLE_LPIS)) {
        return;
    }
    GICv3State* s = src->gic;
    const int idbits = std::min(table_idbits(src->gicr_propbaser, true), table_idbits(dest->gicr_propbaser, true));
    const uint64_t srcbase = src->gicr_pendbaser & PENDBASER_ADDR;
    const uint64_t destbase = dest->gicr_pendbaser & PENDBASER_ADDR;
    for (uint64_t i = GICV3_LPI_INTID_START / 8; i < table_limit(idbits) / 8; i++) {
        const uint8_t src_pend = table_load(s, srcbase + i);
        if (!src_pend) {
            continue;
        }
        // The destination byte is read before the source byte is zeroed, and written last. If both
        // CPUs point to the same pending table, the bits therefore survive: the byte is zeroed and
        // then stored again with its old value.
        const uint8_t dest_pend = table_load(s, destbase + i);
        table_store(s, srcbase + i, 0);
        table_store(s, destbase + i, dest_pend | src_pend);
    }
    gicv3_redist_refresh_lpis(src);
    gicv3_redist_refresh_lpis(dest);
}

// Delivers a vLPI to the vPE that owns the table at vptaddr. If it is resident here, the table and
// the cached best change together and the virtual interrupt lines follow. If not, only the table
// changes, and a physical doorbell LPI may tell the hypervisor that the vPE has work.
void gicv3_redist_signal_vlpi(GICv3CPUState* cs, int irq, uint64_t vptaddr, int doorbell, int level) {
    GICv3State* s = cs->gic;
    if (vpe_resident(cs, vptaddr)) {
        if (uint64_t(irq) >= table_limit(table_idbits(cs->gicr_vpropbaser, false))) {
            return;
        }
        if (!gicr_pending_table_set_bit(s, vptaddr, irq, level)) {
            return;
        }
        if (level) {
            gicr_consider_lpi(s, irq, cs->gicr_vpropbaser & PROPBASER_ADDR, true, &cs->hppvlpi);
            gicv3_cpuif_virt_irq_fiq_update(cs);
        } else if (irq == cs->hppvlpi.irq) {
            gicv3_redist_refresh_vlpis(cs);
        }
        return;
    }
    // The result is ignored: the doorbell is signalled even if the vLPI was already pending. If
    // the doorbell LPI itself is still pending, gicv3_redist_signal_lpi leaves it unchanged.
    gicr_pending_table_set_bit(s, vptaddr, irq, level);
    if (level && doorbell != GICV3_NO_DOORBELL && (cs->gicr_ctlr & GICR_CTLR_ENABLE_LPIS)) {
        gicv3_redist_signal_lpi(cs, doorbell, 1);
    }
}

void gicv3_redist_move_vlpi(GICv3CPUState* src, uint64_t src_vptaddr, GICv3CPUState* dest, uint64_t dest_vptaddr,
                            int irq, int doorbell) {
    if (!gicr_pending_table_set_bit(src->gic, src_vptaddr, irq, false)) {
        return;
    }
    // The cached best vLPI belongs to the resident vPE, so an equal INTID of another vPE must not
    // cause a rescan.
    if (vpe_resident(src, src_vptaddr) && irq == src->hppvlpi.irq) {
        gicv3_redist_refresh_vlpis(src);
    }
    // The destination takes the usual signalling path, so a vPE that is not resident there gets
    // its doorbell.
    gicv3_redist_signal_vlpi(dest, irq, dest_vptaddr, doorbell, 1);
}

// The configuration of a vPE that is not resident is not cached, so there is nothing to drop; its
// tables are read when it becomes resident.
void gicv3_redist_invalidate_all_vlpis(GICv3CPUState* cs, uint64_t vptaddr) {
    if (vpe_resident(cs, vptaddr)) {
        gicv3_redist_refresh_vlpis(cs);
    }
}

void gicv3_redist_invalidate_vlpi(GICv3CPUState* cs, int, uint64_t vptaddr) {
    gicv3_redist_invalidate_all_vlpis(cs, vptaddr);
}

namespace {

// Acts on the change of VALID. While it stays set, writes are dropped; while it stays clear, the
// value is just stored. Software that writes by halves can thus set the low address half first,
// and the high half with VALID then starts the scan.
void gicr_write_vpendbaser(GICv3CPUState* cs, uint64_t value) {
    const bool oldvalid = cs->gicr_vpendbaser & VPENDBASER_VALID;
    value &= VPENDBASER_STORED;
    const bool newvalid = value & VPENDBASER_VALID;
    if (oldvalid && newvalid) {
        if (cs->gicr_vpendbaser != value) {
            log_guest_error("gicr_write_vpendbaser: Changing GICR_VPENDBASER when VALID=1 is UNPREDICTABLE\n");
        }
        return;
    }
    if (!oldvalid && !newvalid) {
        cs->gicr_vpendbaser = value;
        return;
    }
    if (newvalid) {
        // A vPE becomes resident: its pending table must be scanned.
        value |= VPENDBASER_PENDINGLAST;
    } else {
        value &= ~VPENDBASER_PENDINGLAST;
        // Tells the hypervisor whether the departing vPE still has an enabled pending vLPI. This
        // must be read before the refresh below, which finds VALID clear and resets the priority
        // to 0xff.
        if (cs->hppvlpi.prio != 0xff) {
            value |= VPENDBASER_PENDINGLAST;
        }
    }
    // Must come before the refresh, since the scan takes VALID and the table address from this
    // field.
    cs->gicr_vpendbaser = value;
    gicv3_redist_refresh_vlpis(cs);
}

// True when the restricted Non-secure view applies. With GICD_CTLR.DS set there is only one
// security state, and accesses of both kinds see everything.
bool gicr_ns_access(const GICv3CPUState* cs, MemTxAttrs attrs) { return !attrs.secure && !gicv3_ds(cs->gic); }

// Hides the interrupts that are not in Non-secure Group 1. With gicr_igroupr0 at 0xff00, a
// Non-secure value of 0xffff becomes 0xff00: the hidden bits read as zero, and written ones have
// no effect.
uint32_t gicr_masked(const GICv3CPUState* cs, uint32_t value, MemTxAttrs attrs) {
    return gicr_ns_access(cs, attrs) ? value & cs->gicr_igroupr0 : value;
}

uint8_t gicr_read_ipriorityr(GICv3CPUState* cs, int irq, MemTxAttrs attrs) {
    uint8_t prio = cs->gicr_ipriorityr[irq];
    if (gicr_ns_access(cs, attrs)) {
        if (!((cs->gicr_igroupr0 >> irq) & 1)) {
            return 0;
        }
        // Undoes the shift made by a Non-secure write: 0xa0 is stored as 0xd0, and 0xd0 << 1 cut
        // to eight bits is 0xa0 again.
        prio = uint8_t(prio << 1);
    }
    return prio;
}

void gicr_write_ipriorityr(GICv3CPUState* cs, int irq, uint8_t value, MemTxAttrs attrs) {
    if (gicr_ns_access(cs, attrs)) {
        if (!((cs->gicr_igroupr0 >> irq) & 1)) {
            return;
        }
        value = uint8_t((value >> 1) | 0x80);
    }
    cs->gicr_ipriorityr[irq] = value;
}

bool in_range(hwaddr offset, hwaddr base, hwaddr size) { return offset >= base && offset < base + size; }

/// A 64-bit register read whole, or a 32-bit half of it.
uint64_t half_or_whole(uint64_t reg, hwaddr offset, unsigned size) {
    if (size == 8) {
        return reg;
    }
    return offset & 4 ? reg >> 32 : uint32_t(reg);
}

// Replaces the half that the offset selects and keeps the other. Writing 0x33333333 at offset 4 of
// 0x1111111122222222 gives 0x3333333322222222.
uint64_t with_half(uint64_t reg, hwaddr offset, unsigned size, uint64_t value) {
    if (size == 8) {
        return value;
    }
    return offset & 4 ? (reg & 0xffffffffu) | (value << 32) : (reg & ~uint64_t{0xffffffff}) | uint32_t(value);
}

// Returns false for an offset, size or alignment that no register accepts; gicv3_redist_read then
// logs it and supplies zero.
bool gicr_read(GICv3CPUState* cs, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    GICv3State* s = cs->gic;
    const bool ns = gicr_ns_access(cs, attrs);
    // There is one priority byte for each of the 32 private interrupts. The alignment test keeps a
    // word inside the array: the last one covers 28 to 31.
    if (in_range(offset, GICR_IPRIORITYR, 0x20) && (size == 1 || (size == 4 && offset % 4 == 0))) {
        const int irq = int(offset - GICR_IPRIORITYR);
        uint64_t value = 0;
        for (unsigned i = 0; i < size; i++) {
            value |= uint64_t(gicr_read_ipriorityr(cs, irq + int(i), attrs)) << (8 * i);
        }
        *data = value;
        return true;
    }
    // The upper word of GICR_TYPER is handled here, while its lower word and the halves of the
    // table registers are in the 32-bit switch below.
    if (size == 8 || (size == 4 && (offset == GICR_TYPER + 4))) {
        const hwaddr reg = offset & ~hwaddr{7};
        if (size == 8 && offset % 8) {
            return false;
        }
        switch (reg) {
        case GICR_TYPER: *data = half_or_whole(cs->gicr_typer, offset, size); return true;
        case GICR_PROPBASER: *data = half_or_whole(cs->gicr_propbaser, offset, size); return true;
        case GICR_PENDBASER: *data = half_or_whole(cs->gicr_pendbaser, offset, size); return true;
        case GICR_VPROPBASER:
            if (s->revision < 4) {
                return false;
            }
            *data = half_or_whole(cs->gicr_vpropbaser, offset, size);
            return true;
        case GICR_VPENDBASER:
            if (s->revision < 4) {
                return false;
            }
            *data = half_or_whole(cs->gicr_vpendbaser, offset, size);
            return true;
        }
        return false;
    }
    if (size != 4) {
        return false;
    }
    if (in_range(offset, GICR_IDREGS, 0x30)) {
        *data = gicv3_idreg(s, int(offset - GICR_IDREGS) / 4, 0x93);
        return true;
    }
    switch (offset) {
    case GICR_CTLR: *data = cs->gicr_ctlr; return true;
    case GICR_IIDR: *data = 0x43b; return true;
    case GICR_TYPER: *data = uint32_t(cs->gicr_typer); return true;
    case GICR_STATUSR: *data = 0; return true;
    case GICR_WAKER: *data = cs->gicr_waker; return true;
    case GICR_PROPBASER:
    case GICR_PROPBASER + 4: *data = half_or_whole(cs->gicr_propbaser, offset, 4); return true;
    case GICR_PENDBASER:
    case GICR_PENDBASER + 4: *data = half_or_whole(cs->gicr_pendbaser, offset, 4); return true;
    case GICR_IGROUPR0: *data = ns ? 0 : cs->gicr_igroupr0; return true;
    case GICR_ISENABLER0:
    case GICR_ICENABLER0: *data = gicr_masked(cs, cs->gicr_ienabler0, attrs); return true;
    case GICR_ISPENDR0:
    // A level-triggered interrupt is pending while its line is high, even without a latched bit.
    // With level 0x30000, edge_trigger 0x10000 and nothing latched, the result is 0x20000: only
    // interrupt 17.
    case GICR_ICPENDR0: *data = gicr_masked(cs, cs->gicr_ipendr0 | (cs->level & ~cs->edge_trigger), attrs); return true;
    case GICR_ISACTIVER0:
    case GICR_ICACTIVER0: *data = gicr_masked(cs, cs->gicr_iactiver0, attrs); return true;
    case GICR_ICFGR0:
    case GICR_ICFGR1: {
        // The group mask is applied while there is still one bit per interrupt, before the bits
        // are spread over the configuration fields. GICR_ICFGR0 takes interrupts 0 to 15 and
        // GICR_ICFGR1 takes 16 to 31.
        const uint32_t edges = gicr_masked(cs, cs->edge_trigger, attrs);
        *data = gicv3_spread_edges(offset == GICR_ICFGR0 ? edges & 0xffff : edges >> 16);
        return true;
    }
    // Only a Secure access with DS clear sees the group modifier; for others it reads as zero, as
    // does GICR_NSACR.
    case GICR_IGRPMODR0: *data = attrs.secure && !gicv3_ds(s) ? cs->gicr_igrpmodr0 : 0; return true;
    case GICR_NSACR: *data = attrs.secure && !gicv3_ds(s) ? cs->gicr_nsacr : 0; return true;
    case GICR_VPROPBASER:
    case GICR_VPROPBASER + 4:
        if (s->revision < 4) {
            return false;
        }
        *data = half_or_whole(cs->gicr_vpropbaser, offset, 4);
        return true;
    case GICR_VPENDBASER:
    case GICR_VPENDBASER + 4:
        if (s->revision < 4) {
            return false;
        }
        *data = half_or_whole(cs->gicr_vpendbaser, offset, 4);
        return true;
    }
    return false;
}

// Serves the set and clear register pairs, where a written 1 acts and a 0 changes nothing. Writing
// 0x6 to a register of 0x3 gives 0x7 for set and 0x1 for clear.
void gicr_write_set_clear(GICv3CPUState* cs, uint32_t* reg, uint32_t value, MemTxAttrs attrs, bool set) {
    value = gicr_masked(cs, value, attrs);
    *reg = set ? *reg | value : *reg & ~value;
    gicv3_redist_recalc(cs);
}

/// 64-bit table registers, whole or by halves.
bool gicr_write_baser(GICv3CPUState* cs, hwaddr offset, uint64_t value, unsigned size) {
    GICv3State* s = cs->gic;
    switch (offset & ~hwaddr{7}) {
    // The new base is only stored. The tables it names are read at the next scan, such as the one
    // made when LPIs are enabled.
    case GICR_PROPBASER: cs->gicr_propbaser = with_half(cs->gicr_propbaser, offset, size, value); return true;
    case GICR_PENDBASER: cs->gicr_pendbaser = with_half(cs->gicr_pendbaser, offset, size, value); return true;
    case GICR_VPROPBASER:
        if (s->revision < 4) {
            return false;
        }
        cs->gicr_vpropbaser = with_half(cs->gicr_vpropbaser, offset, size, value);
        return true;
    case GICR_VPENDBASER:
        if (s->revision < 4) {
            return false;
        }
        // Goes through the residency logic with the merged 64-bit value, because a half write can
        // also change VALID.
        gicr_write_vpendbaser(cs, with_half(cs->gicr_vpendbaser, offset, size, value));
        return true;
    }
    return false;
}

bool gicr_writell(GICv3CPUState* cs, hwaddr offset, uint64_t value) {
    if (offset == GICR_TYPER) {
        log_guest_error("gicr_writell: invalid guest write to RO register at offset %016lx\n",
                        static_cast<unsigned long>(offset));
        // The write is reported and counts as handled; returning false would make
        // gicv3_redist_write log it a second time.
        return true;
    }
    return gicr_write_baser(cs, offset, value, 8);
}

bool gicr_writel(GICv3CPUState* cs, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    GICv3State* s = cs->gic;
    switch (offset) {
    case GICR_CTLR:
        // Without physical LPI support the enable bit cannot be set, and the write is ignored.
        if (!(cs->gicr_typer & GICR_TYPER_PLPIS)) {
            return true;
        }
        if (value & GICR_CTLR_ENABLE_LPIS) {
            // Set before the refresh, because gicv3_redist_scan_lpis returns at once while the bit
            // is clear.
            cs->gicr_ctlr |= GICR_CTLR_ENABLE_LPIS;
            gicv3_redist_refresh_lpis(cs);
        } else {
            cs->gicr_ctlr &= ~GICR_CTLR_ENABLE_LPIS;
            gicv3_redist_recalc(cs);
        }
        return true;
    case GICR_IIDR:
    case GICR_TYPER:
        log_guest_error("gicr_writel: invalid guest write to RO register at offset %016lx\n",
                        static_cast<unsigned long>(offset));
        return true;
    case GICR_STATUSR: return true;
    case GICR_WAKER:
        // ChildrenAsleep follows ProcessorSleep at once.
        cs->gicr_waker = (value & (1u << 1)) ? (1u << 1) | (1u << 2) : 0;
        return true;
    case GICR_IGROUPR0:
        if (!gicr_ns_access(cs, attrs)) {
            cs->gicr_igroupr0 = value;
            gicv3_redist_recalc(cs);
        }
        return true;
    case GICR_ISENABLER0:
    case GICR_ICENABLER0:
        gicr_write_set_clear(cs, &cs->gicr_ienabler0, value, attrs, offset == GICR_ISENABLER0);
        return true;
    case GICR_ISPENDR0:
    case GICR_ICPENDR0: gicr_write_set_clear(cs, &cs->gicr_ipendr0, value, attrs, offset == GICR_ISPENDR0); return true;
    case GICR_ISACTIVER0:
    case GICR_ICACTIVER0:
        gicr_write_set_clear(cs, &cs->gicr_iactiver0, value, attrs, offset == GICR_ISACTIVER0);
        return true;
    case GICR_ICFGR0: return true;  // SGIs are always edge-triggered.
    case GICR_ICFGR1: {
        const uint32_t edges = gicv3_gather_edges(value) << 16;
        // Only the PPIs, bits 31:16, can change, so the SGI half of edge_trigger keeps its value.
        // A Non-secure write is narrowed further to the interrupts in Group 1.
        uint32_t mask = 0xffff0000;
        if (gicr_ns_access(cs, attrs)) {
            mask &= cs->gicr_igroupr0;
        }
        cs->edge_trigger = (cs->edge_trigger & ~mask) | (edges & mask);
        gicv3_redist_recalc(cs);
        return true;
    }
    case GICR_IGRPMODR0:
        if (attrs.secure && !gicv3_ds(s)) {
            cs->gicr_igrpmodr0 = value;
            gicv3_redist_recalc(cs);
        }
        return true;
    case GICR_NSACR:
        if (attrs.secure && !gicv3_ds(s)) {
            cs->gicr_nsacr = value;
        }
        return true;
    }
    if (in_range(offset, GICR_IDREGS, 0x30)) {
        log_guest_error("gicr_writel: invalid guest write to RO register at offset %016lx\n",
                        static_cast<unsigned long>(offset));
        return true;
    }
    if (in_range(offset, GICR_IPRIORITYR, 0x20) && offset % 4 == 0) {
        const int irq = int(offset - GICR_IPRIORITYR);
        for (int i = 0; i < 4; i++) {
            gicr_write_ipriorityr(cs, irq + i, uint8_t(value >> (8 * i)), attrs);
        }
        // Once after all four bytes, as gicr_write_ipriorityr does not recalculate by itself.
        gicv3_redist_recalc(cs);
        return true;
    }
    if (offset == GICR_PROPBASER || offset == GICR_PROPBASER + 4 || offset == GICR_PENDBASER ||
        offset == GICR_PENDBASER + 4 || offset == GICR_VPROPBASER || offset == GICR_VPROPBASER + 4 ||
        offset == GICR_VPENDBASER || offset == GICR_VPENDBASER + 4) {
        return gicr_write_baser(cs, offset, value, 4);
    }
    return false;
}

bool gicr_write(GICv3CPUState* cs, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    if (size == 1) {
        if (!in_range(offset, GICR_IPRIORITYR, 0x20)) {
            return false;
        }
        gicr_write_ipriorityr(cs, int(offset - GICR_IPRIORITYR), uint8_t(data), attrs);
        gicv3_redist_recalc(cs);
        return true;
    }
    if (size == 4) {
        return gicr_writel(cs, offset, uint32_t(data), attrs);
    }
    if (size == 8) {
        // The alignment is tested here because gicr_write_baser drops the low three offset bits
        // and would take an unaligned write for one to the register below it.
        return offset % 8 == 0 && gicr_writell(cs, offset, data);
    }
    return false;
}

/// The redistributor that an offset of the region falls in, and the offset inside it.
GICv3CPUState* gicv3_redist_of(GICv3RedistArea* area, hwaddr* offset) {
    GICv3State* s = area->gic;
    const uint64_t size = gicv3_redist_size(s);
    // The index must be computed before the offset is reduced. With a redistributor size of
    // 0x20000 and first_cpu 4, offset 0x30080 belongs to CPU 5 at 0x10080, its GICR_IGROUPR0. An
    // index past the last CPU gives a null pointer, which the handlers must test.
    const uint64_t cpuidx = area->first_cpu + *offset / size;
    *offset %= size;
    return cpuidx < s->cpu.size() ? &s->cpu[cpuidx] : nullptr;
}

}  // namespace

// Accesses always end with MEMTX_OK, so the guest sees no bus error: a read beyond the last CPU
// gives zero silently, and a rejected one gives zero with a log entry and a trace event.
MemTxResult gicv3_redist_read(GICv3RedistArea* area, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    GICv3CPUState* cs = gicv3_redist_of(area, &offset);
    *data = 0;
    if (!cs) {
        return MEMTX_OK;
    }
    if (!gicr_read(cs, offset, data, size, attrs)) {
        log_guest_error("gicv3_redist_read: invalid guest read at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_redist_badread(gicv3_redist_affid(cs), offset, size, attrs.secure);
        *data = 0;
    } else {
        trace_gicv3_redist_read(gicv3_redist_affid(cs), offset, *data, size, attrs.secure);
    }
    return MEMTX_OK;
}

// Follows the same policy as the read: a write that no CPU owns is dropped silently, and one that
// gicr_write rejects is logged and traced but still completes normally.
MemTxResult gicv3_redist_write(GICv3RedistArea* area, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    GICv3CPUState* cs = gicv3_redist_of(area, &offset);
    if (!cs) {
        return MEMTX_OK;
    }
    if (!gicr_write(cs, offset, data, size, attrs)) {
        log_guest_error("gicv3_redist_write: invalid guest write at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_redist_badwrite(gicv3_redist_affid(cs), offset, data, size, attrs.secure);
    } else {
        trace_gicv3_redist_write(gicv3_redist_affid(cs), offset, data, size, attrs.secure);
    }
    return MEMTX_OK;
}

}  // namespace zova
