// The AST2400 (ARM926EJ-S) and AST2500 (ARM1176): one CPU with the vectored interrupt controller, and the
// devices of the family at the addresses both chips share.

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/aspeed/aspeed_soc.h"
#include "hw/misc/unimp.h"
#include "hw/sd/aspeed_sdhci.h"
#include "hw/ssi/aspeed_smc.h"
#include "hw/watchdog/aspeed_wdt.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Defines two SoC types that share one init and one realize function, with their differences held
// in a table of chip records. A loop registers one type per record and passes the record as class
// data; class init copies it into the class, and realize and the interrupt lookup then read
// addresses and numbers from there. Realize goes from the core to the interrupt controller to the
// peripherals, because each stage is wired to the one before. A step that fails ends realize at
// once.
constexpr uint64_t ASPEED_SOC_IOMEM_SIZE = 0x00200000;

// Builds the address table for either chip at compile time. With ast2500 false, SPI2 and EHCI2
// keep the 0 from the value-initialised array, which is also the boot flash address, so the
// AST2400 record has to keep its SPI and EHCI counts at 1.
constexpr auto make_memmap(bool ast2500) {
    std::array<hwaddr, ASPEED_DEV_COUNT> m{};
    m[ASPEED_DEV_SPI_BOOT] = 0x00000000;
    m[ASPEED_DEV_IOMEM] = 0x1e600000;
    m[ASPEED_DEV_FMC] = 0x1e620000;
    m[ASPEED_DEV_SPI1] = 0x1e630000;
    if (ast2500) {
        m[ASPEED_DEV_SPI2] = 0x1e631000;
        m[ASPEED_DEV_EHCI2] = 0x1e6a3000;
    }
    m[ASPEED_DEV_EHCI1] = 0x1e6a1000;
    m[ASPEED_DEV_VIC] = 0x1e6c0000;
    m[ASPEED_DEV_HACE] = 0x1e6e3000;
    m[ASPEED_DEV_SDMC] = 0x1e6e0000;
    m[ASPEED_DEV_SCU] = 0x1e6e2000;
    m[ASPEED_DEV_XDMA] = 0x1e6e7000;
    m[ASPEED_DEV_VIDEO] = 0x1e700000;
    m[ASPEED_DEV_ADC] = 0x1e6e9000;
    m[ASPEED_DEV_SRAM] = 0x1e720000;
    m[ASPEED_DEV_SDHCI] = 0x1e740000;
    m[ASPEED_DEV_GPIO] = 0x1e780000;
    m[ASPEED_DEV_RTC] = 0x1e781000;
    m[ASPEED_DEV_TIMER1] = 0x1e782000;
    m[ASPEED_DEV_WDT] = 0x1e785000;
    m[ASPEED_DEV_PWM] = 0x1e786000;
    m[ASPEED_DEV_LPC] = 0x1e789000;
    // This lies 0x140 above the LPC base, so moving the LPC block means moving this entry as well.
    m[ASPEED_DEV_IBT] = 0x1e789140;
    m[ASPEED_DEV_I2C] = 0x1e78a000;
    m[ASPEED_DEV_PECI] = 0x1e78b000;
    m[ASPEED_DEV_ETH1] = 0x1e660000;
    m[ASPEED_DEV_ETH2] = 0x1e680000;
    m[ASPEED_DEV_UART1] = 0x1e783000;
    m[ASPEED_DEV_UART2] = 0x1e78d000;
    m[ASPEED_DEV_UART3] = 0x1e78e000;
    m[ASPEED_DEV_UART4] = 0x1e78f000;
    m[ASPEED_DEV_UART5] = 0x1e784000;
    m[ASPEED_DEV_VUART] = 0x1e787000;
    m[ASPEED_DEV_SDRAM] = ast2500 ? 0x80000000 : 0x40000000;
    return m;
}
constexpr auto aspeed_soc_ast2400_memmap = make_memmap(false);
constexpr auto aspeed_soc_ast2500_memmap = make_memmap(true);

// One map serves both chips. EHCI2 therefore has a number even for the AST2400, whose address
// table leaves it out.
constexpr auto make_irqmap() {
    std::array<int, ASPEED_DEV_COUNT> m{};
    m[ASPEED_DEV_UART1] = 9;
    m[ASPEED_DEV_UART2] = 32;
    m[ASPEED_DEV_UART3] = 33;
    m[ASPEED_DEV_UART4] = 34;
    m[ASPEED_DEV_UART5] = 10;
    // The LPC entry below has the same number, so the two devices share one interrupt input.
    m[ASPEED_DEV_VUART] = 8;
    m[ASPEED_DEV_FMC] = 19;
    m[ASPEED_DEV_EHCI1] = 5;
    m[ASPEED_DEV_EHCI2] = 13;
    m[ASPEED_DEV_SDMC] = 0;
    m[ASPEED_DEV_SCU] = 21;
    m[ASPEED_DEV_ADC] = 31;
    m[ASPEED_DEV_GPIO] = 20;
    m[ASPEED_DEV_RTC] = 22;
    m[ASPEED_DEV_TIMER1] = 16;
    m[ASPEED_DEV_TIMER2] = 17;
    m[ASPEED_DEV_TIMER3] = 18;
    // The timer numbers are in two runs, 16 to 18 and 35 to 39, so they cannot be computed from
    // the first one as on the newer chips.
    m[ASPEED_DEV_TIMER4] = 35;
    m[ASPEED_DEV_TIMER5] = 36;
    m[ASPEED_DEV_TIMER6] = 37;
    m[ASPEED_DEV_TIMER7] = 38;
    m[ASPEED_DEV_TIMER8] = 39;
    m[ASPEED_DEV_WDT] = 27;
    m[ASPEED_DEV_PWM] = 28;
    m[ASPEED_DEV_LPC] = 8;
    m[ASPEED_DEV_I2C] = 12;
    m[ASPEED_DEV_PECI] = 15;
    m[ASPEED_DEV_ETH1] = 2;
    m[ASPEED_DEV_ETH2] = 3;
    m[ASPEED_DEV_XDMA] = 6;
    m[ASPEED_DEV_SDHCI] = 26;
    m[ASPEED_DEV_HACE] = 4;
    return m;
}
constexpr auto aspeed_soc_ast2400_irqmap = make_irqmap();

// Both chip records point here. The input belongs to the VIC, so s->vic must be in place before a
// device line is looked up.
IRQ* aspeed_soc_ast2400_get_irq(AspeedSoc* s, int dev) {
    return zdev_get_gpio_in(s->vic, ASPEED_SOC_GET_CLASS(s)->chip.irqmap[dev]);
}

void aspeed_soc_init(AspeedSoc* s) {
    aspeed_soc_init_cpus(s);

    aspeed_soc_init_scu(s, true);

    s->vic = object_new_child<SysBusDevice>(s, "vic", "aspeed.vic");
    aspeed_soc_init_common(s, false);
    s->sdhci = object_new_child<SysBusDevice>(s, "sdc", TYPE_ASPEED_SDHCI);
    // Must agree with the bound of the loop below, which initialises that many embedded slots.
    zdev_prop_set_uint8(s->sdhci, "num-slots", 2);
    // The slots live inside the controller, so they are its children and end with it.
    for (int i = 0; i < 2; i++) {
        object_initialize_child(s->sdhci, "sdhci[*]", &ASPEED_SDHCI(s->sdhci)->slots[i], TYPE_SYSBUS_SDHCI);
    }
    s->lpc = object_new_child<SysBusDevice>(s, "lpc", "aspeed.lpc");
    s->hace = object_new_child<SysBusDevice>(s, "hace", aspeed_soc_typed(s, "aspeed.hace").c_str());
    s->iomem = object_new_child<SysBusDevice>(s, "iomem", TYPE_UNIMPLEMENTED_DEVICE);
    s->video = object_new_child<SysBusDevice>(s, "video", TYPE_UNIMPLEMENTED_DEVICE);
}

void aspeed_soc_realize(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const hwaddr* memmap = sc->chip.memmap;

    // The placeholder covers 0x1e600000 to 0x1e7fffff, so real devices such as the GPIO at
    // 0x1e780000 are mapped inside its range.
    aspeed_mmio_map_unimplemented(s, s->iomem, "aspeed.io", memmap[ASPEED_DEV_IOMEM], ASPEED_SOC_IOMEM_SIZE);
    aspeed_mmio_map_unimplemented(s, s->video, "aspeed.video", memmap[ASPEED_DEV_VIDEO], 0x1000);

    for (uint32_t i = 0; i < sc->chip.num_cpus; i++) {
        object_property_set_link(s->cpu[i], "memory", s->memory, &error_abort);
        if (!zdev_realize(static_cast<Device*>(s->cpu[i]), nullptr, errp)) {
            return;
        }
    }

    if (!aspeed_soc_sram_init(s, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->scu, ASPEED_DEV_SCU, false, errp)) {
        return;
    }

    // The VIC comes ahead of the peripherals because their interrupt lines end at its inputs.
    if (!aspeed_soc_realize_and_map(s, s->vic, ASPEED_DEV_VIC, false, errp)) {
        return;
    }
    Device* cpu0 = static_cast<Device*>(s->cpu[0]);
    // Output 0 drives the core's IRQ input and output 1 its FIQ input. The core was realized
    // above, so both ends are ready to be joined.
    sysbus_connect_irq(s->vic, 0, zdev_get_gpio_in(cpu0, ARM_CPU_IRQ));
    sysbus_connect_irq(s->vic, 1, zdev_get_gpio_in(cpu0, ARM_CPU_FIQ));

    // One interrupt for all the I2C buses.
    if (!aspeed_soc_realize_common(s, true, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->gpio, ASPEED_DEV_GPIO, true, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->sdhci, ASPEED_DEV_SDHCI, true, errp)) {
        return;
    }

    // The four KCS channels share the LPC interrupt: their lines come back into the controller.
    if (!aspeed_soc_lpc_realize(s, s->lpc, 0, errp)) {
        return;
    }

    object_property_set_link(s->hace, "dram", s->dram_mr, &error_abort);
    if (!aspeed_soc_realize_and_map(s, s->hace, ASPEED_DEV_HACE, true, errp)) {
        return;
    }
}

// The AST2400 and the AST2500 share their interrupt map, and have one core each.
constexpr AspeedSocChip soc_models[] = {
    {
        .name = "ast2400-a1",
        .cpu_type = ARM_CPU_TYPE_NAME("arm926"),
        .silicon_rev = 0x02010303,
        .sram_size = 0x8000,
        .spis_num = 1,
        .ehcis_num = 1,
        .wdts_num = 2,
        .macs_num = 2,
        .uarts_num = 5,
        .irqmap = aspeed_soc_ast2400_irqmap.data(),
        .memmap = aspeed_soc_ast2400_memmap.data(),
        .num_cpus = 1,
        .get_irq = aspeed_soc_ast2400_get_irq,
    },
    {
        .name = "ast2500-a1",
        .cpu_type = ARM_CPU_TYPE_NAME("arm1176"),
        .silicon_rev = 0x04010303,
        .sram_size = 0x9000,
        .spis_num = 2,
        .ehcis_num = 2,
        .wdts_num = 3,
        .macs_num = 2,
        .uarts_num = 5,
        .irqmap = aspeed_soc_ast2400_irqmap.data(),
        .memmap = aspeed_soc_ast2500_memmap.data(),
        .num_cpus = 1,
        .get_irq = aspeed_soc_ast2400_get_irq,
    },
};

// The record is copied by value, but its irqmap and memmap members are pointers that still refer
// to the constexpr arrays above.
void aspeed_soc_model_class_init(ObjectClass* oc, const AspeedSocChip* chip) {
    DEVICE_CLASS(oc)->realize = hook<aspeed_soc_realize>;
    ASPEED_SOC_CLASS(oc)->chip = *chip;
}

const TypeFamilyRegistration aspeed_soc_models{[] {
    // The reference matters: class_data takes the address of m, which must be the static table
    // entry that outlives the loop, not a copy that ends with each pass. A further record in the
    // table becomes a further type without a change here.
    for (const AspeedSocChip& m : soc_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_SOC,
                       .instance_init = hook<aspeed_soc_init>,
                       .class_init = hook<aspeed_soc_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
