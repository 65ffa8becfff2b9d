// The virtio disk's dataplane: its queues' host notifiers are read in one event loop, an IOThread's or the main
// loop's, and the guest is told of completions through the guest notifiers, batched per loop iteration when the
// driver did not ask for event indices.

#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/iothread.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/block/core/block.h"
#include "hw/virtio/virtio_blk.h"
#include "hw/virtio/virtio_internal.h"
#include "machine/memory/topology.h"

namespace zova {

// Moves a disk's queues and its block backend into one AioContext and back out. Create picks the
// context; start connects the guest notifiers, then the host notifiers, moves the backend and
// attaches the queue handlers last; stop takes this down again, and destroy needs a stopped
// dataplane. A start that fails sets dataplane_started and dataplane_disabled together, so that
// the next stop has just those flags to clear. Completions enter through
// virtio_blk_data_plane_notify, which signals the guest at once or leaves a mark for
// notify_guest_bh to send later.
struct VirtioBlkDataPlane {
    bool starting = false;
    bool stopping = false;
    VirtioBlkConf* conf = nullptr;
    VirtIODevice* vdev = nullptr;
    BottomHalfPtr bh;
    // One mark for each queue index, set by virtio_blk_data_plane_notify and taken by
    // notify_guest_bh.
    std::vector<bool> batch_notify_vqs;
    bool batch_notifications = false;
    // Null when the main loop serves the queues; otherwise a reference is held on it until
    // destroy.
    IOThread* iothread = nullptr;
    AioContext* ctx = nullptr;
};

namespace {

ZOVA_TRACE_EVENT(virtio_blk_data_plane_start, "dataplane %p");
ZOVA_TRACE_EVENT(virtio_blk_data_plane_stop, "dataplane %p");

VirtioBlk* disk_of(VirtIODevice* vdev) { return VIRTIO_BLK(vdev); }

void notify_guest_bh(VirtioBlkDataPlane* s) {
    // Swapping in a cleared vector of the same size takes the marks before the first signal goes
    // out, so a mark set during the loop stays for the next run instead of being wiped.
    std::vector<bool> pending(s->batch_notify_vqs.size(), false);
    pending.swap(s->batch_notify_vqs);
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending[i]) {
            virtio_notify_irqfd(s->vdev, virtio_get_queue(s->vdev, int(i)));
        }
    }
}

void deassign_host_notifiers(VirtioBus* bus, unsigned count) {
    memory_region_transaction_enter();
    for (unsigned i = 0; i < count; i++) {
        virtio_bus_set_host_notifier(bus, int(i), false);
    }
    // The cleanup closes the notifiers, so it has to wait until the commit has put their removal
    // from the register mapping into effect.
    memory_region_transaction_commit();
    for (unsigned i = 0; i < count; i++) {
        virtio_bus_cleanup_host_notifier(bus, int(i));
    }
}

}  // namespace

bool virtio_blk_data_plane_create(VirtIODevice* vdev, VirtioBlkConf* conf, VirtioBlkDataPlane** dataplane,
                                  Error** errp) {
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    *dataplane = nullptr;
    if (conf->iothread) {
        if (!k->set_guest_notifiers || !k->ioeventfd_assign) {
            error_set_msg(errp, "device is incompatible with iothread (transport does not support notifiers)");
            return false;
        }
        if (!virtio_device_ioeventfd_enabled(vdev)) {
            error_set_msg(errp, "ioeventfd is required for iothread");
            return false;
        }
        LocalError blocker;
        if (blk_op_is_blocked(conf->conf.blk, BLOCK_OP_TYPE_DATAPLANE, blocker.out())) {
            error_set_msg(errp, "cannot start virtio-blk dataplane: %s", blocker.message());
            return false;
        }
    }
    // Without ioeventfds the queues are handled on the register path.
    if (!virtio_device_ioeventfd_enabled(vdev)) {
        // Here false comes with errp untouched: no IOThread was asked for, and the disk just goes
        // without a dataplane. A caller has to look at the error, not the result, to tell this
        // from a failure.
        return false;
    }
    auto* s = new VirtioBlkDataPlane;
    s->vdev = vdev;
    s->conf = conf;
    if (conf->iothread) {
        s->iothread = conf->iothread;
        object_ref(s->iothread);
        s->ctx = iothread_get_aio_context(s->iothread);
        aio_context_add_user(s->ctx);
    } else {
        s->ctx = zova_get_aio_context();
    }
    s->bh = aio_bh_create(s->ctx, {notify_guest_bh, s}, "notify_guest_bh");
    // The vector is not resized later, so conf->num_queues must have its final value by now.
    s->batch_notify_vqs.assign(conf->num_queues, false);
    *dataplane = s;
    return true;
}

void virtio_blk_data_plane_destroy(VirtioBlkDataPlane* s) {
    if (!s) {
        return;
    }
    assert(!disk_of(s->vdev)->dataplane_started);
    // The bottom half belongs to s->ctx, so it goes before the user count and the reference that
    // keep the IOThread's context.
    s->bh.reset();
    if (s->iothread) {
        aio_context_remove_user(s->ctx);
        object_unref(s->iothread);
    }
    delete s;
}

int virtio_blk_data_plane_start(VirtIODevice* vdev) {
    VirtioBlk* vblk = disk_of(vdev);
    VirtioBlkDataPlane* s = vblk->dataplane;
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    const unsigned nvqs = s->conf->num_queues;
    // A failed start also leaves dataplane_started set, so further calls return 0 without a new
    // attempt until a stop clears it.
    if (vblk->dataplane_started || s->starting) {
        return 0;
    }
    s->starting = true;
    // Worked out anew at each start, as the driver may have negotiated other features since the
    // last one.
    s->batch_notifications = !virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX);

    // Shared end of the failure paths: whatever was assigned must be undone before it is called.
    // The held-back requests still get processed, and the result is -ENOSYS whatever the cause.
    auto fail = [&] {
        virtio_blk_process_queued_requests(vblk, false);
        vblk->dataplane_disabled = true;
        s->starting = false;
        vblk->dataplane_started = true;
        return -ENOSYS;
    };

    int r = k->set_guest_notifiers(bus->parent, int(nvqs), true);
    if (r != 0) {
        error_report_msg("virtio-blk failed to set guest notifier (%d), ensure -accel kvm is set.", r);
        return fail();
    }
    memory_region_transaction_enter();
    for (unsigned i = 0; i < nvqs; i++) {
        r = virtio_bus_set_host_notifier(bus, int(i), true);
        if (r != 0) {
            error_print_fmt("virtio-blk failed to set host notifier (%d)\n", r);
            // Undoes just the queues before the failing one. If queue 2 fails, 1 and 0 are
            // deassigned, then closed after the commit; virtio_bus_set_host_notifier leaves
            // nothing open for queue 2 itself.
            for (unsigned j = i; j-- > 0;) {
                virtio_bus_set_host_notifier(bus, int(j), false);
            }
            memory_region_transaction_commit();
            for (unsigned j = i; j-- > 0;) {
                virtio_bus_cleanup_host_notifier(bus, int(j));
            }
            k->set_guest_notifiers(bus->parent, int(nvqs), false);
            return fail();
        }
    }
    memory_region_transaction_commit();
    s->starting = false;
    vblk->dataplane_started = true;
    trace_virtio_blk_data_plane_start(static_cast<void*>(s));

    LocalError err;
    {
        // The lock taken is that of the context the backend is in now, which need not be s->ctx
        // yet.
        AioContextGuard guard(blk_get_aio_context(vblk->blk));
        r = blk_set_aio_context(vblk->blk, s->ctx, err.out());
    }
    if (r < 0) {
        error_report_msg("%s", err.message());
        deassign_host_notifiers(bus, nvqs);
        k->set_guest_notifiers(bus->parent, int(nvqs), false);
        vblk->dataplane_started = false;
        return fail();
    }
    // Requests held back, and those already in the rings.
    virtio_blk_process_queued_requests(vblk, false);
    for (unsigned i = 0; i < nvqs; i++) {
        (void)event_notifier_signal(virtio_queue_get_host_notifier(virtio_get_queue(vdev, int(i))));
    }
    // Handlers are attached only once the backend is in s->ctx, so they never take requests for a
    // backend that still sits in another context.
    AioContextGuard guard(s->ctx);
    for (unsigned i = 0; i < nvqs; i++) {
        virtio_queue_aio_attach_host_notifier(virtio_get_queue(vdev, int(i)), s->ctx);
    }
    return 0;
}

void virtio_blk_data_plane_stop(VirtIODevice* vdev) {
    VirtioBlk* vblk = disk_of(vdev);
    VirtioBlkDataPlane* s = vblk->dataplane;
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    const unsigned nvqs = s->conf->num_queues;
    if (!vblk->dataplane_started || s->stopping) {
        return;
    }
    // After a failed start no notifier is assigned and no handler attached, so clearing the flags
    // is enough and lets the next start try again.
    if (vblk->dataplane_disabled) {
        vblk->dataplane_disabled = false;
        vblk->dataplane_started = false;
        return;
    }
    s->stopping = true;
    trace_virtio_blk_data_plane_stop(static_cast<void*>(s));
    {
        AioContextGuard guard(s->ctx);
        // The handlers go in the loop's own thread, so that none runs while they are removed.
        aio_wait_bh_oneshot(s->ctx, [s, vdev, nvqs] {
            for (unsigned i = 0; i < nvqs; i++) {
                virtio_queue_aio_detach_host_notifier(virtio_get_queue(vdev, int(i)), s->ctx);
            }
        });
        LocalError ignored;
        // A failure to move the backend back is not reported, and the stop carries on.
        blk_set_aio_context(vblk->blk, zova_get_aio_context(), ignored.out());
    }
    deassign_host_notifiers(bus, nvqs);
    // The last chance to tell the guest of what completed.
    bh_cancel(s->bh);
    // Sent by hand since the bottom half was just cancelled, and before the guest notifiers it
    // signals through are taken away. It also comes after the cleanup above, which can still run a
    // last kick.
    notify_guest_bh(s);
    k->set_guest_notifiers(bus->parent, int(nvqs), false);
    vblk->dataplane_started = false;
    s->stopping = false;
}

void virtio_blk_data_plane_notify(VirtioBlkDataPlane* s, VirtQueue* vq) {
    // Several completions on one queue before the bottom half runs set the same mark, so they cost
    // the guest one interrupt.
    if (s->batch_notifications) {
        s->batch_notify_vqs[size_t(virtio_get_queue_index(vq))] = true;
        bh_schedule(s->bh);
    } else {
        virtio_notify_irqfd(s->vdev, vq);
    }
}

}  // namespace zova
