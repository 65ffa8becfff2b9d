// The distributor of "arm_gic": its enable, group, pending, active, priority, target and configuration
// registers, banked for the private interrupts and filtered for non-secure accesses, and the software-generated
// interrupts.

#include <algorithm>
#include <bit>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gic_internal.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Serves the distributor's registers one byte at a time: wider reads and writes are split into
// bytes, and each byte's offset selects a register range and the interrupts it covers. The
// software-generated interrupt register is the exception and is handled as a whole word. The
// accessing CPU, taken from gic_get_current_cpu, selects the banked state of private interrupts,
// and non-secure accesses skip Group 0 interrupts. Accepted byte writes end in gic_update_outputs,
// except where a filtered target write leaves early.
ZOVA_TRACE_EVENT(gic_enable_irq, "irq %d enabled");
ZOVA_TRACE_EVENT(gic_disable_irq, "irq %d disabled");
ZOVA_TRACE_EVENT(gic_dist_read, "dist read at 0x%08x size %u: 0x%08x");
ZOVA_TRACE_EVENT(gic_dist_write, "dist write at 0x%08x size %u: 0x%08x");

// The distributor.

/// Whether the non-secure view hides interrupt `irq` from CPU c.
bool gic_ns_filtered(const GICState* s, int irq, int cpu, MemTxAttrs attrs) {
    // The group is tested for the given CPU, since a private interrupt can be in different groups
    // on different CPUs. A secure access is not filtered.
    return gic_dist_ns_access(s, attrs) && !gic_test_group(s, irq, cpu);
}

uint32_t gic_dist_get_priority(GICState* s, int cpu, int irq, MemTxAttrs attrs) {
    uint32_t prio = gic_get_priority(s, irq, cpu);
    if (gic_dist_ns_access(s, attrs)) {
        if (!gic_test_group(s, irq, cpu)) {
            return 0;
        }
        // The inverse of the mapping in gic_write_priority: a stored 0xa0 reads as 0x40 to
        // non-secure software. A Group 0 interrupt has already returned 0 above.
        prio = (prio << 1) & 0xff;
    }
    return prio & (0xffu << (8 - s->num_priority_bits)) & 0xff;
}

void gic_write_priority(GICState* s, int cpu, int irq, uint8_t value, MemTxAttrs attrs) {
    if (gic_dist_ns_access(s, attrs)) {
        if (!gic_test_group(s, irq, cpu)) {
            return;
        }
        // Places a non-secure priority in the less urgent half, 0x80 to 0xff, so 0x40 is stored as
        // 0xa0 and cannot outrank the priorities reserved for secure software.
        value = uint8_t(0x80 | (value >> 1));
    }
    value &= uint8_t(0xff << (8 - s->num_priority_bits));
    // Private interrupts have a priority per CPU. The shared ones have a single value, in an array
    // that starts at GIC_INTERNAL.
    if (irq < GIC_INTERNAL) {
        s->priority1[irq][cpu] = value;
    } else {
        s->priority2[irq - GIC_INTERNAL] = value;
    }
}

/// The first interrupt of a byte of a per-interrupt range, or -1 at or beyond num_irq.
int gic_range_irq(const GICState* s, hwaddr offset, hwaddr base, int per_byte) {
    // For offset 0x104 in the range at 0x100, with 8 interrupts per byte, this gives 32. Only the
    // byte's first interrupt is checked, so the loops over eight bits count on num_irq being a
    // multiple of 8.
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
    // Non-secure software sees the Group 1 enable, stored in bit 1, as its bit 0: a stored 3 reads
    // as 1, and a stored 1 as 0.
    return a->ns ? uint32_t(GICD_CTLR_ENABLE_GRP1.get(a->s->ctlr)) : a->s->ctlr;
}

uint32_t gicd_typer_read(GicDistAccess* a, hwaddr, uint32_t) {
    // Both fields hold a count minus one: 96 interrupts give 2 and four CPUs give 3, so the byte
    // reads 0x62. num_irq has to be at least 32.
    return uint32_t(GICD_TYPER_LINES.make(a->s->num_irq / 32 - 1) | GICD_TYPER_CPUS.make(a->s->num_cpu - 1));
}

uint32_t gicd_typer_security_read(GicDistAccess* a, hwaddr, uint32_t) {
    return a->s->has_security_extensions ? GICD_TYPER_SECURITY_EXTN : 0;
}

// The map steps by one byte, so each word is spread over several rows. The two low bytes of
// GICD_IIDR, 0x3b and 0x04, together read as 0x043b.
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
    // Offsets from 0xc to 0x7f match no inner case and fall through to the bad offset report at
    // the end, as does a range byte at or beyond num_irq.
    if (offset < 0x80) {
        if (offset < 0xc) {
            GicDistAccess a{.s = s, .ns = ns};
            return register_map_read(gicd_id_map, &a, offset, 1);
        }
    } else if (offset < 0x100) {
        const int irq = gic_range_irq(s, offset, 0x80, 8);
        if (irq >= 0) {
            // The group bits read as 0 to non-secure software, and also where the controller has
            // no groups, without counting as a bad offset.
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
        // Clearing bit 7 folds the clear half onto the set half: 0x184 becomes 0x104, and both
        // give interrupt 32.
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
                    // A private interrupt is pending if it is so for this CPU; a shared one is
                    // reported if it is pending for any CPU.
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
            if (irq < GIC_INTERNAL) {
                // The target byte of a private interrupt names the reader itself, so CPU 2 reads
                // 0x04. Software can learn its own interface number this way.
                return m;
            }
            // Non-secure software sees and steers only the Group 1 shared interrupts, as in the other banks.
            return gic_ns_filtered(s, irq, cpu, attrs) ? 0 : s->irq_target[irq];
        }
    } else if (offset >= 0xc00 && offset < 0xf00) {
        const int irq = gic_range_irq(s, offset, 0xc00, 4);
        if (irq >= 0) {
            uint32_t value = 0;
            // Each interrupt takes two bits, the model in the lower and the edge flag in the
            // upper. An edge-triggered interrupt in position 1 with model 0 therefore adds 0x08.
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
        // The clear half at 0xf10 and the set half at 0xf20 read alike, since the mask folds 0xf23
        // and 0xf13 onto interrupt 3. The byte returned has one bit for each CPU that sent the
        // interrupt to this one.
        const int irq = int(offset - 0xf10) & 0xf;
        if (ns && !gic_test_group(s, irq, cpu)) {
            return 0;
        }
        return s->sgi_pending[irq][cpu];
    } else if (offset >= 0xfd0) {
        // Each identification value sits in the lowest byte of its word, and the other three bytes
        // read 0. Offset 0xfe0 selects table entry 4.
        if (offset % 4) {
            return 0;
        }
        // Has to come before the table lookup, which is indexed by the revision.
        if (s->revision > 2) {
            return 0;
        }
        return gic_id_table[s->revision][(offset - 0xfd0) / 4];
    }
    log_guest_error("gic_dist_readb: Bad offset %x\n", unsigned(offset));
    *bad = true;
    return 0;
}

}  // namespace

MemTxResult gic_dist_read(GICState* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    if (size != 1 && size != 2 && size != 4) {
        return MEMTX_DECODE_ERROR;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        bool bad;
        // The lowest offset supplies the lowest byte. A bad byte adds 0 and is logged on its own,
        // and the access as a whole still succeeds.
        value |= gic_dist_readb(s, offset + i, attrs, &bad) << (8 * i);
    }
    trace_gic_dist_read(unsigned(offset), size, value);
    *data = value;
    return MEMTX_OK;
}

namespace {

/// Applies a byte write; false for a bad offset.
bool gic_dist_writeb(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const bool ns = gic_dist_ns_access(s, attrs);
    if (offset < 0x80) {
        if (offset == 0) {
            if (s->has_security_extensions) {
                // A secure write sets both group enables, while a non-secure one moves its bit 0
                // into bit 1 and leaves the Group 0 enable alone. With 1 stored, a non-secure
                // write of 1 leaves 3.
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
        // A non-secure write to the group bits is accepted but changes nothing, so non-secure
        // software cannot move an interrupt between groups.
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
        // Software-generated interrupts are not disabled by software: a write to their enable
        // byte, even of 0, enables the whole byte, and the clear range below skips them.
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
            // Pending state is held per target CPU. It goes to the accessing CPU for a private
            // interrupt and to the configured targets for a shared one.
            const uint8_t mask = n < GIC_INTERNAL ? m : s->irq_target[n];
            // Tested before the bit is set, so that the trace reports just the change from
            // disabled to enabled.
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
        // The pending bits of software-generated interrupts are ignored here, because their state
        // also records the senders. They are set and cleared through the ranges at 0xf10 and
        // 0xf20.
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
        // Writes need revision 2 for both halves, while the set half can be read on the other
        // revisions too.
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
        // With a single CPU on any revision but 0, the write is dropped without being a bad
        // offset, matching the read that returns 0.
        if (!(s->num_cpu == 1 && s->revision != 0)) {
            const int irq = gic_range_irq(s, offset, 0x800, 1);
            if (irq < 0) {
                return false;
            }
            if (irq < 29 && s->revision == 0) {
                value = 0;
            } else if (irq < GIC_INTERNAL) {
                // The stored value does not show in reads: gic_dist_readb answers for a private
                // interrupt with the reading CPU's own bit.
                value = 0xff;
            } else if (gic_ns_filtered(s, irq, cpu, attrs)) {
                // Returns true because the offset is valid; nothing was changed, so no output
                // update is needed.
                return true;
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
        // 0xaa sets the upper bit of each two-bit pair, which keeps all software-generated
        // interrupts edge-triggered whatever is written.
        if (irq < GIC_NR_SGIS) {
            value |= 0xaa;
        }
        for (int i = 0; i < 4 && irq + i < int(s->num_irq); i++) {
            const int n = irq + i;
            if (gic_ns_filtered(s, n, cpu, attrs)) {
                continue;
            }
            // The model bit can be changed on revision 0 only; the other revisions ignore it and
            // keep the stored value.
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
                // The interrupt stays pending while a sender remains. With sources 0x05, writing
                // 0x01 leaves 0x04 and the interrupt pending; writing 0x04 after that empties the
                // set and clears this CPU's pending bit.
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
    // Runs once per byte, so a 32-bit write can update the outputs up to four times, with the
    // earlier bytes already applied.
    gic_update_outputs(s);
    return true;
}

void gic_dist_writeb_logged(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    if (!gic_dist_writeb(s, offset, value & 0xff, attrs)) {
        log_guest_error("gic_dist_writeb: Bad offset %x\n", unsigned(offset));
    }
}

void gic_dist_writew(GICState* s, hwaddr offset, uint32_t value, MemTxAttrs attrs) {
    // The lower byte is applied first, and each byte is checked and logged by itself, so one bad
    // byte does not stop the other.
    gic_dist_writeb_logged(s, offset, value & 0xff, attrs);
    gic_dist_writeb_logged(s, offset + 1, (value >> 8) & 0xff, attrs);
}

void gic_dist_write_sgir(GICState* s, uint32_t value, MemTxAttrs attrs) {
    const int cpu = gic_get_current_cpu(s);
    const uint8_t m = uint8_t(1 << cpu);
    const int irq = int(value & 0xf);
    uint8_t targets;
    // Bits 24 and 25 choose how targets are found: the list in bits 16 to 23, everyone but the
    // sender, the sender alone, or all. If CPU 1 writes 0x01000003, interrupt 3 goes to targets
    // 0xfd.
    switch ((value >> 24) & 3) {
    case 0: targets = uint8_t(value >> 16); break;
    case 1: targets = uint8_t(0xff ^ m); break;
    case 2: targets = m; break;
    default: targets = 0xff; break;
    }
    // Non-secure software raises only the Group 1 interrupt of each target, as it could through the set-pending words.
    for (int t = 0; t < ARM_GIC_MAX_CPUS; t++) {
        // The test uses the target's group rather than the sender's, since these interrupts are
        // banked and may be in Group 0 on one CPU and Group 1 on another.
        if (gic_ns_filtered(s, irq, t, attrs)) {
            targets &= uint8_t(~(1 << t));
        }
    }
    // The pending mask and the sender sets have to agree: each target marked pending also records
    // the sender below. The clear range at 0xf10 drops the pending bit when the last sender goes,
    // so a missing record would break that step.
    s->irq_state[irq].pending |= targets;
    for (int t = 0; t < ARM_GIC_MAX_CPUS; t++) {
        if (targets & (1 << t)) {
            s->sgi_pending[irq][t] |= m;
        }
    }
    gic_update_outputs(s);
}

}  // namespace

MemTxResult gic_dist_write(GICState* s, hwaddr offset, uint64_t data, unsigned size, MemTxAttrs attrs) {
    const uint32_t value = uint32_t(data);
    trace_gic_dist_write(unsigned(offset), size, value);
    switch (size) {
    case 1: gic_dist_writeb_logged(s, offset, value, attrs); return MEMTX_OK;
    case 2: gic_dist_writew(s, offset, value, attrs); return MEMTX_OK;
    case 4:
        // The request register works only as a full word, because its target and interrupt fields
        // belong to one action. A narrower write to 0xf00 reaches gic_dist_writeb and is logged as
        // a bad offset.
        if (offset == 0xf00) {
            gic_dist_write_sgir(s, value, attrs);
        } else {
            // The lower half goes first, so the bytes are applied in rising offset order, matching
            // how gic_dist_read assembles them.
            gic_dist_writew(s, offset, value & 0xffff, attrs);
            gic_dist_writew(s, offset + 2, value >> 16, attrs);
        }
        return MEMTX_OK;
    default: return MEMTX_DECODE_ERROR;
    }
}

}  // namespace zova
