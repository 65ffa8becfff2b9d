// The ACPI tables of the virt board. The board fills a description of what it built; the tables are made
// from it at machine-creation-done and again on the firmware's first read after each reset. Main thread,
// under the global lock.

#pragma once

#include <cstdint>
#include <vector>

#include "machine/memory/memory_region.h"

namespace zova {

struct Machine;
struct Device;
struct FwCfg;
struct CXLState;
struct PCIBus;
struct PlatformBusDevice;

struct VirtAcpiRegion {
    hwaddr base = 0;
    hwaddr size = 0;
};

struct VirtAcpiCpu {
    uint64_t mpidr = 0;
    bool pmu = false;
};

enum class VirtAcpiConduit { Disabled, Smc, Hvc };

struct VirtAcpiConfig {
    const char* oem_id = nullptr;        ///< Six bytes, not ended.
    const char* oem_table_id = nullptr;  ///< Eight bytes, not ended.
    VirtAcpiRegion uart, flash, fw_cfg, virtio_mmio, gpio, mem;
    VirtAcpiRegion pcie_mmio, pcie_pio, pcie_ecam, pcie_high_mmio;  ///< A high window of size 0 is absent.
    VirtAcpiRegion gic_dist, gic_cpu, gic_vcpu, gic_hyp, gic_v2m, gic_its, gic_redist, gic_high_redist;
    VirtAcpiRegion ged;
    VirtAcpiRegion memhp;  ///< The memory hot-plug registers.
    uint32_t ram_slots = 0;
    VirtAcpiRegion smmu;        ///< Size 0 without an SMMUv3.
    bool virtio_iommu = false;  ///< A virtio IOMMU was plugged, with this requester id.
    uint16_t virtio_iommu_bdf = 0;
    int gic_version = 2;
    bool its = false;  ///< Whether an ITS was created and is the MSI controller.
    bool virtualization = false;
    bool edge_triggered_timers = false;
    bool el2_virtual_timer = false;  ///< The CPUs have the EL2 virtual timer.
    bool expose_flash = false;
    bool cpu_topology = true;
    bool ras = false;
    const CXLState* cxl = nullptr;   ///< With "cxl" on: the host bridges and windows that the CEDT describes.
    Device* event_device = nullptr;  ///< The generic event device, where the board has one.
    VirtAcpiConduit conduit = VirtAcpiConduit::Disabled;
    std::vector<VirtAcpiCpu> cpus;  ///< The present ones.
    PCIBus* pci_bus = nullptr;      ///< The main root bus, whose expander root buses the DSDT describes.
    VirtAcpiRegion platform_bus;
    PlatformBusDevice* platform_bus_dev = nullptr;  ///< Where a TPM is found.
};

/// Without a firmware configuration device, or with ACPI off, publishes nothing.
void virt_acpi_setup(Machine* machine, FwCfg* fw_cfg, bool acpi_enabled, const VirtAcpiConfig& config);

}  // namespace zova
