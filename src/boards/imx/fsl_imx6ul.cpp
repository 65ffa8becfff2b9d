// fsl-imx6ul: the i.MX6UltraLite SoC as one container device, which creates its parts, maps them at their fixed
// addresses, wires their interrupts to the MPCore's shared inputs and covers the rest with placeholders.

#include "boards/imx/fsl_imx6ul.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/misc/unimp.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// The SoC is built in two phases that share the child pointers in FslImx6ul. fsl_imx6ul_init()
// creates the children, and fsl_imx6ul_realize() later sets their properties, realizes them and
// maps them with the addresses and interrupt numbers in the tables below. The core goes first and
// the MPCore second, because the MPCore drives the core's inputs and receives the interrupts of
// the other parts. Those parts go through fsl_imx6ul_place(), which realizes them, so their
// properties have to be set before that call. Too high a CPU count is the one error handed back to
// the caller.
constexpr hwaddr FSL_IMX6UL_A7MPCORE_ADDR = 0x00a00000;
// Number of shared interrupt inputs, so the tables may use 0 to 127. The highest in use is 121,
// for the second Ethernet MAC.
constexpr int FSL_IMX6UL_MAX_IRQ = 128;

// Where a part with one register window and one interrupt wire goes; irq is the number of a shared
// input on the MPCore. Row i belongs to element i of the matching array in FslImx6ul. The tables
// take their length from the counts in the header, and a missing row still compiles, as address 0
// and input 0, so raising a count calls for a new row.
struct Placement {
    hwaddr addr;
    int irq;
};

constexpr Placement gpt_table[FSL_IMX6UL_NUM_GPTS] = {{0x02098000, 55}, {0x020e8000, 109}};
constexpr Placement epit_table[FSL_IMX6UL_NUM_EPITS] = {{0x020d0000, 56}, {0x020d4000, 57}};
constexpr Placement spi_table[FSL_IMX6UL_NUM_ECSPIS] = {
    {0x02008000, 31}, {0x0200c000, 32}, {0x02010000, 33}, {0x02014000, 34}};
// The fourth controller breaks the pattern of the first three: it sits at 0x021f8000 and uses
// input 35, not 39, so a base and a stride could not replace the table.
constexpr Placement i2c_table[FSL_IMX6UL_NUM_I2CS] = {
    {0x021a0000, 36}, {0x021a4000, 37}, {0x021a8000, 38}, {0x021f8000, 35}};
constexpr Placement uart_table[FSL_IMX6UL_NUM_UARTS] = {
    {0x02020000, 26}, {0x021e8000, 27}, {0x021ec000, 28}, {0x021f0000, 29},
    {0x021f4000, 30}, {0x021fc000, 17}, {0x02018000, 39}, {0x02024000, 40},
};
constexpr hwaddr eth_addr[FSL_IMX6UL_NUM_ETHS] = {0x02188000, 0x020b4000};
// The column is the number of the MAC's output: eth[1] has output 0 on input 120 and output 1 on
// input 121.
constexpr int eth_irq[FSL_IMX6UL_NUM_ETHS][2] = {{118, 119}, {120, 121}};
constexpr hwaddr usbphy_addr[FSL_IMX6UL_NUM_USB_PHYS] = {0x020c9000, 0x020ca000};
constexpr Placement usb_table[FSL_IMX6UL_NUM_USBS] = {{0x02184000, 43}, {0x02184200, 42}};
constexpr Placement usdhc_table[FSL_IMX6UL_NUM_USDHCS] = {{0x02190000, 22}, {0x02194000, 23}};
constexpr Placement wdt_table[FSL_IMX6UL_NUM_WDTS] = {{0x020bc000, 80}, {0x020c0000, 81}, {0x021e4000, 11}};
constexpr hwaddr adc_addr[FSL_IMX6UL_NUM_ADCS] = {0x02198000, 0x0219c000};
constexpr hwaddr gpio_base = 0x0209c000;
// Bank i starts at gpio_base + i * gpio_stride, which puts the fifth bank (i = 4) at 0x020ac000.
constexpr hwaddr gpio_stride = 0x4000;
constexpr int gpio_low_irq = 66;  // bank k: 66 + 2k (pins 0-15) and 67 + 2k (pins 16-31)

constexpr hwaddr FSL_IMX6UL_CCM_ADDR = 0x020c4000;
constexpr hwaddr FSL_IMX6UL_SRC_ADDR = 0x020d8000;
constexpr hwaddr FSL_IMX6UL_GPC_ADDR = 0x020dc000;
constexpr hwaddr FSL_IMX6UL_SNVS_ADDR = 0x020cc000;
constexpr hwaddr FSL_IMX6UL_GPR_ADDR = 0x020e4000;
constexpr hwaddr FSL_IMX6UL_IOMUXC_ADDR = 0x020e0000;
constexpr hwaddr FSL_IMX6UL_ROM_ADDR = 0x00000000;
constexpr uint64_t FSL_IMX6UL_ROM_SIZE = 0x18000;
constexpr hwaddr FSL_IMX6UL_CAAM_ADDR = 0x00100000;
constexpr uint64_t FSL_IMX6UL_CAAM_SIZE = 0x8000;
constexpr hwaddr FSL_IMX6UL_OCRAM_ADDR = 0x00900000;
constexpr uint64_t FSL_IMX6UL_OCRAM_SIZE = 0x20000;
constexpr hwaddr FSL_IMX6UL_OCRAM_ALIAS_ADDR = 0x00920000;
constexpr uint64_t FSL_IMX6UL_OCRAM_ALIAS_SIZE = 0x60000;

// Runs when the object is created, before a board can set its properties, so nothing here may
// depend on fec1_phy_num or fec2_phy_num. No child is realized, mapped or wired yet.
void fsl_imx6ul_init(FslImx6ul* s) {
    s->cpu = object_new_child<ARMCPU>(s, "cpu0", ARM_CPU_TYPE_NAME("cortex-a7"));
    s->a7mpcore = object_new_child<SysBusDevice>(s, "a7mpcore", "a15mpcore_priv");
    s->ccm = object_new_child<SysBusDevice>(s, "ccm", "imx6ul.ccm");
    s->src = object_new_child<SysBusDevice>(s, "src", "imx6.src");
    s->gpcv2 = object_new_child<SysBusDevice>(s, "gpcv2", "imx-gpcv2");
    s->snvs = object_new_child<SysBusDevice>(s, "snvs", "imx7.snvs");
    s->gpr = object_new_child<SysBusDevice>(s, "gpr", "imx7.gpr");
    for (int i = 0; i < FSL_IMX6UL_NUM_GPIOS; i++) {
        s->gpio[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("gpio%d", i), "imx.gpio");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_GPTS; i++) {
        s->gpt[size_t(i)] = object_new_child<IMXGPT>(s, string_printf("gpt%d", i), TYPE_IMX7_GPT);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_EPITS; i++) {
        // The child names of the EPITs, the SPI and the I2C controllers count from 1 although
        // their arrays count from 0, so epit[0] is "epit1". The other arrays use the same number
        // for both.
        s->epit[size_t(i)] = object_new_child<ImxEpit>(s, string_printf("epit%d", i + 1), TYPE_IMX_EPIT);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_ECSPIS; i++) {
        s->spi[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("spi%d", i + 1), "imx.spi");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_I2CS; i++) {
        s->i2c[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("i2c%d", i + 1), "imx.i2c");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_UARTS; i++) {
        s->uart[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("uart%d", i), "imx.serial");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_ETHS; i++) {
        s->eth[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("eth%d", i), "imx.enet");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USB_PHYS; i++) {
        s->usbphy[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usbphy%d", i), "imx.usbphy");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USBS; i++) {
        s->usb[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usb%d", i), "usb-chipidea");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USDHCS; i++) {
        s->usdhc[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usdhc%d", i), "imx-usdhc");
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_WDTS; i++) {
        s->wdt[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("wdt%d", i), "imx2.wdt");
    }
}

// Looks the wire up on the MPCore, which therefore has to be realized first, with irq below
// FSL_IMX6UL_MAX_IRQ.
IRQ* fsl_imx6ul_irq(FslImx6ul* s, int irq) { return zdev_get_gpio_in(s->a7mpcore, irq); }

// Realizes a part, maps its first region and connects its first interrupt; every failure here is a bug.
void fsl_imx6ul_place(FslImx6ul* s, SysBusDevice* dev, hwaddr addr, int irq) {
    // Whatever the caller wants to configure, such as "chardev" or "phy-num", must be set by now.
    sysbus_realize(dev, &error_abort);
    sysbus_mmio_map(dev, 0, addr);
    // Callers pass -1 for a part that gets no wire here, such as the CCM. Input 0 is a valid
    // number, hence the test against zero and not for it.
    if (irq >= 0) {
        sysbus_connect_irq(dev, 0, fsl_imx6ul_irq(s, irq));
    }
}

// The CPU count is checked before a part is touched, so a refused configuration leaves nothing
// realized or mapped. The later calls report to error_abort, which ends the program, and do not
// use errp.
void fsl_imx6ul_realize(FslImx6ul* s, Error** errp) {
    const Machine* ms = current_machine;
    // Without a current machine the count is taken as 1, which passes the check.
    const unsigned requested = ms ? ms->smp.cpus : 1;
    if (requested > FSL_IMX6UL_NUM_CPUS) {
        error_set_msg(errp, "%s: Only a single CPU is supported (%d requested)", TYPE_FSL_IMX6UL, int(requested));
        return;
    }
    Device* cpu = static_cast<Device*>(static_cast<Object*>(s->cpu));
    zdev_realize(cpu, nullptr, &error_abort);

    zdev_prop_set_uint32(s->a7mpcore, "num-cpu", 1);
    // The GIC keeps IDs 0 to 31 for interrupts private to a core, so the total is 128 + 32 = 160
    // and shared input n has ID n + 32; input 26 of the first UART is ID 58.
    zdev_prop_set_uint32(s->a7mpcore, "num-irq", FSL_IMX6UL_MAX_IRQ + 32);
    sysbus_realize(s->a7mpcore, &error_abort);
    sysbus_mmio_map(s->a7mpcore, 0, FSL_IMX6UL_A7MPCORE_ADDR);
    // With a single core, each kind of interrupt has just one output, in the order IRQ, FIQ, VIRQ,
    // VFIQ.
    sysbus_connect_irq(s->a7mpcore, 0, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
    sysbus_connect_irq(s->a7mpcore, 1, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
    sysbus_connect_irq(s->a7mpcore, 2, zdev_get_gpio_in(cpu, ARM_CPU_VIRQ));
    sysbus_connect_irq(s->a7mpcore, 3, zdev_get_gpio_in(cpu, ARM_CPU_VFIQ));

    // This range runs to 0x021fffff and so also contains parts placed below, such as the UART at
    // 0x021e8000. Those parts depend on taking precedence over the placeholder where the two
    // overlap.
    create_unimplemented_device("a7mpcore-dap", 0x02100000, 0x100000);

    // static_cast makes no check at run time, so the type created for "ccm" has to remain one that
    // derives from IMXCCMState.
    IMXCCMState* ccm = static_cast<IMXCCMState*>(static_cast<Object*>(s->ccm));
    for (int i = 0; i < FSL_IMX6UL_NUM_GPTS; i++) {
        // Set before the timer is placed, since placing realizes it. Only the pointer is handed
        // over at this point; the CCM itself is realized further down.
        s->gpt[size_t(i)]->ccm = ccm;
        fsl_imx6ul_place(s, s->gpt[size_t(i)], gpt_table[i].addr, gpt_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_EPITS; i++) {
        s->epit[size_t(i)]->ccm = ccm;
        fsl_imx6ul_place(s, s->epit[size_t(i)], epit_table[i].addr, epit_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_GPIOS; i++) {
        SysBusDevice* gpio = s->gpio[size_t(i)];
        fsl_imx6ul_place(s, gpio, gpio_base + gpio_stride * hwaddr(i), gpio_low_irq + 2 * i);
        // fsl_imx6ul_place() connects output 0 alone, so the wire for the upper 16 pins is added
        // here. The last bank (i = 4) ends up on inputs 74 and 75.
        sysbus_connect_irq(gpio, 1, fsl_imx6ul_irq(s, gpio_low_irq + 2 * i + 1));
    }
    // Covers 0x020e0000 to 0x020e3fff and stops right below the GPR block.
    create_unimplemented_device(string_printf("iomuxc%d", 0).c_str(), FSL_IMX6UL_IOMUXC_ADDR, 0x4000);
    fsl_imx6ul_place(s, s->ccm, FSL_IMX6UL_CCM_ADDR, -1);
    fsl_imx6ul_place(s, s->src, FSL_IMX6UL_SRC_ADDR, -1);
    fsl_imx6ul_place(s, s->gpcv2, FSL_IMX6UL_GPC_ADDR, -1);
    for (int i = 0; i < FSL_IMX6UL_NUM_ECSPIS; i++) {
        fsl_imx6ul_place(s, s->spi[size_t(i)], spi_table[i].addr, spi_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_I2CS; i++) {
        fsl_imx6ul_place(s, s->i2c[size_t(i)], i2c_table[i].addr, i2c_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_UARTS; i++) {
        // Row order in uart_table decides which host serial port a UART gets: uart[i] takes port
        // i.
        zdev_prop_set_chr(s->uart[size_t(i)], "chardev", serial_hd(i));
        fsl_imx6ul_place(s, s->uart[size_t(i)], uart_table[i].addr, uart_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_ETHS; i++) {
        SysBusDevice* eth = s->eth[size_t(i)];
        // The PHY numbers are read here, once, so a board has to set them before it realizes the
        // SoC.
        zdev_prop_set_uint32(eth, "phy-num", i == 0 ? s->fec1_phy_num : s->fec2_phy_num);
        zdev_prop_set_uint32(eth, "tx-ring-num", 2);
        zdev_set_nic_properties(eth, &nic_descriptions()[size_t(i)]);
        fsl_imx6ul_place(s, eth, eth_addr[i], eth_irq[i][0]);
        sysbus_connect_irq(eth, 1, fsl_imx6ul_irq(s, eth_irq[i][1]));
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USB_PHYS; i++) {
        fsl_imx6ul_place(s, s->usbphy[size_t(i)], usbphy_addr[i], -1);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USBS; i++) {
        fsl_imx6ul_place(s, s->usb[size_t(i)], usb_table[i].addr, usb_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_USDHCS; i++) {
        zdev_prop_set_uint8(s->usdhc[size_t(i)], "vendor", 1);
        fsl_imx6ul_place(s, s->usdhc[size_t(i)], usdhc_table[i].addr, usdhc_table[i].irq);
    }
    fsl_imx6ul_place(s, s->snvs, FSL_IMX6UL_SNVS_ADDR, -1);
    for (int i = 0; i < FSL_IMX6UL_NUM_WDTS; i++) {
        zdev_prop_set_bit(s->wdt[size_t(i)], "pretimeout-support", true);
        fsl_imx6ul_place(s, s->wdt[size_t(i)], wdt_table[i].addr, wdt_table[i].irq);
    }
    fsl_imx6ul_place(s, s->gpr, FSL_IMX6UL_GPR_ADDR, -1);

    struct Placeholder {
        const char* name;
        hwaddr addr;
        uint64_t size;
    };
    // A row only reserves an address range: the SoC keeps no pointer to it and wires no interrupt.
    // To model one of these blocks, take its row out and add the part to both phases.
    static constexpr Placeholder placeholders[] = {
        {"sdma", 0x020ec000, 0x4000}, {"sai1", 0x02028000, 0x4000}, {"sai2", 0x0202c000, 0x4000},
        {"sai3", 0x02030000, 0x4000}, {"pwm1", 0x02080000, 0x4000}, {"pwm2", 0x02084000, 0x4000},
        {"pwm3", 0x02088000, 0x4000}, {"pwm4", 0x0208c000, 0x4000}, {"asrc", 0x02034000, 0x4000},
        {"can1", 0x02090000, 0x4000}, {"can2", 0x02094000, 0x4000}, {"aphb_dma", 0x01804000, 0x8000},
    };
    for (const Placeholder& p : placeholders) {
        create_unimplemented_device(p.name, p.addr, p.size);
    }
    for (int i = 0; i < FSL_IMX6UL_NUM_ADCS; i++) {
        create_unimplemented_device(string_printf("adc%d", i).c_str(), adc_addr[i], 0x4000);
    }
    create_unimplemented_device("lcdif", 0x021c8000, 0x4000);

    MemoryRegion* sysmem = get_system_memory_root();
    // The regions are members of the SoC object but hang in the system memory map, so the object
    // has to stay where it is for as long as they are attached.
    memory_region_init_rom_migratable(&s->rom, s, "imx6ul.rom", FSL_IMX6UL_ROM_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, FSL_IMX6UL_ROM_ADDR, &s->rom);
    memory_region_init_rom_migratable(&s->caam, s, "imx6ul.caam", FSL_IMX6UL_CAAM_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, FSL_IMX6UL_CAAM_ADDR, &s->caam);
    memory_region_init_ram_migratable(&s->ocram, nullptr, "imx6ul.ocram", FSL_IMX6UL_OCRAM_SIZE, &error_abort);
    memory_region_attach_subregion(sysmem, FSL_IMX6UL_OCRAM_ADDR, &s->ocram);
    // A second view of the same memory, not more of it: the alias begins at offset 0 of ocram, so
    // 0x00920010 reaches the byte at 0x00900010. Its window starts where ocram ends, 0x00900000 +
    // 0x20000, and ocram has to be initialized before it.
    memory_region_init_as_alias(&s->ocram_alias, s, "imx6ul.ocram_alias", &s->ocram, 0, FSL_IMX6UL_OCRAM_ALIAS_SIZE);
    memory_region_attach_subregion(sysmem, FSL_IMX6UL_OCRAM_ALIAS_ADDR, &s->ocram_alias);
}

// The defaults repeat the initial values in the struct; keep the two in step when one changes.
constexpr Property fsl_imx6ul_properties[] = {
    PROPERTY(FslImx6ul, fec1_phy_num, "fec1-phy-num", 0),
    PROPERTY(FslImx6ul, fec2_phy_num, "fec2-phy-num", 1),
};

void fsl_imx6ul_class_init(DeviceClass* dc) {
    device_class_set_props(dc, fsl_imx6ul_properties);
    dc->realize = hook<fsl_imx6ul_realize>;
    dc->desc = "i.MX6UL SOC";
    // Only a board, which supplies the RAM, makes the SoC.
    dc->user_creatable = false;
}

// Ties the two phases to the type name by which a board creates the SoC: instance_init runs on
// creation, and the realize hook set by the class runs when the board asks for it.
const TypeRegistration<FslImx6ul> fsl_imx6ul_type{{
    .name = TYPE_FSL_IMX6UL,
    .parent = TYPE_DEVICE,
    .instance_init = hook<fsl_imx6ul_init>,
    .class_init = hook<fsl_imx6ul_class_init>,
}};

}  // namespace
}  // namespace zova
