// The "virt" board: a machine that matches no real hardware, with a fixed memory map, a GIC, the generic timer,
// a PL011 UART and a PL031 RTC, which it describes to the guest in a device tree.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <optional>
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
#include "base/util/indexed_table.h"
#include "base/util/notifier.h"
#include "base/util/random.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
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
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/runstate.h"
#include "schema/common.h"

namespace zova {
namespace {

// Builds a virtual ARM machine from a fixed low address map, plus regions placed above RAM once
// the RAM size and the CPU's address width are known. Instance init sets defaults, property
// setters record the user's choices, and machvirt_init then settles the GIC version, CPU numbering
// and memory map in that order before it creates CPUs and devices. A notifier runs
// virt_machine_done later to finish the device tree and publish the SMBIOS and ACPI tables, which
// describe the board as it was really built. The hot-plug callbacks use state left by that
// construction, above all the ACPI event device. One machine type is registered per release, each
// replaying the settings of the releases from the newest down to its own.
constexpr auto base_memmap = indexed_table<MemMapEntry, VIRT_LOWMEMMAP_LAST>({
    {VIRT_FLASH, {0, 0x08000000}},
    {VIRT_MEM, {0x40000000, 0x3fc0000000}},
    {VIRT_CPU_PERIPHS, {0x08000000, 0x00020000}},
    {VIRT_GIC_DIST, {0x08000000, 0x00010000}},
    {VIRT_GIC_CPU, {0x08010000, 0x00010000}},
    {VIRT_GIC_V2M, {0x08020000, 0x00001000}},
    {VIRT_GIC_HYP, {0x08030000, 0x00010000}},
    {VIRT_GIC_VCPU, {0x08040000, 0x00010000}},
    {VIRT_GIC_ITS, {0x08080000, 0x00020000}},
    {VIRT_GIC_REDIST, {0x080a0000, 0x00f60000}},
    {VIRT_SMMU, {0x09050000, 0x00020000}},
    {VIRT_UART, {0x09000000, 0x00001000}},
    {VIRT_VIRTIO_MMIO, {0x0a000000, 0x00000200}},
    {VIRT_RTC, {0x09010000, 0x00001000}},
    {VIRT_FW_CFG, {0x09020000, 0x00000018}},
    {VIRT_PCIE, {0, 0}},
    {VIRT_PCIE_MMIO, {0x10000000, 0x2eff0000}},
    {VIRT_PCIE_PIO, {0x3eff0000, 0x00010000}},
    {VIRT_PCIE_ECAM, {0x3f000000, 0x01000000}},
    {VIRT_PLATFORM_BUS, {0x0c000000, 0x02000000}},
    {VIRT_GPIO, {0x09030000, 0x00001000}},
    {VIRT_SECURE_UART, {0x09040000, 0x00001000}},
    {VIRT_SECURE_MEM, {0x0e000000, 0x01000000}},
    {VIRT_SECURE_GPIO, {0x090b0000, 0x00001000}},
    {VIRT_PCDIMM_ACPI, {0x09070000, 0x18}},
    {VIRT_ACPI_GED, {0x09080000, 0x4}},
    {VIRT_NVDIMM_ACPI, {0x09090000, 0x4}},
    {VIRT_RESERVED, {0x090a0000, 0x00010000}},
});

/// Only their sizes are fixed; virt_set_memmap places them above RAM.
constexpr hwaddr extended_memmap_sizes[] = {0x4000000, 0x10000000, 0x8000000000};

// Serves both as the machine class's list and as the table that cpu_type_valid searches, so a new
// CPU is added in this one place.
constexpr const char* valid_cpu_types[] = {
    ARM_CPU_TYPE_NAME("cortex-a7"),  ARM_CPU_TYPE_NAME("cortex-a15"), ARM_CPU_TYPE_NAME("cortex-a35"),
    ARM_CPU_TYPE_NAME("cortex-a53"), ARM_CPU_TYPE_NAME("cortex-a57"), ARM_CPU_TYPE_NAME("cortex-a72"),
    ARM_CPU_TYPE_NAME("cortex-a76"), ARM_CPU_TYPE_NAME("a64fx"),      ARM_CPU_TYPE_NAME("neoverse-n1"),
    ARM_CPU_TYPE_NAME("host"),       ARM_CPU_TYPE_NAME("max"),
};

// Compares full type names exactly; machvirt_init ends the program when there is no match.
bool cpu_type_valid(const std::string& type) {
    return std::any_of(std::begin(valid_cpu_types), std::end(valid_cpu_types),
                       [&](const char* t) { return type == t; });
}

// Builds the table of CPU slots on the first call and returns the same table afterwards. The GIC
// version set at that first call therefore decides the cluster size for good.
const std::vector<CPUArchId>* virt_possible_cpu_arch_ids(Machine* ms) {
    VirtMachineState* vms = VIRT_MACHINE(ms);
    const unsigned max_cpus = ms->smp.max_cpus;
    if (!ms->possible_cpus.empty()) {
        // The table is never resized once built, so the maximum CPU count must not change after
        // the first call.
        assert(ms->possible_cpus.size() == max_cpus);
        return &ms->possible_cpus;
    }
    // GICv2 addresses at most eight CPUs in a cluster; beyond it, clusters of 16 fill the affinity field.
    const unsigned clustersz = vms->gic_version == VIRT_GIC_VERSION_2 ? 8 : 16;
    ms->possible_cpus.resize(max_cpus);
    for (unsigned n = 0; n < max_cpus; n++) {
        CPUArchId& slot = ms->possible_cpus[n];
        // The cluster number goes in bits 8 and up, the CPU's place in the cluster below. CPU 18
        // gets 0x102 with clusters of 16, and 0x202 with the clusters of 8 used for GICv2.
        slot.arch_id = (uint64_t(n / clustersz) << 8) | (n % clustersz);
        slot.vcpus_count = 1;
        const CpuTopology& t = ms->smp;
        // Splits the flat index into topology levels, threads varying fastest. With 2 clusters of
        // 4 cores of 2 threads, CPU 13 is in socket 0, cluster 1, core 2, thread 1.
        slot.props.socket_id = n / (t.clusters * t.cores * t.threads);
        slot.props.cluster_id = (n / (t.cores * t.threads)) % t.clusters;
        slot.props.core_id = (n / t.threads) % t.cores;
        slot.props.thread_id = n % t.threads;
    }
    return &ms->possible_cpus;
}

// Goes through the table function and not the field, so it also works when the slots have not been
// built yet. The index must be below the maximum CPU count.
CpuInstanceProperties virt_cpu_index_to_props(Machine* ms, unsigned cpu_index) {
    const std::vector<CPUArchId>* possible_cpus = virt_possible_cpu_arch_ids(ms);
    assert(cpu_index < possible_cpus->size());
    return (*possible_cpus)[cpu_index].props;
}

// Deals sockets out to the NUMA nodes in turn, so CPUs of one socket stay on one node: with 2
// nodes, socket 5 goes to node 1. Without nodes the answer is 0. The slot table must already
// exist, as it is read directly here.
int64_t virt_get_default_cpu_node_id(Machine* ms, int idx) {
    const int64_t socket_id = ms->possible_cpus[idx].props.socket_id.value_or(0);
    return ms->numa_state && ms->numa_state->num_nodes ? socket_id % ms->numa_state->num_nodes : 0;
}

// The CXL host bridges' registers, then each fixed memory window on a boundary of its own size unit.
constexpr hwaddr CXL_HOST_REG_SIZE = 16 * CXL2_COMPONENT_BLOCK_SIZE;

// Must be a power of two, as the rounding in virt_set_cxl_memmap uses it as a mask.
constexpr hwaddr CXL_FMW_ALIGN = 256 * MiB;

// Stacks the host registers and then each window upwards from `base`, the first address after the
// regions above RAM. `limit` is one past the last usable address. Only addresses are recorded
// here; virt_create_cxl makes the regions later.
void virt_set_cxl_memmap(VirtMachineState* vms, hwaddr base, uint64_t limit) {
    CXLState* cxl = &vms->cxl_devices_state;
    if (!cxl->is_enabled) {
        return;
    }
    // The sizes come from the command line: every step is checked against the limit before it is taken, so
    // that a window too large for the address space cannot wrap around to a base that seems to fit.
    const auto place = [limit](hwaddr at, uint64_t align, uint64_t size) -> std::optional<hwaddr> {
        hwaddr aligned;
        // Rounding up adds align - 1 first, and that sum alone can wrap when the address is near
        // the top.
        if (__builtin_add_overflow(at, align - 1, &aligned)) {
            return std::nullopt;
        }
        // Clears the low bits: with a 256 MiB alignment, 0x10000001 becomes 0x20000000.
        aligned &= ~(align - 1);
        // The size is compared with the room that is left, not added to the address, so nothing
        // can overflow. The first test has to come first, as it keeps the subtraction from going
        // below zero.
        if (aligned > limit || size > limit - aligned) {
            return std::nullopt;
        }
        return aligned;
    };
    std::optional<hwaddr> at = place(base, CXL_HOST_REG_SIZE, CXL_HOST_REG_SIZE);
    if (at) {
        vms->cxl_host_reg_base = *at;
        base = *at + CXL_HOST_REG_SIZE;
    }
    // Once a placement has failed `at` stays empty, the remaining windows are skipped and one
    // error covers them all.
    for (const std::unique_ptr<CXLFixedWindow>& fw : cxl->fixed_windows) {
        if (at) {
            at = place(base, CXL_FMW_ALIGN, fw->size);
        }
        if (at) {
            fw->base = *at;
            base = *at + fw->size;
        }
    }
    if (!at || base > limit) {
        error_report_msg("CXL fixed memory windows do not fit in the guest's physical address space");
        exit(EXIT_FAILURE);
    }
    // `base` is one past the last window, while highest_gpa is the last address itself.
    vms->highest_gpa = std::max<uint64_t>(vms->highest_gpa, base - 1);
}

// Needs the addresses recorded by virt_set_cxl_memmap, so the memory map has to be settled first.
// Does nothing when CXL is off.
void virt_create_cxl(VirtMachineState* vms, MemoryRegion* sysmem) {
    CXLState* cxl = &vms->cxl_devices_state;
    if (!cxl->is_enabled) {
        return;
    }
    memory_region_init_container(&cxl->host_mr, vms, "cxl_host_reg", CXL_HOST_REG_SIZE);
    memory_region_attach_subregion(sysmem, vms->cxl_host_reg_base, &cxl->host_mr);
    // The windows' regions have to be initialized before the loop attaches them.
    cxl_fmws_init_regions(vms, cxl);
    for (const std::unique_ptr<CXLFixedWindow>& fw : cxl->fixed_windows) {
        memory_region_attach_subregion(sysmem, fw->base, &fw->mr);
    }
}

// Copies the fixed low map, then places hot-pluggable memory above RAM, the extended regions above
// that and CXL on top. Each start depends on the end before it, so the order matters. Sizes that
// cannot fit end the program, except for the extended regions, which are merely switched off.
void virt_set_memmap(VirtMachineState* vms, int pa_bits) {
    for (int i = 0; i < VIRT_LOWMEMMAP_LAST; i++) {
        vms->memmap[i] = base_memmap[i];
    }
    if (vms->ram_slots > 256) {
        error_report_msg("unsupported number of memory slots: %" PRIu64, vms->ram_slots);
        exit(EXIT_FAILURE);
    }
    // Everything then has to end below 4 GiB, RAM included.
    if (!vms->highmem) {
        pa_bits = 32;
    }
    const uint64_t limit = uint64_t{1} << pa_bits;
    // Adds 1 GiB for each slot as room for aligning the modules. With 4 GiB of RAM, a maximum of 8
    // GiB and 2 slots this gives 6 GiB.
    const uint64_t device_memory_size = vms->maxram_size - vms->ram_size + vms->ram_slots * GiB;
    // Rounds the end of RAM up to a whole GiB: 128 MiB of RAM ends at 0x48000000, so hot-pluggable
    // memory starts at 0x80000000.
    const hwaddr device_memory_base = (vms->memmap[VIRT_MEM].base + vms->ram_size + GiB - 1) & ~(GiB - 1);
    // A sum smaller than its first term means that the 64-bit addition wrapped.
    if (device_memory_base + device_memory_size < device_memory_base) {
        error_report_msg("maxmem/slots too huge");
        exit(EXIT_FAILURE);
    }
    const hwaddr memtop = (device_memory_base + device_memory_size + GiB - 1) & ~(GiB - 1);
    // Memory that ends exactly at the limit is accepted, since `memtop` is one past the last byte.
    if (memtop > limit) {
        error_report_msg("Addressing limited to %d bits, but memory exceeds it by %llu bytes\n", pa_bits,
                         static_cast<unsigned long long>(memtop - limit));
        exit(EXIT_FAILURE);
    }
    vms->highest_gpa = memtop - 1;

    // Never lower than the end of the RAM window, 0x4000000000. With modest amounts of memory the
    // extended regions thus keep the same addresses whatever the RAM size.
    hwaddr base = std::max<hwaddr>(memtop, vms->memmap[VIRT_MEM].base + vms->memmap[VIRT_MEM].size);
    for (int i = VIRT_LOWMEMMAP_LAST; i < VIRT_REGION_COUNT; i++) {
        const hwaddr size = extended_memmap_sizes[i - VIRT_LOWMEMMAP_LAST];
        // Each region is aligned to its own size, which must be a power of two. From 0x4000000000,
        // the first lands there, the second at 0x4010000000 and the third at 0x8000000000.
        base = (base + size - 1) & ~(size - 1);
        // A region that does not fit still gets an entry and still moves `base`, but its flag is
        // cleared and highest_gpa is not raised. Readers must look at the flag before using the
        // entry.
        const bool fits = base + size <= limit;
        vms->memmap[i] = {base, size};
        if (fits) {
            vms->highest_gpa = base + size - 1;
        }
        switch (i) {
        // The &= can only clear a flag, so a region that was turned off earlier stays off even
        // when it would fit.
        case VIRT_HIGH_GIC_REDIST: vms->highmem_redists &= fits; break;
        case VIRT_HIGH_PCIE_ECAM: vms->highmem_ecam &= fits; break;
        case VIRT_HIGH_PCIE_MMIO: vms->highmem_mmio &= fits; break;
        default: break;
        }
        base += size;
    }
    // With highmem off the limit is 4 GiB and `base` is already above it, so enabling CXL ends the
    // program here.
    virt_set_cxl_memmap(vms, base, limit);
    // With no slots and no memory beyond the initial RAM, device_memory stays null, which
    // machvirt_init tests before attaching it.
    if (device_memory_size > 0) {
        vms->device_memory = std::make_unique<DeviceMemoryState>();
        vms->device_memory->base = device_memory_base;
        memory_region_init_container(&vms->device_memory->mr, vms, "device-memory", device_memory_size);
    }
    // Lets machvirt_init see that the map is done and skip a second computation.
    vms->memmap_set = true;
}

// Turns the open choices into a concrete version or ends the program. It has to run before the CPU
// slots and the CPU limit are worked out, as both branch on the version.
void virt_finalize_gic_version(VirtMachineState* vms) {
    switch (vms->gic_version) {
    case VIRT_GIC_VERSION_HOST: error_report_msg("gic-version=host requires KVM"); exit(EXIT_FAILURE);
    // Takes the best that is available: without a registered GICv3 type it is 2, otherwise 4 with
    // virtualization and 3 without.
    case VIRT_GIC_VERSION_MAX:
        vms->gic_version = object_class_by_name(TYPE_ARM_GICV3)
                               ? (vms->virtualization ? VIRT_GIC_VERSION_4 : VIRT_GIC_VERSION_3)
                               : VIRT_GIC_VERSION_2;
        break;
    case VIRT_GIC_VERSION_4:
        if (!vms->virtualization) {
            error_report_msg("gic-version=4 requires virtualization enabled");
            exit(EXIT_FAILURE);
        }
        break;
    // When the user made no choice the board has a GICv2.
    case VIRT_GIC_VERSION_NOSEL: vms->gic_version = VIRT_GIC_VERSION_2; break;
    default: break;
    }
}

// Finds the machine by stepping back from its embedded bootinfo member, so it may be given only
// the boot information inside a VirtMachineState. The tree remains owned by the machine; the
// caller just borrows it.
DeviceTree* virt_get_dtb(const ArmBootInfo* binfo, int* fdt_size) {
    VirtMachineState* vms = reinterpret_cast<VirtMachineState*>(
        reinterpret_cast<char*>(const_cast<ArmBootInfo*>(binfo)) - offsetof(VirtMachineState, bootinfo));
    *fdt_size = vms->fdt_size;
    return vms->fdt.get();
}

void virt_build_smbios(VirtMachineState* vms) {
    // The tables reach the guest as fw_cfg files, so without that device there is nowhere to put
    // them.
    if (!vms->fw_cfg) {
        return;
    }
    const MachineClass* mc = MACHINE_GET_CLASS(vms);
    // Releases with the old setting report "1.0"; the others report their own machine name.
    const char* version = VIRT_MACHINE_GET_CLASS(vms)->smbios_old_sys_ver ? "1.0" : mc->name.c_str();
    smbios_set_board_defaults("ZOVA", "ZOVA Virtual Machine", version, true, SmbiosEntryPoint::Entry64);
    std::vector<uint8_t> tables, anchor;
    smbios_get_tables(vms, {}, &tables, &anchor, &error_fatal);
    // An empty anchor means that there are no tables to publish. The two files go together, as the
    // anchor is what leads the guest to the tables.
    if (!anchor.empty()) {
        fw_cfg_add_file_readonly(vms->fw_cfg, "etc/smbios/smbios-tables", std::move(tables));
        fw_cfg_add_file_readonly(vms->fw_cfg, "etc/smbios/smbios-anchor", std::move(anchor));
    }
}

/// What the ACPI tables describe of the board as built.
VirtAcpiConfig virt_acpi_config(const VirtMachineState* vms) {
    // Reads the settled memory map, so this must run after virt_set_memmap. Being called from
    // virt_machine_done, it sees the other fields in their final state too.
    const auto region = [vms](int index) {
        return VirtAcpiRegion{vms->memmap[size_t(index)].base, vms->memmap[size_t(index)].size};
    };
    const VirtMachineClass* vmc = VIRT_MACHINE_GET_CLASS(vms);
    VirtAcpiConfig c;
    // Points into the machine's own arrays, which are fixed-width and may have no terminator.
    c.oem_id = vms->oem_id.data();
    c.oem_table_id = vms->oem_table_id.data();
    c.uart = region(VIRT_UART);
    c.flash = region(VIRT_FLASH);
    c.fw_cfg = region(VIRT_FW_CFG);
    c.virtio_mmio = region(VIRT_VIRTIO_MMIO);
    c.gpio = region(VIRT_GPIO);
    c.mem = region(VIRT_MEM);
    c.pcie_mmio = region(VIRT_PCIE_MMIO);
    c.pcie_pio = region(VIRT_PCIE_PIO);
    // Follows the same flag that decides whether the high ECAM is in use. machvirt_init may clear
    // the flag late, for 32-bit CPUs with firmware.
    c.pcie_ecam = region(vms->highmem_ecam ? VIRT_HIGH_PCIE_ECAM : VIRT_PCIE_ECAM);
    // Otherwise the field keeps its default, which leaves the high window out of the description.
    if (vms->highmem_mmio) {
        c.pcie_high_mmio = region(VIRT_HIGH_PCIE_MMIO);
    }
    c.gic_dist = region(VIRT_GIC_DIST);
    c.gic_cpu = region(VIRT_GIC_CPU);
    c.gic_vcpu = region(VIRT_GIC_VCPU);
    c.gic_hyp = region(VIRT_GIC_HYP);
    c.gic_v2m = region(VIRT_GIC_V2M);
    c.gic_its = region(VIRT_GIC_ITS);
    c.gic_redist = region(VIRT_GIC_REDIST);
    // The high redistributors are described only when the CPUs present overflow the low region,
    // not merely when there is room for them.
    if (vms->gic_version != VIRT_GIC_VERSION_2 && vms->smp.cpus > virt_redist_capacity(vms, VIRT_GIC_REDIST) &&
        vms->highmem_redists) {
        c.gic_high_redist = region(VIRT_HIGH_GIC_REDIST);
    }
    // The SMMU has a fixed place in the map; the virtio IOMMU is a PCI device and is described by
    // its bus address instead.
    if (vms->iommu == VIRT_IOMMU_SMMUV3) {
        c.smmu = region(VIRT_SMMU);
    }
    c.virtio_iommu = vms->iommu == VIRT_IOMMU_VIRTIO;
    c.virtio_iommu_bdf = vms->virtio_iommu_bdf;
    c.gic_version = vms->gic_version;
    // Only an ITS that exists is described.
    c.its = !vmc->no_its && vms->msi_controller == VIRT_MSI_CTRL_ITS;
    c.virtualization = vms->virtualization;
    c.edge_triggered_timers = vmc->edge_triggered_timers;
    c.el2_virtual_timer = cpu_isar_feature(aa64_vh, ARM_CPU(first_cpu()));
    c.expose_flash = vmc->acpi_expose_flash;
    c.cpu_topology = !vmc->no_cpu_topology;
    c.ras = vms->ras;
    // A null pointer tells the table builder that there is no CXL.
    c.cxl = vms->cxl_devices_state.is_enabled ? &vms->cxl_devices_state : nullptr;
    c.pci_bus = vms->pci_bus;
    c.event_device = vms->acpi_dev;
    c.ged = region(VIRT_ACPI_GED);
    c.memhp = region(VIRT_PCDIMM_ACPI);
    c.platform_bus = region(VIRT_PLATFORM_BUS);
    c.platform_bus_dev = vms->platform_bus_dev;
    c.ram_slots = uint32_t(vms->ram_slots);
    // The method that the tables name must be the one machvirt_init chose, or the guest's power
    // calls would go unanswered.
    switch (vms->psci_conduit) {
    case ZOVA_PSCI_CONDUIT_SMC: c.conduit = VirtAcpiConduit::Smc; break;
    case ZOVA_PSCI_CONDUIT_HVC: c.conduit = VirtAcpiConduit::Hvc; break;
    default: c.conduit = VirtAcpiConduit::Disabled; break;
    }
    // Goes over the CPUs that exist, not the possible slots, and reads the affinity back from the
    // CPU itself, so the tables carry the number the guest will see.
    for (unsigned i = 0; i < vms->smp.cpus; ++i) {
        ARMCPU* cpu = ARM_CPU(zova_get_cpu(int(i)));
        c.cpus.push_back({cpu->mp_affinity, arm_feature(&cpu->env, ARM_FEATURE_PMU)});
    }
    return c;
}

// Runs from the machine-init-done notifier, once the devices have been created. The tree and the
// tables are completed here because devices on the platform bus and the PCI bus are unknown while
// machvirt_init runs.
void virt_machine_done(VirtMachineState* vms) {
    ARMCPU* cpu = ARM_CPU(first_cpu());
    // Platform bus nodes go only into the tree that the board generates; one given by the user is
    // loaded as it is.
    if (vms->dtb.empty()) {
        const std::string intc = string_printf("/intc@%" PRIx64, uint64_t(vms->memmap[VIRT_GIC_DIST].base));
        platform_bus_add_all_fdt_nodes(virt_fdt_of(vms), intc.c_str(), vms->memmap[VIRT_PLATFORM_BUS].base,
                                       vms->memmap[VIRT_PLATFORM_BUS].size, irqmap(VIRT_PLATFORM_BUS));
    }
    // Has to follow the step above, which still adds nodes to the tree. A negative result means
    // that the tree could not be placed in guest memory.
    if (arm_boot_load_dtb(vms->bootinfo.dtb_start, &vms->bootinfo, vms->bootinfo.dtb_limit,
                          arm_boot_address_space(cpu, &vms->bootinfo), vms) < 0) {
        exit(EXIT_FAILURE);
    }
    fw_cfg_publish_extra_pci_roots(vms->pci_bus, vms->fw_cfg);
    cxl_hook_up_pxb_registers(vms->pci_bus, &vms->cxl_devices_state, &error_fatal);
    // The windows are tied to their host bridges after the bridges' registers have been hooked up.
    if (vms->cxl_devices_state.is_enabled) {
        cxl_fmws_link_targets(&vms->cxl_devices_state, &error_fatal);
    }
    virt_build_smbios(vms);
    // Comes last, since virt_acpi_config takes a snapshot of the machine, including the PCI bus
    // and CXL state completed above.
    virt_acpi_setup(vms, vms->fw_cfg, vms->acpi != ON_OFF_AUTO_OFF, virt_acpi_config(vms));
}

// Builds the board from the settled properties. Much of the order is forced: later steps read the
// GIC version, the memory map, the conduit and the device tree that earlier ones leave in the
// machine state. Configuration errors end the program, so nothing is unwound.
void machvirt_init(Machine* machine) {
    board_require_ram(machine);
    VirtMachineState* vms = VIRT_MACHINE(machine);
    MemoryRegion* sysmem = get_system_memory_root();
    MemoryRegion* secure_sysmem = nullptr;

    if (!cpu_type_valid(machine->cpu_type)) {
        error_report_msg("mach-virt: CPU type %s not supported", machine->cpu_type.c_str());
        exit(EXIT_FAILURE);
    }
    // Must come before the next call, which fixes the CPU numbering according to the GIC version.
    virt_finalize_gic_version(vms);
    const std::vector<CPUArchId>* possible_cpus = virt_possible_cpu_arch_ids(machine);
    if (!vms->memmap_set) {
        // A throwaway CPU, created only to learn how many physical address bits its type has. It
        // is never realized.
        Object* probe = object_new(machine->cpu_type);
        const int pa_bits = int(arm_pamax(ARM_CPU(probe)));
        object_unref(probe);
        virt_set_memmap(vms, pa_bits);
    }

    if (vms->secure) {
        // The Secure view of memory. Normal memory is laid under it at priority -1, so Secure-only
        // regions win where they overlap and everything else shows through.
        memory_region_init_container(&vms->secure_sysmem, machine, "secure-memory", UINT64_MAX);
        secure_sysmem = &vms->secure_sysmem;
        memory_region_attach_subregion_prio(secure_sysmem, 0, sysmem, -1);
    }

    // Without a Secure world the last argument is plain system memory, so both views passed to the
    // function are the same.
    const bool firmware_loaded = virt_firmware_init(vms, sysmem, secure_sysmem ? secure_sysmem : sysmem);

    // Firmware running in the Secure world supplies its own PSCI, so the built-in one is switched
    // off. Otherwise SMC is used when the guest has EL2, since HVC is then the guest hypervisor's
    // own call, and HVC is used when it does not.
    if (vms->secure && firmware_loaded) {
        vms->psci_conduit = ZOVA_PSCI_CONDUIT_DISABLED;
    } else if (vms->virtualization) {
        vms->psci_conduit = ZOVA_PSCI_CONDUIT_SMC;
    } else {
        vms->psci_conduit = ZOVA_PSCI_CONDUIT_HVC;
    }

    unsigned virt_max_cpus;
    if (vms->gic_version == VIRT_GIC_VERSION_2) {
        virt_max_cpus = ARM_GIC_MAX_CPUS;
    } else {
        // GICv3 and later need a redistributor for each CPU, so the space in the map sets the
        // limit. The high region counts only if it fitted into the address space.
        virt_max_cpus = virt_redist_capacity(vms, VIRT_GIC_REDIST);
        if (vms->highmem_redists) {
            virt_max_cpus += virt_redist_capacity(vms, VIRT_HIGH_GIC_REDIST);
        }
    }
    // Checks the possible CPUs and not just those present, so that the limit covers the whole slot
    // table.
    if (machine->smp.max_cpus > virt_max_cpus) {
        error_report_msg("Number of SMP CPUs requested (%u) exceeds max CPUs supported by machine 'mach-virt' (%u)",
                         machine->smp.max_cpus, virt_max_cpus);
        exit(EXIT_FAILURE);
    }

    // The tree has to exist before the timer, CPU and flash nodes are added to it below.
    virt_create_fdt(vms);

    // Ends up true only if each CPU created is 64-bit.
    bool aarch64 = true;
    MemoryRegion* tag_sysmem = nullptr;
    MemoryRegion* secure_tag_sysmem = nullptr;
    for (unsigned n = 0; n < possible_cpus->size() && n < machine->smp.cpus; n++) {
        Object* cpuobj = object_new(machine->cpu_type);
        // The affinity comes from the slot table, which keeps the CPUs in step with the cluster
        // size chosen for the GIC.
        object_property_set_int(cpuobj, "mp-affinity", int64_t((*possible_cpus)[n].arch_id), nullptr);
        CPU* cs = static_cast<CPU*>(cpuobj);
        cs->cpu_index = int(n);
        aarch64 &= object_property_get_bool(cpuobj, "aarch64", nullptr);
        if (!vms->secure) {
            object_property_set_bool(cpuobj, "has_el3", false, nullptr);
        }
        if (!vms->virtualization && object_property_find(cpuobj, "has_el2")) {
            object_property_set_bool(cpuobj, "has_el2", false, nullptr);
        }
        // The following flags switch off CPU features that a given release did not have. Each
        // property is looked up first because CPU types differ in what they offer.
        const VirtMachineClass* vmc = VIRT_MACHINE_GET_CLASS(vms);
        if (vmc->kvm_no_adjvtime && object_property_find(cpuobj, "kvm-no-adjvtime")) {
            object_property_set_bool(cpuobj, "kvm-no-adjvtime", true, nullptr);
        }
        if (vmc->no_kvm_steal_time && object_property_find(cpuobj, "kvm-steal-time")) {
            object_property_set_bool(cpuobj, "kvm-steal-time", false, nullptr);
        }
        if (vmc->no_pmu && object_property_find(cpuobj, "pmu")) {
            object_property_set_bool(cpuobj, "pmu", false, nullptr);
        }
        if (vmc->no_tcg_lpa2 && object_property_find(cpuobj, "lpa2")) {
            object_property_set_bool(cpuobj, "lpa2", false, nullptr);
        }
        if (object_property_find(cpuobj, "reset-cbar")) {
            // The address the CPU reports for its private peripherals, which is also where the GIC
            // distributor sits in this map.
            object_property_set_int(cpuobj, "reset-cbar", int64_t(vms->memmap[VIRT_CPU_PERIPHS].base), &error_abort);
        }
        // Links are set before the CPU is realized, as it then builds its view of memory from
        // them.
        object_property_set_link(cpuobj, "memory", sysmem, &error_abort);
        if (vms->secure) {
            object_property_set_link(cpuobj, "secure-memory", secure_sysmem, &error_abort);
        }
        if (vms->mte) {
            // A CPU type that supports tagging is recognized by its having this property.
            if (!object_property_find(cpuobj, "tag-memory")) {
                error_report_msg("MTE requested, but not supported by the guest CPU");
                exit(EXIT_FAILURE);
            }
            // Created on the first pass only; the following CPUs are linked to the same
            // containers, so all share one set of tags.
            if (!tag_sysmem) {
                // The tags of the whole physical address space, a byte for each 32 bytes.
                constexpr uint64_t TAG_SPACE = UINT64_MAX / 32;
                tag_sysmem = &vms->tag_sysmem;
                memory_region_init_container(tag_sysmem, machine, "tag-memory", TAG_SPACE);
                if (vms->secure) {
                    secure_tag_sysmem = &vms->secure_tag_sysmem;
                    memory_region_init_container(secure_tag_sysmem, machine, "secure-tag-memory", TAG_SPACE);
                    // The Secure world sees the Non-secure tags where it has none of its own.
                    memory_region_attach_subregion_prio(secure_tag_sysmem, 0, tag_sysmem, -1);
                }
            }
            object_property_set_link(cpuobj, "tag-memory", tag_sysmem, &error_abort);
            if (vms->secure) {
                object_property_set_link(cpuobj, "secure-tag-memory", secure_tag_sysmem, &error_abort);
            }
        }
        // From here on the CPU's properties are fixed. The reference from object_new is then
        // dropped.
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        object_unref(cpuobj);
    }

    // These nodes describe the CPUs just created, so they come after the loop.
    virt_fdt_add_timer_nodes(vms);
    virt_fdt_add_cpu_nodes(vms);

    memory_region_attach_subregion(sysmem, vms->memmap[VIRT_MEM].base, machine->ram);
    // Hot-pluggable memory is an empty container at first, made by virt_set_memmap when there was
    // any to provide.
    if (vms->device_memory) {
        memory_region_attach_subregion(sysmem, vms->device_memory->base, &vms->device_memory->mr);
    }

    virt_flash_fdt(vms, sysmem, secure_sysmem ? secure_sysmem : sysmem);
    virt_create_gic(vms, sysmem);

    if (aarch64 && vms->highmem) {
        // The number of bits needed to reach the highest address used: 0xffffffffff needs 40. The
        // CPU may have fewer than the map assumed if the map was settled without the probe above.
        const int requested_pa_size = 64 - __builtin_clzll(vms->highest_gpa);
        const int pamax = int(arm_pamax(ARM_CPU(first_cpu())));
        if (pamax < requested_pa_size) {
            error_report_msg("VCPU supports less PA bits (%d) than requested by the memory map (%d)", pamax,
                             requested_pa_size);
            exit(EXIT_FAILURE);
        }
    }

    virt_fdt_add_pmu_nodes(vms);
    virt_create_uart(vms, VIRT_UART, sysmem, serial_hd(0));
    // The Secure world gets its own RAM and UART, attached to its view alone, so Non-secure code
    // cannot see them. The second serial port belongs to it.
    if (vms->secure) {
        virt_create_secure_ram(vms, secure_sysmem, secure_tag_sysmem);
        virt_create_uart(vms, VIRT_SECURE_UART, secure_sysmem, serial_hd(1));
    }
    // Tag storage is provided for the initial RAM only, which is why memory hot-plug is refused
    // while MTE is on.
    if (tag_sysmem) {
        virt_create_tag_ram(tag_sysmem, &vms->tag_ram, vms->memmap[VIRT_MEM].base, machine->ram_size, "mach-virt.tag");
    }
    // Firmware for 32-bit CPUs cannot reach an ECAM above 4 GiB.
    vms->highmem_ecam &= !firmware_loaded || aarch64;
    virt_create_rtc(vms);
    virt_create_pcie(vms, sysmem);
    virt_create_cxl(vms, sysmem);
    // Firmware that boots with ACPI hears of power-down through the event device, in place of the GPIO key.
    if (!VIRT_MACHINE_GET_CLASS(vms)->no_ged && aarch64 && firmware_loaded && vms->acpi != ON_OFF_AUTO_OFF) {
        // Memory hot-plug depends on this pointer: where the GPIO branch is taken it stays null
        // and plugging a memory module is refused.
        vms->acpi_dev = virt_create_acpi_ged(vms);
    } else {
        virt_create_gpio(vms, VIRT_GPIO, sysmem);
    }
    if (vms->secure && !VIRT_MACHINE_GET_CLASS(vms)->no_secure_gpio) {
        virt_create_gpio(vms, VIRT_SECURE_GPIO, secure_sysmem);
    }
    // The notifier is a member of the machine, so it remains valid for as long as the machine
    // does.
    vms->powerdown_notifier.bind<virt_powerdown_request>(vms);
    powerdown_notifier_add(&vms->powerdown_notifier);
    virt_create_virtio_devices(vms);
    virt_create_fw_cfg(vms, &system_address_space);
    // Once it exists, the plug callback starts linking dynamic system-bus devices to it.
    virt_create_platform_bus(vms);
    // Follows virt_create_fw_cfg, whose device is passed on below. The register width is given in
    // bits, hence the shift by 3 of a length in bytes.
    if (vms->nvdimms_state && vms->nvdimms_state->is_enabled) {
        const AcpiGenericAddress dsm_io{.space_id = AML_AS_SYSTEM_MEMORY,
                                        .bit_width = NVDIMM_ACPI_IO_LEN << 3,
                                        .address = vms->memmap[VIRT_NVDIMM_ACPI].base};
        nvdimm_init_acpi_state(vms->nvdimms_state.get(), sysmem, dsm_io, vms->fw_cfg, vms);
    }

    vms->bootinfo.ram_size = machine->ram_size;
    vms->bootinfo.board_id = -1;
    vms->bootinfo.loader_start = vms->memmap[VIRT_MEM].base;
    // The loader asks virt_get_dtb for the generated tree in place of reading one from a file.
    vms->bootinfo.build_dtb = virt_get_dtb;
    // Keeps arm_load_kernel from loading the tree now; virt_machine_done does so after the last
    // nodes have been added.
    vms->bootinfo.no_dtb_autoload = true;
    vms->bootinfo.firmware_present = firmware_loaded;
    vms->bootinfo.psci_conduit = vms->psci_conduit;
    arm_load_kernel(ARM_CPU(first_cpu()), machine, &vms->bootinfo);

    // Bound to the machine, so the callback gets the same state back when the remaining devices
    // are in place.
    vms->machine_done.bind<virt_machine_done>(vms);
    zova_add_machine_init_done_notifier(&vms->machine_done);
}

int virt_get_acpi(VirtMachineState* vms, Error**) { return int(vms->acpi); }

void virt_set_acpi(VirtMachineState* vms, int value, Error**) { vms->acpi = OnOffAuto(value); }

// Versions other than 3 and 4 read as "2", including a choice such as "max" that
// virt_finalize_gic_version has not resolved yet.
std::string virt_get_gic_version(VirtMachineState* vms, Error**) {
    switch (vms->gic_version) {
    case VIRT_GIC_VERSION_4: return "4";
    case VIRT_GIC_VERSION_3: return "3";
    default: return "2";
    }
}

// Only records the choice. Whether it can be had is decided in virt_finalize_gic_version, as it
// depends on other properties that may be set later. An unknown value sets the error and leaves
// the earlier choice alone.
void virt_set_gic_version(VirtMachineState* vms, const std::string& value, Error** errp) {
    if (value == "4") {
        vms->gic_version = VIRT_GIC_VERSION_4;
    } else if (value == "3") {
        vms->gic_version = VIRT_GIC_VERSION_3;
    } else if (value == "2") {
        vms->gic_version = VIRT_GIC_VERSION_2;
    } else if (value == "host") {
        vms->gic_version = VIRT_GIC_VERSION_HOST;
    } else if (value == "max") {
        vms->gic_version = VIRT_GIC_VERSION_MAX;
    } else {
        error_set_msg(errp, "Invalid gic-version value");
        error_append_hint(errp, "Valid values are 3, 2, host, max.\n");
    }
}

std::string virt_get_iommu(VirtMachineState* vms, Error**) {
    // A plugged virtio-iommu has no value of its own here; the board itself models none.
    return vms->iommu == VIRT_IOMMU_SMMUV3 ? "smmuv3" : "none";
}

// The virtio IOMMU cannot be chosen here; it is recorded when such a device is plugged in, and
// pre-plug refuses it if an SMMU was selected.
void virt_set_iommu(VirtMachineState* vms, const std::string& value, Error** errp) {
    if (value == "smmuv3") {
        vms->iommu = VIRT_IOMMU_SMMUV3;
    } else if (value == "none") {
        vms->iommu = VIRT_IOMMU_NONE;
    } else {
        error_set_msg(errp, "Invalid iommu value");
        error_append_hint(errp, "Valid values are none, smmuv3.\n");
    }
}

// Stores a string in a fixed-width field padded with zeros: "AB" in a field of 6 becomes A, B and
// four zeros. A value of exactly N characters fits and leaves no terminator. One that is too long
// sets the error and leaves the field untouched.
template <size_t N>
void set_oem_field(std::array<char, N>& field, const std::string& value, const char* message, Error** errp) {
    if (value.size() > N) {
        error_set_msg(errp, "%s", message);
        return;
    }
    field.fill(0);
    std::copy(value.begin(), value.end(), field.begin());
}

// The length is bounded by N because a full field has no terminating zero to stop at.
template <size_t N>
std::string get_oem_field(const std::array<char, N>& field) {
    return std::string(field.data(), strnlen(field.data(), N));
}

std::string virt_get_oem_id(VirtMachineState* vms, Error**) { return get_oem_field(vms->oem_id); }

void virt_set_oem_id(VirtMachineState* vms, const std::string& value, Error** errp) {
    set_oem_field(vms->oem_id, value, "User specified oem-id value is bigger than 6 bytes in size", errp);
}

std::string virt_get_oem_table_id(VirtMachineState* vms, Error**) { return get_oem_field(vms->oem_table_id); }

void virt_set_oem_table_id(VirtMachineState* vms, const std::string& value, Error** errp) {
    set_oem_field(vms->oem_table_id, value, "User specified oem-table-id value is bigger than 8 bytes in size", errp);
}

// ---- Hot-plug ----

bool is_type(Device* dev, const char* type) { return object_dynamic_cast(dev, type) != nullptr; }

// Makes all the checks before anything is changed, so a refusal needs no undoing. The event device
// is required because it is what tells the guest about new memory.
void virt_memory_pre_plug(VirtMachineState* vms, Device* dev, Error** errp) {
    if (!vms->acpi_dev) {
        error_set_msg(errp, "memory hotplug is not enabled: missing acpi-ged device");
        return;
    }
    // The tag RAM made in machvirt_init spans the initial RAM alone, so added memory would have no
    // tags.
    if (vms->mte) {
        error_set_msg(errp, "memory hotplug is not enabled: MTE is enabled");
        return;
    }
    if (is_type(dev, "nvdimm") && !(vms->nvdimms_state && vms->nvdimms_state->is_enabled)) {
        error_set_msg(errp, "nvdimm is not enabled: add 'nvdimm=on' to '-M'");
        return;
    }
    pc_dimm_pre_plug(PC_DIMM(dev), vms, nullptr, errp);
}

void virt_virtio_md_pci_pre_plug(VirtMachineState* vms, Device* dev, Error** errp) {
    Object* bus_handler = zdev_get_bus_hotplug_handler(dev);
    // A device present from the start may do without a bus handler; one added at run time needs it
    // to announce the device to the guest.
    if (!bus_handler && dev->hotplugged) {
        error_set_msg(errp, "hotplug of virtio based memory devices not supported on this bus.");
        return;
    }
    LocalError err;
    memory_device_pre_plug(dev, vms, nullptr, err.out());
    // The bus is consulted only if the memory side agreed, and whichever error arises first goes
    // back to the caller.
    if (!err && bus_handler) {
        hotplug_handler_pre_plug(bus_handler, dev, err.out());
    }
    err.forward(errp);
}

void virt_virtio_iommu_pre_plug(VirtMachineState* vms, Device* dev, Error** errp) {
    // Catches both an SMMU chosen by property and a virtio IOMMU that is already plugged in.
    if (vms->iommu != VIRT_IOMMU_NONE) {
        error_set_msg(errp, "virt machine does not support multiple IOMMUs");
        return;
    }
    hwaddr db_start = 0;
    hwaddr db_end = 0;
    switch (vms->msi_controller) {
    // With no MSI controller there is no doorbell to keep out of translation, so the device is
    // accepted as it is.
    case VIRT_MSI_CTRL_NONE: return;
    case VIRT_MSI_CTRL_ITS:
        // The translation register page.
        db_start = vms->memmap[VIRT_GIC_ITS].base + 0x10000;
        // The end is inclusive: with the ITS at 0x08080000 and 0x20000 long, the window is
        // 0x08090000 to 0x0809ffff, written as "0x8090000:0x809ffff:1".
        db_end = vms->memmap[VIRT_GIC_ITS].base + vms->memmap[VIRT_GIC_ITS].size - 1;
        break;
    case VIRT_MSI_CTRL_GICV2M:
        db_start = vms->memmap[VIRT_GIC_V2M].base;
        db_end = db_start + vms->memmap[VIRT_GIC_V2M].size - 1;
        break;
    default: break;
    }
    // Kind 1: a window of MSI doorbells, which the IOMMU leaves untranslated.
    const std::string region =
        string_printf("0x%" PRIx64 ":0x%" PRIx64 ":%u", uint64_t(db_start), uint64_t(db_end), 1u);
    // The array's length is set before its first element. On failure the error is already in errp,
    // so returning is enough.
    if (!object_property_set_int(dev, "len-reserved-regions", 1, errp)) {
        return;
    }
    object_property_parse(dev, "reserved-regions[0]", region, errp);
}

// A sysbus device that matches none of these needs no check here and is dealt with when it is
// plugged.
void virt_machine_device_pre_plug_cb(VirtMachineState* vms, Device* dev, Error** errp) {
    if (is_type(dev, "pc-dimm")) {
        virt_memory_pre_plug(vms, dev, errp);
    } else if (is_type(dev, "virtio-mem-pci-base")) {
        virt_virtio_md_pci_pre_plug(vms, dev, errp);
    } else if (is_type(dev, "virtio-iommu-pci")) {
        virt_virtio_iommu_pre_plug(vms, dev, errp);
    }
}

void virt_virtio_iommu_plug(VirtMachineState* vms, Device* dev) {
    PCIDevice* pdev = static_cast<PCIDevice*>(dev);
    // Bus number in the high byte, then slot and function: slot 2, function 0 on bus 0 gives 0x10.
    const uint16_t bdf = uint16_t(PCI_BUILD_BDF(pci_bus_num(pci_device_root_bus(pdev)), pdev->devfn));
    // From now on a second IOMMU is refused by pre-plug, and the ACPI tables describe this one by
    // the bus address kept below.
    vms->iommu = VIRT_IOMMU_VIRTIO;
    vms->virtio_iommu_bdf = bdf;

    DeviceTree* fdt = virt_fdt_of(vms);
    vms->iommu_phandle = zova_fdt_next_phandle(fdt);
    const std::string node = string_printf("%s/virtio_iommu@%x,%x", vms->pcie_node_path.c_str(),
                                           unsigned(PCI_SLOT(pdev->devfn)), unsigned(PCI_FUNC(pdev->devfn)));
    zova_fdt_add_subnode(fdt, node.c_str());
    // Two strings in one property, separated by the embedded zero. sizeof counts that zero and the
    // final one, as the format requires; strlen would stop after the first string.
    const char compat[] = "virtio,pci-iommu\0pci1af4,1057";
    zova_fdt_setprop(fdt, node.c_str(), "compatible", compat, sizeof(compat));
    // The bus address sits in bits 8 and up of the first cell, so 0x10 becomes 0x1000. The other
    // four cells are zero.
    virt_setprop_cells(fdt, node, "reg", {uint32_t(bdf) << 8, 0, 0, 0, 0});
    zova_fdt_setprop_cell(fdt, node.c_str(), "#iommu-cells", 1);
    // The iommu-map below refers to the node by this number. For bus address 0x10 it maps
    // requesters 0 to 0xf and 0x11 to 0xffff, leaving out 0x10 itself.
    zova_fdt_setprop_cell(fdt, node.c_str(), "phandle", vms->iommu_phandle);
    // Every requester but the IOMMU itself goes through it.
    virt_setprop_cells(
        fdt, vms->pcie_node_path, "iommu-map",
        {0, vms->iommu_phandle, 0, bdf, uint32_t(bdf) + 1, vms->iommu_phandle, uint32_t(bdf) + 1, 0xffffu - bdf});
}

// Runs after a successful pre-plug, so the event device is known to exist and a failure to notify
// it is treated as a programming error.
void virt_memory_plug(VirtMachineState* vms, Device* dev, Error**) {
    pc_dimm_plug(PC_DIMM(dev), vms);
    if (is_type(dev, "nvdimm")) {
        // Rebuilt before the guest is notified, so that it finds the new module when it reads the
        // table.
        nvdimm_build_fit_buffer(vms->nvdimms_state.get());
    }
    hotplug_handler_plug(vms->acpi_dev, dev, &error_abort);
}

// Maps the memory first and then plugs the device into its bus; if the bus refuses, the first step
// is undone so that the address range is free again.
void virt_virtio_md_pci_plug(VirtMachineState* vms, Device* dev, Error** errp) {
    memory_device_plug(dev, vms);
    Object* bus_handler = zdev_get_bus_hotplug_handler(dev);
    if (!bus_handler) {
        return;
    }
    LocalError err;
    hotplug_handler_plug(bus_handler, dev, err.out());
    if (err) {
        memory_device_unplug(dev, vms);
        err.forward(errp);
    }
}

void virt_machine_device_plug_cb(VirtMachineState* vms, Device* dev, Error** errp) {
    // Stands apart from the chain below because it goes by the class's list of allowed dynamic
    // devices, not by one type. The bus pointer is null until machvirt_init has created the
    // platform bus.
    if (vms->platform_bus_dev && device_is_dynamic_sysbus(MACHINE_GET_CLASS(vms), dev)) {
        platform_bus_link_device(vms->platform_bus_dev, static_cast<SysBusDevice*>(dev));
    }
    if (is_type(dev, "pc-dimm")) {
        virt_memory_plug(vms, dev, errp);
    } else if (is_type(dev, "virtio-mem-pci-base")) {
        virt_virtio_md_pci_plug(vms, dev, errp);
    } else if (is_type(dev, "virtio-iommu-pci")) {
        virt_virtio_iommu_plug(vms, dev);
    }
}

// Only passes the request to the event device. The module goes away later, in virt_dimm_unplug,
// once the guest has released the memory.
void virt_dimm_unplug_request(VirtMachineState* vms, Device* dev, Error** errp) {
    if (!vms->acpi_dev) {
        error_set_msg(errp, "memory hotplug is not enabled: missing acpi-ged device");
    } else if (is_type(dev, "nvdimm")) {
        error_set_msg(errp, "nvdimm device hot unplug is not supported yet.");
    } else {
        hotplug_handler_unplug_request(vms->acpi_dev, dev, errp);
    }
}

// Types without a removal path are refused with an error, so the caller is not left waiting for an
// unplug that will not come.
void virt_machine_device_unplug_request_cb(VirtMachineState* vms, Device* dev, Error** errp) {
    if (is_type(dev, "pc-dimm")) {
        virt_dimm_unplug_request(vms, dev, errp);
    } else if (is_type(dev, "virtio-mem-pci-base")) {
        error_set_msg(errp, "virtio based memory devices cannot be unplugged.");
    } else {
        error_set_msg(errp, "device unplug request for unsupported device type: %s", object_get_typename(dev));
    }
}

void virt_dimm_unplug(VirtMachineState* vms, Device* dev, Error** errp) {
    LocalError err;
    // The event device goes first. If it fails, the memory stays mapped and the module stays
    // realized.
    hotplug_handler_unplug(vms->acpi_dev, dev, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    pc_dimm_unplug(PC_DIMM(dev), vms);
    // Last, since the steps above still use the live device.
    zdev_unrealize(dev);
}

// Memory modules are the one kind that gets through virt_machine_device_unplug_request_cb, so they
// are the one kind handled here.
void virt_machine_device_unplug_cb(VirtMachineState* vms, Device* dev, Error** errp) {
    if (is_type(dev, "pc-dimm")) {
        virt_dimm_unplug(vms, dev, errp);
    } else {
        error_set_msg(errp, "virt: device unplug for unsupported device type: %s", object_get_typename(dev));
    }
}

// Decides which devices reach the callbacks above. A type added to them has to be added here as
// well, or they will not be called for it; nullptr means that the board takes no part in the
// plugging.
Object* virt_machine_get_hotplug_handler(Machine* machine, Device* dev) {
    if (device_is_dynamic_sysbus(MACHINE_GET_CLASS(machine), dev) || is_type(dev, "pc-dimm") ||
        is_type(dev, "virtio-mem-pci-base") || is_type(dev, "virtio-iommu-pci")) {
        return machine;
    }
    return nullptr;
}

// ---- Types ----

void virt_instance_init(VirtMachineState* vms) {
    // The class flags come from the release's class init, so the same code gives each release its
    // own defaults.
    const VirtMachineClass* vmc = VIRT_MACHINE_GET_CLASS(vms);
    vms->secure = false;
    vms->virtualization = false;
    vms->highmem = true;
    // Defaults for what virt_set_memmap may later clear. A release without the high ECAM starts
    // with it off, and nothing there turns it back on.
    vms->highmem_ecam = !vmc->no_highmem_ecam;
    vms->highmem_mmio = true;
    vms->highmem_redists = true;
    // Marks that no choice was made, which virt_finalize_gic_version resolves to 2.
    vms->gic_version = VIRT_GIC_VERSION_NOSEL;
    // A release without the ITS turns off both flags; a later one may have the ITS and still lack
    // the emulated one.
    if (vmc->no_its) {
        vms->its = false;
        vms->tcg_its = false;
    } else {
        vms->its = true;
        vms->tcg_its = !vmc->no_tcg_its;
    }
    vms->iommu = VIRT_IOMMU_NONE;
    vms->default_bus_bypass_iommu = false;
    vms->ras = false;
    vms->mte = false;
    vms->dtb_randomness = true;
    cxl_machine_init(vms, &vms->cxl_devices_state);
    virt_flash_create(vms);
    // Each copy fills its field exactly, trailing spaces included, so no terminator is stored.
    std::copy_n("BOCHS ", 6, vms->oem_id.begin());
    std::copy_n("DOZA    ", 8, vms->oem_table_id.begin());
}

// Defaults of the newest board. The release classes derive from this one and then override
// individual settings.
void virt_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->init = machvirt_init;
    mc->max_cpus = 512;
    // Only these system-bus devices may be added by the user; the same list decides which devices
    // the plug callback links to the platform bus.
    for (const char* type : {"vfio-calxeda-xgmac", "vfio-amd-xgbe", "ramfb", "vfio-platform", "tpm-tis-device"}) {
        machine_class_allow_dynamic_sysbus_dev(mc, type);
    }
    mc->block_default_type = IF_VIRTIO;
    mc->no_cdrom = true;
    mc->pci_allow_0_address = true;
    mc->minimum_page_bits = 12;
    mc->possible_cpu_arch_ids = virt_possible_cpu_arch_ids;
    mc->cpu_index_to_instance_props = virt_cpu_index_to_props;
    mc->get_default_cpu_node_id = virt_get_default_cpu_node_id;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a15");
    mc->valid_cpu_types = valid_cpu_types;
    // The hook is overwritten next, so this makes sure that no handler inherited from the base
    // class is silently lost.
    assert(!mc->get_hotplug_handler && "!mc->get_hotplug_handler");
    mc->get_hotplug_handler = virt_machine_get_hotplug_handler;
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(oc);
    // These callbacks are reached through virt_machine_get_hotplug_handler, which returns the
    // machine itself as the handler.
    hc->pre_plug = hook<virt_machine_device_pre_plug_cb>;
    hc->plug = hook<virt_machine_device_plug_cb>;
    hc->unplug_request = hook<virt_machine_device_unplug_request_cb>;
    hc->unplug = hook<virt_machine_device_unplug_cb>;
    mc->nvdimm_supported = true;
    mc->smp_props.clusters_supported = true;
    mc->auto_enable_numa_with_memhp = true;
    mc->auto_enable_numa_with_memdev = true;
    mc->default_ram_id = "mach-virt.ram";
    mc->default_ram_size = 128 * MiB;

    object_class_property_add_enum(oc, "acpi", "OnOffAuto", zapi_enum_table(OnOffAuto{}), hook<virt_get_acpi>,
                                   hook<virt_set_acpi>);
    object_class_property_set_description(oc, "acpi", "Enable ACPI");
    object_class_property_add_field<&VirtMachineState::secure>(
        oc, "secure", "Set on/off to enable/disable the ARM Security Extensions (TrustZone)");
    object_class_property_add_field<&VirtMachineState::virtualization>(
        oc, "virtualization",
        "Set on/off to enable/disable emulating a guest CPU which implements the ARM Virtualization Extensions");
    // Clearing this limits the whole map to 4 GiB in virt_set_memmap, which also turns off the
    // extended regions.
    object_class_property_add_field<&VirtMachineState::highmem>(
        oc, "highmem", "Set on/off to enable/disable using physical address space above 32 bits");
    object_class_property_add_str(oc, "gic-version", hook<virt_get_gic_version>, hook<virt_set_gic_version>);
    object_class_property_set_description(oc, "gic-version", "Set GIC version. Valid values are 2, 3, 4, host and max");
    object_class_property_add_str(oc, "iommu", hook<virt_get_iommu>, hook<virt_set_iommu>);
    object_class_property_set_description(oc, "iommu", "Set the IOMMU type. Valid values are none and smmuv3");
    object_class_property_add_field<&VirtMachineState::default_bus_bypass_iommu>(
        oc, "default-bus-bypass-iommu", "Set on/off to enable/disable bypass_iommu for default root bus");
    object_class_property_add_field<&VirtMachineState::ras>(
        oc, "ras",
        "Set on/off to enable/disable reporting host memory errors to a KVM guest "
        "using ACPI and guest external abort exceptions");
    object_class_property_add_field<&VirtMachineState::mte>(
        oc, "mte",
        "Set on/off to enable/disable emulating a guest CPU which implements the ARM Memory Tagging Extension");
    object_class_property_add_field<&VirtMachineState::its>(oc, "its",
                                                            "Set on/off to enable/disable ITS instantiation");
    object_class_property_add_field<&VirtMachineState::dtb_randomness>(
        oc, "dtb-randomness", "Set off to disable passing random or non-deterministic dtb nodes to guest");
    // Both names are bound to the same field, so when both are given the one set last counts.
    object_class_property_add_field<&VirtMachineState::dtb_randomness>(oc, "dtb-kaslr-seed",
                                                                       "Deprecated synonym of dtb-randomness");
    object_class_property_add_str(oc, "x-oem-id", hook<virt_get_oem_id>, hook<virt_set_oem_id>);
    object_class_property_set_description(oc, "x-oem-id",
                                          "Override the default value of field OEMID in ACPI table header."
                                          "The string may be up to 6 bytes in size");
    object_class_property_add_str(oc, "x-oem-table-id", hook<virt_get_oem_table_id>, hook<virt_set_oem_table_id>);
    object_class_property_set_description(oc, "x-oem-table-id",
                                          "Override the default value of field OEM Table ID in ACPI table header."
                                          "The string may be up to 8 bytes in size");
}

// Abstract: only the release types can be instantiated. The hot-plug interface is what lets the
// machine serve as a handler for its devices.
const TypeRegistration<VirtMachineState, VirtMachineClass> virt_machine_type{{
    .name = "virt-machine",
    .parent = TYPE_MACHINE,
    .instance_init = hook<virt_instance_init>,
    .abstract = true,
    .class_init = hook<virt_machine_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

// Each release's board: the settings that its release changed, on top of those of every newer release.

/// The settings that a release changed, beside its row of compat.h.
void virt_release_settings(VirtMachineClass* vmc, std::string_view release) {
    // Fields of the general machine class are set through this pointer, those of this board
    // through `vmc`. A release with no branch below changed nothing here.
    MachineClass* mc = vmc;
    // Each branch holds just what applies from that release backwards. The caller adds the
    // branches up, so a setting is written once, under the newest release that needs it.
    if (release == "6.2") {
        vmc->no_tcg_lpa2 = true;
    } else if (release == "6.1") {
        mc->smp_props.prefer_sockets = true;
        vmc->no_tcg_its = true;
        vmc->no_cpu_topology = true;
    } else if (release == "5.2") {
        vmc->no_secure_gpio = true;
    } else if (release == "5.1") {
        vmc->no_kvm_steal_time = true;
    } else if (release == "5.0") {
        mc->numa_mem_supported = true;
        vmc->acpi_expose_flash = true;
        // Undoes a default from virt_machine_class_init for this release and the older ones.
        mc->auto_enable_numa_with_memdev = false;
    } else if (release == "4.2") {
        vmc->kvm_no_adjvtime = true;
    } else if (release == "4.1") {
        vmc->no_ged = true;
        mc->auto_enable_numa_with_memhp = false;
    } else if (release == "2.12") {
        vmc->no_highmem_ecam = true;
        // Replaces the 512 of the base class; older releases inherit it by the replay.
        mc->max_cpus = 255;
    } else if (release == "2.11") {
        vmc->smbios_old_sys_ver = true;
    } else if (release == "2.10") {
        mc->ignore_memory_transaction_failures = true;
    } else if (release == "2.8") {
        vmc->edge_triggered_timers = true;
    } else if (release == "2.7") {
        vmc->no_its = true;
        mc->minimum_page_bits = 0;
    } else if (release == "2.6") {
        vmc->no_affinity_adjustment = true;
        vmc->no_pmu = true;
    }
}

// The version string has three uses: it selects the branch in virt_release_settings, names the
// compat.h row and forms the type name. Its spelling must therefore agree in all of them.
struct VirtRelease {
    const char* version;
    const char* desc;
};

/// Newest first.
constexpr VirtRelease virt_releases[] = {
    {"7.2", "ZOVA 7.2 ARM Virtual Machine"},   {"7.1", "ZOVA 7.1 ARM Virtual Machine"},
    {"7.0", "ZOVA 7.0 ARM Virtual Machine"},   {"6.2", "ZOVA 6.2 ARM Virtual Machine"},
    {"6.1", "ZOVA 6.1 ARM Virtual Machine"},   {"6.0", "ZOVA 6.0 ARM Virtual Machine"},
    {"5.2", "ZOVA 5.2 ARM Virtual Machine"},   {"5.1", "ZOVA 5.1 ARM Virtual Machine"},
    {"5.0", "ZOVA 5.0 ARM Virtual Machine"},   {"4.2", "ZOVA 4.2 ARM Virtual Machine"},
    {"4.1", "ZOVA 4.1 ARM Virtual Machine"},   {"4.0", "ZOVA 4.0 ARM Virtual Machine"},
    {"3.1", "ZOVA 3.1 ARM Virtual Machine"},   {"3.0", "ZOVA 3.0 ARM Virtual Machine"},
    {"2.12", "ZOVA 2.12 ARM Virtual Machine"}, {"2.11", "ZOVA 2.11 ARM Virtual Machine"},
    {"2.10", "ZOVA 2.10 ARM Virtual Machine"}, {"2.9", "ZOVA 2.9 ARM Virtual Machine"},
    {"2.8", "ZOVA 2.8 ARM Virtual Machine"},   {"2.7", "ZOVA 2.7 ARM Virtual Machine"},
    {"2.6", "ZOVA 2.6 ARM Virtual Machine"},
};

// Walks the list from the newest release down to this one and applies each branch on the way. For
// 6.1 the passes for 7.2, 7.1 and 7.0 change nothing, 6.2 turns off LPA2, and 6.1 adds its own
// three settings.
void virt_versioned_class_init(VirtMachineClass* vmc, const VirtRelease* release) {
    MachineClass* mc = vmc;
    mc->desc = release->desc;
    // The newest release is the base class unchanged, so it needs no compatibility settings; it
    // also answers to the plain name "virt". A new release put at the top of the list takes the
    // alias over.
    if (release == &virt_releases[0]) {
        mc->alias = "virt";
        return;
    }
    // Property defaults of devices for this release, separate from the class flags that the loop
    // sets.
    machine_add_compat_props(&mc->compat_props, release->version);
    for (const VirtRelease& newer : virt_releases) {
        virt_release_settings(vmc, newer.version);
        // Tested after the settings are applied, so the release's own branch is included.
        // Comparing addresses works because the class data points into this same array.
        if (&newer == release) {
            break;
        }
    }
}

/// Registers one type for each release.
[[maybe_unused]] const bool virt_versions_registered = [] {
    // Runs during static initialization. The loop variable is a reference, so the address stored
    // as class data is that of the array entry, which lasts for the whole run, and not of a
    // temporary.
    for (const VirtRelease& release : virt_releases) {
        type_register<void, void>({
            .name = string_printf("virt-%s-machine", release.version),
            .parent = "virt-machine",
            .class_init = hook<virt_versioned_class_init>,
            .class_data = &release,
        });
    }
    // The value is of no interest; the variable exists so that its initializer does the
    // registration.
    return true;
}();

}  // namespace
}  // namespace zova
