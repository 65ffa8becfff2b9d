// The AST2600: two Cortex-A7 cores with a GIC in their private-peripheral block, four MACs with their MDIO
// blocks, thirteen UARTs, a 1.8 V GPIO bank, separate SD and eMMC controllers, an I3C controller, the secure
// boot controller and one interrupt for each I2C bus.

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/aspeed/aspeed_soc.h"
#include "hw/misc/aspeed_i3c.h"
#include "hw/misc/unimp.h"
#include "hw/sd/aspeed_sdhci.h"
#include "hw/ssi/aspeed_smc.h"
#include "hw/watchdog/aspeed_wdt.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Assembles a dual-core SoC whose init creates the cores, the peripheral block and the devices as
// children, and whose realize sets properties, maps devices from the chip's address table and
// joins the interrupts. The cores come first, then the block with the interrupt controller, whose
// outputs go to the cores and whose inputs take the device lines. Devices that fit the shared
// pattern go through the aspeed_soc helpers, while the I2C buses and the I3C devices get their
// lines in separate steps. A helper that fails ends realize early.
constexpr hwaddr ASPEED_A7MPCORE_ADDR = 0x40460000;
constexpr uint64_t ASPEED_SOC_IOMEM_SIZE = 0x00200000;
constexpr uint64_t ASPEED_SOC_DPMCU_SIZE = 0x00040000;
constexpr int ASPEED_SOC_AST2600_MAX_IRQ = 256;

constexpr auto make_ast2600_memmap() {
    std::array<hwaddr, ASPEED_DEV_COUNT> m{};
    m[ASPEED_DEV_SPI_BOOT] = 0x00000000;
    m[ASPEED_DEV_SRAM] = 0x10000000;
    m[ASPEED_DEV_DPMCU] = 0x18000000;
    m[ASPEED_DEV_IOMEM] = 0x1e600000;
    m[ASPEED_DEV_FMC] = 0x1e620000;
    m[ASPEED_DEV_SPI1] = 0x1e630000;
    m[ASPEED_DEV_SPI2] = 0x1e631000;
    // The MDIO blocks are 8 bytes apart, so ASPEED_DEV_MII4 is at 0x1e650000 + 3 * 8 = 0x1e650018.
    m[ASPEED_DEV_MII1] = 0x1e650000;
    m[ASPEED_DEV_MII2] = 0x1e650008;
    m[ASPEED_DEV_MII3] = 0x1e650010;
    m[ASPEED_DEV_MII4] = 0x1e650018;
    m[ASPEED_DEV_ETH1] = 0x1e660000;
    // In address order the MACs run 1, 3, 2, 4, so an address cannot be computed from the MAC
    // number with a fixed step.
    m[ASPEED_DEV_ETH3] = 0x1e670000;
    m[ASPEED_DEV_ETH2] = 0x1e680000;
    m[ASPEED_DEV_ETH4] = 0x1e690000;
    m[ASPEED_DEV_EHCI1] = 0x1e6a1000;
    m[ASPEED_DEV_EHCI2] = 0x1e6a3000;
    m[ASPEED_DEV_HACE] = 0x1e6d0000;
    m[ASPEED_DEV_SDMC] = 0x1e6e0000;
    m[ASPEED_DEV_SCU] = 0x1e6e2000;
    m[ASPEED_DEV_XDMA] = 0x1e6e7000;
    m[ASPEED_DEV_ADC] = 0x1e6e9000;
    m[ASPEED_DEV_DP] = 0x1e6eb000;
    m[ASPEED_DEV_SBC] = 0x1e6f2000;
    m[ASPEED_DEV_EMMC_BC] = 0x1e6f5000;
    m[ASPEED_DEV_VIDEO] = 0x1e700000;
    m[ASPEED_DEV_SDHCI] = 0x1e740000;
    m[ASPEED_DEV_EMMC] = 0x1e750000;
    m[ASPEED_DEV_GPIO] = 0x1e780000;
    // The 1.8 V bank starts 0x800 above the main GPIO base, so the main bank's region has to end
    // below that for the two not to overlap.
    m[ASPEED_DEV_GPIO_1_8V] = 0x1e780800;
    m[ASPEED_DEV_RTC] = 0x1e781000;
    m[ASPEED_DEV_TIMER1] = 0x1e782000;
    m[ASPEED_DEV_WDT] = 0x1e785000;
    m[ASPEED_DEV_LPC] = 0x1e789000;
    m[ASPEED_DEV_IBT] = 0x1e789140;
    m[ASPEED_DEV_I2C] = 0x1e78a000;
    m[ASPEED_DEV_PECI] = 0x1e78b000;
    // Adds each site's offset to the I/O base, so the base entry must already be set. Site 0 goes
    // to ASPEED_DEV_UART1 and the rest follow in label order.
    for (size_t i = 0; i < aspeed_ast2600_uart_sites.size(); i++) {
        m[ASPEED_DEV_UART1 + i] = m[ASPEED_DEV_IOMEM] + aspeed_ast2600_uart_sites[i].offset;
    }
    m[ASPEED_DEV_I3C] = 0x1e7a0000;
    m[ASPEED_DEV_SDRAM] = 0x80000000;
    return m;
}
constexpr auto aspeed_soc_ast2600_memmap = make_ast2600_memmap();

// Entries left out read as 0, the same as the explicit SDMC entry, so a 0 does not mark a device
// without an interrupt.
constexpr auto make_ast2600_irqmap() {
    std::array<int, ASPEED_DEV_COUNT> m{};
    for (size_t i = 0; i < aspeed_ast2600_uart_sites.size(); i++) {
        m[ASPEED_DEV_UART1 + i] = aspeed_ast2600_uart_sites[i].irq;
    }
    m[ASPEED_DEV_FMC] = 39;
    m[ASPEED_DEV_SDMC] = 0;
    m[ASPEED_DEV_SCU] = 12;
    m[ASPEED_DEV_ADC] = 78;
    m[ASPEED_DEV_XDMA] = 6;
    m[ASPEED_DEV_SDHCI] = 43;
    m[ASPEED_DEV_EHCI1] = 5;
    m[ASPEED_DEV_EHCI2] = 9;
    m[ASPEED_DEV_EMMC] = 15;
    m[ASPEED_DEV_GPIO] = 40;
    m[ASPEED_DEV_GPIO_1_8V] = 11;
    m[ASPEED_DEV_RTC] = 13;
    for (int i = 0; i < 8; i++) {
        m[ASPEED_DEV_TIMER1 + i] = 16 + i;
    }
    m[ASPEED_DEV_WDT] = 24;
    m[ASPEED_DEV_PWM] = 44;
    m[ASPEED_DEV_LPC] = 35;
    m[ASPEED_DEV_IBT] = 143;
    m[ASPEED_DEV_I2C] = 110;
    m[ASPEED_DEV_PECI] = 38;
    m[ASPEED_DEV_ETH1] = 2;
    m[ASPEED_DEV_ETH2] = 3;
    m[ASPEED_DEV_HACE] = 4;
    m[ASPEED_DEV_ETH3] = 32;
    m[ASPEED_DEV_ETH4] = 33;
    m[ASPEED_DEV_KCS] = 138;
    m[ASPEED_DEV_DP] = 62;
    m[ASPEED_DEV_I3C] = 102;
    return m;
}
constexpr auto aspeed_soc_ast2600_irqmap = make_ast2600_irqmap();

// Device lines go to the inputs of the peripheral block rather than to a core; the block's own
// outputs are what reach the cores.
IRQ* aspeed_soc_ast2600_get_irq(AspeedSoc* s, int dev) {
    return zdev_get_gpio_in(s->a7mpcore, ASPEED_SOC_GET_CLASS(s)->chip.irqmap[dev]);
}

void aspeed_soc_ast2600_init(AspeedSoc* s) {
    aspeed_soc_init_cpus(s);

    aspeed_soc_init_scu(s, true);

    // The type is the A15 peripheral block although the cores are Cortex-A7, so look under that
    // type name for its properties and its output order.
    s->a7mpcore = object_new_child<SysBusDevice>(s, "a7mpcore", "a15mpcore_priv");
    aspeed_soc_init_common(s, true);
    // The suffix is appended to the chip-specific GPIO type name, so a matching type must be
    // registered for the 1.8 V bank. The temporary string lasts just for this statement.
    s->gpio_1_8v =
        object_new_child<SysBusDevice>(s, "gpio_1_8v", aspeed_soc_typed(s, "aspeed.gpio").append("-1_8v").c_str());
    s->sdhci = object_new_child<SysBusDevice>(s, "sd-controller", TYPE_ASPEED_SDHCI);
    zdev_prop_set_uint8(s->sdhci, "num-slots", 2);
    // The slots live inside their controllers, so they are its children and end with it.
    for (int i = 0; i < 2; i++) {
        object_initialize_child(s->sdhci, "sdhci[*]", &ASPEED_SDHCI(s->sdhci)->slots[i], TYPE_SYSBUS_SDHCI);
    }
    s->emmc = object_new_child<SysBusDevice>(s, "emmc-controller", TYPE_ASPEED_SDHCI);
    // With one slot, slots[0] alone is initialised below; a larger number here would need more
    // slots set up.
    zdev_prop_set_uint8(s->emmc, "num-slots", 1);
    object_initialize_child(s->emmc, "sdhci", &ASPEED_SDHCI(s->emmc)->slots[0], TYPE_SYSBUS_SDHCI);
    s->lpc = object_new_child<SysBusDevice>(s, "lpc", "aspeed.lpc");
    s->hace = object_new_child<SysBusDevice>(s, "hace", aspeed_soc_typed(s, "aspeed.hace").c_str());
    s->i3c = object_new_child<SysBusDevice>(s, "i3c", "aspeed.i3c");
    s->sbc = object_new_child<SysBusDevice>(s, "sbc", "aspeed.sbc");
    s->iomem = object_new_child<SysBusDevice>(s, "iomem", TYPE_UNIMPLEMENTED_DEVICE);
    s->video = object_new_child<SysBusDevice>(s, "video", TYPE_UNIMPLEMENTED_DEVICE);
    s->dpmcu = object_new_child<SysBusDevice>(s, "dpmcu", TYPE_UNIMPLEMENTED_DEVICE);
    s->emmc_boot_controller = object_new_child<SysBusDevice>(s, "emmc-boot-controller", TYPE_UNIMPLEMENTED_DEVICE);
}

void aspeed_soc_ast2600_realize(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const hwaddr* memmap = sc->chip.memmap;
    const int n = int(sc->chip.num_cpus);

    // The video block at 0x1e700000 and the eMMC boot controller at 0x1e6f5000 both lie within
    // this window, which runs to 0x1e7fffff, and get named placeholders of their own.
    aspeed_mmio_map_unimplemented(s, s->iomem, "aspeed.io", memmap[ASPEED_DEV_IOMEM], ASPEED_SOC_IOMEM_SIZE);
    aspeed_mmio_map_unimplemented(s, s->video, "aspeed.video", memmap[ASPEED_DEV_VIDEO], 0x1000);
    aspeed_mmio_map_unimplemented(s, s->emmc_boot_controller, "aspeed.emmc-boot-controller", memmap[ASPEED_DEV_EMMC_BC],
                                  0x1000);

    for (int i = 0; i < n; i++) {
        Object* cpu = s->cpu[size_t(i)];
        // Both cores find their private peripherals at the block's base.
        if (n > 1) {
            // Must equal the address at which the block is mapped below, because software can read
            // the base from the core and look for the interrupt controller there.
            object_property_set_int(cpu, "reset-cbar", int64_t(ASPEED_A7MPCORE_ADDR), &error_abort);
        }
        // Gives each core its own affinity value: 0xf00 for core 0 and 0xf01 for core 1.
        object_property_set_int(cpu, "mp-affinity", int64_t(0xf00 | i), &error_abort);
        // The frequency is in hertz, so the generic timer counter is reported as running at 1.125
        // GHz.
        object_property_set_int(cpu, "cntfrq", 1125000000, &error_abort);
        object_property_set_bool(cpu, "neon", false, &error_abort);
        object_property_set_link(cpu, "memory", s->memory, &error_abort);
        if (!zdev_realize(static_cast<Device*>(cpu), nullptr, errp)) {
            return;
        }
    }

    zdev_prop_set_uint32(s->a7mpcore, "num-cpu", uint32_t(n));
    zdev_prop_set_uint32(s->a7mpcore, "num-irq", ASPEED_SOC_AST2600_MAX_IRQ);
    // Failure here aborts the program instead of going back through errp, unlike the core and
    // device steps around it.
    sysbus_realize(s->a7mpcore, &error_abort);
    aspeed_mmio_map(s, s->a7mpcore, 0, ASPEED_A7MPCORE_ADDR);
    for (int i = 0; i < n; i++) {
        Device* cpu = static_cast<Device*>(s->cpu[size_t(i)]);
        // The block's outputs are grouped by kind, not by core. With n = 2, outputs 0 and 1 are
        // IRQ, 2 and 3 FIQ, 4 and 5 VIRQ, 6 and 7 VFIQ, so core 1 takes 1, 3, 5 and 7.
        sysbus_connect_irq(s->a7mpcore, i, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        sysbus_connect_irq(s->a7mpcore, i + n, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
        sysbus_connect_irq(s->a7mpcore, i + 2 * n, zdev_get_gpio_in(cpu, ARM_CPU_VIRQ));
        sysbus_connect_irq(s->a7mpcore, i + 3 * n, zdev_get_gpio_in(cpu, ARM_CPU_VFIQ));
    }

    if (!aspeed_soc_sram_init(s, errp)) {
        return;
    }

    // This range, 0x18000000 to 0x1803ffff, is outside the I/O window, so that placeholder does
    // not cover it.
    aspeed_mmio_map_unimplemented(s, s->dpmcu, "aspeed.dpmcu", memmap[ASPEED_DEV_DPMCU], ASPEED_SOC_DPMCU_SIZE);

    if (!aspeed_soc_realize_and_map(s, s->scu, ASPEED_DEV_SCU, false, errp)) {
        return;
    }

    // The false argument goes with the separate call below that connects the I2C buses; the
    // AST2400 passes true and makes no such call.
    if (!aspeed_soc_realize_common(s, false, errp)) {
        return;
    }
    aspeed_soc_connect_i2c_buses(s, s->a7mpcore);

    // The main bank is realized before the 1.8 V one, and an error in the first leaves the second
    // untouched.
    for (const auto& [gpio, label] :
         {std::pair{s->gpio, ASPEED_DEV_GPIO}, std::pair{s->gpio_1_8v, ASPEED_DEV_GPIO_1_8V}}) {
        if (!aspeed_soc_realize_and_map(s, gpio, label, true, errp)) {
            return;
        }
    }

    for (const auto& [sd, label] : {std::pair{s->sdhci, ASPEED_DEV_SDHCI}, std::pair{s->emmc, ASPEED_DEV_EMMC}}) {
        if (!aspeed_soc_realize_and_map(s, sd, label, true, errp)) {
            return;
        }
    }

    // The KCS lines go to the peripheral block with 138 from the map, where the AST2400 passes the
    // LPC device itself and 0.
    if (!aspeed_soc_lpc_realize(s, s->a7mpcore, sc->chip.irqmap[ASPEED_DEV_KCS], errp)) {
        return;
    }

    // The link has to be set before the device is realized by the call that follows.
    object_property_set_link(s->hace, "dram", s->dram_mr, &error_abort);
    if (!aspeed_soc_realize_and_map(s, s->hace, ASPEED_DEV_HACE, true, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->i3c, ASPEED_DEV_I3C, false, errp)) {
        return;
    }
    // Each I3C device has its own line, numbered up from the map entry: device 0 uses input 102
    // and device 2 uses 104. The controller has one map entry, so the inputs after 102 must stay
    // free for its devices.
    for (int i = 0; i < ASPEED_I3C_DEVICES; i++) {
        IRQ* irq = zdev_get_gpio_in(s->a7mpcore, sc->chip.irqmap[ASPEED_DEV_I3C] + i);
        sysbus_connect_irq(aspeed_i3c_device(s->i3c, i), 0, irq);
    }

    if (!aspeed_soc_realize_and_map(s, s->sbc, ASPEED_DEV_SBC, false, errp)) {
        return;
    }
}

void aspeed_soc_ast2600_class_init(DeviceClass* dc) {
    AspeedSocClass* sc = ASPEED_SOC_CLASS(dc);
    dc->realize = hook<aspeed_soc_ast2600_realize>;
    // The SRAM size 0x16400 is 91136 bytes, or 89 KiB, so it is not a power of two. Setting
    // num_cpus to 1 would also change realize: the reset-cbar step is skipped and the block's
    // outputs are regrouped.
    sc->chip = {
        .name = "ast2600-a3",
        .cpu_type = ARM_CPU_TYPE_NAME("cortex-a7"),
        .silicon_rev = 0x05030303,
        .sram_size = 0x16400,
        .spis_num = 2,
        .ehcis_num = 2,
        .wdts_num = 4,
        .macs_num = 4,
        .uarts_num = 13,
        .irqmap = aspeed_soc_ast2600_irqmap.data(),
        .memmap = aspeed_soc_ast2600_memmap.data(),
        .num_cpus = 2,
        .get_irq = aspeed_soc_ast2600_get_irq,
    };
}

const TypeRegistration<> aspeed_soc_ast2600_type{{
    .name = "ast2600-a3",
    .parent = TYPE_ASPEED_SOC,
    .instance_init = hook<aspeed_soc_ast2600_init>,
    .class_init = hook<aspeed_soc_ast2600_class_init>,
}};

}  // namespace
}  // namespace zova
