// The devices of the "virt" board, each created, wired and described by its node in the device tree.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <glib.h>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "arm/mmu/walk.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/notifier.h"
#include "base/util/random.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "boards/arm/boot.h"
#include "boards/virt/virt_acpi.h"
#include "boards/virt/virt_internal.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/acpi/nvdimm.h"
#include "hw/arm/smmuv3.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/char/pl011.h"
#include "hw/cxl/cxl_host.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gicv3.h"
#include "hw/mem/memory_device.h"
#include "hw/mem/pc_dimm.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci.h"
#include "hw/pci_host/gpex.h"
#include "hw/smbios/smbios.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/board/compat.h"
#include "machine/board/cpu_slots.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/hotplug.h"
#include "machine/device/platform_bus.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/fdt/device_tree.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "schema/common.h"

namespace zova {
namespace {

// Bytes that one CPU's redistributor takes. Every version other than 3 gets the version 4 size, so
// the answer means nothing for a GICv2, which has no redistributors; callers have to rule that out
// first, as virt_create_gic does.
int redist_size(const VirtMachineState* vms) {
    return vms->gic_version == VIRT_GIC_VERSION_3 ? GICV3_REDIST_SIZE : GICV4_REDIST_SIZE;
}

}  // namespace

// How many CPUs the redistributor region `region` of the memory map can serve. The division rounds
// down, so a tail too short for a whole redistributor does not count: at 128 KiB each, a region of
// 1 MiB holds 8, and one of 1.1 MiB still holds 8.
unsigned virt_redist_capacity(const VirtMachineState* vms, int region) {
    return unsigned(vms->memmap[region].size / uint64_t(redist_size(vms)));
}

namespace {

// Completes the flags cell of a private interrupt. The GICv2 binding wants a mask of the CPUs that
// receive the interrupt in the same cell as the trigger type; later versions have no such field
// and get `flags` back unchanged.
uint32_t ppi_flags(const VirtMachineState* vms, uint32_t flags) {
    if (vms->gic_version == VIRT_GIC_VERSION_2) {
        const unsigned n = vms->smp.cpus;
        // One bit per CPU, cut to the width of the field. With 4 CPUs the mask is 0xf. The test
        // for 32 is needed because shifting a 32-bit value by its full width is undefined in C++.
        const uint32_t mask = (n >= 32 ? ~0u : ((1u << n) - 1)) & ((1u << GIC_FDT_IRQ_PPI_CPU_WIDTH) - 1);
        flags |= mask << GIC_FDT_IRQ_PPI_CPU_START;
    }
    return flags;
}

// Writes `cells` as one property. Device tree cells are big-endian whatever the host is, so each
// is converted first, and the length is passed in bytes, four per cell.
void setprop_cell_array(DeviceTree* fdt, const std::string& node, const char* prop, std::span<const uint32_t> cells) {
    std::vector<uint32_t> be;
    for (uint32_t c : cells) {
        be.push_back(GUINT32_TO_BE(c));
    }
    zova_fdt_setprop(fdt, node.c_str(), prop, be.data(), int(be.size() * 4));
}

}  // namespace

// The form for cells known at the call, as a braced list. The span only points into that list,
// which lives until the call returns, so nothing may keep it.
void virt_setprop_cells(DeviceTree* fdt, const std::string& node, const char* prop,
                        std::initializer_list<uint32_t> cells) {
    setprop_cell_array(fdt, node, prop, std::span<const uint32_t>(cells.begin(), cells.size()));
}

namespace {

// Writes a "reg" property of base and size pairs, two cells for each number. That fits only under
// a parent whose #address-cells and #size-cells are both 2, which virt_create_fdt sets on the root
// and fdt_add_gic_node on the interrupt controller. The order of `regions` is kept, and bindings
// give meaning to it.
void setprop_reg(DeviceTree* fdt, const std::string& node, std::initializer_list<MemMapEntry> regions) {
    std::vector<SizedCell> cells;
    for (const MemMapEntry& r : regions) {
        cells.push_back({2, r.base});
        cells.push_back({2, r.size});
    }
    zova_fdt_setprop_sized_cells(fdt, node.c_str(), "reg", cells);
}

// Adds both seeds to `node` from a single draw of 40 random bytes: the first 8 become "kaslr-seed"
// and the other 32 "rng-seed", so the two share no bytes.
void set_random_seeds(DeviceTree* fdt, const char* node) {
    std::array<uint8_t, 40> seed{};
    LocalError err;
    if (zova_guest_random_bytes(seed, err.out()) < 0) {
        // Without random bytes the node gets neither property, and the error is dropped, not
        // reported. The guest then starts without seeds from the board.
        return;
    }
    uint64_t kaslr = 0;
    memcpy(&kaslr, seed.data(), 8);
    zova_fdt_setprop_u64(fdt, node, "kaslr-seed", kaslr);
    zova_fdt_setprop(fdt, node, "rng-seed", seed.data() + 8, 32);
}

}  // namespace

// Makes the tree that the other functions here add to, so it has to run before them. It also
// leaves behind the clock phandle, which the UART, RTC and GPIO nodes refer to, and the chosen
// nodes, where virt_create_uart puts the console path.
void virt_create_fdt(VirtMachineState* vms) {
    vms->fdt = std::make_unique<DeviceTree>(create_device_tree());
    DeviceTree* fdt = virt_fdt_of(vms);
    vms->fdt_size = fdt->size();

    zova_fdt_setprop_string(fdt, "/", "compatible", "linux,dummy-virt");
    zova_fdt_setprop_cell(fdt, "/", "#address-cells", 2);
    zova_fdt_setprop_cell(fdt, "/", "#size-cells", 2);
    zova_fdt_setprop_string(fdt, "/", "model", "linux,dummy-virt");

    zova_fdt_add_subnode(fdt, "/chosen");
    if (vms->dtb_randomness) {
        set_random_seeds(fdt, "/chosen");
    }
    if (vms->secure) {
        // The Secure counterpart of /chosen exists only on a secure board. virt_create_uart writes
        // to it for every UART but VIRT_UART, so such a UART needs a secure board.
        zova_fdt_add_subnode(fdt, "/secure-chosen");
        if (vms->dtb_randomness) {
            set_random_seeds(fdt, "/secure-chosen");
        }
    }

    // A fixed clock for the PrimeCell devices, which need one to probe.
    vms->clock_phandle = zova_fdt_next_phandle(fdt);
    zova_fdt_add_subnode(fdt, "/apb-pclk");
    zova_fdt_setprop_string(fdt, "/apb-pclk", "compatible", "fixed-clock");
    zova_fdt_setprop_cell(fdt, "/apb-pclk", "#clock-cells", 0);
    zova_fdt_setprop_cell(fdt, "/apb-pclk", "clock-frequency", 24000000);
    zova_fdt_setprop_string(fdt, "/apb-pclk", "clock-output-names", "clk24mhz");
    zova_fdt_setprop_cell(fdt, "/apb-pclk", "phandle", vms->clock_phandle);
    // The distances between the NUMA nodes, when they were given: a triple of two nodes and their distance for
    // each ordered pair.
    const NumaState* numa = vms->numa_state.get();
    if (numa && numa->num_nodes > 0 && numa->have_numa_distance) {
        std::vector<uint32_t> matrix;
        for (int i = 0; i < numa->num_nodes; i++) {
            for (int j = 0; j < numa->num_nodes; j++) {
                // Rows go in order of the first node, then the second. Two nodes at distance 10
                // from themselves and 20 from each other give 0 0 10, 0 1 20, 1 0 20, 1 1 10.
                matrix.insert(matrix.end(), {uint32_t(i), uint32_t(j), numa->nodes[i].distance[j]});
            }
        }
        zova_fdt_add_subnode(fdt, "/distance-map");
        zova_fdt_setprop_string(fdt, "/distance-map", "compatible", "numa-distance-map-v1");
        setprop_cell_array(fdt, "/distance-map", "distance-matrix", matrix);
    }
}

// Describes the architected timers with one node for all CPUs, taking the features from the first
// CPU. The CPUs must therefore exist by now, and the GIC version must be settled, since ppi_flags
// depends on it.
void virt_fdt_add_timer_nodes(VirtMachineState* vms) {
    DeviceTree* fdt = virt_fdt_of(vms);
    // Boards of old releases told the guest the timers were edge-triggered.
    const uint32_t flags =
        ppi_flags(vms, VIRT_MACHINE_GET_CLASS(vms)->edge_triggered_timers ? GIC_FDT_IRQ_FLAGS_EDGE_LO_HI
                                                                          : GIC_FDT_IRQ_FLAGS_LEVEL_HI);
    zova_fdt_add_subnode(fdt, "/timer");
    ARMCPU* cpu = ARM_CPU(first_cpu());
    if (arm_feature(&cpu->env, ARM_FEATURE_V8)) {
        // The most specific name comes first; a guest that knows only the older binding can still
        // match the second.
        const char* const compat[] = {"arm,armv8-timer", "arm,armv7-timer"};
        zova_fdt_setprop_strings(fdt, "/timer", "compatible", compat);
    } else {
        zova_fdt_setprop_string(fdt, "/timer", "compatible", "arm,armv7-timer");
    }
    // An empty property, whose presence is the whole message: the timers never lose their state in
    // a low-power mode, so the guest needs no other timer to wake it.
    zova_fdt_setprop(fdt, "/timer", "always-on", nullptr, 0);
    // The binding tells the timers apart by position alone: Secure EL1, Non-secure EL1, virtual,
    // then EL2. Moving a triple would make the guest wait on the wrong interrupt.
    std::vector<uint32_t> interrupts = {
        GIC_FDT_IRQ_TYPE_PPI, ARCH_TIMER_S_EL1_IRQ, flags, GIC_FDT_IRQ_TYPE_PPI, ARCH_TIMER_NS_EL1_IRQ, flags,
        GIC_FDT_IRQ_TYPE_PPI, ARCH_TIMER_VIRT_IRQ,  flags, GIC_FDT_IRQ_TYPE_PPI, ARCH_TIMER_NS_EL2_IRQ, flags};
    // The EL2 virtual timer comes with the virtualization host extensions.
    if (cpu_isar_feature(aa64_vh, cpu)) {
        // Fifth and last, so that the four positions before it keep their meaning when it is left
        // out.
        interrupts.insert(interrupts.end(), {GIC_FDT_IRQ_TYPE_PPI, ARCH_TIMER_NS_EL2_VIRT_IRQ, flags});
    }
    setprop_cell_array(fdt, "/timer", "interrupts", interrupts);
}

// Adds a node for each CPU and, unless the board class forbids it, a cpu-map that places them in
// sockets, clusters, cores and threads. The first loop over the CPUs settles the width of "reg",
// the second makes the nodes and collects phandles, and the last one refers to those phandles from
// the map.
void virt_fdt_add_cpu_nodes(VirtMachineState* vms) {
    DeviceTree* fdt = virt_fdt_of(vms);
    const int smp_cpus = int(vms->smp.cpus);
    int addr_cells = 1;
    for (int cpu = 0; cpu < smp_cpus; cpu++) {
        // Looks for any affinity bits above the low 32. All the CPU nodes share the parent's one
        // #address-cells, so a single CPU with an affinity such as 0x100000000 makes every "reg"
        // two cells wide.
        if (ARM_CPU(zova_get_cpu(cpu))->mp_affinity & 0xff00000000ull) {
            addr_cells = 2;
        }
    }
    zova_fdt_add_subnode(fdt, "/cpus");
    zova_fdt_setprop_cell(fdt, "/cpus", "#address-cells", uint32_t(addr_cells));
    // A CPU's "reg" is an identifier with no extent, so it carries no size cells.
    zova_fdt_setprop_cell(fdt, "/cpus", "#size-cells", 0);

    std::vector<uint32_t> phandles(smp_cpus);
    // Runs downwards because a new subnode goes in front of its siblings; the guest then meets
    // cpu@0 first. The node name uses the index, while "reg" holds the affinity, and the two may
    // differ.
    for (int cpu = smp_cpus - 1; cpu >= 0; cpu--) {
        const std::string node = string_printf("/cpus/cpu@%d", cpu);
        ARMCPU* armcpu = ARM_CPU(zova_get_cpu(cpu));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "device_type", "cpu");
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", armcpu->dt_compatible);
        // A lone CPU has no others to start, so the method is given only when there are several
        // and PSCI can be called.
        if (vms->psci_conduit != ZOVA_PSCI_CONDUIT_DISABLED && smp_cpus > 1) {
            zova_fdt_setprop_string(fdt, node.c_str(), "enable-method", "psci");
        }
        if (addr_cells == 2) {
            zova_fdt_setprop_u64(fdt, node.c_str(), "reg", armcpu->mp_affinity);
        } else {
            zova_fdt_setprop_cell(fdt, node.c_str(), "reg", uint32_t(armcpu->mp_affinity));
        }
        const CPUArchId& slot = vms->possible_cpus[cpu];
        // The node id is optional. A CPU that was assigned to no NUMA node gets no property,
        // rather than node 0.
        if (slot.props.node_id) {
            zova_fdt_setprop_cell(fdt, node.c_str(), "numa-node-id", uint32_t(*slot.props.node_id));
        }
        // Only the cpu-map refers to these phandles, so they are made under the same condition as
        // the map. Otherwise the entries stay 0 and are not read.
        if (!VIRT_MACHINE_GET_CLASS(vms)->no_cpu_topology) {
            phandles[cpu] = zova_fdt_next_phandle(fdt);
            zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", phandles[cpu]);
        }
    }

    // Boards of old releases describe no topology.
    if (VIRT_MACHINE_GET_CLASS(vms)->no_cpu_topology) {
        return;
    }
    zova_fdt_add_subnode(fdt, "/cpus/cpu-map");
    const CpuTopology& t = vms->smp;
    for (int cpu = smp_cpus - 1; cpu >= 0; cpu--) {
        std::string map;
        // Splits the flat index with threads varying fastest, then cores, clusters and sockets.
        // Core and cluster are numbered afresh within their parent. With 2 clusters of 4 cores of
        // 2 threads, CPU 13 is in socket 0 (13 / 16), cluster 1 (13 / 8), core 2 (6 % 4), thread 1
        // (13 % 2).
        const unsigned socket = cpu / (t.clusters * t.cores * t.threads);
        const unsigned cluster = (cpu / (t.cores * t.threads)) % t.clusters;
        const unsigned core = (cpu / t.threads) % t.cores;
        if (t.threads > 1) {
            map = string_printf("/cpus/cpu-map/socket%u/cluster%u/core%u/thread%u", socket, cluster, core,
                                unsigned(cpu) % t.threads);
        } else {
            // With one thread per core the core itself is the leaf that names the CPU, and no
            // thread level is written.
            map = string_printf("/cpus/cpu-map/socket%u/cluster%u/core%u", socket, cluster, core);
        }
        // Adds a whole path, not just a last node: the socket and cluster levels are created by no
        // other call here.
        zova_fdt_add_path(fdt, map.c_str());
        zova_fdt_setprop_cell(fdt, map.c_str(), "cpu", phandles[cpu]);
    }
}

namespace {

// Describes the interrupt controller and records its phandle, which the PCIe interrupt map needs
// later. `redist_regions` must be the count that the device was configured with, or the guest
// would look for redistributors where none are mapped. GICv2 ignores it.
void fdt_add_gic_node(VirtMachineState* vms, int redist_regions) {
    DeviceTree* fdt = virt_fdt_of(vms);
    vms->gic_phandle = zova_fdt_next_phandle(fdt);
    // Set on the root, this is inherited, so the device nodes in the rest of the tree can give
    // "interrupts" without naming a controller.
    zova_fdt_setprop_cell(fdt, "/", "interrupt-parent", vms->gic_phandle);
    const std::string node = string_printf("/intc@%" PRIx64, uint64_t(vms->memmap[VIRT_GIC_DIST].base));
    zova_fdt_add_subnode(fdt, node.c_str());
    // Type, number and flags, the triple that every "interrupts" property here is built from.
    zova_fdt_setprop_cell(fdt, node.c_str(), "#interrupt-cells", 3);
    zova_fdt_setprop(fdt, node.c_str(), "interrupt-controller", nullptr, 0);
    // For the children, the v2m frame or the ITS, whose "reg" is written with two cells per
    // number. The PCIe interrupt map also relies on this value: it puts two address cells after
    // the GIC's phandle.
    zova_fdt_setprop_cell(fdt, node.c_str(), "#address-cells", 2);
    zova_fdt_setprop_cell(fdt, node.c_str(), "#size-cells", 2);
    // Empty ranges mean that child addresses equal those of the parent, so the children can use
    // plain addresses of the memory map.
    zova_fdt_setprop(fdt, node.c_str(), "ranges", nullptr, 0);
    const auto& m = vms->memmap;
    if (vms->gic_version == VIRT_GIC_VERSION_2) {
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "arm,cortex-a15-gic");
        if (vms->virtualization) {
            // The binding fixes this order: distributor, CPU interface, hypervisor interface,
            // virtual CPU interface. The last two are mapped only with virtualization, so they are
            // listed only then.
            setprop_reg(fdt, node, {m[VIRT_GIC_DIST], m[VIRT_GIC_CPU], m[VIRT_GIC_HYP], m[VIRT_GIC_VCPU]});
        } else {
            setprop_reg(fdt, node, {m[VIRT_GIC_DIST], m[VIRT_GIC_CPU]});
        }
    } else {
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "arm,gic-v3");
        // Tells the guest how many of the "reg" entries after the distributor are redistributor
        // regions; it has to match the list written below.
        zova_fdt_setprop_cell(fdt, node.c_str(), "#redistributor-regions", uint32_t(redist_regions));
        if (redist_regions == 1) {
            setprop_reg(fdt, node, {m[VIRT_GIC_DIST], m[VIRT_GIC_REDIST]});
        } else {
            setprop_reg(fdt, node, {m[VIRT_GIC_DIST], m[VIRT_GIC_REDIST], m[VIRT_HIGH_GIC_REDIST]});
        }
    }
    if (vms->virtualization) {
        virt_setprop_cells(fdt, node, "interrupts",
                           {GIC_FDT_IRQ_TYPE_PPI, ARCH_GIC_MAINT_IRQ, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    }
    zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", vms->gic_phandle);
}

}  // namespace

// Describes the performance monitors, judged by the first CPU, and adds nothing when that CPU has
// none.
void virt_fdt_add_pmu_nodes(VirtMachineState* vms) {
    ARMCPU* armcpu = ARM_CPU(first_cpu());
    if (!arm_feature(&armcpu->env, ARM_FEATURE_PMU)) {
        // The feature bit and the "pmu" property must agree: a CPU without the feature may not
        // still claim the property is on.
        assert(!object_property_get_bool(armcpu, "pmu", nullptr));
        return;
    }
    DeviceTree* fdt = virt_fdt_of(vms);
    zova_fdt_add_subnode(fdt, "/pmu");
    if (arm_feature(&armcpu->env, ARM_FEATURE_V8)) {
        zova_fdt_setprop_string(fdt, "/pmu", "compatible", "arm,armv8-pmuv3");
        virt_setprop_cells(fdt, "/pmu", "interrupts",
                           {GIC_FDT_IRQ_TYPE_PPI, VIRTUAL_PMU_IRQ, ppi_flags(vms, GIC_FDT_IRQ_FLAGS_LEVEL_HI)});
    }
}

namespace {

// The GIC input for shared interrupt `n`, counted from 0 as in the device tree, not by the
// architecture's interrupt id, which is 32 higher. It reads vms->gic, so virt_create_gic must have
// run before any device is wired through it.
IRQ* spi(VirtMachineState* vms, int n) { return zdev_get_gpio_in(vms->gic, n); }

}  // namespace

// The boot firmware of this board expects two chips of 16 bits side by side.
void virt_flash_create(VirtMachineState* vms) {
    // The banks are only created here. virt_firmware_init later gives them their drives and maps
    // them, so it depends on both pointers being set.
    vms->flash[0] = pflash_cfi01_create_bank(vms, "virt.flash0", "pflash0", VIRT_FLASH_SECTOR_SIZE);
    vms->flash[1] = pflash_cfi01_create_bank(vms, "virt.flash1", "pflash1", VIRT_FLASH_SECTOR_SIZE);
}

namespace {

// Splits the flash window into two equal banks, each placed in its own view of memory: a window of
// 128 MiB gives 64 MiB to each, with the second starting 64 MiB above the first. On a board
// without a Secure world the caller passes the same region twice.
void virt_flash_map(VirtMachineState* vms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem) {
    // Bank 0 holds the boot firmware, Secure when the board is; bank 1 its variables, always Non-secure.
    const hwaddr flashsize = vms->memmap[VIRT_FLASH].size / 2;
    const hwaddr flashbase = vms->memmap[VIRT_FLASH].base;
    pflash_cfi01_map_bank(vms->flash[0], flashbase, flashsize, secure_sysmem);
    pflash_cfi01_map_bank(vms->flash[1], flashbase + flashsize, flashsize, sysmem);
}

}  // namespace

// Describes the banks in the same halves that virt_flash_map uses; the two must be changed
// together. Whether there is a Secure world is read from the two regions being different objects,
// not from vms->secure.
void virt_flash_fdt(VirtMachineState* vms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem) {
    DeviceTree* fdt = virt_fdt_of(vms);
    const hwaddr flashsize = vms->memmap[VIRT_FLASH].size / 2;
    const hwaddr flashbase = vms->memmap[VIRT_FLASH].base;
    if (sysmem == secure_sysmem) {
        const std::string node = string_printf("/flash@%" PRIx64, uint64_t(flashbase));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "cfi-flash");
        // Both banks are in one view here, so a single node lists them as two ranges.
        setprop_reg(fdt, node, {{flashbase, flashsize}, {flashbase + flashsize, flashsize}});
        zova_fdt_setprop_cell(fdt, node.c_str(), "bank-width", 4);
    } else {
        // Only the Secure world sees bank 0.
        std::string node = string_printf("/secflash@%" PRIx64, uint64_t(flashbase));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "cfi-flash");
        setprop_reg(fdt, node, {{flashbase, flashsize}});
        zova_fdt_setprop_cell(fdt, node.c_str(), "bank-width", 4);
        // "status" speaks to the Non-secure world and "secure-status" overrides it for the Secure
        // one, so this pair hides the node from a normal guest and leaves it usable for Secure
        // firmware. The same pair marks the other Secure devices below.
        zova_fdt_setprop_string(fdt, node.c_str(), "status", "disabled");
        zova_fdt_setprop_string(fdt, node.c_str(), "secure-status", "okay");
        node = string_printf("/flash@%" PRIx64, uint64_t(flashbase + flashsize));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "cfi-flash");
        setprop_reg(fdt, node, {{flashbase + flashsize, flashsize}});
        zova_fdt_setprop_cell(fdt, node.c_str(), "bank-width", 4);
    }
}

/// Attaches the firmware drive or the -bios image to bank 0. Returns whether there is firmware.
bool virt_firmware_init(VirtMachineState* vms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem) {
    // Drive unit 0 goes to bank 0 and unit 1 to bank 1. The banks get their drives first, are
    // mapped next, and only then is firmware loaded, into bank 0 alone.
    for (int i = 0; i < 2; i++) {
        pflash_cfi01_legacy_drive(vms->flash[size_t(i)], drive_get(IF_PFLASH, 0, i));
    }
    virt_flash_map(vms, sysmem, secure_sysmem);
    return pflash_cfi01_load_firmware(vms->flash[0], vms->firmware);
}

void virt_create_fw_cfg(VirtMachineState* vms, AddressSpace* as) {
    const hwaddr base = vms->memmap[VIRT_FW_CFG].base;
    const hwaddr size = vms->memmap[VIRT_FW_CFG].size;
    // The data register is at the base and is 8 bytes wide, the selector follows at offset 8 and
    // the DMA address register at 16. `as` is the address space that DMA goes through.
    vms->fw_cfg = fw_cfg_create_mem(base + 8, base, 8, base + 16, as);
    fw_cfg_add_i16(vms->fw_cfg, FW_CFG_NB_CPUS, uint16_t(vms->smp.cpus));

    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/fw-cfg@%" PRIx64, uint64_t(base));
    zova_fdt_add_subnode(fdt, node.c_str());
    zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "zova,fw-cfg-mmio");
    setprop_reg(fdt, node, {{base, size}});
    zova_fdt_setprop(fdt, node.c_str(), "dma-coherent", nullptr, 0);
}

// Makes the bus for devices that are added without a fixed place in the memory map. It owns one
// window of addresses and a block of 64 interrupts. The GIC must exist already, since the lines
// are connected here.
void virt_create_platform_bus(VirtMachineState* vms) {
    SysBusDevice* dev = sysbus_new(TYPE_PLATFORM_BUS_DEVICE);
    dev->id = TYPE_PLATFORM_BUS_DEVICE;
    zdev_prop_set_uint32(dev, "num_irqs", 64);
    // The property is 32 bits wide, so the window in the memory map has to stay below 4 GiB.
    zdev_prop_set_uint32(dev, "mmio_size", uint32_t(vms->memmap[VIRT_PLATFORM_BUS].size));
    sysbus_realize_and_unref(dev, &error_fatal);
    vms->platform_bus_dev = static_cast<PlatformBusDevice*>(dev);
    for (int i = 0; i < 64; i++) {
        // Line i of the bus goes to the i-th interrupt from the base. The loop count has to equal
        // "num_irqs" above, and the map must keep all 64 numbers free for this bus.
        sysbus_connect_irq(dev, i, spi(vms, irqmap(VIRT_PLATFORM_BUS) + i));
    }
    memory_region_attach_subregion_prio(get_system_memory_root(), vms->memmap[VIRT_PLATFORM_BUS].base,
                                        sysbus_mmio_get_region(dev, 0), 0);
}

// Creates the interrupt controller, wires it to each CPU in both directions, describes it, and
// adds the MSI controller that suits its version. The CPUs and the tree must exist before, and
// everything that calls spi() or reads msi_phandle, PCIe included, must come after. `mem` is the
// memory that message interrupt tables are read from.
void virt_create_gic(VirtMachineState* vms, MemoryRegion* mem) {
    const unsigned smp_cpus = vms->smp.cpus;
    const bool v2 = vms->gic_version == VIRT_GIC_VERSION_2;
    SysBusDevice* gicbusdev = sysbus_new(v2 ? TYPE_ARM_GIC : TYPE_ARM_GICV3);
    Device* gicdev = gicbusdev;
    vms->gic = gicdev;
    // The enumerator is passed on as the architecture revision, so the values of the enumeration
    // must equal the version numbers.
    zdev_prop_set_uint32(gicdev, "revision", uint32_t(vms->gic_version));
    zdev_prop_set_uint32(gicdev, "num-cpu", smp_cpus);
    // The count includes the 32 private interrupts that each CPU sees, on top of the NUM_IRQS
    // shared ones.
    zdev_prop_set_uint32(gicdev, "num-irq", NUM_IRQS + 32);
    zdev_prop_set_bit(gicdev, "has-security-extensions", vms->secure);

    int redist_regions = 1;
    if (!v2) {
        const unsigned capacity = virt_redist_capacity(vms, VIRT_GIC_REDIST);
        // The second region is used only when the CPUs do not fit the first and the high region is
        // enabled. With room for 123 in the first, 200 CPUs give regions of 123 and 77.
        redist_regions = smp_cpus > capacity && vms->highmem_redists ? 2 : 1;
        // The length sizes the array property, so it must be set before any element.
        zdev_prop_set_uint32(gicdev, "len-redist-region-count", uint32_t(redist_regions));
        zdev_prop_set_uint32(gicdev, "redist-region-count[0]", std::min(smp_cpus, capacity));
        if (redist_regions == 2) {
            // Limited to what the high region can hold. The subtraction cannot wrap, since two
            // regions are chosen only when there are more CPUs than `capacity`.
            zdev_prop_set_uint32(gicdev, "redist-region-count[1]",
                                 std::min(smp_cpus - capacity, virt_redist_capacity(vms, VIRT_HIGH_GIC_REDIST)));
        }
        if (vms->tcg_its) {
            // LPIs keep their configuration and pending state in guest memory, so the device needs
            // a link to that memory when they are switched on. Both must be set before it is
            // realized.
            object_property_set_link(gicdev, "sysmem", mem, &error_fatal);
            zdev_prop_set_bit(gicdev, "has-lpi", true);
        }
    } else {
        zdev_prop_set_bit(gicdev, "has-virtualization-extensions", vms->virtualization);
    }
    sysbus_realize_and_unref(gicbusdev, &error_fatal);
    // The indexes follow the device's own order of regions. Index 0 is the distributor in every
    // version, while index 1 is the redistributors from version 3 on and the CPU interface in
    // version 2.
    sysbus_mmio_map(gicbusdev, 0, vms->memmap[VIRT_GIC_DIST].base);
    if (!v2) {
        sysbus_mmio_map(gicbusdev, 1, vms->memmap[VIRT_GIC_REDIST].base);
        if (redist_regions == 2) {
            sysbus_mmio_map(gicbusdev, 2, vms->memmap[VIRT_HIGH_GIC_REDIST].base);
        }
    } else {
        sysbus_mmio_map(gicbusdev, 1, vms->memmap[VIRT_GIC_CPU].base);
        if (vms->virtualization) {
            sysbus_mmio_map(gicbusdev, 2, vms->memmap[VIRT_GIC_HYP].base);
            sysbus_mmio_map(gicbusdev, 3, vms->memmap[VIRT_GIC_VCPU].base);
        }
    }

    // The GIC's inputs are its SPIs, then per CPU 16 SGIs and 16 PPIs.
    for (unsigned i = 0; i < smp_cpus; i++) {
        Device* cpudev = zova_get_cpu(int(i));
        // The input of this CPU's PPI 0, past all the SPIs, the blocks of lower CPUs and its own
        // SGIs. For CPU 1 that is NUM_IRQS + 32 + 16. The timer, PMU and maintenance numbers are
        // offsets from here.
        const int ppibase = NUM_IRQS + int(i) * GIC_INTERNAL + GIC_NR_SGIS;
        board_connect_arch_timers(cpudev, gicdev, ppibase);
        if (!v2) {
            // From version 3 on, the CPU interface is part of the CPU, so the maintenance
            // interrupt is an output of the CPU. In version 2 it comes out of the GIC itself, as
            // handled in the other branch.
            zdev_connect_gpio_out_named(cpudev, "gicv3-maintenance-interrupt", 0,
                                        zdev_get_gpio_in(gicdev, ppibase + ARCH_GIC_MAINT_IRQ));
        } else if (vms->virtualization) {
            sysbus_connect_irq(gicbusdev, int(i + 4 * smp_cpus),
                               zdev_get_gpio_in(gicdev, ppibase + ARCH_GIC_MAINT_IRQ));
        }
        zdev_connect_gpio_out_named(cpudev, "pmu-interrupt", 0, zdev_get_gpio_in(gicdev, ppibase + VIRTUAL_PMU_IRQ));
        // The GIC's outputs are grouped by kind, not by CPU: all IRQ lines, then all FIQ, virtual
        // IRQ and virtual FIQ lines, and in version 2 the maintenance lines last. With 4 CPUs, CPU
        // 1 has outputs 1, 5, 9, 13 and 17.
        sysbus_connect_irq(gicbusdev, int(i), zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(gicbusdev, int(i + smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(gicbusdev, int(i + 2 * smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(gicbusdev, int(i + 3 * smp_cpus), zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
    }

    // Comes before the MSI controller below, whose node is a child of this one.
    fdt_add_gic_node(vms, redist_regions);
    DeviceTree* fdt = virt_fdt_of(vms);
    // Must be spelled as fdt_add_gic_node spells it, because the child nodes are added under this
    // path.
    const std::string intc = string_printf("/intc@%" PRIx64, uint64_t(vms->memmap[VIRT_GIC_DIST].base));
    if (v2) {
        SysBusDevice* v2m = sysbus_new("arm-gicv2m");
        // The frame turns a message written to it into one of 64 shared interrupts starting at
        // this base. The property, the count and the connections below describe the same block and
        // must agree.
        zdev_prop_set_uint32(v2m, "base-spi", uint32_t(irqmap(VIRT_GIC_V2M)));
        zdev_prop_set_uint32(v2m, "num-spi", 64);
        sysbus_realize_and_unref(v2m, &error_fatal);
        sysbus_mmio_map(v2m, 0, vms->memmap[VIRT_GIC_V2M].base);
        vms->msi_controller = VIRT_MSI_CTRL_GICV2M;
        for (int i = 0; i < 64; i++) {
            sysbus_connect_irq(v2m, i, spi(vms, irqmap(VIRT_GIC_V2M) + i));
        }
        // A phandle other than 0 is what makes virt_create_pcie write an "msi-map", so it is set
        // only where an MSI controller was created.
        vms->msi_phandle = zova_fdt_next_phandle(fdt);
        const std::string node =
            string_printf("%s/v2m@%" PRIx64, intc.c_str(), uint64_t(vms->memmap[VIRT_GIC_V2M].base));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "arm,gic-v2m-frame");
        zova_fdt_setprop(fdt, node.c_str(), "msi-controller", nullptr, 0);
        setprop_reg(fdt, node, {vms->memmap[VIRT_GIC_V2M]});
        zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", vms->msi_phandle);
    } else if (vms->its && vms->tcg_its) {
        // Needs both flags: the ITS sends its interrupts as LPIs, and the GIC above was given
        // those only under tcg_its.
        SysBusDevice* its = sysbus_new("arm-gicv3-its");
        object_property_set_link(its, "parent-gicv3", gicdev, &error_abort);
        sysbus_realize_and_unref(its, &error_fatal);
        sysbus_mmio_map(its, 0, vms->memmap[VIRT_GIC_ITS].base);
        vms->msi_controller = VIRT_MSI_CTRL_ITS;
        vms->msi_phandle = zova_fdt_next_phandle(fdt);
        const std::string node =
            string_printf("%s/its@%" PRIx64, intc.c_str(), uint64_t(vms->memmap[VIRT_GIC_ITS].base));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "arm,gic-v3-its");
        zova_fdt_setprop(fdt, node.c_str(), "msi-controller", nullptr, 0);
        // One cell, the device id. It is what the last part of each "msi-map" entry translates a
        // requester id into.
        zova_fdt_setprop_cell(fdt, node.c_str(), "#msi-cells", 1);
        setprop_reg(fdt, node, {vms->memmap[VIRT_GIC_ITS]});
        zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", vms->msi_phandle);
    }
}

/// The tag RAM of the RAM at `base`: a byte for each 32 bytes, at base / 32 of the tag view.
void virt_create_tag_ram(MemoryRegion* tag_sysmem, MemoryRegion* tag_ram, hwaddr base, hwaddr size, const char* name) {
    // The architecture keeps a 4-bit tag for each 16 bytes, so one byte covers 32. RAM of 1 GiB at
    // 0x40000000 gets 32 MiB of tags at 0x2000000 of the tag view.
    memory_region_init_ram_migratable(tag_ram, nullptr, name, size / 32, &error_fatal);
    memory_region_attach_subregion(tag_sysmem, base / 32, tag_ram);
}

/// The Secure RAM, which only the Secure world sees.
void virt_create_secure_ram(VirtMachineState* vms, MemoryRegion* secure_sysmem, MemoryRegion* secure_tag_sysmem) {
    const MemMapEntry& region = vms->memmap[VIRT_SECURE_MEM];
    memory_region_init_ram_migratable(&vms->secure_ram, nullptr, "virt.secure-ram", region.size, &error_fatal);
    memory_region_attach_subregion(secure_sysmem, region.base, &vms->secure_ram);

    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/secram@%" PRIx64, uint64_t(region.base));
    zova_fdt_add_subnode(fdt, node.c_str());
    // The node is an ordinary memory node; only the status pair below keeps a Non-secure guest
    // from taking it as its own RAM.
    zova_fdt_setprop_string(fdt, node.c_str(), "device_type", "memory");
    setprop_reg(fdt, node, {region});
    zova_fdt_setprop_string(fdt, node.c_str(), "status", "disabled");
    zova_fdt_setprop_string(fdt, node.c_str(), "secure-status", "okay");
    // A null view means that no Secure tags are wanted, and the RAM then goes without.
    if (secure_tag_sysmem) {
        virt_create_tag_ram(secure_tag_sysmem, &vms->secure_tag_ram, region.base, region.size, "mach-virt.secure-tag");
    }
}

// Creates a serial port in the view `mem` and makes it the console of its world. VIRT_UART is the
// normal one; any other region is taken to be Secure and is described as such, so it should be
// paired with the Secure view.
void virt_create_uart(VirtMachineState* vms, VirtRegion uart, MemoryRegion* mem, Chardev* chr) {
    const hwaddr base = vms->memmap[uart].base;
    SysBusDevice* dev = sysbus_new(TYPE_PL011);
    zdev_prop_set_chr(dev, "chardev", chr);
    sysbus_realize_and_unref(dev, &error_fatal);
    memory_region_attach_subregion(mem, base, sysbus_mmio_get_region(dev, 0));
    sysbus_connect_irq(dev, 0, spi(vms, irqmap(uart)));

    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/pl011@%" PRIx64, uint64_t(base));
    zova_fdt_add_subnode(fdt, node.c_str());
    // A list of strings in one literal: the inner NUL separates the names and sizeof counts the
    // final one, which the property needs as well. strlen would stop after the first name.
    const char compat[] = "arm,pl011\0arm,primecell";
    zova_fdt_setprop(fdt, node.c_str(), "compatible", compat, sizeof(compat));
    setprop_reg(fdt, node, {vms->memmap[uart]});
    virt_setprop_cells(fdt, node, "interrupts",
                       {GIC_FDT_IRQ_TYPE_SPI, uint32_t(irqmap(uart)), GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    // The device has two clocks and both run from the same fixed source. They pair by position
    // with the two names below.
    virt_setprop_cells(fdt, node, "clocks", {vms->clock_phandle, vms->clock_phandle});
    const char names[] = "uartclk\0apb_pclk";
    zova_fdt_setprop(fdt, node.c_str(), "clock-names", names, sizeof(names));
    if (uart == VIRT_UART) {
        zova_fdt_setprop_string(fdt, "/chosen", "stdout-path", node.c_str());
    } else {
        zova_fdt_setprop_string(fdt, node.c_str(), "status", "disabled");
        zova_fdt_setprop_string(fdt, node.c_str(), "secure-status", "okay");
        zova_fdt_setprop_string(fdt, "/secure-chosen", "stdout-path", node.c_str());
    }
}

// Creates the real-time clock and its node. It names one clock where the UART names two, and it
// needs the phandle from virt_create_fdt.
void virt_create_rtc(VirtMachineState* vms) {
    const hwaddr base = vms->memmap[VIRT_RTC].base;
    sysbus_create_simple("pl031", base, spi(vms, irqmap(VIRT_RTC)));
    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/pl031@%" PRIx64, uint64_t(base));
    zova_fdt_add_subnode(fdt, node.c_str());
    const char compat[] = "arm,pl031\0arm,primecell";
    zova_fdt_setprop(fdt, node.c_str(), "compatible", compat, sizeof(compat));
    setprop_reg(fdt, node, {vms->memmap[VIRT_RTC]});
    virt_setprop_cells(fdt, node, "interrupts",
                       {GIC_FDT_IRQ_TYPE_SPI, uint32_t(irqmap(VIRT_RTC)), GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    zova_fdt_setprop_cell(fdt, node.c_str(), "clocks", vms->clock_phandle);
    zova_fdt_setprop_string(fdt, node.c_str(), "clock-names", "apb_pclk");
}

/// The virtio-mmio transports. Their nodes are added from the last down, so that the tree lists them in
/// increasing address order.
void virt_create_virtio_devices(VirtMachineState* vms) {
    const MemMapEntry& first = vms->memmap[VIRT_VIRTIO_MMIO];
    for (int i = 0; i < NUM_VIRTIO_TRANSPORTS; i++) {
        // The entry in the memory map gives the size of one transport, not of the whole row. With
        // 0x200 bytes each, transport 3 is at base + 0x600 and uses the fourth interrupt of the
        // block.
        sysbus_create_simple(TYPE_VIRTIO_MMIO, first.base + hwaddr(i) * first.size,
                             spi(vms, irqmap(VIRT_VIRTIO_MMIO) + i));
    }
    DeviceTree* fdt = virt_fdt_of(vms);
    for (int i = NUM_VIRTIO_TRANSPORTS - 1; i >= 0; i--) {
        // Must repeat the address and interrupt arithmetic of the loop above, or the node would
        // describe a different transport.
        const hwaddr base = first.base + hwaddr(i) * first.size;
        const std::string node = string_printf("/virtio_mmio@%" PRIx64, uint64_t(base));
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "virtio,mmio");
        setprop_reg(fdt, node, {{base, first.size}});
        virt_setprop_cells(
            fdt, node, "interrupts",
            {GIC_FDT_IRQ_TYPE_SPI, uint32_t(irqmap(VIRT_VIRTIO_MMIO) + i), GIC_FDT_IRQ_FLAGS_EDGE_LO_HI});
        zova_fdt_setprop(fdt, node.c_str(), "dma-coherent", nullptr, 0);
    }
}

namespace {

/// The SMMUv3 in front of the root bus, and its node.
void create_smmu(VirtMachineState* vms, PCIBus* bus) {
    const MemMapEntry& region = vms->memmap[VIRT_SMMU];
    const int irq = irqmap(VIRT_SMMU);
    Device* dev = zdev_new(TYPE_ARM_SMMUV3);
    // The link tells the device which bus it translates for, and is set before it is realized.
    object_property_set_link(dev, "primary-bus", bus, &error_abort);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, region.base);
    for (int i = 0; i < SMMU_IRQ_COUNT; i++) {
        // Output i goes to the i-th interrupt from the base. The names given in the tree below
        // follow the same order, so the guest finds each by name.
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), i, spi(vms, irq + i));
    }

    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/smmuv3@%" PRIx64, uint64_t(region.base));
    const char* path = node.c_str();
    zova_fdt_add_subnode(fdt, path);
    zova_fdt_setprop_string(fdt, path, "compatible", "arm,smmu-v3");
    setprop_reg(fdt, node, {region});
    std::vector<uint32_t> interrupts;
    for (int i = 0; i < SMMU_IRQ_COUNT; i++) {
        interrupts.insert(interrupts.end(), {GIC_FDT_IRQ_TYPE_SPI, uint32_t(irq + i), GIC_FDT_IRQ_FLAGS_EDGE_LO_HI});
    }
    setprop_cell_array(fdt, node, "interrupts", interrupts);
    static constexpr char names[] = "eventq\0priq\0cmdq-sync\0gerror";
    zova_fdt_setprop(fdt, path, "interrupt-names", names, sizeof names);
    zova_fdt_setprop(fdt, path, "dma-coherent", nullptr, 0);
    // One cell, the stream id, as the "iommu-map" of the PCIe node supplies it.
    zova_fdt_setprop_cell(fdt, path, "#iommu-cells", 1);
    // The caller allocates this phandle before it calls, since the PCIe node refers to it too.
    zova_fdt_setprop_cell(fdt, path, "phandle", vms->iommu_phandle);
}

}  // namespace

/// The generic PCI Express host, with its ECAM, MMIO and I/O windows and INTA-INTD on four SPIs.
void virt_create_pcie(VirtMachineState* vms, MemoryRegion* sysmem) {
    // One ECAM window is used, high or low, and it fixes the number of buses: the configuration
    // space, the alias, "reg" and "bus-range" are all derived from it.
    const MemMapEntry& ecam = vms->memmap[vms->highmem_ecam ? VIRT_HIGH_PCIE_ECAM : VIRT_PCIE_ECAM];
    const MemMapEntry& mmio = vms->memmap[VIRT_PCIE_MMIO];
    const MemMapEntry& high_mmio = vms->memmap[VIRT_HIGH_PCIE_MMIO];
    const MemMapEntry& pio = vms->memmap[VIRT_PCIE_PIO];
    const int irq = irqmap(VIRT_PCIE);

    SysBusDevice* gpex = sysbus_new(TYPE_GPEX_HOST);
    sysbus_realize_and_unref(gpex, &error_fatal);
    // The configuration space reaches the buses of the board's window and no more, so that an expander bridge can
    // be refused a bus number that the guest could never address.
    pcie_host_mmcfg_init(GPEX_HOST(gpex), uint32_t(ecam.size));
    // The host's region may be larger than the window. The alias shows its first ecam.size bytes
    // only, so it cannot cover whatever follows in the memory map.
    memory_region_init_as_alias(&vms->pcie_ecam_alias, vms, "pcie-ecam", sysbus_mmio_get_region(gpex, 0), 0, ecam.size);
    memory_region_attach_subregion(sysmem, ecam.base, &vms->pcie_ecam_alias);
    // Bus addresses equal CPU addresses in both memory windows.
    memory_region_init_as_alias(&vms->pcie_mmio_alias, vms, "pcie-mmio", sysbus_mmio_get_region(gpex, 1), mmio.base,
                                mmio.size);
    // The alias starts at offset mmio.base of the bus's memory space and is mapped at the same
    // address, which is what makes the two equal.
    memory_region_attach_subregion(sysmem, mmio.base, &vms->pcie_mmio_alias);
    if (vms->highmem_mmio) {
        memory_region_init_as_alias(&vms->pcie_high_mmio_alias, vms, "pcie-mmio-high", sysbus_mmio_get_region(gpex, 1),
                                    high_mmio.base, high_mmio.size);
        // A second view of the same bus memory space, at a higher offset. It appears in the tree's
        // "ranges" under the same flag.
        memory_region_attach_subregion(sysmem, high_mmio.base, &vms->pcie_high_mmio_alias);
    }
    sysbus_mmio_map(gpex, 2, pio.base);
    for (int i = 0; i < GPEX_NUM_IRQS; i++) {
        sysbus_connect_irq(gpex, i, spi(vms, irq + i));
        // Gives the host the interrupt number as well as the wire, so that it can report where a
        // pin leads.
        gpex_set_irq_num(GPEX_HOST(gpex), i, irq + i);
    }
    vms->pci_bus = GPEX_HOST(gpex)->bus;
    // The network devices asked for on the command line need the bus, so they are plugged only
    // after it is taken from the host.
    for (NICDescription& nd : nic_descriptions()) {
        if (nd.used) {
            pci_nic_init_nofail(&nd, vms->pci_bus, "virtio", nullptr);
        }
    }

    DeviceTree* fdt = virt_fdt_of(vms);
    const std::string node = string_printf("/pcie@%" PRIx64, uint64_t(mmio.base));
    vms->pcie_node_path = node;
    const char* path = node.c_str();
    // ECAM takes 1 MiB for each bus: 32 devices of 8 functions with 4 KiB each. A window of 256
    // MiB thus gives buses 0 to 255.
    const uint32_t buses = uint32_t(ecam.size >> 20);
    zova_fdt_add_subnode(fdt, path);
    zova_fdt_setprop_string(fdt, path, "compatible", "pci-host-ecam-generic");
    zova_fdt_setprop_string(fdt, path, "device_type", "pci");
    zova_fdt_setprop_cell(fdt, path, "#address-cells", 3);
    zova_fdt_setprop_cell(fdt, path, "#size-cells", 2);
    zova_fdt_setprop_cell(fdt, path, "linux,pci-domain", 0);
    virt_setprop_cells(fdt, node, "bus-range", {0, buses - 1});
    zova_fdt_setprop(fdt, path, "dma-coherent", nullptr, 0);
    if (vms->msi_phandle) {
        // Requester ids from 0 up, 0x10000 of them, map unchanged to the ids of the MSI
        // controller, which covers each bus, device and function.
        virt_setprop_cells(fdt, node, "msi-map", {0, vms->msi_phandle, 0, 0x10000});
    }
    setprop_reg(fdt, node, {ecam});
    auto high = [](uint64_t v) { return uint32_t(v >> 32); };
    auto low = [](uint64_t v) { return uint32_t(v); };
    // Each entry has seven cells: three for the PCI address, of which the first gives the kind of
    // space, two for the CPU address and two for the size. I/O starts at PCI address 0 wherever
    // its window is, while memory repeats the CPU address, as the aliases above require.
    std::vector<uint32_t> ranges = {0x01000000,
                                    0,
                                    0,
                                    high(pio.base),
                                    low(pio.base),
                                    high(pio.size),
                                    low(pio.size),
                                    0x02000000,
                                    high(mmio.base),
                                    low(mmio.base),
                                    high(mmio.base),
                                    low(mmio.base),
                                    high(mmio.size),
                                    low(mmio.size)};
    if (vms->highmem_mmio) {
        // Marked as 64-bit memory, unlike the 32-bit window before it, so the guest places only
        // BARs that can hold such addresses here.
        ranges.insert(ranges.end(), {0x03000000, high(high_mmio.base), low(high_mmio.base), high(high_mmio.base),
                                     low(high_mmio.base), high(high_mmio.size), low(high_mmio.size)});
    }
    setprop_cell_array(fdt, node, "ranges", ranges);
    zova_fdt_setprop_cell(fdt, path, "#interrupt-cells", 1);
    // Devices 0 to 3, pins INTA to INTD, swizzled onto the four lines.
    std::vector<uint32_t> map;
    for (uint32_t device = 0; device < 4; device++) {
        for (uint32_t pin = 1; pin <= 4; pin++) {
            // Ten cells: the PCI address with the device number from bit 11, the pin, the GIC's
            // phandle, two address cells for the GIC, which are unused, and the interrupt triple.
            // Device 2 with INTC (pin 3) gives (2 + 2) % 4 = 0, the first line.
            map.insert(map.end(), {device << 11, 0, 0, pin, vms->gic_phandle, 0, 0, GIC_FDT_IRQ_TYPE_SPI,
                                   uint32_t(irq) + (pin - 1 + device) % 4, GIC_FDT_IRQ_FLAGS_LEVEL_HI});
        }
    }
    setprop_cell_array(fdt, node, "interrupt-map", map);
    // Keeps only the low two bits of the device number and the pin, so the sixteen entries serve
    // every device: device 5 is looked up as device 1. Bus and function play no part.
    virt_setprop_cells(fdt, node, "interrupt-map-mask", {0x1800, 0, 0, 7});

    if (vms->iommu != VIRT_IOMMU_NONE) {
        assert(vms->iommu == VIRT_IOMMU_SMMUV3);
        // Allocated first because create_smmu writes it into its own node and the map below refers
        // to it.
        vms->iommu_phandle = zova_fdt_next_phandle(fdt);
        create_smmu(vms, vms->pci_bus);
        // Requester ids become stream ids unchanged, for the whole range of 0x10000.
        virt_setprop_cells(fdt, node, "iommu-map", {0, vms->iommu_phandle, 0, 0x10000});
    }
}

// Creates a GPIO controller in the view `mem` and, by region, one of two uses. VIRT_GPIO carries
// the power button as an input; any other region is the Secure one, whose outputs let Secure
// firmware power off or reset the machine.
void virt_create_gpio(VirtMachineState* vms, VirtRegion gpio, MemoryRegion* mem) {
    const hwaddr base = vms->memmap[gpio].base;
    SysBusDevice* pl061 = sysbus_new("pl061");
    zdev_prop_set_uint32(pl061, "pullups", 0);
    // All eight lines are pulled down, so one that nothing drives reads as low. The button then
    // looks released, and the power-off and reset lines stay inactive until they are driven.
    zdev_prop_set_uint32(pl061, "pulldowns", 0xff);
    sysbus_realize_and_unref(pl061, &error_fatal);
    memory_region_attach_subregion(mem, base, sysbus_mmio_get_region(pl061, 0));
    sysbus_connect_irq(pl061, 0, spi(vms, irqmap(gpio)));

    DeviceTree* fdt = virt_fdt_of(vms);
    const uint32_t phandle = zova_fdt_next_phandle(fdt);
    const std::string node = string_printf("/pl061@%" PRIx64, uint64_t(base));
    zova_fdt_add_subnode(fdt, node.c_str());
    setprop_reg(fdt, node, {vms->memmap[gpio]});
    const char compat[] = "arm,pl061\0arm,primecell";
    zova_fdt_setprop(fdt, node.c_str(), "compatible", compat, sizeof(compat));
    zova_fdt_setprop_cell(fdt, node.c_str(), "#gpio-cells", 2);
    zova_fdt_setprop(fdt, node.c_str(), "gpio-controller", nullptr, 0);
    virt_setprop_cells(fdt, node, "interrupts",
                       {GIC_FDT_IRQ_TYPE_SPI, uint32_t(irqmap(gpio)), GIC_FDT_IRQ_FLAGS_LEVEL_HI});
    zova_fdt_setprop_cell(fdt, node.c_str(), "clocks", vms->clock_phandle);
    zova_fdt_setprop_string(fdt, node.c_str(), "clock-names", "apb_pclk");
    zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", phandle);

    if (gpio == VIRT_GPIO) {
        // The power button, which the board presses when it is asked to power down.
        vms->gpio_key_dev = sysbus_create_simple("gpio-key", SYSBUS_UNMAPPED, zdev_get_gpio_in(pl061, 3));
        zova_fdt_add_subnode(fdt, "/gpio-keys");
        zova_fdt_setprop_string(fdt, "/gpio-keys", "compatible", "gpio-keys");
        zova_fdt_add_subnode(fdt, "/gpio-keys/poweroff");
        zova_fdt_setprop_string(fdt, "/gpio-keys/poweroff", "label", "GPIO Key Poweroff");
        zova_fdt_setprop_cell(fdt, "/gpio-keys/poweroff", "linux,code", 116);
        virt_setprop_cells(fdt, "/gpio-keys/poweroff", "gpios", {phandle, 3, 0});
    } else {
        SysBusDevice* pwr = sysbus_create_simple("gpio-pwr", SYSBUS_UNMAPPED);
        zdev_connect_gpio_out(pl061, 1, zdev_get_gpio_in_named(pwr, "reset", 0));
        zdev_connect_gpio_out(pl061, 0, zdev_get_gpio_in_named(pwr, "shutdown", 0));
        zova_fdt_setprop_string(fdt, node.c_str(), "status", "disabled");
        zova_fdt_setprop_string(fdt, node.c_str(), "secure-status", "okay");
        zova_fdt_add_subnode(fdt, "/gpio-poweroff");
        zova_fdt_setprop_string(fdt, "/gpio-poweroff", "compatible", "gpio-poweroff");
        virt_setprop_cells(fdt, "/gpio-poweroff", "gpios", {phandle, 0, 0});
        zova_fdt_setprop_string(fdt, "/gpio-poweroff", "status", "disabled");
        zova_fdt_setprop_string(fdt, "/gpio-poweroff", "secure-status", "okay");
        zova_fdt_add_subnode(fdt, "/gpio-restart");
        zova_fdt_setprop_string(fdt, "/gpio-restart", "compatible", "gpio-restart");
        virt_setprop_cells(fdt, "/gpio-restart", "gpios", {phandle, 1, 0});
        zova_fdt_setprop_string(fdt, "/gpio-restart", "status", "disabled");
        zova_fdt_setprop_string(fdt, "/gpio-restart", "secure-status", "okay");
    }
}

// Creates the device that reports ACPI events and returns it for the caller to keep;
// virt_powerdown_request looks for it in vms->acpi_dev. The RAM slots and the NVDIMM state must be
// settled before, since the set of events is fixed when the device is realized.
Device* virt_create_acpi_ged(VirtMachineState* vms) {
    uint32_t event = ACPI_GED_PWR_DOWN_EVT;
    if (vms->ram_slots) {
        event |= ACPI_GED_MEM_HOTPLUG_EVT;
    }
    // The NVDIMM state may be absent altogether, so the pointer is tested before its flag.
    if (vms->nvdimms_state && vms->nvdimms_state->is_enabled) {
        event |= ACPI_GED_NVDIMM_HOTPLUG_EVT;
    }
    auto* dev = zdev_new<SysBusDevice>(TYPE_ACPI_GED);
    zdev_prop_set_uint32(dev, "ged-event", event);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, vms->memmap[VIRT_ACPI_GED].base);
    sysbus_mmio_map(dev, 1, vms->memmap[VIRT_PCDIMM_ACPI].base);
    // The third region follows directly after the event selector, which takes the first
    // ACPI_GED_EVT_SEL_LEN bytes of the same window. The second, for memory hot-plug, has a window
    // of its own and is mapped even without RAM slots.
    sysbus_mmio_map(dev, 2, vms->memmap[VIRT_ACPI_GED].base + ACPI_GED_EVT_SEL_LEN);
    sysbus_connect_irq(dev, 0, spi(vms, irqmap(VIRT_ACPI_GED)));
    return dev;
}

// Asks the guest to shut down; it does not stop the machine. The ACPI device is preferred, the
// power button on the GPIO controller is the fallback, and with neither the request has no effect.
void virt_powerdown_request(VirtMachineState* vms) {
    if (vms->acpi_dev) {
        acpi_send_event(vms->acpi_dev, ACPI_POWER_DOWN_STATUS);
    } else if (vms->gpio_key_dev) {
        zova_set_irq(zdev_get_gpio_in(vms->gpio_key_dev, 0), 1);
    }
}

}  // namespace zova
