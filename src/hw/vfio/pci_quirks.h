// Quirks of assigned PCI functions: traps over the backdoors some devices offer into their own configuration
// space (address/data pairs and mirrors in a BAR or the legacy VGA ports), the ioeventfds that accelerate
// repeated writes through them, and the set-up steps a few device families need at realize and reset.
//
// Quirks are made at realize, detached at exit and freed at finalize of their device, under the global lock.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/event_notifier.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Error;
struct VFIOPCIDevice;
struct VFIORegion;
struct VfioRegionInfoBuffer;

inline constexpr uint16_t PCI_VENDOR_ID_ATI = 0x1002;
inline constexpr uint16_t PCI_VENDOR_ID_IBM = 0x1014;
inline constexpr uint16_t PCI_VENDOR_ID_NVIDIA = 0x10de;
inline constexpr uint16_t PCI_VENDOR_ID_REALTEK = 0x10ec;
inline constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;

/// Where the guest firmware tells the IGD driver the address of its OpRegion copy.
inline constexpr uint32_t IGD_ASLS = 0xfc;

/// A guest write that signals a notifier in place of entering the trap region, and is then done by the kernel
/// or by the main loop.
struct VFIOIOEventFD {
    MemoryRegion* mr = nullptr;  ///< The trap region it is attached to.
    hwaddr addr = 0;
    unsigned size = 0;
    uint64_t data = 0;
    EventNotifier e;
    VFIORegion* region = nullptr;  ///< Where the write goes.
    hwaddr region_addr = 0;
    bool dynamic = false;  ///< Added at run time; removed at reset.
    bool vfio = false;     ///< Handled by the kernel.
};

/// What a quirk keeps of its own; freed with it.
struct VFIOQuirkData {
    virtual ~VFIOQuirkData() = default;
};

struct VFIOQuirk {
    std::unique_ptr<VFIOQuirkData> data;
    std::vector<std::unique_ptr<VFIOIOEventFD>> ioeventfds;  ///< Newest first.
    int nr_mem = 0;
    std::unique_ptr<MemoryRegion[]> mem;  ///< The trap regions.
    void (*reset)(VFIOPCIDevice* vdev, VFIOQuirk* quirk) = nullptr;
};

/// A quirk with `nr_mem` regions not yet initialised and no ioeventfds.
std::unique_ptr<VFIOQuirk> vfio_quirk_alloc(int nr_mem);

// Called by the device's realize, exit, finalize and reset.
void vfio_vga_quirk_setup(VFIOPCIDevice* vdev);
void vfio_vga_quirk_exit(VFIOPCIDevice* vdev);
void vfio_vga_quirk_finalize(VFIOPCIDevice* vdev);
void vfio_bar_quirk_setup(VFIOPCIDevice* vdev, int nr);
void vfio_bar_quirk_exit(VFIOPCIDevice* vdev, int nr);
void vfio_bar_quirk_finalize(VFIOPCIDevice* vdev, int nr);
void vfio_quirk_reset(VFIOPCIDevice* vdev);

/// Installs the device's own reset where its family needs one (the device's `resetfn`).
void vfio_setup_resetfn_quirk(VFIOPCIDevice* vdev);
/// Hands the IGD OpRegion the kernel found in `info` to the guest firmware. 0 or -EINVAL.
int vfio_pci_igd_opregion_init(VFIOPCIDevice* vdev, VfioRegionInfoBuffer* info, Error** errp);
/// The extra RAM of an NVIDIA V100 and the ATSD region of an IBM NVLink2 bridge: 0, -ENODEV when the device has
/// none, or a negative errno.
int vfio_pci_nvidia_v100_ram_init(VFIOPCIDevice* vdev, Error** errp);
int vfio_pci_nvlink2_init(VFIOPCIDevice* vdev, Error** errp);

}  // namespace zova
