// The PXA2xx general-purpose I/O block: up to 128 pins in four banks, each an input or a driven output, with
// rising and falling edge detection, three interrupt outputs and wake-up of a halted CPU.

#include <array>
#include <cstdio>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/arm/pxa.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr int PXA2XX_GPIO_BANKS = 4;

enum GpioReg { GPIO_NONE, GPLR, GPSR, GPCR, GPDR, GRER, GFER, GEDR, GAFR_L, GAFR_U };

// A default entry is {GPIO_NONE, 0}, so a word of the map that is never filled in reaches the
// default case of the read and write switches and is logged as a bad offset.
struct GpioRegInfo {
    GpioReg reg;
    int bank;
};

// Which register and bank each word of the first 0x200 bytes is.
constexpr std::array<GpioRegInfo, 0x200 / 4> pxa2xx_gpio_regs = [] {
    std::array<GpioRegInfo, 0x200 / 4> map{};
    auto set = [&](hwaddr offset, GpioReg reg, int bank) { map[offset / 4] = {reg, bank}; };
    constexpr hwaddr bank_base[4][7] = {
        {0x00, 0x0c, 0x18, 0x24, 0x30, 0x3c, 0x48},
        {0x04, 0x10, 0x1c, 0x28, 0x34, 0x40, 0x4c},
        {0x08, 0x14, 0x20, 0x2c, 0x38, 0x44, 0x50},
        {0x100, 0x10c, 0x118, 0x124, 0x130, 0x13c, 0x148},
    };
    constexpr GpioReg order[7] = {GPLR, GPDR, GPSR, GPCR, GRER, GFER, GEDR};
    // The two GAFR words of bank b sit outside the table, at 0x54 + 8b and 0x58 + 8b: for bank 2
    // that is 0x64 and 0x68.
    for (int b = 0; b < 4; b++) {
        for (int r = 0; r < 7; r++) {
            set(bank_base[b][r], order[r], b);
        }
        set(0x54 + 8 * hwaddr(b), GAFR_L, b);
        set(0x58 + 8 * hwaddr(b), GAFR_U, b);
    }
    return map;
}();

// An input pin whose bit is set here wakes a halted CPU on any change.
constexpr uint32_t pxa2xx_gpio_wake[PXA2XX_GPIO_BANKS] = {0x8003fe1b, 0x002001fc, 0xec080000, 0x0012007f};

struct Pxa2xxGpioState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq0 = nullptr;
    IRQ* irq1 = nullptr;
    IRQ* irqX = nullptr;
    int lines = 0;
    int ncpu = 0;
    ARMCPU* cpu = nullptr;
    std::vector<IRQ*> handler;
    IRQ* read_notify = nullptr;

    uint32_t ilevel[PXA2XX_GPIO_BANKS] = {};
    uint32_t olevel[PXA2XX_GPIO_BANKS] = {};
    uint32_t dir[PXA2XX_GPIO_BANKS] = {};
    uint32_t rising[PXA2XX_GPIO_BANKS] = {};
    uint32_t falling[PXA2XX_GPIO_BANKS] = {};
    uint32_t status[PXA2XX_GPIO_BANKS] = {};
    // Two words per bank, the low one at 2 * bank and the high one at 2 * bank + 1. They are
    // stored and read back, and do not affect how a pin behaves here.
    uint32_t gafr[PXA2XX_GPIO_BANKS * 2] = {};
    uint32_t prev_level[PXA2XX_GPIO_BANKS] = {};
};

constexpr ObjectCast<Pxa2xxGpioState> PXA2XX_GPIO{TYPE_PXA2XX_GPIO};

void pxa2xx_gpio_irq_update(Pxa2xxGpioState* s) {
    zova_set_irq(s->irq0, s->status[0] & (1 << 0));
    zova_set_irq(s->irq1, s->status[0] & (1 << 1));
    zova_set_irq(s->irqX, (s->status[0] & ~3u) | s->status[1] | s->status[2] | s->status[3]);
}

// An edge is recorded only if the stored level really changes, the matching detector is enabled
// and the pin is an input. Repeating the same level adds no status.
void pxa2xx_gpio_set(Pxa2xxGpioState* s, int line, int level) {
    if (line >= s->lines) {
        // Only a board's own wiring can get here; standard output may carry the test protocol.
        error_print_fmt("%s: No GPIO pin %i\n", "pxa2xx_gpio_set", line);
        return;
    }
    const int bank = line >> 5;
    const uint32_t mask = 1u << (line & 31);

    // Status has to be worked out before ilevel is updated, because the old level is what tells an
    // edge from a repeat.
    if (level) {
        s->status[bank] |= s->rising[bank] & mask & ~s->ilevel[bank] & ~s->dir[bank];
        s->ilevel[bank] |= mask;
    } else {
        s->status[bank] |= s->falling[bank] & mask & s->ilevel[bank] & ~s->dir[bank];
        s->ilevel[bank] &= ~mask;
    }

    if (s->status[bank] & mask) {
        pxa2xx_gpio_irq_update(s);
    }

    // Wake-up GPIOs.
    CPU* cpu = s->cpu;
    if (cpu->halted && (mask & ~s->dir[bank] & pxa2xx_gpio_wake[bank])) {
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_EXITTB);
    }
}

void pxa2xx_gpio_handler_update(Pxa2xxGpioState* s) {
    for (int i = 0; i < PXA2XX_GPIO_BANKS; i++) {
        const uint32_t level = s->olevel[i] & s->dir[i];
        for (uint32_t diff = s->prev_level[i] ^ level; diff;) {
            // The loop condition keeps diff non-zero here, which __builtin_ctz requires.
            const int bit = __builtin_ctz(diff);
            diff &= ~(1u << bit);
            const int line = bit + 32 * i;
            // The guest can drive all 32 bits of each bank although the board may have fewer
            // lines; bits past the last line are dropped.
            if (line < int(s->handler.size())) {
                zova_set_irq(s->handler[line], (level >> bit) & 1);
            }
        }
        s->prev_level[i] = level;
    }
}

uint64_t pxa2xx_gpio_read(Pxa2xxGpioState* s, hwaddr offset, unsigned) {
    if (offset >= 0x200) {
        return 0;
    }
    const GpioRegInfo info = pxa2xx_gpio_regs[offset / 4];
    const int bank = info.bank;
    switch (info.reg) {
    case GPDR: return s->dir[bank];
    case GPSR: log_guest_error("pxa2xx GPIO: read from write only register GPSR\n"); return 0;
    case GPCR: log_guest_error("pxa2xx GPIO: read from write only register GPCR\n"); return 0;
    case GRER: return s->rising[bank];
    case GFER: return s->falling[bank];
    case GAFR_L: return s->gafr[bank * 2];
    case GAFR_U: return s->gafr[bank * 2 + 1];
    case GPLR:
        // The notifier runs before the levels are combined, so an input it changes already shows
        // in the value returned by this read.
        if (s->read_notify) {
            zova_irq_raise(s->read_notify);
        }
        // Output pins read back what is driven, inputs what is on the wire. With dir 0x0f, olevel
        // 0x35 and ilevel 0xa2 the result is 0x05 | 0xa0 = 0xa5.
        return (s->olevel[bank] & s->dir[bank]) | (s->ilevel[bank] & ~s->dir[bank]);
    case GEDR: return s->status[bank];
    default: log_guest_error("pxa2xx_gpio_read: Bad offset 0x%lX\n", uint64_t(offset)); return 0;
    }
}

void pxa2xx_gpio_write(Pxa2xxGpioState* s, hwaddr offset, uint64_t value64, unsigned) {
    if (offset >= 0x200) {
        return;
    }
    const uint32_t value = uint32_t(value64);
    const GpioRegInfo info = pxa2xx_gpio_regs[offset / 4];
    const int bank = info.bank;
    switch (info.reg) {
    case GPDR:
        s->dir[bank] = value;
        pxa2xx_gpio_handler_update(s);
        break;
    case GPSR:
        // Only bits written as one change, so the guest can set a pin without reading first. The
        // level of an input pin can be prepared this way and appears on the line once GPDR makes
        // it an output.
        s->olevel[bank] |= value;
        pxa2xx_gpio_handler_update(s);
        break;
    case GPCR:
        s->olevel[bank] &= ~value;
        pxa2xx_gpio_handler_update(s);
        break;
    case GRER: s->rising[bank] = value; break;
    case GFER: s->falling[bank] = value; break;
    case GAFR_L: s->gafr[bank * 2] = value; break;
    case GAFR_U: s->gafr[bank * 2 + 1] = value; break;
    case GEDR:
        // Writing a one clears that edge; the update then lowers the outputs that have no recorded
        // edge left.
        s->status[bank] &= ~value;
        pxa2xx_gpio_irq_update(s);
        break;
    default: log_guest_error("pxa2xx_gpio_write: Bad offset 0x%lX\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps pxa2xx_gpio_ops{
    .read = hook<pxa2xx_gpio_read>,
    .write = hook<pxa2xx_gpio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void pxa2xx_gpio_input(Pxa2xxGpioState* s, int line, int level) { pxa2xx_gpio_set(s, line, level); }

void pxa2xx_gpio_initfn(Pxa2xxGpioState* s) {
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_gpio_ops, s, TYPE_PXA2XX_GPIO, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq0);
    sysbus_init_irq(s, &s->irq1);
    sysbus_init_irq(s, &s->irqX);
}

void pxa2xx_gpio_realize(Pxa2xxGpioState* s, Error** errp) {
    // The limit keeps line >> 5 within the four banks.
    if (s->lines < 0 || s->lines > 32 * PXA2XX_GPIO_BANKS) {
        error_set_msg(errp, "pxa2xx-gpio: 'lines' must be at most %d", 32 * PXA2XX_GPIO_BANKS);
        return;
    }
    CPU* cpu = zova_get_cpu(s->ncpu);
    if (!cpu) {
        error_set_msg(errp, "pxa2xx-gpio: no CPU %d", s->ncpu);
        return;
    }
    s->cpu = ARM_CPU(cpu);
    zdev_init_gpio_in(s, hook<pxa2xx_gpio_input>, s->lines);
    // The vector gets its final size before its storage is handed out as the output array;
    // resizing it afterwards could move the elements.
    s->handler.assign(size_t(s->lines), nullptr);
    zdev_init_gpio_out(s, s->handler.data(), s->lines);
}

constexpr Property pxa2xx_gpio_properties[] = {
    PROPERTY(Pxa2xxGpioState, lines, "lines", 0),
    PROPERTY(Pxa2xxGpioState, ncpu, "ncpu", 0),
};

constexpr VMStateField pxa2xx_gpio_fields[] = {
    VMSTATE(Pxa2xxGpioState, ilevel), VMSTATE(Pxa2xxGpioState, olevel),     VMSTATE(Pxa2xxGpioState, dir),
    VMSTATE(Pxa2xxGpioState, rising), VMSTATE(Pxa2xxGpioState, falling),    VMSTATE(Pxa2xxGpioState, status),
    VMSTATE(Pxa2xxGpioState, gafr),   VMSTATE(Pxa2xxGpioState, prev_level),
};
constexpr VMStateDescription pxa2xx_gpio_vmstate{
    .name = TYPE_PXA2XX_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_gpio_fields,
};

void pxa2xx_gpio_class_init(DeviceClass* dc) {
    dc->desc = "PXA2xx GPIO controller";
    dc->realize = hook<pxa2xx_gpio_realize>;
    dc->vmsd = &pxa2xx_gpio_vmstate;
    device_class_set_props(dc, pxa2xx_gpio_properties);
}

const TypeRegistration<Pxa2xxGpioState> pxa2xx_gpio_type{{
    .name = TYPE_PXA2XX_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_gpio_initfn>,
    .class_init = hook<pxa2xx_gpio_class_init>,
}};

}  // namespace

// Both properties must be set before realize, which sizes the pin arrays and looks the CPU up by
// index. Outputs 0, 1 and 2 are irq0, irq1 and irqX, in the order the init function registered
// them.
Device* pxa2xx_gpio_init(hwaddr base, ARMCPU* cpu, Device* pic, int lines) {
    Device* dev = zdev_new(TYPE_PXA2XX_GPIO);
    zdev_prop_set_int32(dev, "lines", lines);
    zdev_prop_set_int32(dev, "ncpu", cpu->cpu_index);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);

    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, zdev_get_gpio_in(pic, PXA2XX_PIC_GPIO_0));
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 1, zdev_get_gpio_in(pic, PXA2XX_PIC_GPIO_1));
    sysbus_connect_irq(SYS_BUS_DEVICE(dev), 2, zdev_get_gpio_in(pic, PXA2XX_PIC_GPIO_X));
    return dev;
}

void pxa2xx_gpio_read_notifier(Device* dev, IRQ* handler) { PXA2XX_GPIO(dev)->read_notify = handler; }

}  // namespace zova
