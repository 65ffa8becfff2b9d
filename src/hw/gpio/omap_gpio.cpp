// The OMAP GPIO controllers. The OMAP1 MPU GPIO has 16 lines with edge interrupts; the OMAP2 interface has
// modules of 32 lines, each with two interrupt lines, level and edge detection and a wake-up line. A direction
// bit of 1 makes the line an input.

#include "hw/gpio/omap_gpio.h"

#include <array>
#include <bit>
#include <cassert>
#include <memory>

#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Omap1GpioState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    std::array<IRQ*, 16> handler{};
    OmapClk* clk = nullptr;
    int32_t mpu_model = 0;

    uint16_t inputs = 0;
    uint16_t outputs = 0;
    uint16_t dir = 0;
    uint16_t edge = 0;
    uint16_t mask = 0;
    uint16_t ints = 0;
    uint16_t pins = 0;
};

struct Omap2GpioState;

struct Omap2GpioModule {
    MemoryRegion iomem;
    IRQ* irq[2] = {};
    IRQ* wkup = nullptr;
    IRQ** handler = nullptr;
    Omap2GpioState* owner = nullptr;

    uint8_t revision = 0;
    uint8_t config[2] = {};
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    uint32_t dir = 0;
    uint32_t level[2] = {};
    uint32_t edge[2] = {};
    uint32_t mask[2] = {};
    uint32_t wumask = 0;
    uint32_t ints[2] = {};
    uint32_t debounce = 0;
    uint8_t delay = 0;
};

struct Omap2GpioState : SysBusDevice {
    MemoryRegion iomem;
    OmapClk* iclk = nullptr;
    std::array<OmapClk*, 6> fclk{};
    int32_t mpu_model = 0;
    int modulecount = 0;
    std::unique_ptr<Omap2GpioModule[]> modules;
    std::unique_ptr<IRQ*[]> handler;
    int autoidle = 0;
    int gpo = 0;
};

namespace {

constexpr ObjectCast<Omap1GpioState> OMAP1_GPIO{TYPE_OMAP1_GPIO};
constexpr ObjectCast<Omap2GpioState> OMAP2_GPIO{TYPE_OMAP2_GPIO};

// ---- OMAP1 ----

void omap_gpio_set(Omap1GpioState* s, int line, int level) {
    const uint16_t prev = s->inputs;
    if (level) {
        s->inputs |= uint16_t(1u << line);
    } else {
        s->inputs &= uint16_t(~(1u << line));
    }
    if (((s->edge & s->inputs & ~prev) | (~s->edge & ~s->inputs & prev)) & (1u << line) & s->dir & ~s->mask) {
        s->ints |= uint16_t(1u << line);
        zova_irq_raise(s->irq);
    }
}

// ---- OMAP1 registers ----

uint32_t omap_gpio_data_input(Omap1GpioState* s, hwaddr, uint32_t) { return s->inputs & s->pins; }

// An output line follows the bits written while it is an output.
void omap_gpio_data_output_written(Omap1GpioState* s, hwaddr, uint32_t old, uint32_t value) {
    uint16_t diff = uint16_t((old ^ value) & ~s->dir);
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[size_t(ln)], (value >> ln) & 1);
        diff &= uint16_t(diff - 1);
    }
}

void omap_gpio_direction_written(Omap1GpioState* s, hwaddr, uint32_t old, uint32_t value) {
    uint16_t diff = uint16_t(s->outputs & (old ^ value));
    const uint16_t levels = s->outputs & ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[size_t(ln)], (levels >> ln) & 1);
        diff &= uint16_t(diff - 1);
    }
}

void omap_gpio_interrupt_status_written(Omap1GpioState* s, hwaddr, uint32_t, uint32_t) {
    if (!s->ints) {
        zova_irq_lower(s->irq);
    }
}

// The OMAP310 has no pin control register: it holds what is written, and each access is logged as to a bad
// register.
uint32_t omap_gpio_pin_control_read(Omap1GpioState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_gpio_read", offset, false);
    return value;
}

uint32_t omap_gpio_pin_control_write(Omap1GpioState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_gpio_write", offset, true);
    return value;
}

constexpr RegisterRow<Omap1GpioState> omap_gpio_rows[] = {
    {.offset = 0x00, .name = "DATA_INPUT", .ro = ~uint32_t{0}, .post_read = omap_gpio_data_input},
    {.offset = 0x04,
     .name = "DATA_OUTPUT",
     .field = register_field<&Omap1GpioState::outputs>,
     .post_write = omap_gpio_data_output_written},
    {.offset = 0x08,
     .name = "DIRECTION_CONTROL",
     .field = register_field<&Omap1GpioState::dir>,
     .post_write = omap_gpio_direction_written},
    {.offset = 0x0c, .name = "INTERRUPT_CONTROL", .field = register_field<&Omap1GpioState::edge>},
    {.offset = 0x10, .name = "INTERRUPT_MASK", .field = register_field<&Omap1GpioState::mask>},
    {.offset = 0x14,
     .name = "INTERRUPT_STATUS",
     .field = register_field<&Omap1GpioState::ints>,
     .w1c = ~uint32_t{0},
     .post_write = omap_gpio_interrupt_status_written},
    {.offset = 0x18,
     .name = "PIN_CONTROL",
     .field = register_field<&Omap1GpioState::pins>,
     .pre_write = omap_gpio_pin_control_write,
     .post_read = omap_gpio_pin_control_read},
};
static_assert(register_rows_valid(omap_gpio_rows));

// The registers repeat in the second half of the region.
constexpr RegisterMap<Omap1GpioState> omap_gpio_map{
    .rows = omap_gpio_rows,
    .read_prefix = "omap_gpio_read",
    .write_prefix = "omap_gpio_write",
    .window = 0x800,
};

constexpr MemoryRegionOps omap_gpio_ops = register_map_ops<omap_gpio_map, omap_access16>;

void omap_gpif_reset(Omap1GpioState* s) {
    s->inputs = 0;
    s->outputs = ~0;
    s->dir = ~0;
    s->edge = ~0;
    s->mask = ~0;
    s->ints = 0;
    s->pins = ~0;
}

void omap_gpio_init(Omap1GpioState* s) {
    zdev_init_gpio_in(s, hook<omap_gpio_set>, 16);
    zdev_init_gpio_out(s, s->handler.data(), 16);
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &omap_gpio_ops, s, "omap.gpio", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void omap_gpio_realize(Omap1GpioState* s, Error** errp) {
    if (!s->clk) {
        error_set_msg(errp, "omap-gpio: clk not connected");
    }
}

// ---- OMAP2 ----

void omap2_gpio_module_int_update(Omap2GpioModule* s, int line) {
    zova_set_irq(s->irq[line], int(s->ints[line] & s->mask[line]));
}

void omap2_gpio_module_wake(Omap2GpioModule* s, int line) {
    if (!(s->config[0] & (1 << 2))) {  // ENAWAKEUP
        return;
    }
    if (!(s->config[0] & (3 << 3))) {  // Force Idle
        return;
    }
    if (!(s->wumask & (1u << line))) {
        return;
    }
    zova_irq_raise(s->wkup);
}

void omap2_gpio_module_out_update(Omap2GpioModule* s, uint32_t diff) {
    s->outputs ^= diff;
    diff &= ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        zova_set_irq(s->handler[ln], (s->outputs >> ln) & 1);
        diff &= diff - 1;
    }
}

void omap2_gpio_module_level_update(Omap2GpioModule* s, int line) {
    s->ints[line] |= s->dir & ((s->inputs & s->level[1]) | (~s->inputs & s->level[0]));
    omap2_gpio_module_int_update(s, line);
}

void omap2_gpio_module_int(Omap2GpioModule* s, int line) {
    s->ints[0] |= 1u << line;
    omap2_gpio_module_int_update(s, 0);
    s->ints[1] |= 1u << line;
    omap2_gpio_module_int_update(s, 1);
    omap2_gpio_module_wake(s, line);
}

void omap2_gpio_set(Omap2GpioState* p, int line, int level) {
    Omap2GpioModule* s = &p->modules[size_t(line >> 5)];
    line &= 31;
    const uint32_t bit = 1u << line;
    if (level) {
        if (s->dir & bit & ((~s->inputs & s->edge[0]) | s->level[1])) {
            omap2_gpio_module_int(s, line);
        }
        s->inputs |= bit;
    } else {
        if (s->dir & bit & ((s->inputs & s->edge[1]) | s->level[0])) {
            omap2_gpio_module_int(s, line);
        }
        s->inputs &= ~bit;
    }
}

void omap2_gpio_module_reset(Omap2GpioModule* s) {
    s->config[0] = 0;
    s->config[1] = 2;
    s->ints[0] = 0;
    s->ints[1] = 0;
    s->mask[0] = 0;
    s->mask[1] = 0;
    s->wumask = 0;
    s->dir = ~0u;
    s->level[0] = 0;
    s->level[1] = 0;
    s->edge[0] = 0;
    s->edge[1] = 0;
    s->debounce = 0;
    s->delay = 0;
}

uint32_t omap2_gpio_module_readw(Omap2GpioModule* s, hwaddr addr) {
    switch (addr) {
    case 0x00: return s->revision;   // GPIO_REVISION
    case 0x10: return s->config[0];  // GPIO_SYSCONFIG
    case 0x14: return 0x01;          // GPIO_SYSSTATUS: reset done
    case 0x18: return s->ints[0];    // GPIO_IRQSTATUS1
    case 0x1c:                       // GPIO_IRQENABLE1
    case 0x60:                       // GPIO_CLEARIRQENABLE1
    case 0x64: return s->mask[0];    // GPIO_SETIRQENABLE1
    case 0x20:                       // GPIO_WAKEUPENABLE
    case 0x80:                       // GPIO_CLEARWKUENA
    case 0x84: return s->wumask;     // GPIO_SETWKUENA
    case 0x28: return s->ints[1];    // GPIO_IRQSTATUS2
    case 0x2c:                       // GPIO_IRQENABLE2
    case 0x70:                       // GPIO_CLEARIRQENABLE2
    case 0x74: return s->mask[1];    // GPIO_SETIREQNEABLE2
    case 0x30: return s->config[1];  // GPIO_CTRL
    case 0x34: return s->dir;        // GPIO_OE
    case 0x38: return s->inputs;     // GPIO_DATAIN
    case 0x3c:                       // GPIO_DATAOUT
    case 0x90:                       // GPIO_CLEARDATAOUT
    case 0x94: return s->outputs;    // GPIO_SETDATAOUT
    case 0x40: return s->level[0];   // GPIO_LEVELDETECT0
    case 0x44: return s->level[1];   // GPIO_LEVELDETECT1
    case 0x48: return s->edge[0];    // GPIO_RISINGDETECT
    case 0x4c: return s->edge[1];    // GPIO_FALLINGDETECT
    case 0x50: return s->debounce;   // GPIO_DEBOUNCENABLE
    case 0x54: return s->delay;      // GPIO_DEBOUNCINGTIME
    default: log_guest_error("omap2_gpio_module_read: Bad register %#08lx\n", uint64_t(addr)); return 0;
    }
}

void omap2_gpio_module_write(Omap2GpioModule* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case 0x00:  // GPIO_REVISION
    case 0x14:  // GPIO_SYSSTATUS
    case 0x38:  // GPIO_DATAIN
        log_guest_error("omap2_gpio_module_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x10:  // GPIO_SYSCONFIG
        if (((value >> 3) & 3) == 3) {
            log_guest_error("omap2_gpio_module_write: Illegal IDLEMODE value: 3\n");
        }
        if (value & 2) {
            omap2_gpio_module_reset(s);
        }
        s->config[0] = value & 0x1d;
        return;
    case 0x18:  // GPIO_IRQSTATUS1
        if (s->ints[0] & value) {
            s->ints[0] &= ~value;
            omap2_gpio_module_level_update(s, 0);
        }
        return;
    case 0x1c:  // GPIO_IRQENABLE1
        s->mask[0] = value;
        omap2_gpio_module_int_update(s, 0);
        return;
    case 0x20: s->wumask = value; return;  // GPIO_WAKEUPENABLE
    case 0x28:                             // GPIO_IRQSTATUS2
        if (s->ints[1] & value) {
            s->ints[1] &= ~value;
            omap2_gpio_module_level_update(s, 1);
        }
        return;
    case 0x2c:  // GPIO_IRQENABLE2
        s->mask[1] = value;
        omap2_gpio_module_int_update(s, 1);
        return;
    case 0x30: s->config[1] = value & 7; return;  // GPIO_CTRL
    case 0x34: {                                  // GPIO_OE
        uint32_t diff = s->outputs & (s->dir ^ value);
        s->dir = value;
        const uint32_t levels = s->outputs & ~s->dir;
        while (diff) {
            const int ln = std::countr_zero(diff);
            zova_set_irq(s->handler[ln], (levels >> ln) & 1);
            diff &= diff - 1;
        }
        omap2_gpio_module_level_update(s, 0);
        omap2_gpio_module_level_update(s, 1);
        return;
    }
    case 0x3c: omap2_gpio_module_out_update(s, s->outputs ^ value); return;  // GPIO_DATAOUT
    case 0x40:                                                               // GPIO_LEVELDETECT0
        s->level[0] = value;
        omap2_gpio_module_level_update(s, 0);
        omap2_gpio_module_level_update(s, 1);
        return;
    case 0x44:  // GPIO_LEVELDETECT1
        s->level[1] = value;
        omap2_gpio_module_level_update(s, 0);
        omap2_gpio_module_level_update(s, 1);
        return;
    case 0x48: s->edge[0] = value; return;         // GPIO_RISINGDETECT
    case 0x4c: s->edge[1] = value; return;         // GPIO_FALLINGDETECT
    case 0x50: s->debounce = value; return;        // GPIO_DEBOUNCENABLE
    case 0x54: s->delay = uint8_t(value); return;  // GPIO_DEBOUNCINGTIME
    case 0x60:                                     // GPIO_CLEARIRQENABLE1
        s->mask[0] &= ~value;
        omap2_gpio_module_int_update(s, 0);
        return;
    case 0x64:  // GPIO_SETIRQENABLE1
        s->mask[0] |= value;
        omap2_gpio_module_int_update(s, 0);
        return;
    case 0x70:  // GPIO_CLEARIRQENABLE2
        s->mask[1] &= ~value;
        omap2_gpio_module_int_update(s, 1);
        return;
    case 0x74:  // GPIO_SETIREQNEABLE2
        s->mask[1] |= value;
        omap2_gpio_module_int_update(s, 1);
        return;
    case 0x80: s->wumask &= ~value; return;                                   // GPIO_CLEARWKUENA
    case 0x84: s->wumask |= value; return;                                    // GPIO_SETWKUENA
    case 0x90: omap2_gpio_module_out_update(s, s->outputs & value); return;   // GPIO_CLEARDATAOUT
    case 0x94: omap2_gpio_module_out_update(s, ~s->outputs & value); return;  // GPIO_SETDATAOUT
    default: log_guest_error("omap2_gpio_module_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

uint64_t omap2_gpio_module_readp(Omap2GpioModule* s, hwaddr addr, unsigned) {
    return omap2_gpio_module_readw(s, addr & ~hwaddr(3)) >> ((addr & 3) << 3);
}

void omap2_gpio_module_writep(Omap2GpioModule* s, hwaddr addr, uint64_t value64, unsigned size) {
    if (size == 4) {
        omap2_gpio_module_write(s, addr, uint32_t(value64));
        return;
    }
    // A narrow write changes only the bytes it covers.
    const int shift = int(addr & 3) << 3;
    const uint32_t width = size == 1 ? 0xffu : 0xffffu;
    const uint32_t value = (uint32_t(value64) & width) << shift;
    const uint32_t mask = width << shift;
    const hwaddr reg = addr & ~hwaddr(3);
    uint32_t cur = 0;
    switch (reg) {
    case 0x00:  // GPIO_REVISION
    case 0x14:  // GPIO_SYSSTATUS
    case 0x38:  // GPIO_DATAIN
        log_guest_error("omap2_gpio_module_writep: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x10:
    case 0x1c:
    case 0x20:
    case 0x2c:
    case 0x30:
    case 0x34:
    case 0x3c:
    case 0x40:
    case 0x44:
    case 0x48:
    case 0x4c:
    case 0x50:
    case 0x54: cur = (omap2_gpio_module_readw(s, reg) & ~mask) | value; break;
    case 0x18:
    case 0x28:
    case 0x60:
    case 0x64:
    case 0x70:
    case 0x74:
    case 0x80:
    case 0x84:
    case 0x90:
    case 0x94:  // the status, set and clear registers take the bits alone
        cur = value;
        break;
    default: log_guest_error("omap2_gpio_module_writep: Bad register %#08lx\n", uint64_t(addr)); return;
    }
    omap2_gpio_module_write(s, reg, cur);
}

constexpr MemoryRegionOps omap2_gpio_module_ops{
    .read = hook<omap2_gpio_module_readp>,
    .write = hook<omap2_gpio_module_writep>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void omap2_gpif_reset(Omap2GpioState* s) {
    for (int i = 0; i < s->modulecount; i++) {
        omap2_gpio_module_reset(&s->modules[size_t(i)]);
    }
    s->autoidle = 0;
    s->gpo = 0;
}

uint64_t omap2_gpif_top_read(Omap2GpioState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case 0x00: return 0x18;                   // IPGENERICOCPSPL_REVISION
    case 0x10: return uint64_t(s->autoidle);  // IPGENERICOCPSPL_SYSCONFIG
    case 0x14: return 0x01;                   // IPGENERICOCPSPL_SYSSTATUS: reset done
    case 0x18: return 0x00;                   // IPGENERICOCPSPL_IRQSTATUS
    case 0x40: return uint64_t(s->gpo);       // IPGENERICOCPSPL_GPO
    case 0x50: return 0x00;                   // IPGENERICOCPSPL_GPI
    default: log_guest_error("omap2_gpif_top_read: Bad register %#08lx\n", uint64_t(addr)); return 0;
    }
}

void omap2_gpif_top_write(Omap2GpioState* s, hwaddr addr, uint64_t value, unsigned) {
    switch (addr) {
    case 0x00:
    case 0x14:
    case 0x18:
    case 0x50: log_guest_error("omap2_gpif_top_write: Read-only register %#08lx\n", uint64_t(addr)); return;
    case 0x10:
        if (value & (1 << 1)) {  // SOFTRESET
            omap2_gpif_reset(s);
        }
        s->autoidle = int(value & 1);
        return;
    case 0x40: s->gpo = int(value & 1); return;
    default: log_guest_error("omap2_gpif_top_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap2_gpif_top_ops{
    .read = hook<omap2_gpif_top_read>,
    .write = hook<omap2_gpif_top_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap2_gpio_realize(Omap2GpioState* s, Error** errp) {
    if (!s->iclk) {
        error_set_msg(errp, "omap2-gpio: iclk not connected");
        return;
    }
    s->modulecount = s->mpu_model < omap3430 ? 4 : s->mpu_model == omap3430 ? 5 : 6;
    if (s->mpu_model <= omap3430) {
        memory_region_init_with_ops(&s->iomem, s, &omap2_gpif_top_ops, s, "omap2.gpio", 0x1000);
        sysbus_init_mmio(s, &s->iomem);
    }
    s->modules = std::make_unique<Omap2GpioModule[]>(size_t(s->modulecount));
    s->handler = std::make_unique<IRQ*[]>(size_t(s->modulecount) * 32);
    zdev_init_gpio_in(s, hook<omap2_gpio_set>, s->modulecount * 32);
    zdev_init_gpio_out(s, s->handler.get(), s->modulecount * 32);
    for (int i = 0; i < s->modulecount; i++) {
        Omap2GpioModule* m = &s->modules[size_t(i)];
        if (!s->fclk[size_t(i)]) {
            error_set_msg(errp, "omap2-gpio: fclk%d not connected", i);
            return;
        }
        m->owner = s;
        m->revision = s->mpu_model > omap3430 ? 0x25 : 0x18;
        m->handler = &s->handler[size_t(i) * 32];
        sysbus_init_irq(s, &m->irq[0]);
        sysbus_init_irq(s, &m->irq[1]);
        sysbus_init_irq(s, &m->wkup);
        memory_region_init_with_ops(&m->iomem, s, &omap2_gpio_module_ops, m, "omap.gpio-module", 0x1000);
        sysbus_init_mmio(s, &m->iomem);
    }
}

constexpr Property omap_gpio_properties[] = {PROPERTY(Omap1GpioState, mpu_model, "mpu_model", 0)};
constexpr Property omap2_gpio_properties[] = {PROPERTY(Omap2GpioState, mpu_model, "mpu_model", 0)};

void omap_gpio_class_init(DeviceClass* dc) {
    dc->realize = hook<omap_gpio_realize>;
    dc->reset = hook<omap_gpif_reset>;
    device_class_set_props(dc, omap_gpio_properties);
    dc->user_creatable = false;
}

void omap2_gpio_class_init(DeviceClass* dc) {
    dc->realize = hook<omap2_gpio_realize>;
    dc->reset = hook<omap2_gpif_reset>;
    device_class_set_props(dc, omap2_gpio_properties);
    dc->user_creatable = false;
}

const TypeRegistration<Omap1GpioState> omap_gpio_type{{
    .name = TYPE_OMAP1_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<omap_gpio_init>,
    .class_init = hook<omap_gpio_class_init>,
}};

const TypeRegistration<Omap2GpioState> omap2_gpio_type{{
    .name = TYPE_OMAP2_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<omap2_gpio_class_init>,
}};

}  // namespace

void omap_gpio_set_clk(Device* gpio, OmapClk* clk) { OMAP1_GPIO(gpio)->clk = clk; }
void omap2_gpio_set_iclk(Device* gpio, OmapClk* clk) { OMAP2_GPIO(gpio)->iclk = clk; }
void omap2_gpio_set_fclk(Device* gpio, int i, OmapClk* clk) {
    assert(i >= 0 && i <= 5);
    OMAP2_GPIO(gpio)->fclk[size_t(i)] = clk;
}

}  // namespace zova
