// The vfio-pci device: a host PCI function, bound to the kernel's VFIO PCI driver, given to the guest on one of
// its PCI buses. Its configuration space is read from the function except for the bits this model emulates.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/async/timer.h"
#include "base/util/notifier.h"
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

/// The interrupt mode the function is in; exactly one at a time.
enum VFIOIntMode : int { VFIO_INT_NONE = 0, VFIO_INT_INTx = 1, VFIO_INT_MSI = 2, VFIO_INT_MSIX = 3 };

struct VFIOINTx {
    bool pending = false;    ///< Signalled by the host and not yet ended by a trapped BAR access.
    bool kvm_accel = false;  ///< An in-kernel bypass; never here, where the accelerator has none.
    uint8_t pin = 0;         ///< 0 to 3 for INTA to INTD.
    EventNotifier interrupt;
    EventNotifier unmask;  ///< For an in-kernel bypass only.
    PCIINTxRoute route;
    uint32_t mmap_timeout = 1100;  ///< In milliseconds; 0 keeps the windows off until INTx is disabled.
    Timer mmap_timer;              ///< Virtual clock, milliseconds.
    bool mmap_timer_ready = false;
};

struct VFIOPCIDevice;

struct VFIOMSIVector {
    EventNotifier interrupt;
    EventNotifier kvm_interrupt;  ///< For an in-kernel route only.
    VFIOPCIDevice* vdev = nullptr;
    int virq = -1;  ///< The in-kernel route; always none here.
    bool use = false;
};

/// Where the function keeps its MSI-X table and pending bits, as the guest is shown them.
struct VFIOMSIXLayout {
    uint8_t table_bar = 0;
    uint8_t pba_bar = 0;
    uint16_t entries = 0;
    uint32_t table_offset = 0;
    uint32_t pba_offset = 0;
    std::vector<uint64_t> pending;  ///< Bit n: vector n fired while masked.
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

struct VFIODisplay;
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
    VFIOINTx intx;
    uint32_t config_size = 0;
    std::vector<uint8_t> emulated_config_bits;  ///< A set bit is served from the emulated copy.
    off_t config_offset = 0;
    uint32_t rom_size = 0;
    off_t rom_offset = 0;
    std::vector<uint8_t> rom_image;  ///< The device's option ROM, read at the first guest access; empty until then.
    bool rom_read_failed = false;
    uint32_t msi_cap_size = 0;
    std::vector<VFIOMSIVector> msi_vectors;  ///< Sized once when MSI or MSI-X is enabled; never resized after.
    std::unique_ptr<VFIOMSIXLayout> msix;
    int nr_vectors = 0;  ///< MSI: those the guest allocated; MSI-X: one past the highest used.
    VFIOIntMode interrupt = VFIO_INT_NONE;
    VFIOBAR bars[PCI_ROM_SLOT];
    std::unique_ptr<VFIOVGA> vga;
    /// The OpRegion went to the firmware, which owns its copy.
    bool igd_opregion_added = false;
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
    bool defer_kvm_irq_routing = false;  ///< Between the start and the commit of a batch of route changes.
    EventNotifier err_notifier;
    EventNotifier req_notifier;
    /// The family's own reset, tried before the kernel's methods; 0 when it reset the device.
    int (*resetfn)(VFIOPCIDevice* vdev) = nullptr;
    VFIODisplay* dpy = nullptr;        ///< With a display only; freed at finalize.
    uint64_t nvlink2_tgt = 0;          ///< "nvlink2-tgt", read from the kernel at realize.
    uint32_t nvlink2_link_speed = 0;   ///< "nvlink2-link-speed".
    Notifier irqchip_change_notifier;  ///< The accelerator here has no irqchip to change, so it never fires.
    bool opened = false;               ///< The group and the device are held until finalize.
};

// ---- Configuration space and capabilities ----

uint32_t vfio_pci_read_config(PCIDevice* pdev, uint32_t addr, int len);
/// The device's own legacy VGA range; `opaque` is its VFIOVGARegion.
uint64_t vfio_vga_read(VFIOVGARegion* region, hwaddr addr, unsigned size);
void vfio_vga_write(VFIOVGARegion* region, hwaddr addr, uint64_t data, unsigned size);
void vfio_pci_write_config(PCIDevice* pdev, uint32_t addr, uint32_t val, int len);
/// The guest reads `val` under `mask` (of `len` bytes at `pos`) from the emulated copy and cannot change it.
void vfio_add_emulated(VFIOPCIDevice* vdev, int pos, uint32_t val, uint32_t mask, int len);
/// Ends the function's capability chain where it leaves the capability area or loops.
void vfio_pci_end_bad_cap_chain(VFIOPCIDevice* vdev);
/// Adds the standard, extended and virtual capabilities. Returns 0, or a negative errno with `errp` set.
int vfio_add_capabilities(VFIOPCIDevice* vdev, Error** errp);

// ---- Interrupts ----

/// Returns 0, or a negative errno with `errp` set; a function without a pin is left without INTx.
int vfio_intx_enable(VFIOPCIDevice* vdev, Error** errp);
void vfio_intx_disable(VFIOPCIDevice* vdev);
/// The end of an INTx: the guest touched the device through a trapped BAR access.
void vfio_intx_eoi(VFIODevice* vbasedev);
void vfio_intx_routing_notifier(PCIDevice* pdev);
/// The timer that brings the direct BAR windows back after an INTx; made at realize, freed at exit.
void vfio_intx_mmap_timer_setup(VFIOPCIDevice* vdev);
void vfio_intx_mmap_timer_free(VFIOPCIDevice* vdev);
void vfio_irqchip_change(VFIOPCIDevice* vdev);
/// Leaves whatever mode the function is in; afterwards it is in none.
void vfio_disable_interrupts(VFIOPCIDevice* vdev);
void vfio_msi_enable(VFIOPCIDevice* vdev);
void vfio_msi_disable(VFIOPCIDevice* vdev);
void vfio_msix_enable(VFIOPCIDevice* vdev);
void vfio_msix_disable(VFIOPCIDevice* vdev);
/// Removes the MSI and MSI-X emulation of the PCI core.
void vfio_teardown_msi(VFIOPCIDevice* vdev);
/// Reads the function's MSI-X capability, carves the table out of the direct mappings and relocates both
/// structures when asked; before the BARs are registered.
void vfio_msix_early_setup(VFIOPCIDevice* vdev, Error** errp);
/// Returns 0, or a negative errno with `errp` set.
int vfio_msi_setup(VFIOPCIDevice* vdev, int pos, Error** errp);
int vfio_msix_setup(VFIOPCIDevice* vdev, int pos, Error** errp);

// ---- Resets ----

/// The device's own reset (the legacy reset of its class).
void vfio_pci_reset(Device* dev);
/// Around every reset: out of its interrupt mode, in D0, decoding and DMA off; then back to INTx, BARs zeroed.
void vfio_pci_pre_reset(VFIOPCIDevice* vdev);
void vfio_pci_post_reset(VFIOPCIDevice* vdev);
void vfio_pci_compute_needs_reset(VFIODevice* vbasedev);
int vfio_pci_hot_reset_multi(VFIODevice* vbasedev);

// ---- BARs, option ROM and VGA ----

/// Reads the type of each implemented BAR from the function, then registers each with the PCI core.
void vfio_bar_prepare(VFIOPCIDevice* vdev, int nr);
void vfio_bar_register(VFIOPCIDevice* vdev, int nr);
/// At exit the regions leave their containers; at finalize they and their quirks are freed.
void vfio_bars_exit(VFIOPCIDevice* vdev);
void vfio_bars_finalize(VFIOPCIDevice* vdev);
/// Lets a BAR smaller than a host page be reached directly across the whole page, where the guest placed it so.
void vfio_sub_page_bar_update_mapping(PCIDevice* pdev, int bar);
/// Creates the ROM BAR, unless the user's romfile or rombar=0 stands in for it or the function has no ROM.
void vfio_pci_size_rom(VFIOPCIDevice* vdev);
/// Forwards the legacy VGA ranges to the function's VGA region. Returns 0, or a negative errno with `errp` set.
int vfio_populate_vga(VFIOPCIDevice* vdev, Error** errp);

}  // namespace zova
