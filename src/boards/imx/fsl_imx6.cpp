// fsl-imx6: the i.MX6 Quad SoC as one container device, which creates its parts, maps them at their fixed
// addresses and wires their interrupts to the A9 MPCore's shared inputs.

#include "boards/imx/fsl_imx6.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Shared interrupt numbers of the MPCore; an interrupt's id is its number + 32.
constexpr int FSL_IMX6_MAX_IRQ = 128;
// Used twice: to map the MPCore block and, with several cores, as the reset-cbar value each core
// reports. Both uses must agree for a guest to find the block.
constexpr hwaddr FSL_IMX6_A9MPCORE_ADDR = 0x00a00000;
constexpr hwaddr FSL_IMX6_ROM_ADDR = 0x00000000;
constexpr uint64_t FSL_IMX6_ROM_SIZE = 0x18000;
constexpr hwaddr FSL_IMX6_CAAM_ADDR = 0x00100000;
constexpr uint64_t FSL_IMX6_CAAM_SIZE = 0x4000;
constexpr hwaddr FSL_IMX6_OCRAM_ADDR = 0x00900000;
constexpr uint64_t FSL_IMX6_OCRAM_SIZE = 0x40000;
// The alias follows the RAM directly, since 0x00900000 + 0x40000 = 0x00940000, and its 0xc0000
// bytes end at 0x00a00000, where the MPCore block begins.
constexpr hwaddr FSL_IMX6_OCRAM_ALIAS_ADDR = 0x00940000;
constexpr uint64_t FSL_IMX6_OCRAM_ALIAS_SIZE = 0xc0000;
constexpr hwaddr FSL_IMX6_CCM_ADDR = 0x020c4000;
constexpr hwaddr FSL_IMX6_SRC_ADDR = 0x020d8000;
constexpr hwaddr FSL_IMX6_GPT_ADDR = 0x02098000;
// A shared interrupt number without the offset of 32; number 55 has the interrupt id 87.
constexpr int FSL_IMX6_GPT_IRQ = 55;
constexpr hwaddr FSL_IMX6_ENET_ADDR = 0x02188000;
// The Ethernet controller has two interrupt outputs. Output 0 goes to this number and output 1 to
// the next constant.
constexpr int FSL_IMX6_ENET_MAC_IRQ = 118;
constexpr int FSL_IMX6_ENET_MAC_1588_IRQ = 119;

// A base address and a shared interrupt number, again without the offset of 32.
struct Placement {
    hwaddr addr;
    int irq;
};

// The first UART lies apart from the others, which follow each other in steps of 0x4000, so the
// addresses are listed instead of computed.
constexpr Placement uart_table[FSL_IMX6_NUM_UARTS] = {
    {0x02020000, 26}, {0x021e8000, 27}, {0x021ec000, 28}, {0x021f0000, 29}, {0x021f4000, 30},
};
constexpr Placement epit_table[FSL_IMX6_NUM_EPITS] = {{0x020d0000, 56}, {0x020d4000, 57}};
constexpr Placement i2c_table[FSL_IMX6_NUM_I2CS] = {{0x021a0000, 36}, {0x021a4000, 37}, {0x021a8000, 38}};
constexpr Placement esdhc_table[FSL_IMX6_NUM_ESDHCS] = {
    {0x02190000, 22}, {0x02194000, 23}, {0x02198000, 24}, {0x0219c000, 25}};
constexpr Placement spi_table[FSL_IMX6_NUM_ECSPIS] = {
    {0x02008000, 31}, {0x0200c000, 32}, {0x02010000, 33}, {0x02014000, 34}, {0x02018000, 35}};
constexpr Placement wdt_table[FSL_IMX6_NUM_WDTS] = {{0x020bc000, 80}, {0x020c0000, 81}};
// Addresses alone, because the PHYs are placed without an interrupt.
constexpr hwaddr usbphy_addr[FSL_IMX6_NUM_USB_PHYS] = {0x020c9000, 0x020ca000};
// The controllers are 0x200 apart, and the interrupts do not follow the index: controller 0 has
// 43, while 1 to 3 have 40 to 42.
constexpr Placement usb_table[FSL_IMX6_NUM_USBS] = {
    {0x02184000, 43}, {0x02184200, 40}, {0x02184400, 41}, {0x02184600, 42}};
constexpr hwaddr gpio_base = 0x0209c000;
// Bank 2, for example, lies at 0x0209c000 + 2 * 0x4000 = 0x020a4000 and uses interrupts 70 and 71.
constexpr hwaddr gpio_stride = 0x4000;
constexpr int gpio_low_irq = 66;  // bank k: 66 + 2k (pins 0-15) and 67 + 2k (pins 16-31)

// Creates the children and fixes the number of cores. Realize later depends on both, so the
// machine's CPU count must already be known when the SoC object is made.
void fsl_imx6_init(FslImx6* s) {
    const Machine* ms = current_machine;
    // Limits the count to the size of the cpu array, because init has no way to report an error;
    // realize rejects the excess. Without a current machine there is one core.
    s->num_cpus = ms ? int(std::min<unsigned>(ms->smp.cpus, FSL_IMX6_NUM_CPUS)) : 1;
    // Slots from num_cpus upwards receive no core, so later loops must stop at num_cpus and not at
    // the array's size.
    for (int i = 0; i < s->num_cpus; i++) {
        s->cpu[size_t(i)] = object_new_child<ARMCPU>(s, string_printf("cpu%d", i), ARM_CPU_TYPE_NAME("cortex-a9"));
    }
    s->a9mpcore = object_new_child<SysBusDevice>(s, "a9mpcore", "a9mpcore_priv");
    s->ccm = object_new_child<SysBusDevice>(s, "ccm", "imx6.ccm");
    s->src = object_new_child<SysBusDevice>(s, "src", "imx6.src");
    // Names count from 1 while the array counts from 0: slot 0 is the child "uart1". The timers,
    // I2C, GPIO, SD and SPI children follow the same rule.
    for (int i = 0; i < FSL_IMX6_NUM_UARTS; i++) {
        s->uart[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("uart%d", i + 1), "imx.serial");
    }
    s->gpt = object_new_child<IMXGPT>(s, "gpt", TYPE_IMX6_GPT);
    for (int i = 0; i < FSL_IMX6_NUM_EPITS; i++) {
        s->epit[size_t(i)] = object_new_child<ImxEpit>(s, string_printf("epit%d", i + 1), TYPE_IMX_EPIT);
    }
    for (int i = 0; i < FSL_IMX6_NUM_I2CS; i++) {
        s->i2c[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("i2c%d", i + 1), "imx.i2c");
    }
    for (int i = 0; i < FSL_IMX6_NUM_GPIOS; i++) {
        s->gpio[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("gpio%d", i + 1), "imx.gpio");
    }
    for (int i = 0; i < FSL_IMX6_NUM_ESDHCS; i++) {
        s->esdhc[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("sdhc%d", i + 1), "imx-usdhc");
    }
    // From here the USB PHYs, the USB controllers and, further down, the watchdogs are named from
    // 0, so name and slot agree.
    for (int i = 0; i < FSL_IMX6_NUM_USB_PHYS; i++) {
        s->usbphy[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usbphy%d", i), "imx.usbphy");
    }
    for (int i = 0; i < FSL_IMX6_NUM_USBS; i++) {
        s->usb[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usb%d", i), "usb-chipidea");
    }
    for (int i = 0; i < FSL_IMX6_NUM_ECSPIS; i++) {
        s->spi[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("spi%d", i + 1), "imx.spi");
    }
    for (int i = 0; i < FSL_IMX6_NUM_WDTS; i++) {
        s->wdt[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("wdt%d", i), "imx2.wdt");
    }
    s->eth = object_new_child<SysBusDevice>(s, "eth", "imx.enet");
}

// Looks up a shared interrupt input of the MPCore by its plain number. It is called only after the
// MPCore has been realized with its interrupt count.
IRQ* fsl_imx6_irq(FslImx6* s, int irq) { return zdev_get_gpio_in(s->a9mpcore, irq); }

// Realizes a part, maps its first region and connects its first interrupt.
bool fsl_imx6_place(FslImx6* s, SysBusDevice* dev, hwaddr addr, int irq, Error** errp) {
    if (!sysbus_realize(dev, errp)) {
        return false;
    }
    sysbus_mmio_map(dev, 0, addr);
    // The clock controller, the reset controller and the USB PHYs pass -1 and stay unconnected.
    if (irq >= 0) {
        sysbus_connect_irq(dev, 0, fsl_imx6_irq(s, irq));
    }
    return true;
}

// Realizes the cores, then the MPCore, then the peripherals, and maps the memories last. Each
// stage uses the one before it: the MPCore's outputs need the cores' inputs, and the peripherals
// need the MPCore's. On an error it returns at once and leaves finished parts in place.
void fsl_imx6_realize(FslImx6* s, Error** errp) {
    const Machine* ms = current_machine;
    // Reads the machine's count again, because num_cpus was already limited in init and could not
    // reveal that too many were asked for.
    const unsigned requested = ms ? ms->smp.cpus : 1;
    if (requested > FSL_IMX6_NUM_CPUS) {
        error_set_msg(errp, "%s: Only %d CPUs are supported (%d requested)", TYPE_FSL_IMX6, FSL_IMX6_NUM_CPUS,
                      int(requested));
        return;
    }
    const int n = s->num_cpus;
    for (int i = 0; i < n; i++) {
        Object* cpu = s->cpu[size_t(i)];
        // On a uniprocessor the configuration base register stays 0.
        if (n > 1) {
            object_property_set_int(cpu, "reset-cbar", int64_t(FSL_IMX6_A9MPCORE_ADDR), &error_abort);
        }
        // The secondaries wait for the reset controller.
        if (i) {
            object_property_set_bool(cpu, "start-powered-off", true, &error_abort);
        }
        // Realizing comes after both properties, which determine how the core starts.
        if (!zdev_realize(static_cast<Device*>(cpu), nullptr, errp)) {
            return;
        }
    }

    zdev_prop_set_uint32(s->a9mpcore, "num-cpu", uint32_t(n));
    // The property counts interrupt ids, so the 32 ids below the shared range are added: 128 + 32
    // = 160.
    zdev_prop_set_uint32(s->a9mpcore, "num-irq", FSL_IMX6_MAX_IRQ + 32);
    if (!sysbus_realize(s->a9mpcore, errp)) {
        return;
    }
    sysbus_mmio_map(s->a9mpcore, 0, FSL_IMX6_A9MPCORE_ADDR);
    for (int i = 0; i < n; i++) {
        Device* cpu = static_cast<Device*>(static_cast<Object*>(s->cpu[size_t(i)]));
        // The outputs come in two groups, first an IRQ for each core and then an FIQ for each.
        // With four cores, core 1 uses outputs 1 and 5; with one core, the outputs are 0 and 1.
        sysbus_connect_irq(s->a9mpcore, i, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        sysbus_connect_irq(s->a9mpcore, i + n, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
    }

    if (!fsl_imx6_place(s, s->ccm, FSL_IMX6_CCM_ADDR, -1, errp) ||
        !fsl_imx6_place(s, s->src, FSL_IMX6_SRC_ADDR, -1, errp)) {
        return;
    }

    for (int i = 0; i < FSL_IMX6_NUM_UARTS; i++) {
        // UART slot i is tied to the host's serial port i, so "uart1" gets port 0.
        zdev_prop_set_chr(s->uart[size_t(i)], "chardev", serial_hd(i));
        if (!fsl_imx6_place(s, s->uart[size_t(i)], uart_table[i].addr, uart_table[i].irq, errp)) {
            return;
        }
    }

    // The timers need the clock controller under its own type. The cast is unchecked and holds
    // because init created it as imx6.ccm.
    IMXCCMState* ccm = static_cast<IMXCCMState*>(static_cast<Object*>(s->ccm));
    s->gpt->ccm = ccm;
    if (!fsl_imx6_place(s, s->gpt, FSL_IMX6_GPT_ADDR, FSL_IMX6_GPT_IRQ, errp)) {
        return;
    }
    for (int i = 0; i < FSL_IMX6_NUM_EPITS; i++) {
        s->epit[size_t(i)]->ccm = ccm;
        if (!fsl_imx6_place(s, s->epit[size_t(i)], epit_table[i].addr, epit_table[i].irq, errp)) {
            return;
        }
    }

    for (int i = 0; i < FSL_IMX6_NUM_I2CS; i++) {
        if (!fsl_imx6_place(s, s->i2c[size_t(i)], i2c_table[i].addr, i2c_table[i].irq, errp)) {
            return;
        }
    }

    for (int i = 0; i < FSL_IMX6_NUM_GPIOS; i++) {
        SysBusDevice* gpio = s->gpio[size_t(i)];
        // Both switches are set before placing, which realizes the bank. The second one goes with
        // the separate interrupt for the upper pins.
        zdev_prop_set_bit(gpio, "has-edge-sel", true);
        zdev_prop_set_bit(gpio, "has-upper-pin-irq", true);
        // The helper connects output 0, for pins 0-15; bank 1 gets number 66 + 2 * 1 = 68.
        if (!fsl_imx6_place(s, gpio, gpio_base + gpio_stride * hwaddr(i), gpio_low_irq + 2 * i, errp)) {
            return;
        }
        // Output 1, for pins 16-31, has to be connected by hand because the helper stops at output
        // 0. Bank 1 gets 69.
        sysbus_connect_irq(gpio, 1, fsl_imx6_irq(s, gpio_low_irq + 2 * i + 1));
    }

    for (int i = 0; i < FSL_IMX6_NUM_ESDHCS; i++) {
        SysBusDevice* sdhc = s->esdhc[size_t(i)];
        // SD host controller specification 3.0, with the capabilities of the i.MX6's uSDHC.
        zdev_prop_set_uint8(sdhc, "sd-spec-version", 3);
        zdev_prop_set_uint64(sdhc, "capareg", 0x057834b4);
        zdev_prop_set_uint8(sdhc, "vendor", 1);
        if (!fsl_imx6_place(s, sdhc, esdhc_table[i].addr, esdhc_table[i].irq, errp)) {
            return;
        }
    }

    // Failures of the USB parts go to error_abort, not to errp, so the results are not tested.
    for (int i = 0; i < FSL_IMX6_NUM_USB_PHYS; i++) {
        fsl_imx6_place(s, s->usbphy[size_t(i)], usbphy_addr[i], -1, &error_abort);
    }
    for (int i = 0; i < FSL_IMX6_NUM_USBS; i++) {
        fsl_imx6_place(s, s->usb[size_t(i)], usb_table[i].addr, usb_table[i].irq, &error_abort);
    }

    for (int i = 0; i < FSL_IMX6_NUM_ECSPIS; i++) {
        if (!fsl_imx6_place(s, s->spi[size_t(i)], spi_table[i].addr, spi_table[i].irq, errp)) {
            return;
        }
    }

    // The PHY number comes from the SoC's fec-phy-num property and must reach the controller
    // before it is realized below.
    zdev_prop_set_uint32(s->eth, "phy-num", s->phy_num);
    zdev_set_nic_properties(s->eth, &nic_descriptions()[0]);
    if (!fsl_imx6_place(s, s->eth, FSL_IMX6_ENET_ADDR, FSL_IMX6_ENET_MAC_IRQ, errp)) {
        return;
    }
    // The helper has wired just the first output, so the second one is added once the controller
    // is realized.
    sysbus_connect_irq(s->eth, 1, fsl_imx6_irq(s, FSL_IMX6_ENET_MAC_1588_IRQ));

    for (int i = 0; i < FSL_IMX6_NUM_WDTS; i++) {
        zdev_prop_set_bit(s->wdt[size_t(i)], "pretimeout-support", true);
        fsl_imx6_place(s, s->wdt[size_t(i)], wdt_table[i].addr, wdt_table[i].irq, &error_abort);
    }

    MemoryRegion* sysmem = get_system_memory_root();
    if (!memory_region_init_rom_migratable(&s->rom, s, "imx6.rom", FSL_IMX6_ROM_SIZE, errp)) {
        return;
    }
    memory_region_attach_subregion(sysmem, FSL_IMX6_ROM_ADDR, &s->rom);
    // This range is backed by plain ROM, like the boot ROM above, and so has no register
    // behaviour.
    if (!memory_region_init_rom_migratable(&s->caam, s, "imx6.caam", FSL_IMX6_CAAM_SIZE, errp)) {
        return;
    }
    memory_region_attach_subregion(sysmem, FSL_IMX6_CAAM_ADDR, &s->caam);
    if (!memory_region_init_ram_migratable(&s->ocram, nullptr, "imx6.ocram", FSL_IMX6_OCRAM_SIZE, errp)) {
        return;
    }
    memory_region_attach_subregion(sysmem, FSL_IMX6_OCRAM_ADDR, &s->ocram);
    // The alias starts at offset 0 of the on-chip RAM, so address 0x00940000 shows the same bytes
    // as 0x00900000.
    memory_region_init_as_alias(&s->ocram_alias, s, "imx6.ocram_alias", &s->ocram, 0, FSL_IMX6_OCRAM_ALIAS_SIZE);
    memory_region_attach_subregion(sysmem, FSL_IMX6_OCRAM_ALIAS_ADDR, &s->ocram_alias);
}

// The board's way to choose the PHY number, 0 by default; a change made after realize does not
// reach the Ethernet controller.
constexpr Property fsl_imx6_properties[] = {
    PROPERTY(FslImx6, phy_num, "fec-phy-num", 0),
};

void fsl_imx6_class_init(DeviceClass* dc) {
    device_class_set_props(dc, fsl_imx6_properties);
    dc->realize = hook<fsl_imx6_realize>;
    dc->desc = "i.MX6 SOC";
    // Only a board, which supplies the RAM and the CPU count, makes the SoC.
    dc->user_creatable = false;
}

// Connects the type name to the state struct and to the init and class hooks, which nothing else
// in this file refers to.
const TypeRegistration<FslImx6> fsl_imx6_type{{
    .name = TYPE_FSL_IMX6,
    .parent = TYPE_DEVICE,
    .instance_init = hook<fsl_imx6_init>,
    .class_init = hook<fsl_imx6_class_init>,
}};

}  // namespace
}  // namespace zova
