// The i.MX31 advanced vectored interrupt controller: 64 sources routed to IRQ or FIQ, a 4-bit priority per
// source with a mask level for normal interrupts, and vector registers that acknowledge the best pending source.

#include <array>
#include <bit>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_IMX_AVIC[] = "imx.avic";

constexpr int IMX_AVIC_NUM_IRQS = 64;
constexpr uint32_t IMX_AVIC_INTCNTL_MASK = 0x017c0000;
constexpr uint32_t IMX_AVIC_NO_PRIO_MASK = 0x1f;  // priority masking off

struct ImxAvicState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    uint64_t pending = 0;
    uint64_t enabled = 0;
    uint64_t is_fiq = 0;
    uint32_t intcntl = 0;
    uint32_t intmask = IMX_AVIC_NO_PRIO_MASK;
    std::array<uint32_t, 8> prio{};
};

int imx_avic_prio(const ImxAvicState* s, int irq) { return int((s->prio[size_t(irq / 8)] >> (4 * (irq % 8))) & 0xf); }

void imx_avic_update(ImxAvicState* s) {
    zova_set_irq(s->fiq, (s->pending & s->enabled & s->is_fiq) != 0);

    const uint64_t normal = s->pending & s->enabled & ~s->is_fiq;
    if (!normal || s->intmask == IMX_AVIC_NO_PRIO_MASK) {
        zova_set_irq(s->irq, normal != 0);
        return;
    }
    for (int i = 0; i < IMX_AVIC_NUM_IRQS; i++) {
        if (((normal >> i) & 1) && imx_avic_prio(s, i) > int(s->intmask)) {
            zova_set_irq(s->irq, 1);
            return;
        }
    }
    zova_set_irq(s->irq, 0);
}

void imx_avic_set_irq(ImxAvicState* s, int irq, int level) {
    const uint64_t bit = uint64_t(1) << irq;
    s->pending = level ? s->pending | bit : s->pending & ~bit;
    imx_avic_update(s);
}

/// Acknowledges the normal source of highest priority; among equals the highest-numbered one.
uint32_t imx_avic_normal_vector(ImxAvicState* s) {
    const uint64_t flags = s->pending & s->enabled & ~s->is_fiq;
    int best = -1;
    int prio = -1;
    for (int i = IMX_AVIC_NUM_IRQS - 1; i >= 0; i--) {
        if ((flags >> i) & 1) {
            const int p = imx_avic_prio(s, i);
            if (p > prio) {
                prio = p;
                best = i;
            }
        }
    }
    if (best < 0) {
        return 0xffffffff;
    }
    s->pending &= ~(uint64_t(1) << best);
    imx_avic_update(s);
    return (uint32_t(best) << 16) | uint32_t(prio);
}

uint32_t imx_avic_fast_vector(ImxAvicState* s) {
    const uint64_t flags = s->pending & s->enabled & s->is_fiq;
    if (!flags) {
        return 0xffffffff;
    }
    const int i = std::countr_zero(flags);
    s->pending &= ~(uint64_t(1) << i);
    imx_avic_update(s);
    return uint32_t(i);
}

uint64_t imx_avic_read(ImxAvicState* s, hwaddr offset, unsigned) {
    if (offset >= 0x20 && offset < 0x40) {
        return s->prio[7 - (offset - 0x20) / 4];
    }
    switch (offset) {
    case 0x00: return s->intcntl;
    case 0x04: return s->intmask;
    case 0x08:
    case 0x0c:
    case 0x50:
    case 0x54: return 0;
    case 0x10: return uint32_t(s->enabled >> 32);
    case 0x14: return uint32_t(s->enabled);
    case 0x18: return uint32_t(s->is_fiq >> 32);
    case 0x1c: return uint32_t(s->is_fiq);
    case 0x40: return imx_avic_normal_vector(s);
    case 0x44: return imx_avic_fast_vector(s);
    case 0x48: return uint32_t(s->pending >> 32);
    case 0x4c: return uint32_t(s->pending);
    case 0x58: return uint32_t((s->pending & s->enabled & ~s->is_fiq) >> 32);
    case 0x5c: return uint32_t(s->pending & s->enabled & ~s->is_fiq);
    case 0x60: return uint32_t((s->pending & s->enabled & s->is_fiq) >> 32);
    case 0x64: return uint32_t(s->pending & s->enabled & s->is_fiq);
    case 0x100: return 4;
    default:
        log_guest_error("[%s]%s: Bad register at offset 0x%lx\n", TYPE_IMX_AVIC, "imx_avic_read", uint64_t(offset));
        return 0;
    }
}

uint64_t replace_half(uint64_t word, uint32_t value, bool high) {
    return high ? (word & 0xffffffffull) | (uint64_t(value) << 32) : (word & ~0xffffffffull) | value;
}

void imx_avic_write(ImxAvicState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset >= 0x100 && offset <= 0x2fc) {
        log_unimp("[%s]%s: vector %d ignored\n", TYPE_IMX_AVIC, "imx_avic_write", int((offset - 0x100) >> 2));
    } else if (offset >= 0x20 && offset < 0x40) {
        s->prio[7 - (offset - 0x20) / 4] = value;
    } else {
        switch (offset) {
        case 0x00: s->intcntl = value & IMX_AVIC_INTCNTL_MASK; break;
        case 0x04: s->intmask = value & 0x1f; break;
        case 0x08: s->enabled |= uint64_t(1) << (value & 0x3f); break;
        case 0x0c: s->enabled &= ~(uint64_t(1) << (value & 0x3f)); break;
        case 0x10: s->enabled = replace_half(s->enabled, value, true); break;
        case 0x14: s->enabled = replace_half(s->enabled, value, false); break;
        case 0x18: s->is_fiq = replace_half(s->is_fiq, value, true); break;
        case 0x1c: s->is_fiq = replace_half(s->is_fiq, value, false); break;
        case 0x50: s->pending = replace_half(s->pending, value, true); break;
        case 0x54: s->pending = replace_half(s->pending, value, false); break;
        case 0x40:
        case 0x44:
        case 0x48:
        case 0x4c:
        case 0x58:
        case 0x5c:
        case 0x60:
        case 0x64: return;  // read-only, silently
        default:
            log_guest_error("[%s]%s: Bad register at offset 0x%lx\n", TYPE_IMX_AVIC, "imx_avic_write",
                            uint64_t(offset));
            break;
        }
    }
    imx_avic_update(s);
}

constexpr MemoryRegionOps imx_avic_ops{
    .read = hook<imx_avic_read>,
    .write = hook<imx_avic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void imx_avic_reset(ImxAvicState* s) {
    s->pending = 0;
    s->enabled = 0;
    s->is_fiq = 0;
    s->intmask = IMX_AVIC_NO_PRIO_MASK;
    s->intcntl = 0;
    s->prio.fill(0);
}

void imx_avic_init(ImxAvicState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx_avic_ops, s, TYPE_IMX_AVIC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<imx_avic_set_irq>, IMX_AVIC_NUM_IRQS);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

constexpr VMStateField imx_avic_fields[] = {
    VMSTATE(ImxAvicState, pending), VMSTATE(ImxAvicState, enabled), VMSTATE(ImxAvicState, is_fiq),
    VMSTATE(ImxAvicState, intcntl), VMSTATE(ImxAvicState, intmask), VMSTATE(ImxAvicState, prio),
};
constexpr VMStateDescription imx_avic_vmstate{
    .name = TYPE_IMX_AVIC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx_avic_fields,
};

void imx_avic_class_init(DeviceClass* dc) {
    dc->reset = hook<imx_avic_reset>;
    dc->vmsd = &imx_avic_vmstate;
    dc->desc = "i.MX Advanced Vector Interrupt Controller";
}

const TypeRegistration<ImxAvicState> imx_avic_type{{
    .name = TYPE_IMX_AVIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx_avic_init>,
    .class_init = hook<imx_avic_class_init>,
}};

}  // namespace
}  // namespace zova
