// Resets of an assigned PCI function. The kernel can reset the function alone (a function-level or power
// management reset) or its whole reset domain with a secondary bus reset, which it allows only to a process that
// owns every group of every function the reset touches. The device's own reset tries the cheap methods and a bus
// reset of the function alone; the system reset hook afterwards runs the bus resets that span several assigned
// functions, once per domain.
//
// Everything runs under the big lock.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "hw/vfio/pci.h"

#include "hw/vfio/display.h"

namespace zova {

ZOVA_TRACE_EVENT(vfio_pci_reset, " (%s)");
ZOVA_TRACE_EVENT(vfio_pci_reset_flr, "%s FLR/VFIO_DEVICE_RESET");
ZOVA_TRACE_EVENT(vfio_pci_reset_pm, "%s PCI PM Reset");
ZOVA_TRACE_EVENT(vfio_pci_hot_reset, " (%s) %s");
ZOVA_TRACE_EVENT(vfio_pci_hot_reset_has_dep_devices, "%s: hot reset dependent devices:");
ZOVA_TRACE_EVENT(vfio_pci_hot_reset_dep_devices, "\t%04x:%02x:%02x.%x group %d");
ZOVA_TRACE_EVENT(vfio_pci_hot_reset_result, "%s hot reset: %s");

namespace {

constexpr unsigned PCI_PM_CTRL = 4;
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 0x0003;
constexpr uint16_t PCI_COMMAND_RESET_MASK = 0xfbf8;  // clears I/O, memory, bus master and INTx disable

const char* name_of(VFIOPCIDevice* vdev) { return vdev->vbasedev.name.c_str(); }

bool vfio_pci_host_match(const VfioPciDependentDevice& dev, const std::string& name) {
    return string_printf("%04x:%02x:%02x.%1x", dev.segment, dev.bus, dev.devfn >> 3, dev.devfn & 7) == name;
}

VFIOGroup* vfio_find_open_group(uint32_t groupid) {
    for (VFIOGroup* group : vfio_open_groups()) {
        if (uint32_t(group->groupid) == groupid) {
            return group;
        }
    }
    return nullptr;
}

/// The realized assigned PCI function of `group` that `dev` names, or null.
VFIOPCIDevice* vfio_find_assigned(VFIOGroup* group, const VfioPciDependentDevice& dev) {
    for (VFIODevice* vbasedev : group->device_list) {
        auto* owner = static_cast<Device*>(vbasedev->dev);
        if (!owner || !owner->realized || vbasedev->type != VFIODeviceKind::Pci) {
            continue;
        }
        if (vfio_pci_host_match(dev, vbasedev->name)) {
            return static_cast<VFIOPCIDevice*>(owner);
        }
    }
    return nullptr;
}

/// The reset domain of `vdev` as the kernel reports it; false with the reason reported and `*ret` set.
bool vfio_get_hot_reset_info(VFIOPCIDevice* vdev, std::vector<VfioPciDependentDevice>* devices, int* ret) {
    VfioPciHotResetInfo head;
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_GET_PCI_HOT_RESET_INFO, &head) && errno != ENOSPC) {
        *ret = -errno;
        if (!vdev->has_pm_reset) {
            error_report_msg("vfio: Cannot reset device %s, no available reset mechanism.", name_of(vdev));
        }
        return false;
    }
    // A bus reset reaches no further than one PCI segment: room for more is not offered, and a kernel that has
    // more answers the second question with ENOSPC.
    constexpr uint32_t most_functions = 256 * 256;
    const uint32_t count = std::min(head.count, most_functions);
    std::vector<uint8_t> buf(sizeof(VfioPciHotResetInfo) + size_t(count) * sizeof(VfioPciDependentDevice));
    const VfioPciHotResetInfo ask{.argsz = uint32_t(buf.size())};
    std::memcpy(buf.data(), &ask, sizeof(ask));
    if (vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_GET_PCI_HOT_RESET_INFO, buf.data())) {
        *ret = -errno;
        error_report_msg("vfio: hot reset info failed: %m");
        return false;
    }
    VfioPciHotResetInfo got;
    std::memcpy(&got, buf.data(), sizeof(got));
    // The domain cannot have grown between the two questions without the second one failing.
    devices->resize(std::min(got.count, count));
    std::memcpy(devices->data(), buf.data() + sizeof(got), devices->size() * sizeof(VfioPciDependentDevice));
    return true;
}

/// A secondary bus reset of the domain of `vdev`. Single: the domain must hold no other assigned function, and
/// only this one is reset (its caller did the pre- and post-reset). Multi: every assigned function of the domain
/// is reset, and a domain without another is left to the single reset. Returns 0 or a negative errno.
int vfio_pci_hot_reset(VFIOPCIDevice* vdev, bool single) {
    trace_vfio_pci_hot_reset(name_of(vdev), single ? "one" : "multi");
    if (!single) {
        vfio_pci_pre_reset(vdev);
    }
    vdev->vbasedev.needs_reset = false;
    const auto finish = [vdev, single](int ret) {
        if (!single) {
            vfio_pci_post_reset(vdev);
        }
        return ret;
    };

    std::vector<VfioPciDependentDevice> devices;
    int ret = 0;
    if (!vfio_get_hot_reset_info(vdev, &devices, &ret)) {
        return finish(ret);
    }
    trace_vfio_pci_hot_reset_has_dep_devices(name_of(vdev));

    bool multi = false;
    bool owned = true;
    for (const VfioPciDependentDevice& dev : devices) {
        trace_vfio_pci_hot_reset_dep_devices(dev.segment, dev.bus, dev.devfn >> 3, dev.devfn & 7, int(dev.group_id));
        if (vfio_pci_host_match(dev, vdev->vbasedev.name)) {
            continue;
        }
        VFIOGroup* group = vfio_find_open_group(dev.group_id);
        if (!group) {
            if (!vdev->has_pm_reset) {
                error_report_msg("vfio: Cannot reset device %s, depends on group %d which is not owned.", name_of(vdev),
                                 int(dev.group_id));
            }
            ret = -EPERM;
            owned = false;
            break;
        }
        if (VFIOPCIDevice* other = vfio_find_assigned(group, dev)) {
            if (single) {
                // The reset would hit another assigned function; that is for the system reset to do.
                return finish(-EINVAL);
            }
            vfio_pci_pre_reset(other);
            other->vbasedev.needs_reset = false;
            multi = true;
        }
    }
    if (owned) {
        if (!single && !multi) {
            return finish(-EINVAL);
        }
        // One descriptor for each open group that the domain touches, in the order the groups are held.
        std::vector<int32_t> fds;
        for (VFIOGroup* group : vfio_open_groups()) {
            for (const VfioPciDependentDevice& dev : devices) {
                if (uint32_t(group->groupid) == dev.group_id) {
                    fds.push_back(group->fd);
                    break;
                }
            }
        }
        std::vector<uint8_t> buf(sizeof(VfioPciHotReset) + 4 * fds.size());
        const VfioPciHotReset head{.argsz = uint32_t(buf.size()), .flags = 0, .count = uint32_t(fds.size())};
        std::memcpy(buf.data(), &head, sizeof(head));
        std::memcpy(buf.data() + sizeof(head), fds.data(), 4 * fds.size());
        ret = vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_PCI_HOT_RESET, buf.data()) ? -errno : 0;
        trace_vfio_pci_hot_reset_result(name_of(vdev), ret ? std::strerror(-ret) : "Success");
    }

    // The other functions of the domain come back as this one does.
    for (const VfioPciDependentDevice& dev : devices) {
        if (vfio_pci_host_match(dev, vdev->vbasedev.name)) {
            continue;
        }
        VFIOGroup* group = vfio_find_open_group(dev.group_id);
        if (!group) {
            break;
        }
        if (VFIOPCIDevice* other = vfio_find_assigned(group, dev)) {
            vfio_pci_post_reset(other);
        }
    }
    return finish(ret);
}

bool vfio_device_reset_ioctl(VFIOPCIDevice* vdev) {
    return vfio_syscalls.ioctl(vdev->vbasedev.fd, VFIO_DEVICE_RESET, nullptr) == 0;
}

}  // namespace

void vfio_pci_pre_reset(VFIOPCIDevice* vdev) {
    vfio_disable_interrupts(vdev);
    // A function in a low-power state may not take the reset; bring it to D0 first.
    if (vdev->pm_cap) {
        uint16_t pmcsr = uint16_t(vfio_pci_read_config(vdev, vdev->pm_cap + PCI_PM_CTRL, 2));
        if (pmcsr & PCI_PM_CTRL_STATE_MASK) {
            vfio_pci_write_config(vdev, vdev->pm_cap + PCI_PM_CTRL, pmcsr & ~PCI_PM_CTRL_STATE_MASK, 2);
            pmcsr = uint16_t(vfio_pci_read_config(vdev, vdev->pm_cap + PCI_PM_CTRL, 2));
            if (const int state = pmcsr & PCI_PM_CTRL_STATE_MASK) {
                error_report_msg("vfio: Unable to power on device, stuck in D%d", state);
            }
        }
    }
    // Stop the function's DMA and decoding before it goes.
    const uint16_t cmd = uint16_t(vfio_pci_read_config(vdev, PCI_COMMAND, 2));
    vfio_pci_write_config(vdev, PCI_COMMAND, cmd & PCI_COMMAND_RESET_MASK, 2);
}

void vfio_pci_post_reset(VFIOPCIDevice* vdev) {
    Error* err = nullptr;
    if (vfio_intx_enable(vdev, &err)) {
        error_report_prefixed(err, "vfio %s: ", name_of(vdev));
    }
    for (int nr = 0; nr < PCI_ROM_SLOT; nr++) {
        const uint8_t zero[4] = {};
        const off_t offset = vdev->config_offset + PCI_BASE_ADDRESS_0 + 4 * nr;
        if (vfio_syscalls.pwrite(vdev->vbasedev.fd, zero, sizeof(zero), offset) != ssize_t(sizeof(zero))) {
            error_report_msg("%s(%s) reset bar %d failed: %m", "vfio_pci_post_reset", name_of(vdev), nr);
        }
    }
    vfio_quirk_reset(vdev);
}

void vfio_pci_reset(Device* dev) {
    auto* vdev = static_cast<VFIOPCIDevice*>(dev);
    trace_vfio_pci_reset(name_of(vdev));
    vfio_pci_pre_reset(vdev);
    if (vdev->display != ON_OFF_AUTO_OFF) {
        vfio_display_reset_state(vdev);
    }
    const bool done = [vdev] {
        if (vdev->resetfn && !vdev->resetfn(vdev)) {
            return true;
        }
        if (vdev->vbasedev.reset_works && (vdev->has_flr || !vdev->has_pm_reset)) {
            if (vfio_device_reset_ioctl(vdev)) {
                trace_vfio_pci_reset_flr(name_of(vdev));
                return true;
            }
        }
        // A bus reset of this function alone, where nothing else assigned shares its domain.
        if (!vfio_pci_hot_reset(vdev, true)) {
            return true;
        }
        return false;
    }();
    if (!done && vdev->vbasedev.reset_works && vdev->has_pm_reset && vfio_device_reset_ioctl(vdev)) {
        trace_vfio_pci_reset_pm(name_of(vdev));
    }
    vfio_pci_post_reset(vdev);
}

void vfio_pci_compute_needs_reset(VFIODevice* vbasedev) {
    auto* vdev = static_cast<VFIOPCIDevice*>(vbasedev->dev);
    // A PM reset is weaker than a bus reset: without FLR, the system reset gives the function a bus reset.
    if (!vbasedev->reset_works || (!vdev->has_flr && vdev->has_pm_reset)) {
        vbasedev->needs_reset = true;
    }
}

int vfio_pci_hot_reset_multi(VFIODevice* vbasedev) {
    return vfio_pci_hot_reset(static_cast<VFIOPCIDevice*>(vbasedev->dev), false);
}

}  // namespace zova
