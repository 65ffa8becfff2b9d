// What the "virt" board's files share: its memory map, interrupt numbers and machine records.

#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "arm/cpu/power.h"
#include "base/util/notifier.h"
#include "base/util/units.h"
#include "boards/arm/arch_timer_irqs.h"
#include "boards/arm/boot.h"
#include "hw/cxl/cxl_host.h"
#include "machine/board/machine.h"
#include "machine/fdt/device_tree.h"
#include "machine/memory/memory_region.h"
#include "schema/common.h"

namespace zova {

struct AddressSpace;
struct Chardev;
struct FwCfg;
struct PCIBus;
struct PflashCfi01;
struct PlatformBusDevice;

enum VirtRegion : int {
    VIRT_FLASH,
    VIRT_MEM,
    VIRT_CPU_PERIPHS,
    VIRT_GIC_DIST,
    VIRT_GIC_CPU,
    VIRT_GIC_V2M,
    VIRT_GIC_HYP,
    VIRT_GIC_VCPU,
    VIRT_GIC_ITS,
    VIRT_GIC_REDIST,
    VIRT_SMMU,
    VIRT_UART,
    VIRT_VIRTIO_MMIO,
    VIRT_RTC,
    VIRT_FW_CFG,
    VIRT_PCIE,
    VIRT_PCIE_MMIO,
    VIRT_PCIE_PIO,
    VIRT_PCIE_ECAM,
    VIRT_PLATFORM_BUS,
    VIRT_GPIO,
    VIRT_SECURE_UART,
    VIRT_SECURE_MEM,
    VIRT_SECURE_GPIO,
    VIRT_PCDIMM_ACPI,
    VIRT_ACPI_GED,
    VIRT_NVDIMM_ACPI,
    VIRT_RESERVED,
    VIRT_LOWMEMMAP_LAST,
    VIRT_HIGH_GIC_REDIST = VIRT_LOWMEMMAP_LAST,
    VIRT_HIGH_PCIE_ECAM,
    VIRT_HIGH_PCIE_MMIO,
    VIRT_REGION_COUNT,
};

struct MemMapEntry {
    hwaddr base;
    hwaddr size;
};

constexpr int irqmap(VirtRegion region) {
    switch (region) {
    case VIRT_UART: return 1;
    case VIRT_RTC: return 2;
    case VIRT_PCIE: return 3;
    case VIRT_GPIO: return 7;
    case VIRT_SECURE_UART: return 8;
    case VIRT_ACPI_GED: return 9;
    case VIRT_VIRTIO_MMIO: return 16;
    case VIRT_GIC_V2M: return 48;
    case VIRT_SMMU: return 74;
    case VIRT_PLATFORM_BUS: return 112;
    default: return 0;
    }
}

constexpr int NUM_IRQS = 256;

constexpr int NUM_VIRTIO_TRANSPORTS = 32;

// Device-tree interrupt specifiers.
constexpr uint32_t GIC_FDT_IRQ_TYPE_SPI = 0;

constexpr uint32_t GIC_FDT_IRQ_TYPE_PPI = 1;

constexpr uint32_t GIC_FDT_IRQ_FLAGS_EDGE_LO_HI = 1;

constexpr uint32_t GIC_FDT_IRQ_FLAGS_LEVEL_HI = 4;

constexpr int GIC_FDT_IRQ_PPI_CPU_START = 8;

constexpr int GIC_FDT_IRQ_PPI_CPU_WIDTH = 8;

enum VirtGicVersion : int {
    VIRT_GIC_VERSION_MAX = 0,
    VIRT_GIC_VERSION_HOST = 1,
    VIRT_GIC_VERSION_2 = 2,
    VIRT_GIC_VERSION_3 = 3,
    VIRT_GIC_VERSION_4 = 4,
    VIRT_GIC_VERSION_NOSEL = 5,
};

enum VirtIOMMUType : int { VIRT_IOMMU_NONE, VIRT_IOMMU_SMMUV3, VIRT_IOMMU_VIRTIO };

enum VirtMSIControllerType : int { VIRT_MSI_CTRL_NONE, VIRT_MSI_CTRL_GICV2M, VIRT_MSI_CTRL_ITS };

constexpr hwaddr VIRT_FLASH_SECTOR_SIZE = 256 * KiB;

/// The flags by which the types of older releases keep the board of their time.
struct VirtMachineClass : MachineClass {
    bool no_affinity_adjustment = false;
    bool no_its = false;
    bool no_tcg_its = false;
    bool no_pmu = false;
    bool edge_triggered_timers = false;
    bool smbios_old_sys_ver = false;
    bool no_highmem_ecam = false;
    bool no_ged = false;
    bool kvm_no_adjvtime = false;
    bool no_kvm_steal_time = false;
    bool acpi_expose_flash = false;
    bool no_secure_gpio = false;
    bool no_cpu_topology = false;
    bool no_tcg_lpa2 = false;
};

struct VirtMachineState : Machine {
    Notifier machine_done;
    OnOffAuto acpi = ON_OFF_AUTO_AUTO;
    int iommu = VIRT_IOMMU_NONE;
    int msi_controller = VIRT_MSI_CTRL_NONE;
    bool default_bus_bypass_iommu = false;
    bool ras = false;
    bool mte = false;
    std::array<char, 6> oem_id{};
    std::array<char, 8> oem_table_id{};
    uint16_t virtio_iommu_bdf = 0;
    uint32_t iommu_phandle = 0;
    std::string pcie_node_path;
    Device* acpi_dev = nullptr;
    PlatformBusDevice* platform_bus_dev = nullptr;
    FwCfg* fw_cfg = nullptr;
    std::array<PflashCfi01*, 2> flash{};
    MemoryRegion secure_flash_alias;
    bool secure = false;
    bool highmem = true;
    bool highmem_ecam = true;
    bool highmem_mmio = true;
    bool highmem_redists = true;
    bool its = true;
    bool tcg_its = true;
    bool virtualization = false;
    bool dtb_randomness = true;
    int gic_version = VIRT_GIC_VERSION_NOSEL;
    ArmBootInfo bootinfo;
    std::array<MemMapEntry, VIRT_REGION_COUNT> memmap{};
    bool memmap_set = false;
    int fdt_size = 0;
    uint32_t clock_phandle = 0;
    uint32_t gic_phandle = 0;
    uint32_t msi_phandle = 0;
    int32_t psci_conduit = ZOVA_PSCI_CONDUIT_DISABLED;
    uint64_t highest_gpa = 0;
    CXLState cxl_devices_state;  ///< With "cxl": its host registers and windows above the high regions.
    hwaddr cxl_host_reg_base = 0;
    Device* gic = nullptr;
    PCIBus* pci_bus = nullptr;
    Notifier powerdown_notifier;
    Device* gpio_key_dev = nullptr;
    MemoryRegion secure_sysmem;
    // With "mte": the views of the allocation tags, one tag RAM byte for 32 of RAM, and the tag RAMs.
    MemoryRegion tag_sysmem;
    MemoryRegion secure_tag_sysmem;
    MemoryRegion tag_ram;
    MemoryRegion secure_tag_ram;
    MemoryRegion secure_ram;
    // The host bridge's windows, as the CPU sees them.
    MemoryRegion pcie_ecam_alias;
    MemoryRegion pcie_mmio_alias;
    MemoryRegion pcie_high_mmio_alias;
};

inline VirtMachineState* VIRT_MACHINE(Object* obj) { return static_cast<VirtMachineState*>(obj); }

inline const VirtMachineClass* VIRT_MACHINE_GET_CLASS(const Object* obj) {
    return static_cast<const VirtMachineClass*>(obj->klass);
}

inline DeviceTree* virt_fdt_of(VirtMachineState* vms) { return vms->fdt.get(); }

// ---- The devices, made as the board is built ----

unsigned virt_redist_capacity(const VirtMachineState* vms, int region);
void virt_setprop_cells(DeviceTree* fdt, const std::string& node, const char* prop,
                        std::initializer_list<uint32_t> cells);
void virt_create_fdt(VirtMachineState* vms);
void virt_fdt_add_timer_nodes(VirtMachineState* vms);
void virt_fdt_add_cpu_nodes(VirtMachineState* vms);
void virt_fdt_add_pmu_nodes(VirtMachineState* vms);
void virt_flash_create(VirtMachineState* vms);
void virt_flash_fdt(VirtMachineState* vms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem);

/// Attaches the firmware drive or the -bios image to bank 0. Returns whether there is firmware.
bool virt_firmware_init(VirtMachineState* vms, MemoryRegion* sysmem, MemoryRegion* secure_sysmem);

void virt_create_fw_cfg(VirtMachineState* vms, AddressSpace* as);
void virt_create_platform_bus(VirtMachineState* vms);
void virt_create_gic(VirtMachineState* vms, MemoryRegion* mem);

/// The tag RAM of the RAM at `base`: a byte for each 32 bytes, at base / 32 of the tag view.
void virt_create_tag_ram(MemoryRegion* tag_sysmem, MemoryRegion* tag_ram, hwaddr base, hwaddr size, const char* name);

/// The Secure RAM, which only the Secure world sees.
void virt_create_secure_ram(VirtMachineState* vms, MemoryRegion* secure_sysmem, MemoryRegion* secure_tag_sysmem);

void virt_create_uart(VirtMachineState* vms, VirtRegion uart, MemoryRegion* mem, Chardev* chr);
void virt_create_rtc(VirtMachineState* vms);

/// The virtio-mmio transports. Their nodes are added from the last down, so that the tree lists them in
/// increasing address order.
void virt_create_virtio_devices(VirtMachineState* vms);

/// The generic PCI Express host, with its ECAM, MMIO and I/O windows and INTA-INTD on four SPIs.
void virt_create_pcie(VirtMachineState* vms, MemoryRegion* sysmem);

void virt_create_gpio(VirtMachineState* vms, VirtRegion gpio, MemoryRegion* mem);
Device* virt_create_acpi_ged(VirtMachineState* vms);
void virt_powerdown_request(VirtMachineState* vms);

}  // namespace zova
