// vfio-platform and its two network-controller subtypes: the host device's regions as MMIO regions and its
// interrupts as outputs, injected from the host's eventfds with the end of each interrupt taken from the
// guest's next register access.

#include "hw/vfio/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/description.h"
#include "machine/device/irq.h"
#include "machine/device/platform_bus.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"

namespace zova {

// Realize finds and opens the host device through its IOMMU group, builds the region and interrupt
// records, and offers both to the platform bus. Once the bus connects an output, the host's
// eventfd for that interrupt gets a main-loop handler. A signal then makes its record Active,
// switches the direct mappings off and raises the line; if another interrupt is under way, the
// record is queued as Pending instead. The guest's next trapped access runs the end-of-interrupt
// hook, which lowers the line and injects the head of the queue, and a timer restores the
// mappings. Handler, hook and timer share the records, queue and mappings under `intp_mutex`.
ZOVA_TRACE_EVENT(vfio_platform_base_device_init, "dev=%s group=#%d");
ZOVA_TRACE_EVENT(vfio_platform_realize, "vfio device %s, compat = %s");
ZOVA_TRACE_EVENT(vfio_platform_populate_interrupts, "Populate IRQ #%d (flags=0x%x, count=%d)");
ZOVA_TRACE_EVENT(vfio_intp_interrupt_set_pending, "irq %d is set PENDING");
ZOVA_TRACE_EVENT(vfio_platform_intp_interrupt, "Inject IRQ #%d (fd = %d)");
ZOVA_TRACE_EVENT(vfio_platform_intp_inject_pending_lockheld, "Inject pending IRQ #%d (fd = %d)");
ZOVA_TRACE_EVENT(vfio_platform_eoi, "EOI IRQ #%d (fd=%d)");
ZOVA_TRACE_EVENT(vfio_platform_intp_mmap_enable, "IRQ #%d still active, stay in slow path");

namespace {

const char* name_of(const VFIOPlatformDevice* vdev) { return vdev->vbasedev.name.c_str(); }

// Relies on realize having stored the device in `dev` before the ops table could be called.
VFIOPlatformDevice* vdev_of(VFIODevice* vbasedev) { return static_cast<VFIOPlatformDevice*>(vbasedev->dev); }

// Switches the mappings of all regions together, since the access that ends an interrupt may fall
// in any of them. Both callers hold `intp_mutex`.
void vfio_platform_mmaps_set_enabled(VFIOPlatformDevice* vdev, bool enabled) {
    for (auto& region : vdev->regions) {
        vfio_region_mmaps_set_enabled(region.get(), enabled);
    }
}

// ---- Interrupts ----

/// The mmap timer: the direct mappings return once no interrupt is active.
void vfio_platform_intp_mmap_enable(VFIOPlatformDevice* vdev) {
    // The same lock as the interrupt handler's, so the mappings cannot come back between an
    // interrupt turning Active and its line being raised.
    LockGuard guard(vdev->intp_mutex);
    for (auto& intp : vdev->intp_list) {
        if (intp->state == VFIOIRQState::Active) {
            trace_vfio_platform_intp_mmap_enable(intp->pin);
            // Still waiting for the guest to end it: look again later.
            timer_arm(&vdev->mmap_timer, zova_clock_now_ms(ZovaClockType::Virtual) + vdev->mmap_timeout);
            // Leaves the mappings off. With a timeout of 1100, an interrupt taken at 5000 ms is
            // looked at at 6100 and, if still Active, again at 7200.
            return;
        }
    }
    // Pending records need no check of their own: one is queued only while another is under way,
    // and the end of the Active one makes the next Active under the same lock.
    vfio_platform_mmaps_set_enabled(vdev, true);
}

// Called with `intp_mutex` held, from the end of the previous interrupt. It neither drains the
// notifier, which was done on queueing, nor touches the mappings, which are still off because the
// timer does not restore them while a record is Active.
void vfio_intp_inject_pending_lockheld(VFIOINTp* intp) {
    trace_vfio_platform_intp_inject_pending_lockheld(intp->pin, event_notifier_fd(&intp->interrupt));
    intp->state = VFIOIRQState::Active;
    zova_set_irq(intp->output_irq, 1);
}

// Main-loop handler of one interrupt's eventfd. Inactive becomes Active, or Pending when another
// is under way; Pending stays as it is; an Active one that fires again passes both checks below
// and has its line raised once more.
void vfio_platform_intp_interrupt(VFIOINTp* intp) {
    VFIOPlatformDevice* vdev = intp->vdev;
    LockGuard guard(vdev->intp_mutex);
    if (intp->state == VFIOIRQState::Pending) {
        // The notifier must be drained even though nothing is injected, or it would stay readable
        // and the main loop would call this handler again and again.
        event_notifier_drain(&intp->interrupt);  // queued already: it is injected once
        return;
    }
    if (intp->state == VFIOIRQState::Inactive) {
        for (auto& other : vdev->intp_list) {
            // Pending counts as well as Active, so a newcomer goes behind those already waiting.
            // With 3 Active, signals of 5 and then 1 leave the queue as 5, 1.
            if (other->state == VFIOIRQState::Active || other->state == VFIOIRQState::Pending) {
                // One interrupt at a time: this one waits for the end of the others.
                intp->state = VFIOIRQState::Pending;
                trace_vfio_intp_interrupt_set_pending(intp->pin);
                // The queue holds plain pointers into `intp_list`, so it has to be emptied no
                // later than the records are freed.
                vdev->pending_intp_queue.push_back(intp);
                event_notifier_drain(&intp->interrupt);
                return;
            }
        }
    }
    const int fd = event_notifier_fd(&intp->interrupt);
    trace_vfio_platform_intp_interrupt(intp->pin, fd);
    if (!event_notifier_drain(&intp->interrupt)) {
        error_report_msg("Error when clearing fd=%d (ret = %d)", fd, 0);
    }
    intp->state = VFIOIRQState::Active;
    // The guest's next access to the device goes through the slow path, where its end is seen.
    vfio_platform_mmaps_set_enabled(vdev, false);
    // Raised only after the mappings are off. Otherwise the guest's handler could reach the
    // registers directly, no end would be seen and the line would stay high.
    zova_set_irq(intp->output_irq, 1);
    // With a timeout of 0 the timer is never armed, so after the first interrupt the mappings stay
    // off and every later access takes the slow path.
    if (vdev->mmap_timeout) {
        timer_arm(&vdev->mmap_timer, zova_clock_now_ms(ZovaClockType::Virtual) + vdev->mmap_timeout);
    }
}

/// After every slow-path access: the guest has dealt with the active interrupt.
void vfio_platform_eoi(VFIODevice* vbasedev) {
    VFIOPlatformDevice* vdev = vdev_of(vbasedev);
    LockGuard guard(vdev->intp_mutex);
    for (auto& intp : vdev->intp_list) {
        if (intp->state == VFIOIRQState::Active) {
            trace_vfio_platform_eoi(intp->pin, event_notifier_fd(&intp->interrupt));
            // The state and the line are put back before the host interrupt is unmasked below, so
            // a signal that follows at once finds the record Inactive and is treated as a new
            // interrupt.
            intp->state = VFIOIRQState::Inactive;
            zova_set_irq(intp->output_irq, 0);
            // The kernel masks such a level-triggered interrupt when it fires, and it stays silent
            // until unmasked here. If the guest's access did not quiet the device, the host fires
            // again and the guest gets a fresh injection, which is why the first access of any
            // kind can count as the end.
            if (intp->flags & VFIO_IRQ_INFO_AUTOMASKED) {
                vfio_irq_unmask_one(vbasedev, intp->pin);
            }
            break;  // only one is active at a time
        }
    }
    // One waiting interrupt is injected for each end, oldest first, so at most one leaves the
    // queue per guest access.
    if (!vdev->pending_intp_queue.empty()) {
        VFIOINTp* next = vdev->pending_intp_queue.front();
        vdev->pending_intp_queue.pop_front();
        vfio_intp_inject_pending_lockheld(next);
    }
}

// Unconditional, unlike for PCI functions, where it depends on the reset methods the function has.
void vfio_platform_compute_needs_reset(VFIODevice* vbasedev) { vbasedev->needs_reset = true; }

// Fails on every call: there is no bus reset spanning several devices to run here.
int vfio_platform_hot_reset_multi(VFIODevice*) { return -1; }

const VFIODeviceOps vfio_platform_ops{
    .compute_needs_reset = vfio_platform_compute_needs_reset,
    .hot_reset_multi = vfio_platform_hot_reset_multi,
    .eoi = vfio_platform_eoi,
};

/// The platform bus has connected output `irq`: the host's eventfd of that interrupt starts to drive it.
void vfio_start_eventfd_injection(VFIOPlatformDevice* vdev, IRQ* irq) {
    // The record is found by the value the connection stored in its `output_irq`, so this works
    // only after the output has been connected. An `irq` that matches no record is a caller's
    // error and trips the assertion.
    VFIOINTp* intp = nullptr;
    for (auto& candidate : vdev->intp_list) {
        if (candidate->output_irq == irq) {
            intp = candidate.get();
            break;
        }
    }
    assert(intp);
    // Installed before the kernel is told to signal the eventfd, so the first interrupt already
    // has a handler.
    main_loop_set_event_notifier_handler(&intp->interrupt, {vfio_platform_intp_interrupt, intp});
    Error* err = nullptr;
    if (vfio_set_irq_signaling(&vdev->vbasedev, intp->pin, 0, VFIO_IRQ_SET_ACTION_TRIGGER,
                               event_notifier_fd(&intp->interrupt), &err)) {
        error_report_prefixed(err, "vfio %s: ", name_of(vdev));
        main_loop_set_event_notifier_handler(&intp->interrupt, nullptr);
        // A device whose interrupts cannot be delivered ends the process; the hook has no way to
        // return an error to the bus.
        exit(1);
    }
}

// ---- Set-up ----

/// Null with `errp` set when a notifier cannot be had.
VFIOINTp* vfio_init_intp(VFIOPlatformDevice* vdev, const VfioIrqInfo& info, Error** errp) {
    // Listed at once: the output made below points into it for as long as the device lives.
    vdev->intp_list.push_front(std::make_unique<VFIOINTp>());
    // New records go to the front, so the list runs opposite to the interrupt indexes: three
    // interrupts are listed as 2, 1, 0. Look a record up by `pin`, not by its place.
    VFIOINTp* intp = vdev->intp_list.front().get();
    intp->vdev = vdev;
    intp->pin = uint8_t(info.index);
    intp->flags = info.flags;
    intp->state = VFIOIRQState::Inactive;
    intp->kvm_accel = false;
    // Outputs are numbered in the order of these calls, and the caller goes through the indexes
    // upwards, so output and interrupt numbers agree.
    sysbus_init_irq(vdev, &intp->output_irq);
    if (int ret = event_notifier_init(&intp->interrupt, false)) {
        error_set_errno_msg(errp, -ret, "failed to initialize trigger eventfd notifier");
        // The record stays listed on failure; the caller releases it along with the earlier ones.
        return nullptr;
    }
    if (intp->flags & VFIO_IRQ_INFO_AUTOMASKED) {
        intp->unmask = std::make_unique<EventNotifier>();
        if (int ret = event_notifier_init(intp->unmask.get(), false)) {
            error_set_errno_msg(errp, -ret, "failed to initialize resample eventfd notifier");
            return nullptr;
        }
    }
    return intp;
}

/// Stops the timer and the host's interrupts. The records themselves go with the device: its outputs point
/// into them until its properties are released.
void vfio_platform_free_intps(VFIOPlatformDevice* vdev) {
    // The flag keeps the timer from being cancelled when it was never set up, and from being
    // released twice. The timer goes first because its callback walks the records and the regions.
    if (vdev->mmap_timer_ready) {
        timer_cancel(&vdev->mmap_timer);
        timer_deinit(&vdev->mmap_timer);
        vdev->mmap_timer_ready = false;
    }
    for (auto& intp : vdev->intp_list) {
        // The handler is removed before its descriptor is closed, so the main loop never polls a
        // closed one.
        main_loop_set_event_notifier_handler(&intp->interrupt, nullptr);
        event_notifier_close(&intp->interrupt);
        intp->unmask.reset();
        intp->state = VFIOIRQState::Inactive;
    }
    // Nothing may be injected from the queue any more once the notifiers are closed.
    vdev->pending_intp_queue.clear();
}

// Each region is shut down, taken out of its container and only then finalized, so the guest's
// address space never refers to a finalized region. It also serves a partly filled list after a
// failed set-up.
void vfio_platform_free_regions(VFIOPlatformDevice* vdev) {
    for (auto& region : vdev->regions) {
        vfio_region_exit(region.get());
        if (region->mem && region->mem->container) {
            memory_region_del_subregion(region->mem->container, region->mem);  // where the platform bus put it
        }
        vfio_region_finalize(region.get());
    }
    vdev->regions.clear();
}

int vfio_populate_device(VFIOPlatformDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    // Checked before anything is made, so this return has nothing to undo.
    if (!(vbasedev->flags & VFIO_DEVICE_FLAGS_PLATFORM)) {
        error_set_msg(errp, "this isn't a platform device");
        return -EINVAL;
    }
    for (unsigned i = 0; i < vbasedev->num_regions; i++) {
        // Added before its set-up, so on failure the clean-up below covers this region as well as
        // the earlier ones.
        vdev->regions.push_back(std::make_unique<VFIORegion>());
        const std::string name = string_printf("VFIO %s region %d\n", vbasedev->name.c_str(), int(i));
        if (int ret = vfio_region_setup(vdev, vbasedev, vdev->regions.back().get(), int(i), name.c_str())) {
            error_set_errno_msg(errp, -ret, "failed to get region %d info", int(i));
            vfio_platform_free_regions(vdev);
            return ret;
        }
    }
    // Set up after the regions, which its callback switches, and before the interrupts, whose
    // clean-up releases it. It is not armed until an interrupt arrives.
    timer_setup(&vdev->mmap_timer, ZovaClockType::Virtual, SCALE_MS, {vfio_platform_intp_mmap_enable, vdev});
    vdev->mmap_timer_ready = true;
    vdev->pending_intp_queue.clear();
    for (unsigned i = 0; i < vbasedev->num_irqs; i++) {
        VfioIrqInfo irq{.index = i};
        if (vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_GET_IRQ_INFO, &irq) < 0) {
            // Saved first, because the calls that follow may change `errno`.
            const int ret = -errno;
            error_set_errno_msg(errp, -ret, "failed to get device irq info");
            vfio_platform_free_intps(vdev);
            vfio_platform_free_regions(vdev);
            return ret;
        }
        trace_vfio_platform_populate_interrupts(int(irq.index), irq.flags, int(irq.count));
        if (!vfio_init_intp(vdev, irq, errp)) {
            vfio_platform_free_intps(vdev);
            vfio_platform_free_regions(vdev);
            return -EINVAL;
        }
    }
    return 0;
}

/// Finds the host device and its group and opens both: 0 or a negative errno with `errp` set.
int vfio_base_device_init(VFIOPlatformDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    // A sysfs path wins over a host name, which is then overwritten with the path's last
    // component: "/sys/bus/platform/devices/fff51000.ethernet" gives "fff51000.ethernet".
    if (!vbasedev->sysfsdev.empty()) {
        const size_t slash = vbasedev->sysfsdev.find_last_of('/');
        vbasedev->name = slash == std::string::npos ? vbasedev->sysfsdev : vbasedev->sysfsdev.substr(slash + 1);
    } else {
        // The name becomes one component of a sysfs path below, so an empty one or one with a
        // slash is refused.
        if (vbasedev->name.empty() || vbasedev->name.find('/') != std::string::npos) {
            error_set_msg(errp, "wrong host device name");
            return -EINVAL;
        }
        vbasedev->sysfsdev = "/sys/bus/platform/devices/" + vbasedev->name;
    }
    struct stat st;
    if (vfio_syscalls.stat(vbasedev->sysfsdev.c_str(), &st) < 0) {
        const int ret = -errno;
        error_set_errno_msg(errp, -ret, "failed to get the sysfs host device file status");
        return ret;
    }
    const std::string link = vbasedev->sysfsdev + "/iommu_group";
    std::string target(4096, '\0');
    const ssize_t len = vfio_syscalls.readlink(link.c_str(), target.data(), target.size());
    // readlink adds no NUL and cuts a long target silently, so a result that fills the whole
    // buffer is taken as too long.
    if (len < 0 || size_t(len) >= target.size()) {
        const int e = len < 0 ? errno : ENAMETOOLONG;
        error_set_errno_msg(errp, e, "no iommu_group found");
        return -e;
    }
    target.resize(size_t(len));
    // The group number is the link's last component: "../../../kernel/iommu_groups/26" gives 26.
    // Without a slash, `npos + 1` wraps to 0 and the whole target is used.
    const std::string group_name = target.substr(target.find_last_of('/') + 1);
    int groupid;
    if (std::sscanf(group_name.c_str(), "%d", &groupid) != 1) {
        error_set_errno_msg(errp, EINVAL, "failed to read %s", target.c_str());
        return -EINVAL;
    }
    trace_vfio_platform_base_device_init(vbasedev->name.c_str(), groupid);
    // From here on a reference to the group is held, and every failure below has to put it back.
    VFIOGroup* group = vfio_get_group(groupid, &system_address_space, errp);
    if (!group) {
        return -ENOENT;
    }
    // The group may already hold other devices of this machine; the same host device must not be
    // attached twice.
    for (VFIODevice* other : group->device_list) {
        if (other->name == vbasedev->name) {
            error_set_msg(errp, "device is already attached");
            vfio_put_group(group);
            return -EBUSY;
        }
    }
    if (int ret = vfio_get_device(group, vbasedev->name.c_str(), vbasedev, errp)) {
        vfio_put_group(group);
        return ret;
    }
    if (int ret = vfio_populate_device(vdev, errp)) {
        // The device came open and joined the group: both go back.
        vfio_put_base_device(vbasedev);
        vfio_put_group(group);
        return ret;
    }
    return 0;
}

/// The host node's compatible strings, as the file holds them, each ended by a NUL.
bool vfio_platform_read_compat(VFIOPlatformDevice* vdev, Error** errp) {
    const std::string path = vdev->vbasedev.sysfsdev + "/of_node/compatible";
    const int fd = vfio_syscalls.open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_set_msg(errp, "%s", string_printf("Failed to open file '%s': %s", path.c_str(), strerror(errno)).c_str());
        return false;
    }
    std::string contents;
    char buf[4096];
    for (;;) {
        // Reads at the offset gathered so far until a read returns 0, so neither short reads nor
        // the buffer size limit the file's length.
        const ssize_t got = vfio_syscalls.pread(fd, buf, sizeof(buf), off_t(contents.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error_set_msg(errp, "%s",
                          string_printf("Failed to read from file '%s': %s", path.c_str(), strerror(errno)).c_str());
            vfio_syscalls.close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        contents.append(buf, size_t(got));
    }
    vfio_syscalls.close(fd);
    vdev->compat = contents;
    vdev->num_compat = 0;
    for (char c : contents) {
        // Counts terminators, not pieces: "a\0b\0" gives 2, while an unterminated tail would not
        // be counted.
        vdev->num_compat += c == '\0';
    }
    return true;
}

// Undoes a completed `vfio_base_device_init` in reverse: interrupts, regions, device, group. The
// group pointer is copied out first, so it does not depend on what putting the device leaves in
// `vbasedev`. The interrupt records stay listed.
void vfio_platform_teardown(VFIOPlatformDevice* vdev) {
    vfio_platform_free_intps(vdev);
    vfio_platform_free_regions(vdev);
    if (VFIOGroup* group = vdev->vbasedev.group) {
        vfio_put_base_device(&vdev->vbasedev);
        vfio_put_group(group);
    }
}

void vfio_platform_realize(VFIOPlatformDevice* vdev, Error** errp) {
    VFIODevice* vbasedev = &vdev->vbasedev;
    vbasedev->type = VFIODeviceKind::Platform;
    vbasedev->dev = vdev;
    vbasedev->ops = &vfio_platform_ops;
    trace_vfio_platform_realize(vbasedev->sysfsdev.empty() ? vbasedev->name.c_str() : vbasedev->sysfsdev.c_str(),
                                vdev->compat.c_str());
    // No teardown here: on failure the call has already given back whatever it opened.
    if (vfio_base_device_init(vdev, errp)) {
        if (!vbasedev->name.empty()) {
            error_prefix(errp, "vfio %s: ", vbasedev->name.c_str());
        } else {
            error_prefix(errp, "vfio error: ");
        }
        return;
    }
    // A subtype has filled `compat` before this runs, so the host's file is read only for the
    // generic device.
    if (vdev->compat.empty() && !vfio_platform_read_compat(vdev, errp)) {
        vfio_platform_teardown(vdev);
        return;
    }
    for (auto& region : vdev->regions) {
        if (!region->mem) {
            // An empty region still takes its MMIO index.
            region->mem = new MemoryRegion;
            memory_region_init_container(region->mem, vdev, "vfio-platform-empty-region", 0);
        } else if (vfio_region_mmap(region.get())) {
            warn_report_msg("%s mmap unsupported, performance may be slow", memory_region_get_name(region->mem));
        }
        // MMIO indexes follow the order of these calls, so region n has to be registered n-th,
        // even when empty or without a direct mapping.
        sysbus_init_mmio(vdev, region->mem);
    }
}

/// A device that goes gives back its regions, interrupts, device and group.
void vfio_platform_unrealize(VFIOPlatformDevice* vdev) { vfio_platform_teardown(vdev); }

// The records are freed only here, not at unrealize, because the device's outputs refer to them
// until then.
void vfio_platform_instance_finalize(VFIOPlatformDevice* vdev) { vdev->intp_list.clear(); }

/// What the platform bus's device-tree bindings need of an assigned device.
bool vfio_platform_assigned_device_info(SysBusDevice* sbdev, PlatformBusAssignedDevice* info) {
    // Matches the subtypes too, as their parent is this type; for any other device it returns
    // false and leaves `info` untouched.
    auto* vdev = object_dynamic_cast<VFIOPlatformDevice>(sbdev, TYPE_VFIO_PLATFORM);
    if (!vdev) {
        return false;
    }
    info->name = vdev->vbasedev.name;
    info->compat.clear();
    // Splits at the NULs, up to the number counted. "arm,pl330\0arm,primecell\0" has 24
    // characters: the first string ends at 9, the second runs from 10 to 23, and `at` reaches 24
    // and stops the loop.
    for (size_t at = 0; at < vdev->compat.size() && info->compat.size() < vdev->num_compat;) {
        const size_t end = vdev->compat.find('\0', at);
        info->compat.push_back(vdev->compat.substr(at, end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    // Output n is interrupt index n.
    info->irq_automasked.assign(vdev->intp_list.size(), false);
    for (auto& intp : vdev->intp_list) {
        // Indexed by `pin` because the list is in reverse order.
        info->irq_automasked[intp->pin] = intp->flags & VFIO_IRQ_INFO_AUTOMASKED;
    }
    return true;
}

// Runs before main, so the hook is in place by the time a machine asks about its devices.
[[gnu::constructor]] void vfio_platform_install_hooks() {
    platform_bus_assigned_device_info = vfio_platform_assigned_device_info;
}

// ---- Types ----

const Property vfio_platform_dev_properties[] = {
    PROPERTY(VFIOPlatformDevice, vbasedev.name, "host"),
    PROPERTY(VFIOPlatformDevice, vbasedev.sysfsdev, "sysfsdev"),
    PROPERTY(VFIOPlatformDevice, vbasedev.no_mmap, "x-no-mmap", false),
    PROPERTY(VFIOPlatformDevice, mmap_timeout, "mmap-timeout-ms", 1100u),
    PROPERTY(VFIOPlatformDevice, irqfd_allowed, "x-irqfd", true),
};

// Migration is refused while such a device is present: its state lives in the host's hardware and
// nothing here saves it.
constexpr VMStateDescription vfio_platform_vmstate{.name = "vfio-platform", .unmigratable = true};

void vfio_platform_class_init(SysBusDeviceClass* sbc) {
    sbc->realize = hook<vfio_platform_realize>;
    sbc->unrealize = hook<vfio_platform_unrealize>;
    sbc->vmsd = &vfio_platform_vmstate;
    sbc->desc = "VFIO-based platform device assignment";
    // Makes the bus call back for each output it connects; without it no host interrupt would
    // reach the guest.
    sbc->connect_irq_notifier = hook<vfio_start_eventfd_injection>;
    device_class_set_props(sbc, vfio_platform_dev_properties);
    sbc->user_creatable = true;
    sbc->categories |= DEVICE_CATEGORY_MISC;
}

const TypeRegistration<VFIOPlatformDevice, SysBusDeviceClass> vfio_platform_dev_type{{
    .name = TYPE_VFIO_PLATFORM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_finalize = hook<vfio_platform_instance_finalize>,
    .class_init = hook<vfio_platform_class_init>,
}};

/// A subtype for one known controller: its compatible string is fixed, and the host's is never read.
struct VFIOPlatformSubtypeClass : SysBusDeviceClass {
    // The generic device's realize, saved when the subtype installs its own, which ends by calling
    // it.
    DeviceRealize parent_realize = nullptr;
    // A plain C string; the terminator that the splitting code counts on is added at realize.
    const char* compat = nullptr;
};

void vfio_platform_subtype_realize(Device* dev, Error** errp) {
    auto* vdev = static_cast<VFIOPlatformDevice*>(dev);
    auto* klass = static_cast<VFIOPlatformSubtypeClass*>(DEVICE_GET_CLASS(dev));
    // The NUL becomes part of the string, as in the host's file: "calxeda,hb-xgmac" is stored as
    // 17 characters and counts as one entry. It has to be set before the parent's realize, which
    // would otherwise read the host's file.
    vdev->compat = std::string(klass->compat) + '\0';
    vdev->num_compat = 1;
    klass->parent_realize(dev, errp);
}

constexpr VMStateDescription vfio_calxeda_xgmac_vmstate{.name = "vfio-calxeda-xgmac", .unmigratable = true};
constexpr VMStateDescription vfio_amd_xgbe_vmstate{.name = "vfio-amd-xgbe", .unmigratable = true};

// Shared by both subtypes, which differ only in these strings and the state description. The
// string pointers are kept, not copied, so they must outlive the class; the callers pass literals.
void vfio_subtype_class_init(VFIOPlatformSubtypeClass* klass, const char* compat, const char* desc,
                             const VMStateDescription* vmsd) {
    device_class_set_parent_realize(klass, vfio_platform_subtype_realize, &klass->parent_realize);
    klass->compat = compat;
    klass->desc = desc;
    klass->vmsd = vmsd;
}

void vfio_calxeda_xgmac_class_init(VFIOPlatformSubtypeClass* klass) {
    vfio_subtype_class_init(klass, "calxeda,hb-xgmac", "VFIO Calxeda XGMAC", &vfio_calxeda_xgmac_vmstate);
}

void vfio_amd_xgbe_class_init(VFIOPlatformSubtypeClass* klass) {
    vfio_subtype_class_init(klass, "amd,xgbe-seattle-v1a", "VFIO AMD XGBE", &vfio_amd_xgbe_vmstate);
}

const TypeRegistration<VFIOPlatformDevice, VFIOPlatformSubtypeClass> vfio_calxeda_xgmac_dev_type{{
    .name = TYPE_VFIO_CALXEDA_XGMAC,
    .parent = TYPE_VFIO_PLATFORM,
    .class_init = hook<vfio_calxeda_xgmac_class_init>,
}};

const TypeRegistration<VFIOPlatformDevice, VFIOPlatformSubtypeClass> vfio_amd_xgbe_dev_type{{
    .name = TYPE_VFIO_AMD_XGBE,
    .parent = TYPE_VFIO_PLATFORM,
    .class_init = hook<vfio_amd_xgbe_class_init>,
}};

}  // namespace
}  // namespace zova
