// The Exynos4210 interrupt combiner: up to 512 sources in 64 groups of 8, each group with an enable byte and a
// pending byte, driving one output while any enabled source of the group is pending.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_EXYNOS4210_COMBINER[] = "exynos4210.combiner";

constexpr int IIC_NGRP = 64;
constexpr int IIC_NIRQ = IIC_NGRP * 8;
constexpr int IIC_REGSET_SIZE = 0x41;
constexpr int EXTERNAL_FIRST_IGNORED_GROUP = 16;  // an external combiner serves groups 0 to 15 only
constexpr hwaddr IICIPSR0 = 0x100;
constexpr hwaddr IICIPSR1 = 0x104;
constexpr hwaddr IIC_REGION_SIZE = 0x108;

struct CombinerGroupState {
    uint8_t src_mask = 0;
    uint8_t src_pending = 0;
};

struct Exynos4210CombinerState : SysBusDevice {
    MemoryRegion iomem;
    std::array<CombinerGroupState, IIC_NGRP> group{};
    std::array<uint32_t, IIC_REGSET_SIZE> reg_set{};
    std::array<uint32_t, 2> icipsr{};
    uint32_t external = 0;
    std::array<IRQ*, IIC_NGRP> output_irq{};
};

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

uint64_t exynos4210_combiner_read(Exynos4210CombinerState* s, hwaddr offset, unsigned) {
    if (offset == IICIPSR0) {
        return s->icipsr[0];
    }
    if (offset == IICIPSR1) {
        return s->icipsr[1];
    }
    if (offset >= IICIPSR0) {
        log_guest_error("exynos4210.combiner: bad read offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
    const unsigned first = unsigned(offset >> 4) * 4;  // the first group of the quad
    uint32_t value = 0;
    switch (offset & 0xc) {
    case 0x0:
    case 0x4: return s->reg_set[offset >> 2];
    case 0x8:
        for (unsigned k = 0; k < 4; k++) {
            value |= uint32_t(s->group[first + k].src_pending) << (8 * k);
        }
        return value;
    default:
        for (unsigned k = 0; k < 4; k++) {
            value |= uint32_t(s->group[first + k].src_mask & s->group[first + k].src_pending) << (8 * k);
        }
        return value;
    }
}

void exynos4210_combiner_write(Exynos4210CombinerState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset >= IICIPSR0 || (offset & 0x8)) {
        // The status registers are read-only.
        log_guest_error("exynos4210.combiner: write to read-only register at offset 0x%lx\n", uint64_t(offset));
        return;
    }
    const unsigned first = unsigned(offset >> 4) * 4;
    s->reg_set[offset >> 2] = value;
    for (unsigned k = 0; k < 4; k++) {
        const uint8_t byte = uint8_t(value >> (8 * k));
        CombinerGroupState& g = s->group[first + k];
        g.src_mask = (offset & 0x4) ? g.src_mask & ~byte : g.src_mask | byte;
    }
    for (unsigned k = 0; k < 4; k++) {
        exynos4210_combiner_update(s, first + k);
    }
}

constexpr MemoryRegionOps exynos4210_combiner_ops{
    .read = hook<exynos4210_combiner_read>,
    .write = hook<exynos4210_combiner_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void exynos4210_combiner_reset(Exynos4210CombinerState* s) {
    s->group.fill({});
    s->reg_set.fill(0);
    for (hwaddr offset : {0xc0, 0xc4, 0xd0, 0xd4}) {
        s->reg_set[offset >> 2] = 0x01010101;
    }
}

void exynos4210_combiner_init(Exynos4210CombinerState* s) {
    zdev_init_gpio_in(s, hook<exynos4210_combiner_handler>, IIC_NIRQ);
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
