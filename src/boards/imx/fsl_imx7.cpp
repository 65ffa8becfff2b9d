// fsl-imx7: the i.MX7 Dual SoC as one container device, which creates its parts, maps them at their fixed
// addresses, wires their interrupts to the MPCore's shared inputs and covers the rest with placeholders.

#include "boards/imx/fsl_imx7.h"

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

// The SoC is assembled for one or two cores in two phases. fsl_imx7_init() settles num_cpus and
// creates the children; fsl_imx7_realize() configures, realizes, maps and wires them. num_cpus
// links the phases: it says how many cpu slots are filled and how the MPCore's outputs are
// numbered. The cores are realized first, then the MPCore, then the parts whose interrupts end
// there, by way of fsl_imx7_place(). Blocks without a model get address ranges through
// fsl_imx7_placeholders() or a direct call.
constexpr hwaddr FSL_IMX7_A7MPCORE_ADDR = 0x31000000;
// Shared inputs 0 to 127 exist; the seventh UART uses the highest one in the tables, 126.
constexpr int FSL_IMX7_MAX_IRQ = 128;

// Address and shared input of a part with one wire. Rows are matched to the device arrays by
// index, and a row missing from a table would silently become address 0 and input 0, as C++ fills
// the rest of an array with zeros.
struct Placement {
    hwaddr addr;
    int irq;
};

constexpr Placement wdt_table[FSL_IMX7_NUM_WDTS] = {
    {0x30280000, 78}, {0x30290000, 79}, {0x302a0000, 10}, {0x302b0000, 109}};
constexpr hwaddr gpt_addr[FSL_IMX7_NUM_GPTS] = {0x302d0000, 0x302e0000, 0x302f0000, 0x30300000};
constexpr hwaddr iomuxc_addr[FSL_IMX7_NUM_IOMUXCS] = {0x30330000, 0x302c0000};
// The fourth controller lies apart from the others, at 0x30630000, though its input, 34, follows
// on from theirs.
constexpr Placement spi_table[FSL_IMX7_NUM_ECSPIS] = {
    {0x30820000, 31}, {0x30830000, 32}, {0x30840000, 33}, {0x30630000, 34}};
constexpr Placement i2c_table[FSL_IMX7_NUM_I2CS] = {
    {0x30a20000, 35}, {0x30a30000, 36}, {0x30a40000, 37}, {0x30a50000, 38}};
// Do not sort these rows by address. uart[1] is at 0x30890000 and uart[2] below it at 0x30880000,
// and the row index also picks the host serial port.
constexpr Placement uart_table[FSL_IMX7_NUM_UARTS] = {
    {0x30860000, 26}, {0x30890000, 27}, {0x30880000, 28},  {0x30a60000, 29},
    {0x30a70000, 30}, {0x30a80000, 16}, {0x30a90000, 126},
};
constexpr hwaddr eth_addr[FSL_IMX7_NUM_ETHS] = {0x30be0000, 0x30bf0000};
// Outputs 0 and 1 of each MAC; the two inputs of a pair are not neighbours, for example 118 and
// 121 for eth[0].
constexpr int eth_irq[FSL_IMX7_NUM_ETHS][2] = {{118, 121}, {100, 103}};
constexpr Placement usdhc_table[FSL_IMX7_NUM_USDHCS] = {{0x30b40000, 22}, {0x30b50000, 23}, {0x30b60000, 24}};
constexpr Placement usb_table[FSL_IMX7_NUM_USBS] = {{0x30b10000, 43}, {0x30b20000, 42}, {0x30b30000, 40}};
constexpr hwaddr adc_addr[FSL_IMX7_NUM_ADCS] = {0x30610000, 0x30620000};
constexpr hwaddr gpio_base = 0x30200000;
// Seven banks at this distance end with the one at 0x30260000 (i = 6), below the first watchdog at
// 0x30280000.
constexpr hwaddr gpio_stride = 0x10000;
constexpr hwaddr FSL_IMX7_CCM_ADDR = 0x30380000;
constexpr hwaddr FSL_IMX7_ANALOG_ADDR = 0x30360000;
constexpr hwaddr FSL_IMX7_SNVS_ADDR = 0x30370000;
constexpr hwaddr FSL_IMX7_GPC_ADDR = 0x303a0000;
constexpr hwaddr FSL_IMX7_GPR_ADDR = 0x30340000;
constexpr hwaddr FSL_IMX7_PCIE_REG_ADDR = 0x33800000;
// The index is the output number of the PCIe host, so the inputs run downwards: output 0 goes to
// 125 and output 3 to 122.
constexpr int pcie_irq[4] = {125, 124, 123, 122};  // INTA to INTD
constexpr uint64_t FSL_IMX7_USBMISC_SIZE = 0x200;
// Counted from the base of a USB controller: for the first one the block covers 0x30b10200 to
// 0x30b103ff.
constexpr hwaddr FSL_IMX7_USBMISC_OFFSET = 0x200;

// An address range without a model behind it; size is in bytes.
struct Placeholder {
    const char* name;
    hwaddr addr;
    uint64_t size;
};

void fsl_imx7_init(FslImx7* s) {
    const Machine* ms = current_machine;
    // Capped because the cpu array has two slots and this phase has no way to report an error.
    // With 4 CPUs requested, two cores are created here and fsl_imx7_realize() then refuses the
    // configuration. Without a current machine there is one core.
    s->num_cpus = ms ? int(std::min<unsigned>(ms->smp.cpus, FSL_IMX7_NUM_CPUS)) : 1;
    for (int i = 0; i < s->num_cpus; i++) {
        // Slots from num_cpus up stay null, so loops over the cores have to stop at num_cpus and
        // not at FSL_IMX7_NUM_CPUS.
        s->cpu[size_t(i)] = object_new_child<ARMCPU>(s, string_printf("cpu%d", i), ARM_CPU_TYPE_NAME("cortex-a7"));
    }
    s->a7mpcore = object_new_child<SysBusDevice>(s, "a7mpcore", "a15mpcore_priv");
    for (int i = 0; i < FSL_IMX7_NUM_GPIOS; i++) {
        s->gpio[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("gpio%d", i), "imx.gpio");
    }
    for (int i = 0; i < FSL_IMX7_NUM_GPTS; i++) {
        s->gpt[size_t(i)] = object_new_child<IMXGPT>(s, string_printf("gpt%d", i), TYPE_IMX7_GPT);
    }
    s->ccm = object_new_child<SysBusDevice>(s, "ccm", "imx7.ccm");
    s->analog = object_new_child<SysBusDevice>(s, "analog", "imx7.analog");
    s->gpcv2 = object_new_child<SysBusDevice>(s, "gpcv2", "imx-gpcv2");
    for (int i = 0; i < FSL_IMX7_NUM_ECSPIS; i++) {
        // SPI and I2C children are named from 1, so spi[0] is "spi1"; the other arrays name their
        // children from 0.
        s->spi[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("spi%d", i + 1), "imx.spi");
    }
    for (int i = 0; i < FSL_IMX7_NUM_I2CS; i++) {
        s->i2c[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("i2c%d", i + 1), "imx.i2c");
    }
    for (int i = 0; i < FSL_IMX7_NUM_UARTS; i++) {
        s->uart[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("uart%d", i), "imx.serial");
    }
    for (int i = 0; i < FSL_IMX7_NUM_ETHS; i++) {
        s->eth[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("eth%d", i), "imx.enet");
    }
    for (int i = 0; i < FSL_IMX7_NUM_USDHCS; i++) {
        s->usdhc[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usdhc%d", i), "imx-usdhc");
    }
    s->snvs = object_new_child<SysBusDevice>(s, "snvs", "imx7.snvs");
    for (int i = 0; i < FSL_IMX7_NUM_WDTS; i++) {
        s->wdt[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("wdt%d", i), "imx2.wdt");
    }
    s->gpr = object_new_child<SysBusDevice>(s, "gpr", "imx7.gpr");
    s->pcie = object_new_child<SysBusDevice>(s, "pcie", "designware-pcie-host");
    for (int i = 0; i < FSL_IMX7_NUM_USBS; i++) {
        s->usb[size_t(i)] = object_new_child<SysBusDevice>(s, string_printf("usb%d", i), "usb-chipidea");
    }
}

// Valid once the MPCore is realized, for irq from 0 to FSL_IMX7_MAX_IRQ - 1.
IRQ* fsl_imx7_irq(FslImx7* s, int irq) { return zdev_get_gpio_in(s->a7mpcore, irq); }

// Realizes a part, maps its first region and connects its first interrupt; every failure here is a bug.
void fsl_imx7_place(FslImx7* s, SysBusDevice* dev, hwaddr addr, int irq) {
    // From here on the part counts as configured, so callers set its properties first.
    sysbus_realize(dev, &error_abort);
    sysbus_mmio_map(dev, 0, addr);
    // A negative irq leaves output 0 unconnected. The PCIe host uses this because its wires are
    // connected separately.
    if (irq >= 0) {
        sysbus_connect_irq(dev, 0, fsl_imx7_irq(s, irq));
    }
}

// Takes a braced list so that ranges can be declared next to the parts they belong with. The
// list's array is a temporary that is gone after the call, so the list itself must not be kept.
void fsl_imx7_placeholders(std::initializer_list<Placeholder> list) {
    for (const Placeholder& p : list) {
        create_unimplemented_device(p.name, p.addr, p.size);
    }
}

// Compares the uncapped request with the limit, since num_cpus was already cut to 2 and could not
// show the excess. The check comes before the first realize, so a refusal leaves nothing mapped.
void fsl_imx7_realize(FslImx7* s, Error** errp) {
    const Machine* ms = current_machine;
    const unsigned requested = ms ? ms->smp.cpus : 1;
    if (requested > FSL_IMX7_NUM_CPUS) {
        error_set_msg(errp, "%s: Only %d CPUs are supported (%d requested)", TYPE_FSL_IMX7, FSL_IMX7_NUM_CPUS,
                      int(requested));
        return;
    }
    const int n = s->num_cpus;
    for (int i = 0; i < n; i++) {
        Object* cpu = s->cpu[size_t(i)];
        // CBAR is the register in which a core finds the base of the MPCore's private peripherals,
        // so the value has to match the address the MPCore is mapped at below. It is set only when
        // there are two cores.
        if (n > 1) {
            object_property_set_int(cpu, "reset-cbar", int64_t(FSL_IMX7_A7MPCORE_ADDR), &error_abort);
        }
        // Core 0 is left out, so there is a core running after reset to start the other.
        if (i) {
            // The secondary waits for the first core to start it through the firmware interface.
            object_property_set_bool(cpu, "start-powered-off", true, &error_abort);
        }
        zdev_realize(static_cast<Device*>(cpu), nullptr, &error_abort);
    }

    zdev_prop_set_uint32(s->a7mpcore, "num-cpu", uint32_t(n));
    // Shared inputs plus the 32 private IDs of the GIC: 160 in all, with input 126 seen by
    // software as ID 158.
    zdev_prop_set_uint32(s->a7mpcore, "num-irq", FSL_IMX7_MAX_IRQ + 32);
    sysbus_realize(s->a7mpcore, &error_abort);
    sysbus_mmio_map(s->a7mpcore, 0, FSL_IMX7_A7MPCORE_ADDR);
    // The outputs are grouped by kind and then by core, so the stride is the number of cores
    // present, not the maximum. For n = 2, core 1 gets outputs 1 (IRQ), 3 (FIQ), 5 (VIRQ) and 7
    // (VFIQ); for n = 1, core 0 gets 0 to 3.
    for (int i = 0; i < n; i++) {
        Device* cpu = static_cast<Device*>(static_cast<Object*>(s->cpu[size_t(i)]));
        sysbus_connect_irq(s->a7mpcore, i, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        sysbus_connect_irq(s->a7mpcore, i + n, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
        sysbus_connect_irq(s->a7mpcore, i + 2 * n, zdev_get_gpio_in(cpu, ARM_CPU_VIRQ));
        sysbus_connect_irq(s->a7mpcore, i + 3 * n, zdev_get_gpio_in(cpu, ARM_CPU_VFIQ));
    }

    fsl_imx7_placeholders({{"a7mpcore-dap", 0x30000000, 0x100000}});

    // An unchecked downcast: it holds only while the type created for "ccm" derives from
    // IMXCCMState.
    IMXCCMState* ccm = static_cast<IMXCCMState*>(static_cast<Object*>(s->ccm));
    for (int i = 0; i < FSL_IMX7_NUM_GPTS; i++) {
        // The timer needs its clock source pointer before fsl_imx7_place() realizes it; the CCM is
        // realized after the timers.
        s->gpt[size_t(i)]->ccm = ccm;
        fsl_imx7_place(s, s->gpt[size_t(i)], gpt_addr[i], -1);
    }
    for (int i = 0; i < FSL_IMX7_NUM_GPIOS; i++) {
        fsl_imx7_place(s, s->gpio[size_t(i)], gpio_base + gpio_stride * hwaddr(i), -1);
    }
    for (int i = 0; i < FSL_IMX7_NUM_IOMUXCS; i++) {
        create_unimplemented_device(string_printf("iomuxc%d", i).c_str(), iomuxc_addr[i], 0x1000);
    }
    fsl_imx7_place(s, s->ccm, FSL_IMX7_CCM_ADDR, -1);
    fsl_imx7_place(s, s->analog, FSL_IMX7_ANALOG_ADDR, -1);
    fsl_imx7_place(s, s->gpcv2, FSL_IMX7_GPC_ADDR, -1);

    for (int i = 0; i < FSL_IMX7_NUM_ECSPIS; i++) {
        fsl_imx7_place(s, s->spi[size_t(i)], spi_table[i].addr, spi_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX7_NUM_I2CS; i++) {
        fsl_imx7_place(s, s->i2c[size_t(i)], i2c_table[i].addr, i2c_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX7_NUM_UARTS; i++) {
        zdev_prop_set_chr(s->uart[size_t(i)], "chardev", serial_hd(i));
        fsl_imx7_place(s, s->uart[size_t(i)], uart_table[i].addr, uart_table[i].irq);
    }
    for (int i = 0; i < FSL_IMX7_NUM_ETHS; i++) {
        SysBusDevice* eth = s->eth[size_t(i)];
        // Reads the SoC's own properties, so a change made after the SoC is realized has no effect
        // on the MACs.
        zdev_prop_set_uint32(eth, "phy-num", i == 0 ? s->fec1_phy_num : s->fec2_phy_num);
        zdev_prop_set_uint32(eth, "tx-ring-num", 3);
        // MAC i takes entry i of the host's NIC configuration.
        zdev_set_nic_properties(eth, &nic_descriptions()[size_t(i)]);
        fsl_imx7_place(s, eth, eth_addr[i], eth_irq[i][0]);
        // Second wire of the MAC, as fsl_imx7_place() connects only the first: eth[1] has its
        // output 1 on input 103.
        sysbus_connect_irq(eth, 1, fsl_imx7_irq(s, eth_irq[i][1]));
    }
    for (int i = 0; i < FSL_IMX7_NUM_USDHCS; i++) {
        zdev_prop_set_uint8(s->usdhc[size_t(i)], "vendor", 1);
        fsl_imx7_place(s, s->usdhc[size_t(i)], usdhc_table[i].addr, usdhc_table[i].irq);
    }
    fsl_imx7_place(s, s->snvs, FSL_IMX7_SNVS_ADDR, -1);
    fsl_imx7_placeholders({{"src", 0x30390000, 0x1000}});
    for (int i = 0; i < FSL_IMX7_NUM_WDTS; i++) {
        zdev_prop_set_bit(s->wdt[size_t(i)], "pretimeout-support", true);
        fsl_imx7_place(s, s->wdt[size_t(i)], wdt_table[i].addr, wdt_table[i].irq);
    }
    // Here the CAAM is only a reserved range, 0x30900000 to 0x3093ffff, with no memory region of
    // its own in FslImx7.
    fsl_imx7_placeholders({
        {"sdma", 0x30bd0000, 0x1000},
        {"caam", 0x30900000, 0x40000},
        {"pwm1", 0x30660000, 0x10000},
        {"pwm2", 0x30670000, 0x10000},
        {"pwm3", 0x30680000, 0x10000},
        {"pwm4", 0x30690000, 0x10000},
        {"can1", 0x30a00000, 0x10000},
        {"can2", 0x30a10000, 0x10000},
        {"sai1", 0x308a0000, 0x10000},
        {"sai2", 0x308b0000, 0x10000},
        {"sai3", 0x308c0000, 0x10000},
        {"ocotp", 0x30350000, 0x10000},
    });
    fsl_imx7_place(s, s->gpr, FSL_IMX7_GPR_ADDR, -1);

    fsl_imx7_place(s, s->pcie, FSL_IMX7_PCIE_REG_ADDR, -1);
    // Connects all four legacy interrupt lines, output 0 included, which is why the host was
    // placed with -1.
    for (int i = 0; i < 4; i++) {
        sysbus_connect_irq(s->pcie, i, fsl_imx7_irq(s, pcie_irq[i]));
    }

    for (int i = 0; i < FSL_IMX7_NUM_USBS; i++) {
        fsl_imx7_place(s, s->usb[size_t(i)], usb_table[i].addr, usb_table[i].irq);
        // Follows its controller's address from usb_table, so moving a controller moves this block
        // with it.
        create_unimplemented_device(string_printf("usbmisc%d", i).c_str(), usb_table[i].addr + FSL_IMX7_USBMISC_OFFSET,
                                    FSL_IMX7_USBMISC_SIZE);
    }
    for (int i = 0; i < FSL_IMX7_NUM_ADCS; i++) {
        create_unimplemented_device(string_printf("adc%d", i).c_str(), adc_addr[i], 0x1000);
    }
    fsl_imx7_placeholders({
        {"lcdif", 0x30730000, 0x1000},
        {"dma-apbh", 0x33000000, 0x2000},
        {"pcie-phy", 0x306d0000, 0x10000},
    });
}

// These defaults match the initial values in FslImx7, and both places need the same change.
constexpr Property fsl_imx7_properties[] = {
    PROPERTY(FslImx7, fec1_phy_num, "fec1-phy-num", 0),
    PROPERTY(FslImx7, fec2_phy_num, "fec2-phy-num", 1),
};

void fsl_imx7_class_init(DeviceClass* dc) {
    device_class_set_props(dc, fsl_imx7_properties);
    dc->realize = hook<fsl_imx7_realize>;
    dc->desc = "i.MX7 SOC";
    // Only a board, which supplies the RAM and the CPU count, makes the SoC.
    dc->user_creatable = false;
}

// Creation by type name runs fsl_imx7_init(), which already reads the CPU count, so the machine's
// count has to be settled before a board creates the SoC, not just before it realizes it.
const TypeRegistration<FslImx7> fsl_imx7_type{{
    .name = TYPE_FSL_IMX7,
    .parent = TYPE_DEVICE,
    .instance_init = hook<fsl_imx7_init>,
    .class_init = hook<fsl_imx7_class_init>,
}};

}  // namespace
}  // namespace zova
