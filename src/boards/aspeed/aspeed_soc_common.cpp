// What the Aspeed SoCs share: the family type with its memory links, the interrupt lookup, the mapping helpers,
// the UARTs and the DRAM container.

#include <cstdio>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/aspeed/aspeed_soc.h"
#include "host/chardev/char_prop.h"
#include "hw/i2c/aspeed_i2c.h"
#include "hw/misc/unimp.h"
#include "hw/ssi/aspeed_smc.h"
#include "hw/watchdog/aspeed_wdt.h"
#include "machine/device/properties.h"

namespace zova {

// Creates the devices that the Aspeed chips share and brings them up from the tables in the chip's
// class. The init functions make the children and store their pointers in AspeedSoc; the realize
// functions later set links, realize each device, map its registers into s->memory and wire its
// interrupt. A device label indexes memmap and goes to the chip's get_irq hook, so label + i
// reaches the i-th device of a consecutive run. The "memory" and "dram" links must be set before
// the realize phase, which uses both. A realize function stops at the first failure and returns
// false, leaving the devices before it realized and mapped.
IRQ* aspeed_soc_get_irq(AspeedSoc* s, int dev) { return ASPEED_SOC_GET_CLASS(s)->chip.get_irq(s, dev); }

// The address is relative to s->memory, which need not be the system address space. Priority 0
// places the window above the placeholders, which sit at -1000, so a real device answers wherever
// the two overlap.
void aspeed_mmio_map(AspeedSoc* s, SysBusDevice* dev, int n, hwaddr addr) {
    memory_region_attach_subregion_prio(s->memory, addr, sysbus_mmio_get_region(dev, n), 0);
}

// Properties have to be set before realize. At priority -1000 one placeholder can span a range in
// which real devices sit: they answer at their own addresses and it takes the rest. There is no
// errp, so a failure aborts the program.
void aspeed_mmio_map_unimplemented(AspeedSoc* s, SysBusDevice* dev, const char* name, hwaddr addr, uint64_t size) {
    zdev_prop_set_string(dev, "name", name);
    zdev_prop_set_uint64(dev, "size", size);
    sysbus_realize(dev, &error_abort);
    memory_region_attach_subregion_prio(s->memory, addr, sysbus_mmio_get_region(dev, 0), -1000);
}

// Turns the label into an index: ASPEED_DEV_UART5 is 6 and ASPEED_DEV_UART1 is 2, so UART5 is
// uart[4]. The UARTs must already exist, so this runs after aspeed_soc_init_uarts.
void aspeed_soc_uart_set_chr(AspeedSoc* s, int dev, Chardev* chr) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const int i = dev - ASPEED_DEV_UART1;
    // The first two tests reject labels that are no UART, the last one a UART that this chip
    // lacks, whose slot in the array is still null.
    assert(0 <= i && i < int(std::size(s->uart)) && i < sc->chip.uarts_num);
    zdev_prop_set_chr(s->uart[size_t(i)], "chardev", chr);
}

bool aspeed_soc_uart_realize(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    for (int i = 0; i < sc->chip.uarts_num; i++) {
        const int label = ASPEED_DEV_UART1 + i;
        SysBusDevice* smm = s->uart[size_t(i)];
        // A shift of 2 spaces the byte-wide registers four bytes apart, so register 5 answers at
        // offset 0x14.
        zdev_prop_set_uint8(smm, "regshift", 2);
        zdev_prop_set_uint32(smm, "baudbase", 38400);
        // The legacy id is the UART's mapped address cut to an int, so moving a UART in memmap
        // changes its id as well.
        zdev_set_legacy_instance_id(smm, int(sc->chip.memmap[label]), 2);
        zdev_prop_set_uint8(smm, "endianness", DEVICE_ENDIAN_LITTLE);
        if (!sysbus_realize(smm, errp)) {
            return false;
        }
        sysbus_connect_irq(smm, 0, aspeed_soc_get_irq(s, label));
        aspeed_mmio_map(s, smm, 0, sc->chip.memmap[label]);
    }
    return true;
}

// A device that fails to realize is neither mapped nor wired. Callers pass with_irq as false for a
// device without an interrupt, or when they wire its lines themselves, as the timers do.
bool aspeed_soc_realize_and_map(AspeedSoc* s, SysBusDevice* dev, int label, bool with_irq, Error** errp) {
    if (!sysbus_realize(dev, errp)) {
        return false;
    }
    aspeed_mmio_map(s, dev, 0, ASPEED_SOC_GET_CLASS(s)->chip.memmap[label]);
    if (with_irq) {
        sysbus_connect_irq(dev, 0, aspeed_soc_get_irq(s, label));
    }
    return true;
}

bool aspeed_soc_smc_realize(AspeedSoc* s, MemoryRegion* dram, Error** errp) {
    // The DRAM link is a property, so it must be set before the controller is realized; the same
    // holds for each SPI controller below.
    object_property_set_link(s->fmc, "dram", dram, &error_abort);
    if (!aspeed_soc_realize_and_map(s, s->fmc, ASPEED_DEV_FMC, true, errp)) {
        return false;
    }
    // Region 0, the registers, was mapped at the label's address by the helper. Region 1 is the
    // flash window, and its base comes from the controller rather than from memmap.
    aspeed_mmio_map(s, s->fmc, 1, aspeed_smc_window_base(s->fmc));
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.spis_num; i++) {
        SysBusDevice* spi = s->spi[size_t(i)];
        object_property_set_link(spi, "dram", dram, &error_abort);
        if (!aspeed_soc_realize_and_map(s, spi, ASPEED_DEV_SPI1 + i, false, errp)) {
            return false;
        }
        aspeed_mmio_map(s, spi, 1, aspeed_smc_window_base(spi));
    }
    return true;
}

bool aspeed_soc_wdt_realize(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    // The spacing belongs to the watchdog type and is read from the first one, so wdt[0] must
    // exist before this call, even though the loop would accept a count of 0.
    const uint32_t wdt_offset = aspeed_wdt_class_offset(object_get_typename(s->wdt[0]));
    for (int i = 0; i < sc->chip.wdts_num; i++) {
        SysBusDevice* wdt = s->wdt[size_t(i)];
        object_property_set_link(wdt, "scu", s->scu, &error_abort);
        if (!sysbus_realize(wdt, errp)) {
            return false;
        }
        // The watchdogs share one label, so their addresses are computed: with a spacing of 0x40,
        // watchdog 2 would sit at the label's address plus 0x80.
        aspeed_mmio_map(s, wdt, 0, sc->chip.memmap[ASPEED_DEV_WDT] + hwaddr(i) * wdt_offset);
    }
    return true;
}

bool aspeed_soc_ehci_realize(AspeedSoc* s, Error** errp) {
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.ehcis_num; i++) {
        if (!aspeed_soc_realize_and_map(s, s->ehci[size_t(i)], ASPEED_DEV_EHCI1 + i, true, errp)) {
            return false;
        }
    }
    return true;
}

// Builds a container as large as the controller's maximum, with the board's RAM at offset 0, and
// maps it at the SDRAM label. With 1 GiB of RAM and a maximum of 2 GiB, "ram-empty" covers 1 GiB
// from offset 0x40000000. When both sizes are equal there is no gap and no placeholder is made.
bool aspeed_soc_dram_init(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    const uint64_t ram_size = object_property_get_uint(s->sdmc, "ram-size", &error_abort);
    const uint64_t max_ram_size = object_property_get_uint(s->sdmc, "max-ram-size", &error_abort);
    memory_region_init_container(&s->dram_container, s, "ram-container", max_ram_size);
    memory_region_attach_subregion(&s->dram_container, 0, s->dram_mr);
    // What lies between the end of RAM and the end of the controller's range answers as an empty block.
    if (ram_size < max_ram_size) {
        s->ram_empty = object_new_child<SysBusDevice>(s, "ram-empty", TYPE_UNIMPLEMENTED_DEVICE);
        zdev_prop_set_string(s->ram_empty, "name", "ram-empty");
        zdev_prop_set_uint64(s->ram_empty, "size", max_ram_size - ram_size);
        if (!sysbus_realize(s->ram_empty, errp)) {
            return false;
        }
        // The low priority lets the RAM win should dram_mr be larger than "ram-size" says.
        memory_region_attach_subregion_prio(&s->dram_container, ram_size, sysbus_mmio_get_region(s->ram_empty, 0),
                                            -1000);
    }
    memory_region_attach_subregion(s->memory, sc->chip.memmap[ASPEED_DEV_SDRAM], &s->dram_container);
    return true;
}

bool aspeed_soc_sram_init(AspeedSoc* s, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    // The first CPU's index goes into the name so that two SoCs on one machine get different RAM
    // names. That CPU must therefore have its index before this runs.
    const std::string sram_name = string_printf("aspeed.sram.%d", static_cast<CPU*>(s->cpu[0])->cpu_index);
    if (!memory_region_init_ram_migratable(&s->sram, s, sram_name, sc->chip.sram_size, errp)) {
        return false;
    }
    memory_region_attach_subregion(s->memory, sc->chip.memmap[ASPEED_DEV_SRAM], &s->sram);
    return true;
}

bool aspeed_soc_timer_realize(AspeedSoc* s, Error** errp) {
    object_property_set_link(s->timerctrl, "scu", s->scu, &error_abort);
    if (!aspeed_soc_realize_and_map(s, s->timerctrl, ASPEED_DEV_TIMER1, false, errp)) {
        return false;
    }
    for (int i = 0; i < 8; i++) {
        // Looking up each timer by label lets the chip's table give the eight timers interrupt
        // numbers that are not consecutive.
        sysbus_connect_irq(s->timerctrl, i, aspeed_soc_get_irq(s, ASPEED_DEV_TIMER1 + i));
    }
    return true;
}

// For chips that pass i2c_irq as false to aspeed_soc_realize_common. The irqmap entry is the input
// of bus 0 and the others follow it: if it is 110, bus 3 goes to input 113 of intc.
void aspeed_soc_connect_i2c_buses(AspeedSoc* s, Device* intc) {
    const int first = ASPEED_SOC_GET_CLASS(s)->chip.irqmap[ASPEED_DEV_I2C];
    for (int i = 0; i < aspeed_i2c_num_busses(s->i2c); i++) {
        sysbus_connect_irq(aspeed_i2c_bus_device(s->i2c, i), 0, zdev_get_gpio_in(intc, first + i));
    }
}

bool aspeed_soc_lpc_realize(AspeedSoc* s, Device* target, int first, Error** errp) {
    if (!aspeed_soc_realize_and_map(s, s->lpc, ASPEED_DEV_LPC, true, errp)) {
        return false;
    }
    for (int k = 0; k < ASPEED_LPC_KCS_CHANNELS; k++) {
        sysbus_connect_irq(s->lpc, 1 + k, zdev_get_gpio_in(target, first + k));
    }
    return true;
}

bool aspeed_soc_realize_common(AspeedSoc* s, bool i2c_irq, Error** errp) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    // Each chain of || stops at the first failure, so errp is set once and later devices stay
    // unrealized.
    if (!aspeed_soc_realize_and_map(s, s->rtc, ASPEED_DEV_RTC, true, errp) || !aspeed_soc_timer_realize(s, errp) ||
        !aspeed_soc_realize_and_map(s, s->adc, ASPEED_DEV_ADC, true, errp) || !aspeed_soc_uart_realize(s, errp)) {
        return false;
    }
    // This links the board's RAM itself and not the container around it, which
    // aspeed_soc_dram_init builds further down.
    object_property_set_link(s->i2c, "dram", s->dram_mr, &error_abort);
    // The SDRAM controller is realized before aspeed_soc_dram_init, which reads the RAM size and
    // its maximum from it.
    if (!aspeed_soc_realize_and_map(s, s->i2c, ASPEED_DEV_I2C, i2c_irq, errp) ||
        !aspeed_soc_realize_and_map(s, s->peci, ASPEED_DEV_PECI, true, errp) ||
        !aspeed_soc_smc_realize(s, s->dram_mr, errp) || !aspeed_soc_ehci_realize(s, errp) ||
        !aspeed_soc_realize_and_map(s, s->sdmc, ASPEED_DEV_SDMC, false, errp) || !aspeed_soc_wdt_realize(s, errp) ||
        !aspeed_soc_dram_init(s, errp)) {
        return false;
    }
    for (int i = 0; i < sc->chip.macs_num; i++) {
        SysBusDevice* mac = s->ftgmac100[size_t(i)];
        zdev_prop_set_bit(mac, "aspeed", true);
        if (!aspeed_soc_realize_and_map(s, mac, ASPEED_DEV_ETH1 + i, true, errp)) {
            return false;
        }
        // The pointer is null when aspeed_soc_init_common ran without with_mii. The MAC is
        // realized first, then linked to its MDIO block as "nic".
        if (SysBusDevice* mii = s->mii[size_t(i)]) {
            object_property_set_link(mii, "nic", mac, &error_abort);
            if (!aspeed_soc_realize_and_map(s, mii, ASPEED_DEV_MII1 + i, false, errp)) {
                return false;
            }
        }
    }
    // The GPIO bank that aspeed_soc_init_common also creates is not realized here; that is left to
    // the chip.
    return aspeed_soc_realize_and_map(s, s->xdma, ASPEED_DEV_XDMA, true, errp);
}

// Reads the class by type name, so a board can ask for the count before any SoC exists. The name
// must be a registered type of this family.
uint32_t aspeed_soc_num_cpus(const char* soc_type) {
    return ASPEED_SOC_CLASS(object_class_by_name(soc_type))->chip.num_cpus;
}

std::string aspeed_soc_model(AspeedSoc* s) {
    char model[8] = {};
    // Takes at most seven characters, which with the terminator fill the buffer. This is what cuts
    // "ast2500-a1" to "ast2500", so it relies on a model word of exactly seven characters.
    const int words = sscanf(ASPEED_SOC_GET_CLASS(s)->chip.name, "%7s", model);
    assert(words == 1);
    return model;
}

std::string aspeed_soc_typed(AspeedSoc* s, const char* prefix) {
    return string_printf("%s-%s", prefix, aspeed_soc_model(s).c_str());
}

// num_cpus must not exceed ASPEED_CPUS_NUM, the size of the cpu array, as the loop does not check
// it.
void aspeed_soc_init_cpus(AspeedSoc* s) {
    const AspeedSocClass* sc = ASPEED_SOC_GET_CLASS(s);
    for (uint32_t i = 0; i < sc->chip.num_cpus; i++) {
        Object* cpu = object_new(sc->chip.cpu_type);
        object_property_add_child(s, "cpu[*]", cpu);
        // The child property holds its own reference, so dropping the one from object_new leaves
        // the SoC as owner, and s->cpu keeps a plain pointer.
        object_unref(cpu);
        s->cpu[i] = cpu;
    }
}

void aspeed_soc_init_scu(AspeedSoc* s, bool prot_key) {
    s->scu = object_new_child<SysBusDevice>(s, "scu", aspeed_soc_typed(s, "aspeed.scu").c_str());
    zdev_prop_set_uint32(s->scu, "silicon-rev", ASPEED_SOC_GET_CLASS(s)->chip.silicon_rev);
    // The aliases let a board set the straps on the SoC, as fby35 does, without reaching into the
    // SCU. The SCU must exist before they are added.
    object_property_add_alias(s, "hw-strap1", s->scu, "hw-strap1");
    object_property_add_alias(s, "hw-strap2", s->scu, "hw-strap2");
    if (prot_key) {
        object_property_add_alias(s, "hw-prot-key", s->scu, "hw-prot-key");
    }
}

void aspeed_soc_init_smc(AspeedSoc* s) {
    s->fmc = object_new_child<SysBusDevice>(s, "fmc", aspeed_soc_typed(s, "aspeed.fmc").c_str());
    const std::string model = aspeed_soc_model(s);
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.spis_num; i++) {
        // Type names count from 1 and the array from 0: spi[0] on an AST2500 is
        // "aspeed.spi1-ast2500".
        const std::string type = string_printf("aspeed.spi%d-%s", i + 1, model.c_str());
        s->spi[size_t(i)] = object_new_child<SysBusDevice>(s, "spi[*]", type.c_str());
    }
}

void aspeed_soc_init_wdts(AspeedSoc* s) {
    const std::string type = aspeed_soc_typed(s, "aspeed.wdt");
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.wdts_num; i++) {
        s->wdt[size_t(i)] = object_new_child<SysBusDevice>(s, "wdt[*]", type.c_str());
    }
}

void aspeed_soc_init_ehcis(AspeedSoc* s) {
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.ehcis_num; i++) {
        s->ehci[size_t(i)] = object_new_child<SysBusDevice>(s, "ehci[*]", "platform-ehci-usb");
    }
}

void aspeed_soc_init_uarts(AspeedSoc* s) {
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.uarts_num; i++) {
        s->uart[size_t(i)] = object_new_child<SysBusDevice>(s, "uart[*]", "serial-mm");
    }
}

// Runs at instance creation, before the board has set anything, so it creates devices and aliases
// but realizes nothing. Counts and type names come from the class, which must be filled in by
// then.
void aspeed_soc_init_common(AspeedSoc* s, bool with_mii) {
    s->rtc = object_new_child<SysBusDevice>(s, "rtc", "aspeed.rtc");
    s->timerctrl = object_new_child<SysBusDevice>(s, "timerctrl", aspeed_soc_typed(s, "aspeed.timer").c_str());
    s->adc = object_new_child<SysBusDevice>(s, "adc", aspeed_soc_typed(s, "aspeed.adc").c_str());
    s->i2c = object_new_child<SysBusDevice>(s, "i2c", aspeed_soc_typed(s, "aspeed.i2c").c_str());
    s->peci = object_new_child<SysBusDevice>(s, "peci", "aspeed.peci");
    aspeed_soc_init_smc(s);
    aspeed_soc_init_ehcis(s);
    s->sdmc = object_new_child<SysBusDevice>(s, "sdmc", aspeed_soc_typed(s, "aspeed.sdmc").c_str());
    // A size set on the SoC lands in the SDRAM controller, where aspeed_soc_dram_init later reads
    // it.
    object_property_add_alias(s, "ram-size", s->sdmc, "ram-size");
    aspeed_soc_init_wdts(s);
    for (int i = 0; i < ASPEED_SOC_GET_CLASS(s)->chip.macs_num; i++) {
        s->ftgmac100[size_t(i)] = object_new_child<SysBusDevice>(s, "ftgmac100[*]", "ftgmac100");
        if (with_mii) {
            s->mii[size_t(i)] = object_new_child<SysBusDevice>(s, "mii[*]", "aspeed-mmi");
        }
    }
    aspeed_soc_init_uarts(s);
    s->xdma = object_new_child<SysBusDevice>(s, "xdma", aspeed_soc_typed(s, "aspeed.xdma").c_str());
    s->gpio = object_new_child<SysBusDevice>(s, "gpio", aspeed_soc_typed(s, "aspeed.gpio").c_str());
}

ARMCPU* aspeed_soc_first_cpu(AspeedSoc* s) { return ARM_CPU(s->cpu[0]); }

namespace {

// The board sets both links before realize: "memory" receives the device windows, and "dram" is
// the RAM placed in the container and handed to the DMA devices.
constexpr Property aspeed_soc_properties[] = {
    PROPERTY_LINK(AspeedSoc, memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY_LINK(AspeedSoc, dram_mr, "dram", TYPE_MEMORY_REGION),
};

void aspeed_soc_class_init(DeviceClass* dc) {
    // Only a board can make one.
    dc->user_creatable = false;
    device_class_set_props(dc, aspeed_soc_properties);
}

// Abstract, so an instance is always of a chip's subtype, whose class fills in the chip tables
// used above.
const TypeRegistration<AspeedSoc, AspeedSocClass> aspeed_soc_type{{
    .name = TYPE_ASPEED_SOC,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_soc_class_init>,
}};

}  // namespace
}  // namespace zova
