// The Versal SoC: the application and real-time clusters, each with its own view, both seeing the PS switch, and
// the PS devices at their fixed addresses and interrupts. SPIs 111 to 118 are left for the board.

#include "boards/xilinx/xlnx_versal.h"
#include "boards/arm/arch_timer_irqs.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/misc/unimp.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Builds the SoC from device models and wires them into separate address containers, one for each
// cluster plus a PS switch that both reach. Instance init makes the containers, the board then
// sets the DDR link, and realize does the rest in one pass. The Cortex-A cores come first, then
// the GIC that connects to them, then the peripherals, which take their interrupt lines from the
// table filled by the GIC step. The GIC is attached to the application view alone, while
// peripherals, DDR and OCM go on the switch. A failing step ends the process instead of returning
// an error.
constexpr hwaddr GIC_DIST = 0xf9000000;
constexpr hwaddr GIC_REDIST = 0xf9080000;

constexpr hwaddr UART_ADDR[] = {0xff000000, 0xff010000};
// Interrupt constants are SPI numbers that index the pic table, not GIC interrupt ids: SPI 18 of
// the first UART is id 50, because SPIs start at id 32. The board's device tree repeats the UART
// addresses and interrupts as literals, so both places have to change together.
constexpr int UART_IRQ[] = {18, 19};
// The USB block has two separate ranges. The model numbers them the other way round from these
// constants: its region 0 is the xHCI range and its region 1 these registers.
constexpr hwaddr USB2_REGS = 0xff9d0000;
constexpr hwaddr USB2_XHCI = 0xfe200000;
constexpr int USB0_IRQ = 22;
constexpr hwaddr GEM_ADDR[] = {0xff0c0000, 0xff0d0000};
constexpr int GEM_IRQ[] = {56, 58};
constexpr hwaddr ADMA_ADDR0 = 0xffa80000;
constexpr int ADMA_IRQ0 = 60;
constexpr hwaddr SD_ADDR[] = {0xf1040000, 0xf1050000};
constexpr int SD_IRQ[] = {126, 128};
constexpr int PMC_APB_IRQ = 121;
constexpr hwaddr RTC_ADDR = 0xf12a0000;
constexpr int XRAM_IRQ = 79;
constexpr hwaddr XRAMC_ADDR0 = 0xff8e0000;
constexpr hwaddr XRAM_ADDR0 = 0xfe800000;
constexpr hwaddr BBRAM_ADDR = 0xf11f0000;
constexpr hwaddr EFUSE_CTRL_ADDR = 0xf1240000;
constexpr hwaddr EFUSE_CACHE_ADDR = 0xf1250000;
constexpr int EFUSE_IRQ = 139;
constexpr hwaddr PMC_IOU_SLCR_ADDR = 0xf1060000;
constexpr hwaddr OSPI_ADDR = 0xf1010000;
constexpr hwaddr OSPI_DMA_SRC_ADDR = 0xf1011000;
constexpr hwaddr OSPI_DMA_DST_ADDR = 0xf1011800;
// The linear flash window covers 512 MiB, from 0xc0000000 through 0xdfffffff. It is a container of
// fixed size, so the controller's region shows only as far as the window reaches.
constexpr hwaddr OSPI_LINEAR_ADDR = 0xc0000000;
constexpr uint64_t OSPI_LINEAR_SIZE = 0x20000000;
constexpr int OSPI_IRQ = 124;
constexpr hwaddr CRL_ADDR = 0xff5e0000;
constexpr int CRL_IRQ = 10;
// 256 KiB that end exactly at the 4 GiB boundary: 0xfffc0000 + 0x40000 = 0x100000000.
constexpr hwaddr OCM_ADDR = 0xfffc0000;
constexpr uint64_t OCM_SIZE = 0x40000;

// An address range without a device model; base is its place on the PS switch and size its length
// in bytes.
struct Placeholder {
    const char* name;
    hwaddr base;
    uint64_t size;
};

// These ranges have to stay clear of the modelled devices, because both are attached through
// map_ps with no priority to settle an overlap.
constexpr Placeholder placeholders[] = {
    {"psm", 0xffc80000, 0x70000}, {"crf", 0xfd1a0000, 0x140000},      {"apu", 0xfd5c0000, 0x100},
    {"crp", 0xf1260000, 0x10000}, {"iou-scntr", 0xff130000, 0x10000}, {"iou-scntr-seucre", 0xff140000, 0x10000},
};

// Puts MMIO region n of a device on the PS switch. Both clusters see it there, at the same
// address, so devices private to one cluster must not go through this helper.
void map_ps(XlnxVersal* s, Device* dev, int n, hwaddr addr) {
    memory_region_attach_subregion(&s->mr_ps, addr, sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), n));
}

// The SLCR's select lines end in this handler; n is the line number and so the SD controller. It
// only logs, so the guest's choice has no effect on the SD hosts.
void versal_sd_emmc_sel(XlnxVersal*, int n, int) {
    log_unimp("Selecting between enabling SD mode or eMMC mode on controller %d is not yet implemented\n", n);
}

void versal_qspi_ospi_mux_sel(XlnxVersal*, int, int) {
    log_unimp("Selecting between enabling the QSPI or OSPI linear address region is not yet implemented\n");
}

// Receives the SLCR's interrupt output, which therefore doesn't reach the GIC.
void versal_irq_parity_imr(XlnxVersal*, int, int) {
    log_unimp("PMC SLCR parity interrupt behaviour is not yet implemented\n");
}

// Creates the Cortex-A72s, which must exist before the GIC step, since that step wires its outputs
// to the pointers stored in apu_cpu. The properties are set before each core is realized.
void versal_create_apu_cpus(XlnxVersal* s) {
    Device* cluster = object_new_child<Device>(s, "apu-cluster", "cpu-cluster");
    zdev_prop_set_uint32(cluster, "cluster-id", 0);
    for (int i = 0; i < XLNX_VERSAL_NR_ACPUS; i++) {
        Object* obj = object_new(ARM_CPU_TYPE_NAME("cortex-a72"));
        object_property_add_child(cluster, "apu-cpu[*]", obj);
        // The cluster holds the core as its child from here on, so the creation reference can be
        // dropped while obj stays usable.
        object_unref(obj);
        static_cast<CPU*>(obj)->cpu_index = i;
        // Core 0 alone runs from reset; the other core stays off until something powers it on.
        if (i) {
            object_property_set_bool(obj, "start-powered-off", true, &error_abort);
        }
        object_property_set_int(obj, "core-count", XLNX_VERSAL_NR_ACPUS, &error_abort);
        // The core gets its view while the container is still empty. Regions attached to mr_apu
        // later in realize become visible through the same link.
        object_property_set_link(obj, "memory", &s->mr_apu, &error_abort);
        zdev_realize(static_cast<Device*>(obj), nullptr, &error_fatal);
        s->apu_cpu[i] = ARM_CPU(obj);
    }
    zdev_realize(cluster, nullptr, &error_fatal);
}

// Creates the GICv3, connects it to the cores in both directions and fills pic with its SPI
// inputs. The caller's array must have room for XLNX_VERSAL_NR_IRQS entries.
void versal_create_apu_gic(XlnxVersal* s, IRQ** pic) {
    s->gic = object_new_child<Device>(s, "apu-gic", "arm-gicv3");
    SysBusDevice* gic = SYS_BUS_DEVICE(s->gic);
    zdev_prop_set_uint32(gic, "revision", 3);
    zdev_prop_set_uint32(gic, "num-cpu", XLNX_VERSAL_NR_ACPUS);
    // The count includes the 32 private ids of a core: 192 SPIs + 32 = 224.
    zdev_prop_set_uint32(gic, "num-irq", XLNX_VERSAL_NR_IRQS + 32);
    zdev_prop_set_uint32(gic, "len-redist-region-count", 1);
    // A GICv3 has one redistributor per core, so this literal goes with num-cpu and has to follow
    // a change of XLNX_VERSAL_NR_ACPUS.
    zdev_prop_set_uint32(gic, "redist-region-count[0]", 2);
    zdev_prop_set_bit(gic, "has-security-extensions", true);
    sysbus_realize(gic, &error_fatal);
    // Attached to the application view and not to the switch, so the real-time cores don't see the
    // GIC.
    memory_region_attach_subregion(&s->mr_apu, GIC_DIST, sysbus_mmio_get_region(gic, 0));
    memory_region_attach_subregion(&s->mr_apu, GIC_REDIST, sysbus_mmio_get_region(gic, 1));

    for (int i = 0; i < XLNX_VERSAL_NR_ACPUS; i++) {
        // For core 1 the base below is 192 + 32 + 16 = 240, so its PPI 11 is GIC input 251.
        Device* cpudev = s->apu_cpu[i];
        // The private interrupts of each core follow the shared ones; PPI n is interrupt id 16 + n.
        const int ppibase = XLNX_VERSAL_NR_IRQS + i * 32 + 16;
        // The physical, virtual, hypervisor and secure timers.
        board_connect_arch_timers(cpudev, s->gic, ppibase, GT_SEC + 1);
        zdev_connect_gpio_out_named(cpudev, "gicv3-maintenance-interrupt", 0,
                                    zdev_get_gpio_in(s->gic, ppibase + ARCH_GIC_MAINT_IRQ));
        // The GIC's outputs are grouped by signal and then by core. With two cores, outputs 0 and
        // 1 are IRQ, 2 and 3 FIQ, 4 and 5 VIRQ, 6 and 7 VFIQ; core 1 thus takes 1, 3, 5 and 7.
        sysbus_connect_irq(gic, i, zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(gic, i + XLNX_VERSAL_NR_ACPUS, zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(gic, i + 2 * XLNX_VERSAL_NR_ACPUS, zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(gic, i + 3 * XLNX_VERSAL_NR_ACPUS, zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
    }
    // The shared interrupts are the first GIC inputs, so the SPI number is the index on both
    // sides.
    for (int i = 0; i < XLNX_VERSAL_NR_IRQS; i++) {
        pic[i] = zdev_get_gpio_in(s->gic, i);
    }
}

// Creates the Cortex-R5Fs as a second cluster with a view of their own. Nothing here connects them
// to the GIC.
void versal_create_rpu_cpus(XlnxVersal* s) {
    Device* cluster = object_new_child<Device>(s, "rpu-cluster", "cpu-cluster");
    zdev_prop_set_uint32(cluster, "cluster-id", 1);
    for (int i = 0; i < XLNX_VERSAL_NR_RCPUS; i++) {
        Object* obj = object_new(ARM_CPU_TYPE_NAME("cortex-r5f"));
        object_property_add_child(cluster, "rpu-cpu[*]", obj);
        object_unref(obj);
        // CPU indexes run on across the clusters, so the R5Fs get 2 and 3 after the A72s' 0 and 1.
        static_cast<CPU*>(obj)->cpu_index = XLNX_VERSAL_NR_ACPUS + i;
        // Unlike in the application cluster, core 0 is held off too, so no real-time code runs at
        // reset.
        object_property_set_bool(obj, "start-powered-off", true, &error_abort);
        // Sets affinity level 1 to 1 and level 0 to the core number, giving 0x100 and 0x101.
        object_property_set_int(obj, "mp-affinity", 0x100 | i, &error_abort);
        object_property_set_int(obj, "core-count", XLNX_VERSAL_NR_RCPUS, &error_abort);
        object_property_set_link(obj, "memory", &s->mr_rpu, &error_abort);
        zdev_realize(static_cast<Device*>(obj), nullptr, &error_fatal);
        s->rpu_cpu[i] = ARM_CPU(obj);
    }
    zdev_realize(cluster, nullptr, &error_fatal);
}

// Spreads the board's one DDR region over the address windows, filling each before going on to the
// next. With 4 GiB, window 0 shows the first 2 GiB at address 0 and window 1 the other 2 GiB at
// 0x800000000; the last two aliases stay unused. The windows add up to 1 TiB, and DDR past that is
// not mapped.
void versal_create_ddr(XlnxVersal* s) {
    uint64_t remaining = memory_region_size(s->ddr);
    for (int i = 0; i < 4 && remaining; i++) {
        const uint64_t mapsize = std::min(remaining, versal_ddr_windows[i].size);
        // The offset into the DDR is what earlier windows have consumed: size minus remaining, so
        // 0 for the first window and 0x80000000 for the second.
        memory_region_init_as_alias(&s->noc_ddr_range[i], s, string_printf("noc-ddr-range%d", i), s->ddr,
                                    memory_region_size(s->ddr) - remaining, mapsize);
        memory_region_attach_subregion(&s->mr_ps, versal_ddr_windows[i].base, &s->noc_ddr_range[i]);
        remaining -= mapsize;
    }
}

// The order matters: the GIC needs the cores, the peripherals need pic, and the CRL needs links to
// devices made before it. Errors go to error_fatal or error_abort, so the error argument is left
// unnamed.
void versal_realize(XlnxVersal* s, Error**) {
    IRQ* pic[XLNX_VERSAL_NR_IRQS];
    versal_create_apu_cpus(s);
    versal_create_apu_gic(s, pic);
    versal_create_rpu_cpus(s);

    // Kept in a local array just so that the CRL can be linked to the UARTs further down; the GEMs
    // and ADMAs are handled the same way.
    Device* uarts[XLNX_VERSAL_NR_UARTS] = {};
    for (int i = 0; i < XLNX_VERSAL_NR_UARTS; i++) {
        Device* uart = object_new_child<Device>(s, string_printf("uart%d", i), "pl011");
        uarts[i] = uart;
        zdev_prop_set_chr(uart, "chardev", serial_hd(i));
        sysbus_realize(SYS_BUS_DEVICE(uart), &error_fatal);
        map_ps(s, uart, 0, UART_ADDR[i]);
        sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, pic[UART_IRQ[i]]);
    }

    Device* usb = object_new_child<Device>(s, "usb2", "xlnx.versal-usb2");
    // USB transfers go through the PS switch, so the controller reaches DDR and OCM but not the
    // GIC.
    object_property_set_link(usb, "dma", &s->mr_ps, &error_abort);
    object_property_set_int(usb, "intrs", 1, &error_abort);
    object_property_set_int(usb, "slots", 2, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(usb), &error_fatal);
    map_ps(s, usb, 0, USB2_XHCI);
    map_ps(s, usb, 1, USB2_REGS);
    sysbus_connect_irq(SYS_BUS_DEVICE(usb), 0, pic[USB0_IRQ]);

    Device* gems[XLNX_VERSAL_NR_GEMS] = {};
    for (int i = 0; i < XLNX_VERSAL_NR_GEMS; i++) {
        Device* gem = object_new_child<Device>(s, string_printf("gem%d", i), "cadence_gem");
        gems[i] = gem;
        NICDescription* nd = &nic_descriptions()[size_t(i)];
        // A GEM without a configured NIC is still created and mapped, just without network
        // properties.
        if (nd->used) {
            zova_check_nic_model(nd, "cadence_gem");
            zdev_set_nic_properties(gem, nd);
        }
        object_property_set_int(gem, "phy-addr", 23, &error_abort);
        object_property_set_int(gem, "num-priority-queues", 2, &error_abort);
        object_property_set_link(gem, "dma", &s->mr_ps, &error_abort);
        sysbus_realize(SYS_BUS_DEVICE(gem), &error_fatal);
        map_ps(s, gem, 0, GEM_ADDR[i]);
        sysbus_connect_irq(SYS_BUS_DEVICE(gem), 0, pic[GEM_IRQ[i]]);
    }

    Device* admas[XLNX_VERSAL_NR_ADMAS] = {};
    for (int i = 0; i < XLNX_VERSAL_NR_ADMAS; i++) {
        Device* adma = object_new_child<Device>(s, string_printf("adma%d", i), "xlnx.zdma");
        admas[i] = adma;
        object_property_set_int(adma, "bus-width", 128, &error_abort);
        // These channels use the system memory root, not the switch. The root shows the SoC only
        // once the board has mapped mr_apu into it, which happens after this realize.
        object_property_set_link(adma, "dma", get_system_memory_root(), &error_fatal);
        sysbus_realize(SYS_BUS_DEVICE(adma), &error_fatal);
        // Channels are 64 KiB apart with consecutive SPIs: channel 7 is at 0xffaf0000 on SPI 67.
        map_ps(s, adma, 0, ADMA_ADDR0 + 0x10000 * hwaddr(i));
        sysbus_connect_irq(SYS_BUS_DEVICE(adma), 0, pic[ADMA_IRQ0 + i]);
    }

    for (int i = 0; i < XLNX_VERSAL_NR_SDS; i++) {
        Device* sd = object_new_child<Device>(s, "sd[*]", "generic-sdhci");
        // Saved because the board plugs its cards into the bus of this host.
        s->sd[i] = sd;
        zdev_prop_set_uint8(sd, "sd-spec-version", 3);
        zdev_prop_set_uint64(sd, "capareg", 0x280737ec6481ull);
        zdev_prop_set_uint8(sd, "uhs", 1);
        sysbus_realize(SYS_BUS_DEVICE(sd), &error_fatal);
        map_ps(s, sd, 0, SD_ADDR[i]);
        sysbus_connect_irq(SYS_BUS_DEVICE(sd), 0, pic[SD_IRQ[i]]);
    }

    // Merges several sources onto the single SPI 121. The RTC takes input 0 and the BBRAM input 1,
    // so the guest has to ask the devices which of them raised it.
    Device* apb_orgate = object_new_child<Device>(s, "pmc-apb-irq-orgate", "or-irq");
    object_property_set_int(apb_orgate, "num-lines", 3, &error_fatal);
    zdev_realize(apb_orgate, nullptr, &error_fatal);
    zdev_connect_gpio_out(apb_orgate, 0, pic[PMC_APB_IRQ]);

    Device* rtc = object_new_child<Device>(s, "rtc", "xlnx-zynmp.rtc");
    sysbus_realize(SYS_BUS_DEVICE(rtc), &error_fatal);
    map_ps(s, rtc, 0, RTC_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(rtc), 1, zdev_get_gpio_in(apb_orgate, 0));

    Device* xram_orgate = object_new_child<Device>(s, "xram-irq-orgate", "or-irq");
    object_property_set_int(xram_orgate, "num-lines", XLNX_VERSAL_NR_XRAM, &error_fatal);
    zdev_realize(xram_orgate, nullptr, &error_fatal);
    zdev_connect_gpio_out(xram_orgate, 0, pic[XRAM_IRQ]);
    for (int i = 0; i < XLNX_VERSAL_NR_XRAM; i++) {
        Device* xram = object_new_child<Device>(s, "xram[*]", "xlnx.versal-xramc");
        sysbus_realize(SYS_BUS_DEVICE(xram), &error_fatal);
        // Registers and memory advance by different strides: controller 3 has its registers at
        // 0xff910000 and its memory at 0xfeb00000.
        map_ps(s, xram, 0, XRAMC_ADDR0 + 0x10000 * hwaddr(i));
        map_ps(s, xram, 1, XRAM_ADDR0 + 0x100000 * hwaddr(i));
        // The controllers share SPI 79, each through its own input of the OR gate.
        sysbus_connect_irq(SYS_BUS_DEVICE(xram), 0, zdev_get_gpio_in(xram_orgate, i));
    }

    s->bbram = object_new_child<Device>(s, "bbram", "xlnx,bbram-ctrl");
    object_property_set_int(s->bbram, "crc-zpads", 0, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(s->bbram), &error_fatal);
    map_ps(s, s->bbram, 0, BBRAM_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->bbram), 0, zdev_get_gpio_in(apb_orgate, 1));

    Device* efuse_ctrl = object_new_child<Device>(s, "efuse-ctrl", "xlnx,versal-efuse");
    // The fuse store is a device of its own, so that the controller and the cache can link to the
    // same bits. It is realized before either of them, and the pointer is kept for the board to
    // attach a drive.
    s->efuse = zdev_new("xlnx,efuse");
    object_property_add_child(efuse_ctrl, "xlnx-efuse@0", s->efuse);
    object_unref(s->efuse);
    object_property_set_int(s->efuse, "efuse-nr", 3, &error_abort);
    object_property_set_int(s->efuse, "efuse-size", 8192, &error_abort);
    zdev_realize(s->efuse, nullptr, &error_abort);
    object_property_set_link(efuse_ctrl, "efuse", s->efuse, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(efuse_ctrl), &error_abort);
    map_ps(s, efuse_ctrl, 0, EFUSE_CTRL_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(efuse_ctrl), 0, pic[EFUSE_IRQ]);

    Device* efuse_cache = object_new_child<Device>(s, "efuse-cache", "xlnx,pmc-efuse-cache");
    object_property_set_link(efuse_cache, "efuse", s->efuse, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(efuse_cache), &error_abort);
    map_ps(s, efuse_cache, 0, EFUSE_CACHE_ADDR);

    Device* iou_slcr = object_new_child<Device>(s, "versal-pmc-iou-slcr", "xlnx.versal-pmc-iou-slcr");
    sysbus_realize(SYS_BUS_DEVICE(iou_slcr), &error_fatal);
    map_ps(s, iou_slcr, 0, PMC_IOU_SLCR_ADDR);

    memory_region_init_container(&s->mr_ospi_linear, s, "versal-ospi-linear-mr", OSPI_LINEAR_SIZE);
    // The controller and its source DMA refer to each other, so the controller is created here but
    // realized only after both DMAs. The destination comes first because the source links to it.
    s->ospi = object_new_child<Device>(s, "versal-ospi", "xlnx.versal-ospi");
    Device* dma_dst = object_new_child<Device>(s, "versal-ospi-dma-dst", "xlnx.csu_dma");
    object_property_set_link(dma_dst, "dma", get_system_memory_root(), &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(dma_dst), &error_fatal);
    map_ps(s, dma_dst, 0, OSPI_DMA_DST_ADDR);
    Device* dma_src = object_new_child<Device>(s, "versal-ospi-dma-src", "xlnx.csu_dma");
    object_property_set_bool(dma_src, "is-dst", false, &error_abort);
    // The source DMA reads from the controller's region 1, the same region that is mapped as the
    // linear window below. It is fetched before the controller is realized, so the model must
    // provide it from creation on. Data then streams to the destination DMA, which writes to
    // system memory.
    object_property_set_link(dma_src, "dma", sysbus_mmio_get_region(SYS_BUS_DEVICE(s->ospi), 1), &error_abort);
    object_property_set_link(dma_src, "stream-connected-dma", dma_dst, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(dma_src), &error_fatal);
    map_ps(s, dma_src, 0, OSPI_DMA_SRC_ADDR);
    object_property_set_link(s->ospi, "dma-src", dma_src, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(s->ospi), &error_fatal);
    map_ps(s, s->ospi, 0, OSPI_ADDR);
    memory_region_attach_subregion(&s->mr_ospi_linear, 0, sysbus_mmio_get_region(SYS_BUS_DEVICE(s->ospi), 1));
    memory_region_attach_subregion(&s->mr_ps, OSPI_LINEAR_ADDR, &s->mr_ospi_linear);
    zdev_connect_gpio_out_named(iou_slcr, "ospi-mux-sel", 0, zdev_get_gpio_in_named(s->ospi, "ospi-mux-sel", 0));
    // The controller and its two DMAs share SPI 124 through this gate.
    Device* ospi_orgate = object_new_child<Device>(s, "ospi-irq-orgate", "or-irq");
    object_property_set_int(ospi_orgate, "num-lines", 3, &error_fatal);
    zdev_realize(ospi_orgate, nullptr, &error_fatal);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->ospi), 0, zdev_get_gpio_in(ospi_orgate, 0));
    sysbus_connect_irq(SYS_BUS_DEVICE(dma_src), 0, zdev_get_gpio_in(ospi_orgate, 1));
    sysbus_connect_irq(SYS_BUS_DEVICE(dma_dst), 0, zdev_get_gpio_in(ospi_orgate, 2));
    zdev_connect_gpio_out(ospi_orgate, 0, pic[OSPI_IRQ]);

    // The CRL is given links to cores and peripherals, which must all be set before it is
    // realized; this is why it comes after them.
    Device* crl = object_new_child<Device>(s, "crl", "xlnx,versal-crl");
    for (int i = 0; i < XLNX_VERSAL_NR_RCPUS; i++) {
        object_property_set_link(crl, string_printf("cpu_r5[%d]", i), s->rpu_cpu[i], &error_abort);
    }
    for (int i = 0; i < XLNX_VERSAL_NR_GEMS; i++) {
        object_property_set_link(crl, string_printf("gem[%d]", i), gems[i], &error_abort);
    }
    for (int i = 0; i < XLNX_VERSAL_NR_ADMAS; i++) {
        object_property_set_link(crl, string_printf("adma[%d]", i), admas[i], &error_abort);
    }
    for (int i = 0; i < XLNX_VERSAL_NR_UARTS; i++) {
        object_property_set_link(crl, string_printf("uart[%d]", i), uarts[i], &error_abort);
    }
    object_property_set_link(crl, "usb", usb, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(crl), &error_fatal);
    map_ps(s, crl, 0, CRL_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(crl), 0, pic[CRL_IRQ]);

    // DDR is optional: with no link, or a region of size zero, the windows stay empty.
    if (s->ddr && memory_region_size(s->ddr)) {
        versal_create_ddr(s);
    }

    for (const Placeholder& p : placeholders) {
        Device* dev = object_new_child<Device>(s, p.name, TYPE_UNIMPLEMENTED_DEVICE);
        object_property_set_str(dev, "name", p.name, &error_abort);
        object_property_set_int(dev, "size", int64_t(p.size), &error_abort);
        sysbus_realize(SYS_BUS_DEVICE(dev), &error_fatal);
        map_ps(s, dev, 0, p.base);
    }
    // The SoC itself offers these inputs as endpoints for SLCR outputs. They must be created
    // before the lookups that follow can find them.
    zdev_init_gpio_in_named(s, hook<versal_sd_emmc_sel>, "sd-emmc-sel-dummy", 2);
    zdev_init_gpio_in_named(s, hook<versal_qspi_ospi_mux_sel>, "qspi-ospi-mux-sel-dummy", 1);
    zdev_init_gpio_in_named(s, hook<versal_irq_parity_imr>, "irq-parity-imr-dummy", 1);
    for (int i = 0; i < 2; i++) {
        zdev_connect_gpio_out_named(iou_slcr, "sd-emmc-sel", i, zdev_get_gpio_in_named(s, "sd-emmc-sel-dummy", i));
    }
    zdev_connect_gpio_out_named(iou_slcr, "qspi-ospi-mux-sel", 0,
                                zdev_get_gpio_in_named(s, "qspi-ospi-mux-sel-dummy", 0));
    sysbus_connect_irq(SYS_BUS_DEVICE(iou_slcr), 0, zdev_get_gpio_in_named(s, "irq-parity-imr-dummy", 0));

    // OCM sits on the switch, so the two clusters can share data through it.
    memory_region_init_ram_migratable(&s->mr_ocm, s, "ocm", OCM_SIZE, &error_fatal);
    memory_region_attach_subregion(&s->mr_ps, OCM_ADDR, &s->mr_ocm);
    memory_region_attach_subregion_prio(&s->mr_apu, 0, &s->mr_ps, 0);
    // The switch itself is placed in the application view, and the real-time view reaches it
    // through an alias. A region attached to mr_ps later, such as a board's device, therefore
    // shows up in both.
    memory_region_attach_subregion_prio(&s->mr_rpu, 0, &s->mr_rpu_ps_alias, 0);
}

// Runs when the object is created, so the containers are there before realize hands them to cores
// and devices.
void versal_init(XlnxVersal* s) {
    memory_region_init_container(&s->mr_apu, s, "mr-apu", UINT64_MAX);
    memory_region_init_container(&s->mr_rpu, s, "mr-rpu", UINT64_MAX);
    memory_region_init_container(&s->mr_ps, s, "mr-ps-switch", UINT64_MAX);
    memory_region_init_as_alias(&s->mr_rpu_ps_alias, s, "mr-rpu-ps-alias", &s->mr_ps, 0, UINT64_MAX);
}

// The link has to be set before realize, which reads it once to lay out the windows.
constexpr Property versal_properties[] = {
    PROPERTY_LINK(XlnxVersal, ddr, "ddr", TYPE_MEMORY_REGION),
};

void versal_class_init(DeviceClass* dc) {
    dc->realize = hook<versal_realize>;
    device_class_set_props(dc, versal_properties);
}

const TypeRegistration<XlnxVersal> versal_type{{
    .name = TYPE_XLNX_VERSAL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<versal_init>,
    .class_init = hook<versal_class_init>,
}};

}  // namespace
}  // namespace zova
