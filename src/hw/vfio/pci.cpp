// The vfio-pci device: types, properties, realize and removal, and the configuration space that merges the
// bits this model emulates with those read from the host function.

#include "hw/vfio/pci.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/async/event_notifier.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/vmstate/description.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zobject/zdict.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "machine/board/boot_order.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/device/properties.h"
#include "machine/device_add/device_add.h"
#include "schema/common_fwd.h"
#include "schema/run_state_fwd.h"

namespace zova {

ZOVA_TRACE_EVENT(vfio_realize, " (%s) group %d");
ZOVA_TRACE_EVENT(vfio_mdev, " (%s) is_mdev %d");
ZOVA_TRACE_EVENT(vfio_populate_device_config, "Device %s config:\n  size: 0x%lx, offset: 0x%lx, flags: 0x%lx");
ZOVA_TRACE_EVENT(vfio_populate_device_get_irq_info_failure, "VFIO_DEVICE_GET_IRQ_INFO failure: %s");
ZOVA_TRACE_EVENT(vfio_pci_emulated_vendor_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_device_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_sub_vendor_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_sub_device_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_check_pcie_flr, "%s Supports FLR via PCIe cap");
ZOVA_TRACE_EVENT(vfio_check_pm_reset, "%s Supports PM reset");
ZOVA_TRACE_EVENT(vfio_check_af_flr, "%s Supports FLR via AF cap");
ZOVA_TRACE_EVENT(vfio_add_ext_cap_dropped, "%s 0x%x@0x%x");
ZOVA_TRACE_EVENT(vfio_pci_size_rom, "%s ROM:%x");
ZOVA_TRACE_EVENT(vfio_quirk_rom_in_denylist, "%s %04x:%04x");
ZOVA_TRACE_EVENT(vfio_pci_load_rom, "Device %s ROM:\n  size: 0x%lx, offset: 0x%lx, flags: 0x%lx");
ZOVA_TRACE_EVENT(vfio_rom_read, " (%s, 0x%lx, 0x%x) = 0x%lx");
ZOVA_TRACE_EVENT(vfio_vga_read, " (0x%lx, %d) = 0x%lx");
ZOVA_TRACE_EVENT(vfio_vga_write, " (0x%lx, 0x%lx, %d)");
ZOVA_TRACE_EVENT(vfio_pci_read_config, " (%s, @0x%x, len=0x%x) 0x%x");
ZOVA_TRACE_EVENT(vfio_pci_write_config, " (%s, @0x%x, 0x%x, len=0x%x)");

namespace {

constexpr uint8_t PCI_STATUS_CAP_LIST_BIT = 0x10;
constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION_BIT = 0x80;

uint32_t le_bits(const uint8_t* p, int len) {
    uint32_t v = 0;
    for (int i = 0; i < len; i++) {
        v |= uint32_t(p[i]) << (8 * i);
    }
    return v;
}

void set_le_bits(uint8_t* p, uint32_t v, int len) {
    for (int i = 0; i < len; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

/// The guest reads `val` under `mask` at `pos` from the emulated copy and cannot change those bits.
void vfio_add_emulated(VFIOPCIDevice* vdev, int pos, uint32_t val, uint32_t mask, int len) {
    uint32_t cur = le_bits(&vdev->config[pos], len);
    set_le_bits(&vdev->config[pos], (cur & ~mask) | (val & mask), len);
    set_le_bits(&vdev->wmask[pos], le_bits(&vdev->wmask[pos], len) & ~mask, len);
    set_le_bits(&vdev->emulated_config_bits[pos], le_bits(&vdev->emulated_config_bits[pos], len) | mask, len);
}

Object* vfio_pci_get_object(VFIODevice* vbasedev) { return vbasedev->dev; }

VFIOPCIDevice* vdev_of(VFIODevice* vbasedev) { return static_cast<VFIOPCIDevice*>(vbasedev->dev); }

bool vfio_msix_present(void* opaque, int) { return msix_present(static_cast<VFIOPCIDevice*>(opaque)); }

constexpr VMStateField vfio_pci_fields[] = {
    VMSTATE_PARENT_NAMED(VFIOPCIDevice, PCIDevice, vmstate_pci_device, "pdev"),
    VMSTATE_WHOLE(VFIOPCIDevice, "pdev", vmstate_info_msix).when(vfio_msix_present),
};

constexpr VMStateDescription vmstate_vfio_pci_config{
    .name = "VFIOPCIDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vfio_pci_fields,
};

void vfio_pci_save_config(VFIODevice* vbasedev, ZOVAFile* f) {
    vmstate_save_state_current(f, &vmstate_vfio_pci_config, vdev_of(vbasedev));
}

int vfio_pci_load_config(VFIODevice* vbasedev, ZOVAFile* f) {
    VFIOPCIDevice* vdev = vdev_of(vbasedev);
    uint64_t old_addr[PCI_ROM_SLOT];
    for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
        old_addr[bar] = vdev->io_regions[bar].addr;
    }
    int ret = vmstate_load_state(f, &vmstate_vfio_pci_config, vdev, 1);
    if (ret) {
        return ret;
    }
    vfio_pci_write_config(vdev, PCI_COMMAND, pci_get_word(&vdev->config[PCI_COMMAND]), 2);
    for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
        const size_t size = vdev->bars[bar].region.size;
        if (old_addr[bar] != vdev->io_regions[bar].addr && size > 0 && size < zova_real_host_page_size()) {
            vfio_sub_page_bar_update_mapping(vdev, bar);
        }
    }
    if (msi_enabled(vdev)) {
        vfio_msi_enable(vdev);
    } else if (msix_enabled(vdev)) {
        vfio_msix_enable(vdev);
    }
    return 0;
}

const VFIODeviceOps vfio_pci_ops{
    .compute_needs_reset = vfio_pci_compute_needs_reset,
    .hot_reset_multi = vfio_pci_hot_reset_multi,
    .eoi = vfio_intx_eoi,
    .get_object = vfio_pci_get_object,
    .save_config = vfio_pci_save_config,
    .load_config = vfio_pci_load_config,
};

// ---- Error and request notifiers ----

void vfio_err_notifier_handler(VFIOPCIDevice* vdev) {
    if (!event_notifier_drain(&vdev->err_notifier)) {
        return;
    }
    error_report_msg("%s(%s) Unrecoverable error detected. Please collect any data possible and then kill the guest",
                     "vfio_err_notifier_handler", vdev->vbasedev.name.c_str());
    vm_stop_to_state(RUN_STATE_INTERNAL_ERROR);
}

void vfio_register_err_notifier(VFIOPCIDevice* vdev) {
    if (!vdev->error_recovery_enabled) {
        return;
    }
    if (event_notifier_init(&vdev->err_notifier, false)) {
        error_report_msg("vfio: Unable to init event notifier for error detection");
        vdev->error_recovery_enabled = false;
        return;
    }
    main_loop_set_event_notifier_handler(&vdev->err_notifier, {vfio_err_notifier_handler, vdev});
    Error* err = nullptr;
    if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_ERR_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER,
                               event_notifier_fd(&vdev->err_notifier), &err)) {
        error_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
        main_loop_set_event_notifier_handler(&vdev->err_notifier, nullptr);
        event_notifier_close(&vdev->err_notifier);
        vdev->error_recovery_enabled = false;
    }
}

void vfio_unregister_err_notifier(VFIOPCIDevice* vdev) {
    if (!vdev->error_recovery_enabled) {
        return;
    }
    Error* err = nullptr;
    if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_ERR_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER, -1, &err)) {
        error_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
    }
    main_loop_set_event_notifier_handler(&vdev->err_notifier, nullptr);
    event_notifier_close(&vdev->err_notifier);
    vdev->error_recovery_enabled = false;
}

void vfio_req_notifier_handler(VFIOPCIDevice* vdev) {
    if (!event_notifier_drain(&vdev->req_notifier)) {
        return;
    }
    Error* err = nullptr;
    zdev_unplug(vdev, &err);
    if (err) {
        warn_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
    }
}

void vfio_register_req_notifier(VFIOPCIDevice* vdev) {
    if (!(vdev->features & VFIO_FEATURE_ENABLE_REQ)) {
        return;
    }
    VfioIrqInfo irq_info{.argsz = sizeof(VfioIrqInfo), .index = VFIO_PCI_REQ_IRQ_INDEX};
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_GET_IRQ_INFO, &irq_info) < 0 || irq_info.count < 1) {
        return;
    }
    if (event_notifier_init(&vdev->req_notifier, false)) {
        error_report_msg("vfio: Unable to init event notifier for device request");
        return;
    }
    main_loop_set_event_notifier_handler(&vdev->req_notifier, {vfio_req_notifier_handler, vdev});
    Error* err = nullptr;
    if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_REQ_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER,
                               event_notifier_fd(&vdev->req_notifier), &err)) {
        error_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
        main_loop_set_event_notifier_handler(&vdev->req_notifier, nullptr);
        event_notifier_close(&vdev->req_notifier);
        return;
    }
    vdev->req_enabled = true;
}

void vfio_unregister_req_notifier(VFIOPCIDevice* vdev) {
    if (!vdev->req_enabled) {
        return;
    }
    Error* err = nullptr;
    if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_REQ_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER, -1, &err)) {
        error_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
    }
    main_loop_set_event_notifier_handler(&vdev->req_notifier, nullptr);
    event_notifier_close(&vdev->req_notifier);
    vdev->req_enabled = false;
}

// ---- Realize ----

int vfio_populate_vga(VFIOPCIDevice* vdev, Error** errp);

/// Fills in the regions, the configuration region's place and error recovery from what the kernel says.
bool vfio_populate_device(VFIOPCIDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    if (!(vbasedev->flags & VFIO_DEVICE_FLAGS_PCI)) {
        error_set_msg(errp, "this isn't a PCI device");
        return false;
    }
    if (vbasedev->num_regions < VFIO_PCI_CONFIG_REGION_INDEX + 1) {
        error_set_msg(errp, "unexpected number of io regions %u", vbasedev->num_regions);
        return false;
    }
    if (vbasedev->num_irqs < VFIO_PCI_MSIX_IRQ_INDEX + 1) {
        error_set_msg(errp, "unexpected number of irqs %u", vbasedev->num_irqs);
        return false;
    }
    for (int i = VFIO_PCI_BAR0_REGION_INDEX; i < int(VFIO_PCI_ROM_REGION_INDEX); i++) {
        const std::string name = string_printf("%s BAR %d", vbasedev->name.c_str(), i);
        int ret = vfio_region_setup(vdev, vbasedev, &vdev->bars[i].region, i, name.c_str());
        if (ret) {
            error_set_errno_msg(errp, -ret, "failed to get region %d info", i);
            return false;
        }
    }
    VfioRegionInfoBuffer info;
    int ret = vfio_region_info_query(vbasedev, VFIO_PCI_CONFIG_REGION_INDEX, &info);
    if (ret) {
        error_set_errno_msg(errp, -ret, "failed to get config info");
        return false;
    }
    trace_vfio_populate_device_config(vbasedev->name.c_str(), (unsigned long)info.info()->size,
                                      (unsigned long)info.info()->offset, (unsigned long)info.info()->flags);
    vdev->config_size = uint32_t(info.info()->size);
    if (vdev->config_size == PCI_CONFIG_SPACE_SIZE) {
        vdev->cap_present &= ~ZOVA_PCI_CAP_EXPRESS;
    }
    vdev->config_offset = off_t(info.info()->offset);
    if ((vdev->features & VFIO_FEATURE_ENABLE_VGA) && vfio_populate_vga(vdev, errp)) {
        error_append_hint(errp, "device does not support requested feature x-vga\n");
        return false;
    }
    VfioIrqInfo irq_info{.argsz = sizeof(VfioIrqInfo), .index = VFIO_PCI_ERR_IRQ_INDEX};
    if (vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_GET_IRQ_INFO, &irq_info) < 0) {
        trace_vfio_populate_device_get_irq_info_failure(std::strerror(errno));
    } else if (irq_info.count == 1) {
        vdev->error_recovery_enabled = true;
    } else {
        warn_report_msg("vfio %s: Could not enable error recovery for the device", vbasedev->name.c_str());
    }
    return true;
}

struct EmulatedId {
    uint32_t VFIOPCIDevice::*field;
    int offset;
    uint32_t limit;  ///< The largest value accepted.
    const char* error;
    void (*trace)(const char* name, unsigned value);
};

void trace_vendor(const char* n, unsigned v) { trace_vfio_pci_emulated_vendor_id(n, v); }
void trace_device(const char* n, unsigned v) { trace_vfio_pci_emulated_device_id(n, v); }
void trace_sub_vendor(const char* n, unsigned v) { trace_vfio_pci_emulated_sub_vendor_id(n, v); }
void trace_sub_device(const char* n, unsigned v) { trace_vfio_pci_emulated_sub_device_id(n, v); }

constexpr EmulatedId emulated_ids[] = {
    {&VFIOPCIDevice::vendor_id, PCI_VENDOR_ID, 0xfffe, "invalid PCI vendor ID provided", trace_vendor},
    {&VFIOPCIDevice::device_id, PCI_DEVICE_ID, 0xffff, "invalid PCI device ID provided", trace_device},
    {&VFIOPCIDevice::sub_vendor_id, PCI_SUBSYSTEM_VENDOR_ID, 0xffff, "invalid PCI subsystem vendor ID provided",
     trace_sub_vendor},
    {&VFIOPCIDevice::sub_device_id, PCI_SUBSYSTEM_ID, 0xffff, "invalid PCI subsystem device ID provided",
     trace_sub_device},
};

// ---- BARs ----

void vfio_bar_prepare(VFIOPCIDevice* vdev, int nr) {
    VFIOBAR* bar = &vdev->bars[nr];
    if (!bar->region.size) {
        return;
    }
    uint8_t buf[4];
    ssize_t got =
        vfio_syscalls.pread(vdev->vbasedev.fd, buf, sizeof(buf), vdev->config_offset + PCI_BASE_ADDRESS_0 + 4 * nr);
    if (got != ssize_t(sizeof(buf))) {
        error_report_msg("vfio: Failed to read BAR %d (%s)", nr, std::strerror(got < 0 ? errno : EFAULT));
        return;
    }
    const uint32_t reg = pci_get_long(buf);
    bar->ioport = reg & PCI_BASE_ADDRESS_SPACE_IO;
    bar->mem64 = !bar->ioport && (reg & PCI_BASE_ADDRESS_MEM_TYPE_64);
    bar->type = uint8_t(reg & (bar->ioport ? 0x3 : 0xf));
    bar->size = bar->region.size;
}

void vfio_bar_register(VFIOPCIDevice* vdev, int nr) {
    VFIOBAR* bar = &vdev->bars[nr];
    if (!bar->size) {
        return;
    }
    const std::string name = string_printf("%s base BAR %d", vdev->vbasedev.name.c_str(), nr);
    bar->mr = new MemoryRegion;
    memory_region_init_container(bar->mr, vdev, name, bar->size);
    if (bar->region.size) {
        memory_region_attach_subregion(bar->mr, 0, bar->region.mem);
        if (vfio_region_mmap(&bar->region)) {
            error_report_msg("Failed to mmap %s BAR %d. Performance may be slow", vdev->vbasedev.name.c_str(), nr);
        }
    }
    pci_register_bar(vdev, nr, bar->type, bar->mr);
}

void vfio_bars_exit(VFIOPCIDevice* vdev) {
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_quirk_exit(vdev, i);
    }
    if (vdev->vga) {
        if (vdev->vga_regions[ZOVA_PCI_VGA_MEM]) {
            pci_unregister_vga(vdev);
        }
        vfio_vga_quirk_exit(vdev);
    }
    for (VFIOBAR& bar : vdev->bars) {
        vfio_region_exit(&bar.region);
        if (bar.mr && bar.region.size && bar.region.mem) {
            memory_region_del_subregion(bar.mr, bar.region.mem);
        }
    }
}

void vfio_bars_finalize(VFIOPCIDevice* vdev) {
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_quirk_finalize(vdev, i);
    }
    if (vdev->vga) {
        vfio_vga_quirk_finalize(vdev);
        for (VFIOVGARegion& region : vdev->vga->region) {
            object_unparent(&region.mem);
        }
        vdev->vga.reset();
    }
    for (VFIOBAR& bar : vdev->bars) {
        vfio_region_finalize(&bar.region);
        if (bar.mr) {
            object_unparent(bar.mr);
            delete bar.mr;
            bar.mr = nullptr;
        }
    }
}

// ---- Legacy VGA ranges ----

uint64_t vfio_vga_read(void* opaque, hwaddr addr, unsigned size) {
    auto* region = static_cast<VFIOVGARegion*>(opaque);
    VFIOVGA* vga = region->vga;
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported read size, %d bytes", int(size));
    }
    const off_t offset = vga->fd_offset + region->offset + off_t(addr);
    uint8_t buf[4];
    if (vfio_syscalls.pread(vga->fd, buf, size, offset) != ssize_t(size)) {
        error_report_msg("%s(,0x%lx, %d) failed: %s", "vfio_vga_read", (unsigned long)(region->offset + addr),
                         int(size), std::strerror(errno));
        return UINT64_MAX;
    }
    const uint64_t data = le_bits(buf, int(size));
    trace_vfio_vga_read((unsigned long)(region->offset + addr), int(size), (unsigned long)data);
    return data;
}

void vfio_vga_write(void* opaque, hwaddr addr, uint64_t data, unsigned size) {
    auto* region = static_cast<VFIOVGARegion*>(opaque);
    VFIOVGA* vga = region->vga;
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported write size, %d bytes", int(size));
    }
    uint8_t buf[4];
    set_le_bits(buf, uint32_t(data), int(size));
    const off_t offset = vga->fd_offset + region->offset + off_t(addr);
    if (vfio_syscalls.pwrite(vga->fd, buf, size, offset) != ssize_t(size)) {
        error_report_msg("%s(,0x%lx, 0x%lx, %d) failed: %s", "vfio_vga_write", (unsigned long)(region->offset + addr),
                         (unsigned long)data, int(size), std::strerror(errno));
    }
    trace_vfio_vga_write((unsigned long)(region->offset + addr), (unsigned long)data, int(size));
}

const MemoryRegionOps vfio_vga_ops{
    .read = vfio_vga_read,
    .write = vfio_vga_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

int vfio_populate_vga(VFIOPCIDevice* vdev, Error** errp) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_region_info_query(&vdev->vbasedev, VFIO_PCI_VGA_REGION_INDEX, &info)) {
        error_set_errno_msg(errp, -ret, "failed getting region info for VGA region index %d",
                            int(VFIO_PCI_VGA_REGION_INDEX));
        return ret;
    }
    const VfioRegionInfo* r = info.info();
    if (!(r->flags & VFIO_REGION_INFO_FLAG_READ) || !(r->flags & VFIO_REGION_INFO_FLAG_WRITE) || r->size < 0xc0000) {
        error_set_msg(errp, "unexpected VGA info, flags 0x%lx, size 0x%lx", (unsigned long)r->flags,
                      (unsigned long)r->size);
        return -EINVAL;
    }
    vdev->vga = std::make_unique<VFIOVGA>();
    VFIOVGA* vga = vdev->vga.get();
    vga->fd_offset = off_t(r->offset);
    vga->fd = vdev->vbasedev.fd;
    struct Range {
        const char* name;
        uint64_t base, size;
    };
    constexpr Range ranges[] = {
        {"vfio-vga-mmio@0xa0000", ZOVA_PCI_VGA_MEM_BASE, ZOVA_PCI_VGA_MEM_SIZE},
        {"vfio-vga-io@0x3b0", ZOVA_PCI_VGA_IO_LO_BASE, ZOVA_PCI_VGA_IO_LO_SIZE},
        {"vfio-vga-io@0x3c0", ZOVA_PCI_VGA_IO_HI_BASE, ZOVA_PCI_VGA_IO_HI_SIZE},
    };
    for (int i = 0; i < ZOVA_PCI_VGA_NUM_REGIONS; i++) {
        VFIOVGARegion* region = &vga->region[i];
        region->vga = vga;
        region->offset = off_t(ranges[i].base);
        region->nr = i;
        memory_region_init_with_ops(&region->mem, vdev, &vfio_vga_ops, region, ranges[i].name, ranges[i].size);
    }
    pci_register_vga(vdev, &vga->region[ZOVA_PCI_VGA_MEM].mem, &vga->region[ZOVA_PCI_VGA_IO_LO].mem,
                     &vga->region[ZOVA_PCI_VGA_IO_HI].mem);
    return 0;
}

// ---- Option ROM ----

void vfio_pci_load_rom(VFIOPCIDevice* vdev) {
    VfioRegionInfoBuffer info;
    if (int ret = vfio_region_info_query(&vdev->vbasedev, VFIO_PCI_ROM_REGION_INDEX, &info)) {
        error_report_msg("vfio: Error getting ROM info: %s", std::strerror(-ret));
        return;
    }
    trace_vfio_pci_load_rom(vdev->vbasedev.name.c_str(), (unsigned long)info.info()->size,
                            (unsigned long)info.info()->offset, (unsigned long)info.info()->flags);
    vdev->rom_size = uint32_t(info.info()->size);
    vdev->rom_offset = off_t(info.info()->offset);
    if (!vdev->rom_size) {
        vdev->rom_read_failed = true;
        error_report_msg("vfio-pci: Cannot read device rom at %s", vdev->vbasedev.name.c_str());
        error_print_fmt("Device option ROM contents are probably invalid (check dmesg).\nSkip option ROM probe with "
                        "rombar=0, or load from file with romfile=\n");
        return;
    }
    vdev->rom_image.assign(vdev->rom_size, 0xff);
    for (size_t off = 0; off < vdev->rom_size;) {
        ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, vdev->rom_image.data() + off, vdev->rom_size - off,
                                          vdev->rom_offset + off_t(off));
        if (got == 0) {
            break;
        }
        if (got > 0) {
            off += size_t(got);
        } else if (errno != EINTR && errno != EAGAIN) {
            error_report_msg("vfio: Error reading device ROM: %s", std::strerror(errno));
            break;
        }
    }
    // A ROM made for a sibling device of the same vendor: make its header name this one, and keep the sum.
    uint8_t* rom = vdev->rom_image.data();
    if (pci_get_word(rom) == 0xaa55) {
        const uint16_t data = pci_get_word(rom + 0x18);
        if (data + 8u < vdev->rom_size && std::memcmp(rom + data, "PCIR", 4) == 0 &&
            pci_get_word(rom + data + 4) == vdev->vendor_id && pci_get_word(rom + data + 6) != vdev->device_id) {
            pci_set_word(rom + data + 6, uint16_t(vdev->device_id));
            rom[6] = 0;
            uint8_t sum = 0;
            for (uint8_t b : vdev->rom_image) {
                sum = uint8_t(sum + b);
            }
            rom[6] = uint8_t(-sum);
        }
    }
}

uint64_t vfio_rom_read(void* opaque, hwaddr addr, unsigned size) {
    auto* vdev = static_cast<VFIOPCIDevice*>(opaque);
    if (size != 1 && size != 2 && size != 4) {
        hardware_error("vfio: unsupported read size, %d bytes\n", int(size));
    }
    if (vdev->rom_image.empty() && !vdev->rom_read_failed) {
        vfio_pci_load_rom(vdev);
    }
    uint8_t buf[4] = {0xff, 0xff, 0xff, 0xff};
    if (addr < vdev->rom_image.size()) {
        std::memcpy(buf, vdev->rom_image.data() + addr, std::min<size_t>(size, vdev->rom_image.size() - addr));
    }
    const uint64_t val = le_bits(buf, int(size));
    trace_vfio_rom_read(vdev->vbasedev.name.c_str(), (unsigned long)addr, size, (unsigned long)val);
    return val;
}

void vfio_rom_write(void*, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps vfio_rom_ops{
    .read = vfio_rom_read,
    .write = vfio_rom_write,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

bool vfio_blocklist_rom(VFIOPCIDevice* vdev) { return vdev->vendor_id == 0x14e4 && vdev->device_id == 0x168e; }

void vfio_pci_size_rom(VFIOPCIDevice* vdev) {
    const char* name = vdev->vbasedev.name.c_str();
    if (vdev->romfile || !vdev->rom_bar) {
        if (vdev->romfile && vfio_blocklist_rom(vdev)) {
            warn_report_msg("Device at %s is known to cause system instability issues during option rom execution",
                            name);
            error_print_fmt("Proceeding anyway since user specified romfile\n");
        }
        return;
    }
    const off_t offset = vdev->config_offset + PCI_ROM_ADDRESS;
    uint8_t orig[4], probe[4], mask[4];
    pci_set_long(mask, 0xfffff800);
    int fd = vdev->vbasedev.fd;
    if (vfio_syscalls.pread(fd, orig, 4, offset) != 4 || vfio_syscalls.pwrite(fd, mask, 4, offset) != 4 ||
        vfio_syscalls.pread(fd, probe, 4, offset) != 4 || vfio_syscalls.pwrite(fd, orig, 4, offset) != 4) {
        error_report_msg("%s(%s) failed: %s", "vfio_pci_size_rom", name, std::strerror(errno));
        return;
    }
    const uint32_t size = ~(pci_get_long(probe) & 0xfffff800) + 1;
    if (!size) {
        return;
    }
    if (vfio_blocklist_rom(vdev)) {
        trace_vfio_quirk_rom_in_denylist(name, vdev->vendor_id, vdev->device_id);
        // Only a "rombar" the user gave, not the default, overrides the denylist.
        if (vdev->opts && zdict_has_key(vdev->opts.get(), "rombar")) {
            warn_report_msg("Device at %s is known to cause system instability issues during option rom execution",
                            name);
            error_print_fmt("Proceeding anyway since user specified non zero value for rombar\n");
        } else {
            warn_report_msg("Rom loading for device at %s has been disabled due to system instability issues", name);
            error_print_fmt("Specify rombar=1 or romfile to force\n");
            return;
        }
    }
    trace_vfio_pci_size_rom(name, size);
    const std::string rom_name = string_printf("vfio[%s].rom", name);
    memory_region_init_with_ops(&vdev->rom, vdev, &vfio_rom_ops, vdev, rom_name, size);
    pci_register_bar(vdev, PCI_ROM_SLOT, 0, &vdev->rom);
    vdev->rom_read_failed = false;
}

// ---- Capabilities ----

constexpr uint8_t PCI_CAP_ID_PM_ = 0x01, PCI_CAP_ID_MSI_ = 0x05, PCI_CAP_ID_VNDR_ = 0x09, PCI_CAP_ID_EXP_ = 0x10,
                  PCI_CAP_ID_MSIX_ = 0x11, PCI_CAP_ID_AF_ = 0x13;
constexpr uint16_t PCI_EXT_CAP_ID_ARI_ = 0x000e, PCI_EXT_CAP_ID_SRIOV_ = 0x0010, PCI_EXT_CAP_ID_REBAR_ = 0x0015;
constexpr uint16_t PCI_EXP_TYPE_ENDPOINT_ = 0, PCI_EXP_TYPE_LEG_END_ = 1, PCI_EXP_TYPE_RC_END_ = 9;

/// The distance from `pos` to the next capability start above it in the chain, or to `end`.
uint32_t vfio_std_cap_max_size(PCIDevice* pdev, uint8_t pos) {
    uint8_t next = PCI_CONFIG_SPACE_SIZE - 1;
    for (uint8_t tmp = pdev->config[PCI_CAPABILITY_LIST]; tmp; tmp = pdev->config[tmp + 1]) {
        if (tmp > pos && tmp < next) {
            next = tmp;
        }
    }
    return next == PCI_CONFIG_SPACE_SIZE - 1 ? PCI_CONFIG_SPACE_SIZE - pos : uint32_t(next - pos);
}

uint32_t vfio_ext_cap_max_size(const uint8_t* config, uint16_t pos) {
    uint16_t next = PCIE_CONFIG_SPACE_SIZE;
    for (uint16_t tmp = PCI_CONFIG_SPACE_SIZE; tmp; tmp = (pci_get_long(config + tmp) >> 20) & ~3u) {
        if (tmp > pos && tmp < next) {
            next = tmp;
        }
    }
    return next - pos;
}

void vfio_add_emulated_word(VFIOPCIDevice* vdev, int pos, uint16_t val, uint16_t mask) {
    vfio_add_emulated(vdev, pos, val, mask, 2);
}

void vfio_add_emulated_long(VFIOPCIDevice* vdev, int pos, uint32_t val, uint32_t mask) {
    vfio_add_emulated(vdev, pos, val, mask, 4);
}

int vfio_setup_pcie_cap(VFIOPCIDevice* vdev, int pos, uint8_t size, Error** errp) {
    uint16_t flags = pci_get_word(&vdev->config[pos + 2]);
    const uint16_t type = (flags & 0x00f0) >> 4;
    if (type != PCI_EXP_TYPE_ENDPOINT_ && type != PCI_EXP_TYPE_LEG_END_ && type != PCI_EXP_TYPE_RC_END_) {
        error_set_msg(errp, "assignment of PCIe type 0x%x devices is not currently supported", type);
        return -EINVAL;
    }
    PCIBus* bus = pci_get_bus(vdev);
    if (!pci_bus_is_express(bus)) {
        // A conventional bus whose root is PCI Express cannot show a PCI Express function.
        while (!pci_bus_is_root(bus)) {
            bus = pci_get_bus(bus->parent_dev);
        }
        if (pci_bus_is_express(bus)) {
            return 0;
        }
    } else if (pci_bus_is_root(bus)) {
        if (type == PCI_EXP_TYPE_ENDPOINT_) {
            vfio_add_emulated_word(vdev, pos + 2, PCI_EXP_TYPE_RC_END_ << 4, 0x00f0);
            if (size > 16) {
                vfio_add_emulated_long(vdev, pos + 12, 0, ~0u);
                vfio_add_emulated_word(vdev, pos + 16, 0, ~0);
                vfio_add_emulated_word(vdev, pos + 18, 0, ~0);
            }
            if (size > 44) {
                vfio_add_emulated_long(vdev, pos + 44, 0, ~0u);
                vfio_add_emulated_word(vdev, pos + 48, 0, ~0);
                vfio_add_emulated_word(vdev, pos + 50, 0, ~0);
            }
        } else if (type == PCI_EXP_TYPE_LEG_END_) {
            return 0;
        }
    } else {
        if (type == PCI_EXP_TYPE_RC_END_) {
            vfio_add_emulated_word(vdev, pos + 2, PCI_EXP_TYPE_ENDPOINT_ << 4, 0x00f0);
            vfio_add_emulated_long(vdev, pos + 12, 0x11, ~0u);  // x1 at 2.5 GT/s
            vfio_add_emulated_word(vdev, pos + 16, 0, ~0);
        }
    }
    flags = pci_get_word(&vdev->config[pos + 2]);
    if ((flags & 0x000f) == 0) {
        vfio_add_emulated_word(vdev, pos + 2, 1, 0x000f);
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_EXP_, uint8_t(pos), size, errp);
    if (ret < 0) {
        return ret;
    }
    vdev->exp.exp_cap = uint8_t(pos);
    return ret;
}

int vfio_add_nv_gpudirect_cap(VFIOPCIDevice* vdev, Error** errp) {
    constexpr uint8_t pos = 0xc8, size = 8;
    if (vdev->nv_gpudirect_clique == 0xff) {
        return 0;
    }
    if (vdev->vendor_id != 0x10de) {
        error_set_msg(errp, "NVIDIA GPUDirect Clique ID: invalid device vendor");
        return -EINVAL;
    }
    if (vdev->config[PCI_CLASS_DEVICE + 1] != 0x03) {
        error_set_msg(errp, "NVIDIA GPUDirect Clique ID: unsupported PCI class");
        return -EINVAL;
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_VNDR_, pos, size, errp);
    if (ret < 0) {
        error_prefix(errp, "Failed to add NVIDIA GPUDirect cap: ");
        return ret;
    }
    std::memset(&vdev->emulated_config_bits[pos], 0xff, size);
    const uint8_t body[] = {size, 'P', '2', 'P', uint8_t(vdev->nv_gpudirect_clique << 3), 0};
    std::memcpy(&vdev->config[pos + 2], body, sizeof(body));
    return 0;
}

int vfio_add_vmd_shadow_cap(VFIOPCIDevice* vdev, Error** errp) {
    constexpr uint8_t pos = 0xe8, size = 24;
    const bool vmd = vdev->vendor_id == 0x8086 && (vdev->device_id == 0x201d || vdev->device_id == 0x467f ||
                                                   vdev->device_id == 0x4c3d || vdev->device_id == 0x9a0b);
    if (!vmd) {
        return 0;
    }
    uint8_t membar_phys[16];
    ssize_t got = vfio_syscalls.pread(vdev->vbasedev.fd, membar_phys, sizeof(membar_phys),
                                      vdev->config_offset + PCI_BASE_ADDRESS_0 + 8);
    if (got != ssize_t(sizeof(membar_phys))) {
        error_report_msg("VMD %s cannot read MEMBARs (%d)", vdev->vbasedev.name.c_str(), int(got));
        return -EFAULT;
    }
    int ret = pci_add_capability(vdev, PCI_CAP_ID_VNDR_, pos, size, errp);
    if (ret < 0) {
        error_prefix(errp, "Failed to add VMD MEMBAR Shadow cap: ");
        return ret;
    }
    std::memset(&vdev->emulated_config_bits[pos], 0xff, size);
    vdev->config[pos + 2] = size;
    vdev->config[pos + 3] = 1;
    pci_set_long(&vdev->config[pos + 4], 0x53484457);
    std::memcpy(&vdev->config[pos + 8], membar_phys, sizeof(membar_phys));
    return 0;
}

int vfio_add_virt_caps(VFIOPCIDevice* vdev, Error** errp) {
    int ret = vfio_add_nv_gpudirect_cap(vdev, errp);
    if (ret) {
        return ret;
    }
    return vfio_add_vmd_shadow_cap(vdev, errp);
}

int vfio_add_std_cap(VFIOPCIDevice* vdev, uint8_t pos, Error** errp) {
    const uint8_t cap_id = vdev->config[pos];
    const uint8_t next = vdev->config[pos + 1];
    uint32_t size = vfio_std_cap_max_size(vdev, pos);
    int ret;
    // The core adds each capability at the head of the list: add the tail first to keep the device's order.
    if (next) {
        ret = vfio_add_std_cap(vdev, next, errp);
        if (ret) {
            return ret;
        }
    } else {
        vdev->config[PCI_CAPABILITY_LIST] = 0;
        vdev->emulated_config_bits[PCI_CAPABILITY_LIST] = 0xff;
        vdev->emulated_config_bits[PCI_STATUS] |= PCI_STATUS_CAP_LIST_BIT;
        ret = vfio_add_virt_caps(vdev, errp);
        if (ret) {
            return ret;
        }
    }
    // The list changed beneath us: the space left may have shrunk.
    size = std::min(size, vfio_std_cap_max_size(vdev, pos));
    vdev->emulated_config_bits[pos + 1] = 0xff;
    switch (cap_id) {
    case PCI_CAP_ID_MSI_: ret = vfio_msi_setup(vdev, pos, errp); break;
    case PCI_CAP_ID_MSIX_:
        // The early set-up read this capability; a second one in the chain is passed through as it is.
        ret =
            vdev->msix ? vfio_msix_setup(vdev, pos, errp) : pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_EXP_:
        if (pci_get_long(&vdev->config[pos + 4]) & (1u << 28)) {
            vdev->has_flr = true;
            trace_vfio_check_pcie_flr(vdev->vbasedev.name.c_str());
        }
        ret = vfio_setup_pcie_cap(vdev, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_PM_:
        if (!(pci_get_word(&vdev->config[pos + 4]) & (1u << 3))) {
            vdev->has_pm_reset = true;
            trace_vfio_check_pm_reset(vdev->vbasedev.name.c_str());
        }
        vdev->pm_cap = pos;
        ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    case PCI_CAP_ID_AF_:
        if ((vdev->config[pos + 3] & 0x03) == 0x03) {
            vdev->has_flr = true;
            trace_vfio_check_af_flr(vdev->vbasedev.name.c_str());
        }
        ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp);
        break;
    default: ret = pci_add_capability(vdev, cap_id, pos, uint8_t(size), errp); break;
    }
    if (ret < 0) {
        error_prefix(errp, "failed to add PCI capability 0x%x[0x%x]@0x%x: ", cap_id, size, pos);
        return ret;
    }
    return 0;
}

void vfio_add_ext_cap(VFIOPCIDevice* vdev) {
    if (!pci_is_express(vdev) || !pci_bus_is_express(pci_get_bus(vdev)) ||
        !pci_get_long(&vdev->config[PCI_CONFIG_SPACE_SIZE])) {
        return;
    }
    // Walk a copy: the core rewrites the headers as it links each capability in.
    const std::vector<uint8_t> config(vdev->config.begin(), vdev->config.begin() + vdev->config_size);
    pci_set_long(&vdev->config[PCI_CONFIG_SPACE_SIZE], 0x0000ffff);
    pci_set_long(&vdev->wmask[PCI_CONFIG_SPACE_SIZE], 0);
    pci_set_long(&vdev->emulated_config_bits[PCI_CONFIG_SPACE_SIZE], ~0u);
    uint16_t tail = PCI_CONFIG_SPACE_SIZE;
    for (uint16_t next = PCI_CONFIG_SPACE_SIZE; next;) {
        const uint32_t header = pci_get_long(&config[next]);
        const uint16_t cap_id = header & 0xffff;
        const uint8_t cap_ver = (header >> 16) & 0xf;
        const uint32_t size = vfio_ext_cap_max_size(config.data(), next);
        // Only the next pointers are ours; the rest of each header is the device's.
        pci_set_long(&vdev->emulated_config_bits[next], pci_get_long(&vdev->emulated_config_bits[next]) | 0xffc00000);
        switch (cap_id) {
        case 0x0000:
        case PCI_EXT_CAP_ID_ARI_:
        case PCI_EXT_CAP_ID_SRIOV_:
        case PCI_EXT_CAP_ID_REBAR_: trace_vfio_add_ext_cap_dropped(vdev->vbasedev.name.c_str(), cap_id, next); break;
        default:
            // Linked at the tail of what is kept; the head keeps its placeholder id until something takes it.
            if (next == PCI_CONFIG_SPACE_SIZE) {
                pcie_add_capability(vdev, cap_id, cap_ver, next, uint16_t(size));
            } else {
                const uint32_t prev = pci_get_long(&vdev->config[tail]);
                pci_set_long(&vdev->config[tail], (prev & 0x000fffff) | uint32_t(next) << 20);
                pci_set_long(&vdev->config[next], cap_id | uint32_t(cap_ver) << 16);
                std::fill_n(vdev->wmask.begin() + next, size, 0);
                std::fill_n(vdev->w1cmask.begin() + next, size, 0);
                std::fill_n(vdev->cmask.begin() + next, size, 0xff);
            }
            tail = next;
        }
        next = (header >> 20) & ~3u;
        if (next && (next < PCI_CONFIG_SPACE_SIZE || next >= vdev->config_size)) {
            break;  // A pointer outside extended space ends the chain.
        }
    }
    if (pci_get_word(&vdev->config[PCI_CONFIG_SPACE_SIZE]) == 0xffff) {
        pci_set_word(&vdev->config[PCI_CONFIG_SPACE_SIZE], 0);
    }
}

int vfio_add_capabilities(VFIOPCIDevice* vdev, Error** errp) {
    if (!(vdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST_BIT) || !vdev->config[PCI_CAPABILITY_LIST]) {
        return 0;
    }
    int ret = vfio_add_std_cap(vdev, vdev->config[PCI_CAPABILITY_LIST], errp);
    if (ret) {
        return ret;
    }
    vfio_add_ext_cap(vdev);
    return 0;
}

/// The capability chain is the function's own: one that leaves the capability area (as that of a function which
/// reads all ones) or comes back on itself ends where it goes wrong, so that no walk over it runs away.
void vfio_pci_end_bad_cap_chain(VFIOPCIDevice* vdev) {
    constexpr unsigned first = PCI_CONFIG_HEADER_SIZE, last = PCI_CONFIG_SPACE_SIZE - 4;
    constexpr int most = (PCI_CONFIG_SPACE_SIZE - PCI_CONFIG_HEADER_SIZE) / 4;
    if (!(vdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST_BIT)) {
        return;
    }
    unsigned link = PCI_CAPABILITY_LIST;
    for (int count = 0; vdev->config[link]; count++) {
        const unsigned pos = vdev->config[link];
        if (pos < first || pos > last || count == most) {
            vdev->config[link] = 0;
            return;
        }
        link = pos + 1;
    }
}

/// Steps of realize from the BARs on: returns false with `errp` set, having undone what they set up.
bool vfio_realize_functions(VFIOPCIDevice* vdev, Error** errp) {
    vfio_pci_end_bad_cap_chain(vdev);
    vfio_pci_size_rom(vdev);
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_prepare(vdev, i);
    }
    LocalError err;
    vfio_msix_early_setup(vdev, err.out());
    if (err) {
        err.forward(errp);
        return false;
    }
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_register(vdev, i);
    }
    const auto teardown = [vdev] {
        vfio_teardown_msi(vdev);
        vfio_bars_exit(vdev);
        return false;
    };
    const auto deregister = [vdev, &teardown] {
        // An INTx left watching would outlive the device.
        vfio_disable_interrupts(vdev);
        vfio_intx_mmap_timer_free(vdev);
        pci_device_set_intx_routing_notifier(vdev, nullptr);
        return teardown();
    };
    if (vfio_add_capabilities(vdev, errp)) {
        return teardown();
    }
    if (vdev->vga) {
        vfio_vga_quirk_setup(vdev);
    }
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_quirk_setup(vdev, i);
    }
    if ((vdev->features & VFIO_FEATURE_ENABLE_IGD_OPREGION) && !vdev->igd_opregion) {
        if (vdev->hotplugged) {
            error_set_msg(errp, "cannot support IGD OpRegion feature on hotplugged device");
            return teardown();
        }
        VfioRegionInfoBuffer info;
        if (int ret = vfio_get_dev_region(&vdev->vbasedev, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | PCI_VENDOR_ID_INTEL,
                                          VFIO_REGION_SUBTYPE_INTEL_IGD_OPREGION, &info)) {
            error_set_errno_msg(errp, -ret, "does not support requested IGD OpRegion feature");
            return teardown();
        }
        if (vfio_pci_igd_opregion_init(vdev, &info, errp)) {
            return teardown();
        }
    }
    if (msix_present(vdev)) {
        std::memset(&vdev->emulated_config_bits[vdev->msix_cap], 0xff, 12);
    }
    if (msi_present(vdev)) {
        std::memset(&vdev->emulated_config_bits[vdev->msi_cap], 0xff, vdev->msi_cap_size);
    }
    if (vfio_pci_read_config(vdev, PCI_INTERRUPT_PIN, 1)) {
        vfio_intx_mmap_timer_setup(vdev);
        pci_device_set_intx_routing_notifier(vdev, vfio_intx_routing_notifier);
        // The accelerator has no irqchip whose changes it could announce; the notifier is kept ready.
        vdev->irqchip_change_notifier.bind<vfio_irqchip_change>(vdev);
        if (vfio_intx_enable(vdev, errp)) {
            return deregister();
        }
    }
    if (vdev->display != ON_OFF_AUTO_OFF) {
        error_set_msg(errp, "the display of an assigned device is not supported");
        return deregister();
    }
    if (vdev->enable_ramfb) {
        error_set_msg(errp, "ramfb=on requires display=on");
        return deregister();
    }
    if (vdev->display_xres || vdev->display_yres) {
        error_set_msg(errp, "xres and yres properties require display=on");
        return deregister();
    }
    return true;
}

bool vfio_realize_device(VFIOPCIDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    struct stat st;
    if (vfio_syscalls.stat(vbasedev->sysfsdev.c_str(), &st) < 0) {
        error_set_errno_msg(errp, errno, "no such host device");
        error_prefix(errp, "%s: ", vbasedev->sysfsdev.c_str());
        return false;
    }
    const size_t slash = vbasedev->sysfsdev.find_last_of('/');
    vbasedev->name = slash == std::string::npos ? vbasedev->sysfsdev : vbasedev->sysfsdev.substr(slash + 1);
    vbasedev->ops = &vfio_pci_ops;
    vbasedev->type = VFIODeviceKind::Pci;
    vbasedev->dev = vdev;

    const std::string link = vbasedev->sysfsdev + "/iommu_group";
    std::string target(PATH_MAX, '\0');
    ssize_t len = vfio_syscalls.readlink(link.c_str(), target.data(), target.size());
    if (len <= 0 || size_t(len) >= target.size()) {
        error_set_errno_msg(errp, len < 0 ? errno : ENAMETOOLONG, "no iommu_group found");
        return false;
    }
    target.resize(size_t(len));
    const std::string base = target.substr(target.find_last_of('/') + 1);
    int groupid;
    if (std::sscanf(base.c_str(), "%d", &groupid) != 1) {
        error_set_msg(errp, "failed to read %s", target.c_str());
        return false;
    }
    trace_vfio_realize(vbasedev->name.c_str(), groupid);
    VFIOGroup* group = vfio_get_group(groupid, pci_device_iommu_address_space(vdev), errp);
    if (!group) {
        return false;
    }
    for (VFIODevice* other : group->device_list) {
        if (other->name == vbasedev->name) {
            error_set_msg(errp, "device is already attached");
            vfio_put_group(group);
            return false;
        }
    }
    const std::string subsys = vbasedev->sysfsdev + "/subsystem";
    char resolved[PATH_MAX];
    const bool is_mdev =
        vfio_syscalls.realpath(subsys.c_str(), resolved) && std::strcmp(resolved, "/sys/bus/mdev") == 0;
    trace_vfio_mdev(vbasedev->name.c_str(), is_mdev);
    if (vbasedev->ram_block_discard_allowed && !is_mdev) {
        error_set_msg(errp, "x-balloon-allowed only potentially compatible with mdev devices");
        vfio_put_group(group);
        return false;
    }
    if (vfio_get_device(group, vbasedev->name.c_str(), vbasedev, errp)) {
        vfio_put_group(group);
        return false;
    }
    vdev->opened = true;
    if (!vfio_populate_device(vdev, errp)) {
        return false;
    }

    // The function's own configuration space, as far as both sides have it.
    const uint32_t size = std::min(pci_config_size(vdev), vdev->config_size);
    ssize_t got = vfio_syscalls.pread(vbasedev->fd, vdev->config.data(), size, vdev->config_offset);
    if (got < ssize_t(size)) {
        error_set_errno_msg(errp, got < 0 ? errno : EFAULT, "failed to read device config space");
        return false;
    }
    vdev->emulated_config_bits.assign(vdev->config_size, 0);
    std::memset(&vdev->emulated_config_bits[PCI_ROM_ADDRESS], 0xff, 4);
    std::memset(&vdev->emulated_config_bits[PCI_BASE_ADDRESS_0], 0xff, 6 * 4);

    for (const EmulatedId& id : emulated_ids) {
        uint32_t& value = vdev->*id.field;
        if (value == UINT32_MAX) {
            continue;
        }
        if (value > id.limit) {
            error_set_msg(errp, "%s", id.error);
            return false;
        }
        vfio_add_emulated(vdev, id.offset, value, 0xffff, 2);
        id.trace(vbasedev->name.c_str(), value);
    }
    if (vdev->vendor_id == UINT32_MAX) {
        vdev->vendor_id = pci_get_word(&vdev->config[PCI_VENDOR_ID]);
    }
    if (vdev->device_id == UINT32_MAX) {
        vdev->device_id = pci_get_word(&vdev->config[PCI_DEVICE_ID]);
    }

    vdev->emulated_config_bits[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    if (vdev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) {
        vdev->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    } else {
        vdev->config[PCI_HEADER_TYPE] &= ~PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    }
    std::memset(&vdev->config[PCI_BASE_ADDRESS_0], 0, 24);
    std::memset(&vdev->config[PCI_ROM_ADDRESS], 0, 4);

    if (!vfio_realize_functions(vdev, errp)) {
        return false;
    }
    // Neither stops the device from working without its NVLink2 extras.
    if (vdev->vendor_id == PCI_VENDOR_ID_NVIDIA) {
        int ret = vfio_pci_nvidia_v100_ram_init(vdev, nullptr);
        if (ret && ret != -ENODEV) {
            error_report_msg("Failed to setup NVIDIA V100 GPU RAM");
        }
    } else if (vdev->vendor_id == PCI_VENDOR_ID_IBM) {
        int ret = vfio_pci_nvlink2_init(vdev, nullptr);
        if (ret && ret != -ENODEV) {
            error_report_msg("Failed to setup NVlink2 bridge");
        }
    }
    // A device that cannot migrate still works while it blocks migration; where blockers are refused
    // (only-migratable) it cannot be added, or it would migrate without its state.
    if (vdev->failover_pair_id.empty() && vfio_migration_probe(vbasedev, errp)) {
        error_report_msg("%s: Migration disabled", vbasedev->name.c_str());
        vfio_disable_interrupts(vdev);
        vfio_intx_mmap_timer_free(vdev);
        pci_device_set_intx_routing_notifier(vdev, nullptr);
        vfio_teardown_msi(vdev);
        vfio_bars_exit(vdev);
        return false;
    }
    vfio_register_err_notifier(vdev);
    vfio_register_req_notifier(vdev);
    vfio_setup_resetfn_quirk(vdev);
    return true;
}

void vfio_realize(VFIOPCIDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    if (vbasedev->sysfsdev.empty()) {
        if (vdev->host.domain == UINT32_MAX || vdev->host.bus == UINT32_MAX || vdev->host.slot == UINT32_MAX ||
            vdev->host.function == UINT32_MAX) {
            error_set_msg(errp, "No provided host device");
            error_append_hint(errp,
                              "Use -device vfio-pci,host=DDDD:BB:DD.F or -device vfio-pci,sysfsdev=PATH_TO_DEVICE\n");
            return;
        }
        vbasedev->sysfsdev = string_printf("/sys/bus/pci/devices/%04x:%02x:%02x.%01x", vdev->host.domain,
                                           vdev->host.bus, vdev->host.slot, vdev->host.function);
    }
    if (!vfio_realize_device(vdev, errp)) {
        const size_t slash = vbasedev->sysfsdev.find_last_of('/');
        const std::string name = vbasedev->name.empty()
                                     ? vbasedev->sysfsdev.substr(slash == std::string::npos ? 0 : slash + 1)
                                     : vbasedev->name;
        error_prefix(errp, "vfio %s: ", name.c_str());
    }
}

void vfio_exitfn(VFIOPCIDevice* vdev) {
    vfio_unregister_req_notifier(vdev);
    vfio_unregister_err_notifier(vdev);
    pci_device_set_intx_routing_notifier(vdev, nullptr);
    vfio_disable_interrupts(vdev);
    vfio_intx_mmap_timer_free(vdev);
    vfio_teardown_msi(vdev);
    vfio_bars_exit(vdev);
    vfio_migration_finalize(&vdev->vbasedev);
}

void vfio_instance_finalize(VFIOPCIDevice* vdev) {
    vfio_bars_finalize(vdev);
    vdev->emulated_config_bits.clear();
    vdev->rom_image.clear();
    if (vdev->opened) {
        VFIOGroup* group = vdev->vbasedev.group;
        vfio_put_base_device(&vdev->vbasedev);
        vfio_put_group(group);
        vdev->opened = false;
    }
}

void vfio_instance_init(VFIOPCIDevice* vdev) {
    bootindex_property_add(vdev, &vdev->bootindex, "bootindex", "", vdev);
    vdev->host = PCIHostDeviceAddress{};
    vdev->nv_gpudirect_clique = 0xff;
    vdev->cap_present |= ZOVA_PCI_CAP_EXPRESS;
}

// ---- Properties ----

void get_uint4(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint8_t value = *zdev_prop_field_ptr<uint8_t>(obj, prop);
    visit_type(v, name, &value, errp);
}

void set_uint4(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint8_t value;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    if (value & ~0xf) {
        error_set_msg(errp, "Property %s: valid range 0-15", name);
        return;
    }
    *zdev_prop_field_ptr<uint8_t>(obj, prop) = value;
}

const PropertyInfoFor<uint8_t> zdev_prop_nv_gpudirect_clique = [] {
    PropertyInfoFor<uint8_t> info = zdev_prop_uint8;
    info.name = "uint4";
    info.description = "NVIDIA GPUDirect Clique ID (0 - 15)";
    info.get = get_uint4;
    info.set = set_uint4;
    info.set_default_value = nullptr;  // "none" (0xff) is set by instance init, outside the settable range
    return info;
}();

const Property vfio_pci_dev_properties[] = {
    PROPERTY_AS(VFIOPCIDevice, host, "host", zdev_prop_pci_host_devaddr),
    PROPERTY(VFIOPCIDevice, vbasedev.sysfsdev, "sysfsdev"),
    PROPERTY_AS(VFIOPCIDevice, vbasedev.pre_copy_dirty_page_tracking, "x-pre-copy-dirty-page-tracking",
                zdev_prop_on_off_auto, ON_OFF_AUTO_ON),
    PROPERTY(VFIOPCIDevice, display, "display", ON_OFF_AUTO_OFF),
    PROPERTY(VFIOPCIDevice, display_xres, "xres", 0u),
    PROPERTY(VFIOPCIDevice, display_yres, "yres", 0u),
    PROPERTY(VFIOPCIDevice, intx.mmap_timeout, "x-intx-mmap-timeout-ms", 1100u),
    PROPERTY_BIT(VFIOPCIDevice, features, "x-vga", 0, false),
    PROPERTY_BIT(VFIOPCIDevice, features, "x-req", 1, true),
    PROPERTY_BIT(VFIOPCIDevice, features, "x-igd-opregion", 2, false),
    PROPERTY(VFIOPCIDevice, vbasedev.enable_migration, "x-enable-migration", false),
    PROPERTY(VFIOPCIDevice, vbasedev.no_mmap, "x-no-mmap", false),
    PROPERTY(VFIOPCIDevice, vbasedev.ram_block_discard_allowed, "x-balloon-allowed", false),
    PROPERTY(VFIOPCIDevice, no_kvm_intx, "x-no-kvm-intx", false),
    PROPERTY(VFIOPCIDevice, no_kvm_msi, "x-no-kvm-msi", false),
    PROPERTY(VFIOPCIDevice, no_kvm_msix, "x-no-kvm-msix", false),
    PROPERTY(VFIOPCIDevice, no_geforce_quirks, "x-no-geforce-quirks", false),
    PROPERTY(VFIOPCIDevice, no_kvm_ioeventfd, "x-no-kvm-ioeventfd", false),
    PROPERTY(VFIOPCIDevice, no_vfio_ioeventfd, "x-no-vfio-ioeventfd", false),
    PROPERTY(VFIOPCIDevice, vendor_id, "x-pci-vendor-id", UINT32_MAX),
    PROPERTY(VFIOPCIDevice, device_id, "x-pci-device-id", UINT32_MAX),
    PROPERTY(VFIOPCIDevice, sub_vendor_id, "x-pci-sub-vendor-id", UINT32_MAX),
    PROPERTY(VFIOPCIDevice, sub_device_id, "x-pci-sub-device-id", UINT32_MAX),
    PROPERTY(VFIOPCIDevice, igd_gms, "x-igd-gms", 0u),
    PROPERTY_AS(VFIOPCIDevice, nv_gpudirect_clique, "x-nv-gpudirect-clique", zdev_prop_nv_gpudirect_clique),
    PROPERTY_AS(VFIOPCIDevice, msix_relo, "x-msix-relocation", zdev_prop_off_auto_pcibar, OFF_AUTO_PCIBAR_OFF),
};

const Property vfio_pci_dev_nohotplug_properties[] = {
    PROPERTY(VFIOPCIDevice, enable_ramfb, "ramfb", false),
};

void vfio_pci_dev_class_init(PCIDeviceClass* pdc) {
    pdc->reset = vfio_pci_reset;
    device_class_set_props(pdc, vfio_pci_dev_properties);
    pdc->desc = "VFIO-based PCI device assignment";
    pdc->categories |= DEVICE_CATEGORY_MISC;
    pdc->realize = hook<vfio_realize>;
    pdc->exit = hook<vfio_exitfn>;
    pdc->config_read = vfio_pci_read_config;
    pdc->config_write = vfio_pci_write_config;
}

void vfio_pci_nohotplug_dev_class_init(PCIDeviceClass* pdc) {
    device_class_set_props(pdc, vfio_pci_dev_nohotplug_properties);
    pdc->hotpluggable = false;
}

const TypeRegistration<VFIOPCIDevice, PCIDeviceClass> vfio_pci_dev_type{{
    .name = TYPE_VFIO_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<vfio_instance_init>,
    .instance_finalize = hook<vfio_instance_finalize>,
    .class_init = hook<vfio_pci_dev_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<VFIOPCIDevice, PCIDeviceClass> vfio_pci_nohotplug_dev_type{{
    .name = TYPE_VFIO_PCI_NOHOTPLUG,
    .parent = TYPE_VFIO_PCI,
    .class_init = hook<vfio_pci_nohotplug_dev_class_init>,
}};

}  // namespace

// ---- Configuration space ----

uint32_t vfio_pci_read_config(PCIDevice* pdev, uint32_t addr, int len) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    uint32_t emu_bits = 0, emu_val = 0, phys_val = 0;
    if (addr + uint32_t(len) <= vdev->emulated_config_bits.size()) {
        emu_bits = le_bits(&vdev->emulated_config_bits[addr], len);
    }
    if (emu_bits) {
        emu_val = pci_default_read_config(pdev, addr, len);
    }
    const uint32_t all = len == 4 ? UINT32_MAX : (1u << (len * 8)) - 1;
    if (~emu_bits & all) {
        uint8_t buf[4] = {};
        ssize_t ret = vfio_syscalls.pread(vdev->vbasedev.fd, buf, size_t(len), vdev->config_offset + off_t(addr));
        if (ret != len) {
            const int e = ret < 0 ? errno : EFAULT;
            error_report_msg("%s(%s, 0x%x, 0x%x) failed: %s", "vfio_pci_read_config", vdev->vbasedev.name.c_str(), addr,
                             len, std::strerror(e));
            return uint32_t(-e);
        }
        phys_val = le_bits(buf, len);
    }
    const uint32_t val = (emu_val & emu_bits) | (phys_val & ~emu_bits);
    trace_vfio_pci_read_config(vdev->vbasedev.name.c_str(), addr, unsigned(len), val);
    return val;
}

void vfio_pci_write_config(PCIDevice* pdev, uint32_t addr, uint32_t val, int len) {
    auto* vdev = static_cast<VFIOPCIDevice*>(pdev);
    trace_vfio_pci_write_config(vdev->vbasedev.name.c_str(), addr, val, unsigned(len));
    uint8_t buf[4];
    set_le_bits(buf, val, len);
    ssize_t ret = vfio_syscalls.pwrite(vdev->vbasedev.fd, buf, size_t(len), vdev->config_offset + off_t(addr));
    if (ret != len) {
        const int e = ret < 0 ? errno : EFAULT;
        error_report_msg("%s(%s, 0x%x, 0x%x, 0x%x) failed: %s", "vfio_pci_write_config", vdev->vbasedev.name.c_str(),
                         addr, val, len, std::strerror(e));
    }
    const auto overlaps = [addr, len](uint32_t start, uint32_t size) {
        return addr < start + size && start < addr + uint32_t(len);
    };
    if (msi_present(pdev) && vdev->msi_cap_size && overlaps(pdev->msi_cap, vdev->msi_cap_size)) {
        const bool was_enabled = msi_enabled(pdev);
        pci_default_write_config(pdev, addr, val, len);
        const bool is_enabled = msi_enabled(pdev);
        // Enabled to enabled would only move in-kernel routes, of which there are none here.
        if (!was_enabled && is_enabled) {
            vfio_msi_enable(vdev);
        } else if (was_enabled && !is_enabled) {
            vfio_msi_disable(vdev);
        }
    } else if (msix_present(pdev) && overlaps(pdev->msix_cap, 12)) {
        const bool was_enabled = msix_enabled(pdev);
        pci_default_write_config(pdev, addr, val, len);
        const bool is_enabled = msix_enabled(pdev);
        if (!was_enabled && is_enabled) {
            vfio_msix_enable(vdev);
        } else if (was_enabled && !is_enabled) {
            vfio_msix_disable(vdev);
        }
    } else if (overlaps(PCI_BASE_ADDRESS_0, 24) || overlaps(PCI_COMMAND, 1)) {
        uint64_t old_addr[PCI_ROM_SLOT];
        for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
            old_addr[bar] = pdev->io_regions[bar].addr;
        }
        pci_default_write_config(pdev, addr, val, len);
        for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
            const size_t size = vdev->bars[bar].region.size;
            if (old_addr[bar] != pdev->io_regions[bar].addr && size > 0 && size < zova_real_host_page_size()) {
                vfio_sub_page_bar_update_mapping(pdev, bar);
            }
        }
    } else {
        pci_default_write_config(pdev, addr, val, len);
    }
}

}  // namespace zova
