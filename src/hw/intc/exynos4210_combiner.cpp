// The Exynos4210 interrupt combiner: up to 512 sources in 64 groups of 8, each group with an enable byte and a
// pending byte, driving one output while any enabled source of the group is pending.

#include <array>
#include <span>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps an enable mask and a pending byte per group and derives the outputs from them. Input lines
// change the pending byte and writes to the enable words change the mask; both paths end in
// exynos4210_combiner_update, which sets the group's output and its bit in the combined status
// words. The per-group status words are assembled on each read, while the enable words and
// combined status are read from storage. The register table is built at compile time, four rows
// for each quad of groups, and the offset alone tells a handler which groups it serves.
constexpr char TYPE_EXYNOS4210_COMBINER[] = "exynos4210.combiner";

constexpr int IIC_NGRP = 64;
constexpr int IIC_NIRQ = IIC_NGRP * 8;
constexpr int IIC_REGSET_SIZE = 0x41;
constexpr int EXTERNAL_FIRST_IGNORED_GROUP = 16;  // an external combiner serves groups 0 to 15 only
// Each quad of groups has four words, a byte for each group: enable set, enable clear, status and masked status.
constexpr hwaddr IIC_QUAD_SIZE = 0x10;
// The 16 quads of 0x10 bytes fill offsets 0 to 0xff, so the combined status words follow directly
// at 0x100.
constexpr int IIC_NQUAD = IIC_NGRP / 4;
constexpr hwaddr IIESR = 0x0;
constexpr hwaddr IIECR = 0x4;
constexpr hwaddr IISTR = 0x8;
constexpr hwaddr IIMSR = 0xc;
constexpr hwaddr IICIPSR0 = 0x100;
constexpr hwaddr IICIPSR1 = 0x104;
constexpr hwaddr IIC_REGION_SIZE = 0x108;

// A set bit in src_mask lets the source through; it does not block it. src_pending follows the
// input lines regardless of the mask.
struct CombinerGroupState {
    uint8_t src_mask = 0;
    uint8_t src_pending = 0;
};

struct Exynos4210CombinerState : SysBusDevice {
    MemoryRegion iomem;
    std::array<CombinerGroupState, IIC_NGRP> group{};
    // Holds the enable words as written, indexed by offset / 4, for read-back only. Delivery
    // depends on src_mask instead.
    std::array<uint32_t, IIC_REGSET_SIZE> reg_set{};
    // One bit per group, kept in step with the group's output by the update.
    std::array<uint32_t, 2> icipsr{};
    uint32_t external = 0;
    std::array<IRQ*, IIC_NGRP> output_irq{};
};

// Works on one group alone, so a caller must run it for each group it has changed. Group 37 is bit
// 5 of icipsr[1].
void exynos4210_combiner_update(Exynos4210CombinerState* s, unsigned g) {
    const uint32_t bit = 1u << (g % 32);
    if (s->group[g].src_mask & s->group[g].src_pending) {
        s->icipsr[g / 32] |= bit;
        zova_set_irq(s->output_irq[g], 1);
    } else {
        s->icipsr[g / 32] &= ~bit;
        zova_set_irq(s->output_irq[g], 0);
    }
}

void exynos4210_combiner_handler(Exynos4210CombinerState* s, int irq, int level) {
    const unsigned g = unsigned(irq) >> 3;
    if (s->external && g >= EXTERNAL_FIRST_IGNORED_GROUP) {
        return;
    }
    const uint8_t bit = uint8_t(1u << (irq & 7));
    s->group[g].src_pending = level ? s->group[g].src_pending | bit : s->group[g].src_pending & ~bit;
    exynos4210_combiner_update(s, g);
}

// The first group of the quad whose word is at `offset`.
unsigned combiner_quad_first(hwaddr offset) { return unsigned(offset / IIC_QUAD_SIZE) * 4; }

// The enable words read what was last written to them.
uint32_t combiner_enable_read(Exynos4210CombinerState* s, hwaddr offset, uint32_t) { return s->reg_set[offset >> 2]; }

// One word covers four groups, one byte each. Writing 0x100 at offset 0x24 falls in quad 2, whose
// first group is 8, and at the clear word; byte 1 is 0x01, so source 0 of group 9 is disabled.
// Zero bits leave the mask as it is in both words.
void combiner_enable_written(Exynos4210CombinerState* s, hwaddr offset, uint32_t, uint32_t value) {
    const unsigned first = combiner_quad_first(offset);
    // The low two bits are dropped so that an offset inside the word still counts as that word.
    const bool clear = ((offset % IIC_QUAD_SIZE) & ~hwaddr(3)) == IIECR;
    s->reg_set[offset >> 2] = value;
    for (unsigned k = 0; k < 4; k++) {
        const uint8_t byte = uint8_t(value >> (8 * k));
        CombinerGroupState& g = s->group[first + k];
        g.src_mask = clear ? g.src_mask & ~byte : g.src_mask | byte;
    }
    // A changed mask can raise or lower the output with no change on an input line, so all four
    // groups are evaluated again.
    for (unsigned k = 0; k < 4; k++) {
        exynos4210_combiner_update(s, first + k);
    }
}

// Byte k of the result belongs to group first + k. The masked form shows only the enabled sources,
// the ones that drive the output; the other shows disabled sources as well.
template <bool Masked>
uint32_t combiner_status_read(Exynos4210CombinerState* s, hwaddr offset, uint32_t) {
    const unsigned first = combiner_quad_first(offset);
    uint32_t value = 0;
    for (unsigned k = 0; k < 4; k++) {
        const CombinerGroupState& g = s->group[first + k];
        value |= uint32_t(Masked ? g.src_mask & g.src_pending : g.src_pending) << (8 * k);
    }
    return value;
}

// An access within a quad's word reaches the word; the combined status words take whole words only.
constexpr auto combiner_rows = [] {
    // Row 4 * q + n is word n of quad q: row 15 is the masked status of quad 3, at offset 0x3c.
    std::array<RegisterRow<Exynos4210CombinerState>, 4 * IIC_NQUAD + 2> rows{};
    for (int q = 0; q < IIC_NQUAD; q++) {
        const hwaddr base = hwaddr(q) * IIC_QUAD_SIZE;
        rows[size_t(4 * q)] = {.offset = base + IIESR,
                               .name = "IIESR",
                               .word_access = true,
                               .post_write = combiner_enable_written,
                               .post_read = combiner_enable_read};
        rows[size_t(4 * q + 1)] = {.offset = base + IIECR,
                                   .name = "IIECR",
                                   .word_access = true,
                                   .post_write = combiner_enable_written,
                                   .post_read = combiner_enable_read};
        rows[size_t(4 * q + 2)] = {.offset = base + IISTR,
                                   .name = "IISTR",
                                   .word_access = true,
                                   .no_write = true,
                                   .post_read = combiner_status_read<false>};
        rows[size_t(4 * q + 3)] = {.offset = base + IIMSR,
                                   .name = "IIMSR",
                                   .word_access = true,
                                   .no_write = true,
                                   .post_read = combiner_status_read<true>};
    }
    // These two rows need no read hook, because the update keeps the icipsr field they name
    // current.
    rows[4 * IIC_NQUAD] = {.offset = IICIPSR0,
                           .name = "IICIPSR0",
                           .field = register_field<&Exynos4210CombinerState::icipsr, 0>,
                           .no_write = true};
    rows[4 * IIC_NQUAD + 1] = {.offset = IICIPSR1,
                               .name = "IICIPSR1",
                               .field = register_field<&Exynos4210CombinerState::icipsr, 1>,
                               .no_write = true};
    return rows;
}();
// Ties the table to the region size at compile time: 64 quad rows and 2 status rows of 4 bytes
// make 0x108. Adding a register means changing both.
static_assert(register_rows_cover(std::span<const RegisterRow<Exynos4210CombinerState>>(combiner_rows),
                                  IIC_REGION_SIZE));

// Every write that reaches no enable word is to a read-only register.
void combiner_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("exynos4210.combiner: write to read-only register at offset 0x%lx\n", uint64_t(offset));
    } else {
        log_guest_error("exynos4210.combiner: bad read offset 0x%lx\n", uint64_t(offset));
    }
}

constexpr RegisterMap<Exynos4210CombinerState> combiner_map{
    .rows = combiner_rows,
    .read_prefix = "exynos4210.combiner",
    .write_prefix = "exynos4210.combiner",
    .log_bad_offset = combiner_log_bad_offset,
};

constexpr MemoryRegionOps exynos4210_combiner_ops = register_map_ops<combiner_map>;

void exynos4210_combiner_reset(Exynos4210CombinerState* s) {
    s->group.fill({});
    s->reg_set.fill(0);
    // These are the enable set and clear words of quads 12 and 13, groups 48 to 55, which read
    // back 0x01010101 after a reset. The loop touches only the read-back copy; the masks stay
    // zero, so all sources start disabled.
    for (hwaddr offset : {0xc0, 0xc4, 0xd0, 0xd4}) {
        s->reg_set[offset >> 2] = 0x01010101;
    }
}

void exynos4210_combiner_init(Exynos4210CombinerState* s) {
    zdev_init_gpio_in(s, hook<exynos4210_combiner_handler>, IIC_NIRQ);
    // The outputs are registered in group order, one for each group.
    for (IRQ*& irq : s->output_irq) {
        sysbus_init_irq(s, &irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_combiner_ops, s, "exynos4210-combiner", IIC_REGION_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField combiner_group_fields[] = {
    VMSTATE(CombinerGroupState, src_mask),
    VMSTATE(CombinerGroupState, src_pending),
};
constexpr VMStateDescription combiner_group_vmstate{
    .name = "exynos4210.combiner.groupstate",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = combiner_group_fields,
};

// The group masks are saved as well as reg_set, because the written words alone don't tell which
// sources are enabled.
constexpr VMStateField exynos4210_combiner_fields[] = {
    VMSTATE_STRUCT(Exynos4210CombinerState, group, combiner_group_vmstate),
    VMSTATE(Exynos4210CombinerState, reg_set),
    VMSTATE(Exynos4210CombinerState, icipsr),
    VMSTATE(Exynos4210CombinerState, external),
};
constexpr VMStateDescription exynos4210_combiner_vmstate{
    .name = TYPE_EXYNOS4210_COMBINER,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_combiner_fields,
};

// Defaults to 0, which makes the combiner serve all 64 groups; any other value limits it to the
// first 16.
constexpr Property exynos4210_combiner_properties[] = {
    PROPERTY(Exynos4210CombinerState, external, "external", 0u),
};

void exynos4210_combiner_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_combiner_reset>;
    dc->vmsd = &exynos4210_combiner_vmstate;
    device_class_set_props(dc, exynos4210_combiner_properties);
}

const TypeRegistration<Exynos4210CombinerState> exynos4210_combiner_type{{
    .name = TYPE_EXYNOS4210_COMBINER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_combiner_init>,
    .class_init = hook<exynos4210_combiner_class_init>,
}};

}  // namespace
}  // namespace zova
