// The Versal virtual development board: the Versal SoC with eight virtio-mmio transports, SD cards and the key RAM
// and fuse drives, and the device tree that it builds for the guest. A tree the user gives instead has its memory
// nodes replaced by one that describes the DDR windows in use.

#include <cstdlib>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/xilinx/xlnx_versal.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"

namespace zova {
namespace {

// Assembles the board around the SoC and describes it to the guest in a device tree. Machine init
// realizes the SoC, builds the tree node by node, maps the application view into system memory,
// attaches drives and cards, and then hands over to the ARM boot loader code. That code comes back
// through two hooks in the boot info: one returns the finished tree, the other rewrites its memory
// nodes. The node builders repeat SoC addresses and interrupts as literals and share the phandles
// held in the machine, so SoC changes have to be mirrored here.
constexpr char TYPE_XLNX_VERSAL_VIRT_MACHINE[] = "xlnx-versal-virt-machine";

constexpr int NUM_VIRTIO_TRANSPORT = 8;
// Transports are 0x200 apart from this base and use consecutive SPIs from 111, the range the SoC
// leaves to the board.
constexpr hwaddr VIRTIO_BASE = 0xa0000000;
constexpr int VIRTIO_IRQ0 = 111;
constexpr uint32_t GIC_FDT_IRQ_TYPE_SPI = 0;
constexpr uint32_t GIC_FDT_IRQ_TYPE_PPI = 1;
constexpr uint32_t GIC_FDT_IRQ_FLAGS_EDGE_LO_HI = 1;
constexpr uint32_t GIC_FDT_IRQ_FLAGS_LEVEL_HI = 4;

// Holds the SoC and the boot info by value. The boot hooks rely on that: they find the machine
// from the address of binfo.
struct XlnxVersalVirtMachine : Machine {
    XlnxVersal soc;
    DeviceTree fdt;
    // Recorded once the last node has been added and reported to the boot code with the tree.
    int fdt_size = 0;
    // Phandles by which nodes refer to one another. They are handed out before any node exists, so
    // a node may name one that is created later.
    struct {
        uint32_t gic;
        uint32_t ethernet_phy[2];
        uint32_t clk_125Mhz;
        uint32_t clk_25Mhz;
        uint32_t usb;
        uint32_t dwc;
    } phandle{};
    ArmBootInfo binfo;
};

XlnxVersalVirtMachine* XLNX_VERSAL_VIRT_MACHINE(Object* obj) { return static_cast<XlnxVersalVirtMachine*>(obj); }

// Recovers the machine by subtracting the member's offset from the boot info's address. This is
// valid only for the binfo inside an XlnxVersalVirtMachine; a copy would yield a bad pointer.
XlnxVersalVirtMachine* versal_of_binfo(const ArmBootInfo* info) {
    return reinterpret_cast<XlnxVersalVirtMachine*>(reinterpret_cast<uintptr_t>(info) -
                                                    offsetof(XlnxVersalVirtMachine, binfo));
}

// Writes 32-bit cells in big-endian order, as device trees require. The triple {0, 22, 4} becomes
// 12 bytes, with 0x16 in the eighth and 0x04 in the last.
void setprop_cells(DeviceTree* fdt, const std::string& node, const char* prop, std::initializer_list<uint32_t> cells) {
    std::vector<uint8_t> bytes(cells.size() * 4);
    size_t at = 0;
    for (uint32_t c : cells) {
        store_be<uint32_t>(&bytes[at], c);
        at += 4;
    }
    zova_fdt_setprop(fdt, node.c_str(), prop, bytes.data(), int(bytes.size()));
}

// Takes addresses and sizes in turn and stores each number as two cells, matching the two address
// and size cells set at the root. {0xff000000, 0x1000} thus takes four cells, or 16 bytes. A
// parent node with other cell counts would make the guest misread the result.
void setprop_reg(DeviceTree* fdt, const std::string& node, std::initializer_list<uint64_t> pairs) {
    std::vector<SizedCell> cells;
    for (uint64_t v : pairs) {
        cells.push_back({2, v});
    }
    zova_fdt_setprop_sized_cells(fdt, node.c_str(), "reg", cells);
}

void setprop_strings(DeviceTree* fdt, const std::string& node, const char* prop,
                     std::initializer_list<const char*> texts) {
    std::vector<const char*> list(texts);
    zova_fdt_setprop_strings(fdt, node.c_str(), prop, list);
}

// For flags whose mere presence carries the meaning, so there is no value to store.
void setprop_empty(DeviceTree* fdt, const std::string& node, const char* prop) {
    zova_fdt_setprop(fdt, node.c_str(), prop, nullptr, 0);
}

// Reserves the phandles and fills in the root. It must run before the node builders, which would
// otherwise write phandles of 0.
void fdt_create(XlnxVersalVirtMachine* s) {
    DeviceTree* fdt = &s->fdt;
    s->phandle.gic = zova_fdt_next_phandle(fdt);
    s->phandle.ethernet_phy[0] = zova_fdt_next_phandle(fdt);
    s->phandle.ethernet_phy[1] = zova_fdt_next_phandle(fdt);
    s->phandle.clk_25Mhz = zova_fdt_next_phandle(fdt);
    s->phandle.clk_125Mhz = zova_fdt_next_phandle(fdt);
    s->phandle.usb = zova_fdt_next_phandle(fdt);
    s->phandle.dwc = zova_fdt_next_phandle(fdt);

    zova_fdt_add_subnode(fdt, "/chosen");
    // Nodes inherit the GIC from the root as their interrupt parent, so none of the builders has
    // to name it.
    zova_fdt_setprop_cell(fdt, "/", "interrupt-parent", s->phandle.gic);
    zova_fdt_setprop_cell(fdt, "/", "#size-cells", 0x2);
    zova_fdt_setprop_cell(fdt, "/", "#address-cells", 0x2);
    zova_fdt_setprop_string(fdt, "/", "model", MACHINE_GET_CLASS(s)->desc);
    zova_fdt_setprop_string(fdt, "/", "compatible", "xlnx-versal-virt");
}

// Adds a fixed-rate clock under a phandle reserved earlier. With zero clock cells, a user names
// the clock by phandle alone, which is why the "clocks" lists are plain phandles with no
// arguments.
void fdt_add_clk_node(XlnxVersalVirtMachine* s, const char* name, unsigned freq_hz, uint32_t phandle) {
    DeviceTree* fdt = &s->fdt;
    zova_fdt_add_subnode(fdt, name);
    zova_fdt_setprop_cell(fdt, name, "phandle", phandle);
    zova_fdt_setprop_cell(fdt, name, "clock-frequency", freq_hz);
    zova_fdt_setprop_cell(fdt, name, "#clock-cells", 0x0);
    zova_fdt_setprop_string(fdt, name, "compatible", "fixed-clock");
    setprop_empty(fdt, name, "u-boot,dm-pre-reloc");
}

// Describes the application cores only; the Cortex-R5Fs don't appear in the tree. It reads the
// realized cores, so the SoC must be realized first.
void fdt_add_cpu_nodes(XlnxVersalVirtMachine* s, uint32_t psci_conduit) {
    DeviceTree* fdt = &s->fdt;
    zova_fdt_add_subnode(fdt, "/cpus");
    zova_fdt_setprop_cell(fdt, "/cpus", "#size-cells", 0x0);
    zova_fdt_setprop_cell(fdt, "/cpus", "#address-cells", 1);
    for (int i = XLNX_VERSAL_NR_ACPUS - 1; i >= 0; i--) {
        ARMCPU* armcpu = s->soc.apu_cpu[i];
        const std::string name = string_printf("/cpus/cpu@%d", i);
        zova_fdt_add_subnode(fdt, name.c_str());
        // One address cell and no size: the value is the core's affinity, which need not equal the
        // number in the node's name.
        zova_fdt_setprop_cell(fdt, name.c_str(), "reg", uint32_t(armcpu->mp_affinity));
        // With PSCI disabled, the node gives the guest no method for starting the secondary core.
        if (psci_conduit != ZOVA_PSCI_CONDUIT_DISABLED) {
            zova_fdt_setprop_string(fdt, name.c_str(), "enable-method", "psci");
        }
        zova_fdt_setprop_string(fdt, name.c_str(), "device_type", "cpu");
        zova_fdt_setprop_string(fdt, name.c_str(), "compatible", armcpu->dt_compatible);
    }
}

void fdt_add_gic_nodes(XlnxVersalVirtMachine* s) {
    DeviceTree* fdt = &s->fdt;
    const std::string nodename = string_printf("/gic@%x", 0xf9000000);
    zova_fdt_add_subnode(fdt, nodename.c_str());
    zova_fdt_setprop_cell(fdt, nodename.c_str(), "phandle", s->phandle.gic);
    // PPI 9, which is interrupt id 25, is the GIC's maintenance interrupt.
    setprop_cells(fdt, nodename, "interrupts", {GIC_FDT_IRQ_TYPE_PPI, 9, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    setprop_empty(fdt, nodename, "interrupt-controller");
    // The distributor range comes first and the redistributor range second, the order in which a
    // GICv3 driver reads them.
    setprop_reg(fdt, nodename, {0xf9000000, 0x10000, 0xf9080000, 0x80000});
    // Three cells per interrupt: type, number and flags. The triples in the other nodes follow
    // from this.
    zova_fdt_setprop_cell(fdt, nodename.c_str(), "#interrupt-cells", 3);
    zova_fdt_setprop_string(fdt, nodename.c_str(), "compatible", "arm,gic-v3");
}

void fdt_add_timer_nodes(XlnxVersalVirtMachine* s) {
    const uint32_t irqflags = GIC_FDT_IRQ_FLAGS_LEVEL_HI;
    zova_fdt_add_subnode(&s->fdt, "/timer");
    // The position decides the meaning: secure physical, non-secure physical, virtual and
    // hypervisor timer. PPIs 13, 14, 11 and 10 are interrupt ids 29, 30, 27 and 26.
    setprop_cells(&s->fdt, "/timer", "interrupts",
                  {GIC_FDT_IRQ_TYPE_PPI, 13, irqflags, GIC_FDT_IRQ_TYPE_PPI, 14, irqflags, GIC_FDT_IRQ_TYPE_PPI, 11,
                   irqflags, GIC_FDT_IRQ_TYPE_PPI, 10, irqflags});
    zova_fdt_setprop_string(&s->fdt, "/timer", "compatible", "arm,armv8-timer");
}

// Describes the USB block as an outer node for the control registers and a nested one for the host
// controller, which carries the interrupt.
void fdt_add_usb_xhci_nodes(XlnxVersalVirtMachine* s) {
    DeviceTree* fdt = &s->fdt;
    const std::string usb = string_printf("/usb@%x", 0xff9d0000);
    zova_fdt_add_subnode(fdt, usb.c_str());
    zova_fdt_setprop_string(fdt, usb.c_str(), "compatible", "xlnx,versal-dwc3");
    setprop_reg(fdt, usb, {0xff9d0000, 0x10000});
    setprop_strings(fdt, usb, "clock-names", {"bus_clk", "ref_clk"});
    setprop_cells(fdt, usb, "clocks", {s->phandle.clk_25Mhz, s->phandle.clk_125Mhz});
    // An empty "ranges" maps child addresses one to one, so the nested node can use the absolute
    // address 0xfe200000.
    setprop_empty(fdt, usb, "ranges");
    zova_fdt_setprop_cell(fdt, usb.c_str(), "#address-cells", 2);
    zova_fdt_setprop_cell(fdt, usb.c_str(), "#size-cells", 2);
    zova_fdt_setprop_cell(fdt, usb.c_str(), "phandle", s->phandle.usb);

    const std::string dwc = string_printf("/usb@%x/dwc3@%x", 0xff9d0000, 0xfe200000);
    zova_fdt_add_subnode(fdt, dwc.c_str());
    zova_fdt_setprop_string(fdt, dwc.c_str(), "compatible", "snps,dwc3");
    setprop_reg(fdt, dwc, {0xfe200000, 0x10000});
    zova_fdt_setprop_string(fdt, dwc.c_str(), "interrupt-names", "dwc_usb3");
    setprop_cells(fdt, dwc, "interrupts", {GIC_FDT_IRQ_TYPE_SPI, 22, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    zova_fdt_setprop_cell(fdt, dwc.c_str(), "snps,quirk-frame-length-adjustment", 0x20);
    setprop_cells(fdt, dwc, "#stream-id-cells", {1});
    zova_fdt_setprop_string(fdt, dwc.c_str(), "dr_mode", "host");
    zova_fdt_setprop_string(fdt, dwc.c_str(), "phy-names", "usb3-phy");
    setprop_empty(fdt, dwc, "snps,dis_u2_susphy_quirk");
    setprop_empty(fdt, dwc, "snps,dis_u3_susphy_quirk");
    setprop_empty(fdt, dwc, "snps,refclk_fladj");
    setprop_empty(fdt, dwc, "snps,mask_phy_reset");
    zova_fdt_setprop_cell(fdt, dwc.c_str(), "phandle", s->phandle.dwc);
    zova_fdt_setprop_string(fdt, dwc.c_str(), "maximum-speed", "high-speed");
}

void fdt_add_uart_nodes(XlnxVersalVirtMachine* s) {
    // The higher address comes first, so index 0 here is the SoC's uart1. The two tables are read
    // by the same index and must be reordered together.
    const hwaddr addrs[] = {0xff010000, 0xff000000};
    const unsigned irqs[] = {19, 18};
    for (int i = 0; i < 2; i++) {
        const std::string name = string_printf("/uart@%lx", uint64_t(addrs[i]));
        zova_fdt_add_subnode(&s->fdt, name.c_str());
        zova_fdt_setprop_cell(&s->fdt, name.c_str(), "current-speed", 115200);
        setprop_cells(&s->fdt, name, "clocks", {s->phandle.clk_125Mhz, s->phandle.clk_125Mhz});
        setprop_strings(&s->fdt, name, "clock-names", {"uartclk", "apb_pclk"});
        setprop_cells(&s->fdt, name, "interrupts", {GIC_FDT_IRQ_TYPE_SPI, irqs[i], GIC_FDT_IRQ_FLAGS_LEVEL_HI});
        setprop_reg(&s->fdt, name, {addrs[i], 0x1000});
        setprop_strings(&s->fdt, name, "compatible", {"arm,pl011", "arm,sbsa-uart"});
        setprop_empty(&s->fdt, name, "u-boot,dm-pre-reloc");
        // The console is the UART at 0xff000000, which the SoC connects to the first serial port.
        if (addrs[i] == 0xff000000) {
            zova_fdt_setprop_string(&s->fdt, "/chosen", "stdout-path", name.c_str());
        }
    }
}

// The phandle goes on this child node, so the MAC's "phy-handle" leads to a fixed full-duplex link
// at 1000 Mbit/s and not to a PHY on a bus.
void fdt_add_fixed_link_nodes(XlnxVersalVirtMachine* s, const std::string& gemname, uint32_t phandle) {
    const std::string name = gemname + "/fixed-link";
    zova_fdt_add_subnode(&s->fdt, name.c_str());
    zova_fdt_setprop_cell(&s->fdt, name.c_str(), "phandle", phandle);
    setprop_empty(&s->fdt, name, "full-duplex");
    zova_fdt_setprop_cell(&s->fdt, name.c_str(), "speed", 1000);
}

void fdt_add_gem_nodes(XlnxVersalVirtMachine* s) {
    // Again the higher address comes first, so ethernet_phy[0] belongs to the GEM at 0xff0d0000,
    // the SoC's gem1.
    const hwaddr addrs[] = {0xff0d0000, 0xff0c0000};
    const unsigned irqs[] = {58, 56};
    for (int i = 0; i < 2; i++) {
        const std::string name = string_printf("/ethernet@%lx", uint64_t(addrs[i]));
        zova_fdt_add_subnode(&s->fdt, name.c_str());
        fdt_add_fixed_link_nodes(s, name, s->phandle.ethernet_phy[i]);
        zova_fdt_setprop_string(&s->fdt, name.c_str(), "phy-mode", "rgmii-id");
        zova_fdt_setprop_cell(&s->fdt, name.c_str(), "phy-handle", s->phandle.ethernet_phy[i]);
        setprop_cells(&s->fdt, name, "clocks",
                      {s->phandle.clk_25Mhz, s->phandle.clk_25Mhz, s->phandle.clk_125Mhz, s->phandle.clk_125Mhz});
        setprop_strings(&s->fdt, name, "clock-names", {"pclk", "hclk", "tx_clk", "rx_clk"});
        // The same SPI is listed twice, as the SoC wires a single interrupt per GEM.
        setprop_cells(&s->fdt, name, "interrupts",
                      {GIC_FDT_IRQ_TYPE_SPI, irqs[i], GIC_FDT_IRQ_FLAGS_LEVEL_HI, GIC_FDT_IRQ_TYPE_SPI, irqs[i],
                       GIC_FDT_IRQ_FLAGS_LEVEL_HI});
        setprop_reg(&s->fdt, name, {addrs[i], 0x1000});
        setprop_strings(&s->fdt, name, "compatible", {"cdns,zynqmp-gem", "cdns,gem"});
        zova_fdt_setprop_cell(&s->fdt, name.c_str(), "#address-cells", 1);
        zova_fdt_setprop_cell(&s->fdt, name.c_str(), "#size-cells", 0);
    }
}

void fdt_add_zdma_nodes(XlnxVersalVirtMachine* s) {
    // Address and interrupt follow from the channel number as they do in the SoC: channel 7 gives
    // 0xffaf0000 and SPI 67.
    for (int i = XLNX_VERSAL_NR_ADMAS - 1; i >= 0; i--) {
        const uint64_t addr = 0xffa80000 + 0x10000 * uint64_t(i);
        const std::string name = string_printf("/dma@%lx", addr);
        zova_fdt_add_subnode(&s->fdt, name.c_str());
        zova_fdt_setprop_cell(&s->fdt, name.c_str(), "xlnx,bus-width", 64);
        setprop_cells(&s->fdt, name, "clocks", {s->phandle.clk_25Mhz, s->phandle.clk_25Mhz});
        setprop_strings(&s->fdt, name, "clock-names", {"clk_main", "clk_apb"});
        setprop_cells(&s->fdt, name, "interrupts",
                      {GIC_FDT_IRQ_TYPE_SPI, uint32_t(60 + i), GIC_FDT_IRQ_FLAGS_LEVEL_HI});
        setprop_reg(&s->fdt, name, {addr, 0x1000});
        zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "xlnx,zynqmp-dma-1.0");
    }
}

void fdt_add_sd_nodes(XlnxVersalVirtMachine* s) {
    // Index 0 is the SoC's second SD host; the interrupts are in the same order.
    const hwaddr addrs[] = {0xf1050000, 0xf1040000};
    const unsigned irqs[] = {128, 126};
    for (int i = 0; i < 2; i++) {
        const std::string name = string_printf("/sdhci@%lx", uint64_t(addrs[i]));
        zova_fdt_add_subnode(&s->fdt, name.c_str());
        setprop_cells(&s->fdt, name, "clocks", {s->phandle.clk_25Mhz, s->phandle.clk_25Mhz});
        setprop_strings(&s->fdt, name, "clock-names", {"clk_xin", "clk_ahb"});
        setprop_cells(&s->fdt, name, "interrupts", {GIC_FDT_IRQ_TYPE_SPI, irqs[i], GIC_FDT_IRQ_FLAGS_LEVEL_HI});
        setprop_reg(&s->fdt, name, {addrs[i], 0x10000});
        zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "arasan,sdhci-8.9a");
    }
}

void fdt_add_rtc_node(XlnxVersalVirtMachine* s) {
    const std::string name = string_printf("/rtc@%x", 0xf12a0000);
    zova_fdt_add_subnode(&s->fdt, name.c_str());
    setprop_cells(
        &s->fdt, name, "interrupts",
        {GIC_FDT_IRQ_TYPE_SPI, 142, GIC_FDT_IRQ_FLAGS_LEVEL_HI, GIC_FDT_IRQ_TYPE_SPI, 143, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    setprop_strings(&s->fdt, name, "interrupt-names", {"alarm", "sec"});
    setprop_reg(&s->fdt, name, {0xf12a0000, 0x10000});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "xlnx,zynqmp-rtc");
}

void fdt_add_bbram_node(XlnxVersalVirtMachine* s) {
    const std::string name = string_printf("/bbram@%x", 0xf11f0000);
    zova_fdt_add_subnode(&s->fdt, name.c_str());
    // SPI 121 is the output of the SoC's OR gate, so this line is shared and may also be raised by
    // another device.
    setprop_cells(&s->fdt, name, "interrupts", {GIC_FDT_IRQ_TYPE_SPI, 121, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "interrupt-names", "bbram-error");
    setprop_reg(&s->fdt, name, {0xf11f0000, 0x50});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "xlnx,bbram-ctrl");
}

void fdt_add_efuse_ctrl_node(XlnxVersalVirtMachine* s) {
    const std::string name = string_printf("/pmc_efuse@%x", 0xf1240000);
    zova_fdt_add_subnode(&s->fdt, name.c_str());
    setprop_cells(&s->fdt, name, "interrupts", {GIC_FDT_IRQ_TYPE_SPI, 139, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "interrupt-names", "pmc_efuse");
    setprop_reg(&s->fdt, name, {0xf1240000, 0x104});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "xlnx,versal-efuse");
}

// Has no "interrupts" property, because the SoC connects no interrupt for the cache.
void fdt_add_efuse_cache_node(XlnxVersalVirtMachine* s) {
    const std::string name = string_printf("/xlnx_pmc_efuse_cache@%x", 0xf1250000);
    zova_fdt_add_subnode(&s->fdt, name.c_str());
    setprop_reg(&s->fdt, name, {0xf1250000, 0xc00});
    zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "xlnx,pmc-efuse-cache");
}

// Describes the transports that create_virtio_regions maps; base, stride and SPI have to agree
// between the two. The last one is at 0xa0000e00 on SPI 118. The nodes are there whether or not a
// transport has a backend.
void fdt_add_virtio_nodes(XlnxVersalVirtMachine* s) {
    for (int i = 0; i < NUM_VIRTIO_TRANSPORT; i++) {
        const uint64_t base = VIRTIO_BASE + 0x200 * uint64_t(i);
        const std::string name = string_printf("/virtio_mmio@%lx", base);
        zova_fdt_add_subnode(&s->fdt, name.c_str());
        setprop_empty(&s->fdt, name, "dma-coherent");
        setprop_cells(&s->fdt, name, "interrupts",
                      {GIC_FDT_IRQ_TYPE_SPI, uint32_t(VIRTIO_IRQ0 + i), GIC_FDT_IRQ_FLAGS_EDGE_LO_HI});
        setprop_reg(&s->fdt, name, {base, 0x200});
        zova_fdt_setprop_string(&s->fdt, name.c_str(), "compatible", "virtio,mmio");
    }
}

// Adds the transports to the PS switch, where both clusters can see them. The SoC must already be
// realized, since its GIC pointer is null before that. The GIC input is the plain SPI number.
void create_virtio_regions(XlnxVersalVirtMachine* s) {
    for (int i = 0; i < NUM_VIRTIO_TRANSPORT; i++) {
        Device* dev = zdev_new("virtio-mmio");
        object_property_add_child(&s->soc, string_printf("virtio%d", i), dev);
        object_unref(dev);
        sysbus_realize(SYS_BUS_DEVICE(dev), &error_fatal);
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, zdev_get_gpio_in(s->soc.gic, VIRTIO_IRQ0 + i));
        memory_region_attach_subregion(&s->soc.mr_ps, VIRTIO_BASE + 0x200 * hwaddr(i),
                                       sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0));
    }
}

// Runs as the boot code's fixup hook on the tree it is given, which may come from the user. The
// tree built here has no memory node of its own, so for it this is purely an addition.
void versal_virt_modify_dtb(const ArmBootInfo* binfo, DeviceTree* fdt) {
    // The memory the tree names is replaced by the windows that the DDR fills.
    LocalError err;
    // If the lookup fails, the error is reported and the tree is left as it was, without a new
    // memory node.
    const auto nodes = zova_fdt_node_unit_path(fdt, "memory", err.out());
    if (!nodes) {
        err.report();
        return;
    }
    for (const std::string& node : *nodes) {
        // Matches top-level nodes only; a memory node nested below another node keeps its place.
        // Removing the old nodes first also frees the name /memory@0 for the new one.
        if (node.starts_with("/memory")) {
            zova_fdt_nop_node(fdt, node.c_str());
        }
    }
    std::vector<SizedCell> reg;
    uint64_t remaining = binfo->ram_size;
    // Has to fill the windows in the same way as versal_create_ddr, or the guest would be told of
    // RAM that isn't mapped. For 4 GiB the pairs are 0 with 0x80000000 and 0x800000000 with
    // 0x80000000.
    for (const VersalDdrWindow& w : versal_ddr_windows) {
        if (!remaining) {
            break;
        }
        const uint64_t mapsize = std::min(remaining, w.size);
        reg.push_back({2, w.base});
        reg.push_back({2, mapsize});
        remaining -= mapsize;
    }
    const std::string name = string_printf("/memory@%x", 0);
    zova_fdt_add_subnode(fdt, name.c_str());
    zova_fdt_setprop_string(fdt, name.c_str(), "device_type", "memory");
    zova_fdt_setprop_sized_cells(fdt, name.c_str(), "reg", reg);
}

// Boot hook that returns the machine's own tree, not a copy, so changes made through the pointer
// affect the machine's tree.
DeviceTree* versal_virt_get_dtb(const ArmBootInfo* binfo, int* fdt_size) {
    XlnxVersalVirtMachine* s = versal_of_binfo(binfo);
    *fdt_size = s->fdt_size;
    return &s->fdt;
}

// Returns null when the user gave no drive of this type and index; callers then leave the "drive"
// property unset.
BlockBackend* legacy_drive(DriveInterfaceType type, int index) {
    DriveInfo* dinfo = drive_get_by_index(type, index);
    return dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr;
}

void versal_virt_init(Machine* machine) {
    XlnxVersalVirtMachine* s = XLNX_VERSAL_VIRT_MACHINE(machine);
    // A kernel to boot gets PSCI over SMC; firmware is on its own.
    const uint32_t psci_conduit = machine->kernel_filename.empty() ? ZOVA_PSCI_CONDUIT_DISABLED : ZOVA_PSCI_CONDUIT_SMC;

    object_initialize_child(s, "xlnx-versal", &s->soc, sizeof(s->soc), TYPE_XLNX_VERSAL);
    // The RAM must be linked before the SoC is realized, because that is when the windows are laid
    // out.
    object_property_set_link(&s->soc, "ddr", machine->ram, &error_abort);
    sysbus_realize(&s->soc, &error_fatal);

    s->fdt = create_device_tree();
    if (s->fdt.blob.empty()) {
        error_report_msg("create_device_tree() failed");
        exit(1);
    }
    // Phandles come first; after that the builders may run in any order that suits the tree, for
    // instance the UARTs before the clocks they refer to.
    fdt_create(s);
    create_virtio_regions(s);
    fdt_add_gem_nodes(s);
    fdt_add_uart_nodes(s);
    fdt_add_gic_nodes(s);
    fdt_add_timer_nodes(s);
    fdt_add_zdma_nodes(s);
    fdt_add_usb_xhci_nodes(s);
    fdt_add_sd_nodes(s);
    fdt_add_rtc_node(s);
    fdt_add_bbram_node(s);
    fdt_add_efuse_ctrl_node(s);
    fdt_add_efuse_cache_node(s);
    fdt_add_cpu_nodes(s, psci_conduit);
    fdt_add_clk_node(s, "/clk125", 125000000, s->phandle.clk_125Mhz);
    fdt_add_clk_node(s, "/clk25", 25000000, s->phandle.clk_25Mhz);
    fdt_add_virtio_nodes(s);
    // Must follow the last node builder, since the size is not updated afterwards.
    s->fdt_size = s->fdt.size();

    // System memory becomes the application cluster's view, including the GIC. Devices linked to
    // the system root, such as the ADMAs, reach DDR only from this point on.
    memory_region_attach_subregion_prio(get_system_memory_root(), 0, &s->soc.mr_apu, 0);

    // The parallel flash drives are used as backing stores here: index 0 for the battery-backed
    // RAM, index 1 for the fuses. Both devices were already realized with the SoC, so the drive is
    // set afterwards.
    if (BlockBackend* blk = legacy_drive(IF_PFLASH, 0)) {
        zdev_prop_set_drive_err(s->soc.bbram, "drive", blk, &error_fatal);
    }
    if (BlockBackend* blk = legacy_drive(IF_PFLASH, 1)) {
        zdev_prop_set_drive_err(s->soc.efuse, "drive", blk, &error_fatal);
    }

    // Each host gets a card even without a drive; the card then simply has no backing store. The
    // drive has to be set before the card is realized.
    for (int i = 0; i < XLNX_VERSAL_NR_SDS; i++) {
        DriveInfo* di = drive_get(IF_SD, 0, i);
        BlockBackend* blk = di ? blk_by_legacy_dinfo(di) : nullptr;
        Device* card = zdev_new(TYPE_SD_CARD);
        object_property_add_child(s->soc.sd[i], "card[*]", card);
        object_unref(card);
        if (blk) {
            zdev_prop_set_drive_err(card, "drive", blk, &error_fatal);
        }
        zdev_realize(card, zdev_get_child_bus(s->soc.sd[i], "sd-bus"), &error_fatal);
    }

    s->binfo.ram_size = machine->ram_size;
    // Stays 0 when a kernel is given; the firmware case below replaces it.
    s->binfo.loader_start = 0;
    s->binfo.build_dtb = versal_virt_get_dtb;
    s->binfo.fixup_dtb = versal_virt_modify_dtb;
    s->binfo.psci_conduit = int32_t(psci_conduit);
    if (machine->kernel_filename.empty()) {
        // Firmware goes after its tree, which starts RAM.
        s->binfo.loader_start = 0x1000;
        // Together these give a range from 4 KiB to 16 MiB. Both must be in place before
        // arm_load_kernel reads the boot info.
        s->binfo.dtb_limit = 0x1000000;
    }
    // Passes the machine's own boot info by address, which versal_of_binfo depends on. The tree
    // and the hooks have to be complete by now.
    arm_load_kernel(s->soc.apu_cpu[0], machine, &s->binfo);

    SSIBus* spi = SSI_BUS(zdev_get_child_bus(s->soc.ospi, "spi0"));
    for (int i = 0; i < 4; i++) {
        Device* flash_dev = zdev_new("mt35xu01g");
        // As with the cards, a flash without a drive is still created, so the bus has four devices
        // in any case.
        if (BlockBackend* blk = legacy_drive(IF_MTD, i)) {
            zdev_prop_set_drive_err(flash_dev, "drive", blk, &error_fatal);
        }
        // This also gives up the creation reference, so no separate object_unref follows; the
        // pointer is still used below for the chip select.
        ssi_realize_and_unref(flash_dev, spi, &error_fatal);
        // Output 0 of the controller is its interrupt, so the chip selects begin at 1: flash 0 is
        // on output 1 and flash 3 on output 4.
        sysbus_connect_irq(SYS_BUS_DEVICE(s->soc.ospi), i + 1, zdev_get_gpio_in_named(flash_dev, SSI_GPIO_CS, 0));
    }
}

void versal_virt_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Xilinx Versal Virtual development board";
    mc->init = versal_virt_init;
    // The SoC has a fixed set of cores, 2 + 2 = 4, so minimum, maximum and default are the same
    // and no other count is accepted.
    mc->min_cpus = XLNX_VERSAL_NR_ACPUS + XLNX_VERSAL_NR_RCPUS;
    mc->max_cpus = XLNX_VERSAL_NR_ACPUS + XLNX_VERSAL_NR_RCPUS;
    mc->default_cpus = XLNX_VERSAL_NR_ACPUS + XLNX_VERSAL_NR_RCPUS;
    mc->no_cdrom = true;
    // Names the RAM that the machine provides as machine->ram, which init links into the SoC.
    mc->default_ram_id = "ddr";
}

const TypeRegistration<XlnxVersalVirtMachine> versal_virt_machine_type{{
    .name = TYPE_XLNX_VERSAL_VIRT_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = hook<versal_virt_machine_class_init>,
}};

}  // namespace
}  // namespace zova
