// The Allwinner A10 SoC: one Cortex-A8 behind the A10 interrupt controller, the timer block, Ethernet, SATA,
// optional USB hosts, an SD host, an RTC, a 16550 UART and 48 KiB of SRAM. Its interrupt inputs are those of
// its interrupt controller.

#include "boards/allwinner/allwinner_a10.h"

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/char/serial.h"
#include "hw/misc/unimp.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr hwaddr AW_A10_SRAM_A_BASE = 0x00000000;
constexpr hwaddr AW_A10_SRAM_A_SIZE = 48 * KiB;
constexpr hwaddr AW_A10_SRAMC_BASE = 0x01c00000;
constexpr hwaddr AW_A10_EMAC_BASE = 0x01c0b000;
constexpr hwaddr AW_A10_MMC0_BASE = 0x01c0f000;
constexpr hwaddr AW_A10_EHCI_BASE = 0x01c14000;
constexpr hwaddr AW_A10_OHCI_BASE = 0x01c14400;
constexpr hwaddr AW_A10_SATA_BASE = 0x01c18000;
constexpr hwaddr AW_A10_PIC_REG_BASE = 0x01c20400;
constexpr hwaddr AW_A10_PIT_REG_BASE = 0x01c20c00;
constexpr hwaddr AW_A10_RTC_BASE = 0x01c20d00;
constexpr hwaddr AW_A10_UART0_REG_BASE = 0x01c28000;

constexpr int AW_A10_UART0_IRQ = 1;
constexpr int AW_A10_MMC0_IRQ = 32;
constexpr int AW_A10_EHCI_IRQ = 39;
constexpr int AW_A10_EMAC_IRQ = 55;
constexpr int AW_A10_SATA_IRQ = 56;
constexpr int AW_A10_OHCI_IRQ = 64;
// Where the timer's six outputs go.
constexpr int AW_A10_PIT_IRQS[AW_A10_NUM_TIMER_LINES] = {22, 23, 24, 25, 67, 68};

void aw_a10_init(AwA10State* s) {
    Object* cpu = object_new(ARM_CPU_TYPE_NAME("cortex-a8"));
    object_property_add_child(s, "cpu", cpu);
    object_unref(cpu);
    s->cpu = ARM_CPU(cpu);
    s->intc = object_new_child<SysBusDevice>(s, "intc", "allwinner-a10-pic");
    s->timer = object_new_child<SysBusDevice>(s, "timer", "allwinner-A10-timer");
    s->emac = object_new_child<SysBusDevice>(s, "emac", "allwinner-emac");
    s->sata = object_new_child<SysBusDevice>(s, "sata", "allwinner-ahci");
    s->mmc0 = object_new_child<SysBusDevice>(s, "mmc0", "allwinner-sdhost-sun4i");
    s->rtc = object_new_child<SysBusDevice>(s, "rtc", "allwinner-rtc-sun4i");
}

void aw_a10_realize(AwA10State* s, Error** errp) {
    MemoryRegion* sysmem = get_system_memory_root();
    if (!zdev_realize(s->cpu, nullptr, errp)) {
        return;
    }

    if (!sysbus_realize(s->intc, errp)) {
        return;
    }
    sysbus_mmio_map(s->intc, 0, AW_A10_PIC_REG_BASE);
    sysbus_connect_irq(s->intc, 0, zdev_get_gpio_in(s->cpu, ARM_CPU_IRQ));
    sysbus_connect_irq(s->intc, 1, zdev_get_gpio_in(s->cpu, ARM_CPU_FIQ));
    zdev_pass_gpios(s->intc, s);

    if (!sysbus_realize(s->timer, errp)) {
        return;
    }
    sysbus_mmio_map(s->timer, 0, AW_A10_PIT_REG_BASE);
    for (int i = 0; i < AW_A10_NUM_TIMER_LINES; i++) {
        sysbus_connect_irq(s->timer, i, zdev_get_gpio_in(s, AW_A10_PIT_IRQS[i]));
    }

    memory_region_init_ram_migratable(&s->sram_a, s, "sram A", AW_A10_SRAM_A_SIZE, &error_fatal);
    memory_region_attach_subregion(sysmem, AW_A10_SRAM_A_BASE, &s->sram_a);
    create_unimplemented_device("a10-sram-ctrl", AW_A10_SRAMC_BASE, 4 * KiB);

    if (NICDescription& nd = nic_descriptions()[0]; nd.used) {
        zova_check_nic_model(&nd, "allwinner-emac");
        zdev_set_nic_properties(s->emac, &nd);
    }
    if (!sysbus_realize(s->emac, errp)) {
        return;
    }
    sysbus_mmio_map(s->emac, 0, AW_A10_EMAC_BASE);
    sysbus_connect_irq(s->emac, 0, zdev_get_gpio_in(s, AW_A10_EMAC_IRQ));

    if (!sysbus_realize(s->sata, errp)) {
        return;
    }
    sysbus_mmio_map(s->sata, 0, AW_A10_SATA_BASE);
    sysbus_connect_irq(s->sata, 0, zdev_get_gpio_in(s, AW_A10_SATA_IRQ));

    serial_mm_init(sysmem, AW_A10_UART0_REG_BASE, 2, zdev_get_gpio_in(s, AW_A10_UART0_IRQ), 115200, serial_hd(0),
                   DEVICE_ENDIAN_NATIVE);

    // The USB hosts follow the machine's choice, which a SoC made only to list its options does not have.
    if (machine_usb(current_machine)) {
        for (int i = 0; i < int(s->ehci.size()); i++) {
            SysBusDevice* ehci = s->ehci[size_t(i)] = object_new_child<SysBusDevice>(s, "ehci[*]", "platform-ehci-usb");
            SysBusDevice* ohci = s->ohci[size_t(i)] = object_new_child<SysBusDevice>(s, "ohci[*]", "sysbus-ohci");
            object_property_set_bool(ehci, "companion-enable", true, &error_fatal);
            sysbus_realize(ehci, &error_fatal);
            sysbus_mmio_map(ehci, 0, AW_A10_EHCI_BASE + hwaddr(i) * 0x8000);
            sysbus_connect_irq(ehci, 0, zdev_get_gpio_in(s, AW_A10_EHCI_IRQ + i));

            object_property_set_str(ohci, "masterbus", string_printf("usb-bus.%d", i), &error_fatal);
            sysbus_realize(ohci, &error_fatal);
            sysbus_mmio_map(ohci, 0, AW_A10_OHCI_BASE + hwaddr(i) * 0x8000);
            sysbus_connect_irq(ohci, 0, zdev_get_gpio_in(s, AW_A10_OHCI_IRQ + i));
        }
    }

    object_property_set_link(s->mmc0, "dma-memory", sysmem, &error_fatal);
    sysbus_realize(s->mmc0, &error_fatal);
    sysbus_mmio_map(s->mmc0, 0, AW_A10_MMC0_BASE);
    sysbus_connect_irq(s->mmc0, 0, zdev_get_gpio_in(s, AW_A10_MMC0_IRQ));
    object_property_add_alias(s, "sd-bus", s->mmc0, "sd-bus");

    // Above whatever else covers its range.
    sysbus_realize(s->rtc, &error_fatal);
    sysbus_mmio_map_overlap(s->rtc, 0, AW_A10_RTC_BASE, 10);
}

void aw_a10_class_init(DeviceClass* dc) {
    dc->realize = hook<aw_a10_realize>;
    // Only the board makes it.
    dc->user_creatable = false;
}

const TypeRegistration<AwA10State> aw_a10_type{{
    .name = TYPE_AW_A10,
    .parent = TYPE_DEVICE,
    .instance_init = hook<aw_a10_init>,
    .class_init = hook<aw_a10_class_init>,
}};

}  // namespace
}  // namespace zova
