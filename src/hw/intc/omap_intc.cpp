// The OMAP1 and OMAP2 interrupt handlers: banks of 32 sources with mask, FIQ routing and priority, and an IRQ
// and an FIQ output that rise for a new interrupt only once the software has agreed to take one.

#include "hw/intc/omap_intc.h"

#include <array>
#include <bit>
#include <cstdio>

#include "base/util/error.h"
#include "base/util/log.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct OmapIntcBank {
    uint32_t pending = 0;
    uint32_t inputs = 0;
    uint32_t mask = 0;
    uint32_t fiq_route = 0;
    uint32_t level_sensitive = 0;
    uint32_t soft_pending = 0;
    std::array<uint8_t, 32> priority{};
};

struct OmapIntcState : SysBusDevice {
    std::array<IRQ*, 2> parent_intr{};
    MemoryRegion mmio;
    OmapClk* iclk = nullptr;
    OmapClk* fclk = nullptr;
    uint8_t nbanks = 0;
    int level_only = 0;
    uint32_t size = 0x100;
    uint8_t revision = 0x21;
    std::array<uint32_t, 2> new_agreement{};
    std::array<int, 2> active_source{};
    uint32_t idle_bits = 0;
    uint32_t global_mask = 0;
    std::array<OmapIntcBank, 3> bank{};
};

namespace {

constexpr ObjectCast<OmapIntcState> OMAP_INTC{TYPE_OMAP_INTC};

void omap_inth_sir_update(OmapIntcState* s, int is_fiq) {
    int sir_intr = 0;
    int p_intr = 255;
    for (int j = 0; j < s->nbanks; j++) {
        const OmapIntcBank& bank = s->bank[size_t(j)];
        uint32_t level = bank.pending & ~bank.mask & (is_fiq ? bank.fiq_route : ~bank.fiq_route);
        for (int i = 0; level; i++, level >>= 1) {
            if ((level & 1) && bank.priority[size_t(i)] <= p_intr) {
                p_intr = bank.priority[size_t(i)];
                sir_intr = 32 * j + i;
            }
        }
    }
    s->active_source[size_t(is_fiq)] = sir_intr;
}

void omap_inth_update(OmapIntcState* s, int is_fiq) {
    uint32_t has_intr = 0;
    for (int i = 0; i < s->nbanks; i++) {
        const OmapIntcBank& bank = s->bank[size_t(i)];
        has_intr |= bank.pending & ~bank.mask & (is_fiq ? bank.fiq_route : ~bank.fiq_route);
    }
    if (s->new_agreement[size_t(is_fiq)] & has_intr & s->global_mask) {
        s->new_agreement[size_t(is_fiq)] = 0;
        omap_inth_sir_update(s, is_fiq);
        zova_set_irq(s->parent_intr[size_t(is_fiq)], 1);
    }
}

void omap_inth_update_both(OmapIntcState* s) {
    omap_inth_update(s, 0);
    omap_inth_update(s, 1);
}

void omap_inth_new_agreement(OmapIntcState* s, int is_fiq) {
    zova_set_irq(s->parent_intr[size_t(is_fiq)], 0);
    s->new_agreement[size_t(is_fiq)] = ~0u;
    omap_inth_update(s, is_fiq);
}

void omap_set_intr(OmapIntcState* s, int irq, int req) {
    OmapIntcBank& bank = s->bank[size_t(irq >> 5)];
    const uint32_t bit = 1u << (irq & 31);
    if (req) {
        uint32_t rise = ~bank.pending & bit;
        if (!(bank.level_sensitive & bit)) {
            rise &= ~bank.inputs;  // an edge needs a low input before
        }
        bank.inputs |= bit;
        if (rise) {
            bank.pending |= rise;
            omap_inth_update_both(s);
        }
    } else {
        bank.pending &= ~(bit & bank.level_sensitive);
        bank.inputs &= ~bit;
    }
}

void omap_set_intr_noedge(OmapIntcState* s, int irq, int req) {
    OmapIntcBank& bank = s->bank[size_t(irq >> 5)];
    const uint32_t bit = 1u << (irq & 31);
    if (req) {
        if (!(bank.inputs & bit)) {
            bank.inputs |= bit;
            bank.pending |= bit;
            omap_inth_update_both(s);
        }
    } else {
        bank.inputs &= ~bit;
        bank.pending = bank.inputs | bank.soft_pending;
    }
}

void omap_intc_set_irq(OmapIntcState* s, int irq, int level) {
    if (s->level_only) {
        omap_set_intr_noedge(s, irq, level);
    } else {
        omap_set_intr(s, irq, level);
    }
}

// ---- OMAP1 ----

uint64_t omap_inth_read(OmapIntcState* s, hwaddr addr, unsigned) {
    const unsigned bank_no = unsigned(addr >> 8);
    hwaddr offset = addr & 0xff;
    if (bank_no >= s->nbanks) {
        log_guest_error("omap_inth_read: Bad register %#08lx\n", uint64_t(addr));
        return 0;
    }
    OmapIntcBank& bank = s->bank[bank_no];
    if (bank_no != 0 && (offset == 0x10 || offset == 0x14 || offset == 0x18)) {
        offset = 0xfff;  // the acknowledge and control registers are bank 0's
    }
    if (offset >= 0x1c && offset < 0x9c) {
        const unsigned i = unsigned(offset - 0x1c) >> 2;
        return (uint32_t(bank.priority[i]) << 2) | (((bank.level_sensitive >> i) & 1) << 1) |
               ((bank.fiq_route >> i) & 1);
    }
    switch (offset) {
    case 0x00: return bank.pending;
    case 0x04: return bank.mask;
    case 0x10:
    case 0x14: {
        // Acknowledge: an edge-triggered source is no longer pending.
        const int n = s->active_source[(offset - 0x10) >> 2];
        OmapIntcBank& src = s->bank[size_t(n >> 5)];
        const uint32_t bit = 1u << (n & 31);
        if (!(src.level_sensitive & bit)) {
            src.pending &= ~bit;
        }
        return uint64_t(n);
    }
    case 0x18:
    case 0x9c: return 0;
    default: log_guest_error("omap_inth_read: Bad register %#08lx\n", uint64_t(addr)); return 0;
    }
}

void omap_inth_write(OmapIntcState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    const unsigned bank_no = unsigned(addr >> 8);
    hwaddr offset = addr & 0xff;
    if (bank_no >= s->nbanks) {
        log_guest_error("omap_inth_write: Bad register %#08lx\n", uint64_t(addr));
        return;
    }
    OmapIntcBank& bank = s->bank[bank_no];
    if (bank_no != 0 && (offset == 0x10 || offset == 0x14 || offset == 0x18)) {
        offset = 0xfff;
    }
    if (offset >= 0x1c && offset < 0x9c) {
        const unsigned i = unsigned(offset - 0x1c) >> 2;
        const uint32_t bit = 1u << i;
        bank.priority[i] = (value >> 2) & 0x1f;
        bank.level_sensitive = (bank.level_sensitive & ~bit) | (((value >> 1) & 1) << i);
        bank.fiq_route = (bank.fiq_route & ~bit) | ((value & 1) << i);
        return;
    }
    switch (offset) {
    case 0x00:
        // A level-sensitive source whose input is high stays pending.
        bank.pending &= value | (bank.inputs & bank.level_sensitive);
        return;
    case 0x04:
        bank.mask = value;
        omap_inth_update_both(s);
        return;
    case 0x10:
    case 0x14: log_guest_error("omap_inth_write: Read-only register %#08lx\n", uint64_t(addr)); return;
    case 0x18:
        if (value & 2) {
            omap_inth_new_agreement(s, 1);
        }
        if (value & 1) {
            omap_inth_new_agreement(s, 0);
        }
        return;
    case 0x9c:
        // Only the lowest set bit is taken.
        if (value) {
            const int i = std::countr_zero(value);
            omap_set_intr(s, int(32 * bank_no) + i, 1);
        }
        return;
    default: log_guest_error("omap_inth_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_inth_mem_ops{
    .read = hook<omap_inth_read>,
    .write = hook<omap_inth_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_inth_reset(OmapIntcState* s) {
    for (int i = 0; i < s->nbanks; i++) {
        OmapIntcBank& bank = s->bank[size_t(i)];
        bank = OmapIntcBank{};
        bank.mask = ~0u;
        bank.level_sensitive = s->level_only ? ~0u : 0;
    }
    s->new_agreement = {~0u, ~0u};
    s->active_source = {0, 0};
    s->idle_bits = 0;
    s->global_mask = ~0u;
    zova_set_irq(s->parent_intr[0], 0);
    zova_set_irq(s->parent_intr[1], 0);
}

void omap_intc_init(OmapIntcState* s) {
    s->nbanks = 1;
    sysbus_init_irq(s, &s->parent_intr[0]);
    sysbus_init_irq(s, &s->parent_intr[1]);
    zdev_init_gpio_in(s, hook<omap_intc_set_irq>, s->nbanks * 32);
    memory_region_init_with_ops(&s->mmio, s, &omap_inth_mem_ops, s, "omap-intc", s->size);
    sysbus_init_mmio(s, &s->mmio);
}

void omap_intc_realize(OmapIntcState* s, Error** errp) {
    if (!s->iclk) {
        error_set_msg(errp, "omap-intc: clk not connected");
    }
}

// ---- OMAP2 ----

uint64_t omap2_inth_read(OmapIntcState* s, hwaddr addr, unsigned) {
    const hwaddr offset = addr;
    if (offset >= 0x80 && offset < 0x100) {
        const unsigned bank_no = unsigned(offset - 0x80) >> 5;
        if (bank_no < s->nbanks) {
            const OmapIntcBank& bank = s->bank[bank_no];
            switch ((offset - 0x80) & 0x1f) {
            case 0x00: return bank.inputs;
            case 0x04: return bank.mask;
            case 0x08:
            case 0x0c:
            case 0x14: return 0;
            case 0x10: return bank.soft_pending;
            case 0x18: return bank.pending & ~bank.mask & ~bank.fiq_route;
            case 0x1c: return bank.pending & ~bank.mask & bank.fiq_route;
            }
        }
    } else if (offset >= 0x100 && offset < 0x300) {
        const unsigned bank_no = unsigned(offset - 0x100) >> 7;
        if (bank_no < s->nbanks) {
            const OmapIntcBank& bank = s->bank[bank_no];
            const unsigned i = unsigned((offset - 0x100) & 0x7f) >> 2;
            return (uint32_t(bank.priority[i]) << 2) | ((bank.fiq_route >> i) & 1);
        }
    } else {
        switch (offset) {
        case 0x00: return s->revision;
        case 0x10: return (s->idle_bits >> 2) & 1;
        case 0x14: return 1;  // reset done
        case 0x40: return uint32_t(s->active_source[0]);
        case 0x44: return uint32_t(s->active_source[1]);
        case 0x48: return s->global_mask ? 0 : 4;
        case 0x4c: return 0;
        case 0x50: return s->idle_bits & 3;
        default: break;
        }
    }
    log_guest_error("omap2_inth_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap2_inth_write(OmapIntcState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    const hwaddr offset = addr;
    if (offset >= 0x80 && offset < 0x100) {
        const unsigned bank_no = unsigned(offset - 0x80) >> 5;
        if (bank_no < s->nbanks) {
            OmapIntcBank& bank = s->bank[bank_no];
            switch ((offset - 0x80) & 0x1f) {
            case 0x04:
                bank.mask = value;
                omap_inth_update_both(s);
                return;
            case 0x08:
                bank.mask &= ~value;
                omap_inth_update_both(s);
                return;
            case 0x0c: bank.mask |= value; return;
            case 0x10:
                bank.soft_pending |= value;
                bank.pending |= bank.soft_pending;
                omap_inth_update_both(s);
                return;
            case 0x14:
                bank.soft_pending &= ~value;
                bank.pending = bank.inputs | bank.soft_pending;
                return;
            default:  // 0x00, 0x18, 0x1c
                log_guest_error("omap2_inth_write: Read-only register %#08lx\n", uint64_t(addr));
                return;
            }
        }
    } else if (offset >= 0x100 && offset < 0x300) {
        const unsigned bank_no = unsigned(offset - 0x100) >> 7;
        if (bank_no < s->nbanks) {
            OmapIntcBank& bank = s->bank[bank_no];
            const unsigned i = unsigned((offset - 0x100) & 0x7f) >> 2;
            bank.priority[i] = (value >> 2) & 0x3f;
            bank.fiq_route = (bank.fiq_route & ~(1u << i)) | ((value & 1) << i);
            return;
        }
    } else {
        switch (offset) {
        case 0x10:
            s->idle_bits = (s->idle_bits & 3) | ((value & 1) << 2);
            if (value & 2) {
                omap_inth_reset(s);
            }
            return;
        case 0x48:
            s->global_mask = (value & 4) ? 0 : ~0u;
            if (value & 2) {
                omap_inth_new_agreement(s, 1);
            }
            if (value & 1) {
                omap_inth_new_agreement(s, 0);
            }
            return;
        case 0x4c:
            if (value & 1) {
                log_guest_error("omap2_inth_write: protection mode enable attempt\n");
            }
            return;
        case 0x50: s->idle_bits = (s->idle_bits & ~3u) | (value & 3); return;
        case 0x00:
        case 0x14:
        case 0x40:
        case 0x44: log_guest_error("omap2_inth_write: Read-only register %#08lx\n", uint64_t(addr)); return;
        default: break;
        }
    }
    log_guest_error("omap2_inth_write: Bad register %#08lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps omap2_inth_mem_ops{
    .read = hook<omap2_inth_read>,
    .write = hook<omap2_inth_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap2_intc_init(OmapIntcState* s) {
    s->level_only = 1;
    s->nbanks = 3;
    sysbus_init_irq(s, &s->parent_intr[0]);
    sysbus_init_irq(s, &s->parent_intr[1]);
    zdev_init_gpio_in(s, hook<omap_intc_set_irq>, s->nbanks * 32);
    memory_region_init_with_ops(&s->mmio, s, &omap2_inth_mem_ops, s, "omap2-intc", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
}

void omap2_intc_realize(OmapIntcState* s, Error** errp) {
    if (!s->iclk) {
        error_set_msg(errp, "omap2-intc: iclk not connected");
        return;
    }
    if (!s->fclk) {
        error_set_msg(errp, "omap2-intc: fclk not connected");
    }
}

constexpr Property omap_intc_properties[] = {PROPERTY(OmapIntcState, size, "size", 0x100u)};
constexpr Property omap2_intc_properties[] = {PROPERTY(OmapIntcState, revision, "revision", uint8_t(0x21))};

void omap_intc_class_init(DeviceClass* dc) {
    dc->realize = hook<omap_intc_realize>;
    device_class_set_props(dc, omap_intc_properties);
}

void omap2_intc_class_init(DeviceClass* dc) {
    dc->realize = hook<omap2_intc_realize>;
    device_class_set_props(dc, omap2_intc_properties);
}

void omap_intc_common_class_init(DeviceClass* dc) { dc->reset = hook<omap_inth_reset>; }

const TypeRegistration<OmapIntcState> omap_intc_common_type{{
    .name = TYPE_OMAP_INTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<omap_intc_common_class_init>,
}};

const TypeRegistration<OmapIntcState> omap_intc_type{{
    .name = TYPE_OMAP1_INTC,
    .parent = TYPE_OMAP_INTC,
    .instance_init = hook<omap_intc_init>,
    .class_init = hook<omap_intc_class_init>,
}};

const TypeRegistration<OmapIntcState> omap2_intc_type{{
    .name = TYPE_OMAP2_INTC,
    .parent = TYPE_OMAP_INTC,
    .instance_init = hook<omap2_intc_init>,
    .class_init = hook<omap2_intc_class_init>,
}};

}  // namespace

void omap_intc_attach_iclk(Device* intc, OmapClk* clk) { OMAP_INTC(intc)->iclk = clk; }
void omap_intc_attach_fclk(Device* intc, OmapClk* clk) { OMAP_INTC(intc)->fclk = clk; }

}  // namespace zova
