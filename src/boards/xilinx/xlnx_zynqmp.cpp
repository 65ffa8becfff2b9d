// The ZynqMP SoC: its cores, GIC, memories and peripherals at their fixed addresses and interrupts. Each 64 KiB
// GIC window repeats its 4 KiB page, as the hardware's does.

#include "boards/xilinx/xlnx_zynqmp.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/can/can_bus.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/misc/unimp.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Builds the whole SoC in two stages. Instance init creates the application cores and the GIC,
// because their number comes from the current machine; realize then maps memory, realizes the
// cores and the GIC, and wires the two together. After that it creates the peripherals one by one,
// each configured, realized, mapped and connected to a GIC input. Errors a caller may handle go
// out through errp and end realize early, while others abort or exit on the spot. Buses and
// devices that the board needs later are published as aliases or kept in the XlnxZynqmp object.
constexpr hwaddr GIC_BASE_ADDR = 0xf9000000;
constexpr hwaddr GIC_DIST_ADDR = 0xf9010000;
constexpr hwaddr GIC_CPU_ADDR = 0xf9020000;
// Counts shared interrupts only. The interrupt numbers in the tables below are relative to the
// first of these, so UART 0's 21 is interrupt ID 53 to the guest, 32 higher.
constexpr int GIC_NUM_SPI_INTR = 160;
// The per-core numbers here are full interrupt IDs, from the 16 to 31 range that each core has
// privately, unlike the shared numbers further down.
constexpr int ARM_PHYS_TIMER_PPI = 30;
constexpr int ARM_VIRT_TIMER_PPI = 27;
constexpr int ARM_HYP_TIMER_PPI = 26;
constexpr int ARM_SEC_TIMER_PPI = 29;
constexpr int GIC_MAINTENANCE_PPI = 25;

constexpr hwaddr OCM_BASE = 0xfffc0000;
constexpr uint64_t OCM_BANK_SIZE = 0x10000;
constexpr uint64_t DDR_LOW_MAX = 0x80000000ull;
constexpr hwaddr DDR_HIGH_BASE = 0x800000000ull;

// One guest window onto the GIC: which of the device's memory regions it shows, where it sits, and
// from which offset in that region its page is taken.
struct GicRegion {
    int region_index;
    hwaddr address;
    hwaddr offset;
    bool virt;
};

// Regions 1 and 3 appear twice, since their second 4 KiB page has to show up 64 KiB after the
// first. Page 0x1000 of region 1 is thus seen at 0xf9030000, not at 0xf9021000, which repeats page
// 0.
constexpr GicRegion xlnx_zynqmp_gic_regions[XLNX_ZYNQMP_GIC_REGIONS] = {
    {0, GIC_DIST_ADDR, 0, false}, {1, GIC_CPU_ADDR, 0, false}, {1, GIC_CPU_ADDR + 0x10000, 0x1000, false},
    {2, 0xf9040000, 0, true},     {3, 0xf9060000, 0, true},    {3, 0xf9070000, 0x1000, true},
};

constexpr hwaddr gem_addr[] = {0xff0b0000, 0xff0c0000, 0xff0d0000, 0xff0e0000};
constexpr int gem_intr[] = {57, 59, 61, 63};
constexpr hwaddr uart_addr[] = {0xff000000, 0xff010000};
constexpr int uart_intr[] = {21, 22};
constexpr hwaddr can_addr[] = {0xff060000, 0xff070000};
constexpr int can_intr[] = {23, 24};
constexpr hwaddr sdhci_addr[] = {0xff160000, 0xff170000};
constexpr int sdhci_intr[] = {48, 49};
constexpr hwaddr spi_addr[] = {0xff040000, 0xff050000};
constexpr int spi_intr[] = {19, 20};
constexpr hwaddr gdma_ch_addr0 = 0xfd500000;
constexpr int gdma_ch_intr0 = 124;
constexpr hwaddr adma_ch_addr0 = 0xffa80000;
constexpr int adma_ch_intr0 = 77;
constexpr hwaddr usb_addr[] = {0xfe200000, 0xfe300000};
// The numbers are listed rather than computed because the second controller starts at 70, not at
// 69 straight after the first.
constexpr int usb_intr[][4] = {{65, 66, 67, 68}, {70, 71, 72, 73}};

constexpr uint64_t SATA_ADDR = 0xfd0c0000;
constexpr int SATA_INTR = 133;
constexpr hwaddr QSPI_ADDR = 0xff0f0000;
constexpr hwaddr LQSPI_ADDR = 0xc0000000;
constexpr hwaddr QSPI_DMA_ADDR = 0xff0f0800;
constexpr int QSPI_IRQ = 15;
constexpr hwaddr DP_ADDR = 0xfd4a0000;
constexpr int DP_IRQ = 119;
constexpr hwaddr DPDMA_ADDR = 0xfd4c0000;
constexpr int DPDMA_IRQ = 122;
constexpr hwaddr IPI_ADDR = 0xff300000;
constexpr int IPI_IRQ = 64;
constexpr hwaddr RTC_ADDR = 0xffa60000;
constexpr int RTC_IRQ = 26;
constexpr hwaddr BBRAM_ADDR = 0xffcd0000;
constexpr int BBRAM_IRQ = 11;
constexpr hwaddr EFUSE_ADDR = 0xffcc0000;
constexpr int EFUSE_IRQ = 87;
constexpr hwaddr APU_ADDR = 0xfd5c0000;
constexpr int APU_IRQ = 153;
constexpr hwaddr CRF_ADDR = 0xfd1a0000;
constexpr int CRF_IRQ = 120;
constexpr hwaddr TTC0_ADDR = 0xff110000;
constexpr int TTC0_IRQ = 36;
constexpr hwaddr SERDES_ADDR = 0xfd400000;
constexpr uint64_t SERDES_SIZE = 0x20000;

// Creates the R5F cores that the CPU count leaves over after the A53s, and picks one as boot CPU
// if its name matches. It returns nothing, so the caller learns of a failed core only through
// errp.
void xlnx_zynqmp_create_rpu(Machine* ms, XlnxZynqmp* s, const std::string& boot_cpu, Error** errp) {
    // The subtraction is unsigned and relies on the caller having checked that there are more CPUs
    // than A53 cores. With 4 A53s, 5 CPUs give one R5F and 6 give two.
    const unsigned num_rpus = std::min<unsigned>(ms->smp.cpus - XLNX_ZYNQMP_NUM_APU_CPUS, XLNX_ZYNQMP_NUM_RPU_CPUS);
    if (num_rpus == 0) {
        // No real-time cluster at all.
        return;
    }
    s->rpu_cluster = object_new_child<Device>(s, "rpu-cluster", "cpu-cluster");
    zdev_prop_set_uint32(s->rpu_cluster, "cluster-id", 1);
    for (unsigned i = 0; i < num_rpus; i++) {
        Object* cpuobj = object_new(ARM_CPU_TYPE_NAME("cortex-r5f"));
        object_property_add_child(s->rpu_cluster, "rpu-cpu[*]", cpuobj);
        // The cluster took its own reference when the core became its child, so dropping the
        // creation reference leaves the cluster as owner and the pointer stays valid.
        object_unref(cpuobj);
        s->rpu_cpu[i] = ARM_CPU(cpuobj);
        // R5F indices carry on after the full set of A53s, so that no two cores share one.
        static_cast<CPU*>(cpuobj)->cpu_index = int(XLNX_ZYNQMP_NUM_APU_CPUS + i);
        const std::string name = object_get_canonical_path_component(cpuobj);
        if (name != boot_cpu) {
            object_property_set_bool(cpuobj, "start-powered-off", true, &error_abort);
        } else {
            s->boot_cpu_ptr = s->rpu_cpu[i];
        }
        // High vectors make the core start at 0xffff0000, which is the base of the last on-chip
        // memory bank mapped in realize.
        object_property_set_bool(cpuobj, "reset-hivecs", true, &error_abort);
        if (!zdev_realize(static_cast<Device*>(cpuobj), nullptr, errp)) {
            return;
        }
    }
    zdev_realize(s->rpu_cluster, nullptr, &error_fatal);
}

void xlnx_zynqmp_init(XlnxZynqmp* s) {
    Machine* ms = current_machine;
    // Without a current machine there is no CPU count to read, so the SoC is made with no cores at
    // all. The result is kept in num_apu_cpus so that realize works with the same number.
    const int num_apus = ms ? std::min<int>(int(ms->smp.cpus), XLNX_ZYNQMP_NUM_APU_CPUS) : 0;
    s->num_apu_cpus = num_apus;
    s->apu_cluster = object_new_child<Device>(s, "apu-cluster", "cpu-cluster");
    zdev_prop_set_uint32(s->apu_cluster, "cluster-id", 0);
    for (int i = 0; i < num_apus; i++) {
        Object* cpuobj = object_new(ARM_CPU_TYPE_NAME("cortex-a53"));
        // The [*] is replaced by the first free index, giving apu-cpu[0], apu-cpu[1] and so on.
        // Realize compares these names with the boot-cpu property.
        object_property_add_child(s->apu_cluster, "apu-cpu[*]", cpuobj);
        object_unref(cpuobj);
        static_cast<CPU*>(cpuobj)->cpu_index = i;
        s->apu_cpu[size_t(i)] = ARM_CPU(cpuobj);
    }
    s->gic = object_new_child<Device>(s, "gic", "arm_gic");
}

// The order matters: cores and GIC must be realized before their lines are joined, and the GIC
// inputs must be gathered before a peripheral connects to them. On an early return through errp
// the steps already done are not undone here.
void xlnx_zynqmp_realize(XlnxZynqmp* s, Error** errp) {
    Machine* ms = current_machine;
    MemoryRegion* system_memory = get_system_memory_root();
    const int num_apus = s->num_apu_cpus;
    const std::string boot_cpu = s->boot_cpu.empty() ? "apu-cpu[0]" : s->boot_cpu;

    // The RAM: what lies above 2 GiB appears at 32 GiB.
    uint64_t ram_size = memory_region_size(s->ddr_ram);
    assert(ram_size > 0);
    // Both parts are aliases into the one ddr_ram region, so no memory is copied. With 3 GiB, the
    // low alias covers 2 GiB at address 0 and the high one shows the last 1 GiB at 0x800000000. At
    // 2 GiB or less there is no high alias.
    if (ram_size > DDR_LOW_MAX) {
        assert(ram_size <= XLNX_ZYNQMP_MAX_RAM_SIZE);
        memory_region_init_as_alias(&s->ddr_ram_high, s, "ddr-ram-high", s->ddr_ram, DDR_LOW_MAX,
                                    ram_size - DDR_LOW_MAX);
        memory_region_attach_subregion(system_memory, DDR_HIGH_BASE, &s->ddr_ram_high);
        ram_size = DDR_LOW_MAX;
    }
    memory_region_init_as_alias(&s->ddr_ram_low, s, "ddr-ram-low", s->ddr_ram, 0, ram_size);
    memory_region_attach_subregion(system_memory, 0, &s->ddr_ram_low);

    // The four 64 KiB banks lie back to back from 0xfffc0000 and end at 0xffffffff, the top of the
    // 32-bit space.
    for (int i = 0; i < 4; i++) {
        memory_region_init_ram_migratable(&s->ocm_ram[i], nullptr, string_printf("zynqmp.ocm_ram_bank_%d", i),
                                          OCM_BANK_SIZE, &error_fatal);
        memory_region_attach_subregion(system_memory, OCM_BASE + hwaddr(i) * OCM_BANK_SIZE, &s->ocm_ram[i]);
    }

    // The property counts the 32 private interrupt IDs as well, so it is 192 for 160 shared ones.
    zdev_prop_set_uint32(s->gic, "num-irq", GIC_NUM_SPI_INTR + 32);
    zdev_prop_set_uint32(s->gic, "revision", 2);
    zdev_prop_set_uint32(s->gic, "num-cpu", uint32_t(num_apus));
    zdev_prop_set_bit(s->gic, "has-security-extensions", s->secure);
    zdev_prop_set_bit(s->gic, "has-virtualization-extensions", s->virt);

    zdev_realize(s->apu_cluster, nullptr, &error_fatal);

    for (int i = 0; i < num_apus; i++) {
        Object* cpu = s->apu_cpu[size_t(i)];
        const std::string name = object_get_canonical_path_component(cpu);
        // Only the boot core runs from reset; the others wait to be powered on. If the name
        // belongs to no A53, all of these start off and boot_cpu_ptr stays null for the R5F step
        // to fill.
        if (name != boot_cpu) {
            object_property_set_bool(cpu, "start-powered-off", true, &error_abort);
        } else {
            s->boot_cpu_ptr = s->apu_cpu[size_t(i)];
        }
        // Passing no error pointer means a failure to set either feature is ignored, unlike the
        // settings around it. They must be set before the core is realized.
        object_property_set_bool(cpu, "has_el3", s->secure, nullptr);
        object_property_set_bool(cpu, "has_el2", s->virt, nullptr);
        // This is the GIC base that software can read back from the core, so it has to agree with
        // the windows mapped below.
        object_property_set_int(cpu, "reset-cbar", GIC_BASE_ADDR, &error_abort);
        object_property_set_int(cpu, "core-count", num_apus, &error_abort);
        if (!zdev_realize(static_cast<Device*>(cpu), nullptr, errp)) {
            return;
        }
    }

    SysBusDevice* gic = SYS_BUS_DEVICE(s->gic);
    if (!sysbus_realize(gic, errp)) {
        return;
    }
    for (int i = 0; i < XLNX_ZYNQMP_GIC_REGIONS; i++) {
        const GicRegion& r = xlnx_zynqmp_gic_regions[i];
        // The GIC has regions 2 and 3 only when its virtualization extensions are on, so their
        // windows must be skipped otherwise.
        if (r.virt && !s->virt) {
            continue;
        }
        MemoryRegion* mr = sysbus_mmio_get_region(gic, r.region_index);
        // Each alias shows the same 4 KiB, placed one page after the last, to fill the 64 KiB
        // window.
        for (int j = 0; j < XLNX_ZYNQMP_GIC_ALIASES; j++) {
            MemoryRegion* alias = &s->gic_mr[i][j];
            memory_region_init_as_alias(alias, s, "zynqmp-gic-alias", mr, r.offset, 0x1000);
            memory_region_attach_subregion(system_memory, r.address + hwaddr(j) * 0x1000, alias);
        }
    }

    for (int i = 0; i < num_apus; i++) {
        Device* cpudev = s->apu_cpu[size_t(i)];
        // The GIC's outputs are grouped by kind, not by core: all IRQs, then all FIQs, virtual
        // IRQs and virtual FIQs. With 4 cores, core 1 uses outputs 1, 5, 9 and 13, and 17 for
        // maintenance.
        sysbus_connect_irq(gic, i, zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(gic, i + num_apus, zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(gic, i + 2 * num_apus, zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(gic, i + 3 * num_apus, zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
        // The GIC's inputs hold the shared interrupts first, then a block of 32 for each core. The
        // physical timer of core 1 therefore lands on input 160 + 32 + 30 = 222.
        const int ppibase = GIC_NUM_SPI_INTR + i * 32;
        zdev_connect_gpio_out(cpudev, 0, zdev_get_gpio_in(s->gic, ppibase + ARM_PHYS_TIMER_PPI));
        zdev_connect_gpio_out(cpudev, 1, zdev_get_gpio_in(s->gic, ppibase + ARM_VIRT_TIMER_PPI));
        zdev_connect_gpio_out(cpudev, 2, zdev_get_gpio_in(s->gic, ppibase + ARM_HYP_TIMER_PPI));
        zdev_connect_gpio_out(cpudev, 3, zdev_get_gpio_in(s->gic, ppibase + ARM_SEC_TIMER_PPI));
        // The maintenance interrupt is an output of the GIC fed back into its own private input
        // for that core, and exists only with virtualization.
        if (s->virt) {
            sysbus_connect_irq(gic, i + 4 * num_apus, zdev_get_gpio_in(s->gic, ppibase + GIC_MAINTENANCE_PPI));
        }
    }

    if (ms && ms->smp.cpus >= unsigned(XLNX_ZYNQMP_NUM_APU_CPUS) + 1) {
        LocalError err;
        xlnx_zynqmp_create_rpu(ms, s, boot_cpu, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }

    // Neither group of cores had the requested name. This also happens when boot-cpu names an R5F
    // but the CPU count is too low to create it.
    if (!s->boot_cpu_ptr) {
        error_set_msg(errp, "ZynqMP Boot cpu %s not found", boot_cpu.c_str());
        return;
    }

    IRQ* gic_spi[GIC_NUM_SPI_INTR];
    for (int i = 0; i < GIC_NUM_SPI_INTR; i++) {
        gic_spi[i] = zdev_get_gpio_in(s->gic, i);
    }

    // Handles the plain case of one memory region and one interrupt; a negative irq leaves the
    // line unconnected. Devices with more regions or lines are wired by hand below.
    const auto map = [&](Device* dev, hwaddr addr, int irq) {
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, addr);
        if (irq >= 0) {
            sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, gic_spi[irq]);
        }
    };

    for (int i = 0; i < 4; i++) {
        Device* gem = object_new_child<Device>(s, "gem[*]", "cadence_gem");
        NICDescription* nd = &nic_descriptions()[size_t(i)];
        // All four Ethernet controllers are created, as the guest expects them at their addresses;
        // only those with a configured NIC get a backend.
        if (nd->used) {
            zova_check_nic_model(nd, "cadence_gem");
            zdev_set_nic_properties(gem, nd);
        }
        object_property_set_int(gem, "revision", 0x40070106, &error_abort);
        object_property_set_int(gem, "phy-addr", 23, &error_abort);
        object_property_set_int(gem, "num-priority-queues", 2, &error_abort);
        if (!sysbus_realize(SYS_BUS_DEVICE(gem), errp)) {
            return;
        }
        map(gem, gem_addr[i], gem_intr[i]);
    }

    for (int i = 0; i < 2; i++) {
        Device* uart = object_new_child<Device>(s, "uart[*]", "cadence_uart");
        zdev_prop_set_chr(uart, "chardev", serial_hd(i));
        if (!sysbus_realize(SYS_BUS_DEVICE(uart), errp)) {
            return;
        }
        map(uart, uart_addr[i], uart_intr[i]);
    }

    for (int i = 0; i < 2; i++) {
        Device* can = object_new_child<Device>(s, "can[*]", "xlnx.zynqmp-can");
        object_property_set_int(can, "ext_clk_freq", 24000000, &error_abort);
        object_property_set_link(can, "canbus", s->canbus[i], &error_fatal);
        if (!sysbus_realize(SYS_BUS_DEVICE(can), errp)) {
            return;
        }
        map(can, can_addr[i], can_intr[i]);
    }

    Device* sata = object_new_child<Device>(s, "sata", "sysbus-ahci");
    object_property_set_int(sata, "num-ports", 2, &error_abort);
    if (!sysbus_realize(SYS_BUS_DEVICE(sata), errp)) {
        return;
    }
    map(sata, SATA_ADDR, SATA_INTR);

    for (int i = 0; i < 2; i++) {
        Device* sdhci = object_new_child<Device>(s, "sdhci[*]", "generic-sdhci");
        zdev_prop_set_uint8(sdhci, "sd-spec-version", 3);
        zdev_prop_set_uint64(sdhci, "capareg", 0x280737ec6481ull);
        zdev_prop_set_uint8(sdhci, "uhs", 1);
        if (!sysbus_realize(SYS_BUS_DEVICE(sdhci), errp)) {
            return;
        }
        map(sdhci, sdhci_addr[i], sdhci_intr[i]);
        // The board looks up sd-bus0 and sd-bus1 on the SoC itself, so each controller's own bus,
        // called sd-bus in both, is passed on under a distinct name.
        object_property_add_alias(s, string_printf("sd-bus%d", i), sdhci, "sd-bus");
    }

    for (int i = 0; i < 2; i++) {
        Device* spi = object_new_child<Device>(s, "spi[*]", "xlnx.ps7-spi");
        s->spi[i] = spi;
        if (!sysbus_realize(SYS_BUS_DEVICE(spi), errp)) {
            return;
        }
        map(spi, spi_addr[i], spi_intr[i]);
        // Both controllers call their bus spi0; the alias on the SoC is what tells them apart.
        object_property_add_alias(s, string_printf("spi%d", i), spi, "spi0");
    }

    Device* dpdma = object_new_child<Device>(s, "dp-dma", "xlnx.dpdma");
    if (!sysbus_realize(SYS_BUS_DEVICE(dpdma), errp)) {
        return;
    }
    map(dpdma, DPDMA_ADDR, DPDMA_IRQ);

    // The DisplayPort core fetches its frames and audio through the DMA.
    Device* dp = object_new_child<Device>(s, "xxxdp", "xlnx.v-dp");
    if (!object_property_set_link(dp, "dpdma", dpdma, errp) || !sysbus_realize(SYS_BUS_DEVICE(dp), errp)) {
        return;
    }
    map(dp, DP_ADDR, DP_IRQ);

    Device* ipi = object_new_child<Device>(s, "ipi", "xlnx.zynqmp_ipi");
    if (!sysbus_realize(SYS_BUS_DEVICE(ipi), errp)) {
        return;
    }
    map(ipi, IPI_ADDR, IPI_IRQ);

    Device* rtc = object_new_child<Device>(s, "rtc", "xlnx-zynmp.rtc");
    if (!sysbus_realize(SYS_BUS_DEVICE(rtc), errp)) {
        return;
    }
    map(rtc, RTC_ADDR, RTC_IRQ);

    // Kept in the SoC object because the board sets its drive after realize has returned, as it
    // does for the efuse device below.
    s->bbram = object_new_child<Device>(s, "bbram", "xlnx,bbram-ctrl");
    object_property_set_int(s->bbram, "crc-zpads", 1, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(s->bbram), &error_fatal);
    map(s->bbram, BBRAM_ADDR, BBRAM_IRQ);

    s->efuse_ctrl = object_new_child<Device>(s, "efuse-ctrl", "xlnx,zynqmp-efuse");
    s->efuse = zdev_new("xlnx,efuse");
    object_property_add_child(s->efuse_ctrl, "xlnx-efuse@0", s->efuse);
    object_unref(s->efuse);
    object_property_set_int(s->efuse, "efuse-nr", 3, &error_abort);
    object_property_set_int(s->efuse, "efuse-size", 2048, &error_abort);
    // The fuse array is realized and linked first, so that its controller finds it in place when
    // it is realized in turn.
    zdev_realize(s->efuse, nullptr, &error_abort);
    object_property_set_link(s->efuse_ctrl, "efuse", s->efuse, &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(s->efuse_ctrl), &error_fatal);
    map(s->efuse_ctrl, EFUSE_ADDR, EFUSE_IRQ);

    Device* apu_ctrl = object_new_child<Device>(s, "apu-ctrl", "xlnx.apu-ctrl");
    // Only cores that exist are linked; with 2 of them, cpu2 and cpu3 stay unset.
    for (int i = 0; i < num_apus; i++) {
        object_property_set_link(apu_ctrl, string_printf("cpu%d", i), s->apu_cpu[size_t(i)], &error_abort);
    }
    sysbus_realize(SYS_BUS_DEVICE(apu_ctrl), &error_fatal);
    map(apu_ctrl, APU_ADDR, APU_IRQ);

    Device* crf = object_new_child<Device>(s, "crf", "xlnx.zynqmp_crf");
    sysbus_realize(SYS_BUS_DEVICE(crf), &error_fatal);
    map(crf, CRF_ADDR, CRF_IRQ);

    for (int i = 0; i < 4; i++) {
        Device* ttc = object_new_child<Device>(s, "ttc[*]", "cadence_ttc");
        sysbus_realize(SYS_BUS_DEVICE(ttc), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(ttc), 0, TTC0_ADDR + 0x10000 * hwaddr(i));
        for (int irq = 0; irq < 3; irq++) {
            // Each timer block has three interrupts in a row, so block 2 uses 36 + 6 = 42 to 44
            // and the last block ends at 47, just below the SD controllers' 48.
            sysbus_connect_irq(SYS_BUS_DEVICE(ttc), irq, gic_spi[TTC0_IRQ + 3 * i + irq]);
        }
    }

    Device* serdes = object_new_child<Device>(s, "serdes", TYPE_UNIMPLEMENTED_DEVICE);
    object_property_set_str(serdes, "name", "serdes", &error_abort);
    object_property_set_int(serdes, "size", int64_t(SERDES_SIZE), &error_abort);
    sysbus_realize(SYS_BUS_DEVICE(serdes), &error_fatal);
    // The low priority lets any device mapped normally in this range win over the placeholder.
    sysbus_mmio_map_overlap(SYS_BUS_DEVICE(serdes), 0, SERDES_ADDR, -1000);

    for (int i = 0; i < 8; i++) {
        Device* gdma = object_new_child<Device>(s, "gdma[*]", "xlnx.zdma");
        object_property_set_int(gdma, "bus-width", 128, &error_abort);
        object_property_set_link(gdma, "dma", system_memory, &error_abort);
        if (!sysbus_realize(SYS_BUS_DEVICE(gdma), errp)) {
            return;
        }
        // Channels are 64 KiB and one interrupt apart: channel 5 sits at 0xfd550000 with interrupt
        // 129. The second group below follows the same pattern from its own base.
        map(gdma, gdma_ch_addr0 + 0x10000 * hwaddr(i), gdma_ch_intr0 + i);
    }
    for (int i = 0; i < 8; i++) {
        Device* adma = object_new_child<Device>(s, "adma[*]", "xlnx.zdma");
        object_property_set_link(adma, "dma", system_memory, &error_abort);
        if (!sysbus_realize(SYS_BUS_DEVICE(adma), errp)) {
            return;
        }
        map(adma, adma_ch_addr0 + 0x10000 * hwaddr(i), adma_ch_intr0 + i);
    }

    // The quad-SPI controller and its DMA share a single GIC input. The OR gate keeps it raised
    // while either still asks, where a direct connection of both would let one clear the other's
    // request.
    Device* orgate = object_new_child<Device>(s, "qspi-irq-orgate", "or-irq");
    object_property_set_int(orgate, "num-lines", 2, &error_fatal);
    zdev_realize(orgate, nullptr, &error_fatal);
    zdev_connect_gpio_out(orgate, 0, gic_spi[QSPI_IRQ]);

    Device* qspi_dma = object_new_child<Device>(s, "qspi-dma", "xlnx.csu_dma");
    object_property_set_link(qspi_dma, "dma", system_memory, &error_abort);
    if (!sysbus_realize(SYS_BUS_DEVICE(qspi_dma), errp)) {
        return;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(qspi_dma), 0, QSPI_DMA_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(qspi_dma), 0, zdev_get_gpio_in(orgate, 0));

    s->qspi = object_new_child<Device>(s, "qspi", "xlnx.usmp-gqspi");
    // The link has to be in place before the controller is realized, which is why the DMA is built
    // first.
    object_property_set_link(s->qspi, "stream-connected-dma", qspi_dma, &error_abort);
    if (!sysbus_realize(SYS_BUS_DEVICE(s->qspi), errp)) {
        return;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(s->qspi), 0, QSPI_ADDR);
    // The controller's second region lies at 0xc0000000, clear of the low RAM, which ends below
    // 0x80000000.
    sysbus_mmio_map(SYS_BUS_DEVICE(s->qspi), 1, LQSPI_ADDR);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->qspi), 0, zdev_get_gpio_in(orgate, 1));
    for (int i = 0; i < 2; i++) {
        // The controller's buses are named spi0 and spi1, names the SoC already uses for the plain
        // SPI controllers, so they are published as qspi0 and qspi1.
        object_property_add_alias(s, string_printf("qspi%d", i), s->qspi, string_printf("spi%d", i));
    }

    for (int i = 0; i < 2; i++) {
        Device* usb = object_new_child<Device>(s, "usb[*]", "usb_dwc3");
        // The xHCI part is a child that already exists once the wrapper is created. It needs its
        // DMA memory before the wrapper is realized, and it, not the wrapper, raises the four
        // interrupts.
        Object* xhci = object_resolve_path_component(usb, "dwc3-xhci");
        object_property_set_link(xhci, "dma", system_memory, &error_abort);
        object_property_set_int(usb, "intrs", 4, &error_abort);
        object_property_set_int(usb, "slots", 2, &error_abort);
        if (!sysbus_realize(SYS_BUS_DEVICE(usb), errp)) {
            return;
        }
        sysbus_mmio_map(SYS_BUS_DEVICE(usb), 0, usb_addr[i]);
        for (int irq = 0; irq < 4; irq++) {
            sysbus_connect_irq(SYS_BUS_DEVICE(xhci), irq, gic_spi[usb_intr[i][irq]]);
        }
    }
}

// An empty boot-cpu makes realize fall back to apu-cpu[0]. The ddr-ram link has no such fallback
// and must be set before realize, which reads its size first.
constexpr Property xlnx_zynqmp_props[] = {
    PROPERTY(XlnxZynqmp, boot_cpu, "boot-cpu"),
    PROPERTY(XlnxZynqmp, secure, "secure", false),
    PROPERTY(XlnxZynqmp, virt, "virtualization", false),
    PROPERTY_LINK(XlnxZynqmp, ddr_ram, "ddr-ram", TYPE_MEMORY_REGION),
    PROPERTY_LINK(XlnxZynqmp, canbus[0], "canbus0", TYPE_CAN_BUS),
    PROPERTY_LINK(XlnxZynqmp, canbus[1], "canbus1", TYPE_CAN_BUS),
};

void xlnx_zynqmp_class_init(DeviceClass* dc) {
    device_class_set_props(dc, xlnx_zynqmp_props);
    dc->realize = hook<xlnx_zynqmp_realize>;
    // It reaches into the machine's CPU count when it is made.
    dc->user_creatable = false;
}

const TypeRegistration<XlnxZynqmp> xlnx_zynqmp_type{{
    .name = TYPE_XLNX_ZYNQMP,
    .parent = TYPE_DEVICE,
    .instance_init = hook<xlnx_zynqmp_init>,
    .class_init = hook<xlnx_zynqmp_class_init>,
}};

}  // namespace
}  // namespace zova
