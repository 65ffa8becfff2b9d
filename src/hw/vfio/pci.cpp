// The vfio-pci device: types, properties, realize and removal, the error and request notifiers, and the
// configuration state that migration carries.

#include "hw/vfio/pci.h"

#include "hw/vfio/display.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "base/util/hook.h"
#include "base/util/host_memory.h"
#include "base/vmstate/description.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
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
// The three values are printed with %lx, so the caller casts the 64-bit region fields to unsigned
// long.
ZOVA_TRACE_EVENT(vfio_populate_device_config, "Device %s config:\n  size: 0x%lx, offset: 0x%lx, flags: 0x%lx");
ZOVA_TRACE_EVENT(vfio_populate_device_get_irq_info_failure, "VFIO_DEVICE_GET_IRQ_INFO failure: %s");
ZOVA_TRACE_EVENT(vfio_pci_emulated_vendor_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_device_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_sub_vendor_id, "%s 0x%04x");
ZOVA_TRACE_EVENT(vfio_pci_emulated_sub_device_id, "%s 0x%04x");

namespace {

// Bit 7 of the header type byte; the low seven bits hold the header layout, so a plain function
// reads 0x00 and a multifunction one 0x80.
constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION_BIT = 0x80;

Object* vfio_pci_get_object(VFIODevice* vbasedev) { return vbasedev->dev; }

// The cast holds because vfio_realize_device stores a VFIOPCIDevice in `dev`. Until that has run
// the pointer is not set up, so no callback in vfio_pci_ops may be reached earlier.
VFIOPCIDevice* vdev_of(VFIODevice* vbasedev) { return static_cast<VFIOPCIDevice*>(vbasedev->dev); }

bool vfio_msix_present(VFIOPCIDevice* s, int) { return msix_present(s); }

// The MSI-X part is carried only if the device has MSI-X, so both ends of a migration must agree
// on its presence or the stream no longer lines up.
constexpr VMStateField vfio_pci_fields[] = {
    VMSTATE_PARENT_NAMED(VFIOPCIDevice, PCIDevice, vmstate_pci_device, "pdev"),
    VMSTATE_WHOLE(VFIOPCIDevice, "pdev", vmstate_info_msix).when(hook<vfio_msix_present>),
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

// Restores the saved state, then replays the effects that guest writes would have had. Any load
// error is returned at once, before mappings or interrupts are touched.
int vfio_pci_load_config(VFIODevice* vbasedev, ZOVAFile* f) {
    VFIOPCIDevice* vdev = vdev_of(vbasedev);
    uint64_t old_addr[PCI_ROM_SLOT];
    // The addresses are kept from before the load, because the loop further down can tell which
    // BARs moved only by comparing old with new.
    for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
        old_addr[bar] = vdev->io_regions[bar].addr;
    }
    // The literal 1 is the version being loaded; it has to stay within minimum_version_id and
    // version_id of the description when those change.
    int ret = vmstate_load_state(f, &vmstate_vfio_pci_config, vdev, 1);
    if (ret) {
        return ret;
    }
    // Loading does not go through the config write handler, so the command word is written back to
    // itself here to let that handler act on it.
    vfio_pci_write_config(vdev, PCI_COMMAND, pci_get_word(&vdev->config[PCI_COMMAND]), 2);
    // Only a BAR that moved, exists and is smaller than a host page needs its mapping redone. With
    // 4096-byte pages, a moved BAR of 256 bytes is updated, while one of 16384 bytes or of size 0
    // is skipped.
    for (int bar = 0; bar < PCI_ROM_SLOT; bar++) {
        const size_t size = vdev->bars[bar].region.size;
        if (old_addr[bar] != vdev->io_regions[bar].addr && size > 0 && size < zova_real_host_page_size()) {
            vfio_sub_page_bar_update_mapping(vdev, bar);
        }
    }
    // PCI does not allow MSI and MSI-X to be enabled together, so at most one is brought up again,
    // from the enable bits just restored.
    if (msi_enabled(vdev)) {
        vfio_msi_enable(vdev);
    } else if (msix_enabled(vdev)) {
        vfio_msix_enable(vdev);
    }
    return 0;
}

// vfio_realize_device stores the address of this table in the device, which is how generic VFIO
// code gets back to the PCI functions; the table must therefore live as long as any device.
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
    // A wakeup with nothing pending must not stop the guest, so the handler goes on only if the
    // drain found an event.
    if (!event_notifier_drain(&vdev->err_notifier)) {
        return;
    }
    error_report_msg("%s(%s) Unrecoverable error detected. Please collect any data possible and then kill the guest",
                     "vfio_err_notifier_handler", vdev->vbasedev.name.c_str());
    // This stops the virtual CPUs but leaves the process alive, so that data can still be
    // collected as the message asks.
    vm_stop_to_state(RUN_STATE_INTERNAL_ERROR);
}

// Does nothing unless vfio_populate_device found the error interrupt. Each failure clears
// error_recovery_enabled again, so the flag left set means a fully working notifier and
// vfio_unregister_err_notifier can rely on it. Failure is reported but does not fail realize.
void vfio_register_err_notifier(VFIOPCIDevice* vdev) {
    if (!vdev->error_recovery_enabled) {
        return;
    }
    if (event_notifier_init(&vdev->err_notifier, false)) {
        error_report_msg("vfio: Unable to init event notifier for error detection");
        vdev->error_recovery_enabled = false;
        return;
    }
    // The handler goes in before the kernel learns of the descriptor, so a signal has a reader
    // from the first moment it can arrive.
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
    // A descriptor of -1 detaches the notifier from the interrupt. This comes before the close, so
    // that the kernel is not left signalling a descriptor that is going away; a failure is only
    // reported, as removal has to continue.
    if (vfio_set_irq_signaling(&vdev->vbasedev, VFIO_PCI_ERR_IRQ_INDEX, 0, VFIO_IRQ_SET_ACTION_TRIGGER, -1, &err)) {
        error_report_prefixed(err, "vfio %s: ", vdev->vbasedev.name.c_str());
    }
    main_loop_set_event_notifier_handler(&vdev->err_notifier, nullptr);
    event_notifier_close(&vdev->err_notifier);
    // Clearing the flag makes a second call return early instead of closing the notifier twice.
    vdev->error_recovery_enabled = false;
}

// Turns the host's request to get the device back into an ordinary unplug. If the unplug is
// refused, for instance because the device type is not hotpluggable, the guest keeps running and
// only a warning is printed.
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
    // A kernel that does not know this interrupt index, or reports no such interrupt, just leaves
    // the feature off without a message, even though x-req is on by default.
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
    // Set as the last step, so vfio_unregister_req_notifier acts only on a registration that went
    // all the way through. The features bit cannot serve for this, as it records the wish and not
    // the outcome.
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

/// Fills in the regions, the configuration region's place and error recovery from what the kernel says.
bool vfio_populate_device(VFIOPCIDevice* vdev, Error** errp) {
    // On success this returns true, whereas the int helpers it calls report failure by a nonzero
    // value; the two conventions are mixed throughout realize. It runs with the device already
    // open, so a failure needs no clean-up here.
    VFIODevice* vbasedev = &vdev->vbasedev;
    if (!(vbasedev->flags & VFIO_DEVICE_FLAGS_PCI)) {
        error_set_msg(errp, "this isn't a PCI device");
        return false;
    }
    // The kernel reports a count while the constant is an index, hence the + 1: the config region
    // has index 7, so at least 8 regions are needed. The interrupt check below works alike, with
    // MSI-X at index 2 needing 3.
    if (vbasedev->num_regions < VFIO_PCI_CONFIG_REGION_INDEX + 1) {
        error_set_msg(errp, "unexpected number of io regions %u", vbasedev->num_regions);
        return false;
    }
    if (vbasedev->num_irqs < VFIO_PCI_MSIX_IRQ_INDEX + 1) {
        error_set_msg(errp, "unexpected number of irqs %u", vbasedev->num_irqs);
        return false;
    }
    // Covers the six BARs, indices 0 to 5. The ROM region at index 6 is left out and is dealt with
    // by vfio_pci_size_rom during vfio_realize_functions.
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
    // The emulated copy covers the whole standard header; what lies past extended space is nothing a bus shows.
    if (info.info()->size < PCI_CONFIG_SPACE_SIZE) {
        error_set_msg(errp, "unexpected config region size 0x%lx", (unsigned long)info.info()->size);
        return false;
    }
    // The size ends up between 256 and 4096 bytes: a region of 256 stays 256, and one of 8192 is
    // cut to 4096. Later code indexes the standard header without checks, relying on the lower
    // bound.
    vdev->config_size = uint32_t(std::min<uint64_t>(info.info()->size, PCIE_CONFIG_SPACE_SIZE));
    // Exactly 256 bytes means there is no extended config space, so the Express capability that
    // vfio_instance_init assumed is withdrawn.
    if (vdev->config_size == PCI_CONFIG_SPACE_SIZE) {
        vdev->cap_present &= ~ZOVA_PCI_CAP_EXPRESS;
    }
    vdev->config_offset = off_t(info.info()->offset);
    // The helper has already filled in the error when it fails; the hint is added to it so the
    // user can see which property asked for VGA.
    if ((vdev->features & VFIO_FEATURE_ENABLE_VGA) && vfio_populate_vga(vdev, errp)) {
        error_append_hint(errp, "device does not support requested feature x-vga\n");
        return false;
    }
    // Error recovery is optional: neither a failed query nor an unexpected count fails realize.
    // Only a count of exactly 1 sets the flag that vfio_register_err_notifier looks at.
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

// One overridable ID register: the member pointer lets a single loop in vfio_realize_device check,
// install and trace all of them.
struct EmulatedId {
    // Wider than the 16-bit register, so that UINT32_MAX can mean "not given" without colliding
    // with the valid value 0xffff.
    uint32_t VFIOPCIDevice::*field;
    int offset;
    uint32_t limit;  ///< The largest value accepted.
    const char* error;
    void (*trace)(const char* name, unsigned value);
};

// These wrappers give the separate trace events one common signature, so that the table can hold
// them as plain function pointers.
void trace_vendor(const char* n, unsigned v) { trace_vfio_pci_emulated_vendor_id(n, v); }
void trace_device(const char* n, unsigned v) { trace_vfio_pci_emulated_device_id(n, v); }
void trace_sub_vendor(const char* n, unsigned v) { trace_vfio_pci_emulated_sub_vendor_id(n, v); }
void trace_sub_device(const char* n, unsigned v) { trace_vfio_pci_emulated_sub_device_id(n, v); }

// The vendor ID stops at 0xfffe because a vendor ID of 0xffff is what a bus returns for an absent
// function, and the guest would not see the device at all.
constexpr EmulatedId emulated_ids[] = {
    {&VFIOPCIDevice::vendor_id, PCI_VENDOR_ID, 0xfffe, "invalid PCI vendor ID provided", trace_vendor},
    {&VFIOPCIDevice::device_id, PCI_DEVICE_ID, 0xffff, "invalid PCI device ID provided", trace_device},
    {&VFIOPCIDevice::sub_vendor_id, PCI_SUBSYSTEM_VENDOR_ID, 0xffff, "invalid PCI subsystem vendor ID provided",
     trace_sub_vendor},
    {&VFIOPCIDevice::sub_device_id, PCI_SUBSYSTEM_ID, 0xffff, "invalid PCI subsystem device ID provided",
     trace_sub_device},
};

/// Steps of realize from the BARs on: returns false with `errp` set, having undone what they set up.
bool vfio_realize_functions(VFIOPCIDevice* vdev, Error** errp) {
    vfio_pci_end_bad_cap_chain(vdev);
    vfio_pci_size_rom(vdev);
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_prepare(vdev, i);
    }
    // The outcome is read from a local error, since the caller may pass a null `errp`. No teardown
    // follows a failure, because the BARs are not registered until the next loop.
    LocalError err;
    vfio_msix_early_setup(vdev, err.out());
    if (err) {
        err.forward(errp);
        return false;
    }
    for (int i = 0; i < PCI_ROM_SLOT; i++) {
        vfio_bar_register(vdev, i);
    }
    // Returns false so that a failing step can undo the work and leave with one statement. It is
    // enough for failures before the interrupt pin is handled; later ones must use `deregister`.
    const auto teardown = [vdev] {
        vfio_teardown_msi(vdev);
        vfio_bars_exit(vdev);
        return false;
    };
    // Also used by the display checks, which run for a device without an interrupt pin too, so its
    // calls have to cope with INTx never having been set up.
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
    // An OpRegion that was already added is not added again. Otherwise the request is mandatory:
    // on a hotplugged device, or when the kernel offers no such region, realize fails instead of
    // dropping the feature.
    if ((vdev->features & VFIO_FEATURE_ENABLE_IGD_OPREGION) && !vdev->igd_opregion_added) {
        if (vdev->hotplugged) {
            error_set_msg(errp, "cannot support IGD OpRegion feature on hotplugged device");
            return teardown();
        }
        VfioRegionInfoBuffer info;
        // Vendor-specific region types are the vendor flag, bit 31, combined with the PCI vendor
        // ID: for Intel's 0x8086 that gives 0x80008086.
        if (int ret = vfio_get_dev_region(&vdev->vbasedev, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | PCI_VENDOR_ID_INTEL,
                                          VFIO_REGION_SUBTYPE_INTEL_IGD_OPREGION, &info)) {
            error_set_errno_msg(errp, -ret, "does not support requested IGD OpRegion feature");
            return teardown();
        }
        if (vfio_pci_igd_opregion_init(vdev, &info, errp)) {
            return teardown();
        }
    }
    // The whole 12-byte MSI-X capability is emulated: the header and control word, the table
    // offset and the pending-bit offset, 4 bytes each. The guest's vector set-up must not reach
    // the hardware directly, as the host programs the real interrupts.
    if (msix_present(vdev)) {
        std::memset(&vdev->emulated_config_bits[vdev->msix_cap], 0xff, 12);
    }
    // Unlike MSI-X, the MSI capability varies in length with 64-bit addressing and per-vector
    // masking, so its recorded size is used.
    if (msi_present(vdev)) {
        std::memset(&vdev->emulated_config_bits[vdev->msi_cap], 0xff, vdev->msi_cap_size);
    }
    // A pin of 0 means the function has no INTx, and 1 to 4 stand for INTA to INTD. The timer and
    // notifiers are in place before INTx is enabled, and `deregister` frees them if enabling
    // fails.
    if (vfio_pci_read_config(vdev, PCI_INTERRUPT_PIN, 1)) {
        vfio_intx_mmap_timer_setup(vdev);
        pci_device_set_intx_routing_notifier(vdev, vfio_intx_routing_notifier);
        // The accelerator has no irqchip whose changes it could announce; the notifier is kept ready.
        vdev->irqchip_change_notifier.bind<vfio_irqchip_change>(vdev);
        if (vfio_intx_enable(vdev, errp)) {
            return deregister();
        }
    }
    // Both "on" and "auto" lead to a probe. The checks that follow depend on its result in `dpy`,
    // so they have to stay after it.
    if (vdev->display != ON_OFF_AUTO_OFF && vfio_display_probe(vdev, errp)) {
        return deregister();
    }
    if (vdev->enable_ramfb && !vdev->dpy) {
        error_set_msg(errp, "ramfb=on requires display=on");
        return deregister();
    }
    // Zero means the property was not given, and one of the two is enough to demand a display with
    // EDID: xres=1920 alone is refused if `dpy` is null.
    if (vdev->display_xres || vdev->display_yres) {
        if (!vdev->dpy) {
            error_set_msg(errp, "xres and yres properties require display=on");
            return deregister();
        }
        if (!vfio_display_has_edid(vdev)) {
            error_set_msg(errp, "xres and yres properties need edid support");
            return deregister();
        }
    }
    return true;
}

// Clean-up is split by how far this gets. Until vfio_get_device succeeds, each failure must put
// the group itself; afterwards `opened` is set and vfio_instance_finalize gives back both device
// and group.
bool vfio_realize_device(VFIOPCIDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    struct stat st;
    if (vfio_syscalls.stat(vbasedev->sysfsdev.c_str(), &st) < 0) {
        error_set_errno_msg(errp, errno, "no such host device");
        error_prefix(errp, "%s: ", vbasedev->sysfsdev.c_str());
        return false;
    }
    // The name is the last path component: "/sys/bus/pci/devices/0000:01:00.0" gives
    // "0000:01:00.0". A path without a slash is used whole.
    const size_t slash = vbasedev->sysfsdev.find_last_of('/');
    vbasedev->name = slash == std::string::npos ? vbasedev->sysfsdev : vbasedev->sysfsdev.substr(slash + 1);
    vbasedev->ops = &vfio_pci_ops;
    vbasedev->type = VFIODeviceKind::Pci;
    vbasedev->dev = vdev;

    const std::string link = vbasedev->sysfsdev + "/iommu_group";
    std::string target(PATH_MAX, '\0');
    ssize_t len = vfio_syscalls.readlink(link.c_str(), target.data(), target.size());
    // readlink neither terminates its result nor reports truncation, so a length that fills the
    // buffer is treated as too long. The resize below then cuts the string to what was actually
    // written.
    if (len <= 0 || size_t(len) >= target.size()) {
        error_set_errno_msg(errp, len < 0 ? errno : ENAMETOOLONG, "no iommu_group found");
        return false;
    }
    target.resize(size_t(len));
    // A target ending in "/iommu_groups/12" leaves "12", which is parsed as group 12. Without any
    // slash, npos + 1 wraps to 0 and the whole target is taken.
    const std::string base = target.substr(target.find_last_of('/') + 1);
    int groupid;
    if (std::sscanf(base.c_str(), "%d", &groupid) != 1) {
        error_set_msg(errp, "failed to read %s", target.c_str());
        return false;
    }
    trace_vfio_realize(vbasedev->name.c_str(), groupid);
    // From here on a group is held, so every early return before `opened` is set has to be paired
    // with vfio_put_group.
    VFIOGroup* group = vfio_get_group(groupid, pci_device_iommu_address_space(vdev), errp);
    if (!group) {
        return false;
    }
    // Names are compared within the group, so the same function is caught whether it was given by
    // host address or by sysfs path.
    for (VFIODevice* other : group->device_list) {
        if (other->name == vbasedev->name) {
            error_set_msg(errp, "device is already attached");
            vfio_put_group(group);
            return false;
        }
    }
    const std::string subsys = vbasedev->sysfsdev + "/subsystem";
    char resolved[PATH_MAX];
    // A mediated device is recognized by its "subsystem" link resolving to the mdev bus. If the
    // link cannot be resolved, the device counts as not mediated.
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
    // Hands ownership to vfio_instance_finalize; putting the group in a failure path below this
    // line would release it twice.
    vdev->opened = true;
    if (!vfio_populate_device(vdev, errp)) {
        return false;
    }

    // The function's own configuration space, as far as both sides have it.
    const uint32_t size = std::min(pci_config_size(vdev), vdev->config_size);
    // A short read does not set errno, so EFAULT is reported for it; only a negative result
    // carries a meaningful errno.
    ssize_t got = vfio_syscalls.pread(vbasedev->fd, vdev->config.data(), size, vdev->config_offset);
    if (got < ssize_t(size)) {
        error_set_errno_msg(errp, got < 0 ? errno : EFAULT, "failed to read device config space");
        return false;
    }
    // A set bit marks a config bit that is answered from the emulated copy. Everything starts
    // clear, then the ROM address and the six BARs are claimed, since the guest must see its own
    // addresses there. config_size is at least 256, so these offsets always fit.
    vdev->emulated_config_bits.assign(vdev->config_size, 0);
    std::memset(&vdev->emulated_config_bits[PCI_ROM_ADDRESS], 0xff, 4);
    std::memset(&vdev->emulated_config_bits[PCI_BASE_ADDRESS_0], 0xff, 6 * 4);

    // An ID left at UINT32_MAX keeps the device's own value. A device ID of 0x10000 is refused, as
    // is a vendor ID of 0xffff, while 0x1234 is installed as two fully emulated bytes.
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
    // Must follow the loop: filled in earlier, the device's own IDs would be taken for overrides.
    // Afterwards these two fields hold what the guest sees, so comparisons against them need no
    // sentinel check; the subsystem IDs may still be UINT32_MAX.
    if (vdev->vendor_id == UINT32_MAX) {
        vdev->vendor_id = pci_get_word(&vdev->config[PCI_VENDOR_ID]);
    }
    if (vdev->device_id == UINT32_MAX) {
        vdev->device_id = pci_get_word(&vdev->config[PCI_DEVICE_ID]);
    }

    // Whether the guest's slot has several functions depends on the virtual machine and not on the
    // host. A host value of 0x80 therefore becomes 0x00 if multifunction is off, and 0x00 becomes
    // 0x80 if it is on.
    vdev->emulated_config_bits[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    if (vdev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) {
        vdev->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    } else {
        vdev->config[PCI_HEADER_TYPE] &= ~PCI_HEADER_TYPE_MULTI_FUNCTION_BIT;
    }
    // The copy read from the device still holds the host's addresses. They are wiped so that the
    // guest finds its BARs (6 * 4 = 24 bytes) and ROM unassigned.
    std::memset(&vdev->config[PCI_BASE_ADDRESS_0], 0, 24);
    std::memset(&vdev->config[PCI_ROM_ADDRESS], 0, 4);

    if (!vfio_realize_functions(vdev, errp)) {
        return false;
    }
    // Neither stops the device from working without its NVLink2 extras.
    if (vdev->vendor_id == PCI_VENDOR_ID_NVIDIA) {
        // The vendor compared here may be the user's override. -ENODEV passes silently, as it only
        // means the device lacks the feature; other failures are printed without detail, because
        // no error object is passed.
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
        // vfio_realize_functions has already succeeded, so its set-up is undone here in the same
        // order as its `deregister` and `teardown` helpers. A step added there needs its
        // counterpart here and in vfio_exitfn.
        error_report_msg("%s: Migration disabled", vbasedev->name.c_str());
        vfio_disable_interrupts(vdev);
        vfio_intx_mmap_timer_free(vdev);
        pci_device_set_intx_routing_notifier(vdev, nullptr);
        vfio_teardown_msi(vdev);
        vfio_bars_exit(vdev);
        return false;
    }
    // The notifiers come after the last step that can fail, which is why no error path in realize
    // has to unregister them.
    vfio_register_err_notifier(vdev);
    vfio_register_req_notifier(vdev);
    vfio_setup_resetfn_quirk(vdev);
    return true;
}

void vfio_realize(VFIOPCIDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    if (vbasedev->sysfsdev.empty()) {
        // A sysfs path takes precedence over a host address; without one, all four address parts
        // must be set. Domain 0, bus 1, slot 0, function 0 gives
        // "/sys/bus/pci/devices/0000:01:00.0".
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
        // The console holds the device: it must go now, or the device would never be finalized.
        vfio_display_release(vdev);
        // The name is still empty when the stat of the path failed, so it is derived from the path
        // again to give every message the same kind of prefix.
        const size_t slash = vbasedev->sysfsdev.find_last_of('/');
        const std::string name = vbasedev->name.empty()
                                     ? vbasedev->sysfsdev.substr(slash == std::string::npos ? 0 : slash + 1)
                                     : vbasedev->name;
        error_prefix(errp, "vfio %s: ", name.c_str());
    }
}

// The notifiers go first, so that no error or unplug request is handled halfway through removal.
// Interrupts are disabled before the MSI state and BARs they use are torn down. The device
// descriptor and group stay open until vfio_instance_finalize.
void vfio_exitfn(VFIOPCIDevice* vdev) {
    vfio_unregister_req_notifier(vdev);
    vfio_unregister_err_notifier(vdev);
    pci_device_set_intx_routing_notifier(vdev, nullptr);
    vfio_disable_interrupts(vdev);
    vfio_intx_mmap_timer_free(vdev);
    vfio_teardown_msi(vdev);
    vfio_bars_exit(vdev);
    vfio_migration_finalize(&vdev->vbasedev);
    vfio_display_release(vdev);
}

void vfio_instance_finalize(VFIOPCIDevice* vdev) {
    // May be a repeat, since vfio_exitfn and a failed vfio_realize release the display too.
    vfio_display_release(vdev);
    vfio_bars_finalize(vdev);
    vdev->emulated_config_bits.clear();
    vdev->rom_image.clear();
    // False when realize never ran or failed before the device was opened; those paths hold no
    // group any more. The group pointer is read out first, so putting it does not depend on the
    // device still naming it after its own release.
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
    // Assumed for now, before the device is known; vfio_populate_device clears it for a device
    // with only 256 bytes of config space.
    vdev->cap_present |= ZOVA_PCI_CAP_EXPRESS;
}

// ---- Properties ----

void get_uint4(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    uint8_t value = *zdev_prop_field_ptr<uint8_t>(obj, prop);
    visit_type(v, name, &value, errp);
}

void set_uint4(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    // Parsed into a local, so a malformed or out-of-range value leaves the property as it was. The
    // mask lets 15 (0x0f) pass and rejects 16 (0x10).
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

// Starts as a copy of the plain 8-bit property and replaces what differs, so anything not assigned
// here behaves as for uint8.
const PropertyInfoFor<uint8_t> zdev_prop_nv_gpudirect_clique = [] {
    PropertyInfoFor<uint8_t> info = zdev_prop_uint8;
    info.name = "uint4";
    info.description = "NVIDIA GPUDirect Clique ID (0 - 15)";
    info.get = get_uint4;
    info.set = set_uint4;
    info.set_default_value = nullptr;  // "none" (0xff) is set by instance init, outside the settable range
    return info;
}();

// The bit numbers given for `features` (0, 1 and 2) must match the VFIO_FEATURE_ENABLE_ masks
// tested during realize. The ID defaults of UINT32_MAX are the "not given" mark that
// vfio_realize_device skips.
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

// The field belongs to the shared device struct, but only the non-hotpluggable type exposes it, so
// on the base type it cannot be switched on as a property.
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

// Sets only what differs from the parent type, which supplies realize, exit and the config
// handlers.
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

}  // namespace zova
