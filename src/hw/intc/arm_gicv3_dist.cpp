// The GICv3 distributor registers: the SPIs' groups, enables, pending and active state, priorities,
// configuration and routing. Affinity routing is always on, so the legacy target and SGI registers are empty.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "hw/intc/arm_gicv3.h"

namespace zova {
namespace {

// Decodes guest accesses to the distributor's register frame and applies them to the shared SPI
// state. gicv3_dist_read and gicv3_dist_write dispatch by access size to a byte or word handler,
// or straight to the routing registers for 64 bits, and these use helpers that take an INTID.
// Non-secure accesses see a filtered view while two security states exist, based on each
// interrupt's group and, for some registers, its NSACR field. Writes that can change which
// interrupt is delivered end in a gicv3_update call, which has to follow the state change.
ZOVA_TRACE_EVENT(gicv3_dist_read, "GICv3 distributor read: offset 0x%lx data 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(gicv3_dist_write, "GICv3 distributor write: offset 0x%lx data 0x%lx size %u secure %d");
ZOVA_TRACE_EVENT(gicv3_dist_badread, "GICv3 distributor read: offset 0x%lx size %u secure %d: error");
ZOVA_TRACE_EVENT(gicv3_dist_badwrite, "GICv3 distributor write: offset 0x%lx data 0x%lx size %u secure %d: error");

// Byte offsets from the distributor base. The enable, pending and active registers come as a set
// bank followed 0x80 later by its clear bank, so one range check of 0x100 covers a pair.
enum GicdReg : hwaddr {
    GICD_CTLR = 0x0000,
    GICD_TYPER = 0x0004,
    GICD_IIDR = 0x0008,
    GICD_STATUSR = 0x0010,
    GICD_SGIR = 0x0f00,
    GICD_IGROUPR = 0x0080,
    GICD_ISENABLER = 0x0100,
    GICD_ICENABLER = 0x0180,
    GICD_ISPENDR = 0x0200,
    GICD_ICPENDR = 0x0280,
    GICD_ISACTIVER = 0x0300,
    GICD_ICACTIVER = 0x0380,
    GICD_IPRIORITYR = 0x0400,
    GICD_ITARGETSR = 0x0800,
    GICD_ICFGR = 0x0c00,
    GICD_IGRPMODR = 0x0d00,
    GICD_NSACR = 0x0e00,
    GICD_CPENDSGIR = 0x0f10,
    GICD_SPENDSGIR = 0x0f20,
    GICD_IROUTER = 0x6000,
    GICD_IDREGS = 0xffd0,
};

bool in_range(hwaddr offset, hwaddr base, hwaddr size) { return offset >= base && offset < base + size; }

/// The non-secure view: a non-secure access while there are two security states.
bool gicd_ns_access(const GICv3State* s, MemTxAttrs attrs) { return !attrs.secure && !(s->gicd_ctlr & GICD_CTLR_DS); }

// INTIDs below 32 are private to a CPU and are not served here, so their slots in this frame read
// as zero and ignore writes.
bool gicd_irq_in_range(const GICv3State* s, int irq) { return irq >= 32 && irq < int(s->num_irq); }

/// The 32 bits of two NSACR words for the INTIDs of `irq`'s word: bit k is set when field k permits `level`.
uint32_t gicd_nsacr_mask(const GICv3State* s, int irq, int level) {
    // NSACR packs 16 two-bit fields per word, so one 32-bit bitmap word spans two of them. For
    // `irq` 32 these are words 2 and 3, and k = 17 reads field 1 of word 3, which is INTID 49.
    const int w = irq / 16;
    uint32_t bits = 0;
    for (int k = 0; k < 32; k++) {
        const uint32_t field = (s->gicd_nsacr[w + k / 16] >> (2 * (k % 16))) & 3;
        bits |= uint32_t(field >= uint32_t(level)) << k;
    }
    return bits;
}

/// What of the word at `irq` a non-secure access may see or change; NSACR level 0 means the group alone.
uint32_t gicd_visible_mask(const GICv3State* s, int irq, int nsacr_level) {
    // A set group bit means Non-secure Group 1, which a non-secure access may handle freely. NSACR
    // can add interrupts of the secure groups to that, but takes none away.
    uint32_t mask = s->group[irq / 32];
    if (nsacr_level) {
        mask |= gicd_nsacr_mask(s, irq, nsacr_level);
    }
    return mask;
}

uint32_t gicd_read_bitmap(GICv3State* s, const GICv3Bitmap& map, int irq, MemTxAttrs attrs, bool with_level,
                          int nsacr_level) {
    if (!gicd_irq_in_range(s, irq)) {
        return 0;
    }
    uint32_t value = map[irq / 32];
    if (with_level) {
        // A level-triggered interrupt is pending while its input is high, even without a latched
        // pending bit. Edge-triggered ones are left out, since their pending state is the latch
        // alone.
        value |= s->level[irq / 32] & ~s->edge_trigger[irq / 32];
    }
    if (gicd_ns_access(s, attrs)) {
        value &= gicd_visible_mask(s, irq, nsacr_level);
    }
    return value;
}

// Serves both set and clear registers: ones in `value` select the bits to change and zeros leave
// them alone. Bits that the access may not touch are removed first, so they are silently ignored.
void gicd_write_bitmap(GICv3State* s, GICv3Bitmap& map, int irq, uint32_t value, MemTxAttrs attrs, bool set,
                       int nsacr_level) {
    if (!gicd_irq_in_range(s, irq)) {
        return;
    }
    if (gicd_ns_access(s, attrs)) {
        value &= gicd_visible_mask(s, irq, nsacr_level);
    }
    if (set) {
        map[irq / 32] |= value;
    } else {
        map[irq / 32] &= ~value;
    }
    gicv3_update_spis(s, irq, 32);
}

// A non-secure reader sees the lower half of the priority range stretched over the full range, and
// zero for interrupts outside its group.
uint8_t gicd_priority_read(GICv3State* s, int irq, MemTxAttrs attrs) {
    if (!gicd_irq_in_range(s, irq)) {
        return 0;
    }
    uint8_t prio = s->gicd_ipriority[irq];
    if (gicd_ns_access(s, attrs)) {
        if (!gicv3_gicd_bit(s->group, irq)) {
            return 0;
        }
        prio = uint8_t(prio << 1);
    }
    return prio;
}

// Stores the priority without recomputing delivery; the callers do that once for the bytes they
// wrote.
void gicd_priority_write(GICv3State* s, int irq, uint8_t value, MemTxAttrs attrs) {
    if (!gicd_irq_in_range(s, irq)) {
        return;
    }
    if (gicd_ns_access(s, attrs)) {
        if (!gicv3_gicd_bit(s->group, irq)) {
            return;
        }
        // Non-secure priorities are forced into the less urgent half, so they cannot outrank a
        // secure one below 0x80. Writing 0x40 stores 0xa0, which reads back as 0xa0 << 1 = 0x40 in
        // eight bits. The lowest written bit is lost.
        value = uint8_t((value >> 1) | 0x80);
    }
    s->gicd_ipriority[irq] = value;
}

uint32_t gicd_nsacr_field(const GICv3State* s, int irq) { return (s->gicd_nsacr[irq / 16] >> (2 * (irq % 16))) & 3; }

uint64_t gicd_irouter_read(GICv3State* s, int irq, MemTxAttrs attrs) {
    if (!gicd_irq_in_range(s, irq)) {
        return 0;
    }
    // Routing of an interrupt from a secure group is open to a non-secure access only at NSACR
    // level 3, the highest.
    if (gicd_ns_access(s, attrs) && !gicv3_gicd_bit(s->group, irq) && gicd_nsacr_field(s, irq) != 3) {
        return 0;
    }
    return s->gicd_irouter[irq];
}

void gicd_irouter_write(GICv3State* s, int irq, uint64_t value, MemTxAttrs attrs) {
    if (!gicd_irq_in_range(s, irq)) {
        return;
    }
    if (gicd_ns_access(s, attrs) && !gicv3_gicd_bit(s->group, irq) && gicd_nsacr_field(s, irq) != 3) {
        return;
    }
    s->gicd_irouter[irq] = value;
    // The target CPU is looked up from the new route before the update, so that the update works
    // with the new target.
    gicv3_irouter_target_lookup(s, irq);
    gicv3_update_spis(s, irq, 1);
}

// Handles 32-bit reads. The result is true for a known register, even when the value is zero
// because of the range or the security state; false means that no register lies at this offset.
bool gicd_readl(GICv3State* s, hwaddr offset, uint64_t* data, MemTxAttrs attrs) {
    const bool ns = gicd_ns_access(s, attrs);
    if (in_range(offset, GICD_IGROUPR, 0x80)) {
        // Registers with one bit per interrupt cover 8 INTIDs per byte of offset: offset 0x84 is 4
        // bytes in and starts at INTID 32.
        const int irq = int(offset - GICD_IGROUPR) * 8;
        *data = ns || !gicd_irq_in_range(s, irq) ? 0 : s->group[irq / 32];
        return true;
    }
    if (in_range(offset, GICD_ISENABLER, 0x100)) {
        *data = gicd_read_bitmap(s, s->enabled, int(offset & 0x7f) * 8, attrs, false, 0);
        return true;
    }
    if (in_range(offset, GICD_ISPENDR, 0x100)) {
        // The offset tells the set bank from the clear bank. Non-secure access to a secure
        // interrupt needs NSACR level 1 for the first and level 2 for the second, and the same
        // levels apply to writes.
        const int level = offset < GICD_ICPENDR ? 1 : 2;
        *data = gicd_read_bitmap(s, s->pending, int(offset & 0x7f) * 8, attrs, true, level);
        return true;
    }
    if (in_range(offset, GICD_ISACTIVER, 0x100)) {
        *data = gicd_read_bitmap(s, s->active, int(offset & 0x7f) * 8, attrs, false, 2);
        return true;
    }
    if (in_range(offset, GICD_IPRIORITYR, 0x400)) {
        const int irq = int(offset - GICD_IPRIORITYR);
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            // Each byte is checked on its own, so a word can mix visible priorities with zeros for
            // hidden interrupts.
            value |= uint32_t(gicd_priority_read(s, irq + i, attrs)) << (8 * i);
        }
        *data = value;
        return true;
    }
    if (in_range(offset, GICD_ITARGETSR, 0x400)) {
        *data = 0;  // Affinity routing is always enabled.
        return true;
    }
    if (in_range(offset, GICD_ICFGR, 0x100)) {
        const int irq = int(offset - GICD_ICFGR) * 4;
        if (!gicd_irq_in_range(s, irq)) {
            *data = 0;
            return true;
        }
        // State holds one bit per interrupt but the register two, so a register covers half of a
        // state word. Offset 0xc0c gives INTID 48, and 48 % 32 = 16 selects the upper half.
        uint32_t edges = s->edge_trigger[irq / 32];
        if (ns) {
            edges &= s->group[irq / 32];
        }
        *data = gicv3_spread_edges(irq % 32 ? edges >> 16 : edges & 0xffff);
        return true;
    }
    if (in_range(offset, GICD_IGRPMODR, 0x100)) {
        const int irq = int(offset - GICD_IGRPMODR) * 8;
        *data = attrs.secure && !(s->gicd_ctlr & GICD_CTLR_DS) && gicd_irq_in_range(s, irq) ? s->grpmod[irq / 32] : 0;
        return true;
    }
    if (in_range(offset, GICD_NSACR, 0x100)) {
        const int irq = int(offset - GICD_NSACR) * 4;
        *data =
            attrs.secure && !(s->gicd_ctlr & GICD_CTLR_DS) && gicd_irq_in_range(s, irq) ? s->gicd_nsacr[irq / 16] : 0;
        return true;
    }
    if (in_range(offset, GICD_CPENDSGIR, 0x20)) {
        *data = 0;
        return true;
    }
    if (in_range(offset, GICD_IROUTER, 0x1fe0)) {
        // One 8-byte register per INTID, so both 32-bit halves give the same number and offset bit
        // 2 picks the half.
        const int irq = int(offset - GICD_IROUTER) / 8;
        const uint64_t value = gicd_irouter_read(s, irq, attrs);
        *data = offset & 7 ? value >> 32 : uint32_t(value);
        return true;
    }
    if (in_range(offset, GICD_IDREGS, 0x30)) {
        *data = gicv3_idreg(s, int(offset - GICD_IDREGS) / 4, 0x92);
        return true;
    }
    switch (offset) {
    case GICD_CTLR:
        // The non-secure view sees RWP, ARE_NS (always set with ARE_S) as ARE and EnableGrp1NS as EnableGrp1A.
        *data = ns ? s->gicd_ctlr & (GICD_CTLR_RWP | GICD_CTLR_ARE_S | GICD_CTLR_EN_GRP1NS) : s->gicd_ctlr;
        return true;
    case GICD_TYPER: {
        // The field counts blocks of 32 INTIDs minus one: 288 interrupts read as 8.
        const uint32_t itlinesnumber = s->num_irq / 32 - 1;
        *data = (1u << 25) | (1u << 24) | (GICD_TYPER_IDBITS << 19) | (uint32_t(s->revision == 4) << 18) |
                (uint32_t(s->has_lpi) << 17) | (uint32_t(!(s->gicd_ctlr & GICD_CTLR_DS)) << 10) | itlinesnumber;
        return true;
    }
    case GICD_IIDR: *data = 0x43b; return true;
    case GICD_STATUSR: *data = 0; return true;
    case GICD_SGIR:
        log_guest_error("gicd_readl: invalid guest read from WO register at offset %016lx\n",
                        static_cast<unsigned long>(offset));
        *data = 0;
        return true;
    }
    return false;
}

bool gicd_readb(GICv3State* s, hwaddr offset, uint64_t* data, MemTxAttrs attrs) {
    if (in_range(offset, GICD_IPRIORITYR, 0x400)) {
        *data = gicd_priority_read(s, int(offset - GICD_IPRIORITYR), attrs);
        return true;
    }
    if (in_range(offset, GICD_ITARGETSR, 0x400) || in_range(offset, GICD_CPENDSGIR, 0x20)) {
        *data = 0;
        return true;
    }
    return false;
}

// The writable bits depend on the current security setup and the caller. Bits outside the mask
// keep their values, and the write is not reported as an error.
void gicd_ctlr_write(GICv3State* s, uint32_t value, MemTxAttrs attrs) {
    uint32_t mask;
    // Once DS is set it is missing from this mask, so later writes cannot clear it.
    if (s->gicd_ctlr & GICD_CTLR_DS) {
        mask = GICD_CTLR_EN_GRP0 | GICD_CTLR_EN_GRP1NS;
    } else if (attrs.secure) {
        mask = GICD_CTLR_EN_GRP0 | GICD_CTLR_EN_GRP1NS | GICD_CTLR_EN_GRP1S | GICD_CTLR_DS;
    } else {
        mask = GICD_CTLR_EN_GRP1NS;
    }
    s->gicd_ctlr = (s->gicd_ctlr & ~mask) | (value & mask);
    if (value & mask & GICD_CTLR_DS) {
        // One security state from now on, until reset.
        s->gicd_ctlr &= ~(GICD_CTLR_EN_GRP1S | GICD_CTLR_ARE_NS);
    }
    gicv3_update_all(s);
}

bool gicd_writel(GICv3State* s, hwaddr offset, uint64_t data, MemTxAttrs attrs) {
    const uint32_t value = uint32_t(data);
    const bool ns = gicd_ns_access(s, attrs);
    if (in_range(offset, GICD_IGROUPR, 0x80)) {
        const int irq = int(offset - GICD_IGROUPR) * 8;
        // Changing an interrupt's group is reserved for the secure side, or for everyone once
        // there is a single security state.
        if (!ns && gicd_irq_in_range(s, irq)) {
            s->group[irq / 32] = value;
            gicv3_update_spis(s, irq, 32);
        }
        return true;
    }
    if (in_range(offset, GICD_ISENABLER, 0x100)) {
        gicd_write_bitmap(s, s->enabled, int(offset & 0x7f) * 8, value, attrs, offset < GICD_ICENABLER, 0);
        return true;
    }
    if (in_range(offset, GICD_ISPENDR, 0x100)) {
        const bool set = offset < GICD_ICPENDR;
        gicd_write_bitmap(s, s->pending, int(offset & 0x7f) * 8, value, attrs, set, set ? 1 : 2);
        return true;
    }
    if (in_range(offset, GICD_ISACTIVER, 0x100)) {
        gicd_write_bitmap(s, s->active, int(offset & 0x7f) * 8, value, attrs, offset < GICD_ICACTIVER, 2);
        return true;
    }
    if (in_range(offset, GICD_IPRIORITYR, 0x400)) {
        const int irq = int(offset - GICD_IPRIORITYR);
        // A word write is dropped as a whole unless its four INTIDs are all SPIs in range, unlike
        // the read, which checks them one by one.
        if (irq < 32 || irq + 3 >= int(s->num_irq)) {
            return true;
        }
        for (int i = 0; i < 4; i++) {
            gicd_priority_write(s, irq + i, uint8_t(value >> (8 * i)), attrs);
        }
        gicv3_update_spis(s, irq, 4);
        return true;
    }
    if (in_range(offset, GICD_ITARGETSR, 0x400) || in_range(offset, GICD_CPENDSGIR, 0x20) || offset == GICD_STATUSR ||
        offset == GICD_SGIR) {
        return true;
    }
    if (in_range(offset, GICD_ICFGR, 0x100)) {
        const int irq = int(offset - GICD_ICFGR) * 4;
        if (!gicd_irq_in_range(s, irq)) {
            return true;
        }
        const int shift = irq % 32;
        uint32_t mask = ns ? s->group[irq / 32] : 0xffffffff;
        // Limits the change to the 16 interrupts this register covers. For INTID 48 the shift is
        // 16, so the lower half of the state word, INTIDs 32 to 47, stays as it was.
        mask &= 0xffffu << shift;
        const uint32_t edges = gicv3_gather_edges(value) << shift;
        s->edge_trigger[irq / 32] = (s->edge_trigger[irq / 32] & ~mask) | (edges & mask);
        return true;
    }
    if (in_range(offset, GICD_IGRPMODR, 0x100)) {
        const int irq = int(offset - GICD_IGRPMODR) * 8;
        // Register exists for secure accesses while there are two security states; otherwise the
        // write is accepted and ignored.
        if (attrs.secure && !(s->gicd_ctlr & GICD_CTLR_DS) && gicd_irq_in_range(s, irq)) {
            s->grpmod[irq / 32] = value;
            gicv3_update_spis(s, irq, 32);
        }
        return true;
    }
    if (in_range(offset, GICD_NSACR, 0x100)) {
        const int irq = int(offset - GICD_NSACR) * 4;
        if (attrs.secure && !(s->gicd_ctlr & GICD_CTLR_DS) && gicd_irq_in_range(s, irq)) {
            s->gicd_nsacr[irq / 16] = value;
        }
        return true;
    }
    if (in_range(offset, GICD_IROUTER, 0x1fe0)) {
        const int irq = int(offset - GICD_IROUTER) / 8;
        if (!gicd_irq_in_range(s, irq)) {
            return true;
        }
        // A 32-bit write replaces half of the route, so the other half is read first. If the
        // access may not see the route this yields zero, but gicd_irouter_write applies the same
        // test and stores nothing.
        uint64_t r = gicd_irouter_read(s, irq, attrs);
        r = offset & 7 ? (r & 0xffffffffu) | uint64_t(value) << 32 : (r & ~uint64_t{0xffffffff}) | value;
        gicd_irouter_write(s, irq, r, attrs);
        return true;
    }
    if (offset == GICD_TYPER || offset == GICD_IIDR || in_range(offset, GICD_IDREGS, 0x30)) {
        log_guest_error("gicd_writel: invalid guest write to RO register at offset %016lx\n",
                        static_cast<unsigned long>(offset));
        return true;
    }
    if (offset == GICD_CTLR) {
        gicd_ctlr_write(s, value, attrs);
        return true;
    }
    return false;
}

bool gicd_writeb(GICv3State* s, hwaddr offset, uint64_t value, MemTxAttrs attrs) {
    if (in_range(offset, GICD_IPRIORITYR, 0x400)) {
        const int irq = int(offset - GICD_IPRIORITYR);
        gicd_priority_write(s, irq, uint8_t(value), attrs);
        // gicd_priority_write ignores an INTID out of range without saying so, so the range is
        // tested again before the update.
        if (gicd_irq_in_range(s, irq)) {
            gicv3_update_spis(s, irq, 1);
        }
        return true;
    }
    return in_range(offset, GICD_ITARGETSR, 0x400) || in_range(offset, GICD_CPENDSGIR, 0x20);
}

}  // namespace

// `n` is the register's word index from the start of the block and must be 0 to 11. `pidr0` lets
// the caller supply its own part number; the distributor passes 0x92. The revision goes into the
// upper half of one byte, so revision 3 gives 0x3b.
uint32_t gicv3_idreg(const GICv3State* s, int n, uint8_t pidr0) {
    // PIDR4..7, then PIDR0..3, then CIDR0..3.
    const uint8_t ids[12] = {0x44, 0, 0, 0, pidr0, 0xb4, uint8_t(0x0b | (s->revision << 4)), 0, 0x0d, 0xf0, 0x05, 0xb1};
    return ids[n];
}

MemTxResult gicv3_dist_read(GICv3State* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    bool good;
    *data = 0;
    switch (size) {
    case 1: good = gicd_readb(s, offset, data, attrs); break;
    case 4: good = gicd_readl(s, offset, data, attrs); break;
    case 8:
        // The routing registers are the only ones that accept a 64-bit access here.
        good = in_range(offset, GICD_IROUTER, 0x1fe0);
        if (good) {
            *data = gicd_irouter_read(s, int(offset - GICD_IROUTER) / 8, attrs);
        }
        break;
    default: good = false; break;
    }
    if (!good) {
        log_guest_error("gicv3_dist_read: invalid guest read at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_dist_badread(offset, size, attrs.secure);
        *data = 0;
    } else {
        trace_gicv3_dist_read(offset, *data, size, attrs.secure);
    }
    // A bad access is logged and reads as zero but is still reported as successful, so the guest
    // takes no external abort for it.
    return MEMTX_OK;
}

// Mirrors gicv3_dist_read: a write that no handler claims is logged and dropped, and the guest
// sees success either way.
MemTxResult gicv3_dist_write(GICv3State* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    bool good;
    switch (size) {
    case 1: good = gicd_writeb(s, offset, data, attrs); break;
    case 4: good = gicd_writel(s, offset, data, attrs); break;
    case 8:
        good = in_range(offset, GICD_IROUTER, 0x1fe0);
        if (good) {
            gicd_irouter_write(s, int(offset - GICD_IROUTER) / 8, data, attrs);
        }
        break;
    default: good = false; break;
    }
    if (!good) {
        log_guest_error("gicv3_dist_write: invalid guest write at offset %016lx size %u\n",
                        static_cast<unsigned long>(offset), size);
        trace_gicv3_dist_badwrite(offset, data, size, attrs.secure);
    } else {
        trace_gicv3_dist_write(offset, data, size, attrs.secure);
    }
    return MEMTX_OK;
}

}  // namespace zova
