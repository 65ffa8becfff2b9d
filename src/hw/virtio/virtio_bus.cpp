// The bus between a virtio device and its transport: reset, the device's configuration and features through
// the transport, and the host notifiers and ioeventfd through which the guest's kicks reach the queues.

#include <bitset>
#include <cstdlib>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/reentrancy_guard.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_internal.h"
#include "hw/virtio/virtqueue.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Passes a transport's calls to the class of the plugged device, the first child of the bus, and
// the device's calls to the class of the transport. Kicks arrive on a host notifier for each
// queue, read either by a main loop handler or by one attached to an AioContext, and both ways end
// in run_kick. The bus keeps two pieces of state for this: ioeventfd_started, the wish to have the
// notifiers running, and ioeventfd_grabbed, a count of users who run them in the device's place.
// Taking a notifier down needs two steps in order: deassign, then cleanup after the memory
// transaction commits.
VirtIODevice* virtio_bus_get_device(VirtioBus* bus) {
    for (Device* dev : bus->children) {
        return static_cast<VirtIODevice*>(dev);
    }
    return nullptr;
}

void virtio_bus_reset(VirtioBus* bus) {
    // Stopped first, so that the notifiers no longer drive the queues while the device resets
    // them.
    virtio_bus_stop_ioeventfd(bus);
    if (VirtIODevice* vdev = virtio_bus_get_device(bus)) {
        virtio_reset(vdev);
    }
}

namespace {

// For calls that make sense only with a device present; an empty bus is a caller's error here,
// while reset, start and stop accept one.
VirtIODevice* plugged_device(VirtioBus* bus) {
    VirtIODevice* vdev = virtio_bus_get_device(bus);
    assert(vdev != nullptr);
    return vdev;
}

VirtioBusClass* bus_class(VirtioBus* bus) { return VIRTIO_BUS_GET_CLASS(bus); }

}  // namespace

uint16_t virtio_bus_get_vdev_id(VirtioBus* bus) { return plugged_device(bus)->device_id; }
size_t virtio_bus_get_vdev_config_len(VirtioBus* bus) { return plugged_device(bus)->config.size(); }

uint64_t virtio_bus_get_vdev_bad_features(VirtioBus* bus) {
    VirtIODevice* vdev = plugged_device(bus);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    return k->bad_features ? k->bad_features(vdev) : 0;
}

// Leaves the buffer as it was when the device class has no get_config.
void virtio_bus_get_vdev_config(VirtioBus* bus, uint8_t* config) {
    VirtIODevice* vdev = plugged_device(bus);
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->get_config) {
        k->get_config(vdev, config);
    }
}

void virtio_bus_set_vdev_config(VirtioBus* bus, const uint8_t* config) {
    VirtIODevice* vdev = plugged_device(bus);
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->set_config) {
        k->set_config(vdev, config);
    }
}

// Only the first grab stops the device's own handlers. With ioeventfd_started true and the count
// 0, the stop clears the flag, it is set again, and the count becomes 1; a second grab just makes
// it 2. Each success needs one release.
int virtio_bus_grab_ioeventfd(VirtioBus* bus) {
    if (!bus_class(bus)->ioeventfd_assign) {
        return -ENOSYS;
    }
    if (bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        // Keep the wish; vhost runs the notifiers now.
        virtio_bus_stop_ioeventfd(bus);
        bus->ioeventfd_started = true;
    }
    bus->ioeventfd_grabbed++;
    return 0;
}

void virtio_bus_release_ioeventfd(VirtioBus* bus) {
    assert(bus->ioeventfd_grabbed != 0);
    if (--bus->ioeventfd_grabbed == 0 && bus->ioeventfd_started) {
        // With the flag still set, virtio_bus_start_ioeventfd would return early and the device
        // would never get its notifiers back.
        bus->ioeventfd_started = false;
        virtio_bus_start_ioeventfd(bus);
    }
}

int virtio_bus_start_ioeventfd(VirtioBus* bus) {
    auto* k = bus_class(bus);
    if (!k->ioeventfd_assign || !k->ioeventfd_enabled || !k->ioeventfd_enabled(bus->parent)) {
        return -ENOSYS;
    }
    if (bus->ioeventfd_started) {
        return 0;
    }
    VirtIODevice* vdev = virtio_bus_get_device(bus);
    // While grabbed, a start only records the wish below, and the last release acts on it. A
    // device without start_ioeventfd counts as started.
    if (!bus->ioeventfd_grabbed && vdev) {
        auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
        if (const int r = vdc->start_ioeventfd ? vdc->start_ioeventfd(vdev) : 0) {
            error_report_msg("%s: failed. Fallback to userspace (slower).", "virtio_bus_start_ioeventfd");
            // ioeventfd_started stays false, so a later call tries again.
            return r;
        }
    }
    bus->ioeventfd_started = true;
    return 0;
}

void virtio_bus_stop_ioeventfd(VirtioBus* bus) {
    if (!bus->ioeventfd_started) {
        return;
    }
    VirtIODevice* vdev = virtio_bus_get_device(bus);
    // While grabbed, the device's handlers are already stopped, so only the wish is dropped; the
    // last release then starts nothing.
    if (!bus->ioeventfd_grabbed && vdev) {
        if (auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev); vdc->stop_ioeventfd) {
            vdc->stop_ioeventfd(vdev);
        }
    }
    bus->ioeventfd_started = false;
}

bool virtio_bus_ioeventfd_enabled(VirtioBus* bus) {
    auto* k = bus_class(bus);
    return k->ioeventfd_assign && k->ioeventfd_enabled && k->ioeventfd_enabled(bus->parent);
}

// Assigning opens the notifier and ties it to queue n in the transport. Deassigning only unties
// it: the notifier stays open, and the caller must call virtio_bus_cleanup_host_notifier once the
// surrounding memory transaction has committed.
int virtio_bus_set_host_notifier(VirtioBus* bus, int n, bool assign) {
    auto* k = bus_class(bus);
    if (!k->ioeventfd_assign) {
        return -ENOSYS;
    }
    VirtQueue* vq = virtio_get_queue(plugged_device(bus), n);
    EventNotifier* notifier = &vq->host_notifier;
    int r = 0;
    if (assign) {
        r = event_notifier_init(notifier, true);
        if (r < 0) {
            error_report_msg("%s: unable to init event notifier: %s (%d)", "virtio_bus_set_host_notifier", strerror(-r),
                             r);
            return r;
        }
        r = k->ioeventfd_assign(bus->parent, notifier, n, true);
        if (r < 0) {
            error_report_msg("%s: unable to assign ioeventfd: %d", "virtio_bus_set_host_notifier", r);
            // A failed assign closes what it opened, so callers undo only the queues that
            // succeeded before.
            virtio_bus_cleanup_host_notifier(bus, n);
        }
    } else {
        k->ioeventfd_assign(bus->parent, notifier, n, false);
    }
    if (r == 0) {
        // Not reached with a failure, so host_notifier_active marks just the queues whose notifier
        // is assigned; virtio_device_stop_ioeventfd_impl relies on this.
        virtio_queue_set_host_notifier_enabled(vq, assign);
    }
    return r;
}

void virtio_bus_cleanup_host_notifier(VirtioBus* bus, int n) {
    EventNotifier* notifier = &virtio_get_queue(plugged_device(bus), n)->host_notifier;
    // One last read before closing, so that a kick already signalled is run and not lost. The
    // queue's output handler can therefore run from inside this call.
    virtio_queue_host_notifier_read(notifier);
    event_notifier_close(notifier);
}

bool virtio_bus_device_iommu_enabled(VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    return bus && bus_class(bus)->iommu_enabled && bus_class(bus)->iommu_enabled(bus->parent);
}

int virtio_device_start_ioeventfd(VirtIODevice* vdev) { return virtio_bus_start_ioeventfd(virtio_bus_of(vdev)); }
int virtio_device_grab_ioeventfd(VirtIODevice* vdev) { return virtio_bus_grab_ioeventfd(virtio_bus_of(vdev)); }
void virtio_device_release_ioeventfd(VirtIODevice* vdev) { virtio_bus_release_ioeventfd(virtio_bus_of(vdev)); }
bool virtio_device_ioeventfd_enabled(VirtIODevice* vdev) { return virtio_bus_ioeventfd_enabled(virtio_bus_of(vdev)); }

void virtio_queue_set_host_notifier_enabled(VirtQueue* vq, bool enabled) { vq->host_notifier_active = enabled; }

namespace {

// Steps back from the member to the queue that contains it, so the pointer must be to a
// VirtQueue's own host_notifier and not to a copy.
VirtQueue* queue_of_host_notifier(EventNotifier* notifier) {
    return reinterpret_cast<VirtQueue*>(reinterpret_cast<uint8_t*>(notifier) - offsetof(VirtQueue, host_notifier));
}

/// The kick path of a queue whose notifier fired.
void run_kick(VirtQueue* vq) {
    VirtIODevice* vdev = vq->vdev;
    // A notifier can fire for a queue that has no ring set up or no handler, or on a broken
    // device; such a kick is dropped.
    if (!vq->vring.desc || !vq->output_handler || vdev->broken) {
        return;
    }
    trace_virtio_queue_notify(static_cast<void*>(vdev), vq->queue_index, static_cast<void*>(vq));
    // Outside any register handler, so the device's DMA is kept from its registers here.
    const ReentrancyScope dma(&vdev->mem_reentrancy_guard);
    vq->output_handler(vdev, vq);
    if (vdev->start_on_kick) {
        virtio_set_started(vdev, true);
    }
}

void host_notifier_read_queue(VirtQueue* vq) { virtio_queue_host_notifier_read(&vq->host_notifier); }

// Tells the polling loop whether the ring holds requests, without touching the notifier. When it
// returns true, host_notifier_poll_ready runs the kick directly, with no event to drain.
bool host_notifier_poll(VirtQueue* vq) {
    if (!vq->vring.desc || !vq->output_handler) {
        return false;
    }
    return !virtio_queue_empty(vq);
}

void host_notifier_poll_ready(VirtQueue* vq) { run_kick(vq); }

}  // namespace

void virtio_queue_host_notifier_read(EventNotifier* notifier) {
    // Many kicks before one read collapse into a single run, so the output handler has to take
    // whatever the ring holds and not one request per signal.
    if (event_notifier_drain(notifier)) {
        run_kick(queue_of_host_notifier(notifier));
    }
}

namespace {

void note_serving_context(VirtQueue* vq, AioContext* ctx, bool polled) {
    // The main loop's handlers run under the big lock, which whoever changes the queue holds.
    vq->served_in = ctx == zova_get_aio_context() ? nullptr : ctx;
    vq->served_polled = polled;
}

}  // namespace

// Serves the queue from ctx, by notifier and by polling. The closing signal makes the handler run
// once even if no kick follows, which is harmless on an empty ring.
void virtio_queue_aio_attach_host_notifier(VirtQueue* vq, AioContext* ctx) {
    // Notifications are polled while the loop spins.
    virtio_queue_set_notification(vq, true);
    note_serving_context(vq, ctx, true);
    aio_context_set_event_notifier(ctx, &vq->host_notifier,
                                   {.read = {host_notifier_read_queue, vq},
                                    .poll = {host_notifier_poll, vq},
                                    .poll_ready = {host_notifier_poll_ready, vq},
                                    .is_external = true});
    // Requests that came while the notifier was detached.
    (void)event_notifier_signal(&vq->host_notifier);
}

// For a queue in which the driver leaves buffers waiting: host_notifier_poll would call it ready
// on each pass and keep the loop busy. Here only a real signal runs the handler.
void virtio_queue_aio_attach_host_notifier_no_poll(VirtQueue* vq, AioContext* ctx) {
    note_serving_context(vq, ctx, false);
    aio_context_set_event_notifier(ctx, &vq->host_notifier,
                                   {.read = {host_notifier_read_queue, vq}, .is_external = true});
    (void)event_notifier_signal(&vq->host_notifier);
}

void virtio_queue_aio_detach_host_notifier(VirtQueue* vq, AioContext* ctx) {
    // An empty handler set removes the registration. Clearing served_in comes after it, so
    // virtio_queue_change_unserved does not run a change directly while the handler is still
    // attached.
    aio_context_set_event_notifier(ctx, &vq->host_notifier, {});
    note_serving_context(vq, nullptr, false);
}

// Runs a change to the queue at a moment when its handler is not running. With no separate serving
// context, or when already in that context's own thread, the change runs at once; otherwise it is
// handed to that thread and waited for, so it cannot overlap a handler there.
void virtio_queue_change_unserved(VirtQueue* vq, const Closure<void()>& change) {
    AioContext* ctx = vq->served_in;
    if (!ctx || in_aio_context_home_thread(ctx)) {
        change();
        return;
    }
    AioContextGuard guard(ctx);
    aio_wait_bh_oneshot(ctx, change);
}

int virtio_queue_set_host_notifier_mr(VirtIODevice* vdev, int n, MemoryRegion* mr, bool assign) {
    VirtioBus* bus = virtio_bus_of(vdev);
    if (!bus || !bus_class(bus)->set_host_notifier_mr) {
        return -1;
    }
    return bus_class(bus)->set_host_notifier_mr(bus->parent, n, mr, assign);
}

// Assigns a notifier to each queue that has a size and reads it in the main loop. Either they all
// work or none stays assigned, and the first error is returned.
int virtio_device_start_ioeventfd_impl(VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    int n = 0, r = 0;
    memory_region_transaction_enter();
    for (; n < int(VIRTIO_QUEUE_MAX); n++) {
        VirtQueue* vq = &vdev->vq[n];
        if (!vq->vring.num) {
            continue;
        }
        r = virtio_bus_set_host_notifier(bus, n, true);
        if (r < 0) {
            break;
        }
        main_loop_set_fd_handler(event_notifier_fd(&vq->host_notifier), {host_notifier_read_queue, vq}, nullptr);
    }
    if (r == 0) {
        // Requests may have been queued before the handlers existed, so each queue gets one signal
        // to look at its ring.
        for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (vdev->vq[i].vring.num) {
                (void)event_notifier_signal(&vdev->vq[i].host_notifier);
            }
        }
        memory_region_transaction_commit();
        return 0;
    }
    // Kept because the loop below runs n down to -1, and the closing pass needs the same range. If
    // queue 3 failed, queues 2 to 0 are undone twice over: first untied inside the transaction,
    // then closed after it.
    const int failed = n;
    while (--n >= 0) {
        VirtQueue* vq = &vdev->vq[n];
        if (!vq->vring.num) {
            continue;
        }
        // The handler is removed while the descriptor is still open, since the main loop would
        // otherwise go on watching a closed one.
        main_loop_set_fd_handler(event_notifier_fd(&vq->host_notifier), nullptr, nullptr);
        [[maybe_unused]] const int undo = virtio_bus_set_host_notifier(bus, n, false);
        assert(undo >= 0);
    }
    memory_region_transaction_commit();
    for (n = failed - 1; n >= 0; n--) {
        if (vdev->vq[n].vring.num) {
            virtio_bus_cleanup_host_notifier(bus, n);
        }
    }
    return r;
}

void virtio_device_stop_ioeventfd_impl(VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    // The queues whose notifiers the start assigned, not those that exist now: a device can add or delete queues
    // while its notifiers are assigned (virtio-net does when the guest turns multiqueue on or off).
    std::bitset<VIRTIO_QUEUE_MAX> assigned;
    memory_region_transaction_enter();
    for (unsigned n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        VirtQueue* vq = &vdev->vq[n];
        if (!vq->host_notifier_active) {
            continue;
        }
        main_loop_set_fd_handler(event_notifier_fd(&vq->host_notifier), nullptr, nullptr);
        // This clears host_notifier_active, so the second loop cannot test that flag any more and
        // goes by the bitset.
        [[maybe_unused]] const int r = virtio_bus_set_host_notifier(bus, int(n), false);
        assert(r >= 0);
        assigned.set(n);
    }
    memory_region_transaction_commit();
    for (unsigned n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (assigned.test(n)) {
            virtio_bus_cleanup_host_notifier(bus, int(n));
        }
    }
}

}  // namespace zova
