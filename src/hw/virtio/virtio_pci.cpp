// "virtio-pci": realize, the building of the function when its device is plugged, reset, saved state, and the
// registration of proxy families. The registers are in virtio_pci_regs.cpp, interrupts in virtio_pci_irq.cpp.

#include "hw/virtio/virtio_pci.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "machine/board/machine.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/device/properties.h"

namespace zova {

namespace {

// Builds a virtio PCI function in two stages. Realize fixes the BAR numbers and the region layout,
// settles whether the legacy form is on and creates the virtio bus. The bus hooks then act on the
// device that sits on that bus: plugging reads its features and writes the identity, capabilities
// and BARs, and the save and load hooks carry its vectors and the modern registers. Both stages
// share the proxy's flags, disable_legacy, disable_modern and nvectors, and plugging may still
// change the last two. The end of the code turns one family description into an abstract base type
// and its concrete children.
constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;
constexpr uint8_t PCI_CAP_ID_PM = 0x01;
constexpr uint8_t PCI_PM_SIZEOF = 8;
constexpr unsigned PCI_PM_PMC = 2;
constexpr unsigned PCI_PM_CTRL = 4;
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 3;
// Extended capabilities start right after the 256 bytes of conventional configuration space.
constexpr uint16_t PCIE_CONFIG_EXT_START = 0x100;

// The vendor capabilities, as they lie in configuration space after the two bytes the PCI core writes.
struct VirtioPCICap {
    // This byte and the next stay zero in the structures built here; add_vendor_cap leaves them
    // out of its copy.
    uint8_t cap_vndr;
    uint8_t cap_next;
    uint8_t cap_len;
    uint8_t cfg_type;
    uint8_t bar;
    // Brings offset to byte 8, so that both 32-bit fields are aligned and the structure has no
    // hidden padding.
    uint8_t padding[3];
    le32 offset;
    le32 length;
};
// sizeof is used both as the capability's length and as the number of bytes copied, so a change of
// layout would reach the guest.
static_assert(sizeof(VirtioPCICap) == 16);

// The multiplier follows the common 16 bytes. A driver multiplies a queue's notify offset by it to
// find the address to write for that queue.
struct VirtioPCINotifyCap {
    VirtioPCICap cap;
    le32 notify_off_multiplier;
};
static_assert(sizeof(VirtioPCINotifyCap) == 20);

// The last four bytes are the data window through which a driver reaches a BAR by configuration
// accesses alone.
struct VirtioPCICfgCap {
    VirtioPCICap cap;
    uint8_t pci_cfg_data[4];
};
static_assert(sizeof(VirtioPCICfgCap) == 20);

VirtIODevice* plugged(VirtioPCI* proxy) { return virtio_bus_get_device(&proxy->bus); }
// The cast is unchecked, so the hooks that use it must only be given a Device that is a VirtioPCI.
VirtioPCI* transport(Device* d) { return static_cast<VirtioPCI*>(d); }

bool page_per_vq(const VirtioPCI* proxy) { return proxy->flags & (1u << VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT); }
// Takes a bit number and not a mask: bit 5 tests 0x20.
bool flag(const VirtioPCI* proxy, unsigned bit) { return proxy->flags & (1u << bit); }

/// Places a capability and returns its offset in configuration space, or 0 with `errp` set.
template <class Cap>
int add_vendor_cap(VirtioPCI* proxy, Cap cap, Error** errp) {
    const int offset = pci_add_capability(proxy, PCI_CAP_ID_VNDR, 0, uint8_t(sizeof(Cap)), errp);
    // 0 can stand for failure because offset 0 holds the vendor id of the standard header, so no
    // capability can start there.
    if (offset < 0) {
        return 0;
    }
    // The PCI core wrote the id and the link.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&cap);
    // Starting at byte 2 keeps the id and the link to the next capability intact. For a 20-byte
    // capability this copies 18 bytes.
    memcpy(&proxy->config[size_t(offset) + 2], bytes + 2, sizeof(Cap) - 2);
    return offset;
}

// The length is a parameter because the result may be the head of a longer structure: 16 on its
// own, 20 inside a notification capability.
VirtioPCICap region_cap(const VirtioPCIRegion& region, uint8_t bar, uint8_t len) {
    VirtioPCICap cap{};
    cap.cap_len = len;
    cap.cfg_type = uint8_t(region.type);
    cap.bar = bar;
    cap.offset = region.offset;
    cap.length = region.size;
    return cap;
}

// Maps a region into its BAR and publishes a capability that gives the guest the same offset, so
// the two cannot disagree. The multiplier is used only when `notify` is set. False means that the
// capability could not be placed and `errp` is set.
bool modern_region_map(VirtioPCI* proxy, VirtioPCIRegion* region, MemoryRegion* bar, uint8_t bar_nr,
                       uint32_t multiplier, bool notify, Error** errp) {
    memory_region_attach_subregion(bar, region->offset, &region->mr);
    if (notify) {
        VirtioPCINotifyCap cap{region_cap(*region, bar_nr, sizeof(VirtioPCINotifyCap)), multiplier};
        return add_vendor_cap(proxy, cap, errp) != 0;
    }
    return add_vendor_cap(proxy, region_cap(*region, bar_nr, sizeof(VirtioPCICap)), errp) != 0;
}

// ---- Realize ----

bool pcie_port_parent(VirtioPCI* proxy) {
    // A function directly on an express root bus does not count; only one on an express bus below
    // the root does.
    PCIBus* bus = pci_get_bus(proxy);
    return pci_bus_is_express(bus) && !pci_bus_is_root(bus);
}

void virtio_pci_dc_realize(Device* dev, Error** errp) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    auto* vpciklass = VIRTIO_PCI_GET_CLASS(proxy);
    // The express mark needs the modern form as well as the flag. It is provisional:
    // virtio_pci_realize takes it away again unless the function sits below a port.
    if (!flag(proxy, VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT) && virtio_pci_modern(proxy)) {
        proxy->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    }
    // The mark has to be set before this call, since the parent's realize works on the same
    // cap_present.
    vpciklass->parent_dc_realize(dev, errp);
}

bool init_pcie_caps(VirtioPCI* proxy, Error** errp) {
    const int pos = pcie_endpoint_cap_init(proxy, 0);
    assert(pos > 0);
    const int pm = pci_add_capability(proxy, PCI_CAP_ID_PM, 0, PCI_PM_SIZEOF, errp);
    if (pm < 0) {
        return false;
    }
    // Kept for virtio_pci_reset, which takes 0 to mean that there is no such capability.
    proxy->pm_cap = uint16_t(pm);
    pci_set_word(&proxy->config[size_t(pm) + PCI_PM_PMC], 0x3);
    // The next free offset for an extended capability. With AER on, AER takes 0x100 and ATS
    // follows at 0x100 + PCI_ERR_SIZEOF; with AER off, ATS itself is at 0x100. The ATS step does
    // not advance it, so a capability added after ATS must do so first.
    uint16_t next = PCIE_CONFIG_EXT_START;
    if (flag(proxy, VIRTIO_PCI_FLAG_AER_BIT)) {
        if (pcie_aer_init(proxy, PCI_ERR_VER, next, PCI_ERR_SIZEOF, errp) < 0) {
            return false;
        }
        next += PCI_ERR_SIZEOF;
    }
    if (flag(proxy, VIRTIO_PCI_FLAG_INIT_DEVERR_BIT)) {
        pcie_cap_deverr_init(proxy);
    }
    if (flag(proxy, VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT)) {
        pcie_cap_lnkctl_init(proxy);
    }
    if (flag(proxy, VIRTIO_PCI_FLAG_INIT_PM_BIT)) {
        // Opens only the two power-state bits of the control register to the guest. Without the
        // flag this step leaves the write mask as it was.
        pci_set_word(&proxy->wmask[size_t(pm) + PCI_PM_CTRL], PCI_PM_CTRL_STATE_MASK);
    }
    if (flag(proxy, VIRTIO_PCI_FLAG_ATS_BIT)) {
        pcie_ats_init(proxy, next, flag(proxy, VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT));
    }
    if (flag(proxy, VIRTIO_PCI_FLAG_INIT_FLR_BIT)) {
        pcie_cap_flr_init(proxy);
    }
    return true;
}

void virtio_pci_realize(PCIDevice* pci_dev, Error** errp) {
    auto* proxy = static_cast<VirtioPCI*>(pci_dev);
    auto* k = VIRTIO_PCI_GET_CLASS(proxy);
    const bool pcie_port = pcie_port_parent(proxy);

    if (replay_cpu_hooks.mode != REPLAY_MODE_NONE) {
        // Notifications through event notifiers would not be recorded.
        proxy->flags &= ~(1u << VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT);
    }
    // The memory BAR is 64 bits wide and so takes slots 4 and 5. The other three are one slot each
    // and must stay clear of that pair.
    proxy->legacy_io_bar_idx = 0;
    proxy->msix_bar_idx = 1;
    proxy->modern_io_bar_idx = 2;
    proxy->modern_mem_bar_idx = 4;

    const uint32_t multiplier = virtio_pci_notify_multiplier(proxy);
    auto& regs = proxy->regs;
    // Each of the first three regions has a 4 KiB page of the memory BAR, and the notification
    // region starts after them at 0x3000.
    regs[VIRTIO_PCI_REGION_COMMON].offset = 0x0;
    regs[VIRTIO_PCI_REGION_COMMON].size = 0x1000;
    regs[VIRTIO_PCI_REGION_COMMON].type = VIRTIO_PCI_CAP_COMMON_CFG;
    regs[VIRTIO_PCI_REGION_ISR].offset = 0x1000;
    regs[VIRTIO_PCI_REGION_ISR].size = 0x1000;
    regs[VIRTIO_PCI_REGION_ISR].type = VIRTIO_PCI_CAP_ISR_CFG;
    regs[VIRTIO_PCI_REGION_DEVICE].offset = 0x2000;
    regs[VIRTIO_PCI_REGION_DEVICE].size = 0x1000;
    regs[VIRTIO_PCI_REGION_DEVICE].type = VIRTIO_PCI_CAP_DEVICE_CFG;
    regs[VIRTIO_PCI_REGION_NOTIFY].offset = 0x3000;
    // One notification slot for each possible queue, whatever number the device really has. The
    // multiplier is also published to the guest at plugging, and both values come from the same
    // flag.
    regs[VIRTIO_PCI_REGION_NOTIFY].size = multiplier * VIRTIO_QUEUE_MAX;
    regs[VIRTIO_PCI_REGION_NOTIFY].type = VIRTIO_PCI_CAP_NOTIFY_CFG;
    // The offset is 0 again because this region lies in the separate I/O BAR and not in the memory
    // BAR.
    regs[VIRTIO_PCI_REGION_NOTIFY_PIO].offset = 0x0;
    regs[VIRTIO_PCI_REGION_NOTIFY_PIO].size = 0x4;
    regs[VIRTIO_PCI_REGION_NOTIFY_PIO].type = VIRTIO_PCI_CAP_NOTIFY_CFG;

    // The smallest power of two that holds the notification region.
    const uint64_t modern_size =
        std::bit_ceil(uint64_t(regs[VIRTIO_PCI_REGION_NOTIFY].offset) + regs[VIRTIO_PCI_REGION_NOTIFY].size);
    // A BAR's size must be a power of two. If there were 1024 queue slots, a multiplier of 4 would
    // end the regions at 0x4000 and give 16 KiB, while 4096 would end them at 0x403000 and give 8
    // MiB. The container stays empty until a device is plugged.
    memory_region_init_container(&proxy->modern_bar, proxy, "virtio-pci", modern_size);

    // Auto must be settled before the check below, because virtio_pci_legacy accepts only an
    // explicit off. With modern disabled, for example, auto becomes off outside a port and the
    // function is legacy only, but below a port it becomes on and realize fails.
    if (proxy->disable_legacy == OnOffAuto::ON_OFF_AUTO_AUTO) {
        proxy->disable_legacy = pcie_port ? OnOffAuto::ON_OFF_AUTO_ON : OnOffAuto::ON_OFF_AUTO_OFF;
    }
    if (!virtio_pci_modern(proxy) && !virtio_pci_legacy(proxy)) {
        error_set_msg(errp, "device cannot work as neither modern nor legacy mode is enabled");
        error_append_hint(errp, "Set either disable-modern or disable-legacy to off\n");
        return;
    }
    // Being below a port is not enough: the express mark is missing if PCI Express was disabled by
    // flag or the modern form is off.
    if (pcie_port && pci_is_express(proxy)) {
        if (!init_pcie_caps(proxy, errp)) {
            return;
        }
    } else {
        // Conventional PCI: 256 bytes of configuration space and no PCI Express capability.
        proxy->cap_present &= ~ZOVA_PCI_CAP_EXPRESS;
    }
    // The bus has to exist before the family's realize, which puts its device on it.
    zbus_init(&proxy->bus, TYPE_VIRTIO_PCI_BUS, proxy, "virtio-bus");
    if (k->realize) {
        k->realize(proxy, errp);
    }
}

void virtio_pci_exit(PCIDevice* pci_dev) {
    msix_uninit_exclusive_bar(pci_dev);
    // aer_cap is nonzero only where AER was set up, which depends on a flag.
    if (pci_is_express(pci_dev) && pci_dev->exp.aer_cap) {
        pcie_aer_exit(pci_dev);
    }
}

void virtio_pci_reset(Device* dev) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    virtio_pci_reset_transport(proxy);
    if (pci_is_express(proxy) && proxy->exp.exp_cap) {
        pcie_cap_deverr_reset(proxy);
        pcie_cap_lnkctl_reset(proxy);
        if (proxy->pm_cap) {
            // Writes the configuration bytes directly, not through the guest's write mask, and
            // puts the function back in the full-power state D0.
            pci_set_word(&proxy->config[proxy->pm_cap + PCI_PM_CTRL], 0);
        }
    }
}

// ---- Plugging ----

void virtio_pci_pre_plugged(Device* d, Error**) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    // The version 1 bit is offered before the device settles its features.
    // virtio_pci_device_plugged looks at it again and takes its absence as a device that cannot do
    // modern.
    if (virtio_pci_modern(proxy)) {
        vdev->host_features |= uint64_t(1) << VIRTIO_F_VERSION_1;
    }
    vdev->host_features |= uint64_t(1) << VIRTIO_F_BAD_FEATURE;
}

void virtio_pci_device_plugged(Device* d, Error** errp) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    bool legacy = virtio_pci_legacy(proxy);

    // A missing version 1 bit turns modern off for good on this proxy. With legacy on, the
    // function goes on as legacy only; with legacy off, nothing is left and plugging fails.
    // ignore_backend_features skips the test and keeps the configured form.
    if (!proxy->ignore_backend_features && !virtio_host_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        proxy->disable_modern = true;
        if (!legacy) {
            error_set_msg(errp, "Device doesn't support modern mode, and legacy mode is disabled");
            error_append_hint(errp, "Set disable-legacy to off\n");
            return;
        }
    }
    // Must be read after the step above, which may just have turned modern off.
    const bool modern = virtio_pci_modern(proxy);
    uint8_t* config = proxy->config.data();
    // 0 leaves the class code that is already in configuration space.
    if (proxy->class_code) {
        pci_set_word(config + PCI_CLASS_DEVICE, uint16_t(proxy->class_code));
    }
    if (legacy) {
        // A device that is modern only may still get a legacy form if its check is disabled, and
        // then with just a warning.
        if (!virtio_legacy_allowed(vdev)) {
            if (virtio_legacy_check_disabled(vdev)) {
                warn_report_msg("device is modern-only, but for backward compatibility legacy is allowed");
            } else {
                error_set_msg(errp, "device is modern-only, use disable-legacy=on");
                return;
            }
        }
        // This feature bit lies above the 32 that a legacy driver can see, so such a driver could
        // not learn that its addresses are to be translated.
        if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            error_set_msg(errp, "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor transitional device");
            return;
        }
        // A legacy driver tells the kind of device from the subsystem id; the vendor and device
        // ids stay as the type set them.
        pci_set_word(config + PCI_SUBSYSTEM_ID, virtio_bus_get_vdev_id(&proxy->bus));
    } else {
        // A modern-only function carries the kind in its device id: 0x1040 plus the virtio id, so
        // a block device, id 2, becomes 0x1042. Its revision is 1, in place of the 0 from the
        // class.
        pci_set_word(config + PCI_VENDOR_ID, PCI_VENDOR_ID_REDHAT_QUMRANET);
        pci_set_word(config + PCI_DEVICE_ID,
                     uint16_t(PCI_DEVICE_ID_VIRTIO_10_BASE + virtio_bus_get_vdev_id(&proxy->bus)));
        config[PCI_REVISION_ID] = 1;
    }
    // 1 stands for INTA#.
    config[PCI_INTERRUPT_PIN] = 1;

    if (modern) {
        auto& regs = proxy->regs;
        // Must come first, since modern_region_map attaches the memory regions that this call
        // creates.
        virtio_pci_init_modern_regions(proxy, vdev->name);
        const uint8_t mem_bar = uint8_t(proxy->modern_mem_bar_idx);
        const uint32_t multiplier = virtio_pci_notify_multiplier(proxy);
        if (!modern_region_map(proxy, &regs[VIRTIO_PCI_REGION_COMMON], &proxy->modern_bar, mem_bar, 0, false, errp) ||
            !modern_region_map(proxy, &regs[VIRTIO_PCI_REGION_ISR], &proxy->modern_bar, mem_bar, 0, false, errp) ||
            !modern_region_map(proxy, &regs[VIRTIO_PCI_REGION_DEVICE], &proxy->modern_bar, mem_bar, 0, false, errp) ||
            !modern_region_map(proxy, &regs[VIRTIO_PCI_REGION_NOTIFY], &proxy->modern_bar, mem_bar, multiplier, true,
                               errp)) {
            return;
        }
        if (flag(proxy, VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)) {
            memory_region_init_container(&proxy->io_bar, proxy, "virtio-pci-io", 4);
            pci_register_bar(proxy, int(proxy->modern_io_bar_idx), PCI_BASE_ADDRESS_SPACE_IO, &proxy->io_bar);
            // With a multiplier of 0 all queues share one address, so four bytes are enough and
            // the value written must name the queue.
            if (!modern_region_map(proxy, &regs[VIRTIO_PCI_REGION_NOTIFY_PIO], &proxy->io_bar,
                                   uint8_t(proxy->modern_io_bar_idx), 0, true, errp)) {
                return;
            }
        }
        pci_register_bar(proxy, int(proxy->modern_mem_bar_idx),
                         PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &proxy->modern_bar);
        VirtioPCICfgCap cfg{};
        cfg.cap.cap_len = sizeof(VirtioPCICfgCap);
        cfg.cap.cfg_type = VIRTIO_PCI_CAP_PCI_CFG;
        // The offset is kept so that later configuration accesses can be matched to this window.
        proxy->config_cap = add_vendor_cap(proxy, cfg, errp);
        if (!proxy->config_cap) {
            return;
        }
        // The guest chooses the window through the bar, offset and length fields and moves data in the last.
        uint8_t* wmask = &proxy->wmask[size_t(proxy->config_cap)];
        // Set bits in wmask are writable by the guest. This opens byte 4 and the four-byte fields
        // at 8, 12 and 16, but not the length and type.
        wmask[offsetof(VirtioPCICap, bar)] = 0xff;
        memset(wmask + offsetof(VirtioPCICap, offset), 0xff, 4);
        memset(wmask + offsetof(VirtioPCICap, length), 0xff, 4);
        memset(wmask + offsetof(VirtioPCICfgCap, pci_cfg_data), 0xff, 4);
    }

    // The count is cut to 16 bits here, so DEV_NVECTORS_UNSPECIFIED must have been replaced by a
    // real number before plugging.
    if (proxy->nvectors) {
        LocalError err;
        const int ret =
            msix_init_exclusive_bar(proxy, uint16_t(proxy->nvectors), uint8_t(proxy->msix_bar_idx), err.out());
        // Losing MSI-X does not fail the plugging: the error stays in the local `err`, and
        // -ENOTSUP does not even warn.
        if (ret < 0) {
            if (ret != -ENOTSUP) {
                warn_report_msg("unable to init msix vectors to %u", proxy->nvectors);
            }
            // With a count of 0, the checks at loading refuse every vector but VIRTIO_NO_VECTOR.
            proxy->nvectors = 0;
        }
    }
    proxy->config_read = virtio_pci_read_config;
    proxy->config_write = virtio_pci_write_config;

    if (legacy) {
        // Must follow the MSI-X setup, because MSI-X adds two 16-bit vector registers to the
        // header. With 12 bytes of device configuration, 24 + 12 = 36 rounds up to a 64-byte BAR,
        // and 20 + 12 = 32 stays 32.
        const size_t header = msix_present(proxy) ? 24 : 20;
        const uint64_t size = std::bit_ceil(uint64_t(header + virtio_bus_get_vdev_config_len(&proxy->bus)));
        virtio_pci_init_legacy_region(proxy, size);
        pci_register_bar(proxy, int(proxy->legacy_io_bar_idx), PCI_BASE_ADDRESS_SPACE_IO, &proxy->bar);
    }
}

void virtio_pci_device_unplugged(Device* d) {
    VirtioPCI* proxy = transport(d);
    // Notifiers are stopped while the notification regions are still mapped.
    virtio_bus_stop_ioeventfd(&proxy->bus);
    if (virtio_pci_modern(proxy)) {
        auto& regs = proxy->regs;
        // Relies on the enum order: the four regions of the memory BAR are consecutive, and the
        // I/O one comes after them because it hangs in another container.
        for (unsigned i = VIRTIO_PCI_REGION_COMMON; i <= VIRTIO_PCI_REGION_NOTIFY; i++) {
            memory_region_del_subregion(&proxy->modern_bar, &regs[i].mr);
        }
        if (flag(proxy, VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)) {
            memory_region_del_subregion(&proxy->io_bar, &regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr);
        }
    }
}

bool virtio_pci_queue_enabled(Device* d, int n) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    // A version 1 driver enables each queue by a register of its own, which vqs records. The
    // legacy interface has no such register, so the virtio core answers from its own state. `n` is
    // not checked and must be below VIRTIO_QUEUE_MAX.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return proxy->vqs[size_t(n)].enabled;
    }
    return virtio_queue_enabled_legacy(vdev, n);
}

AddressSpace* virtio_pci_get_dma_as(Device* d) { return pci_get_address_space(transport(d)); }

bool virtio_pci_iommu_enabled(Device* d) {
    // Compares addresses of objects: whatever is not the one system address space counts as being
    // behind an IOMMU.
    return pci_device_iommu_address_space(transport(d)) != &system_address_space;
}

void virtio_pci_vmstate_change(Device* d, bool running) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    if (running) {
        // Old streams could lose bus mastering of a driver that was already running.
        if (flag(proxy, VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT) && vdev &&
            (vdev->status & VIRTIO_CONFIG_S_DRIVER) && !(proxy->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
            // The bus-master bit is in the low byte of the command register, so one byte is
            // enough. It is set before the notifiers start, so that a queue served at once already
            // finds it on.
            pci_default_write_config(proxy, PCI_COMMAND, proxy->config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
        }
        virtio_bus_start_ioeventfd(&proxy->bus);
    } else {
        virtio_bus_stop_ioeventfd(&proxy->bus);
    }
}

// ---- Saved state ----

void virtio_pci_save_config(Device* d, ZOVAFile* f) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    // The order of the writes is the stream format, and virtio_pci_load_config has to read in the
    // same order.
    pci_device_save(proxy, f);
    msix_save(proxy, f);
    // The vector is in the stream only with MSI-X, so both sides must agree on whether the
    // function has it.
    if (msix_present(proxy)) {
        zova_file_put_be16(f, vdev->config_vector);
    }
}

int virtio_pci_load_config(Device* d, ZOVAFile* f) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    if (const int ret = pci_device_load(proxy, f); ret) {
        return ret;
    }
    // Drops the uses counted for the old state. The loaded vectors are counted afresh below and in
    // virtio_pci_load_queue, which therefore has to run after this.
    msix_unuse_all_vectors(proxy);
    msix_load(proxy, f);
    if (!msix_present(proxy)) {
        // Nothing was written in this case, so reading a vector would eat the bytes that follow.
        vdev->config_vector = VIRTIO_NO_VECTOR;
        return 0;
    }
    const uint16_t vector = zova_file_get_be16(f);
    // The value comes from the stream and is checked before it is stored or counted. With 3
    // vectors, 0 to 2 and VIRTIO_NO_VECTOR pass, and 3 gives -EINVAL.
    if (vector != VIRTIO_NO_VECTOR && vector >= proxy->nvectors) {
        return -EINVAL;
    }
    vdev->config_vector = vector;
    if (vector != VIRTIO_NO_VECTOR) {
        msix_vector_use(proxy, vector);
    }
    return 0;
}

void virtio_pci_save_queue(Device* d, int n, ZOVAFile* f) {
    VirtioPCI* proxy = transport(d);
    // Writes nothing without MSI-X; virtio_pci_load_queue makes the same test before it reads.
    if (msix_present(proxy)) {
        zova_file_put_be16(f, virtio_queue_vector(plugged(proxy), n));
    }
}

int virtio_pci_load_queue(Device* d, int n, ZOVAFile* f) {
    VirtioPCI* proxy = transport(d);
    VirtIODevice* vdev = plugged(proxy);
    // Without MSI-X this value is stored, which clears whatever vector the queue had before.
    uint16_t vector = VIRTIO_NO_VECTOR;
    if (msix_present(proxy)) {
        vector = zova_file_get_be16(f);
        if (vector != VIRTIO_NO_VECTOR && vector >= proxy->nvectors) {
            return -EINVAL;
        }
    }
    virtio_queue_set_vector(vdev, n, vector);
    if (vector != VIRTIO_NO_VECTOR) {
        msix_vector_use(proxy, vector);
    }
    return 0;
}

// The sequence is the stream format. The unused byte after num holds a place there, and removing
// it would shift all later fields.
constexpr VMStateField modern_queue_fields[] = {
    VMSTATE(VirtioPCIQueue, num),     VMSTATE_UNUSED(1),
    VMSTATE(VirtioPCIQueue, enabled), VMSTATE(VirtioPCIQueue, desc),
    VMSTATE(VirtioPCIQueue, avail),   VMSTATE(VirtioPCIQueue, used),
};
constexpr VMStateDescription modern_queue_vmstate{
    .name = "virtio_pci/modern_queue_state", .version_id = 1, .minimum_version_id = 1, .fields = modern_queue_fields};

// With modern off the subsection is left out, since these registers then hold nothing the guest
// could have set.
bool modern_state_needed(VirtioPCI* s) { return virtio_pci_modern(s); }

constexpr VMStateField modern_state_fields[] = {
    VMSTATE(VirtioPCI, dfselect),
    VMSTATE(VirtioPCI, gfselect),
    VMSTATE(VirtioPCI, guest_features),
    VMSTATE_STRUCT(VirtioPCI, vqs, modern_queue_vmstate),
};
constexpr VMStateDescription modern_state_vmstate{.name = "virtio_pci/modern_state",
                                                  .version_id = 1,
                                                  .minimum_version_id = 1,
                                                  .needed = hook<modern_state_needed>,
                                                  .fields = modern_state_fields};
constexpr const VMStateDescription* virtio_pci_subsections[] = {&modern_state_vmstate};
// Has no fields of its own; all the extra state is in the subsection.
constexpr VMStateDescription virtio_pci_vmstate{
    .name = "virtio_pci", .version_id = 1, .minimum_version_id = 1, .subsections = virtio_pci_subsections};

// Decided by the "migrate-extra" property, which is on by default, and not by whether the function
// is modern.
bool virtio_pci_has_extra_state(Device* d) { return flag(transport(d), VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT); }

void virtio_pci_save_extra_state(Device* d, ZOVAFile* f) { vmstate_save_state_current(f, &virtio_pci_vmstate, d); }

// The 1 is the version to load and has to go with version_id in virtio_pci_vmstate.
int virtio_pci_load_extra_state(Device* d, ZOVAFile* f) { return vmstate_load_state(f, &virtio_pci_vmstate, d, 1); }

// ---- Types ----

constexpr Property virtio_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "virtio-pci-bus-master-bug-migration", VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT,
                 false),
    PROPERTY_BIT(VirtioPCI, flags, "migrate-extra", VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "modern-pio-notify", VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT, false),
    PROPERTY_BIT(VirtioPCI, flags, "x-disable-pcie", VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT, false),
    PROPERTY_BIT(VirtioPCI, flags, "page-per-vq", VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT, false),
    PROPERTY(VirtioPCI, ignore_backend_features, "x-ignore-backend-features", false),
    PROPERTY_BIT(VirtioPCI, flags, "ats", VIRTIO_PCI_FLAG_ATS_BIT, false),
    PROPERTY_BIT(VirtioPCI, flags, "x-ats-page-aligned", VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "x-pcie-deverr-init", VIRTIO_PCI_FLAG_INIT_DEVERR_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "x-pcie-lnkctl-init", VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "x-pcie-pm-init", VIRTIO_PCI_FLAG_INIT_PM_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "x-pcie-flr-init", VIRTIO_PCI_FLAG_INIT_FLR_BIT, true),
    PROPERTY_BIT(VirtioPCI, flags, "aer", VIRTIO_PCI_FLAG_AER_BIT, false),
};

void virtio_pci_class_init(VirtioPCIClass* k) {
    device_class_set_props(k, virtio_pci_properties);
    // Two members have this name. The unqualified one is the family's hook, null until a family
    // sets it; the qualified one below is the PCI core's, which calls the hook at its end.
    k->realize = nullptr;
    k->PCIDeviceClass::realize = virtio_pci_realize;
    k->exit = virtio_pci_exit;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
    // Keeps the realize that was there before in parent_dc_realize, for virtio_pci_dc_realize to
    // call.
    device_class_set_parent_realize(k, virtio_pci_dc_realize, &k->parent_dc_realize);
    k->reset = virtio_pci_reset;
}

const TypeRegistration<VirtioPCI, VirtioPCIClass> virtio_pci_type{{
    .name = TYPE_VIRTIO_PCI,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<virtio_pci_class_init>,
}};

void virtio_pci_bus_class_init(VirtioBusClass* k) {
    // plugged() returns a single device, and the hooks rely on there being no second one.
    k->max_dev = 1;
    k->notify = virtio_pci_notify;
    k->save_config = virtio_pci_save_config;
    k->load_config = virtio_pci_load_config;
    k->save_queue = virtio_pci_save_queue;
    k->load_queue = virtio_pci_load_queue;
    k->save_extra_state = virtio_pci_save_extra_state;
    k->load_extra_state = virtio_pci_load_extra_state;
    k->has_extra_state = virtio_pci_has_extra_state;
    k->query_guest_notifiers = virtio_pci_query_guest_notifiers;
    k->set_guest_notifiers = virtio_pci_set_guest_notifiers;
    k->set_host_notifier_mr = virtio_pci_set_host_notifier_mr;
    k->vmstate_change = virtio_pci_vmstate_change;
    k->pre_plugged = virtio_pci_pre_plugged;
    k->device_plugged = virtio_pci_device_plugged;
    k->device_unplugged = virtio_pci_device_unplugged;
    k->query_nvectors = virtio_pci_query_nvectors;
    k->ioeventfd_enabled = virtio_pci_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_pci_ioeventfd_assign;
    k->queue_enabled = virtio_pci_queue_enabled;
    k->has_variable_vring_alignment = false;
    k->get_dma_as = virtio_pci_get_dma_as;
    k->iommu_enabled = virtio_pci_iommu_enabled;
}

const TypeRegistration<VirtioBus, VirtioBusClass> virtio_pci_bus_type{{
    .name = TYPE_VIRTIO_PCI_BUS,
    .parent = TYPE_VIRTIO_BUS,
    .class_init = hook<virtio_pci_bus_class_init>,
}};

// ---- Proxy families ----

constexpr Property generic_properties[] = {
    PROPERTY(VirtioPCI, disable_legacy, "disable-legacy", OnOffAuto::ON_OFF_AUTO_AUTO),
    PROPERTY(VirtioPCI, disable_modern, "disable-modern", false),
};

// These two properties go to the types that leave the choice to the user. Transitional and
// non-transitional types do not get them, as their instance_init fixes both values.
void generic_class_init(DeviceClass* dc) { device_class_set_props(dc, generic_properties); }

void non_transitional_instance_init(Object* obj) {
    auto* proxy = static_cast<VirtioPCI*>(obj);
    // An explicit value rather than auto, so realize leaves it alone wherever the function is
    // plugged.
    proxy->disable_legacy = OnOffAuto::ON_OFF_AUTO_ON;
    proxy->disable_modern = false;
}

void transitional_instance_init(Object* obj) {
    auto* proxy = static_cast<VirtioPCI*>(obj);
    proxy->disable_legacy = OnOffAuto::ON_OFF_AUTO_OFF;
    proxy->disable_modern = false;
}

}  // namespace

// Auto also gives false, so the answer is not final until realize has replaced it.
bool virtio_pci_legacy(const VirtioPCI* proxy) { return proxy->disable_legacy == OnOffAuto::ON_OFF_AUTO_OFF; }

// 4096 gives each queue a page of its own, and 4 packs the slots closely: queue 3 is at 0x3000 or
// at 12 within the region.
uint32_t virtio_pci_notify_multiplier(const VirtioPCI* proxy) { return page_per_vq(proxy) ? 4096 : 4; }

void virtio_pci_reset_transport(VirtioPCI* proxy) {
    virtio_bus_reset(&proxy->bus);
    msix_unuse_all_vectors(proxy);
    // The device's features went with its reset; the next driver's words start from none either.
    proxy->guest_features = {};
    // Each queue goes back to size 0, disabled, with no ring addresses.
    for (VirtioPCIQueue& q : proxy->vqs) {
        q = VirtioPCIQueue{};
    }
}

// Overrides the user's setting and what realize made of auto. The ids and BARs are built only at
// plugging, so a call from the family's realize, before its device is realized, still takes
// effect.
void virtio_pci_force_virtio_1(VirtioPCI* proxy) {
    proxy->disable_modern = false;
    proxy->disable_legacy = OnOffAuto::ON_OFF_AUTO_ON;
}

unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues) {
    // One vector goes to the configuration, and the fixed queues take theirs.
    const unsigned cpus = current_machine ? current_machine->smp.cpus : 1;
    // The arithmetic is unsigned: `fixed_queues` must be smaller than both limits, or a difference
    // wraps to a huge number and no longer limits anything. With 8 vCPUs and room to spare the
    // result is 8.
    return std::min({cpus, PCI_MSIX_VECTORS_MAX - 1 - fixed_queues, VIRTIO_QUEUE_MAX - fixed_queues});
}

void virtio_pci_types_register(const VirtioPCIDeviceTypeInfo& t) {
    std::string base_name = t.base_name ? t.base_name : std::string();
    TypeInfo base{
        .parent = t.parent ? t.parent : TYPE_VIRTIO_PCI,
        .instance_init = t.instance_init,
        .abstract = true,
        .interfaces = t.interfaces,
    };
    TypeInfo generic{
        .parent = {},
        .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
    };
    // With a named base, the family's class_init goes there and all children inherit it, while the
    // generic type adds just the two disable properties. Without one, the roles are swapped: a
    // base made up from the generic name holds the properties, and the family's class_init runs on
    // the generic type. "foo-pci" would get the base "foo-pci-base-type".
    if (t.base_name) {
        base.class_init = t.class_init;
        generic.class_init = hook<generic_class_init>;
    } else {
        // The fixed forms need a named base, because the made-up one does not carry the family's
        // class_init and has the disable properties.
        assert(t.generic_name && !t.non_transitional_name && !t.transitional_name);
        base_name = string_printf("%s-base-type", t.generic_name);
        base.class_init = hook<generic_class_init>;
        generic.class_init = t.class_init;
    }
    base.name = base_name;
    // The base is registered before its children and is the only one given the layouts; the
    // children add no fields and pass null.
    type_register(base, t.instance, t.klass);
    if (t.generic_name) {
        generic.name = t.generic_name;
        generic.parent = base_name;
        type_register(generic, nullptr, nullptr);
    }
    // Modern only, so it can be a PCI Express function as well as a conventional one.
    if (t.non_transitional_name) {
        type_register({.name = t.non_transitional_name,
                       .parent = base_name,
                       .instance_init = non_transitional_instance_init,
                       .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE}},
                      nullptr, nullptr);
    }
    if (t.transitional_name) {
        // A transitional function needs I/O space, which PCI Express endpoints do not have.
        type_register({.name = t.transitional_name,
                       .parent = base_name,
                       .instance_init = transitional_instance_init,
                       .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE}},
                      nullptr, nullptr);
    }
}

}  // namespace zova
