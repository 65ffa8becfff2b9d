// The KD7354A SoC: it creates its CPUs, memories, interrupt controller and devices, and maps them from one
// table.

#include "boards/koralt/kd7354a_soc.h"
#include "boards/arm/arch_timer_irqs.h"

#include <iterator>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "host/chardev/serial_ports.h"
#include "hw/char/kd7354a_uart.h"
#include "hw/intc/arm_gicv3.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

enum KD7354AMemMap : int {
    KD7354A_DEV_IROM,
    KD7354A_DEV_IRAM0,
    KD7354A_DEV_IRAM1,
    KD7354A_DEV_IRAM2,
    KD7354A_DEV_GIC_DIST = 18,
    KD7354A_DEV_GIC_REDIST,
    KD7354A_DEV_SDHOST,
    KD7354A_DEV_TIMER_APSYS,
    KD7354A_DEV_RESERVED,  ///< Nothing answers here.
    KD7354A_DEV_TIMER_AONGPT,
    KD7354A_DEV_ADI,
    KD7354A_DEV_UART0,
    KD7354A_DEV_COUNT = KD7354A_DEV_UART0 + 5,
};

/// Rows 3 to 17 are on-chip RAM slots that this SoC leaves empty.
constexpr KoraltMemMapEntry kd7354a_memmap[KD7354A_DEV_COUNT] = {
    {0x100000, 0x20000},  // irom
    {0x0, 0x2000},        // iram0
    {0x2000, 0xfe000},    // iram1
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},  // iram2-12
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},                  // iram13-16
    {0x14000000, 0x20000},   // GIC distributor
    {0x14040000, 0x100000},  // GIC redistributors
    {0x20600000, 0x100000},  // SD/eMMC host
    {0x40230000, 0x10000},   // AP system timer
    {0x40040000, 0x10000},   // nothing
    {0x40050000, 0x10000},   // always-on timer
    {0x41800000, 0x200000},  // ADI bridge
    {0x70000000, 0x100000},  // UART 0
    {0x70100000, 0x100000},
    {0x70200000, 0x100000},
    {0x70300000, 0x100000},
    {0x70400000, 0x100000},
};
static_assert(std::size(kd7354a_memmap) == 30 && KD7354A_DEV_UART0 == 25);

constexpr int KD7354A_NUM_IRQ = 224;
constexpr int KD7354A_SPI_COUNT = KD7354A_NUM_IRQ - 32;
constexpr int KD7354A_UART0_SPI = 2;
constexpr int KD7354A_SDHOST_SPI = 60;

void kd7354a_soc_init(KoraltSoCState* s) {
    s->memmap = kd7354a_memmap;
    s->num_uarts = 5;
    s->uart_fifo_size = 128;
    s->num_cpus = 8;
}

SysBusDevice* create_simple(const char* type, hwaddr base) {
    SysBusDevice* dev = sysbus_new(type);
    sysbus_realize(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    return dev;
}

void kd7354a_soc_realize(KoraltSoCState* s, Error**) {
    MemoryRegion* sysmem = get_system_memory_root();
    const KoraltMemMapEntry* map = s->memmap;
    const int n = s->num_cpus;

    for (int i = 0; i < n; i++) {
        Object* cpuobj = object_new(ARM_CPU_TYPE_NAME("cortex-a53"));
        object_property_set_bool(cpuobj, "has_el3", s->secure, &error_fatal);
        object_property_set_bool(cpuobj, "has_el2", s->virtualization, &error_fatal);
        object_property_set_int(cpuobj, "reset-cbar", int64_t(map[KD7354A_DEV_GIC_DIST].base), &error_fatal);
        object_property_set_link(cpuobj, "memory", sysmem, &error_abort);
        static_cast<CPU*>(cpuobj)->cpu_index = i;
        s->cpus[size_t(i)] = ARM_CPU(cpuobj);
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
    }

    // The ROM is never loaded: it reads as zeros.
    memory_region_init_rom_migratable(&s->irom, s, "irom", map[KD7354A_DEV_IROM].size, &error_fatal);
    memory_region_attach_subregion(sysmem, map[KD7354A_DEV_IROM].base, &s->irom);
    for (int i = 0; i < 16; i++) {
        const KoraltMemMapEntry& entry = map[KD7354A_DEV_IRAM0 + i];
        if (entry.size == 0) {
            break;
        }
        memory_region_init_ram_migratable(&s->iram[size_t(i)], nullptr, string_printf("iram%d", i), entry.size,
                                          &error_fatal);
        memory_region_attach_subregion(sysmem, entry.base, &s->iram[size_t(i)]);
    }

    SysBusDevice* gic = sysbus_new(TYPE_ARM_GICV3);
    s->gic = gic;
    zdev_prop_set_uint32(gic, "num-cpu", uint32_t(n));
    zdev_prop_set_uint32(gic, "num-irq", KD7354A_NUM_IRQ);
    zdev_prop_set_uint32(gic, "len-redist-region-count", 1);
    zdev_prop_set_uint32(gic, "redist-region-count[0]", uint32_t(n));
    zdev_prop_set_bit(gic, "has-security-extensions", s->secure);
    sysbus_realize(gic, &error_fatal);
    sysbus_mmio_map(gic, 0, map[KD7354A_DEV_GIC_DIST].base);
    sysbus_mmio_map(gic, 1, map[KD7354A_DEV_GIC_REDIST].base);

    for (int c = 0; c < n; c++) {
        Device* cpudev = zova_get_cpu(c);
        // The CPU's private interrupts follow the shared ones; PPI n is interrupt id 16 + n.
        const int ppibase = KD7354A_SPI_COUNT + c * 32 + 16;
        // The physical, virtual, hypervisor and secure timers.
        board_connect_arch_timers(cpudev, gic, ppibase, GT_SEC + 1);
        zdev_connect_gpio_out_named(cpudev, "gicv3-maintenance-interrupt", 0,
                                    zdev_get_gpio_in(gic, ppibase + ARCH_GIC_MAINT_IRQ));
        sysbus_connect_irq(gic, c, zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(gic, c + n, zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(gic, c + 2 * n, zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(gic, c + 3 * n, zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
    }

    SysBusDevice* sdhost = create_simple("kd7354.sdhost", map[KD7354A_DEV_SDHOST].base);
    s->sdhost = sdhost;
    sysbus_connect_irq(sdhost, 0, zdev_get_gpio_in(gic, KD7354A_SDHOST_SPI));
    object_property_add_alias(s, "sd.bus", sdhost, "sd.bus");

    s->adi = create_simple("koralt.adi", map[KD7354A_DEV_ADI].base);
    s->timer_apsys = create_simple("koralt.timer-apsys", map[KD7354A_DEV_TIMER_APSYS].base);
    s->timer_aongpt = create_simple("koralt.timer-aongpt", map[KD7354A_DEV_TIMER_AONGPT].base);

    for (int j = 0; j < s->num_uarts; j++) {
        Chardev* chr = serial_hd(j);
        if (!chr) {
            log_print("serial_hd(%d) not exist, skip!\n", j);
            continue;
        }
        kd7354a_uart_create(map[KD7354A_DEV_UART0 + j].base, uint32_t(s->uart_fifo_size), uint32_t(j), chr,
                            zdev_get_gpio_in(gic, KD7354A_UART0_SPI + j));
    }
}

constexpr Property kd7354a_soc_properties[] = {
    PROPERTY(KoraltSoCState, secure, "secure", false),
    PROPERTY(KoraltSoCState, virtualization, "virtualization", false),
    PROPERTY_LINK(KoraltSoCState, ddr_ram, "ddr-ram", TYPE_MEMORY_REGION),
};

void kd7354a_soc_class_init(DeviceClass* dc) {
    dc->realize = hook<kd7354a_soc_realize>;
    dc->realized_for_good = true;  // Its realize makes the chip's CPUs and devices, outside it.
    device_class_set_props(dc, kd7354a_soc_properties);
}

const TypeRegistration<KoraltSoCState> kd7354a_soc_type{{
    .name = TYPE_KD7354A_SOC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<kd7354a_soc_init>,
    .class_init = hook<kd7354a_soc_class_init>,
}};

}  // namespace
}  // namespace zova
