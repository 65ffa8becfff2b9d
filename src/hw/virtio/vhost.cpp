// The vhost device core: initialisation of a group of queues on a back end, their notifiers, start and stop,
// masking, feature filtering, configuration space and the inflight region.

#include "hw/virtio/vhost.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/scope_guard.h"
#include "base/vmstate/stream.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/hooks.h"

namespace zova {

namespace {

ZOVA_TRACE_EVENT(vhost_dev_start, "%p:%s vrings:%d");
ZOVA_TRACE_EVENT(vhost_dev_stop, "%p:%s vrings:%d");

// Picks the table of calls that the device core goes through for the life of `VhostDev`. An
// unknown type ends the process, so callers get no error to handle.
const VhostOps* vhost_ops_for(VhostBackendType type) {
    switch (type) {
    case VHOST_BACKEND_TYPE_KERNEL: return &kernel_ops;
    case VHOST_BACKEND_TYPE_USER: return &user_ops;
    case VHOST_BACKEND_TYPE_VDPA: return vdpa_ops_ptr;
    default: break;
    }
    error_report_msg("Unknown vhost backend type");
    abort();
}

VirtioBus* vhost_bus(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus); }
Device* vhost_transport(VirtIODevice* vdev) { return vhost_bus(vdev)->parent; }
const VirtioBusClass* vhost_bus_class(VirtIODevice* vdev) { return VIRTIO_BUS_GET_CLASS(vhost_bus(vdev)); }

/// A legacy queue of a big-endian device on this little-endian host.
bool vhost_needs_vring_endian(VirtIODevice* vdev) {
    // Both conditions must hold. VIRTIO 1 fixes ring fields as little-endian, so once
    // VIRTIO_F_VERSION_1 is negotiated the device's own byte order no longer matters for the
    // rings.
    return !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) && virtio_is_big_endian(vdev);
}

// Tells the back end the byte order of one ring, with `num` as 1 for big and 0 for little. A back
// end without the call gives -ENOSYS, which makes the start of such a queue fail instead of
// running it with swapped fields.
int vhost_virtqueue_set_vring_endian_legacy(VhostDev* dev, bool is_big_endian, int vhost_vq_index) {
    vhost_vring_state s{.index = uint32_t(vhost_vq_index), .num = is_big_endian ? 1u : 0u};
    if (!dev->vhost_ops->vhost_set_vring_endian) {
        return -ENOSYS;
    }
    const int r = dev->vhost_ops->vhost_set_vring_endian(dev, &s);
    if (r < 0) {
        error_report_msg("vhost_set_vring_endian failed: %s (%d)", strerror(-r), -r);
    }
    return r;
}

void vhost_virtqueue_error_notifier(VhostVirtqueue* vq) {
    VhostDev* dev = vq->dev;
    // The queue's position comes from pointer arithmetic, so `vq` must lie inside the `dev->vqs`
    // array. With `vq_index` 4 and `vq` at `vqs + 1`, the message names queue 5.
    const int index = int(vq - dev->vqs);
    // The drain comes first in the test so that the notifier is cleared even when no device is
    // attached. Left set, it would make the main loop call this handler again and again.
    if (event_notifier_drain(&vq->error_notifier) && dev->vdev) {
        error_report_msg("vhost vring error in virtqueue %d: %s (%d)", dev->vq_index + index, strerror(EINVAL), EINVAL);
    }
}

// Undoes `vhost_virtqueue_init`. The error notifier exists only when the back end has
// `vhost_set_vring_err`, so the same test decides here whether there is one to close.
void vhost_virtqueue_cleanup(VhostDev* dev, VhostVirtqueue* vq) {
    event_notifier_close(&vq->masked_notifier);
    if (dev->vhost_ops->vhost_set_vring_err) {
        // The handler goes before the descriptor is closed; otherwise the main loop would still be
        // watching a closed descriptor.
        main_loop_set_event_notifier_handler(&vq->error_notifier, nullptr);
        event_notifier_close(&vq->error_notifier);
    }
}

// Creates the queue's notifiers and gives them to the back end; `n` is the device-wide queue
// number. On failure it closes whatever it opened, because the caller counts this queue as not
// initialised and will not clean it up.
int vhost_virtqueue_init(VhostDev* dev, VhostVirtqueue* vq, int n) {
    const int vhost_vq_index = dev->vhost_ops->vhost_get_vq_index(dev, n);
    int r = event_notifier_init(&vq->masked_notifier, false);
    if (r < 0) {
        return r;
    }
    // The call descriptor starts out as the masked notifier, so a signal sent before
    // `vhost_virtqueue_mask` installs the guest notifier is held there and does not reach the
    // guest.
    vhost_vring_file file{.index = uint32_t(vhost_vq_index), .fd = event_notifier_write_fd(&vq->masked_notifier)};
    r = dev->vhost_ops->vhost_set_vring_call(dev, &file);
    if (r) {
        error_report_msg("vhost_set_vring_call failed: %s (%d)", strerror(-r), -r);
        event_notifier_close(&vq->masked_notifier);
        return r;
    }
    // Must be set before the error handler is installed below, since the handler finds its device
    // through `vq->dev`.
    vq->dev = dev;
    if (dev->vhost_ops->vhost_set_vring_err) {
        r = event_notifier_init(&vq->error_notifier, false);
        if (r < 0) {
            event_notifier_close(&vq->masked_notifier);
            return r;
        }
        // `file` still carries the ring index from the call descriptor above; only the descriptor
        // changes.
        file.fd = event_notifier_fd(&vq->error_notifier);
        r = dev->vhost_ops->vhost_set_vring_err(dev, &file);
        if (r) {
            error_report_msg("vhost_set_vring_err failed: %s (%d)", strerror(-r), -r);
            event_notifier_close(&vq->error_notifier);
            event_notifier_close(&vq->masked_notifier);
            return r;
        }
        main_loop_set_event_notifier_handler(&vq->error_notifier, {vhost_virtqueue_error_notifier, vq});
    }
    return 0;
}

// Sets how long the back end may busy-poll queue `n`; 0 turns it off. A back end without the call
// gives -EINVAL, so asking for a timeout there makes initialisation fail.
int vhost_virtqueue_set_busyloop_timeout(VhostDev* dev, int n, uint32_t timeout) {
    const int vhost_vq_index = dev->vhost_ops->vhost_get_vq_index(dev, n);
    vhost_vring_state state{.index = uint32_t(vhost_vq_index), .num = timeout};
    if (!dev->vhost_ops->vhost_set_vring_busyloop_timeout) {
        return -EINVAL;
    }
    const int r = dev->vhost_ops->vhost_set_vring_busyloop_timeout(dev, &state);
    if (r) {
        error_report_msg("vhost_set_vring_busyloop_timeout failed: %s (%d)", strerror(-r), -r);
    }
    return r;
}

/// Maps `length` bytes for the back end; null when the whole range is not one piece of RAM.
void* vhost_memory_map(VhostDev* dev, hwaddr addr, hwaddr length, bool is_write) {
    // With an IOMMU the address is one the device sees, not guest RAM. It is passed on unchanged,
    // dressed as a pointer, and the back end translates it. Such a pointer must not be
    // dereferenced in this process.
    if (vhost_dev_has_iommu(dev)) {
        return reinterpret_cast<void*>(uintptr_t(addr));
    }
    std::span<uint8_t> host = system_memory_map(addr, length, is_write);
    if (!host.data()) {
        return nullptr;
    }
    // The mapping can come back shorter than asked, for instance 1024 bytes of 4096 when the range
    // crosses into another region. The back end needs one contiguous piece, so the part is
    // released with 0 bytes accessed and the result is null.
    if (host.size() < length) {
        system_memory_unmap(host.data(), is_write, 0);
        return nullptr;
    }
    return host.data();
}

void vhost_memory_unmap(VhostDev* dev, void* buffer, hwaddr, bool is_write, hwaddr access_len) {
    // Must see the same IOMMU state as the matching map: an untranslated address was never mapped
    // and must not be unmapped. That is why `dev->vdev` has to stay set until the rings are
    // released.
    if (!vhost_dev_has_iommu(dev) && buffer) {
        system_memory_unmap(buffer, is_write, access_len);
    }
}

// Sends the ring addresses of one queue together with its logging flag. It is used at start and
// again on a running queue when logging is switched, so `vq` must already hold the mapped rings.
int vhost_virtqueue_set_addr(VhostDev* dev, VhostVirtqueue* vq, unsigned idx, bool enable_log) {
    vhost_vring_addr addr{};
    if (dev->vhost_ops->vhost_vq_get_addr) {
        const int r = dev->vhost_ops->vhost_vq_get_addr(dev, &addr, vq);
        if (r < 0) {
            error_report_msg("vhost_vq_get_addr failed: %s (%d)", strerror(-r), -r);
            return r;
        }
    } else {
        addr.desc_user_addr = uint64_t(uintptr_t(vq->desc));
        addr.avail_user_addr = uint64_t(uintptr_t(vq->avail));
        addr.used_user_addr = uint64_t(uintptr_t(vq->used));
    }
    addr.index = idx;
    // The used ring is the one ring the back end writes, so its guest address is given for the
    // dirty log; the back end uses it when the log flag is set.
    addr.log_guest_addr = vq->used_phys;
    addr.flags = enable_log ? (1u << VHOST_VRING_F_LOG) : 0;
    const int r = dev->vhost_ops->vhost_set_vring_addr(dev, &addr);
    if (r < 0) {
        error_report_msg("vhost_set_vring_addr failed: %s (%d)", strerror(-r), -r);
    }
    return r;
}

void vhost_reset_busyloop_timeouts(VhostDev* hdev, int upto) {
    // Counts down from the number of queues set: `upto` 2 clears queues 1 and 0, and 0 clears
    // none. Results are dropped, since this runs while an earlier failure is being undone.
    while (--upto >= 0) {
        vhost_virtqueue_set_busyloop_timeout(hdev, hdev->vq_index + upto, 0);
    }
}

}  // namespace

IntrusiveList<VhostDev, &VhostDev::entry>& vhost_devices() {
    // The links live inside each `VhostDev`, so the list owns nothing. A device must be taken off
    // before its memory is reset or freed, as `vhost_dev_cleanup` does.
    static constinit IntrusiveList<VhostDev, &VhostDev::entry> list;
    return list;
}

// The answer depends on `dev->vdev`, so it is false while no device is attached, as during
// `vhost_dev_init`. Code that maps rings or computes features must run after `vdev` has been set.
bool vhost_dev_has_iommu(VhostDev* dev) {
    VirtIODevice* vdev = dev->vdev;
    // An IOMMU only counts when the driver accepted the platform's translation.
    return vdev && virtio_bus_device_iommu_enabled(vdev) && virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
}

// Builds the feature set from what the driver acknowledged plus the state of the moment.
// `acked_features` itself is not changed, so calling again with another `enable_log` is enough to
// switch logging.
int vhost_dev_set_features(VhostDev* dev, bool enable_log) {
    uint64_t features = dev->acked_features;
    if (enable_log) {
        features |= 1ull << VHOST_F_LOG_ALL;
    }
    if (!vhost_dev_has_iommu(dev)) {
        // The platform bit is dropped when no translation is in force, because a back end that saw
        // it would wait for translations that nobody sends.
        features &= ~(1ull << VIRTIO_F_IOMMU_PLATFORM);
    }
    // Comes after the removal above on purpose: a back end that forces the IOMMU gets the bit back
    // even when the device has no IOMMU.
    if (dev->vhost_ops->vhost_force_iommu && dev->vhost_ops->vhost_force_iommu(dev)) {
        features |= 1ull << VIRTIO_F_IOMMU_PLATFORM;
    }
    int r = dev->vhost_ops->vhost_set_features(dev, features);
    if (r < 0) {
        error_report_msg("vhost_set_features failed: %s (%d)", strerror(-r), -r);
        return r;
    }
    if (dev->vhost_ops->vhost_set_backend_cap) {
        r = dev->vhost_ops->vhost_set_backend_cap(dev);
        if (r < 0) {
            error_report_msg("vhost_set_backend_cap failed: %s (%d)", strerror(-r), -r);
            return r;
        }
    }
    return 0;
}

// Switches dirty logging on a device with rings in place: first the feature bit, then the flag of
// each ring that is set up. `dev->log_enabled` is only read here, so until the caller changes it,
// it still holds the old state that a failure returns to.
int vhost_dev_set_log(VhostDev* dev, bool enable_log) {
    int r = vhost_dev_set_features(dev, enable_log);
    if (r < 0) {
        return r;
    }
    int i = 0;
    for (; i < int(dev->nvqs); ++i) {
        const int idx = dev->vhost_ops->vhost_get_vq_index(dev, dev->vq_index + i);
        if (!virtio_queue_get_desc_addr(dev->vdev, idx)) {
            continue;
        }
        r = vhost_virtqueue_set_addr(dev, dev->vqs + i, unsigned(idx), enable_log);
        if (r < 0) {
            break;
        }
    }
    if (r >= 0) {
        return 0;
    }
    // Puts the old flag back, starting with the queue that failed. If queue 2 failed, queues 2, 1
    // and 0 are sent again with `dev->log_enabled`. Errors are ignored here and the first one is
    // returned.
    for (; i >= 0; --i) {
        const int idx = dev->vhost_ops->vhost_get_vq_index(dev, dev->vq_index + i);
        if (!virtio_queue_get_desc_addr(dev->vdev, idx)) {
            continue;
        }
        vhost_virtqueue_set_addr(dev, dev->vqs + i, unsigned(idx), dev->log_enabled);
    }
    vhost_dev_set_features(dev, dev->log_enabled);
    return r;
}

// Opens the back end, reads its features, prepares the queues, decides whether migration must be
// blocked and registers for memory changes. The caller must have filled in `vqs`, `nvqs` and
// `vq_index`. On failure the device has already been cleaned up, and `nvqs` holds the number of
// queues that had been initialised, so it must be set again before another try.
int vhost_dev_init(VhostDev* hdev, void* opaque, VhostBackendType backend_type, uint32_t busyloop_timeout,
                   Error** errp) {
    hdev->vdev = nullptr;
    hdev->migration_blocker = nullptr;
    hdev->vhost_ops = vhost_ops_for(backend_type);
    unsigned initialised = 0;
    int busyloop_set = 0;
    uint64_t features = 0;
    // A failed step cleans up the queues set up so far, and whatever else the device holds.
    ScopeGuard clean_up([&] {
        // `vhost_dev_cleanup` walks `nvqs` queues, so the count is cut to those that have
        // notifiers. With 4 queues and a failure on the third, it becomes 2, and queues 0 and 1
        // are closed.
        hdev->nvqs = initialised;
        vhost_dev_cleanup(hdev);
    });
    int r = hdev->vhost_ops->vhost_backend_init(hdev, opaque, errp);
    if (r < 0) {
        return r;
    }
    r = hdev->vhost_ops->vhost_set_owner(hdev);
    if (r < 0) {
        error_set_errno_msg(errp, -r, "vhost_set_owner failed");
        return r;
    }
    // Read into a local and stored in `hdev->features` only after the queues are ready.
    r = hdev->vhost_ops->vhost_get_features(hdev, &features);
    if (r < 0) {
        error_set_errno_msg(errp, -r, "vhost_get_features failed");
        return r;
    }
    for (; initialised < hdev->nvqs; ++initialised) {
        r = vhost_virtqueue_init(hdev, hdev->vqs + initialised, hdev->vq_index + int(initialised));
        if (r < 0) {
            error_set_errno_msg(errp, -r, "Failed to initialize virtqueue %d", int(initialised));
            return r;
        }
    }
    // Guards run in reverse order of declaration, so the timeouts are cleared before `clean_up`
    // closes the back end they are sent to.
    ScopeGuard reset_busyloop([&] { vhost_reset_busyloop_timeouts(hdev, busyloop_set); });
    if (busyloop_timeout) {
        // `busyloop_set` counts the successes, so a failure on queue 2 makes the guard reset
        // queues 1 and 0. With a timeout of 0 the loop is skipped and the guard has nothing to
        // reset.
        for (; busyloop_set < int(hdev->nvqs); ++busyloop_set) {
            r = vhost_virtqueue_set_busyloop_timeout(hdev, hdev->vq_index + busyloop_set, busyloop_timeout);
            if (r < 0) {
                error_set_errno_msg(errp, -r, "Failed to set busyloop timeout");
                return r;
            }
        }
    }
    hdev->features = features;
    vhost_memory_listeners_setup(hdev);

    // A blocker already in place since the field was cleared at the top is kept, along with its
    // own message.
    if (!hdev->migration_blocker) {
        if (!(hdev->features & (1ull << VHOST_F_LOG_ALL))) {
            // Logging into shared memory needs a usable memfd. A back end that can log but
            // requires sharing therefore blocks migration too when memfd is not available.
            error_set_msg(&hdev->migration_blocker, "Migration disabled: vhost lacks VHOST_F_LOG_ALL feature.");
        } else if (hdev->vhost_ops->vhost_requires_shm_log && hdev->vhost_ops->vhost_requires_shm_log(hdev) &&
                   !zova_memfd_usable()) {
            error_set_msg(&hdev->migration_blocker, "Migration disabled: failed to allocate shared memory");
        }
    }
    if (hdev->migration_blocker) {
        r = run_control_hooks.migration_blocker_add(hdev->migration_blocker, errp);
        if (r < 0) {
            // The blocker was not registered, so it is freed and cleared here. Otherwise the
            // cleanup guard would try to remove it and free it a second time.
            error_destroy(hdev->migration_blocker);
            hdev->migration_blocker = nullptr;
            return r;
        }
    }

    // The memory table must exist and the section lists be empty before the listener is registered
    // below, because registration can report the present memory straight away.
    hdev->mem = std::make_unique<VhostMemory>();
    hdev->mem_sections.clear();
    hdev->tmp_sections.clear();
    hdev->log = nullptr;
    hdev->log_size = 0;
    hdev->log_enabled = false;
    hdev->started = false;
    memory_listener_register(&hdev->memory_listener, &system_address_space);
    // Tells `vhost_dev_cleanup` that there is both a listener and a list entry to remove. From
    // here on, a failure such as the slot check below is fully undone by the guard.
    hdev->listener_registered = true;
    vhost_devices().push_front(hdev);

    if (vhost_used_memslots() > unsigned(hdev->vhost_ops->vhost_backend_memslots_limit(hdev))) {
        error_set_msg(errp, "vhost backend memory slots limit is less than current number of present memory slots");
        r = -EINVAL;
        return r;
    }
    reset_busyloop.dismiss();
    clean_up.dismiss();
    return 0;
}

// Undoes `vhost_dev_init`, whole or partial, and must run after the device has been stopped. A
// device whose `vhost_ops` is null was not initialised and is left alone.
void vhost_dev_cleanup(VhostDev* hdev) {
    if (!hdev->vhost_ops) {
        return;
    }
    for (unsigned i = 0; i < hdev->nvqs; ++i) {
        vhost_virtqueue_cleanup(hdev, hdev->vqs + i);
    }
    if (hdev->listener_registered) {
        // The listener goes before the memory table is freed below, so that no memory change can
        // arrive for a table that no longer exists.
        memory_listener_remove(&hdev->memory_listener);
        vhost_devices().remove(hdev);
        hdev->listener_registered = false;
    }
    if (hdev->migration_blocker) {
        run_control_hooks.migration_blocker_remove(hdev->migration_blocker);
        error_destroy(hdev->migration_blocker);
        hdev->migration_blocker = nullptr;
    }
    hdev->mem.reset();
    hdev->mem_sections.clear();
    hdev->tmp_sections.clear();
    // The back end is closed after the queues and the listener, as these may still need it while
    // they are taken down.
    hdev->vhost_ops->vhost_backend_cleanup(hdev);
    // The log is released in `vhost_dev_stop` or by a failed start; a log still held here means
    // the device was not stopped.
    assert(!hdev->log);
    // Back to zero, except for what the device model gives before every initialisation.
    VhostVirtqueue* vqs = hdev->vqs;
    const unsigned nvqs = hdev->nvqs;
    const int vq_index = hdev->vq_index;
    const int vq_index_end = hdev->vq_index_end;
    const int num_queues = hdev->num_queues;
    const VhostDevConfigOps* config_ops = hdev->config_ops;
    // Destroying and rebuilding in place resets every member, including ones added later, without
    // listing them. The object must be off the device list by now, as its list links are reset
    // too.
    hdev->~VhostDev();
    new (hdev) VhostDev();
    hdev->vqs = vqs;
    hdev->nvqs = nvqs;
    hdev->vq_index = vq_index;
    hdev->vq_index_end = vq_index_end;
    hdev->num_queues = num_queues;
    hdev->config_ops = config_ops;
}

// Takes the queue notifiers over from the device's own handling and binds them for the back end to
// use. It either succeeds for all `nvqs` queues or leaves none bound.
int vhost_dev_enable_notifiers(VhostDev* hdev, VirtIODevice* vdev) {
    VirtioBus* bus = vhost_bus(vdev);
    int r = virtio_device_grab_ioeventfd(vdev);
    if (r < 0) {
        error_report_msg("binding does not support host notifiers");
        return r;
    }
    for (unsigned i = 0; i < hdev->nvqs; ++i) {
        r = virtio_bus_set_host_notifier(bus, hdev->vq_index + int(i), true);
        if (r < 0) {
            error_report_msg("vhost VQ %d notifier binding failed: %d", int(i), -r);
            // `i` is the queue that failed, so the loop undoes only the ones before it: a failure
            // at 2 unbinds 1 and then 0.
            while (i--) {
                const int e = virtio_bus_set_host_notifier(bus, hdev->vq_index + int(i), false);
                if (e < 0) {
                    error_report_msg("vhost VQ %d notifier cleanup error: %d", int(i), -r);
                }
                assert(e >= 0);
                virtio_bus_cleanup_host_notifier(bus, hdev->vq_index + int(i));
            }
            virtio_device_release_ioeventfd(vdev);
            return r;
        }
    }
    return 0;
}

void vhost_dev_disable_notifiers(VhostDev* hdev, VirtIODevice* vdev) {
    VirtioBus* bus = vhost_bus(vdev);
    for (unsigned i = 0; i < hdev->nvqs; ++i) {
        const int r = virtio_bus_set_host_notifier(bus, hdev->vq_index + int(i), false);
        if (r < 0) {
            error_report_msg("vhost VQ %d notifier cleanup failed: %d", int(i), -r);
        }
        // A notifier that cannot be unbound would stay wired to a queue the back end no longer
        // serves, so going on is not an option.
        assert(r >= 0);
        virtio_bus_cleanup_host_notifier(bus, hdev->vq_index + int(i));
    }
    // Given back last, once no queue notifier is bound any more, as the device may then use its
    // own notifiers again.
    virtio_device_release_ioeventfd(vdev);
}

// Removes from `features` the listed bits that the back end lacks. Bits not in the list pass
// through unchanged: with bits 1 and 3 offered, only 3 listed and the back end lacking 3, the
// result keeps bit 1. The list must end with VHOST_INVALID_FEATURE_BIT.
uint64_t vhost_get_features(VhostDev* hdev, const int* feature_bits, uint64_t features) {
    for (const int* bit = feature_bits; *bit != VHOST_INVALID_FEATURE_BIT; ++bit) {
        const uint64_t mask = 1ull << *bit;
        if (!(hdev->features & mask)) {
            features &= ~mask;
        }
    }
    return features;
}

// Only adds bits, so `acked_features` must be set to its starting value by the caller before a new
// negotiation; a bit the driver no longer accepts is not cleared here.
void vhost_ack_features(VhostDev* hdev, const int* feature_bits, uint64_t features) {
    for (const int* bit = feature_bits; *bit != VHOST_INVALID_FEATURE_BIT; ++bit) {
        const uint64_t mask = 1ull << *bit;
        if (features & mask) {
            hdev->acked_features |= mask;
        }
    }
}

// Hands one ring to the back end: size, position, byte order, addresses and then the kick
// descriptor. `idx` is the device-wide queue number, while `vhost_vq_index` is the back end's own
// numbering. Returning 0 does not prove the ring runs; `vq->desc` stays null when the guest has
// not set the queue up.
int vhost_virtqueue_start(VhostDev* dev, VirtIODevice* vdev, VhostVirtqueue* vq, unsigned idx) {
    const int vhost_vq_index = dev->vhost_ops->vhost_get_vq_index(dev, int(idx));
    const uint64_t a = virtio_queue_get_desc_addr(vdev, int(idx));
    if (a == 0) {
        // The queue is not set up.
        return 0;
    }
    vq->num = virtio_queue_get_num(vdev, int(idx));
    vhost_vring_state state{.index = uint32_t(vhost_vq_index), .num = uint32_t(vq->num)};
    int r = dev->vhost_ops->vhost_set_vring_num(dev, &state);
    if (r) {
        error_report_msg("vhost_set_vring_num failed: %s (%d)", strerror(-r), -r);
        return r;
    }
    // `state` is used again, now with the ring position in `num` instead of its size. The back end
    // goes on from the next entry not yet taken, so requests are neither lost nor repeated.
    state.num = virtio_queue_get_last_avail_idx(vdev, int(idx));
    r = dev->vhost_ops->vhost_set_vring_base(dev, &state);
    if (r) {
        error_report_msg("vhost_set_vring_base failed: %s (%d)", strerror(-r), -r);
        return r;
    }
    if (vhost_needs_vring_endian(vdev)) {
        r = vhost_virtqueue_set_vring_endian_legacy(dev, virtio_is_big_endian(vdev), vhost_vq_index);
        if (r) {
            return r;
        }
    }
    vq->desc_size = unsigned(virtio_queue_get_desc_size(vdev, int(idx)));
    vq->desc_phys = a;
    vq->desc = vhost_memory_map(dev, a, vq->desc_size, false);
    if (!vq->desc) {
        return -ENOMEM;
    }
    // Declared before the guards of the other two rings and so runs after them. It clears all
    // three pointers, which the other guards still need for unmapping, and a null `desc` marks the
    // queue as not served.
    ScopeGuard unmap_desc([&] {
        vhost_memory_unmap(dev, vq->desc, vq->desc_size, false, 0);
        vq->desc = vq->avail = vq->used = nullptr;
    });
    vq->avail_size = unsigned(virtio_queue_get_avail_size(vdev, int(idx)));
    vq->avail_phys = virtio_queue_get_avail_addr(vdev, int(idx));
    vq->avail = vhost_memory_map(dev, vq->avail_phys, vq->avail_size, false);
    if (!vq->avail) {
        return -ENOMEM;
    }
    ScopeGuard unmap_avail([&] { vhost_memory_unmap(dev, vq->avail, vq->avail_size, false, 0); });
    vq->used_size = unsigned(virtio_queue_get_used_size(vdev, int(idx)));
    vq->used_phys = virtio_queue_get_used_addr(vdev, int(idx));
    vq->used = vhost_memory_map(dev, vq->used_phys, vq->used_size, true);
    if (!vq->used) {
        return -ENOMEM;
    }
    ScopeGuard unmap_used([&] { vhost_memory_unmap(dev, vq->used, vq->used_size, false, 0); });
    r = vhost_virtqueue_set_addr(dev, vq, unsigned(vhost_vq_index), dev->log_enabled);
    if (r < 0) {
        return r;
    }
    {
        vhost_vring_file file{
            .index = uint32_t(vhost_vq_index),
            .fd = event_notifier_fd(virtio_queue_get_host_notifier(virtio_get_queue(vdev, int(idx))))};
        // The kick descriptor comes after the size, base and addresses, since it is what lets the
        // back end begin to look at the ring.
        r = dev->vhost_ops->vhost_set_vring_kick(dev, &file);
        if (r) {
            error_report_msg("vhost_set_vring_kick failed: %s (%d)", strerror(-r), -r);
            return r;
        }
    }
    // Clear and discard a notification that arrived before the start.
    event_notifier_drain(&vq->masked_notifier);
    // A device that does not mask through its guest notifiers is unmasked here, once.
    if (!vdev->use_guest_notifier_mask) {
        vhost_virtqueue_mask(dev, vdev, int(idx), false);
    }
    {
        const VirtioBusClass* k = vhost_bus_class(vdev);
        // Without guest notifiers and without a vector there is no way to interrupt the guest, so
        // the back end is told with descriptor -1 that it has nothing to signal.
        if (k->query_guest_notifiers && !k->query_guest_notifiers(vhost_transport(vdev)) &&
            virtio_queue_vector(vdev, int(idx)) == VIRTIO_NO_VECTOR) {
            vhost_vring_file file{.index = uint32_t(vhost_vq_index), .fd = -1};
            r = dev->vhost_ops->vhost_set_vring_call(dev, &file);
            if (r) {
                return r;
            }
        }
    }
    // From here the mappings belong to the running queue and are released by
    // `vhost_virtqueue_stop`.
    unmap_used.dismiss();
    unmap_avail.dismiss();
    unmap_desc.dismiss();
    return 0;
}

// Takes a ring back and moves its position into the virtio queue, so that the device itself or a
// later start can go on from there. It returns nothing: even when the back end fails, the local
// state is brought to an end.
void vhost_virtqueue_stop(VhostDev* dev, VirtIODevice* vdev, VhostVirtqueue* vq, unsigned idx) {
    const int vhost_vq_index = dev->vhost_ops->vhost_get_vq_index(dev, int(idx));
    if (virtio_queue_get_desc_addr(vdev, int(idx)) == 0) {
        return;
    }
    vhost_vring_state state{.index = uint32_t(vhost_vq_index), .num = 0};
    // The position comes back in `state.num`. For a vhost-user back end this request also stops
    // the ring, so it must come before the rings are unmapped.
    const int r = dev->vhost_ops->vhost_get_vring_base(dev, &state);
    if (r < 0) {
        error_report_msg("vhost VQ %u ring restore failed: %d: %s (%d)", idx, r, strerror(-r), -r);
        // The back end is gone: offer again what it had taken and not completed.
        virtio_queue_restore_last_avail_idx(vdev, int(idx));
    } else {
        virtio_queue_set_last_avail_idx(vdev, int(idx), state.num);
    }
    // The back end moved the used ring while the virtio layer was not following it, so the
    // remembered signalling state is dropped and the used index is read again.
    virtio_queue_invalidate_signalled_used(vdev, int(idx));
    virtio_queue_update_used_idx(vdev, int(idx));
    if (vhost_needs_vring_endian(vdev)) {
        // This is reached only for a big-endian device, so the negation yields false and the ring
        // returns to the little-endian order of this host.
        vhost_virtqueue_set_vring_endian_legacy(dev, !virtio_is_big_endian(vdev), vhost_vq_index);
    }
    // The used ring was written by the back end, so its full size is reported as accessed and
    // counts as changed memory. The other two were only read and report 0.
    vhost_memory_unmap(dev, vq->used, vq->used_size, true, vq->used_size);
    vhost_memory_unmap(dev, vq->avail, vq->avail_size, false, 0);
    vhost_memory_unmap(dev, vq->desc, vq->desc_size, false, 0);
    vq->desc = vq->avail = vq->used = nullptr;
}

// Redirects the back end's call descriptor: to the masked notifier, which collects signals, or to
// the guest notifier, which delivers them. `n` is device-wide, so with `vq_index` 4 queue 5 is
// `vqs[1]`.
void vhost_virtqueue_mask(VhostDev* hdev, VirtIODevice* vdev, int n, bool mask) {
    VirtQueue* vvq = virtio_get_queue(vdev, n);
    const int index = n - hdev->vq_index;
    assert(hdev->vhost_ops);
    assert(index >= 0 && unsigned(index) < hdev->nvqs);
    vhost_vring_file file{};
    if (mask) {
        assert(vdev->use_guest_notifier_mask);
        file.fd = event_notifier_write_fd(&hdev->vqs[index].masked_notifier);
    } else {
        file.fd = event_notifier_write_fd(virtio_queue_get_guest_notifier(vvq));
    }
    file.index = uint32_t(hdev->vhost_ops->vhost_get_vq_index(hdev, n));
    // Remembered so that `vhost_dev_virtqueue_restart` can install the same descriptor again.
    hdev->vqs[index].masked = mask;
    const int r = hdev->vhost_ops->vhost_set_vring_call(hdev, &file);
    if (r < 0) {
        error_report_msg("vhost_set_vring_call failed: %s (%d)", strerror(-r), -r);
    }
}

// Tells whether a signal came in while the queue was masked. The drain also clears it, so a second
// call gives false unless the back end has signalled again; the caller must act on a true result.
bool vhost_virtqueue_pending(VhostDev* hdev, int n) {
    assert(n >= hdev->vq_index && n < hdev->vq_index + int(hdev->nvqs));
    return event_notifier_drain(&hdev->vqs[n - hdev->vq_index].masked_notifier);
}

int vhost_dev_set_vring_enable(VhostDev* hdev, int enable) {
    if (!hdev->vhost_ops->vhost_set_vring_enable) {
        // Success, not an error: a back end without this call has no separate enable step.
        return 0;
    }
    // A vhost-user back end that does not negotiate protocol features starts with its rings enabled.
    if (hdev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER &&
        !virtio_has_feature(hdev->backend_features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        return 0;
    }
    return hdev->vhost_ops->vhost_set_vring_enable(hdev, enable);
}

bool vhost_dev_is_started(const VhostDev* hdev) { return hdev->started; }

// Stopping one ring alone depends on the back end being able to enable and disable a single ring.
bool vhost_dev_can_reset_ring(const VhostDev* hdev) {
    return hdev->vhost_ops && hdev->vhost_ops->vhost_set_single_vring_enable;
}

namespace {

/// The ring of queue `idx` when the back end of a started `hdev` serves it and can stop it alone.
VhostVirtqueue* resettable_ring(VhostDev* hdev, int idx) {
    if (!hdev->started || idx < hdev->vq_index || idx >= hdev->vq_index + int(hdev->nvqs) ||
        !vhost_dev_can_reset_ring(hdev)) {
        return nullptr;
    }
    return hdev->vqs + (idx - hdev->vq_index);
}

}  // namespace

void vhost_dev_virtqueue_reset(VhostDev* hdev, VirtIODevice* vdev, int idx) {
    VhostVirtqueue* vq = resettable_ring(hdev, idx);
    if (!vq || !vq->desc) {
        // Not served now: a queue the guest had not set up when the device started, or one reset already.
        return;
    }
    // Disabled first, as a whole stop does; a back end that is gone fails here and in the stop, which then offers
    // again what it had taken.
    (void)hdev->vhost_ops->vhost_set_single_vring_enable(hdev, idx, 0);
    // Leaves `vq->desc` null, which makes a second reset do nothing and lets
    // `vhost_dev_virtqueue_restart` take the ring up again.
    vhost_virtqueue_stop(hdev, vdev, vq, unsigned(idx));
}

// Starts one ring of a running device again after a reset. It gives 0 without acting when the ring
// is not served by this device or is already running. With `enable` false the ring is set up but
// left disabled.
int vhost_dev_virtqueue_restart(VhostDev* hdev, VirtIODevice* vdev, int idx, bool enable) {
    VhostVirtqueue* vq = resettable_ring(hdev, idx);
    if (!vq || vq->desc) {
        return 0;
    }
    // A back end may let go of the call descriptor when it gives a ring back: it gets it again, masked or not as
    // the transport left it.
    if (vdev->use_guest_notifier_mask) {
        vhost_virtqueue_mask(hdev, vdev, idx, vq->masked);
    }
    int r = vhost_virtqueue_start(hdev, vdev, vq, unsigned(idx));
    // A null `desc` with no error means the guest has not set the queue up, so there is nothing to
    // translate or enable.
    if (r < 0 || !vq->desc) {
        return r;
    }
    if (vhost_dev_has_iommu(hdev) && hdev->vhost_ops->vhost_set_iotlb_callback) {
        vhost_device_iotlb_miss(hdev, vq->used_phys, true);
    }
    if (enable) {
        r = hdev->vhost_ops->vhost_set_single_vring_enable(hdev, idx, 1);
        if (r < 0) {
            // Brings the ring back to the stopped state, unmapped and with `desc` null, so that a
            // later restart is not mistaken for one already running.
            vhost_virtqueue_stop(hdev, vdev, vq, unsigned(idx));
            return r;
        }
    }
    return 0;
}

namespace {

VhostDev* device_vhost(VirtIODevice* vdev) {
    const auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    return k->get_vhost ? k->get_vhost(vdev) : nullptr;
}

}  // namespace

void vhost_device_queue_reset(VirtIODevice* vdev, uint32_t idx) {
    if (VhostDev* hdev = device_vhost(vdev)) {
        vhost_dev_virtqueue_reset(hdev, vdev, int(idx));
    }
}

void vhost_device_queue_enable(VirtIODevice* vdev, uint32_t idx) {
    if (VhostDev* hdev = device_vhost(vdev)) {
        vhost_device_restart_ring(hdev, vdev, idx, true);
    }
}

void vhost_device_no_output(VirtIODevice*, VirtQueue*) {}

void vhost_device_restart_ring(VhostDev* hdev, VirtIODevice* vdev, uint32_t idx, bool enable) {
    // The queue hooks return nothing, so a failure is reported through the device with
    // `virtio_error`.
    if (const int r = vhost_dev_virtqueue_restart(hdev, vdev, int(idx), enable); r < 0) {
        virtio_error(vdev, "unable to restart the back end's ring of queue %u: %s (%d)", idx, strerror(-r), -r);
    }
}

// Brings an initialised device into service: features, IOMMU listener, memory table, queues, log,
// ring enable, then the back end's own start. Each stage has a guard declared after it, so a
// failure undoes the completed stages in reverse. `vrings` says whether the rings are enabled
// here, and `vhost_dev_stop` should be given the same value.
int vhost_dev_start(VhostDev* hdev, VirtIODevice* vdev, bool vrings) {
    assert(hdev->vhost_ops);
    trace_vhost_dev_start(static_cast<void*>(hdev), vdev->name.c_str(), vrings);
    vdev->vhost_started = true;
    hdev->started = true;
    // Set before the features are sent, because the IOMMU test inside `vhost_dev_set_features`
    // reads it.
    hdev->vdev = vdev;
    unsigned started_queues = 0;
    ScopeGuard not_started([&] {
        vdev->vhost_started = false;
        hdev->started = false;
    });
    int r = vhost_dev_set_features(hdev, hdev->log_enabled);
    if (r < 0) {
        return r;
    }
    if (vhost_dev_has_iommu(hdev) && vdev->dma_address_space) {
        memory_listener_register(&hdev->iommu_listener, vdev->dma_address_space);
        hdev->iommu_listener_registered = true;
    }
    ScopeGuard remove_iommu_listener([&] {
        if (hdev->iommu_listener_registered) {
            memory_listener_remove(&hdev->iommu_listener);
            hdev->iommu_listener_registered = false;
        }
    });
    // The back end must know guest memory before the queues start, since it resolves the ring
    // addresses against this table.
    r = hdev->vhost_ops->vhost_set_mem_table(hdev, hdev->mem.get());
    if (r < 0) {
        // The flag limits the message to one until a start succeeds and clears it, so a device
        // that is started again and again does not flood the log.
        error_report_once_cond(&hdev->start_failure_reported.mem_table, "vhost_set_mem_table failed: %s (%d)",
                               strerror(-r), -r);
        return r;
    }
    ScopeGuard stop_queues([&] {
        // Only the queues that started are stopped: a failure at queue 3 stops 2, 1 and 0.
        while (started_queues--) {
            vhost_virtqueue_stop(hdev, vdev, hdev->vqs + started_queues, unsigned(hdev->vq_index) + started_queues);
        }
    });
    for (; started_queues < hdev->nvqs; ++started_queues) {
        r = vhost_virtqueue_start(hdev, vdev, hdev->vqs + started_queues, unsigned(hdev->vq_index) + started_queues);
        if (r < 0) {
            return r;
        }
    }
    ScopeGuard put_log([&] {
        if (hdev->log) {
            vhost_log_put(hdev, false);
        }
    });
    if (hdev->log_enabled) {
        hdev->log_size = vhost_get_log_size(hdev);
        const bool share = hdev->vhost_ops->vhost_requires_shm_log && hdev->vhost_ops->vhost_requires_shm_log(hdev);
        hdev->log = vhost_log_get(hdev->log_size, share);
        // The base is 0 when there is no log or its size is 0, so no address is formed from a null
        // log.
        const uint64_t log_base = hdev->log && hdev->log_size ? uint64_t(uintptr_t(hdev->log->words)) : 0;
        r = hdev->vhost_ops->vhost_set_log_base(hdev, hdev->log_size ? log_base : 0, hdev->log);
        if (r < 0) {
            error_report_once_cond(&hdev->start_failure_reported.log_base, "vhost_set_log_base failed: %s (%d)",
                                   strerror(-r), -r);
            return r;
        }
    }
    if (vrings) {
        r = vhost_dev_set_vring_enable(hdev, true);
        if (r) {
            return r;
        }
    }
    ScopeGuard disable_vrings([&] {
        if (vrings) {
            vhost_dev_set_vring_enable(hdev, false);
        }
    });
    if (hdev->vhost_ops->vhost_dev_start_op) {
        r = hdev->vhost_ops->vhost_dev_start_op(hdev, true);
        if (r) {
            return r;
        }
    }
    // Runs after the back end's start, once its translations can be asked for; the callback is
    // what lets its misses reach this device.
    if (vhost_dev_has_iommu(hdev) && hdev->vhost_ops->vhost_set_iotlb_callback) {
        hdev->vhost_ops->vhost_set_iotlb_callback(hdev, true);
        // Give the back end the translation of each used ring at once.
        for (unsigned i = 0; i < hdev->nvqs; ++i) {
            vhost_device_iotlb_miss(hdev, hdev->vqs[i].used_phys, true);
        }
    }
    // Nothing can fail from here on, so every guard is released and `vhost_dev_stop` becomes
    // responsible for the undoing.
    disable_vrings.dismiss();
    put_log.dismiss();
    stop_queues.dismiss();
    remove_iommu_listener.dismiss();
    not_started.dismiss();
    hdev->start_failure_reported = {};
    return 0;
}

// Takes the device out of service: the back end's own stop and the ring disable come first, so
// that it is quiet before the rings are taken back one by one.
void vhost_dev_stop(VhostDev* hdev, VirtIODevice* vdev, bool vrings) {
    assert(hdev->vhost_ops);
    trace_vhost_dev_stop(static_cast<void*>(hdev), vdev->name.c_str(), vrings);
    if (hdev->vhost_ops->vhost_dev_start_op) {
        hdev->vhost_ops->vhost_dev_start_op(hdev, false);
    }
    if (vrings) {
        vhost_dev_set_vring_enable(hdev, false);
    }
    for (unsigned i = 0; i < hdev->nvqs; ++i) {
        vhost_virtqueue_stop(hdev, vdev, hdev->vqs + i, unsigned(hdev->vq_index) + i);
    }
    if (hdev->iommu_listener_registered) {
        if (hdev->vhost_ops->vhost_set_iotlb_callback) {
            hdev->vhost_ops->vhost_set_iotlb_callback(hdev, false);
        }
        memory_listener_remove(&hdev->iommu_listener);
        hdev->iommu_listener_registered = false;
        // Cleared with its listener, so a later start begins with no entries left from the old
        // address space.
        hdev->iommu_list.clear();
    }
    if (hdev->log) {
        // Dropped only after the queues have stopped, as the back end may log writes to the used
        // rings until then. The `true` differs from the `false` of a failed start.
        vhost_log_put(hdev, true);
    }
    hdev->started = false;
    vdev->vhost_started = false;
    // Cleared last, because the IOMMU test used while unmapping the rings needs it. From here an
    // error notifier is drained without a message.
    hdev->vdev = nullptr;
}

int vhost_dev_get_config(VhostDev* hdev, uint8_t* config, uint32_t config_len, Error** errp) {
    assert(hdev->vhost_ops);
    if (hdev->vhost_ops->vhost_get_config) {
        return hdev->vhost_ops->vhost_get_config(hdev, config, config_len, errp);
    }
    error_set_msg(errp, "vhost_get_config not implemented");
    return -ENOSYS;
}

int vhost_dev_set_config(VhostDev* hdev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) {
    assert(hdev->vhost_ops);
    if (hdev->vhost_ops->vhost_set_config) {
        return hdev->vhost_ops->vhost_set_config(hdev, data, offset, size, flags);
    }
    return -ENOSYS;
}

void vhost_dev_set_config_notifier(VhostDev* hdev, const VhostDevConfigOps* ops) { hdev->config_ops = ops; }

int vhost_net_set_backend(VhostDev* hdev, vhost_vring_file* file) {
    if (hdev->vhost_ops->vhost_net_set_backend) {
        return hdev->vhost_ops->vhost_net_set_backend(hdev, file);
    }
    return -ENOSYS;
}

// ---- Inflight region ----

int vhost_dev_prepare_inflight(VhostDev* hdev, VirtIODevice* vdev) {
    // Both calls are needed, as a region that can be fetched but not given back is of no use.
    // Without them the device works with no inflight region, which is not an error.
    if (!hdev->vhost_ops->vhost_get_inflight_fd || !hdev->vhost_ops->vhost_set_inflight_fd) {
        return 0;
    }
    // Attached ahead of the start because the feature calculation needs the device, and the
    // features are sent before the region is requested.
    hdev->vdev = vdev;
    const int r = vhost_dev_set_features(hdev, hdev->log_enabled);
    if (r < 0) {
        error_report_msg("vhost_dev_prepare_inflight failed: %s (%d)", strerror(-r), -r);
    }
    return r;
}

int vhost_dev_get_inflight(VhostDev* hdev, uint16_t queue_size, VhostInflight* inflight) {
    if (hdev->vhost_ops->vhost_get_inflight_fd && hdev->vhost_ops->vhost_get_inflight_fd != nullptr) {
        const int r = hdev->vhost_ops->vhost_get_inflight_fd(hdev, queue_size, inflight);
        if (r) {
            error_report_msg("vhost_get_inflight_fd failed: %s (%d)", strerror(-r), -r);
            return r;
        }
    }
    return 0;
}

int vhost_dev_set_inflight(VhostDev* hdev, VhostInflight* inflight) {
    // A null `addr` means there is no region to hand over, and that counts as success.
    if (hdev->vhost_ops->vhost_set_inflight_fd && inflight->addr) {
        const int r = hdev->vhost_ops->vhost_set_inflight_fd(hdev, inflight);
        if (r) {
            error_report_msg("vhost_set_inflight_fd failed: %s (%d)", strerror(-r), -r);
            return r;
        }
    }
    return 0;
}

void vhost_dev_free_inflight(VhostInflight* inflight) {
    // Accepts null and a region already released. `addr` is the mark of ownership, so clearing it
    // makes a second call harmless.
    if (inflight && inflight->addr) {
        zova_memfd_unmap_close(inflight->addr, inflight->size, inflight->fd);
        inflight->addr = nullptr;
        inflight->fd = -1;
    }
}

// Writes the size in 8 bytes, the queue size in 2, then the content; a region of 4096 bytes takes
// 4106. A size of 0 stands alone, with nothing after it. `vhost_dev_load_inflight` reads in the
// same order, so the two must change together.
void vhost_dev_save_inflight(VhostInflight* inflight, ZOVAFile* f) {
    if (!inflight->addr) {
        zova_file_put_be64(f, 0);
        return;
    }
    zova_file_put_be64(f, inflight->size);
    zova_file_put_be16(f, inflight->queue_size);
    zova_file_put_buffer(f, {static_cast<const uint8_t*>(inflight->addr), inflight->size});
}

int vhost_dev_load_inflight(VhostInflight* inflight, ZOVAFile* f) {
    const uint64_t size = zova_file_get_be64(f);
    if (!size) {
        // No region was saved. The current one is left as it is, and there are no further fields
        // to read.
        return 0;
    }
    // A region given back keeps its size, but there is nothing to load into then.
    if (!inflight->addr || inflight->size != size) {
        LocalError err;
        int fd = -1;
        void* addr =
            zova_memfd_alloc("vhost-inflight", size, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL, &fd, err.out());
        if (err) {
            err.report();
            return -ENOMEM;
        }
        // The old region is released only after the new one has been allocated, so when memory
        // runs out `inflight` keeps what it had.
        vhost_dev_free_inflight(inflight);
        inflight->offset = 0;
        inflight->addr = addr;
        inflight->fd = fd;
        inflight->size = size;
    }
    inflight->queue_size = zova_file_get_be16(f);
    zova_file_get_buffer(f, {static_cast<uint8_t*>(inflight->addr), size});
    return 0;
}

}  // namespace zova
