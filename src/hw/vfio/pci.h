// The vfio-pci device: a host PCI function, bound to the kernel's VFIO PCI driver, given to the guest on one of
// its PCI buses. Its configuration space is read from the function except for the bits this model emulates.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/event_notifier.h"
#include "hw/pci/pci.h"
#include "hw/vfio/pci_quirks.h"
#include "hw/vfio/vfio_common.h"
#include "machine/device/properties_system.h"

namespace zova {

inline constexpr char TYPE_VFIO_PCI[] = "vfio-pci";
inline constexpr char TYPE_VFIO_PCI_NOHOTPLUG[] = "vfio-pci-nohotplug";

enum : uint32_t {
    VFIO_FEATURE_ENABLE_VGA = 1u << 0,
    VFIO_FEATURE_ENABLE_REQ = 1u << 1,
    VFIO_FEATURE_ENABLE_IGD_OPREGION = 1u << 2,
};

struct VFIOBAR {
    VFIORegion region;
    MemoryRegion* mr = nullptr;  ///< The container registered as the BAR; null when not registered.
    size_t size = 0;             ///< What the guest sees.
    uint8_t type = 0;            ///< The low bits of the BAR register.
    bool ioport = false;
    bool mem64 = false;
    std::vector<std::unique_ptr<VFIOQuirk>> quirks;  ///< Newest first.
};

struct VFIOVGA;

struct VFIOVGARegion {
    VFIOVGA* vga = nullptr;
    MemoryRegion mem;
    off_t offset = 0;  ///< Of the range in legacy address space.
    int nr = 0;
    std::vector<std::unique_ptr<VFIOQuirk>> quirks;  ///< Newest first.
};

struct VFIOVGA {
    off_t fd_offset = 0;
    int fd = -1;
    VFIOVGARegion region[ZOVA_PCI_VGA_NUM_REGIONS];
};

struct VFIOPCIDevice : PCIDevice {
    VFIODevice vbasedev;
    uint32_t config_size = 0;
    std::vector<uint8_t> emulated_config_bits;  ///< A set bit is served from the emulated copy.
    off_t config_offset = 0;
    uint32_t rom_size = 0;
    off_t rom_offset = 0;
    std::vector<uint8_t> rom_image;  ///< The device's option ROM, read at the first guest access; empty until then.
    bool rom_read_failed = false;
    VFIOBAR bars[PCI_ROM_SLOT];
    std::unique_ptr<VFIOVGA> vga;
    /// The IGD OpRegion as the firmware configuration device serves it; never freed, since that file stays.
    std::vector<uint8_t>* igd_opregion = nullptr;
    PCIHostDeviceAddress host;
    uint32_t vendor_id = UINT32_MAX;
    uint32_t device_id = UINT32_MAX;
    uint32_t sub_vendor_id = UINT32_MAX;
    uint32_t sub_device_id = UINT32_MAX;
    uint32_t features = 0;
    OnOffAuto display{};
    uint32_t display_xres = 0;
    uint32_t display_yres = 0;
    int32_t bootindex = -1;
    uint32_t igd_gms = 0;
    OffAutoPCIBAR msix_relo{};
    uint32_t intx_mmap_timeout = 1100;
    uint32_t msi_cap_size = 0;
    uint8_t pm_cap = 0;
    uint8_t nv_gpudirect_clique = 0xff;
    bool error_recovery_enabled = false;
    bool req_enabled = false;
    bool has_flr = false;
    bool has_pm_reset = false;
    bool no_kvm_intx = false;
    bool no_kvm_msi = false;
    bool no_kvm_msix = false;
    bool no_geforce_quirks = false;
    bool no_kvm_ioeventfd = false;
    bool no_vfio_ioeventfd = false;
    bool enable_ramfb = false;
    EventNotifier err_notifier;
    EventNotifier req_notifier;
    /// The family's own reset, tried before the kernel's methods; 0 when it reset the device.
    int (*resetfn)(VFIOPCIDevice* vdev) = nullptr;
    uint64_t nvlink2_tgt = 0;         ///< "nvlink2-tgt", read from the kernel at realize.
    uint32_t nvlink2_link_speed = 0;  ///< "nvlink2-link-speed".
    bool opened = false;              ///< The group and the device are held until finalize.
};

uint32_t vfio_pci_read_config(PCIDevice* pdev, uint32_t addr, int len);
void vfio_pci_write_config(PCIDevice* pdev, uint32_t addr, uint32_t val, int len);

}  // namespace zova
