// Quirks of assigned PCI functions: the backdoors into configuration space that ATI, NVIDIA and Realtek
// devices offer their drivers, trapped and turned to the emulated configuration space; the ioeventfds that
// spare the model repeated NVIDIA writes; and the set-up steps of Radeon resets, the IGD OpRegion and NVLink2.

#include "hw/vfio/pci_quirks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/msix.h"
#include "hw/vfio/pci.h"
#include "machine/memory/mmio.h"

namespace zova {

ZOVA_TRACE_EVENT(vfio_quirk_ati_3c3_read, "%s 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_ati_3c3_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_3d0_state, "%s %s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_3d0_read, "(%s, @0x%x, len=0x%x) 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_3d0_write, "(%s, @0x%x, 0x%" PRIx64 ", len=0x%x)");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_3d0_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_generic_window_address_write, "%s %s 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_generic_window_data_read, "%s %s 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_generic_window_data_write, "%s %s 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_generic_mirror_read, "%s %s 0x%" PRIx64 ": 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_generic_mirror_write, "%s %s 0x%" PRIx64 ": 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_ati_bar4_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bar2_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_bar5_state, "%s %s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_bar5_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_bar0_msi_ack, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_nvidia_bar0_probe, "%s");
// The last value is the `vfio` flag: 1 where the kernel accepted the notifier and performs the
// device write itself, 0 where `vfio_ioeventfd_handler` does it from the main loop.
ZOVA_TRACE_EVENT(vfio_ioeventfd_init, "%s+0x%" PRIx64 "[%d]:0x%" PRIx64 " vfio:%d");
ZOVA_TRACE_EVENT(vfio_ioeventfd_handler, "%s+0x%" PRIx64 "[%d] <- 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_ioeventfd_exit, "%s+0x%" PRIx64 "[%d]:0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_rtl8168_fake_latch, "%s 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_rtl8168_msix_read, "%s [0x%" PRIx64 "]: 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_rtl8168_msix_write, "%s [0x%" PRIx64 "]: 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_quirk_rtl8168_probe, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bonaire_reset, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bonaire_reset_skipped, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bonaire_reset_no_smc, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bonaire_reset_timeout, "%s");
ZOVA_TRACE_EVENT(vfio_quirk_ati_bonaire_reset_done, "%s");
ZOVA_TRACE_EVENT(vfio_pci_igd_opregion_enabled, "%s");
ZOVA_TRACE_EVENT(vfio_pci_nvidia_gpu_setup_quirk, "%s tgt=0x%" PRIx64 " size=0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_pci_nvlink2_setup_quirk_ssatgt, "%s tgt=0x%" PRIx64 " size=0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_pci_nvlink2_setup_quirk_lnkspd, "%s link_speed=0x%x");

namespace {

// `vfio_nvidia_quirk_mirror_write` uses this as a lower bound: writes to the standard header,
// offsets 0 to 0x3f, are not considered for an ioeventfd.
constexpr uint32_t PCI_STD_HEADER_SIZEOF = 0x40;
// Wildcard for `vfio_pci_is`. PCI vendor and device IDs are 16 bits wide, so no real ID can equal
// this 32-bit value.
constexpr uint32_t PCI_ANY_ID = ~0u;
// The BAR registers start at 0x10 and take four bytes each, so BAR 4 sits at 0x10 + 4 * 4 = 0x20.
constexpr uint32_t PCI_BASE_ADDRESS_4 = 0x20;

const char* vdev_name(const VFIOPCIDevice* vdev) { return vdev->vbasedev.name.c_str(); }

bool vfio_pci_is(const VFIOPCIDevice* vdev, uint32_t vendor, uint32_t device) {
    return (vendor == PCI_ANY_ID || vendor == vdev->vendor_id) && (device == PCI_ANY_ID || device == vdev->device_id);
}

// The class is asked of the configuration space at each call, two bytes wide, so base class and
// subclass must both match. A display controller with another subclass does not count as VGA here.
bool vfio_is_vga(VFIOPCIDevice* vdev) {
    return vfio_pci_read_config(vdev, PCI_CLASS_DEVICE, 2) == PCI_CLASS_DISPLAY_VGA;
}

/// Lays a trap region over `container` at `offset`; the trap wins over the direct mappings beneath it.
void vfio_quirk_trap(MemoryRegion* container, hwaddr offset, MemoryRegion* trap) {
    memory_region_attach_subregion_prio(container, offset, trap, 1);
}

// Goes to the region of the BAR itself and not through the guest's memory map, so the trap
// handlers can call it for the very offsets they cover without trapping again. `addr` is relative
// to the start of the BAR.
uint64_t vfio_bar_read(VFIOPCIDevice* vdev, int nr, hwaddr addr, unsigned size) {
    return vfio_region_read(&vdev->bars[nr].region, addr, size);
}

void vfio_bar_write(VFIOPCIDevice* vdev, int nr, hwaddr addr, uint64_t data, unsigned size) {
    vfio_region_write(&vdev->bars[nr].region, addr, data, size);
}

// `vdev->vga` is dereferenced unchecked, as it is in the two accessors below; callers need a
// device whose VGA ranges have been set up.
MemoryRegion* vfio_vga_hi(VFIOPCIDevice* vdev) { return &vdev->vga->region[ZOVA_PCI_VGA_IO_HI].mem; }

/// An access to the legacy 0x3c0 range of the device itself, beneath any quirk.
uint64_t vfio_vga_hi_read(VFIOPCIDevice* vdev, hwaddr addr, unsigned size) {
    return vfio_vga_read(&vdev->vga->region[ZOVA_PCI_VGA_IO_HI], addr, size);
}

void vfio_vga_hi_write(VFIOPCIDevice* vdev, hwaddr addr, uint64_t data, unsigned size) {
    vfio_vga_write(&vdev->vga->region[ZOVA_PCI_VGA_IO_HI], addr, data, size);
}

// ---- ioeventfds ----

void vfio_ioeventfd_handler(VFIOIOEventFD* ioeventfd) {
    // Draining tells whether the notifier was really signalled and clears it, so a wake-up without
    // a signal writes nothing. Several signals that arrive before the drain end in a single device
    // write of the same value.
    if (event_notifier_drain(&ioeventfd->e)) {
        trace_vfio_ioeventfd_handler(memory_region_get_name(ioeventfd->mr), ioeventfd->addr, int(ioeventfd->size),
                                     ioeventfd->data);
        vfio_region_write(ioeventfd->region, ioeventfd->region_addr, ioeventfd->data, ioeventfd->size);
    }
}

/// Null where ioeventfds are not wanted or no notifier can be had.
std::unique_ptr<VFIOIOEventFD> vfio_ioeventfd_init(VFIOPCIDevice* vdev, MemoryRegion* mr, hwaddr addr, unsigned size,
                                                   uint64_t data, VFIORegion* region, hwaddr region_addr,
                                                   bool dynamic) {
    // This switch turns the whole mechanism off. `no_vfio_ioeventfd` further down is milder: it
    // keeps the notifier but has this process, not the kernel, carry out the write.
    if (vdev->no_kvm_ioeventfd) {
        return nullptr;
    }
    // The main loop and the memory region are given raw pointers into this object, so it lives on
    // the heap and must not move. Moving the unique_ptr is fine; destroying the object before
    // `vfio_ioeventfd_exit` has withdrawn those pointers is not.
    auto ioeventfd = std::make_unique<VFIOIOEventFD>();
    if (event_notifier_init(&ioeventfd->e, false)) {
        return nullptr;
    }
    ioeventfd->mr = mr;
    ioeventfd->addr = addr;
    ioeventfd->size = size;
    ioeventfd->data = data;
    ioeventfd->dynamic = dynamic;
    ioeventfd->region = region;
    ioeventfd->region_addr = region_addr;
    if (!vdev->no_vfio_ioeventfd) {
        // The flag bits of this request equal the access width in bytes (1, 2, 4 or 8), so `size`
        // can be passed as the flags unchanged. The offset is one into the device file: the start
        // of the region plus the place within it.
        VfioDeviceIoeventfd request{
            .flags = size,
            .offset = uint64_t(region->fd_offset) + region_addr,
            .data = data,
            .fd = event_notifier_fd(&ioeventfd->e),
        };
        // A refusal by the kernel is no error. `vfio` stays false and the main-loop handler takes
        // over, which is slower but has the same effect on the device.
        ioeventfd->vfio = vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_IOEVENTFD, &request) == 0;
    }
    if (!ioeventfd->vfio) {
        main_loop_set_event_notifier_handler(&ioeventfd->e, {vfio_ioeventfd_handler, ioeventfd.get()});
    }
    // Comes last, once either the kernel or the main loop is listening, so that no guest write can
    // signal a notifier nobody reads. The `true` makes the value part of the match: a write of
    // other data at this address still reaches the trap handler.
    memory_region_insert_eventfd(mr, addr, size, true, data, &ioeventfd->e);
    trace_vfio_ioeventfd_init(memory_region_get_name(mr), addr, int(size), data, ioeventfd->vfio);
    return ioeventfd;
}

void vfio_ioeventfd_exit(VFIOPCIDevice* vdev, std::unique_ptr<VFIOIOEventFD> ioeventfd) {
    // Undoes `vfio_ioeventfd_init` from the guest's side inwards: first the guest's writes stop
    // signalling, then the consumer lets go of the notifier, and only then is it closed. The
    // address, size and data must be those given at insertion, since they identify the entry.
    memory_region_del_eventfd(ioeventfd->mr, ioeventfd->addr, ioeventfd->size, true, ioeventfd->data, &ioeventfd->e);
    if (ioeventfd->vfio) {
        // An fd of -1 asks the kernel to remove the entry with the same offset, data and width. A
        // failure is only reported, and the teardown carries on.
        VfioDeviceIoeventfd request{
            .flags = ioeventfd->size,
            .offset = uint64_t(ioeventfd->region->fd_offset) + ioeventfd->region_addr,
            .data = ioeventfd->data,
            .fd = -1,
        };
        if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_IOEVENTFD, &request)) {
            error_report_msg("Failed to remove vfio ioeventfd for %s+0x%" PRIx64 "[%d]:0x%" PRIx64 " (%m)",
                             memory_region_get_name(ioeventfd->mr), ioeventfd->addr, int(ioeventfd->size),
                             ioeventfd->data);
        }
    } else {
        main_loop_set_event_notifier_handler(&ioeventfd->e, nullptr);
    }
    event_notifier_close(&ioeventfd->e);
    trace_vfio_ioeventfd_exit(memory_region_get_name(ioeventfd->mr), ioeventfd->addr, int(ioeventfd->size),
                              ioeventfd->data);
}

/// Removes the quirk's ioeventfds: all of them, or only those added at run time.
void vfio_drop_ioeventfds(VFIOPCIDevice* vdev, VFIOQuirk* quirk, bool dynamic_only) {
    auto& list = quirk->ioeventfds;
    for (auto it = list.begin(); it != list.end();) {
        if (dynamic_only && !(*it)->dynamic) {
            ++it;
            continue;
        }
        // Ownership leaves the list before the entry is erased, so `erase` destroys just an empty
        // pointer and the notifier is still whole when `vfio_ioeventfd_exit` takes it apart.
        // `erase` also yields the next valid iterator, which is why the loop header has no
        // increment.
        std::unique_ptr<VFIOIOEventFD> ioeventfd = std::move(*it);
        it = list.erase(it);
        vfio_ioeventfd_exit(vdev, std::move(ioeventfd));
    }
}

// ---- ATI: the upper byte of BAR 4 at VGA port 0x3c3 ----

struct VFIOQuirkOwner : VFIOQuirkData {
    VFIOPCIDevice* vdev = nullptr;
};

uint64_t vfio_ati_3c3_quirk_read(VFIOQuirkOwner* s, hwaddr, unsigned) {
    VFIOPCIDevice* vdev = s->vdev;
    // An I/O BAR holds its address in the upper bits, so the byte at 0x21 is bits 8 to 15 of it.
    // With the guest's BAR 4 at port 0xe000 the register reads 0xe001 and this returns 0xe0.
    const uint64_t data = vfio_pci_read_config(vdev, PCI_BASE_ADDRESS_4 + 1, 1);
    trace_vfio_quirk_ati_3c3_read(vdev_name(vdev), data);
    return data;
}

// The port is only meant to be read; a write is logged as a guest error and does not reach the
// device.
void vfio_ati_3c3_quirk_write(void*, hwaddr, uint64_t, unsigned) {
    log_guest_error("vfio_ati_3c3_quirk_write: invalid access\n");
}

constexpr MemoryRegionOps vfio_ati_3c3_quirk{
    .read = hook<vfio_ati_3c3_quirk_read>,
    .write = vfio_ati_3c3_quirk_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void vfio_vga_probe_ati_3c3_quirk(VFIOPCIDevice* vdev) {
    // The BIOS of these cards reads the I/O BAR from this port; it must see the guest's address.
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_ATI, PCI_ANY_ID) || !vdev->bars[4].ioport || vdev->bars[4].size < 256) {
        return;
    }
    // A BAR of at least 256 bytes is aligned to 256, so the one byte this port can return is
    // enough to give its address. For a smaller BAR, address bits would lie in the low byte, hence
    // the size check above.
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(1);
    auto data = std::make_unique<VFIOQuirkOwner>();
    data->vdev = vdev;
    memory_region_init_with_ops(&quirk->mem[0], vdev, &vfio_ati_3c3_quirk, data.get(), "vfio-ati-3c3-quirk", 1);
    // The VGA range begins at port 0x3c0, so offset 3 is port 0x3c3.
    vfio_quirk_trap(vfio_vga_hi(vdev), 3, &quirk->mem[0]);
    // The region already holds the raw pointer to `data`. Handing over the unique_ptr leaves the
    // object at its address, so that pointer stays good for as long as the quirk lives. The other
    // probes rely on the same thing.
    quirk->data = std::move(data);
    auto& quirks = vdev->vga->region[ZOVA_PCI_VGA_IO_HI].quirks;
    quirks.insert(quirks.begin(), std::move(quirk));
    trace_vfio_quirk_ati_3c3_probe(vdev_name(vdev));
}

// ---- Generic address/data windows and mirrors ----

struct VFIOConfigWindowMatch {
    // An address selects configuration space when its bits outside `mask` equal `match`; the bits
    // inside `mask` are then the offset. With match 0x4000 and mask 0xfff, 0x4010 selects offset
    // 0x10, while 0x5010 does not match.
    uint32_t match;
    uint32_t mask;
};

struct VFIOConfigWindowQuirk : VFIOQuirkData {
    VFIOPCIDevice* vdev = nullptr;
    // Offset into configuration space taken from the last matching address write. It means
    // something only while `window_enabled` is set.
    uint32_t address_val = 0;
    // Places of the address and data registers within the BAR. The handlers add them to `addr`,
    // which counts from the start of each trap region.
    uint32_t address_offset = 0;
    uint32_t data_offset = 0;
    bool window_enabled = false;
    uint8_t bar = 0;
    // Both point into the quirk's `mem` array and own nothing.
    MemoryRegion* addr_mem = nullptr;
    MemoryRegion* data_mem = nullptr;
    std::vector<VFIOConfigWindowMatch> matches;
};

// A window's offset and size are the guest's: an access that would run past the configuration space reads as all
// ones and writes nothing.
uint64_t vfio_quirk_config_read(VFIOPCIDevice* vdev, uint32_t offset, unsigned size) {
    // The sum is formed in 64 bits so that a large offset cannot wrap past the check. In a space
    // of 256 bytes, four bytes at 0xfe would end at 0x102, so the read gives 0xffffffff. Width 8
    // is handled apart because shifting a 64-bit value by 64 is undefined.
    if (uint64_t(offset) + size > vdev->config_size) {
        return size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
    }
    return vfio_pci_read_config(vdev, offset, int(size));
}

void vfio_quirk_config_write(VFIOPCIDevice* vdev, uint32_t offset, uint32_t data, unsigned size) {
    if (uint64_t(offset) + size <= vdev->config_size) {
        vfio_pci_write_config(vdev, offset, data, int(size));
    }
}

uint64_t vfio_generic_window_quirk_address_read(VFIOConfigWindowQuirk* window, hwaddr addr, unsigned size) {
    return vfio_bar_read(window->vdev, window->bar, addr + window->address_offset, size);
}

void vfio_generic_window_quirk_address_write(VFIOConfigWindowQuirk* window, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = window->vdev;
    // Each address write closes the window first and reopens it only on a match. Otherwise an
    // address meant for some other register would leave the old offset active, and the next data
    // access would hit configuration space by mistake.
    window->window_enabled = false;
    // The device gets the address whether or not it matches, so that a data access left to the
    // device finds the register the guest chose.
    vfio_bar_write(vdev, window->bar, addr + window->address_offset, data, size);
    for (const VFIOConfigWindowMatch& m : window->matches) {
        // Widening the mask before inverting it keeps the upper 32 bits of `data` in the
        // comparison. The first entry that matches wins.
        if ((data & ~uint64_t{m.mask}) == m.match) {
            window->window_enabled = true;
            window->address_val = uint32_t(data & m.mask);
            trace_vfio_quirk_generic_window_address_write(vdev_name(vdev), memory_region_get_name(window->addr_mem),
                                                          data);
            break;
        }
    }
}

constexpr MemoryRegionOps vfio_generic_window_address_quirk{
    .read = hook<vfio_generic_window_quirk_address_read>,
    .write = hook<vfio_generic_window_quirk_address_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

uint64_t vfio_generic_window_quirk_data_read(VFIOConfigWindowQuirk* window, hwaddr addr, unsigned size) {
    VFIOPCIDevice* vdev = window->vdev;
    // The device sees the read whatever it returns.
    uint64_t data = vfio_bar_read(vdev, window->bar, addr + window->data_offset, size);
    // With the window open, the value just read from the device is dropped in favour of the one
    // from `vfio_pci_read_config`. The offset comes from the address register alone; `addr`, the
    // place within the data register, is not added.
    if (window->window_enabled) {
        data = vfio_quirk_config_read(vdev, window->address_val, size);
        trace_vfio_quirk_generic_window_data_read(vdev_name(vdev), memory_region_get_name(window->data_mem), data);
    }
    return data;
}

void vfio_generic_window_quirk_data_write(VFIOConfigWindowQuirk* window, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = window->vdev;
    // Unlike the read, a write through an open window is kept from the BAR altogether. Passing it
    // on as well would let the guest change the device's real configuration registers behind the
    // emulated ones.
    if (window->window_enabled) {
        vfio_quirk_config_write(vdev, window->address_val, uint32_t(data), size);
        trace_vfio_quirk_generic_window_data_write(vdev_name(vdev), memory_region_get_name(window->data_mem), data);
        return;
    }
    vfio_bar_write(vdev, window->bar, addr + window->data_offset, data, size);
}

constexpr MemoryRegionOps vfio_generic_window_data_quirk{
    .read = hook<vfio_generic_window_quirk_data_read>,
    .write = hook<vfio_generic_window_quirk_data_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

/// Writes through a mirror that repeat often enough become ioeventfds; at most this many between resets.
constexpr int HITS_FOR_IOEVENTFD = 10;
// Limit per mirror, not per device; `vfio_nvidia_bar0_quirk_reset` sets the count back to zero.
constexpr int MAX_DYN_IOEVENTFD = 10;

struct VFIOConfigMirrorQuirk : VFIOQuirkData {
    VFIOPCIDevice* vdev = nullptr;
    // Where the mirror starts within the BAR. `addr` in the handlers counts from there and so is
    // directly the configuration offset.
    uint32_t offset = 0;
    uint8_t bar = 0;
    MemoryRegion* mem = nullptr;
    // Repeat detection of the NVIDIA BAR 0 mirrors.
    VFIOQuirk* quirk = nullptr;
    // The last write past the standard header, remembered by address, value and width; all three
    // must be equal for the next one to count as a repeat.
    hwaddr last_addr = 0;
    uint64_t last_data = 0;
    unsigned last_size = 0;
    // Length of the current run of equal writes, the first one included, so a new run starts at 1.
    int hits = 0;
    // Number of ioeventfds made since the last reset. It goes one past `MAX_DYN_IOEVENTFD` to
    // record that the warning about a full list has been given.
    int added = 0;
};

uint64_t vfio_generic_quirk_mirror_read(VFIOConfigMirrorQuirk* mirror, hwaddr addr, unsigned size) {
    VFIOPCIDevice* vdev = mirror->vdev;
    // The device sees the read, and the guest the emulated value.
    (void)vfio_bar_read(vdev, mirror->bar, addr + mirror->offset, size);
    const uint64_t data = vfio_pci_read_config(vdev, uint32_t(addr), int(size));
    trace_vfio_quirk_generic_mirror_read(vdev_name(vdev), memory_region_get_name(mirror->mem), addr, data);
    return data;
}

void vfio_generic_quirk_mirror_write(VFIOConfigMirrorQuirk* mirror, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = mirror->vdev;
    // Only the configuration space handler gets the write; the BAR does not.
    // `vfio_nvidia_quirk_mirror_write` builds on this and adds the exception for MSI.
    vfio_pci_write_config(vdev, uint32_t(addr), uint32_t(data), int(size));
    trace_vfio_quirk_generic_mirror_write(vdev_name(vdev), memory_region_get_name(mirror->mem), addr, data);
}

constexpr MemoryRegionOps vfio_generic_mirror_quirk{
    .read = hook<vfio_generic_quirk_mirror_read>,
    .write = hook<vfio_generic_quirk_mirror_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

/// Lays the address and data registers of `window` over its BAR as the quirk's first two regions.
void vfio_add_window_quirk(VFIOPCIDevice* vdev, VFIOQuirk* quirk, VFIOConfigWindowQuirk* window, const char* addr_name,
                           const char* data_name) {
    // The caller must have filled in `bar` and both offsets, and the quirk needs at least two
    // regions. `window` becomes the handlers' context, so it has to live as long as the regions
    // do.
    MemoryRegion* bar = vdev->bars[window->bar].region.mem;
    window->addr_mem = &quirk->mem[0];
    window->data_mem = &quirk->mem[1];
    memory_region_init_with_ops(window->addr_mem, vdev, &vfio_generic_window_address_quirk, window, addr_name, 4);
    vfio_quirk_trap(bar, window->address_offset, window->addr_mem);
    memory_region_init_with_ops(window->data_mem, vdev, &vfio_generic_window_data_quirk, window, data_name, 4);
    vfio_quirk_trap(bar, window->data_offset, window->data_mem);
}

void vfio_bar_add_quirk(VFIOPCIDevice* vdev, int nr, std::unique_ptr<VFIOQuirk> quirk) {
    // New quirks go to the front, so resets and teardown walk them newest first.
    auto& quirks = vdev->bars[nr].quirks;
    quirks.insert(quirks.begin(), std::move(quirk));
}

// ---- ATI: the BAR 4 window and the BAR 2 mirror ----

void vfio_probe_ati_bar4_quirk(VFIOPCIDevice* vdev, int nr) {
    // Only cards whose VGA BIOS uses the window; without VGA the guest driver does not.
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_ATI, PCI_ANY_ID) || !vdev->vga || nr != 4 || !vdev->bars[4].region.mem) {
        return;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(2);
    auto window = std::make_unique<VFIOConfigWindowQuirk>();
    window->vdev = vdev;
    window->address_offset = 0;
    window->data_offset = 4;
    window->bar = uint8_t(nr);
    // The mask follows the size of the configuration space. With 4096 bytes the addresses 0x4000
    // to 0x4fff open the window; with 256 bytes only 0x4000 to 0x40ff do, and 0x4100 is left to
    // the device.
    window->matches = {{0x4000, vdev->config_size - 1}};
    vfio_add_window_quirk(vdev, quirk.get(), window.get(), "vfio-ati-bar4-window-address-quirk",
                          "vfio-ati-bar4-window-data-quirk");
    quirk->data = std::move(window);
    vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    trace_vfio_quirk_ati_bar4_probe(vdev_name(vdev));
}

VFIOConfigMirrorQuirk* vfio_add_mirror_quirk(VFIOPCIDevice* vdev, VFIOQuirk* quirk, int nr, uint32_t offset,
                                             const MemoryRegionOps* ops, const char* name, uint64_t size) {
    auto mirror = std::make_unique<VFIOConfigMirrorQuirk>();
    mirror->vdev = vdev;
    mirror->offset = offset;
    mirror->bar = uint8_t(nr);
    mirror->mem = &quirk->mem[0];
    // A back pointer without ownership: the quirk owns the mirror through `data`. The write
    // handler uses it to reach the quirk's ioeventfd list. It stays valid when the quirk is moved
    // into the BAR's list, since only the unique_ptr moves.
    mirror->quirk = quirk;
    memory_region_init_with_ops(mirror->mem, vdev, ops, mirror.get(), name, size);
    vfio_quirk_trap(vdev->bars[nr].region.mem, offset, mirror->mem);
    // The raw pointer is taken before ownership passes to the quirk, as `mirror` is empty after
    // the move.
    VFIOConfigMirrorQuirk* m = mirror.get();
    quirk->data = std::move(mirror);
    return m;
}

void vfio_probe_ati_bar2_quirk(VFIOPCIDevice* vdev, int nr) {
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_ATI, PCI_ANY_ID) || !vdev->vga || nr != 2 || !vdev->bars[2].mem64 ||
        !vdev->bars[2].region.mem) {
        return;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(1);
    vfio_add_mirror_quirk(vdev, quirk.get(), nr, 0x4000, &vfio_generic_mirror_quirk, "vfio-ati-bar2-4000-quirk",
                          PCI_CONFIG_SPACE_SIZE);
    vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    trace_vfio_quirk_ati_bar2_probe(vdev_name(vdev));
}

// ---- NVIDIA: the window behind VGA ports 0x3d4 and 0x3d0 ----

enum VFIONvidia3d0State { NONE = 0, SELECT, WINDOW, READ, WRITE };
// Indexed by the enumerators, so both lists must keep the same order.
constexpr const char* nv3d0_states[] = {"NONE", "SELECT", "WINDOW", "READ", "WRITE"};

struct VFIONvidia3d0Quirk : VFIOQuirkData {
    VFIOPCIDevice* vdev = nullptr;
    VFIONvidia3d0State state = NONE;
    // Register address the guest wrote to 0x3d0 after selecting. It is kept in full, and the range
    // check waits until the data access.
    uint32_t offset = 0;
};

// Distances from port 0x3c0: 0x3c0 + 0x10 = 0x3d0 and 0x3c0 + 0x14 = 0x3d4.
constexpr hwaddr NV_3D0 = 0x10, NV_3D4 = 0x14;  // Within the 0x3c0 range.

void vfio_nvidia_3d0_set_state(VFIONvidia3d0Quirk* quirk, VFIONvidia3d0State state) {
    quirk->state = state;
    trace_vfio_quirk_nvidia_3d0_state(vdev_name(quirk->vdev), nv3d0_states[state]);
}

// Accepts 0x1800 to 0x18ff, the mirror of the first 256 bytes of configuration space. The low byte
// is then the offset: 0x1804 stands for offset 4.
bool vfio_nvidia_3d0_in_window(uint32_t offset) { return (offset & ~0xffu) == 0x1800; }

uint64_t vfio_nvidia_3d4_quirk_read(VFIONvidia3d0Quirk* quirk, hwaddr addr, unsigned size) {
    quirk->state = NONE;
    return vfio_vga_hi_read(quirk->vdev, addr + NV_3D4, size);
}

void vfio_nvidia_3d4_quirk_write(VFIONvidia3d0Quirk* quirk, hwaddr addr, uint64_t data, unsigned size) {
    // One access takes four steps: 0x338 to 0x3d4, the register address to 0x3d0, 0x538 (read) or
    // 0x738 (write) to 0x3d4, then the data at 0x3d0. Each handler resets the state on entry and
    // only the expected next step sets it again, so a stray access in between breaks the sequence
    // and everything after it goes to the device.
    const VFIONvidia3d0State old_state = quirk->state;
    quirk->state = NONE;
    switch (data) {
    case 0x338:
        if (old_state == NONE) {
            vfio_nvidia_3d0_set_state(quirk, SELECT);
        }
        break;
    case 0x538:
        if (old_state == WINDOW) {
            vfio_nvidia_3d0_set_state(quirk, READ);
        }
        break;
    case 0x738:
        if (old_state == WINDOW) {
            vfio_nvidia_3d0_set_state(quirk, WRITE);
        }
        break;
    default: break;
    }
    // The device sees each of these commands too, so its own selection keeps pace with the state
    // kept here. That matters for addresses outside the window, where the device itself must
    // answer.
    vfio_vga_hi_write(quirk->vdev, addr + NV_3D4, data, size);
}

constexpr MemoryRegionOps vfio_nvidia_3d4_quirk{
    .read = hook<vfio_nvidia_3d4_quirk_read>,
    .write = hook<vfio_nvidia_3d4_quirk_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

uint64_t vfio_nvidia_3d0_quirk_read(VFIONvidia3d0Quirk* quirk, hwaddr addr, unsigned size) {
    VFIOPCIDevice* vdev = quirk->vdev;
    const VFIONvidia3d0State old_state = quirk->state;
    quirk->state = NONE;
    // Read in every state, so the device goes through the access as usual. The value is replaced
    // only at the end of a read sequence that chose an address in the window; a second read
    // without a new sequence returns the device's own data.
    uint64_t data = vfio_vga_hi_read(vdev, addr + NV_3D0, size);
    if (old_state == READ && vfio_nvidia_3d0_in_window(quirk->offset)) {
        const uint32_t offset = quirk->offset & 0xff;
        data = vfio_quirk_config_read(vdev, offset, size);
        trace_vfio_quirk_nvidia_3d0_read(vdev_name(vdev), offset, size, data);
    }
    return data;
}

void vfio_nvidia_3d0_quirk_write(VFIONvidia3d0Quirk* quirk, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = quirk->vdev;
    const VFIONvidia3d0State old_state = quirk->state;
    quirk->state = NONE;
    if (old_state == SELECT) {
        // The address is recorded and also falls through to the write at the end, so the device
        // selects the same register.
        quirk->offset = uint32_t(data);
        vfio_nvidia_3d0_set_state(quirk, WINDOW);
    } else if (old_state == WRITE && vfio_nvidia_3d0_in_window(quirk->offset)) {
        const uint32_t offset = quirk->offset & 0xff;
        vfio_quirk_config_write(vdev, offset, uint32_t(data), size);
        trace_vfio_quirk_nvidia_3d0_write(vdev_name(vdev), offset, data, size);
        // Returning here keeps the data from the device, which was told to expect a write to its
        // real configuration space.
        return;
    }
    vfio_vga_hi_write(vdev, addr + NV_3D0, data, size);
}

constexpr MemoryRegionOps vfio_nvidia_3d0_quirk{
    .read = hook<vfio_nvidia_3d0_quirk_read>,
    .write = hook<vfio_nvidia_3d0_quirk_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void vfio_vga_probe_nvidia_3d0_quirk(VFIOPCIDevice* vdev) {
    // `vdev->vga` is not checked here, and `vfio_vga_hi` needs it; the caller has to make sure it
    // is there.
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_NVIDIA, PCI_ANY_ID) || vdev->no_geforce_quirks || !vdev->bars[1].region.size) {
        return;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(2);
    auto data = std::make_unique<VFIONvidia3d0Quirk>();
    data->vdev = vdev;
    // Both regions share one state object, since the sequence alternates between the two ports.
    memory_region_init_with_ops(&quirk->mem[0], vdev, &vfio_nvidia_3d4_quirk, data.get(), "vfio-nvidia-3d4-quirk", 2);
    vfio_quirk_trap(vfio_vga_hi(vdev), NV_3D4, &quirk->mem[0]);
    memory_region_init_with_ops(&quirk->mem[1], vdev, &vfio_nvidia_3d0_quirk, data.get(), "vfio-nvidia-3d0-quirk", 2);
    vfio_quirk_trap(vfio_vga_hi(vdev), NV_3D0, &quirk->mem[1]);
    quirk->data = std::move(data);
    auto& quirks = vdev->vga->region[ZOVA_PCI_VGA_IO_HI].quirks;
    quirks.insert(quirks.begin(), std::move(quirk));
    trace_vfio_quirk_nvidia_3d0_probe(vdev_name(vdev));
}

// ---- NVIDIA: the BAR 5 window, open only while the master and enable registers both have bit 0 ----

struct VFIONvidiaBAR5Quirk : VFIOQuirkData {
    // Last values the guest wrote to the registers at offsets 0 and 4 of the BAR. Only bit 0 of
    // each matters to the window.
    uint32_t master = 0;
    uint32_t enable = 0;
    MemoryRegion* addr_mem = nullptr;
    MemoryRegion* data_mem = nullptr;
    // Mirrors whether the two window regions are currently enabled, so that they are switched only
    // on a change.
    bool enabled = false;
    VFIOConfigWindowQuirk window;
};

void vfio_nvidia_bar5_enable(VFIONvidiaBAR5Quirk* bar5) {
    VFIOPCIDevice* vdev = bar5->window.vdev;
    // The window should be open when bit 0 is set in both registers. If it is already in the
    // wanted state nothing happens; otherwise flipping `enabled` reaches it. With master 1 and
    // enable going from 0 to 1, the left side becomes 1 against false, and the window opens.
    if (((bar5->master & bar5->enable) & 0x1) == uint32_t(bar5->enabled)) {
        return;
    }
    bar5->enabled = !bar5->enabled;
    trace_vfio_quirk_nvidia_bar5_state(vdev_name(vdev), bar5->enabled ? "Enable" : "Disable");
    // With the regions disabled, accesses to offsets 8 and 0xc go to what lies beneath them in the
    // BAR, without a trap.
    memory_region_set_enabled_flag(bar5->addr_mem, bar5->enabled);
    memory_region_set_enabled_flag(bar5->data_mem, bar5->enabled);
}

uint64_t vfio_nvidia_bar5_quirk_master_read(VFIONvidiaBAR5Quirk* bar5, hwaddr addr, unsigned size) {
    return vfio_bar_read(bar5->window.vdev, 5, addr, size);
}

void vfio_nvidia_bar5_quirk_master_write(VFIONvidiaBAR5Quirk* bar5, hwaddr addr, uint64_t data, unsigned size) {
    // The device is written before the window changes, and in all cases: these registers stay
    // real, and the quirk only listens in.
    vfio_bar_write(bar5->window.vdev, 5, addr, data, size);
    bar5->master = uint32_t(data);
    vfio_nvidia_bar5_enable(bar5);
}

constexpr MemoryRegionOps vfio_nvidia_bar5_quirk_master{
    .read = hook<vfio_nvidia_bar5_quirk_master_read>,
    .write = hook<vfio_nvidia_bar5_quirk_master_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

uint64_t vfio_nvidia_bar5_quirk_enable_read(VFIONvidiaBAR5Quirk* bar5, hwaddr addr, unsigned size) {
    // This region is laid at offset 4 of the BAR while `addr` starts at 0 within it, hence the 4
    // added here and in the write handler.
    return vfio_bar_read(bar5->window.vdev, 5, addr + 4, size);
}

void vfio_nvidia_bar5_quirk_enable_write(VFIONvidiaBAR5Quirk* bar5, hwaddr addr, uint64_t data, unsigned size) {
    vfio_bar_write(bar5->window.vdev, 5, addr + 4, data, size);
    bar5->enable = uint32_t(data);
    vfio_nvidia_bar5_enable(bar5);
}

constexpr MemoryRegionOps vfio_nvidia_bar5_quirk_enable{
    .read = hook<vfio_nvidia_bar5_quirk_enable_read>,
    .write = hook<vfio_nvidia_bar5_quirk_enable_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void vfio_probe_nvidia_bar5_quirk(VFIOPCIDevice* vdev, int nr) {
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_NVIDIA, PCI_ANY_ID) || vdev->no_geforce_quirks || !vdev->vga || nr != 5 ||
        !vdev->bars[5].ioport || !vdev->bars[5].region.mem) {
        return;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(4);
    auto bar5 = std::make_unique<VFIONvidiaBAR5Quirk>();
    VFIONvidiaBAR5Quirk* b = bar5.get();
    VFIOConfigWindowQuirk* window = &b->window;
    window->vdev = vdev;
    window->address_offset = 0x8;
    window->data_offset = 0xc;
    window->bar = 5;
    // Two addresses lead to configuration space: 0x1800 with the first 256 bytes and 0x88000 with
    // all of it. So 0x1804 gives offset 4, and with a space of 4096 bytes 0x88100 gives offset
    // 0x100.
    window->matches = {{0x1800, PCI_CONFIG_SPACE_SIZE - 1}, {0x88000, vdev->config_size - 1}};
    // Ownership moves to the quirk before the regions are set up; from here on `b` and `window`
    // are the raw pointers in use, as `bar5` is empty.
    quirk->data = std::move(bar5);
    vfio_add_window_quirk(vdev, quirk.get(), window, "vfio-nvidia-bar5-window-address-quirk",
                          "vfio-nvidia-bar5-window-data-quirk");
    b->addr_mem = window->addr_mem;
    b->data_mem = window->data_mem;
    // The window starts closed, in step with `enabled` being false and both register copies being
    // 0. Without this the first comparison in `vfio_nvidia_bar5_enable` would not describe the
    // regions.
    memory_region_set_enabled_flag(b->addr_mem, false);
    memory_region_set_enabled_flag(b->data_mem, false);
    MemoryRegion* bar = vdev->bars[5].region.mem;
    memory_region_init_with_ops(&quirk->mem[2], vdev, &vfio_nvidia_bar5_quirk_master, b,
                                "vfio-nvidia-bar5-master-quirk", 4);
    vfio_quirk_trap(bar, 0, &quirk->mem[2]);
    memory_region_init_with_ops(&quirk->mem[3], vdev, &vfio_nvidia_bar5_quirk_enable, b,
                                "vfio-nvidia-bar5-enable-quirk", 4);
    vfio_quirk_trap(bar, 4, &quirk->mem[3]);
    vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    trace_vfio_quirk_nvidia_bar5_probe(vdev_name(vdev));
}

// ---- NVIDIA: the configuration-space mirrors in BAR 0 ----

void vfio_nvidia_quirk_mirror_write(VFIOConfigMirrorQuirk* mirror, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = mirror->vdev;
    vfio_generic_quirk_mirror_write(mirror, addr, data, size);
    // The driver acknowledges MSI by writing 0xff to the start of the capability; the device must see it.
    if (msi_present(vdev) && addr < hwaddr(vdev->msi_cap) + 2 && addr + size > vdev->msi_cap) {
        vfio_bar_write(vdev, mirror->bar, addr + mirror->offset, data, size);
        trace_vfio_quirk_nvidia_bar0_msi_ack(vdev_name(vdev));
    }
    // Writes repeated often with the same value (the MSI acknowledgement above, mostly) go to an ioeventfd.
    if (vdev->no_kvm_ioeventfd || addr < PCI_STD_HEADER_SIZEOF || mirror->added > MAX_DYN_IOEVENTFD) {
        return;
    }
    // Any difference starts a new run, so only writes that follow each other directly count. Two
    // values written in turn never get beyond one hit.
    if (addr != mirror->last_addr || data != mirror->last_data || size != mirror->last_size) {
        mirror->last_addr = addr;
        mirror->last_data = data;
        mirror->last_size = size;
        mirror->hits = 1;
        return;
    }
    // The tenth equal write in a row passes this test. It has itself been handled above already,
    // so the ioeventfd serves the writes that come after it.
    if (++mirror->hits < HITS_FOR_IOEVENTFD) {
        return;
    }
    if (mirror->added < MAX_DYN_IOEVENTFD) {
        // The target is the BAR offset of the mirrored register, for example 0x88000 + 0x68 =
        // 0x88068. From then on a matching write signals the notifier and goes straight to the BAR
        // instead of coming through this handler. The last argument marks it as dynamic, so a
        // reset removes it.
        std::unique_ptr<VFIOIOEventFD> ioeventfd = vfio_ioeventfd_init(
            vdev, mirror->mem, addr, size, data, &vdev->bars[mirror->bar].region, mirror->offset + addr, true);
        // On null `added` stays as it is while `hits` remains past the threshold, so the next
        // equal write tries again.
        if (ioeventfd) {
            auto& list = mirror->quirk->ioeventfds;
            list.insert(list.begin(), std::move(ioeventfd));
            mirror->added++;
        }
    } else {
        // Reached with `added` at 10; raising it to 11 makes the check further up return early, so
        // the warning appears once between resets.
        mirror->added++;
        warn_report_msg("NVIDIA ioeventfd queue full for %s, unable to accelerate 0x%" PRIx64 ", data 0x%" PRIx64
                        ", size %u",
                        vdev_name(vdev), addr, data, size);
    }
}

constexpr MemoryRegionOps vfio_nvidia_mirror_quirk{
    .read = hook<vfio_generic_quirk_mirror_read>,
    .write = hook<vfio_nvidia_quirk_mirror_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void vfio_nvidia_bar0_quirk_reset(VFIOPCIDevice* vdev, VFIOQuirk* quirk) {
    // The cast holds because this function is installed only on quirks filled by
    // `vfio_add_mirror_quirk`, whose `data` is a mirror.
    auto* mirror = static_cast<VFIOConfigMirrorQuirk*>(quirk->data.get());
    mirror->last_addr = 0;
    mirror->last_data = 0;
    mirror->last_size = 0;
    mirror->hits = 0;
    mirror->added = 0;
    // Ioeventfds created on the strength of earlier writes go, as the guest may use the device
    // differently after the reset. Static ones would stay. With the counters at zero, the
    // detection starts afresh.
    vfio_drop_ioeventfds(vdev, quirk, true);
}

void vfio_probe_nvidia_bar0_quirk(VFIOPCIDevice* vdev, int nr) {
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_NVIDIA, PCI_ANY_ID) || vdev->no_geforce_quirks || nr != 0 ||
        !vdev->bars[0].region.mem || !vfio_is_vga(vdev)) {
        return;
    }
    // The VGA class is required for both mirrors, and a set-up VGA range in addition for the
    // second. Each mirror has a quirk of its own, so each has its own repeat detection and its own
    // limit of ioeventfds.
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(1);
    quirk->reset = vfio_nvidia_bar0_quirk_reset;
    vfio_add_mirror_quirk(vdev, quirk.get(), nr, 0x88000, &vfio_nvidia_mirror_quirk,
                          "vfio-nvidia-bar0-88000-mirror-quirk", vdev->config_size);
    vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    // The legacy mirror of the first 256 bytes serves the VGA BIOS.
    if (vdev->vga) {
        quirk = vfio_quirk_alloc(1);
        quirk->reset = vfio_nvidia_bar0_quirk_reset;
        vfio_add_mirror_quirk(vdev, quirk.get(), nr, 0x1800, &vfio_nvidia_mirror_quirk,
                              "vfio-nvidia-bar0-1800-mirror-quirk", PCI_CONFIG_SPACE_SIZE);
        vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    }
    trace_vfio_quirk_nvidia_bar0_probe(vdev_name(vdev));
}

// ---- RTL8168: the MSI-X table behind the BAR 2 registers 0x70 (data) and 0x74 (address) ----

struct VFIOrtl8168Quirk : VFIOQuirkData {
    VFIOPCIDevice* vdev = nullptr;
    // The last request that named the MSI-X table, with its flag in bit 31 and the table offset in
    // the low 12 bits.
    uint32_t addr = 0;
    // The last value written to the data register, kept until a write request says where it
    // belongs.
    uint32_t data = 0;
    // Set while the last address write named the MSI-X table. It decides whether the reads are
    // answered from here.
    bool enabled = false;
};

uint64_t vfio_rtl8168_quirk_address_read(VFIOrtl8168Quirk* rtl, hwaddr addr, unsigned size) {
    VFIOPCIDevice* vdev = rtl->vdev;
    uint64_t data = vfio_bar_read(vdev, 2, addr + 0x74, size);
    if (rtl->enabled) {
        // The device would have cleared the flag when done: show the request as complete.
        data = rtl->addr ^ 0x80000000u;
        trace_vfio_quirk_rtl8168_fake_latch(vdev_name(vdev), data);
    }
    return data;
}

// The offset is the guest's: only a word of an entry that the table has.
bool vfio_rtl8168_table_offset_ok(VFIOPCIDevice* vdev, hwaddr offset) {
    // With 3 entries of 16 bytes the table is 48 bytes long: offset 0x2c is accepted, 0x30 lies
    // past the end and 0x2e is not aligned to a word.
    return !(offset & 3) && offset < hwaddr(vdev->msix_entries_nr) * PCI_MSIX_ENTRY_SIZE;
}

void vfio_rtl8168_quirk_address_write(VFIOrtl8168Quirk* rtl, hwaddr addr, uint64_t data, unsigned size) {
    VFIOPCIDevice* vdev = rtl->vdev;
    rtl->enabled = false;
    // Bit 31 is left out of the comparison because it gives the direction, not the target; so
    // 0x80010004 and 0x00010004 both name the table at offset 4.
    if ((data & 0x7fff0000) == 0x10000) {  // The MSI-X table.
        rtl->enabled = true;
        rtl->addr = uint32_t(data);
        if (data & 0x80000000u) {  // A write request: it goes to the emulated table, never to the device.
            if (msix_present(vdev)) {
                const hwaddr offset = data & 0xfff;
                if (vfio_rtl8168_table_offset_ok(vdev, offset)) {
                    trace_vfio_quirk_rtl8168_msix_write(vdev_name(vdev), offset, uint64_t{rtl->data});
                    // The value comes from the earlier write to the data register, so the guest
                    // must write 0x70 before it writes the request to 0x74.
                    memory_region_io_write(&vdev->msix_table_mmio, offset, rtl->data, MO_32, MEMTXATTRS_UNSPECIFIED);
                }
            }
            // Returns even if there is no MSI-X or the offset was refused; in those cases the
            // request is dropped. Read requests and other targets go on to the device.
            return;
        }
    }
    vfio_bar_write(vdev, 2, addr + 0x74, data, size);
}

// Both the valid and the implemented width are four bytes, so the handlers deal with whole
// registers and `data` holds a complete request.
constexpr MemoryRegionOps vfio_rtl_address_quirk{
    .read = hook<vfio_rtl8168_quirk_address_read>,
    .write = hook<vfio_rtl8168_quirk_address_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

uint64_t vfio_rtl8168_quirk_data_read(VFIOrtl8168Quirk* rtl, hwaddr addr, unsigned size) {
    VFIOPCIDevice* vdev = rtl->vdev;
    uint64_t data = vfio_bar_read(vdev, 2, addr + 0x70, size);
    if (rtl->enabled && msix_present(vdev)) {
        const hwaddr offset = rtl->addr & 0xfff;
        // Cleared first, so that an offset outside the table reads as 0 and not as the device's
        // value. Without MSI-X on the emulated device this branch is skipped, and the device's
        // value stands.
        data = 0;
        if (vfio_rtl8168_table_offset_ok(vdev, offset)) {
            memory_region_io_read(&vdev->msix_table_mmio, offset, &data, MO_32, MEMTXATTRS_UNSPECIFIED);
        }
        trace_vfio_quirk_rtl8168_msix_read(vdev_name(vdev), offset, data);
    }
    return data;
}

void vfio_rtl8168_quirk_data_write(VFIOrtl8168Quirk* rtl, hwaddr addr, uint64_t data, unsigned size) {
    // The value is kept even if no table access follows, because its destination is known only
    // once the address register is written. The device gets it as well.
    rtl->data = uint32_t(data);
    vfio_bar_write(rtl->vdev, 2, addr + 0x70, data, size);
}

constexpr MemoryRegionOps vfio_rtl_data_quirk{
    .read = hook<vfio_rtl8168_quirk_data_read>,
    .write = hook<vfio_rtl8168_quirk_data_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void vfio_probe_rtl8168_bar2_quirk(VFIOPCIDevice* vdev, int nr) {
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_REALTEK, 0x8168) || nr != 2 || !vdev->bars[2].region.mem) {
        return;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(2);
    auto rtl = std::make_unique<VFIOrtl8168Quirk>();
    rtl->vdev = vdev;
    MemoryRegion* bar = vdev->bars[2].region.mem;
    memory_region_init_with_ops(&quirk->mem[0], vdev, &vfio_rtl_address_quirk, rtl.get(),
                                "vfio-rtl8168-window-address-quirk", 4);
    vfio_quirk_trap(bar, 0x74, &quirk->mem[0]);
    memory_region_init_with_ops(&quirk->mem[1], vdev, &vfio_rtl_data_quirk, rtl.get(), "vfio-rtl8168-window-data-quirk",
                                4);
    vfio_quirk_trap(bar, 0x70, &quirk->mem[1]);
    // Both reach the device's own emulated MSI-X table from inside its access.
    quirk->mem[0].disable_reentrancy_guard = true;
    quirk->mem[1].disable_reentrancy_guard = true;
    quirk->data = std::move(rtl);
    vfio_bar_add_quirk(vdev, nr, std::move(quirk));
    trace_vfio_quirk_rtl8168_probe(vdev_name(vdev));
}

// ---- Taking quirks down ----

/// Takes the quirk's trap regions out of `container`; regions held but never laid there stay as they are.
void vfio_quirk_detach(VFIOQuirk* quirk, MemoryRegion* container) {
    for (int i = 0; i < quirk->nr_mem; i++) {
        // Regions from `vfio_hold_region_mapping` sit in a BAR's quirk list without having been
        // laid over it; the comparison skips them, as removing them from a container they are not
        // in would be wrong.
        if (quirk->mem[i].container == container) {
            memory_region_del_subregion(container, &quirk->mem[i]);
        }
    }
}

void vfio_quirks_free(std::vector<std::unique_ptr<VFIOQuirk>>& quirks) {
    for (std::unique_ptr<VFIOQuirk>& quirk : quirks) {
        for (int i = 0; i < quirk->nr_mem; i++) {
            // All regions are released before the quirks are destroyed. For an NVLink2 quirk the
            // destruction also unmaps the memory its region points to, so the release has to come
            // first.
            memory_region_release(&quirk->mem[i]);
        }
    }
    quirks.clear();
}

// ---- Radeon: Bonaire and Hawaii do not come back from a bus reset ----

uint32_t vfio_radeon_rreg(VFIOPCIDevice* vdev, uint32_t addr) {
    // An index and data pair: 0x200 takes the register address, 0x204 then reads or writes that
    // register. The index keeps its value afterwards, which `vfio_radeon_set_gfx_only_reset` makes
    // use of.
    vfio_bar_write(vdev, 5, 0x200, addr, 4);
    return uint32_t(vfio_bar_read(vdev, 5, 0x204, 4));
}

void vfio_radeon_wreg(VFIOPCIDevice* vdev, uint32_t addr, uint32_t data) {
    vfio_bar_write(vdev, 5, 0x200, addr, 4);
    vfio_bar_write(vdev, 5, 0x204, data, 4);
}

bool vfio_radeon_smc_is_running(VFIOPCIDevice* vdev) {
    // The SMC runs with its clock on and its program counter past the boot ROM.
    const uint32_t clk = vfio_radeon_rreg(vdev, 0x80000004);
    const uint32_t pc_c = vfio_radeon_rreg(vdev, 0x80000370);
    // Bit 0 set in the clock register means stopped. A program counter of exactly 0x20100 already
    // counts as running.
    return !(clk & 1) && pc_c >= 0x20100;
}

/// Limits the configuration reset to the graphics block, so that the SMC survives it.
void vfio_radeon_set_gfx_only_reset(VFIOPCIDevice* vdev) {
    const uint32_t fuse = vfio_radeon_rreg(vdev, 0xc00c0000);
    const uint32_t misc = vfio_radeon_rreg(vdev, 0xc0000010);
    // Compares bit 6 of one register with bit 1 of the other and flips the latter only if they are
    // equal. With fuse 0x40 and misc 0x2 both bits are 1, so misc is written back as 0.
    if (((fuse >> 6) & 1) == ((misc >> 1) & 1)) {
        // Written straight to the data register: the index still holds 0xc0000010 from the read of
        // `misc`. Another indirect access put in between would send this value to a different
        // register. The read that follows pushes the write out to the device.
        vfio_bar_write(vdev, 5, 0x204, misc ^ 2, 4);
        (void)vfio_bar_read(vdev, 5, 0x204, 4);
    }
}

int vfio_radeon_reset(VFIOPCIDevice* vdev) {
    const char* name = vdev_name(vdev);
    // Where the ordinary reset works this sequence is not used; the function returns before it has
    // touched the device.
    if (vdev->vbasedev.reset_works) {
        trace_vfio_quirk_ati_bonaire_reset_skipped(name);
        return -ENODEV;
    }
    int ret = 0;
    // The registers used below lie in BAR 5, which the device answers only while memory decoding
    // is on. It is turned off again at the end on both paths.
    vfio_pci_write_config(vdev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    if (!vfio_radeon_smc_is_running(vdev)) {
        ret = -EINVAL;
        trace_vfio_quirk_ati_bonaire_reset_no_smc(name);
    } else {
        vfio_radeon_set_gfx_only_reset(vdev);
        vfio_pci_write_config(vdev, 0x7c, 0x39d5e86b, 4);
        usleep(100);
        bool back = false;
        for (int i = 0; i < 100000 && !back; i++) {
            // A device that does not respond reads as all ones, so any other value means that it
            // is back. Up to 100000 tries with a pause of at least 1 µs each make the limit at
            // least 100 ms.
            back = vfio_bar_read(vdev, 5, 0x5428, 4) != 0xffffffff;
            if (!back) {
                usleep(1);
            }
        }
        if (!back) {
            // A timeout is only traced: the two SMC writes below still run, and the return value
            // stays 0.
            trace_vfio_quirk_ati_bonaire_reset_timeout(name);
        }
        vfio_radeon_wreg(vdev, 0x80000000, vfio_radeon_rreg(vdev, 0x80000000) | 1);
        // Sets the bit that `vfio_radeon_smc_is_running` tests, so after this sequence that
        // function reports the SMC as stopped.
        vfio_radeon_wreg(vdev, 0x80000004, vfio_radeon_rreg(vdev, 0x80000004) | 1);
        trace_vfio_quirk_ati_bonaire_reset_done(name);
    }
    vfio_pci_write_config(vdev, PCI_COMMAND, 0, 2);
    return ret;
}

constexpr uint16_t radeon_reset_ids[] = {
    // Bonaire
    0x6649,
    0x6650,
    0x6651,
    0x6658,
    0x665c,
    0x665d,
    // Hawaii
    0x67a0,
    0x67a1,
    0x67a2,
    0x67a8,
    0x67a9,
    0x67aa,
    0x67b0,
    0x67b1,
    0x67b8,
    0x67b9,
    0x67ba,
    0x67be,
};

// ---- NVLink2 regions ----

/// A mapping of a device region that lives as long as the quirk holding it.
struct VFIOMappedRegion : VFIOQuirkData {
    void* p = nullptr;
    size_t size = 0;
    // Runs when the quirk's `data` is destroyed, so the mapping needs no separate clean-up call.
    // `p` and `size` must be those of a successful mapping.
    ~VFIOMappedRegion() override { vfio_syscalls.munmap(p, size); }
};

/// The capability `id` of a region's answer, when it is wholly there.
template <class Cap>
bool vfio_region_cap(VfioRegionInfoBuffer* info, uint16_t id, Cap* out) {
    // The capability may be missing or cut short by the end of the buffer. In both cases the
    // result is false and `out` is left untouched, so callers must not use it then.
    const VfioInfoCapHeader* hdr = vfio_region_info_find_cap(info, id);
    if (!hdr || reinterpret_cast<const uint8_t*>(hdr) + sizeof(Cap) > info->bytes.data() + info->bytes.size()) {
        return false;
    }
    std::memcpy(out, hdr, sizeof(Cap));
    return true;
}

/// Maps the region and holds it, unlaid, in a quirk of BAR 0. 0 or a negative errno.
int vfio_hold_region_mapping(VFIOPCIDevice* vdev, VfioRegionInfoBuffer* info, const char* name, bool ram_device) {
    const size_t size = info->info()->size;
    void* p = vfio_syscalls.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, vdev->vbasedev.fd,
                                 off_t(info->info()->offset));
    // errno is read at once, before another call can change it. Nothing has been allocated at this
    // point, so there is nothing to undo.
    if (p == MAP_FAILED) {
        return -errno;
    }
    std::unique_ptr<VFIOQuirk> quirk = vfio_quirk_alloc(1);
    auto mapping = std::make_unique<VFIOMappedRegion>();
    mapping->p = p;
    mapping->size = size;
    quirk->data = std::move(mapping);
    // The two callers differ here: the GPU memory is registered as ordinary RAM, the ATSD
    // registers as RAM of a device.
    if (ram_device) {
        memory_region_init_ram_device_ptr(&quirk->mem[0], vdev, name, size, p);
    } else {
        memory_region_init_ram_ptr(&quirk->mem[0], vdev, name, size, p);
    }
    // BAR 0's list serves only as the owner: `vfio_bar_quirk_finalize` for BAR 0 releases the
    // region and ends the mapping.
    vfio_bar_add_quirk(vdev, 0, std::move(quirk));
    return 0;
}

}  // namespace

std::unique_ptr<VFIOQuirk> vfio_quirk_alloc(int nr_mem) {
    auto quirk = std::make_unique<VFIOQuirk>();
    quirk->nr_mem = nr_mem;
    // The array is allocated once at its final size. Memory regions are referred to by address, by
    // containers and handlers alike, so they must not move as they would in a growing vector.
    quirk->mem = std::make_unique<MemoryRegion[]>(size_t(nr_mem));
    return quirk;
}

void vfio_vga_quirk_setup(VFIOPCIDevice* vdev) {
    vfio_vga_probe_ati_3c3_quirk(vdev);
    vfio_vga_probe_nvidia_3d0_quirk(vdev);
}

// Only takes the traps out of the VGA ranges; the quirks stay allocated until
// `vfio_vga_quirk_finalize`. Both functions need `vdev->vga` to be set.
void vfio_vga_quirk_exit(VFIOPCIDevice* vdev) {
    for (VFIOVGARegion& region : vdev->vga->region) {
        for (std::unique_ptr<VFIOQuirk>& quirk : region.quirks) {
            vfio_quirk_detach(quirk.get(), &region.mem);
        }
    }
}

void vfio_vga_quirk_finalize(VFIOPCIDevice* vdev) {
    for (VFIOVGARegion& region : vdev->vga->region) {
        vfio_quirks_free(region.quirks);
    }
}

// Called with one BAR number at a time; each probe checks vendor and number itself and returns if
// the quirk does not apply. The BAR's region has to exist by then, as the traps are laid over it.
void vfio_bar_quirk_setup(VFIOPCIDevice* vdev, int nr) {
    vfio_probe_ati_bar4_quirk(vdev, nr);
    vfio_probe_ati_bar2_quirk(vdev, nr);
    vfio_probe_nvidia_bar5_quirk(vdev, nr);
    vfio_probe_nvidia_bar0_quirk(vdev, nr);
    vfio_probe_rtl8168_bar2_quirk(vdev, nr);
}

void vfio_bar_quirk_exit(VFIOPCIDevice* vdev, int nr) {
    VFIOBAR* bar = &vdev->bars[nr];
    for (std::unique_ptr<VFIOQuirk>& quirk : bar->quirks) {
        // Here the static ioeventfds go too, unlike at a reset. They are withdrawn while their
        // memory region is still in place, and before finalizing frees the quirk.
        vfio_drop_ioeventfds(vdev, quirk.get(), false);
        vfio_quirk_detach(quirk.get(), bar->region.mem);
    }
}

// Neither detaches regions nor removes ioeventfds, so `vfio_bar_quirk_exit` has to have run for
// this BAR.
void vfio_bar_quirk_finalize(VFIOPCIDevice* vdev, int nr) { vfio_quirks_free(vdev->bars[nr].quirks); }

void vfio_quirk_reset(VFIOPCIDevice* vdev) {
    for (VFIOBAR& bar : vdev->bars) {
        for (std::unique_ptr<VFIOQuirk>& quirk : bar.quirks) {
            // `reset` is optional; in this file the NVIDIA BAR 0 mirrors are the quirks that set
            // it.
            if (quirk->reset) {
                quirk->reset(vdev, quirk.get());
            }
        }
    }
}

void vfio_setup_resetfn_quirk(VFIOPCIDevice* vdev) {
    if (!vfio_pci_is(vdev, PCI_VENDOR_ID_ATI, PCI_ANY_ID)) {
        return;
    }
    // Devices not in the table keep whatever `resetfn` they have.
    for (uint16_t id : radeon_reset_ids) {
        if (vdev->device_id == id) {
            vdev->resetfn = vfio_radeon_reset;
            trace_vfio_quirk_ati_bonaire_reset(vdev_name(vdev));
            return;
        }
    }
}

int vfio_pci_igd_opregion_init(VFIOPCIDevice* vdev, VfioRegionInfoBuffer* info, Error** errp) {
    FwCfg* fw_cfg = fw_cfg_lookup();
    if (!fw_cfg) {
        error_set_msg(errp, "IGD OpRegion needs a firmware configuration device");
        return -EINVAL;
    }
    const size_t size = info->info()->size;
    std::vector<uint8_t> opregion(size, 0);
    // A short read counts as a failure just like an error, so the firmware is never given a partly
    // filled OpRegion.
    if (vfio_syscalls.pread(vdev->vbasedev.fd, opregion.data(), size, off_t(info->info()->offset)) != ssize_t(size)) {
        error_set_msg(errp, "failed to read IGD OpRegion");
        return -EINVAL;
    }
    // The firmware keeps the copy, so that it outlives a device that is unplugged.
    fw_cfg_add_file_readonly(fw_cfg, "etc/igd-opregion", std::move(opregion));
    // Set only once the file has been handed over; the error paths above leave the device
    // unchanged.
    vdev->igd_opregion_added = true;
    trace_vfio_pci_igd_opregion_enabled(vdev_name(vdev));
    // The guest firmware writes here where it placed its copy; the guest driver reads it back.
    pci_set_long(&vdev->config[IGD_ASLS], 0);
    pci_set_long(&vdev->wmask[IGD_ASLS], ~0u);
    pci_set_long(&vdev->emulated_config_bits[IGD_ASLS], ~0u);
    return 0;
}

// The error parameter is unused: callers learn of a failure only from the negative return value.
int vfio_pci_nvidia_v100_ram_init(VFIOPCIDevice* vdev, Error**) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_get_dev_region(&vdev->vbasedev, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | PCI_VENDOR_ID_NVIDIA,
                                      VFIO_REGION_SUBTYPE_NVIDIA_NVLINK2_RAM, &info)) {
        return ret;
    }
    VfioRegionInfoCapNvlink2Ssatgt ssatgt;
    if (!vfio_region_cap(&info, VFIO_REGION_INFO_CAP_NVLINK2_SSATGT, &ssatgt)) {
        return -ENODEV;
    }
    // Done before the property is added, so a failed mapping leaves no property behind. The
    // region's capability was checked even earlier, before anything was mapped.
    if (int ret = vfio_hold_region_mapping(vdev, &info, "nvlink2-mr", false)) {
        return ret;
    }
    vdev->nvlink2_tgt = ssatgt.tgt;
    // The property refers to the field in `vdev` and is read-only, so the field must hold its
    // value for as long as the property exists.
    object_property_add_ptr(vdev, "nvlink2-tgt", &vdev->nvlink2_tgt, OBJ_PROP_FLAG_READ);
    trace_vfio_pci_nvidia_gpu_setup_quirk(vdev_name(vdev), ssatgt.tgt, info.info()->size);
    return 0;
}

int vfio_pci_nvlink2_init(VFIOPCIDevice* vdev, Error**) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_get_dev_region(&vdev->vbasedev, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | PCI_VENDOR_ID_IBM,
                                      VFIO_REGION_SUBTYPE_IBM_NVLINK2_ATSD, &info)) {
        return ret;
    }
    VfioRegionInfoCapNvlink2Ssatgt ssatgt;
    VfioRegionInfoCapNvlink2Lnkspd lnkspd;
    // Both capabilities are required; if either is absent the function stops before it maps or
    // publishes anything.
    if (!vfio_region_cap(&info, VFIO_REGION_INFO_CAP_NVLINK2_SSATGT, &ssatgt) ||
        !vfio_region_cap(&info, VFIO_REGION_INFO_CAP_NVLINK2_LNKSPD, &lnkspd)) {
        return -ENODEV;
    }
    // A region of size 0 is accepted: there is nothing to map, as mmap refuses a length of 0, but
    // the target address and link speed are still published.
    if (info.info()->size) {
        if (int ret = vfio_hold_region_mapping(vdev, &info, "nvlink2-atsd-mr", true)) {
            return ret;
        }
    }
    vdev->nvlink2_tgt = ssatgt.tgt;
    object_property_add_ptr(vdev, "nvlink2-tgt", &vdev->nvlink2_tgt, OBJ_PROP_FLAG_READ);
    trace_vfio_pci_nvlink2_setup_quirk_ssatgt(vdev_name(vdev), ssatgt.tgt, info.info()->size);
    vdev->nvlink2_link_speed = lnkspd.link_speed;
    object_property_add_ptr(vdev, "nvlink2-link-speed", &vdev->nvlink2_link_speed, OBJ_PROP_FLAG_READ);
    trace_vfio_pci_nvlink2_setup_quirk_lnkspd(vdev_name(vdev), lnkspd.link_speed);
    return 0;
}

}  // namespace zova
