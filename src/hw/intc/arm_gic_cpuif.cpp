// The CPU interfaces of "arm_gic", a physical CPU's and on revision 2 a virtual CPU's, banked by the security of
// the access, and the virtual interface control with its list registers.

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

// Decodes guest accesses to a CPU interface and to the virtual interface control through two
// register maps. Each access builds a small state object on the stack, and the matching row hands
// it to a handler that reads or changes the arrays in GICState. Virtual CPUs use the same arrays
// as physical ones, at indexes starting from ARM_GIC_MAX_CPUS, so both register blocks can reach
// one virtual CPU's state. A write stores first and then recomputes the outputs, unless its
// handler cleared `update`. The active priority words and the running priority derived from them
// have to change together.
ZOVA_TRACE_EVENT(gic_cpu_read, "%s %d iface read at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_cpu_write, "%s %d iface write at 0x%08x 0x%08x");
ZOVA_TRACE_EVENT(gic_hyp_read, "hyp read at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_hyp_write, "hyp write at 0x%08x: 0x%08x");
ZOVA_TRACE_EVENT(gic_lr_entry, "cpu %d: new lr entry %d: 0x%08x");

// The CPU interface.

uint32_t gic_get_cpu_control(const GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t ctlr = s->cpu_ctlr[cpu];
    // The non-secure view is the stored word moved down by one: the Group 1 enable in bit 1
    // appears as bit 0, and bit 10 as bit 9. A stored 0x403 therefore reads as 0x201, and the
    // secure enable in bit 0 drops out.
    return gic_cpu_ns_access(s, cpu, attrs) ? (ctlr >> 1) & 0x201 : ctlr;
}

void gic_write_cpu_control(GICState* s, int cpu, uint32_t value, MemTxAttrs attrs) {
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        // The inverse of the shift in gic_get_cpu_control. The mask names just the bits that
        // non-secure software owns, so the secure bits survive the write: with 0x001 stored on
        // revision 2, writing 0x201 leaves 0x403.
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
    // Bits outside the mask are dropped here, so they read back as 0. Bit 10 of 0x61f, the
    // non-secure EOI mode, exists only with the security extensions.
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
        // Non-secure software sees the lower-urgency half of the priorities stretched over the
        // full range: a stored 0xc0 reads as 0x80. A mask below 0x80 belongs to the secure half
        // and reads as 0, which hides its value.
        return (pmr & 0x80) ? (pmr << 1) & 0xff : 0;
    }
    return pmr;
}

void gic_write_priority_mask(GICState* s, int cpu, uint8_t value, MemTxAttrs attrs) {
    if (gic_cpu_ns_access(s, cpu, attrs)) {
        // While the mask lies in the secure half, a non-secure write is ignored, because it would
        // otherwise raise the mask that secure software chose.
        if (!(s->priority_mask[cpu] & 0x80)) {
            return;
        }
        // Maps the written value into 0x80 to 0xff, so 0x80 is stored as 0xc0 and no non-secure
        // write can reach the secure half.
        value = uint8_t(0x80 | (value >> 1));
    }
    // Keeps the implemented top bits: with 5 priority bits the mask is 0xf8, and 0xff is stored as
    // 0xf8.
    s->priority_mask[cpu] = uint16_t(value & (0xffu << (8 - s->num_priority_bits)));
}

uint32_t gic_get_running_priority(const GICState* s, int cpu, MemTxAttrs attrs) {
    const uint32_t rpr = s->running_priority[cpu];
    // The field is wider than a byte and can hold a value above 0xff, such as 0x100. This test has
    // to come before the non-secure shift, which would find bit 7 clear and report 0, the most
    // urgent priority.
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
    // The caller passes n from 0 to 3. Both null cases below read as 0 in gicc_apr_read and store
    // nothing in gicc_apr_write.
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
    // Handlers clear this when the write stored nothing or when the function they called does its
    // own update; gic_do_cpu_write then skips gic_update.
    bool update = true;
    // Set in place of `update` when the register does not exist in this configuration, so that the
    // write is logged like one to an unknown offset.
    bool bad = false;
};

constexpr BitField GICC_BPR_POINT{0, 3};
constexpr BitField GICC_EOIR_ID{0, 10};
// A virtual interface keeps five priority bits whatever num_priority_bits says. The PMR field of
// GICH_VMCR has the same five bits, so a mask passes through either register unchanged.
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
        // The alias saturates at 7, the largest value of the three-bit field: a shared point of 3
        // reads as 4, and 7 stays 7.
        return (s->cpu_ctlr[a->cpu] & GICC_CTLR_CBPR) ? std::min(s->bpr[a->cpu] + 1, 7) : s->abpr[a->cpu];
    }
    return s->bpr[a->cpu];
}

void gicc_bpr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    GICState* s = a->s;
    const unsigned point = unsigned(GICC_BPR_POINT.get(value));
    // Each view has its own smallest point, and lower values are raised to it: 2 for a virtual
    // CPU, 1 for the non-secure copy and 0 for the secure one.
    if (a->vcpu) {
        s->bpr[a->cpu] = uint8_t(std::max(point, 2u));
    } else if (a->ns) {
        // With CBPR set the non-secure view is derived from the secure point, so there is nothing
        // of its own to store and the write is ignored.
        if (s->cpu_ctlr[a->cpu] & GICC_CTLR_CBPR) {
            a->update = false;
        } else {
            s->abpr[a->cpu] = uint8_t(std::max(point, 1u));
        }
    } else {
        s->bpr[a->cpu] = uint8_t(point);
    }
}

// This read changes state through gic_acknowledge_irq. gic_do_cpu_read runs no gic_update
// afterwards, so any update that an acknowledge needs has to happen inside that call.
uint32_t gicc_iar_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_acknowledge_irq(a->s, a->cpu, a->attrs); }

// The end of interrupt runs its own update.
void gicc_eoir_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    a->update = false;
    gic_complete_irq(a->s, a->cpu, int(GICC_EOIR_ID.get(value)), a->attrs);
}

uint32_t gicc_rpr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_get_running_priority(a->s, a->cpu, a->attrs); }

uint32_t gicc_hppir_read(GicCpuAccess* a, hwaddr, uint32_t) { return gic_visible_pending_irq(a->s, a->cpu, a->attrs); }

// The aliased point is reachable here from a virtual interface, or from a secure access when
// groups exist. Otherwise the register reads 0 and ignores writes; non-secure software reaches the
// same field through GICC_BPR.
bool gicc_abpr_banked(const GicCpuAccess* a) { return a->vcpu || (gic_has_groups(a->s) && !a->ns); }

uint32_t gicc_abpr_read(GicCpuAccess* a, hwaddr, uint32_t) { return gicc_abpr_banked(a) ? a->s->abpr[a->cpu] : 0; }

void gicc_abpr_write(GicCpuAccess* a, hwaddr, uint32_t, uint32_t value) {
    if (gicc_abpr_banked(a)) {
        a->s->abpr[a->cpu] = uint8_t(std::max(unsigned(GICC_BPR_POINT.get(value)), 1u));
    } else {
        a->update = false;
    }
}

// Turns a byte offset into a word number: 0xd8 with first 0xd0 gives 2. The row's count of 4 keeps
// the result between 0 and 3.
int gicc_apr_index(hwaddr offset, hwaddr first) { return int(offset - first) / 4; }

uint32_t gicc_apr_read(GicCpuAccess* a, hwaddr offset, uint32_t) {
    const int n = gicc_apr_index(offset, 0xd0);
    if (a->vcpu) {
        // A virtual CPU has one active priority word, kept under its physical CPU's number.
        // GICH_APR reads and writes the same word.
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
        // The running priority is derived from the word just stored, so the store comes first.
        // Without this step gic_get_running_priority would go on returning the old level.
        s->running_priority[a->cpu] = uint16_t(gic_virt_running_priority(s, a->cpu));
        return;
    }
    if (s->revision != GICC_APR_REVISION) {
        a->update = false;
        return;
    }
    // The slot is null here for a non-secure access to words 2 and 3. Nothing is stored then, and
    // the running priority is recomputed from unchanged words.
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
    // These words hold the Group 1 levels, two of which non-secure software reaches as its own
    // GICC_APR, so a write here needs the same recomputation as one there.
    a->s->running_priority[a->cpu] = uint16_t(gic_running_priority_from_apr(a->s, a->cpu));
}

uint32_t gicc_iidr_read(GicCpuAccess* a, hwaddr, uint32_t) {
    // A virtual interface reports revision 2 whatever the physical one is. A physical interface of
    // revision 0 has no such register and reads 0.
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

// A row with a count serves several words with one handler, which recovers the word number from
// the offset. The no_write rows matter beyond the map: gic_do_cpu_write tests the flag to skip the
// update after a refused write.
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

// Called by the map for offsets it does not know, and directly by gic_do_cpu_write when a handler
// set `bad`. The name argument is ignored, so that call may pass null.
void gicc_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("gic_cpu_write: Bad offset %x\n", unsigned(offset));
    } else {
        log_guest_error("gic_cpu_read: Bad offset %x\n", unsigned(offset));
    }
}

constexpr RegisterMap<GicCpuAccess> gicc_map{.rows = gicc_rows, .log_bad_offset = gicc_log_bad_offset};

}  // namespace

MemTxResult gic_do_cpu_read(GICState* s, int cpu, hwaddr offset, uint64_t* data, MemTxAttrs attrs) {
    // The security view is worked out once per access and used by the handlers as `ns`, while the
    // shared helpers derive it again from `attrs`.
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
    // The row is looked up separately because the update below needs to know whether the offset
    // exists and is writable.
    const RegisterRow<GicCpuAccess>* row = register_map_find(gicc_map, offset, &index);
    register_map_write(gicc_map, &a, offset, value, 4);
    if (a.bad) {
        gicc_log_bad_offset(nullptr, offset, true);
        return MEMTX_OK;
    }
    // Runs after the handler has stored its value, so the outputs follow the new state. Read-only
    // registers, unknown offsets and writes that cleared `update` skip it.
    if (row && !row->no_write && a.update) {
        gic_update(s, cpu);
    }
    return MEMTX_OK;
}

namespace {

// The virtual interface control, for the CPU it belongs to.
struct GicHypAccess {
    GICState* s;
    // The physical CPU's number. The h_ arrays are indexed with it directly, and the shared
    // interface arrays through gich_vcpu.
    int cpu;
    bool update = true;
};

constexpr uint32_t GICH_HCR_KEPT = 0xf80000ff;
constexpr uint32_t GICH_VTR_FIXED = 0x90000000;
// Holds the number of list registers minus one, so 4 registers read as 3 and the largest count,
// 64, still fits in six bits.
constexpr BitField GICH_VTR_LIST_REGS{0, 6};
constexpr BitField GICH_VMCR_CTLR{0, 10};
constexpr BitField GICH_VMCR_ABPR{18, 3};
constexpr BitField GICH_VMCR_BPR{21, 3};
constexpr BitField GICH_VMCR_PMR{27, 5};
constexpr uint32_t GICH_VMCR_CTLR_SECURE = 0x61f;
constexpr uint32_t GICH_VMCR_CTLR_PLAIN = 0x21f;
// Bits 20 to 22 of a list register are cleared on a write and so read as 0.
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
    // The mask's low three bits are not part of the word: a mask of 0xf8 is shifted to 31 and
    // placed in bits 27 to 31.
    return uint32_t(GICH_VMCR_CTLR.make(s->cpu_ctlr[v]) | GICH_VMCR_ABPR.make(s->abpr[v]) |
                    GICH_VMCR_BPR.make(s->bpr[v])) |
           (uint32_t(s->priority_mask[v] >> 3) << GICH_VMCR_PMR.shift);
}

void gich_vmcr_write(GicHypAccess* a, hwaddr, uint32_t, uint32_t value) {
    GICState* s = a->s;
    const int v = gich_vcpu(a);
    // One write replaces all four settings of the virtual interface, so a caller changing one
    // field has to supply the others too. Binary points below 3 and 2 are raised to those floors,
    // and a PMR field of 0x10 becomes a mask of 0x80.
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
    // One handler serves both register pairs: offsets below 0x30 ask for the end-of-interrupt
    // status, the others for the empty registers. Bit 2 of the offset selects list registers 32 to
    // 63.
    const bool eisr = offset < 0x30;
    const uint32_t first = (offset & 4) ? 32 : 0;
    uint32_t bits = 0;
    for (uint32_t k = 0; k < 32 && first + k < s->num_list_regs; k++) {
        const uint32_t entry = s->h_lr[first + k][a->cpu];
        if (GICH_LR_STATE(entry) != GICH_LR_STATE_INVALID) {
            continue;
        }
        // An invalid entry still owes a maintenance notice if it asked for one and is not tied to
        // a hardware interrupt. The comparison below puts each invalid entry in exactly one of the
        // two words: if entry 1 is such a case, bit 1 is set in GICH_EISR and clear in GICH_ELRSR.
        const bool eoi = GICH_LR_EOI(entry) && !GICH_LR_HW(entry);
        bits |= uint32_t(eisr == eoi) << k;
    }
    return bits;
}

uint32_t gich_apr_read(GicHypAccess* a, hwaddr, uint32_t) { return a->s->h_apr[a->cpu]; }

void gich_apr_write(GicHypAccess* a, hwaddr, uint32_t, uint32_t value) {
    a->s->h_apr[a->cpu] = value;
    // Does for the hypervisor's view what gicc_apr_write does for the virtual CPU's: the word is
    // shared, so the running priority has to follow from either side.
    a->s->running_priority[gich_vcpu(a)] = uint16_t(gic_virt_running_priority(a->s, gich_vcpu(a)));
}

uint32_t gich_lr_index(hwaddr offset) { return uint32_t(offset - 0x100) / 4; }

uint32_t gich_lr_read(GicHypAccess* a, hwaddr offset, uint32_t) {
    const uint32_t n = gich_lr_index(offset);
    // The map has 64 of these registers whatever the configuration, so the handlers check the real
    // count: those beyond it read 0 and ignore writes.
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

}  // namespace

MemTxResult gic_do_hyp_read(GICState* s, int cpu, hwaddr offset, uint64_t* data) {
    GicHypAccess a{.s = s, .cpu = cpu};
    unsigned index = 0;
    const RegisterRow<GicHypAccess>* row = register_map_find(gich_map, offset, &index);
    const uint32_t value = register_map_read(gich_map, &a, offset, 4);
    *data = value;
    // The trace covers readable registers only, while `*data` is set in every case.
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
    // A change to the control word, a list register or the virtual interface can alter both the
    // virtual interrupt lines and the maintenance interrupt, so both are recomputed once the new
    // value is stored.
    if (row && !row->no_write && a.update) {
        gic_update_virt_outputs(s);
        gic_update_maintenance(s);
    }
    return MEMTX_OK;
}

}  // namespace zova
