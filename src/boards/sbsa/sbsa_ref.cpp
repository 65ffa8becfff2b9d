// The "sbsa-ref" board: a server-shaped platform with a Secure world and EL3 that boots only through its own
// firmware, which implements PSCI and builds the ACPI tables. Its devices sit at fixed addresses, and its
// device tree is a small one for that firmware alone.

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/indexed_table.h"
#include "base/util/notifier.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "boards/arm/arch_timer_irqs.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/arm/smmuv3.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/char/pl011.h"
#include "hw/ide/ahci.h"
#include "hw/ide/ide.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gicv3.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/fdt/device_tree.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Builds the machine in sbsa_ref_init: it checks the configuration, sets up two address spaces,
// creates the CPUs, then the interrupt controller and the devices, and ends by passing bootinfo to
// the boot loader. Regions attached to sysmem are visible to both worlds, those attached to
// secure_sysmem to the Secure world alone. Addresses come from sbsa_ref_memmap and interrupt
// numbers from sbsa_ref_irqmap, both keyed by SbsaRegion. Order matters: create_fdt and create_gic
// need the CPU count, and devices with interrupts need the GIC that create_gic stores in the
// machine state.
constexpr char TYPE_SBSA_MACHINE[] = "sbsa-ref-machine";

// Keys for both the memory map and the interrupt map. SBSA_GWDT and SBSA_PCIE stand for an
// interrupt and have an empty address range, because their registers are spread over the more
// specific entries that follow them. SBSA_REGION_COUNT sizes the table and has to stay last.
enum SbsaRegion {
    SBSA_FLASH,
    SBSA_MEM,
    SBSA_CPU_PERIPHS,
    SBSA_GIC_DIST,
    SBSA_GIC_REDIST,
    SBSA_SECURE_EC,
    SBSA_GWDT,
    SBSA_GWDT_REFRESH,
    SBSA_GWDT_CONTROL,
    SBSA_SMMU,
    SBSA_UART,
    SBSA_RTC,
    SBSA_PCIE,
    SBSA_PCIE_MMIO,
    SBSA_PCIE_MMIO_HIGH,
    SBSA_PCIE_PIO,
    SBSA_PCIE_ECAM,
    SBSA_GPIO,
    SBSA_SECURE_UART,
    SBSA_SECURE_UART_MM,
    SBSA_SECURE_MEM,
    SBSA_AHCI,
    SBSA_EHCI,
    SBSA_REGION_COUNT,
};

struct MemMapRegion {
    hwaddr base;
    hwaddr size;
};

// The PCIe windows touch one another and RAM: port I/O ends at 0x7fff0000 + 0x10000 = 0x80000000,
// where the low memory window starts; that one ends at 0xf0000000, where ECAM starts; ECAM ends at
// 0x100000000, where the high window starts; and that ends at 0x10000000000, the base of RAM.
// Growing one of them means moving its neighbour.
constexpr auto sbsa_ref_memmap = indexed_table<MemMapRegion, SBSA_REGION_COUNT>({
    // Space up to 0x10000000 is Secure flash, the rest Non-secure.
    {SBSA_FLASH, {0, 0x20000000}},
    {SBSA_MEM, {0x10000000000, 0x80000000000}},
    {SBSA_CPU_PERIPHS, {0x40000000, 0x00040000}},
    {SBSA_GIC_DIST, {0x40060000, 0x00010000}},
    // 512 redistributors of 128 KiB.
    {SBSA_GIC_REDIST, {0x40080000, 0x04000000}},
    {SBSA_SECURE_EC, {0x50000000, 0x00001000}},
    {SBSA_GWDT, {0, 0}},
    {SBSA_GWDT_REFRESH, {0x50010000, 0x00001000}},
    {SBSA_GWDT_CONTROL, {0x50011000, 0x00001000}},
    {SBSA_SMMU, {0x60050000, 0x00020000}},
    {SBSA_UART, {0x60000000, 0x00001000}},
    {SBSA_RTC, {0x60010000, 0x00001000}},
    {SBSA_PCIE, {0, 0}},
    {SBSA_PCIE_MMIO, {0x80000000, 0x70000000}},
    {SBSA_PCIE_MMIO_HIGH, {0x100000000, 0xff00000000}},
    {SBSA_PCIE_PIO, {0x7fff0000, 0x00010000}},
    // 256 buses of 1 MiB.
    {SBSA_PCIE_ECAM, {0xf0000000, 0x10000000}},
    {SBSA_GPIO, {0x60020000, 0x00001000}},
    {SBSA_SECURE_UART, {0x60030000, 0x00001000}},
    {SBSA_SECURE_UART_MM, {0x60040000, 0x00001000}},
    {SBSA_SECURE_MEM, {0x20000000, 0x20000000}},
    {SBSA_AHCI, {0x60100000, 0x00010000}},
    {SBSA_EHCI, {0x60110000, 0x00010000}},
});

// Shared peripheral interrupts, counted from 0.
constexpr int sbsa_ref_irqmap(SbsaRegion region) {
    // PCIe and the SMMU take four consecutive numbers from the one returned, and their creators
    // add the line index to it. A new device must therefore stay clear of 3 to 6 and 12 to 15 as
    // well as of the numbers listed here. Regions without an interrupt give -1, which must not
    // reach spi().
    switch (region) {
    case SBSA_UART: return 1;
    case SBSA_RTC: return 2;
    case SBSA_PCIE: return 3;  // to 6
    case SBSA_GPIO: return 7;
    case SBSA_SECURE_UART: return 8;
    case SBSA_SECURE_UART_MM: return 9;
    case SBSA_AHCI: return 10;
    case SBSA_EHCI: return 11;
    case SBSA_SMMU: return 12;  // to 15
    case SBSA_GWDT: return 16;
    default: return -1;
    }
}

// Counts the shared interrupts alone. The GIC's own count is 32 higher, and its per-CPU inputs
// begin at this index.
constexpr int NUM_IRQS = 256;
// Equals the number of redistributors that fit the SBSA_GIC_REDIST window, 0x04000000 / 0x20000 =
// 512, so raising it needs a larger window too.
constexpr int SBSA_MAX_CPUS = 512;
constexpr int SBSA_CLUSTER_SIZE = 8;
// A bank of 256 MiB is thus 1024 sectors.
constexpr hwaddr SBSA_FLASH_SECTOR_SIZE = 256 * KiB;
constexpr int SBSA_AHCI_PORTS = 6;

// Full type names, as cpu_type_valid compares them with the machine's cpu_type as a whole. The
// class publishes the same list.
constexpr const char* valid_cpu_types[] = {
    ARM_CPU_TYPE_NAME("cortex-a57"),  ARM_CPU_TYPE_NAME("cortex-a72"), ARM_CPU_TYPE_NAME("cortex-a76"),
    ARM_CPU_TYPE_NAME("neoverse-n1"), ARM_CPU_TYPE_NAME("max"),
};

// State that has to outlive sbsa_ref_init: the memory regions are embedded here because the memory
// map keeps referring to them while the guest runs.
struct SBSAMachineState : Machine {
    // Has to stay a direct member: sbsa_ref_dtb gets a pointer to it and subtracts its offset to
    // find the machine.
    ArmBootInfo bootinfo;
    // CPUs present at start, not the maximum. It is 0 until sbsa_ref_init sets it, and create_fdt
    // and create_gic size their work by it.
    int32_t smp_cpus = 0;
    // The tree itself is the machine's `fdt`.
    int32_t fdt_size = 0;
    int32_t psci_conduit = ZOVA_PSCI_CONDUIT_DISABLED;
    // Null until create_gic runs. spi() looks up its inputs here.
    Device* gic = nullptr;
    // Bank 0 holds the firmware and is Secure; bank 1 is visible to both worlds.
    PflashCfi01* flash[2] = {};

    // The Secure CPUs' view of memory: Secure regions on top, the whole of system memory beneath.
    MemoryRegion secure_sysmem;
    MemoryRegion secure_ram;
    MemoryRegion ecam_alias;
    MemoryRegion mmio_alias;
    MemoryRegion mmio_high_alias;
    // Input 0 of this device is the power button that sbsa_ref_powerdown_req presses.
    Device* gpio_key_dev = nullptr;
    Notifier powerdown_notifier;
};

inline constexpr ObjectCast<SBSAMachineState> SBSA_MACHINE{TYPE_SBSA_MACHINE};

bool cpu_type_valid(const std::string& type) {
    return std::any_of(std::begin(valid_cpu_types), std::end(valid_cpu_types),
                       [&](const char* t) { return type == t; });
}

// Packs the cluster into bits 8 and up and the core within it into the low byte. CPU 10 is core 2
// of cluster 1, so 0x102; the last, 511, is 0x3f07. The CPU objects and the device tree both take
// their value from here, which keeps the firmware's tables in step with what the CPUs report.
uint64_t sbsa_ref_cpu_mp_affinity(int idx) {
    return (uint64_t(idx / SBSA_CLUSTER_SIZE) << 8) | uint64_t(idx % SBSA_CLUSTER_SIZE);
}

// Fills the slot list on the first call and returns that same list afterwards, so node numbers
// stored in the slots later on are kept. It has a slot for each possible CPU, including those not
// started, and the machine owns it.
const std::vector<CPUArchId>* sbsa_ref_possible_cpu_arch_ids(Machine* ms) {
    const unsigned max_cpus = ms->smp.max_cpus;
    if (!ms->possible_cpus.empty()) {
        // The maximum must not change once the list has been built.
        assert(ms->possible_cpus.size() == max_cpus && "ms->possible_cpus->len == max_cpus");
        return &ms->possible_cpus;
    }
    ms->possible_cpus.resize(max_cpus);
    for (unsigned n = 0; n < max_cpus; n++) {
        CPUArchId& slot = ms->possible_cpus[n];
        slot.type = ms->cpu_type;
        slot.arch_id = sbsa_ref_cpu_mp_affinity(int(n));
        slot.vcpus_count = 1;
        // Only the thread number is set, and it is unique to the slot. The node number stays empty
        // here, and readers test for that.
        slot.props.thread_id = n;
    }
    return &ms->possible_cpus;
}

// Goes through the function above rather than the field, so it also works before the list has been
// built. The properties are returned as a copy.
CpuInstanceProperties sbsa_ref_cpu_index_to_props(Machine* ms, unsigned cpu_index) {
    const std::vector<CPUArchId>* possible_cpus = sbsa_ref_possible_cpu_arch_ids(ms);
    assert(cpu_index < possible_cpus->size() && "cpu_index < possible_cpus->len");
    return (*possible_cpus)[cpu_index].props;
}

// Deals the CPUs out in turn: with two nodes, CPUs 0, 2, 4 go to node 0 and 1, 3, 5 to node 1.
// Without nodes the answer is 0, which also avoids a remainder by zero.
int64_t sbsa_ref_get_default_cpu_node_id(Machine* ms, int idx) {
    return ms->numa_state && ms->numa_state->num_nodes ? idx % ms->numa_state->num_nodes : 0;
}

// Callback for the boot loader, which knows only the bootinfo. The machine is recovered from the
// address of its member, and the tree returned stays the machine's property.
DeviceTree* sbsa_ref_dtb(const ArmBootInfo* binfo, int* fdt_size) {
    SBSAMachineState* sms = reinterpret_cast<SBSAMachineState*>(
        reinterpret_cast<char*>(const_cast<ArmBootInfo*>(binfo)) - offsetof(SBSAMachineState, bootinfo));
    *fdt_size = sms->fdt_size;
    return sms->fdt.get();
}

// Shared interrupt n, counted from 0, is input n of the GIC; a guest sees it as interrupt ID 32 +
// n, so the first UART's 1 is ID 33. Usable only after create_gic.
IRQ* spi(SBSAMachineState* sms, int n) { return zdev_get_gpio_in(sms->gic, n); }

// ---- Device tree: only what the firmware reads ----

void create_fdt(SBSAMachineState* sms) {
    sms->fdt = std::make_unique<DeviceTree>(create_device_tree());
    DeviceTree* fdt = sms->fdt.get();
    sms->fdt_size = fdt->size();

    zova_fdt_setprop_string(fdt, "/", "compatible", "linux,sbsa-ref");
    // Two cells make 64 bits, which the RAM base of 0x10000000000 needs.
    zova_fdt_setprop_cell(fdt, "/", "#address-cells", 2);
    zova_fdt_setprop_cell(fdt, "/", "#size-cells", 2);
    // The firmware reads the version to learn which devices the board has.
    zova_fdt_setprop_cell(fdt, "/", "machine-version-major", 0);
    zova_fdt_setprop_cell(fdt, "/", "machine-version-minor", 0);

    const NumaState* numa = sms->numa_state.get();
    // Written only if distances were configured; nodes alone do not produce a map.
    if (numa && numa->num_nodes > 0 && numa->have_numa_distance) {
        // Big-endian triples of from, to and distance, row by row. Two nodes give four triples,
        // that is 12 cells or 48 bytes.
        std::vector<be32> matrix;
        for (int i = 0; i < numa->num_nodes; i++) {
            for (int j = 0; j < numa->num_nodes; j++) {
                for (uint32_t cell : {uint32_t(i), uint32_t(j), uint32_t(numa->nodes[i].distance[j])}) {
                    matrix.push_back(be32(cell));
                }
            }
        }
        zova_fdt_add_subnode(fdt, "/distance-map");
        zova_fdt_setprop(fdt, "/distance-map", "distance-matrix", matrix.data(), int(matrix.size() * sizeof(be32)));
    }

    // The firmware builds its tables from these: the CPUs' affinities and nodes.
    zova_fdt_add_subnode(fdt, "/cpus");
    // Two cells match the 64-bit "reg" written below, and CPUs have no size.
    zova_fdt_setprop_cell(fdt, "/cpus", "#address-cells", 2);
    zova_fdt_setprop_cell(fdt, "/cpus", "#size-cells", 0);
    // The node is named by index while "reg" holds the affinity: CPU 8 becomes /cpus/cpu@8 with
    // reg 0x100. Only started CPUs get a node.
    for (int cpu = sms->smp_cpus - 1; cpu >= 0; cpu--) {
        const std::string node = string_printf("/cpus/cpu@%d", cpu);
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_u64(fdt, node.c_str(), "reg", sbsa_ref_cpu_mp_affinity(cpu));
        // The slot list must have been built by now; sbsa_ref_init does so when it creates the
        // CPUs.
        const CPUArchId& slot = sms->possible_cpus[size_t(cpu)];
        if (slot.props.node_id) {
            zova_fdt_setprop_cell(fdt, node.c_str(), "numa-node-id", uint32_t(*slot.props.node_id));
        }
    }
}

// ---- Flash ----

/// Attaches the flash drives or the -bios image, and maps the banks: the first, with the firmware, Secure only.
/// Returns whether there is firmware.
bool sbsa_firmware_init(SBSAMachineState* sms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem) {
    // Flash drive unit 0 backs the firmware bank and unit 1 the other.
    for (int i = 0; i < 2; i++) {
        pflash_cfi01_legacy_drive(sms->flash[i], drive_get(IF_PFLASH, 0, i));
    }
    // Half of 0x20000000 each, so bank 1 starts at 0x10000000.
    const hwaddr flashsize = sbsa_ref_memmap[SBSA_FLASH].size / 2;
    const hwaddr flashbase = sbsa_ref_memmap[SBSA_FLASH].base;
    pflash_cfi01_map_bank(sms->flash[0], flashbase, flashsize, secure_sysmem);
    // Attached to system memory, this bank shows through in the Secure view as well.
    pflash_cfi01_map_bank(sms->flash[1], flashbase + flashsize, flashsize, sysmem);

    return pflash_cfi01_load_firmware(sms->flash[0], sms->firmware);
}

// ---- Devices ----

void create_secure_ram(MemoryRegion* secure_sysmem, MemoryRegion* secure_ram) {
    // Lies directly above the two flash banks, in the Secure view alone; system memory has nothing
    // at these addresses.
    const MemMapRegion& region = sbsa_ref_memmap[SBSA_SECURE_MEM];
    memory_region_init_ram_migratable(secure_ram, nullptr, "sbsa-ref.secure-ram", region.size, &error_fatal);
    memory_region_attach_subregion(secure_sysmem, region.base, secure_ram);
}

// Runs after the CPUs exist, since it wires each of them by index, and before any device that asks
// spi() for a line.
void create_gic(SBSAMachineState* sms, MemoryRegion*) {
    const unsigned smp_cpus = unsigned(sms->smp_cpus);
    SysBusDevice* gicbusdev = sysbus_new(TYPE_ARM_GICV3);
    Device* gicdev = gicbusdev;
    sms->gic = gicdev;
    zdev_prop_set_uint32(gicdev, "revision", 3);
    zdev_prop_set_uint32(gicdev, "num-cpu", smp_cpus);
    // The property counts the 32 per-CPU interrupts too: 256 + 32 = 288.
    zdev_prop_set_uint32(gicdev, "num-irq", NUM_IRQS + 32);
    zdev_prop_set_bit(gicdev, "has-security-extensions", true);
    // One redistributor region is enough, as its 512 places cover SBSA_MAX_CPUS. With the default
    // of 4 CPUs the count given is 4.
    const unsigned redist0_capacity = unsigned(sbsa_ref_memmap[SBSA_GIC_REDIST].size / GICV3_REDIST_SIZE);
    zdev_prop_set_uint32(gicdev, "len-redist-region-count", 1);
    zdev_prop_set_uint32(gicdev, "redist-region-count[0]", std::min(smp_cpus, redist0_capacity));
    sysbus_realize_and_unref(gicbusdev, &error_fatal);
    sysbus_mmio_map(gicbusdev, 0, sbsa_ref_memmap[SBSA_GIC_DIST].base);
    sysbus_mmio_map(gicbusdev, 1, sbsa_ref_memmap[SBSA_GIC_REDIST].base);

    // The GIC's inputs are its SPIs, then per CPU 16 SGIs and 16 PPIs.
    for (unsigned i = 0; i < smp_cpus; i++) {
        Device* cpudev = zova_get_cpu(int(i));
        // First PPI input of this CPU. For CPU 1 it is 256 + 1 * 32 + 16 = 304: past the shared
        // interrupts, CPU 0's block and its own SGIs.
        const int ppibase = NUM_IRQS + int(i) * GIC_INTERNAL + GIC_NR_SGIS;
        board_connect_arch_timers(cpudev, gicdev, ppibase);
        zdev_connect_gpio_out_named(cpudev, "gicv3-maintenance-interrupt", 0,
                                    zdev_get_gpio_in(gicdev, ppibase + ARCH_GIC_MAINT_IRQ));
        zdev_connect_gpio_out_named(cpudev, "pmu-interrupt", 0, zdev_get_gpio_in(gicdev, ppibase + VIRTUAL_PMU_IRQ));
        // The GIC's outputs are grouped by kind, not by CPU. With 4 CPUs, IRQ takes 0 to 3, FIQ 4
        // to 7, VIRQ 8 to 11 and VFIQ 12 to 15, so CPU 1 uses 1, 5, 9 and 13.
        sysbus_connect_irq(gicbusdev, int(i), zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(gicbusdev, int(i + smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(gicbusdev, int(i + 2 * smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(gicbusdev, int(i + 3 * smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
    }
}

// The caller's choice of memory decides which world sees the UART; the region key gives both its
// address and its interrupt.
void create_uart(SBSAMachineState* sms, SbsaRegion uart, MemoryRegion* mem, Chardev* chr) {
    SysBusDevice* dev = sysbus_new(TYPE_PL011);
    zdev_prop_set_chr(dev, "chardev", chr);
    sysbus_realize_and_unref(dev, &error_fatal);
    // Attached by hand because sysbus_mmio_map takes no container, and two of the UARTs belong in
    // the Secure one.
    memory_region_attach_subregion(mem, sbsa_ref_memmap[uart].base, sysbus_mmio_get_region(dev, 0));
    sysbus_connect_irq(dev, 0, spi(sms, sbsa_ref_irqmap(uart)));
}

void create_rtc(SBSAMachineState* sms) {
    sysbus_create_simple("pl031", sbsa_ref_memmap[SBSA_RTC].base, spi(sms, sbsa_ref_irqmap(SBSA_RTC)));
}

// Has two register frames, refresh and control, each in a page of its own, and a single interrupt
// found under SBSA_GWDT.
void create_wdt(SBSAMachineState* sms) {
    SysBusDevice* dev = sysbus_new("sbsa_gwdt");
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, sbsa_ref_memmap[SBSA_GWDT_REFRESH].base);
    sysbus_mmio_map(dev, 1, sbsa_ref_memmap[SBSA_GWDT_CONTROL].base);
    sysbus_connect_irq(dev, 0, spi(sms, sbsa_ref_irqmap(SBSA_GWDT)));
}

// Raises the button's input; the button device drives pin 3 of the GPIO controller, whose
// interrupt tells the guest.
void sbsa_ref_powerdown_req(SBSAMachineState* sms) { zova_set_irq(zdev_get_gpio_in(sms->gpio_key_dev, 0), 1); }

void create_gpio(SBSAMachineState* sms) {
    Device* pl061 =
        sysbus_create_simple("pl061", sbsa_ref_memmap[SBSA_GPIO].base, spi(sms, sbsa_ref_irqmap(SBSA_GPIO)));
    // The power button, which the board presses when it is asked to power down.
    sms->gpio_key_dev = sysbus_create_simple("gpio-key", SYSBUS_UNMAPPED, zdev_get_gpio_in(pl061, 3));
    // Registered last: the handler uses gpio_key_dev, so the button must exist before a request
    // can arrive.
    sms->powerdown_notifier.bind<sbsa_ref_powerdown_req>(sms);
    powerdown_notifier_add(&sms->powerdown_notifier);
}

void create_ahci(SBSAMachineState* sms) {
    SysBusDevice* dev = sysbus_new("sysbus-ahci");
    zdev_prop_set_uint32(dev, "num-ports", SBSA_AHCI_PORTS);
    // The creation reference is kept here, unlike in the other devices, because dev is still used
    // below; object_unref drops it at the end.
    sysbus_realize(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, sbsa_ref_memmap[SBSA_AHCI].base);
    sysbus_connect_irq(dev, 0, spi(sms, sbsa_ref_irqmap(SBSA_AHCI)));
    // Passed on without a length, so it has to have as many entries as the controller has ports.
    DriveInfo* hd[SBSA_AHCI_PORTS];
    ide_legacy_drives(hd, SBSA_AHCI_PORTS);
    sysbus_ahci_add_drives(dev, hd);
    object_unref(dev);
}

void create_ehci(SBSAMachineState* sms) {
    sysbus_create_simple("platform-ehci-usb", sbsa_ref_memmap[SBSA_EHCI].base, spi(sms, sbsa_ref_irqmap(SBSA_EHCI)));
}

// Called from create_pcie, since the link to the PCI bus must be set before the device is
// realized.
void create_smmu(SBSAMachineState* sms, PCIBus* bus) {
    Device* dev = zdev_new(TYPE_ARM_SMMUV3);
    object_property_set_link(dev, "primary-bus", bus, &error_abort);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, sbsa_ref_memmap[SBSA_SMMU].base);
    for (int i = 0; i < SMMU_IRQ_COUNT; i++) {
        // Line i goes to interrupt 12 + i.
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), i, spi(sms, sbsa_ref_irqmap(SBSA_SMMU) + i));
    }
}

void create_pcie(SBSAMachineState* sms, MemoryRegion* sysmem) {
    const MemMapRegion& ecam = sbsa_ref_memmap[SBSA_PCIE_ECAM];
    const MemMapRegion& mmio = sbsa_ref_memmap[SBSA_PCIE_MMIO];
    const MemMapRegion& mmio_high = sbsa_ref_memmap[SBSA_PCIE_MMIO_HIGH];
    const int irq = sbsa_ref_irqmap(SBSA_PCIE);

    SysBusDevice* gpex = sysbus_new(TYPE_GPEX_HOST);
    sysbus_realize_and_unref(gpex, &error_fatal);
    // Only the first 256 MiB of the bridge's configuration space are exposed.
    memory_region_init_as_alias(&sms->ecam_alias, sms, "pcie-ecam", sysbus_mmio_get_region(gpex, 0), 0, ecam.size);
    memory_region_attach_subregion(sysmem, ecam.base, &sms->ecam_alias);
    // Bus addresses equal CPU addresses in both memory windows.
    memory_region_init_as_alias(&sms->mmio_alias, sms, "pcie-mmio", sysbus_mmio_get_region(gpex, 1), mmio.base,
                                mmio.size);
    memory_region_attach_subregion(sysmem, mmio.base, &sms->mmio_alias);
    // A second view of the same bridge region, further in: the offset is the CPU address
    // 0x100000000, and the window runs for 1020 GiB up to RAM.
    memory_region_init_as_alias(&sms->mmio_high_alias, sms, "pcie-mmio-high", sysbus_mmio_get_region(gpex, 1),
                                mmio_high.base, mmio_high.size);
    memory_region_attach_subregion(sysmem, mmio_high.base, &sms->mmio_high_alias);
    sysbus_mmio_map(gpex, 2, sbsa_ref_memmap[SBSA_PCIE_PIO].base);
    for (int i = 0; i < GPEX_NUM_IRQS; i++) {
        sysbus_connect_irq(gpex, i, spi(sms, irq + i));
        gpex_set_irq_num(GPEX_HOST(gpex), i, irq + i);
    }

    PCIBus* bus = GPEX_HOST(gpex)->bus;
    for (NICDescription& nd : nic_descriptions()) {
        if (nd.used) {
            pci_nic_init_nofail(&nd, bus, "e1000e", nullptr);
        }
    }
    // A device number of -1 lets the bus choose a free slot, after the network cards have taken
    // theirs.
    pci_create_simple(bus, -1, "VGA");
    create_smmu(sms, bus);
}

void create_secure_ec(MemoryRegion* mem) {
    // The firmware's power control. It has no state to set up, so it is never realized.
    Device* dev = zdev_new("sbsa-ec");
    memory_region_attach_subregion(mem, sbsa_ref_memmap[SBSA_SECURE_EC].base,
                                   sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), 0));
}

// ---- The board ----

void sbsa_ref_init(Machine* machine) {
    board_require_ram(machine);
    SBSAMachineState* sms = SBSA_MACHINE(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    // Checked before anything is created, as an unsupported type ends the program.
    if (!cpu_type_valid(machine->cpu_type)) {
        error_report_msg("sbsa-ref: CPU type %s not supported", machine->cpu_type.c_str());
        exit(1);
    }

    // The Secure world sees the Non-secure memory where it has nothing of its own.
    memory_region_init_container(&sms->secure_sysmem, machine, "secure-memory", UINT64_MAX);
    MemoryRegion* secure_sysmem = &sms->secure_sysmem;
    // Priority -1 puts system memory below the Secure regions, which are attached at the default
    // 0. At address 0 the Secure world finds the firmware flash, while at 0x60000000 it falls
    // through to the Non-secure UART.
    memory_region_attach_subregion_prio(secure_sysmem, 0, sysmem, -1);

    const bool firmware_loaded = sbsa_firmware_init(sms, sysmem, secure_sysmem);

    // The firmware implements PSCI.
    sms->psci_conduit = ZOVA_PSCI_CONDUIT_DISABLED;

    // Tests the maximum rather than the started count, because the slot list is built for the
    // maximum.
    if (machine->smp.max_cpus > SBSA_MAX_CPUS) {
        error_report_msg("Number of SMP CPUs requested (%d) exceeds max CPUs supported by machine 'sbsa-ref' (%d)",
                         int(machine->smp.max_cpus), SBSA_MAX_CPUS);
        exit(1);
    }
    sms->smp_cpus = int32_t(machine->smp.cpus);

    // The window is 0x80000000000 bytes, so the message names 8192GB.
    if (machine->ram_size > sbsa_ref_memmap[SBSA_MEM].size) {
        error_report_msg("sbsa-ref: cannot model more than %dGB RAM", int(sbsa_ref_memmap[SBSA_MEM].size / GiB));
        exit(1);
    }

    const std::vector<CPUArchId>* possible_cpus = sbsa_ref_possible_cpu_arch_ids(machine);
    // Creates the first smp.cpus slots; the remaining ones stay as descriptions.
    for (unsigned n = 0; n < possible_cpus->size() && n < machine->smp.cpus; n++) {
        Object* cpuobj = object_new(machine->cpu_type);
        object_property_set_int(cpuobj, "mp-affinity", int64_t((*possible_cpus)[n].arch_id), nullptr);
        CPU* cs = static_cast<CPU*>(cpuobj);
        // Keeps the index equal to the slot number, which the tree and the interrupt wiring rely
        // on.
        cs->cpu_index = int(n);
        if (const std::optional<int64_t> node = (*possible_cpus)[n].props.node_id) {
            object_property_set_int(cpuobj, "node-id", *node, nullptr);
        }
        // EL3 and EL2 stay as the model has them.
        if (object_property_find(cpuobj, "reset-cbar")) {
            // Set only on models that have the property, since a failure here aborts.
            object_property_set_int(cpuobj, "reset-cbar", int64_t(sbsa_ref_memmap[SBSA_CPU_PERIPHS].base),
                                    &error_abort);
        }
        // Both views must be linked before the CPU is realized. They are containers, so RAM and
        // devices attached further down still appear to the CPUs.
        object_property_set_link(cpuobj, "memory", sysmem, &error_abort);
        object_property_set_link(cpuobj, "secure-memory", secure_sysmem, &error_abort);
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        object_unref(cpuobj);
    }

    memory_region_attach_subregion(sysmem, sbsa_ref_memmap[SBSA_MEM].base, machine->ram);

    // Needs smp_cpus and the slots' node numbers, both settled above.
    create_fdt(sms);
    create_secure_ram(secure_sysmem, &sms->secure_ram);
    // From here on spi() works, so the devices follow.
    create_gic(sms, sysmem);
    create_uart(sms, SBSA_UART, sysmem, serial_hd(0));
    create_uart(sms, SBSA_SECURE_UART, secure_sysmem, serial_hd(1));
    // A second Secure UART, for the firmware's standalone management partition.
    create_uart(sms, SBSA_SECURE_UART_MM, secure_sysmem, serial_hd(2));
    create_rtc(sms);
    create_wdt(sms);
    create_gpio(sms);
    create_ahci(sms);
    create_ehci(sms);
    create_pcie(sms, sysmem);
    create_secure_ec(secure_sysmem);

    sms->bootinfo.ram_size = machine->ram_size;
    sms->bootinfo.board_id = -1;
    // Start of RAM, 0x10000000000.
    sms->bootinfo.loader_start = sbsa_ref_memmap[SBSA_MEM].base;
    sms->bootinfo.build_dtb = sbsa_ref_dtb;
    sms->bootinfo.firmware_present = firmware_loaded;
    // Only a warning: the kernel is still loaded and started.
    if (!firmware_loaded && !machine->kernel_filename.empty()) {
        // The board's tree is for its firmware, which describes the devices to the kernel.
        warn_report_msg("machine 'sbsa-ref' boots Linux through its firmware, given with -bios or as the first flash "
                        "drive: without it, kernel '%s' starts on a device tree that names only the CPUs and memory, "
                        "where Linux finds no console and prints nothing",
                        machine->kernel_filename.c_str());
    }
    // Comes last, when memory, devices and the tree that sbsa_ref_dtb returns are complete.
    arm_load_kernel(ARM_CPU(first_cpu()), machine, &sms->bootinfo);
}

// Runs when the machine object is created, so the banks already exist when sbsa_ref_init attaches
// drives to them.
void sbsa_ref_instance_init(SBSAMachineState* sms) {
    sms->flash[0] = pflash_cfi01_create_bank(sms, "sbsa.flash0", "pflash0", SBSA_FLASH_SECTOR_SIZE);
    sms->flash[1] = pflash_cfi01_create_bank(sms, "sbsa.flash1", "pflash1", SBSA_FLASH_SECTOR_SIZE);
}

// Sets the defaults and the hooks through which generic machine code reaches the functions above.
void sbsa_ref_class_init(MachineClass* mc) {
    mc->init = sbsa_ref_init;
    mc->desc = "ZOVA 'SBSA Reference' ARM Virtual Machine";
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a57");
    mc->valid_cpu_types = valid_cpu_types;
    mc->max_cpus = SBSA_MAX_CPUS;
    mc->default_cpus = 4;
    mc->pci_allow_0_address = true;
    mc->minimum_page_bits = 12;
    // Drives given without an interface count as IDE, the kind create_ahci collects for its ports.
    mc->block_default_type = IF_IDE;
    mc->no_cdrom = true;
    mc->default_ram_size = 1 * GiB;
    mc->default_ram_id = "sbsa-ref.ram";
    mc->possible_cpu_arch_ids = sbsa_ref_possible_cpu_arch_ids;
    mc->cpu_index_to_instance_props = sbsa_ref_cpu_index_to_props;
    mc->get_default_cpu_node_id = sbsa_ref_get_default_cpu_node_id;
}

// Ties the state struct to the type name: class_init fills in the class, instance_init prepares
// each machine object.
const TypeRegistration<SBSAMachineState, MachineClass> sbsa_ref_type{{
    .name = TYPE_SBSA_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_init = hook<sbsa_ref_instance_init>,
    .class_init = hook<sbsa_ref_class_init>,
}};

}  // namespace
}  // namespace zova
