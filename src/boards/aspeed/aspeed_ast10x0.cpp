// The AST1030: a Cortex-M4 in the M-profile container with its NVIC, 768 KiB of SRAM at address 0 for code
// and data, no DRAM, and the device map from 0x7E000000 up. The board wires in its system clock.

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/aspeed/aspeed_soc.h"
#include "hw/arm/armv7m.h"
#include "hw/misc/unimp.h"
#include "hw/ssi/aspeed_smc.h"
#include "hw/watchdog/aspeed_wdt.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Builds the AST1030 as a SoC type in two stages: instance init creates the child devices and the
// clock input, and realize configures, maps and wires them. Two tables computed at compile time,
// one of addresses and one of interrupt numbers, are indexed by device label and reach the code
// through the class's chip record. Order matters in realize: the processor container comes before
// the devices that interrupt it, and the SRAM before the devices that are linked to it.
constexpr uint64_t ASPEED_SOC_IOMEM_SIZE = 0x00200000;
// From 0x7e6f2000 this window runs to 0x7e731fff, so it lies wholly inside the I/O window, which
// ends at 0x7e7fffff.
constexpr uint64_t AST1030_SBC_SIZE = 0x40000;

constexpr auto make_ast1030_memmap() {
    // Labels with no entry stay 0, which is also the real SRAM address here, so a 0 cannot be read
    // as a missing device.
    std::array<hwaddr, ASPEED_DEV_COUNT> m{};
    m[ASPEED_DEV_SRAM] = 0x00000000;
    m[ASPEED_DEV_IOMEM] = 0x7e600000;
    m[ASPEED_DEV_PWM] = 0x7e610000;
    m[ASPEED_DEV_FMC] = 0x7e620000;
    m[ASPEED_DEV_SPI1] = 0x7e630000;
    m[ASPEED_DEV_SPI2] = 0x7e640000;
    m[ASPEED_DEV_SCU] = 0x7e6e2000;
    m[ASPEED_DEV_ADC] = 0x7e6e9000;
    m[ASPEED_DEV_SBC] = 0x7e6f2000;
    m[ASPEED_DEV_GPIO] = 0x7e780000;
    m[ASPEED_DEV_TIMER1] = 0x7e782000;
    // The UART sites hold offsets, so the I/O base must be set before this loop reads it. The
    // labels from ASPEED_DEV_UART1 on must be consecutive and in the order of the site table.
    for (size_t i = 0; i < aspeed_ast2600_uart_sites.size(); i++) {
        m[ASPEED_DEV_UART1 + i] = m[ASPEED_DEV_IOMEM] + aspeed_ast2600_uart_sites[i].offset;
    }
    m[ASPEED_DEV_WDT] = 0x7e785000;
    m[ASPEED_DEV_LPC] = 0x7e789000;
    m[ASPEED_DEV_PECI] = 0x7e78b000;
    m[ASPEED_DEV_I2C] = 0x7e7b0000;
    return m;
}
constexpr auto aspeed_soc_ast1030_memmap = make_ast1030_memmap();

constexpr auto make_ast1030_irqmap() {
    std::array<int, ASPEED_DEV_COUNT> m{};
    for (size_t i = 0; i < aspeed_ast2600_uart_sites.size(); i++) {
        m[ASPEED_DEV_UART1 + i] = aspeed_ast2600_uart_sites[i].irq;
    }
    m[ASPEED_DEV_GPIO] = 11;
    // The timer labels must be consecutive too: ASPEED_DEV_TIMER1 gets 16 and the eighth label
    // gets 23.
    for (int i = 0; i < 8; i++) {
        m[ASPEED_DEV_TIMER1 + i] = 16 + i;
    }
    m[ASPEED_DEV_FMC] = 39;
    m[ASPEED_DEV_PWM] = 44;
    m[ASPEED_DEV_ADC] = 46;
    m[ASPEED_DEV_SPI1] = 65;
    m[ASPEED_DEV_SPI2] = 66;
    m[ASPEED_DEV_I2C] = 110;
    m[ASPEED_DEV_KCS] = 138;
    m[ASPEED_DEV_LPC] = 35;
    m[ASPEED_DEV_PECI] = 38;
    return m;
}
constexpr auto aspeed_soc_ast1030_irqmap = make_ast1030_irqmap();

// Looks the label up in the class's interrupt map and returns that input of the ARMv7-M container.
// A label without an entry reads as 0 and so selects input 0.
IRQ* aspeed_soc_ast1030_get_irq(AspeedSoc* s, int dev) {
    return zdev_get_gpio_in(s->armv7m, ASPEED_SOC_GET_CLASS(s)->chip.irqmap[dev]);
}

void aspeed_soc_ast1030_init(AspeedSoc* s) {
    s->armv7m = object_new_child<SysBusDevice>(s, "armv7m", TYPE_ARMV7M);
    // Init creates just the input; a source has to be connected to it before realize, which checks
    // for one.
    s->sysclk = zdev_init_clock_in(s, "sysclk");

    aspeed_soc_init_scu(s, false);

    // The typed name is a temporary string, so its c_str() is valid only until the end of this
    // statement and must not be kept in a variable.
    s->i2c = object_new_child<SysBusDevice>(s, "i2c", aspeed_soc_typed(s, "aspeed.i2c").c_str());
    s->timerctrl = object_new_child<SysBusDevice>(s, "timerctrl", aspeed_soc_typed(s, "aspeed.timer").c_str());
    s->adc = object_new_child<SysBusDevice>(s, "adc", aspeed_soc_typed(s, "aspeed.adc").c_str());
    aspeed_soc_init_smc(s);
    s->lpc = object_new_child<SysBusDevice>(s, "lpc", "aspeed.lpc");
    s->peci = object_new_child<SysBusDevice>(s, "peci", "aspeed.peci");
    s->sbc = object_new_child<SysBusDevice>(s, "sbc", "aspeed.sbc");
    aspeed_soc_init_wdts(s);
    aspeed_soc_init_uarts(s);
    s->gpio = object_new_child<SysBusDevice>(s, "gpio", aspeed_soc_typed(s, "aspeed.gpio").c_str());
    s->iomem = object_new_child<SysBusDevice>(s, "iomem", TYPE_UNIMPLEMENTED_DEVICE);
    s->sbc_unimplemented = object_new_child<SysBusDevice>(s, "sbc-unimplemented", TYPE_UNIMPLEMENTED_DEVICE);
}

void aspeed_soc_ast1030_realize(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const hwaddr* memmap = sc->chip.memmap;

    // Checked before anything is mapped or realized, so a missing clock gives an error and leaves
    // the devices untouched.
    if (!clock_has_source(s->sysclk)) {
        error_set_msg(errp, "sysclk clock must be wired up by the board code");
        return;
    }

    aspeed_mmio_map_unimplemented(s, s->iomem, "aspeed.io", memmap[ASPEED_DEV_IOMEM], ASPEED_SOC_IOMEM_SIZE);
    aspeed_mmio_map_unimplemented(s, s->sbc_unimplemented, "aspeed.sbc", memmap[ASPEED_DEV_SBC], AST1030_SBC_SIZE);

    Device* armv7m = s->armv7m;
    zdev_prop_set_uint32(armv7m, "num-irq", 256);
    zdev_prop_set_string(armv7m, "cpu-type", sc->chip.cpu_type);
    zdev_connect_clock_in(armv7m, "cpuclk", s->sysclk);
    object_property_set_link(armv7m, "memory", s->memory, &error_abort);
    sysbus_realize(ARMV7M(armv7m), &error_abort);
    // Init creates no separate core for this chip. The pointer is taken from the container once
    // that is realized, so that s->cpu can be used as on the other chips.
    s->cpu[0] = ARMV7M(armv7m)->cpu;

    // Has to precede the I2C and flash controller steps, which hand out s->sram in place of a DRAM
    // region.
    if (!aspeed_soc_sram_init(s, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->scu, ASPEED_DEV_SCU, false, errp)) {
        return;
    }

    // The flash controllers and the I2C DMA reach the SRAM: there is no DRAM.
    object_property_set_link(s->i2c, "dram", &s->sram, &error_abort);
    if (!aspeed_soc_realize_and_map(s, s->i2c, ASPEED_DEV_I2C, false, errp)) {
        return;
    }
    aspeed_soc_connect_i2c_buses(s, armv7m);

    if (!aspeed_soc_realize_and_map(s, s->peci, ASPEED_DEV_PECI, true, errp)) {
        return;
    }

    if (!aspeed_soc_lpc_realize(s, armv7m, sc->chip.irqmap[ASPEED_DEV_KCS], errp)) {
        return;
    }

    if (!aspeed_soc_uart_realize(s, errp)) {
        return;
    }

    if (!aspeed_soc_timer_realize(s, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->adc, ASPEED_DEV_ADC, true, errp)) {
        return;
    }

    if (!aspeed_soc_smc_realize(s, &s->sram, errp)) {
        return;
    }

    if (!aspeed_soc_realize_and_map(s, s->sbc, ASPEED_DEV_SBC, false, errp)) {
        return;
    }

    if (!aspeed_soc_wdt_realize(s, errp)) {
        return;
    }

    // The result is dropped because nothing follows; a failure still reaches the caller through
    // errp.
    aspeed_soc_realize_and_map(s, s->gpio, ASPEED_DEV_GPIO, true, errp);
}

void aspeed_soc_ast1030_class_init(DeviceClass* dc) {
    AspeedSocClass* sc = ASPEED_SOC_CLASS(dc);
    dc->realize = hook<aspeed_soc_ast1030_realize>;
    // The two map pointers refer to namespace-scope arrays, so they stay valid for as long as the
    // class does.
    sc->chip = {
        .name = "ast1030-a1",
        .cpu_type = ARM_CPU_TYPE_NAME("cortex-m4"),
        .silicon_rev = 0x80010000,
        .sram_size = 0xc0000,
        .spis_num = 2,
        .ehcis_num = 0,
        .wdts_num = 4,
        .macs_num = 1,
        .uarts_num = 13,
        .irqmap = aspeed_soc_ast1030_irqmap.data(),
        .memmap = aspeed_soc_ast1030_memmap.data(),
        .num_cpus = 1,
        .get_irq = aspeed_soc_ast1030_get_irq,
    };
}

const TypeRegistration<> aspeed_soc_ast1030_type{{
    .name = "ast1030-a1",
    .parent = TYPE_ASPEED_SOC,
    .instance_init = hook<aspeed_soc_ast1030_init>,
    .class_init = hook<aspeed_soc_ast1030_class_init>,
}};

}  // namespace
}  // namespace zova
