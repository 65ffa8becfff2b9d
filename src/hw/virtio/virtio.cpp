// The virtio device base type: its status, features and configuration space, its notifications and saved state.
// Its bus and host notifiers are virtio_bus.cpp's, the rings virtqueue.cpp's. A guest mistake goes through
// virtio_error, which breaks the device until a reset.

#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_internal.h"

#include "hw/virtio/virtqueue.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdlib>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/util/never_destroyed.h"
#include "base/util/reentrancy_guard.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/state_change.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_listener.h"
#include "machine/memory/memory_region.h"

namespace zova {

ZOVA_TRACE_EVENT(virtio_notify, "vdev %p vq %p");
ZOVA_TRACE_EVENT(virtio_notify_irqfd, "vdev %p vq %p");
ZOVA_TRACE_EVENT(virtio_set_status, "vdev %p val %u");

namespace {

// The index is the device id, so a new name must go at the position of its id: id 2 gives
// "virtio-blk" and id 16 "virtio-gpu". A null entry marks an id that virtio_init refuses by
// assertion.
constexpr const char* virtio_device_names[] = {
    nullptr,
    "virtio-net",
    "virtio-blk",
    "virtio-serial",
    "virtio-rng",
    "virtio-balloon",
    "virtio-iomem",
    "virtio-rpmsg",
    "virtio-scsi",
    "virtio-9p",
    "virtio-mac-wlan",
    "virtio-rproc-serial",
    "virtio-caif",
    "virtio-mem-balloon",
    nullptr,
    nullptr,
    "virtio-gpu",
    "virtio-clk",
    "virtio-input",
    "vhost-vsock",
    "virtio-crypto",
    "virtio-signal",
    "virtio-pstore",
    "virtio-iommu",
    "virtio-mem",
    "virtio-sound",
    "virtio-user-fs",
    "virtio-pmem",
    "virtio-rpmb",
    "virtio-mac-hwsim",
    "virtio-vid-encoder",
    "virtio-vid-decoder",
    "virtio-scmi",
    "virtio-nitro-sec-mod",
    "vhost-user-i2c",
    "virtio-watchdog",
    "virtio-can",
    "virtio-dmabuf",
    "virtio-param-serv",
    "virtio-audio-pol",
    "virtio-bluetooth",
    "virtio-gpio",
};

}  // namespace

// ---- Device core ----

bool virtio_device_started(const VirtIODevice* vdev, uint8_t status) {
    // With use_started the recorded flag decides and the status argument is ignored: a legacy
    // driver's first kick can start the device before DRIVER_OK is set. Without it the answer
    // comes from the status passed in, which need not be the one stored in the device.
    if (vdev->use_started) {
        return vdev->started;
    }
    return status & VIRTIO_CONFIG_S_DRIVER_OK;
}

// virtio_notify_vector asks this before it lets an interrupt out. The error interrupt looks at the
// disabled flag alone, since the device is broken by the time it is raised.
bool virtio_device_disabled(const VirtIODevice* vdev) { return vdev->disabled || vdev->broken; }

// A start ends the wait for a first kick, while a stop leaves start_on_kick as it is. Without
// use_started the started flag is not touched here.
void virtio_set_started(VirtIODevice* vdev, bool started) {
    if (started) {
        vdev->start_on_kick = false;
    }
    if (vdev->use_started) {
        vdev->started = started;
    }
}

namespace {

// The common end of the interrupt paths that go through the bus. It checks neither the disabled
// nor the broken flag, so a caller has to do that first; with no bus, or a bus without the hook,
// the interrupt is dropped.
void notify_bus(VirtIODevice* vdev, uint16_t vector) {
    // The interrupt may be a message written where the guest chose, its own registers too.
    const ReentrancyScope dma(&vdev->mem_reentrancy_guard);
    VirtioBus* bus = virtio_bus_of(vdev);
    if (!bus) {
        return;
    }
    if (auto* k = VIRTIO_BUS_GET_CLASS(bus); k->notify) {
        k->notify(bus->parent, vector);
    }
}

}  // namespace

// virtio_reset and virtio_update_irq pass VIRTIO_NO_VECTOR here after they changed the isr, so
// that the bus hears of the change with no vector named.
void virtio_notify_vector(VirtIODevice* vdev, uint16_t vector) {
    if (!virtio_device_disabled(vdev)) {
        notify_bus(vdev, vector);
    }
}

namespace {

// Errors of a queue that an IOThread runs and of the main loop's paths reach the list together.
constinit NeverDestroyed<ZovaMutex> errors_reported_lock;

// The kind is the format, not the finished message, so the same error with other numbers counts as
// known. The list grows by at most one entry for each format, and virtio_reset does not clear it,
// so a driver cannot fill the console by resetting between errors.
bool virtio_error_first_of_its_kind(VirtIODevice* vdev, const char* format) {
    LockGuard guard(*errors_reported_lock);
    if (std::ranges::find(vdev->errors_reported, format) != vdev->errors_reported.end()) {
        return false;
    }
    vdev->errors_reported.push_back(format);
    return true;
}

/// Tells the driver that the configuration changed, or, for `error`, that the device needs a reset: that interrupt
/// goes out from a device broken by then, where any other waits for a reset.
void raise_config_interrupt(VirtIODevice* vdev, bool error = false) {
    // Both low bits go in, the one that queue notifications set among them. The isr and the
    // generation change even if the check below holds the interrupt back, so a driver that polls
    // them still sees the change.
    virtio_set_isr(vdev, 3);
    vdev->config_generation++;
    if (error ? !vdev->disabled : !virtio_device_disabled(vdev)) {
        notify_bus(vdev, vdev->config_vector);
    }
}

/// The interrupt of an error that a queue found in an I/O thread: raising it there would take the big lock while
/// the thread holds its context's lock, which the main loop takes under the big lock, so the main loop raises it,
/// unless a reset has ended the error meanwhile.
void raise_error_interrupt_from_main_loop(VirtIODevice* vdev) {
    // The reference keeps the object alive until the bottom half has run. The callback gives it
    // back as its last step, whether or not it raised the interrupt.
    object_ref(vdev);
    replay_loop_hooks.schedule_oneshot_bh(
        zova_get_aio_context(),
        [vdev] {
            constexpr uint8_t waiting = VIRTIO_CONFIG_S_NEEDS_RESET | VIRTIO_CONFIG_S_DRIVER_OK;
            // Both bits must be set, hence the comparison with the whole mask: a plain test for
            // non-zero would also pass with one of them. After a reset the status is 0 and nothing
            // is raised.
            if (vdev->realized && !vdev->disabled && (vdev->status & waiting) == waiting) {
                raise_config_interrupt(vdev, true);
            }
            object_unref(vdev);
        },
        "virtio_error_interrupt");
}

}  // namespace

void virtio_error(VirtIODevice* vdev, const char* format, ...) {
    // A driver can bring each of these about once a register write or two, a reset between them: each kind is
    // printed the first time, and logged as a guest error after that.
    va_list args;
    va_start(args, format);
    // The arguments can be walked once, and just one of the two branches walks them, so no copy of
    // the list is needed. An error that is neither new nor logged skips the formatting altogether.
    if (virtio_error_first_of_its_kind(vdev, format)) {
        error_report_msg_v(format, args);
    } else if (log_enabled(LOGMASK_GUEST_ERRORS)) {
        const std::string message = string_vprintf(format, args);
        log_guest_error("%s: %s\n", vdev->name.c_str(), message.c_str());
    }
    va_end(args);
    // The queues stop first; the driver hears of it once, from the error that broke the device.
    const bool was_broken = vdev->broken.exchange(true);
    // NEEDS_RESET exists for virtio-1 drivers. With a legacy driver the device merely falls
    // silent: virtio_queue_notify ignores its kicks and virtio_notify_vector drops its interrupts
    // until the reset.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return;
    }
    // The atomic OR also hands back the status from before it, which decides on the interrupt.
    // Together with the exchange on the broken flag it makes sure that, of two threads that fail
    // at once, one tells the driver. Before DRIVER_OK no interrupt goes out from here;
    // virtio_set_status covers a device that breaks while it is being started.
    const uint8_t status = vdev->status.fetch_or(VIRTIO_CONFIG_S_NEEDS_RESET);
    if (was_broken || !(status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // The thread that holds the big lock may call into the bus directly. Any other hands the
    // interrupt to the main loop.
    if (zova_mutex_iothread_locked()) {
        raise_config_interrupt(vdev, true);
    } else {
        raise_error_interrupt_from_main_loop(vdev);
    }
}

// The size is the furthest end among the offered features, and at least min_size. With min_size 24
// and offered rows that end at 34 and 26 the result is 34; a row whose feature is not offered adds
// nothing. A row with flags 0 ends the table.
size_t virtio_get_config_size(const VirtIOConfigSizeParams* params, uint64_t host_features) {
    size_t config_size = params->min_size;
    for (const VirtIOFeature* row = params->feature_sizes; row->flags; row++) {
        if (host_features & row->flags) {
            config_size = std::max(row->end, config_size);
        }
    }
    // A table row that ends beyond max_size is a programming mistake in the device, not something
    // a guest can bring about, so it stops the program.
    assert(config_size <= params->max_size);
    return config_size;
}

void virtio_device_set_child_bus_name(VirtIODevice* vdev, std::string_view bus_name) { vdev->bus_name = bus_name; }

// An id that is not listed counts as refused, so a new device type gets no legacy interface until
// it is added here. Ids 6 and 10 are refused although they lie between listed ones.
bool virtio_legacy_allowed(const VirtIODevice* vdev) {
    switch (vdev->device_id) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12: return true;
    default: return false;
    }
}

namespace {

void virtio_vmstate_change(VirtIODevice* vdev, bool running, RunState) {
    // A VM that resumes while its driver has not started the device takes the stopping path below,
    // just as a VM that stops does.
    const bool backend_run = running && virtio_device_started(vdev, vdev->status);
    // Stored before the hooks run, since the status write below repeats the old value and the new
    // vm_running is what a device's hook can tell the difference by.
    vdev->vm_running = running;
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = bus ? VIRTIO_BUS_GET_CLASS(bus) : nullptr;
    // The order mirrors itself. On a start the device hears of it first and the bus second; on a
    // stop the bus goes first and the device last. Writing the same status again changes no
    // DRIVER_OK bit, so the started flag stays, but the device's set_status hook still runs.
    if (backend_run) {
        virtio_set_status(vdev, vdev->status);
    }
    if (k && k->vmstate_change) {
        k->vmstate_change(bus->parent, backend_run);
    }
    if (!backend_run) {
        virtio_set_status(vdev, vdev->status);
    }
}

}  // namespace

// The device has to be on its bus already if it wants vector lists, since their number comes from
// the bus. virtio_cleanup must follow at the end of the device's life, or the run state handler
// registered here would be called for a device that is gone.
void virtio_init(VirtIODevice* vdev, uint16_t device_id, size_t config_size) {
    assert(device_id < std::size(virtio_device_names) && virtio_device_names[device_id]);
    VirtioBus* bus = virtio_bus_of(vdev);
    const int nvectors =
        bus && VIRTIO_BUS_GET_CLASS(bus)->query_nvectors ? VIRTIO_BUS_GET_CLASS(bus)->query_nvectors(bus->parent) : 0;
    // A bus that reports no vectors, or a negative number, leaves the table empty.
    // virtio_queue_set_vector then records the vector in the queue and keeps no lists.
    vdev->vector_queue_lists.assign(size_t(std::max(nvectors, 0)), nullptr);
    vdev->device_id = device_id;
    vdev->start_on_kick = false;
    vdev->started = false;
    vdev->vhost_started = false;
    vdev->status = 0;
    vdev->isr = 0;
    vdev->queue_sel = 0;
    vdev->config_vector = VIRTIO_NO_VECTOR;
    // All the slots exist from the start, so a pointer to a queue stays valid while queues are
    // added and deleted. A slot counts as in use while its vring.num is not zero.
    vdev->vq = std::make_unique<VirtQueue[]>(VIRTIO_QUEUE_MAX);
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vdev = vdev;
        vdev->vq[i].queue_index = uint16_t(i);
    }
    vdev->vm_running = runstate_running();
    vdev->broken = false;
    vdev->name = virtio_device_names[device_id];
    vdev->config.assign(config_size, 0);
    vdev->run_state_handler = zdev_add_vm_change_state_handler(vdev, VMStateChangeHandler(virtio_vmstate_change, vdev));
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    vdev->use_guest_notifier_mask = true;
}

void virtio_cleanup(VirtIODevice* vdev) {
    // The exchange clears the pointer before the removal, so a second call finds nothing to
    // remove.
    if (VMStateChangeEntry* entry = std::exchange(vdev->run_state_handler, nullptr)) {
        vm_state_change_handler_remove(entry);
    }
}

// Returns null for a size outside 1 to VIRTIO_QUEUE_MAX and when no slot is free. The queue gets
// the lowest free slot, so the order of the calls decides the queue numbers that the driver sees.
VirtQueue* virtio_add_queue(VirtIODevice* vdev, int queue_size, VirtIOHandleOutput handler) {
    if (queue_size <= 0 || unsigned(queue_size) > VIRTIO_QUEUE_MAX) {
        return nullptr;
    }
    unsigned i = 0;
    while (i < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num != 0) {
        i++;
    }
    if (i == VIRTIO_QUEUE_MAX) {
        return nullptr;
    }
    VirtQueue* vq = &vdev->vq[i];
    // num is the size in force, which the driver may change later; num_default keeps the size the
    // device asked for. The saved state compares the two to see whether the sizes need a section
    // of their own.
    vq->vring.num = vq->vring.num_default = unsigned(queue_size);
    vq->vring.align = 4096;
    vq->output_handler = handler;
    // As long as the largest ring the guest may set, not the default one.
    vq->used_elements.assign(VIRTIO_QUEUE_MAX, VirtQueueElement{});
    return vq;
}

// A zero num frees the slot for virtio_add_queue. Since clear() alone keeps the memory,
// shrink_to_fit asks for it back: the array holds VIRTIO_QUEUE_MAX elements whatever the size of
// the ring.
void virtio_delete_queue(VirtQueue* vq) {
    vq->vring.num = 0;
    vq->vring.num_default = 0;
    vq->output_handler = nullptr;
    vq->used_elements.clear();
    vq->used_elements.shrink_to_fit();
    virtqueue_drop_caches(vq);
}

void virtio_del_queue(VirtIODevice* vdev, int n) {
    if (n < 0 || unsigned(n) >= VIRTIO_QUEUE_MAX) {
        std::abort();
    }
    virtio_delete_queue(&vdev->vq[n]);
}

// Counts up to the first unused slot, so the queues in use have to lie without a gap: a queue
// behind a deleted one is not counted here, nor saved by virtio_save, nor reached by the memory
// listener.
int virtio_get_num_queues(const VirtIODevice* vdev) {
    int i = 0;
    while (unsigned(i) < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num) {
        i++;
    }
    return i;
}

// n must be below VIRTIO_QUEUE_MAX in these three, as it goes to the array unchecked. A slot that
// was never added is still a valid queue, with size 0.
VirtQueue* virtio_get_queue(VirtIODevice* vdev, int n) { return &vdev->vq[n]; }
int virtio_queue_get_num(VirtIODevice* vdev, int n) { return int(vdev->vq[n].vring.num); }
int virtio_queue_get_max_num(VirtIODevice* vdev, int n) { return int(vdev->vq[n].vring.num_default); }

// A driver may lay out a queue's rings while an IOThread serves it (after a queue reset, or by rewriting them
// while it runs): the rings change where the queue's handlers cannot see them half changed.

void virtio_queue_set_num(VirtIODevice* vdev, int n, int num) {
    VRing* vring = &vdev->vq[n].vring;
    // The driver may change a size but neither create nor delete a queue through it. From 256, a
    // write of 128 is taken and a write of 0 ignored; on an unused slot, where num is 0, a write
    // of 64 is ignored. The limit is VIRTIO_QUEUE_MAX, not the device's default.
    if (!!num != !!vring->num || num < 0 || unsigned(num) > VIRTIO_QUEUE_MAX) {
        return;
    }
    // The same size again needs no change, so the queue is not taken away from whoever serves it.
    if (vring->num == unsigned(num)) {
        return;
    }
    virtio_queue_change_unserved(&vdev->vq[n], [&] {
        vring->num = unsigned(num);
        // The caches were sized for the old ring.
        if (vring->desc) {
            virtio_init_region_cache(vdev, n);
        }
    });
}

void virtio_queue_set_addr(VirtIODevice* vdev, int n, uint64_t addr) {
    if (!vdev->vq[n].vring.num) {
        return;
    }
    // Just the descriptor address is stored; virtio_queue_update_rings goes on from it.
    // virtio_queue_set_rings is the counterpart for drivers that give all three addresses.
    virtio_queue_change_unserved(&vdev->vq[n], [&] {
        vdev->vq[n].vring.desc = addr;
        virtio_queue_update_rings(vdev, n);
    });
}

void virtio_queue_set_align(VirtIODevice* vdev, int n, int align) {
    // The alignment belongs to the legacy ring layout, so a virtio-1 driver's attempt is reported
    // and ignored. For the rest, a transport may call this only if its class declares variable
    // alignment, or the assertion below fails.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        error_report_msg("tried to modify queue alignment for virtio-1 device");
        return;
    }
    VirtioBus* bus = virtio_bus_of(vdev);
    assert(bus && VIRTIO_BUS_GET_CLASS(bus)->has_variable_vring_alignment);
    if (align == 0) {
        return;
    }
    virtio_queue_change_unserved(&vdev->vq[n], [&] {
        vdev->vq[n].vring.align = unsigned(align);
        virtio_queue_update_rings(vdev, n);
    });
}

void virtio_queue_set_rings(VirtIODevice* vdev, int n, uint64_t desc, uint64_t avail, uint64_t used) {
    VRing* vring = &vdev->vq[n].vring;
    if (!vring->num) {
        return;
    }
    // All three addresses and the cache change in one step, so that a handler in an IOThread meets
    // either the old rings or the new ones. Nothing is derived from the descriptor address here,
    // hence no virtio_queue_update_rings.
    virtio_queue_change_unserved(&vdev->vq[n], [&] {
        vring->desc = desc;
        vring->avail = avail;
        vring->used = used;
        virtio_init_region_cache(vdev, n);
    });
}

bool virtio_queue_enabled_legacy(VirtIODevice* vdev, int n) { return vdev->vq[n].vring.desc != 0; }

// A bus that keeps an enable state of its own is asked first. Otherwise a queue counts as enabled
// once its descriptor address is not zero.
bool virtio_queue_enabled(VirtIODevice* vdev, int n) {
    VirtioBus* bus = virtio_bus_of(vdev);
    if (bus && VIRTIO_BUS_GET_CLASS(bus)->queue_enabled) {
        return VIRTIO_BUS_GET_CLASS(bus)->queue_enabled(bus->parent, n);
    }
    return virtio_queue_enabled_legacy(vdev, n);
}

void virtio_queue_enable(VirtIODevice* vdev, uint32_t n) {
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->queue_enable) {
        k->queue_enable(vdev, n);
    }
}

/// An IOThread that serves the queue lets go of it first, and takes it again once it is reset: nothing may be taken
/// from the ring between the device's own reset of the queue, which waits for the requests taken before, and the
/// queue's, nor may the ring be read while it is reset.
void virtio_queue_reset(VirtIODevice* vdev, uint32_t n) {
    VirtQueue* vq = &vdev->vq[n];
    // Both are read before the detach, because the queue has to be attached again to the same
    // context and in the same mode afterwards.
    AioContext* const ctx = vq->served_in;
    const bool polled = vq->served_polled;
    if (ctx) {
        virtio_queue_change_unserved(vq, [vq, ctx] { virtio_queue_aio_detach_host_notifier(vq, ctx); });
    }
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->queue_reset) {
        k->queue_reset(vdev, n);
    }
    // With no IOThread on the queue there is nobody to race with, so the slot is reset right here.
    if (!ctx) {
        virtqueue_reset_slot(vq);
        return;
    }
    // In the thread itself, where what the device's reset left behind (a notification it batched) also runs.
    AioContextGuard guard(ctx);
    // The reset and the attach share one callback, so the thread cannot run the queue's handler
    // between them. The call waits for the callback, so the queue is reset and served again when
    // this function returns.
    aio_wait_bh_oneshot(ctx, [vq, ctx, polled] {
        virtqueue_reset_slot(vq);
        if (polled) {
            virtio_queue_aio_attach_host_notifier(vq, ctx);
        } else {
            virtio_queue_aio_attach_host_notifier_no_poll(vq, ctx);
        }
    });
}

int virtio_set_features_nocheck(VirtIODevice* vdev, uint64_t value) {
    // Bits that the device does not offer are dropped, not refused, and -1 reports that this
    // happened. With offered bits 0110 and a value of 1010, the driver ends up with 0010 and the
    // result is -1. The hook runs before the store, so guest_features still holds the old set
    // while it works.
    const bool bad = (value & ~vdev->host_features) != 0;
    value &= vdev->host_features;
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->set_features) {
        k->set_features(vdev, value);
    }
    vdev->guest_features = value;
    return bad ? -1 : 0;
}

// The results differ in meaning: -EINVAL says that nothing was changed, while -1 says that the
// features were set without the ones the device does not offer.
int virtio_set_features(VirtIODevice* vdev, uint64_t value) {
    // Once the driver has accepted the features, or the queues may run (a kick before DRIVER_OK starts a
    // dataplane), the rings and whoever serves them go by the features as they are.
    const uint8_t status = vdev->status;
    VirtioBus* bus = virtio_bus_of(vdev);
    if ((status & (VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK)) || virtio_device_started(vdev, status) ||
        (bus && bus->ioeventfd_started)) {
        return -EINVAL;
    }
    if (virtio_has_feature(value, VIRTIO_F_BAD_FEATURE)) {
        log_guest_error("virtio_set_features: guest driver for %s has enabled UNUSED(30) feature bit!\n",
                        vdev->name.c_str());
    }
    const int ret = virtio_set_features_nocheck(vdev, value);
    // guest_features already holds the new set, and the caches are built to match it. Queues whose
    // size is 0 have no ring and are passed over.
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) || virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        // The ring sizes (or layouts) changed.
        for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (vdev->vq[i].vring.num) {
                virtio_init_region_cache(vdev, int(i));
            }
        }
    }
    // A legacy driver may kick a queue before it sets DRIVER_OK. The flag lets virtio_queue_notify
    // take that first kick as the start.
    if (ret == 0 && !virtio_device_started(vdev, vdev->status) && !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    return ret;
}

int virtio_set_status(VirtIODevice* vdev, uint8_t value) {
    trace_virtio_set_status(static_cast<void*>(vdev), value);
    auto* k = VIRTIO_DEVICE_GET_CLASS(vdev);
    const uint8_t status = vdev->status;
    // This runs on the step that sets FEATURES_OK, not on later writes that repeat it. A refusal
    // returns before anything is stored, so the driver reads the bit back as clear and knows that
    // its features were not accepted.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) && !(status & VIRTIO_CONFIG_S_FEATURES_OK) &&
        (value & VIRTIO_CONFIG_S_FEATURES_OK)) {
        // A device that offers IOMMU_PLATFORM insists on it: a driver that leaves the feature out
        // is refused with -EFAULT.
        if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM) &&
            !virtio_vdev_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            return -EFAULT;
        }
        if (k->validate_features) {
            if (const int ret = k->validate_features(vdev)) {
                return ret;
            }
        }
    }
    // The device's own bit stays until a reset, whatever the driver last read.
    if (value != 0) {
        value |= status & VIRTIO_CONFIG_S_NEEDS_RESET;
    }
    // The exclusive or picks out a change of the bit. Going from 0x03 to 0x07 starts the device
    // and from 0x07 to 0 stops it, while 0x07 written again leaves the flag alone. It is set
    // before the hook runs, so the hook already sees the new state through virtio_device_started.
    if ((status ^ value) & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_set_started(vdev, value & VIRTIO_CONFIG_S_DRIVER_OK);
    }
    // The status is stored after the hook, so inside it vdev->status is still the old one and the
    // new one is the argument.
    if (k->set_status) {
        k->set_status(vdev, value);
    }
    // An I/O thread, or the device's own hook, may set that bit meanwhile, which a plain store would lose.
    uint8_t now = vdev->status;
    uint8_t stored = 0;
    // A failed exchange loads the current status into now, and the value is worked out afresh from
    // it. A write of 0 is the reset and clears NEEDS_RESET with the rest.
    do {
        stored = value ? uint8_t(value | (now & VIRTIO_CONFIG_S_NEEDS_RESET)) : 0;
    } while (!vdev->status.compare_exchange_weak(now, stored));
    // A device that broke as the driver started it (a back end that could not start) tells the driver as any
    // other error under DRIVER_OK does.
    constexpr uint8_t waiting = VIRTIO_CONFIG_S_NEEDS_RESET | VIRTIO_CONFIG_S_DRIVER_OK;
    // Both bits are stored and neither was there at the start, so the break happened during this
    // call. For example, at status 0x0b the driver writes 0x0f and the hook calls virtio_error:
    // that sets 0x40 but sees no DRIVER_OK and stays silent. The loop then stores 0x4f, and the
    // interrupt goes out here.
    if ((stored & waiting) == waiting && !(status & waiting)) {
        raise_config_interrupt(vdev, true);
    }
    return 0;
}

bool virtio_driver_status_allowed(VirtIODevice* vdev, uint8_t value) {
    // These are the bits that are set now and missing from the new value: status 0x0f and a write
    // of 0x07 give 0x08. NEEDS_RESET is left out, since it is the device's own bit and a driver
    // may write without it. A value of 0 is a reset and passes.
    const uint8_t cleared = vdev->status & uint8_t(~value) & uint8_t(~VIRTIO_CONFIG_S_NEEDS_RESET);
    if (value == 0 || cleared == 0) {
        return true;
    }
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        virtio_error(vdev, "%s: the driver cleared status bits 0x%x without a reset", vdev->name.c_str(),
                     unsigned(cleared));
    } else {
        log_guest_error("%s: the driver cleared status bits 0x%x without a reset\n", vdev->name.c_str(),
                        unsigned(cleared));
    }
    return false;
}

// The order matters. The status goes to 0 first, so the device's hook stops its work while the
// features and rings are still those it ran with. The device's reset hook follows, then the common
// state is cleared, and the queue slots come last.
void virtio_reset(VirtIODevice* vdev) {
    virtio_set_status(vdev, 0);
    // Guests of this system's targets drive their legacy devices little-endian.
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->reset) {
        k->reset(vdev);
    }
    vdev->start_on_kick = false;
    vdev->started = false;
    vdev->broken = false;
    vdev->guest_features = 0;
    vdev->queue_sel = 0;
    // virtio_set_status stored a 0 already, but an error found since then, in the reset hook for
    // one, would have set NEEDS_RESET again.
    vdev->status = 0;
    vdev->disabled = false;
    vdev->isr = 0;
    vdev->config_vector = VIRTIO_NO_VECTOR;
    // This has to come after the broken and disabled flags are cleared, or virtio_notify_vector
    // would drop it, and after the isr is 0, so that the bus finds the cleared value.
    virtio_notify_vector(vdev, VIRTIO_NO_VECTOR);
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        virtqueue_reset_slot(&vdev->vq[i]);
    }
}

// ---- Configuration space ----

namespace {

template <class T>
uint32_t config_read(VirtIODevice* vdev, uint32_t addr) {
    // The sum is made in 64 bits so that it cannot wrap: address 0xffffffff with a 4-byte read
    // gives 0x100000003, which is beyond the space. Such a read returns all ones in 32 bits,
    // whatever the width of the access.
    if (uint64_t(addr) + sizeof(T) > vdev->config.size()) {
        return uint32_t(-1);
    }
    // The device refreshes the whole buffer before each read within range, so the bytes kept here
    // are a copy and the device's own state is what counts.
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->get_config) {
        k->get_config(vdev, vdev->config.data());
    }
    return to_order<std::endian::little>(load_unaligned<T>(vdev->config.data() + addr));
}

template <class T>
void config_write(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    // A write that runs over the end is ignored whole, including the part that would fit.
    if (uint64_t(addr) + sizeof(T) > vdev->config.size()) {
        return;
    }
    // The data is cut to the width of the access before it is stored. The hook then gets the whole
    // space without word of which bytes changed, so it has to compare them with its own state if
    // that matters.
    store_unaligned<T>(vdev->config.data() + addr, to_order<std::endian::little>(T(data)));
    if (auto* k = VIRTIO_DEVICE_GET_CLASS(vdev); k->set_config) {
        k->set_config(vdev, vdev->config.data());
    }
}

}  // namespace

uint32_t virtio_config_readb(VirtIODevice* vdev, uint32_t addr) { return config_read<uint8_t>(vdev, addr); }
uint32_t virtio_config_readw(VirtIODevice* vdev, uint32_t addr) { return config_read<uint16_t>(vdev, addr); }
uint32_t virtio_config_readl(VirtIODevice* vdev, uint32_t addr) { return config_read<uint32_t>(vdev, addr); }
void virtio_config_writeb(VirtIODevice* vdev, uint32_t addr, uint32_t data) { config_write<uint8_t>(vdev, addr, data); }
void virtio_config_writew(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    config_write<uint16_t>(vdev, addr, data);
}
void virtio_config_writel(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    config_write<uint32_t>(vdev, addr, data);
}
// The modern accessors give the same results as the ones above, because both read and write the
// space as little-endian.
uint32_t virtio_config_modern_readb(VirtIODevice* vdev, uint32_t addr) { return config_read<uint8_t>(vdev, addr); }
uint32_t virtio_config_modern_readw(VirtIODevice* vdev, uint32_t addr) { return config_read<uint16_t>(vdev, addr); }
uint32_t virtio_config_modern_readl(VirtIODevice* vdev, uint32_t addr) { return config_read<uint32_t>(vdev, addr); }
void virtio_config_modern_writeb(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    config_write<uint8_t>(vdev, addr, data);
}
void virtio_config_modern_writew(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    config_write<uint16_t>(vdev, addr, data);
}
void virtio_config_modern_writel(VirtIODevice* vdev, uint32_t addr, uint32_t data) {
    config_write<uint32_t>(vdev, addr, data);
}

// ---- Interrupts and kicks ----

void virtio_set_isr(VirtIODevice* vdev, uint8_t bits) {
    // The plain load spares the atomic write when the bits are already there, the usual case under
    // a busy queue. With isr 1, bits 1 need nothing, while bits 3 still go through the OR.
    if ((vdev->isr.load(std::memory_order_relaxed) & bits) != bits) {
        vdev->isr.fetch_or(bits);
    }
}

void virtio_notify(VirtIODevice* vdev, VirtQueue* vq) {
    const ReentrancyScope dma(&vdev->mem_reentrancy_guard);
    if (!virtio_should_notify(vdev, vq)) {
        return;
    }
    trace_virtio_notify(static_cast<void*>(vdev), static_cast<void*>(vq));
    // The isr is set before the interrupt goes out, so that a driver that reads it in its handler
    // finds the bit.
    virtio_set_isr(vdev, 1);
    virtio_notify_vector(vdev, vq->vector);
}

// Signals the queue's guest notifier instead of calling the bus, so the caller needs no access to
// the transport. Either guest_notifier_read picks the signal up in the main loop, or, when the
// handler was set with with_irqfd, another reader of the descriptor does.
void virtio_notify_irqfd(VirtIODevice* vdev, VirtQueue* vq) {
    if (!virtio_should_notify(vdev, vq)) {
        return;
    }
    trace_virtio_notify_irqfd(static_cast<void*>(vdev), static_cast<void*>(vq));
    virtio_set_isr(vdev, 1);
    (void)event_notifier_signal(&vq->guest_notifier);
}

namespace {

void guest_notifier_read(VirtQueue* vq) {
    // Signals that came in since the last read merge into one interrupt. The drain also tells
    // whether there was any, which virtio_queue_set_guest_notifier_fd_handler relies on when it
    // calls this without knowing.
    if (event_notifier_drain(&vq->guest_notifier)) {
        virtio_set_isr(vq->vdev, 1);
        virtio_notify_vector(vq->vdev, vq->vector);
    }
}

}  // namespace

void virtio_queue_set_guest_notifier_fd_handler(VirtQueue* vq, bool assign, bool with_irqfd) {
    const int fd = event_notifier_fd(&vq->guest_notifier);
    if (assign && !with_irqfd) {
        main_loop_set_fd_handler(fd, {guest_notifier_read, vq}, nullptr);
    } else {
        // Reached on a removal and also on an assignment with irqfd: in that case the main loop
        // must not read the descriptor, or it would take signals meant for the other reader.
        main_loop_set_fd_handler(fd, nullptr, nullptr);
    }
    if (!assign) {
        // A signal may have raced with the removal.
        guest_notifier_read(vq);
    }
}

void virtio_notify_config(VirtIODevice* vdev) {
    // Before DRIVER_OK the driver does not expect interrupts, so the change passes without one,
    // and without a step of the generation.
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    raise_config_interrupt(vdev);
}

void virtio_update_irq(VirtIODevice* vdev) { virtio_notify_vector(vdev, VIRTIO_NO_VECTOR); }

uint16_t virtio_queue_vector(VirtIODevice* vdev, int n) {
    // The cast turns a negative n into a large number, so one comparison covers both ends of the
    // range.
    return unsigned(n) < VIRTIO_QUEUE_MAX ? vdev->vq[n].vector : VIRTIO_NO_VECTOR;
}

void virtio_queue_set_vector(VirtIODevice* vdev, int n, uint16_t vector) {
    if (unsigned(n) >= VIRTIO_QUEUE_MAX) {
        return;
    }
    VirtQueue* vq = &vdev->vq[n];
    if (!vdev->vector_queue_lists.empty()) {
        // The queue leaves its old list first, while its vector field still says which list that
        // is. Queues that share a vector form a singly linked list, with its head in
        // vector_queue_lists.
        if (vq->vector != VIRTIO_NO_VECTOR && vq->vector < vdev->vector_queue_lists.size()) {
            // The walk holds the address of the link, not the queue before it, so the head and a
            // later entry are unlinked by the same assignment.
            for (VirtQueue** link = &vdev->vector_queue_lists[vq->vector]; *link; link = &(*link)->next_in_vector) {
                if (*link == vq) {
                    *link = vq->next_in_vector;
                    break;
                }
            }
            vq->next_in_vector = nullptr;
        }
    }
    vq->vector = vector;
    // A vector beyond the table is still recorded in the queue but joins no list. New queues go in
    // at the head: after queue 0 and then queue 1 are set to vector 3, a walk of that list meets 1
    // and then 0.
    if (!vdev->vector_queue_lists.empty() && vector != VIRTIO_NO_VECTOR && vector < vdev->vector_queue_lists.size()) {
        vq->next_in_vector = vdev->vector_queue_lists[vector];
        vdev->vector_queue_lists[vector] = vq;
    }
}

VirtQueue* virtio_vector_first_queue(VirtIODevice* vdev, uint16_t vector) {
    return vector < vdev->vector_queue_lists.size() ? vdev->vector_queue_lists[vector] : nullptr;
}

VirtQueue* virtio_vector_next_queue(VirtQueue* vq) { return vq->next_in_vector; }

void virtio_queue_notify(VirtIODevice* vdev, int n) {
    VirtQueue* vq = &vdev->vq[n];
    // A queue without rings has nothing to read, and a broken device stays idle until its reset,
    // so the kick is lost in both cases.
    if (!vq->vring.desc || vdev->broken) {
        return;
    }
    trace_virtio_queue_notify(static_cast<void*>(vdev), n, static_cast<void*>(vq));
    // The event loop that watches the notifier runs the handler then, which may be in another
    // thread; running it here too could put two threads on the same ring.
    if (vq->host_notifier_active) {
        (void)event_notifier_signal(&vq->host_notifier);
        return;
    }
    if (!vq->output_handler) {
        return;
    }
    const ReentrancyScope dma(&vdev->mem_reentrancy_guard);
    vq->output_handler(vdev, vq);
    // The legacy start without DRIVER_OK. It comes after the handler, so during that first kick
    // virtio_device_started does not report the start yet.
    if (vdev->start_on_kick) {
        virtio_set_started(vdev, true);
    }
}

void virtio_queue_notify_later(VirtIODevice* vdev, VirtQueue* vq) {
    // With a notifier the handler runs again when its event loop next looks at it, after whatever else is ready.
    if (vq->host_notifier_active) {
        (void)event_notifier_signal(&vq->host_notifier);
        return;
    }
    // The object must outlive the wait for the bottom half. The later call goes through
    // virtio_queue_notify, so a device that broke or was reset in between is checked afresh.
    object_ref(vdev);
    const int n = virtio_get_queue_index(vq);
    replay_loop_hooks.schedule_oneshot_bh(
        zova_get_aio_context(),
        [vdev, n] {
            // The device may have gone meanwhile; the queue array stays with the object.
            if (vdev->realized) {
                virtio_queue_notify(vdev, n);
            }
            object_unref(vdev);
        },
        "virtio_queue_notify_later");
}

// Limits one run of a handler to as many pops as the ring has entries, so a driver that refills
// the ring as fast as it is emptied cannot hold the event loop.
VirtQueueRun::VirtQueueRun(VirtIODevice* vdev, VirtQueue* vq)
    : vdev_(vdev), vq_(vq), left_(virtio_queue_get_num(vdev, virtio_get_queue_index(vq))) {}

VirtQueueRun::~VirtQueueRun() {
    // A run that used up its allowance may leave requests behind for which no new kick will come,
    // so the queue is scheduled again. With a ring of 256, this happens if all 256 pops were made
    // and the ring is still not empty.
    if (left_ == 0 && !virtio_queue_empty(vq_)) {
        virtio_queue_notify_later(vdev_, vq_);
    }
}

VirtQueueElement* VirtQueueRun::pop(size_t size) {
    if (left_ == 0) {
        return nullptr;
    }
    // Each call counts, even one that finds the ring empty.
    left_--;
    return virtqueue_pop(vq_, size);
}

// ---- Saved state ----

namespace {

// These predicates decide which optional sections a save writes. A section left out means the
// default, so the loader must set up the default itself: for the byte order, little-endian.
bool endian_needed(VirtIODevice* vdev) {
    assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN);
    return vdev->device_endian != VIRTIO_DEVICE_ENDIAN_LITTLE;
}
// The main part of the stream has room for 32 feature bits, so a device that offers higher ones
// adds this section. load_device_state asks the same question to know which of the two values to
// apply.
bool features64_needed(VirtIODevice* vdev) { return (vdev->host_features >> 32) != 0; }
bool virtqueues_needed(VirtIODevice* vdev) { return virtio_host_has_feature(vdev, VIRTIO_F_VERSION_1); }
bool packed_needed(VirtIODevice* vdev) { return virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED); }
// True once a driver has changed some queue's size, as the main part carries the current size and
// not the default.
bool ringsize_needed(VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num != vdev->vq[i].vring.num_default) {
            return true;
        }
    }
    return false;
}
bool broken_needed(VirtIODevice* vdev) { return vdev->broken; }
bool started_needed(VirtIODevice* vdev) { return vdev->started; }
bool disabled_needed(VirtIODevice* vdev) { return vdev->disabled; }
bool extra_state_needed(VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    return bus && VIRTIO_BUS_GET_CLASS(bus)->has_extra_state && VIRTIO_BUS_GET_CLASS(bus)->has_extra_state(bus->parent);
}

// The loops of these pairs run over all the slots, used or not, so the length of each section does
// not depend on the queues. A putter and its getter must keep the same order and widths. The
// descriptor address is missing here, since virtio_save writes it.
int put_vq_addresses(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        zova_file_put_be64(f, vdev->vq[i].vring.avail);
        zova_file_put_be64(f, vdev->vq[i].vring.used);
    }
    return 0;
}
int get_vq_addresses(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vring.avail = zova_file_get_be64(f);
        vdev->vq[i].vring.used = zova_file_get_be64(f);
    }
    return 0;
}
int put_ring_sizes(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        zova_file_put_be32(f, vdev->vq[i].vring.num_default);
    }
    return 0;
}
int get_ring_sizes(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vring.num_default = zova_file_get_be32(f);
    }
    return 0;
}
int put_packed_queues(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        const VirtQueue& vq = vdev->vq[i];
        // A packed ring keeps no indexes in guest memory from which the positions could be read
        // back, so they are saved with their wrap counters. That makes 10 bytes a queue: 2 and 1
        // for each position, and 4 for the count in use.
        zova_file_put_be16(f, vq.last_avail_idx);
        zova_file_put_byte(f, vq.last_avail_wrap_counter);
        zova_file_put_be16(f, vq.used_idx);
        zova_file_put_byte(f, vq.used_wrap_counter);
        zova_file_put_be32(f, vq.inuse);
    }
    return 0;
}
int get_packed_queues(ZOVAFile* f, VirtIODevice* vdev) {
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtQueue& vq = vdev->vq[i];
        vq.last_avail_idx = zova_file_get_be16(f);
        vq.last_avail_wrap_counter = zova_file_get_byte(f) != 0;
        vq.used_idx = zova_file_get_be16(f);
        vq.used_wrap_counter = zova_file_get_byte(f) != 0;
        vq.inuse = zova_file_get_be32(f);
    }
    return 0;
}
int put_extra_state(ZOVAFile* f, VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    // The bus is not checked because this section is written only when extra_state_needed has
    // found one.
    if (auto* k = VIRTIO_BUS_GET_CLASS(bus); k->save_extra_state) {
        k->save_extra_state(bus->parent, f);
    }
    return 0;
}
int get_extra_state(ZOVAFile* f, VirtIODevice* vdev) {
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = bus ? VIRTIO_BUS_GET_CLASS(bus) : nullptr;
    // The section is in the stream, so without a loader its bytes could not be consumed and what
    // follows would be misread; the load fails instead.
    if (!k || !k->load_extra_state) {
        return -1;
    }
    return k->load_extra_state(bus->parent, f);
}

constexpr auto virtqueues_info = vmstate_info<get_vq_addresses, put_vq_addresses>("virtqueue_state");
constexpr auto ringsize_info = vmstate_info<get_ring_sizes, put_ring_sizes>("ringsize_state");
constexpr auto packed_info = vmstate_info<get_packed_queues, put_packed_queues>("packed_virtqueue_state");
constexpr auto extra_state_info = vmstate_info<get_extra_state, put_extra_state>("virtqueue_extra_state");

constexpr VMStateField endian_fields[] = {VMSTATE(VirtIODevice, device_endian)};
constexpr VMStateField features64_fields[] = {VMSTATE(VirtIODevice, guest_features)};
constexpr VMStateField virtqueues_fields[] = {VMSTATE_WHOLE(VirtIODevice, "vq", virtqueues_info)};
constexpr VMStateField ringsize_fields[] = {VMSTATE_WHOLE(VirtIODevice, "vq", ringsize_info)};
constexpr VMStateField broken_fields[] = {VMSTATE(VirtIODevice, broken)};
constexpr VMStateField extra_fields[] = {VMSTATE_WHOLE(VirtIODevice, "extra_state", extra_state_info)};
constexpr VMStateField started_fields[] = {VMSTATE(VirtIODevice, started)};
constexpr VMStateField packed_fields[] = {VMSTATE_WHOLE(VirtIODevice, "vq", packed_info)};
constexpr VMStateField disabled_fields[] = {VMSTATE(VirtIODevice, disabled)};

// The section names and versions are part of the stream format. Changing one makes older saved
// states unreadable.
#define VIRTIO_SUBSECTION(var, sub_name, need, field_table)                                                     \
    constexpr VMStateDescription var {                                                                          \
        .name = sub_name, .version_id = 1, .minimum_version_id = 1, .needed = hook<need>, .fields = field_table \
    }

VIRTIO_SUBSECTION(endian_vmstate, "virtio/device_endian", endian_needed, endian_fields);
VIRTIO_SUBSECTION(features64_vmstate, "virtio/64bit_features", features64_needed, features64_fields);
VIRTIO_SUBSECTION(virtqueues_vmstate, "virtio/virtqueues", virtqueues_needed, virtqueues_fields);
VIRTIO_SUBSECTION(ringsize_vmstate, "virtio/ringsize", ringsize_needed, ringsize_fields);
VIRTIO_SUBSECTION(broken_vmstate, "virtio/broken", broken_needed, broken_fields);
VIRTIO_SUBSECTION(extra_vmstate, "virtio/extra_state", extra_state_needed, extra_fields);
VIRTIO_SUBSECTION(started_vmstate, "virtio/started", started_needed, started_fields);
VIRTIO_SUBSECTION(packed_vmstate, "virtio/packed_virtqueues", packed_needed, packed_fields);
VIRTIO_SUBSECTION(disabled_vmstate, "virtio/disabled", disabled_needed, disabled_fields);

constexpr const VMStateDescription* virtio_subsections[] = {
    &endian_vmstate, &features64_vmstate, &virtqueues_vmstate, &ringsize_vmstate, &broken_vmstate,
    &extra_vmstate,  &started_vmstate,    &packed_vmstate,     &disabled_vmstate,
};

constexpr VMStateDescription virtio_vmstate{
    .name = "virtio", .version_id = 1, .minimum_version_id = 1, .subsections = virtio_subsections};

}  // namespace

// The order of the writes is the stream format: load_device_state must read the same fields in the
// same order and widths. The device must be on a bus, since the bus class is used without a check.
int virtio_save(VirtIODevice* vdev, ZOVAFile* f) {
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->save_config) {
        k->save_config(bus->parent, f);
    }
    zova_file_put_byte(f, vdev->status);
    zova_file_put_byte(f, vdev->isr.load());
    zova_file_put_be16(f, vdev->queue_sel);
    // Just the low 32 bits fit here. The full set goes into the 64-bit features section, if the
    // device offers any high bit.
    zova_file_put_be32(f, uint32_t(vdev->guest_features));
    // The length goes ahead of the bytes so that a loader with a configuration space of another
    // size can still find the end of them.
    zova_file_put_be32(f, uint32_t(vdev->config.size()));
    zova_file_put_buffer(f, vdev->config);
    const int n = virtio_get_num_queues(vdev);
    zova_file_put_be32(f, uint32_t(n));
    for (int i = 0; i < n; i++) {
        zova_file_put_be32(f, vdev->vq[i].vring.num);
        if (k->has_variable_vring_alignment) {
            zova_file_put_be32(f, vdev->vq[i].vring.align);
        }
        zova_file_put_be64(f, vdev->vq[i].vring.desc);
        zova_file_put_be16(f, vdev->vq[i].last_avail_idx);
        if (k->save_queue) {
            k->save_queue(bus->parent, i, f);
        }
    }
    if (vdc->save) {
        vdc->save(vdev, f);
    }
    if (vdc->vmsd) {
        if (const int ret = vmstate_save_state_current(f, vdc->vmsd, vdev)) {
            return ret;
        }
    }
    return vmstate_save_state_current(f, &virtio_vmstate, vdev);
}

namespace {

int load_device_state(VirtIODevice* vdev, ZOVAFile* f, int version_id) {
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Marks the byte order as not yet read. If the stream has no section for it, the value is
    // still unknown after the sections are loaded, and little-endian is put in its place.
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_UNKNOWN;
    if (k->load_config) {
        if (const int ret = k->load_config(bus->parent, f)) {
            return ret;
        }
    }
    vdev->status = zova_file_get_byte(f);
    vdev->isr = zova_file_get_byte(f);
    vdev->queue_sel = zova_file_get_be16(f);
    // The selector is a queue index taken from the stream, so it is checked like a register write
    // would have to be.
    if (vdev->queue_sel >= VIRTIO_QUEUE_MAX) {
        return -1;
    }
    const uint32_t features = zova_file_get_be32(f);
    vdev->guest_features = features;
    // Unsigned: a length from the stream is never negative.
    const uint32_t config_len = zova_file_get_be32(f);
    // The two sizes may differ. With 64 bytes in the stream and a space of 60, 60 are read and 4
    // skipped; with 56 in the stream, the last 4 bytes here keep their values.
    const size_t own = std::min<size_t>(config_len, vdev->config.size());
    zova_file_get_buffer(f, std::span(vdev->config.data(), own));
    if (config_len > own) {
        zova_file_skip(f, config_len - own);
    }
    const uint32_t num = zova_file_get_be32(f);
    // Checked before the loop, which uses the count to index the queue array.
    if (num > VIRTIO_QUEUE_MAX) {
        error_report_msg("Invalid number of virtqueues: 0x%x", num);
        return -1;
    }
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue* vq = &vdev->vq[i];
        vq->vring.num = zova_file_get_be32(f);
        // The queue's used_elements array holds VIRTIO_QUEUE_MAX entries, so a larger ring would
        // index past it.
        if (vq->vring.num > VIRTIO_QUEUE_MAX) {
            error_report_msg("VQ %u size 0x%x exceeds the limit 0x%x", i, vq->vring.num, VIRTIO_QUEUE_MAX);
            return -1;
        }
        if (k->has_variable_vring_alignment) {
            vq->vring.align = zova_file_get_be32(f);
        }
        vq->vring.desc = zova_file_get_be64(f);
        vq->last_avail_idx = zova_file_get_be16(f);
        // These two fields are not in the stream, so they start as for a fresh queue.
        vq->signalled_used_valid = false;
        vq->notification_enabled = true;
        // A queue without rings cannot have taken anything from them, so a position other than 0
        // shows a damaged stream.
        if (!vq->vring.desc && vq->last_avail_idx) {
            error_report_msg("VQ %d address 0x0 inconsistent with Host index 0x%x", int(i), vq->last_avail_idx);
            return -1;
        }
        if (k->load_queue) {
            if (const int ret = k->load_queue(bus->parent, int(i), f)) {
                return ret;
            }
        }
    }
    // The isr was set from the stream without telling the bus, so the bus hears of it now, before
    // the device's own state is read.
    virtio_update_irq(vdev);
    if (vdc->load) {
        if (const int ret = vdc->load(vdev, f, version_id)) {
            return ret;
        }
    }
    // The stream does not carry the device's own version: it is the one this side saves.
    if (vdc->vmsd) {
        if (const int ret = vmstate_load_state(f, vdc->vmsd, vdev, vdc->vmsd->version_id)) {
            return ret;
        }
    }
    if (const int ret = vmstate_load_state(f, &virtio_vmstate, vdev, 1)) {
        return ret;
    }
    if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
        vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    }
    // The ring sizes section has been read since the first check and fills num_default for each
    // slot, so now all slots are checked, not just those the main part listed.
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num > VIRTIO_QUEUE_MAX || vdev->vq[i].vring.num_default > VIRTIO_QUEUE_MAX) {
            error_report_msg("VQ %u size 0x%x exceeds the limit 0x%x", i, vdev->vq[i].vring.num, VIRTIO_QUEUE_MAX);
            return -1;
        }
    }
    // The unchecked setter is needed because the status is loaded already: with FEATURES_OK or
    // DRIVER_OK in it, virtio_set_features would refuse. It still runs the device's hook, and a
    // feature that this side does not offer fails the load.
    if (features64_needed(vdev)) {
        const uint64_t features64 = vdev->guest_features;
        if (virtio_set_features_nocheck(vdev, features64) < 0) {
            error_report_msg("Features 0x%lx unsupported. Allowed features: 0x%lx", features64, vdev->host_features);
            return -1;
        }
    } else if (virtio_set_features_nocheck(vdev, features) < 0) {
        error_report_msg("Features 0x%x unsupported. Allowed features: 0x%lx", features, vdev->host_features);
        return -1;
    }
    // The flag is not in the stream, so it is worked out by the same rule as after the feature
    // negotiation.
    if (!virtio_device_started(vdev, vdev->status) && !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    RcuReadGuard rcu;
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue* vq = &vdev->vq[i];
        if (!vq->vring.desc) {
            continue;
        }
        // A virtio-1 device got its avail and used addresses from a section, so just the cache is
        // missing. For a legacy one virtio_queue_update_rings starts from the descriptor address
        // again.
        if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
            virtio_init_region_cache(vdev, int(i));
        } else {
            virtio_queue_update_rings(vdev, int(i));
        }
        if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
            // The positions index the ring, and no more of its descriptors can be in use than it has.
            if (vq->last_avail_idx >= vq->vring.num || vq->used_idx >= vq->vring.num || vq->inuse > vq->vring.num) {
                error_report_msg("VQ %d size 0x%x: packed positions 0x%x and 0x%x with 0x%x in use outside the ring",
                                 int(i), vq->vring.num, vq->last_avail_idx, vq->used_idx, vq->inuse);
                return -1;
            }
            // The shadow copies are not saved; they start equal to the real position. The index
            // checks below are for split rings, which is why the loop moves on.
            vq->shadow_avail_idx = vq->last_avail_idx;
            vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
            continue;
        }
        const uint16_t idx = virtqueue_avail_idx(vq);
        // The indexes run freely over 16 bits, so the difference is cut to 16 bits too: guest
        // index 3 and host index 65530 give 9 entries, not a negative number. More than the ring
        // holds cannot be right.
        const uint16_t delta = uint16_t(idx - vq->last_avail_idx);
        if (delta > vq->vring.num) {
            // The guest owns this index and may have written nonsense before the save, so the
            // device is broken but the load goes on. The failure further down, with too many
            // requests in use, ends the whole load.
            virtio_error(vdev, "VQ %d size 0x%x Guest index 0x%x inconsistent with Host index 0x%x: delta 0x%x", int(i),
                         vq->vring.num, idx, vq->last_avail_idx, delta);
            vq->used_idx = 0;
            vq->shadow_avail_idx = 0;
            vq->inuse = 0;
            continue;
        }
        vq->used_idx = virtqueue_used_idx_in_ring(vq);
        vq->shadow_avail_idx = idx;
        // Requests taken but not yet completed: with 10 taken and a used index of 7, 3 are still
        // in use. The cut to 16 bits handles a wrap as above.
        vq->inuse = uint16_t(vq->last_avail_idx - vq->used_idx);
        if (vq->inuse > vq->vring.num) {
            error_report_msg("VQ %d size 0x%x < last_avail_idx 0x%x - used_idx 0x%x", int(i), vq->vring.num,
                             vq->last_avail_idx, vq->used_idx);
            return -1;
        }
    }
    // Runs last, when features, rings and positions are all in place, so the hook may use the
    // queues.
    if (vdc->post_load) {
        if (const int ret = vdc->post_load(vdev)) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

int virtio_load(VirtIODevice* vdev, ZOVAFile* f, int version_id) {
    int ret = load_device_state(vdev, f, version_id);
    if (!ret) {
        // A stream that ended early reads as zeros to the end.
        ret = zova_file_last_error(f);
    }
    if (ret) {
        // What was read leaves rings, features and byte order half loaded: the device goes back to its reset
        // state, so that nothing (a port's or queue's clean-up, an unplug) works on rings the stream never set.
        virtio_reset(vdev);
    }
    return ret;
}

namespace {

int get_virtio_device(ZOVAFile* f, VirtIODevice* vdev) {
    // The qualifier picks the base class's description, whose version is passed to the loader. The
    // one that virtio_save and load_device_state work with is the virtio class's own field of the
    // same name.
    const VMStateDescription* own = VIRTIO_DEVICE_GET_CLASS(vdev)->DeviceClass::vmsd;
    return virtio_load(vdev, f, own ? own->version_id : 1);
}
int put_virtio_device(ZOVAFile* f, VirtIODevice* vdev) { return virtio_save(vdev, f); }

/// The saved element: index, counts, padding, the address arrays and the segment tables.
constexpr size_t ELEMENT_RECORD_SIZE = 16 + 2 * 8 * VIRTIO_QUEUE_MAX + 2 * 16 * VIRTIO_QUEUE_MAX;
// Pins the record size, and with it VIRTIO_QUEUE_MAX at 1024: 16 + 16384 for the addresses + 32768
// for the segments. A change of that limit would change the stream format, and fails to compile
// here.
static_assert(ELEMENT_RECORD_SIZE == 49168);

}  // namespace

const VMStateInfoFor<VirtIODevice> vmstate_info_virtio = vmstate_info<get_virtio_device, put_virtio_device>("virtio");

void zova_put_virtqueue_element(VirtIODevice* vdev, ZOVAFile* f, const VirtQueueElement* elem) {
    std::vector<uint8_t> block(ELEMENT_RECORD_SIZE, 0);
    uint8_t* p = block.data();
    store_unaligned<uint32_t>(p, elem->index);
    store_unaligned<uint32_t>(p + 4, elem->out_num);
    store_unaligned<uint32_t>(p + 8, elem->in_num);
    // The tables lie at fixed offsets whatever the counts: in_addr at 16, out_addr at 8208, in_sg
    // at 16400 and out_sg at 32784. Bytes 12 to 15 are the padding.
    uint8_t* in_addr = p + 16;
    uint8_t* out_addr = in_addr + 8 * VIRTIO_QUEUE_MAX;
    uint8_t* in_sg = out_addr + 8 * VIRTIO_QUEUE_MAX;
    uint8_t* out_sg = in_sg + 16 * VIRTIO_QUEUE_MAX;
    for (unsigned i = 0; i < elem->in_num && i < VIRTIO_QUEUE_MAX; i++) {
        store_unaligned<uint64_t>(in_addr + 8 * i, elem->in_addr[i]);
        // A segment takes 16 bytes, with its length in the second 8. The first 8 stay zero: a host
        // pointer means nothing to another process, and the loader maps the guest address again.
        store_unaligned<uint64_t>(in_sg + 16 * i + 8, elem->in_segments[i].iov_len);
    }
    for (unsigned i = 0; i < elem->out_num && i < VIRTIO_QUEUE_MAX; i++) {
        store_unaligned<uint64_t>(out_addr + 8 * i, elem->out_addr[i]);
        store_unaligned<uint64_t>(out_sg + 16 * i + 8, elem->out_segments[i].iov_len);
    }
    zova_file_put_buffer(f, block);
    // The descriptor count follows the block on both sides.
    if (virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        zova_file_put_be32(f, elem->desc_count);
    }
}

// The caller owns the element it gets. On failure the result is null, nothing stays allocated, and
// the error is set on the file so that the load as a whole fails.
VirtQueueElement* zova_get_virtqueue_element(VirtIODevice* vdev, ZOVAFile* f, size_t size) {
    std::vector<uint8_t> block(ELEMENT_RECORD_SIZE);
    zova_file_get_buffer(f, block);
    const uint8_t* p = block.data();
    const uint32_t out_num = load_unaligned<uint32_t>(p + 4);
    const uint32_t in_num = load_unaligned<uint32_t>(p + 8);
    // The counts set the size of the allocation and the bounds of the loops below, so they are
    // checked before either.
    if (out_num > VIRTIO_QUEUE_MAX || in_num > VIRTIO_QUEUE_MAX) {
        error_report_msg("virtio: saved element has %u device-readable and %u device-writable segments", out_num,
                         in_num);
        zova_file_set_error(f, -EINVAL);
        return nullptr;
    }
    VirtQueueElement* elem = virtqueue_alloc_element(size, out_num, in_num);
    elem->index = load_unaligned<uint32_t>(p);
    const uint8_t* in_addr = p + 16;
    const uint8_t* out_addr = in_addr + 8 * VIRTIO_QUEUE_MAX;
    const uint8_t* in_sg = out_addr + 8 * VIRTIO_QUEUE_MAX;
    const uint8_t* out_sg = in_sg + 16 * VIRTIO_QUEUE_MAX;
    for (unsigned i = 0; i < in_num; i++) {
        elem->in_addr[i] = load_unaligned<uint64_t>(in_addr + 8 * i);
        elem->in_segments[i].iov_len = load_unaligned<uint64_t>(in_sg + 16 * i + 8);
    }
    for (unsigned i = 0; i < out_num; i++) {
        elem->out_addr[i] = load_unaligned<uint64_t>(out_addr + 8 * i);
        elem->out_segments[i].iov_len = load_unaligned<uint64_t>(out_sg + 16 * i + 8);
    }
    // Just packed rings save a count; for a split ring the stream has none and 1 is used. The
    // condition has to match the one in zova_put_virtqueue_element, or the rest of the stream is
    // read out of step.
    elem->desc_count = virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED) ? zova_file_get_be32(f) : 1;
    // A chain takes at most a ring's worth of descriptors; more would move the ring's indexes off the ring.
    if (elem->desc_count > VIRTIO_QUEUE_MAX) {
        error_report_msg("virtio: saved element spans %u descriptors", elem->desc_count);
        virtqueue_element_free(elem);
        zova_file_set_error(f, -EINVAL);
        return nullptr;
    }
    // So far the element has guest addresses and lengths. The mapping fills in the host pointers
    // that make it usable.
    if (!virtqueue_map(vdev, elem)) {
        virtqueue_element_free(elem);
        zova_file_set_error(f, -EINVAL);
        return nullptr;
    }
    return elem;
}

namespace {

// Expects the lengths filled in and the base pointers null, because virtqueue_map tells mapped
// segments from others by the base pointer when it cleans up.
bool map_segments(VirtIODevice* vdev, iovec* sg, const uint64_t* addr, unsigned count, bool is_write) {
    for (unsigned i = 0; i < count; i++) {
        const size_t len = sg[i].iov_len;
        const std::span<uint8_t> host =
            address_space_map_range(vdev->dma_address_space, addr[i], len, is_write, MEMTXATTRS_UNSPECIFIED);
        if (!host.data()) {
            error_report_msg("virtio: error trying to map MMIO memory");
            return false;
        }
        // Stored before the length is compared, so that a mapping that came out too short is also
        // found and released by the clean-up in virtqueue_map.
        sg[i].iov_base = host.data();
        if (host.size() != len) {
            error_report_msg("virtio: unexpected memory split");
            return false;
        }
    }
    return true;
}

}  // namespace

bool virtqueue_map(VirtIODevice* vdev, VirtQueueElement* elem) {
    // The in segments are those the device writes, hence the true. If they fail, the out segments
    // are not tried, and their null pointers keep them out of the clean-up.
    if (map_segments(vdev, elem->in_segments, elem->in_addr, elem->in_num, true) &&
        map_segments(vdev, elem->out_segments, elem->out_addr, elem->out_num, false)) {
        return true;
    }
    // Nothing was written through the mappings made so far: they go without touching the guest's memory.
    for (unsigned i = 0; i < elem->in_num; i++) {
        if (elem->in_segments[i].iov_base) {
            virtqueue_unmap_segment(vdev, elem, true, i);
        }
    }
    for (unsigned i = 0; i < elem->out_num; i++) {
        if (elem->out_segments[i].iov_base) {
            virtqueue_unmap_segment(vdev, elem, false, i);
        }
    }
    return false;
}

// ---- Type ----

namespace {

void virtio_memory_listener_commit(MemoryListener* listener) {
    VirtIODevice* vdev = static_cast<VirtioMemoryListener*>(listener)->vdev;
    // The caches were built for the old memory layout, so they are rebuilt for each queue after a
    // change.
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num; i++) {
        virtio_init_region_cache(vdev, int(i));
    }
}

}  // namespace

// errp must point to a real error slot, since it is read after each hook. The order is fixed: the
// bus prepares, the device settles its features, and the bus then finishes with the features
// known.
void virtio_bus_device_plugged(VirtIODevice* vdev, Error** errp) {
    VirtioBus* bus = virtio_bus_of(vdev);
    auto* k = VIRTIO_BUS_GET_CLASS(bus);
    // Read before get_features runs, because the device's hook may take the bit out of
    // host_features. The comparison further down then shows whether the device supports what the
    // user asked for.
    const bool iommu_wanted = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
    if (k->pre_plugged) {
        k->pre_plugged(bus->parent, errp);
        if (*errp) {
            return;
        }
    }
    if (auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev); vdc->get_features) {
        vdev->host_features = vdc->get_features(vdev, vdev->host_features, errp);
        if (*errp) {
            return;
        }
    }
    if (k->device_plugged) {
        k->device_plugged(bus->parent, errp);
        if (*errp) {
            return;
        }
    }
    // The device's DMA must reach neither its own regions nor its transport's registers, which are its own
    // as the guest sees them: its bottom halves, timers and queue work engage the transport's guard.
    reentrancy_guard_share(&vdev->mem_reentrancy_guard, &bus->parent->mem_reentrancy_guard);
    vdev->dma_address_space = &system_address_space;
    if (iommu_wanted) {
        const bool supported = virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM);
        // The bit is put back even if the device dropped it. That is accepted while DMA goes to
        // plain system memory, but with an address space of the bus's own the device would use the
        // wrong addresses, so the plugging fails.
        vdev->host_features |= uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM;
        if (k->get_dma_as) {
            vdev->dma_address_space = k->get_dma_as(bus->parent);
        }
        if (!supported && vdev->dma_address_space != &system_address_space) {
            error_set_msg(errp, "iommu_platform=true is not supported by the device");
        }
    }
}

std::vector<VirtIODevice*>& virtio_device_list() {
    // Never freed, so the list can still be used while other static objects are destroyed at exit.
    static auto* list = new std::vector<VirtIODevice*>;
    return *list;
}

void virtio_bus_device_unplugged(VirtIODevice* vdev) {
    if (VirtioBus* bus = virtio_bus_of(vdev); bus && VIRTIO_BUS_GET_CLASS(bus)->device_unplugged) {
        VIRTIO_BUS_GET_CLASS(bus)->device_unplugged(bus->parent);
    }
    // Ends the sharing with the transport's guard, since the transport may go away before this
    // object does.
    reentrancy_guard_share(&vdev->mem_reentrancy_guard, nullptr);
}

namespace {

// The device's own realize comes first and the bus second, so the bus meets a device that is
// already set up. A failure of the device has nothing to undo here, while a failure of the bus
// takes back the device's part. The local error gives the bus code a slot it can read.
void virtio_device_realize(VirtIODevice* vdev, Error** errp) {
    auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (vdc->realize) {
        Error* err = nullptr;
        vdc->realize(vdev, &err);
        if (err) {
            error_forward(errp, err);
            return;
        }
    }
    Error* err = nullptr;
    virtio_bus_device_plugged(vdev, &err);
    if (err) {
        error_forward(errp, err);
        if (vdc->unrealize) {
            vdc->unrealize(vdev);
        }
        return;
    }
    // From here nothing can fail, so virtio_device_unrealize can assume that the list entry and
    // the listener exist. The listener needs dma_address_space, which the plugging has just
    // chosen.
    virtio_device_list().push_back(vdev);
    vdev->memory_listener.vdev = vdev;
    vdev->memory_listener.commit = virtio_memory_listener_commit;
    vdev->memory_listener.name = "virtio";
    memory_listener_register(&vdev->memory_listener, vdev->dma_address_space);
}

void virtio_device_unrealize(VirtIODevice* vdev) {
    std::erase(virtio_device_list(), vdev);
    // The listener goes before the device's unrealize, which may delete the queues whose caches
    // the commit callback rebuilds.
    memory_listener_remove(&vdev->memory_listener);
    virtio_bus_device_unplugged(vdev);
    if (auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev); vdc->unrealize) {
        vdc->unrealize(vdev);
    }
    vdev->bus_name.clear();
}

void virtio_device_finalize(VirtIODevice* vdev) {
    // An object that never got as far as virtio_init has no queue array. Otherwise queues that are
    // still in use give up their caches here, before the array goes with the object.
    if (!vdev->vq) {
        return;
    }
    for (unsigned i = 0; i < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num; i++) {
        virtqueue_drop_caches(&vdev->vq[i]);
    }
}

// The bit properties fill host_features before the device is realized. They are what the user asks
// for; the device's get_features hook can still change the set while it is plugged in.
constexpr Property virtio_device_properties[] = {
    PROPERTY_BIT(VirtIODevice, host_features, "indirect_desc", VIRTIO_RING_F_INDIRECT_DESC, true),
    PROPERTY_BIT(VirtIODevice, host_features, "event_idx", VIRTIO_RING_F_EVENT_IDX, true),
    PROPERTY_BIT(VirtIODevice, host_features, "notify_on_empty", VIRTIO_F_NOTIFY_ON_EMPTY, true),
    PROPERTY_BIT(VirtIODevice, host_features, "any_layout", VIRTIO_F_ANY_LAYOUT, true),
    PROPERTY_BIT(VirtIODevice, host_features, "iommu_platform", VIRTIO_F_IOMMU_PLATFORM, false),
    PROPERTY_BIT(VirtIODevice, host_features, "packed", VIRTIO_F_RING_PACKED, false),
    PROPERTY_BIT(VirtIODevice, host_features, "queue_reset", VIRTIO_F_RING_RESET, true),
    PROPERTY(VirtIODevice, use_started, "use-started", true),
    PROPERTY(VirtIODevice, use_disabled_flag, "use-disabled-flag", true),
    PROPERTY(VirtIODevice, disable_legacy_check, "x-disable-legacy-check", false),
};

void virtio_device_class_init(VirtioDeviceClass* k) {
    // These fill the base class's hooks. A concrete device sets the virtio class's own realize and
    // unrealize instead, which the two functions above call, so the plugging and the listener
    // cannot be left out.
    k->DeviceClass::realize = hook<virtio_device_realize>;
    k->DeviceClass::unrealize = hook<virtio_device_unrealize>;
    k->bus_type = TYPE_VIRTIO_BUS;
    k->start_ioeventfd = virtio_device_start_ioeventfd_impl;
    k->stop_ioeventfd = virtio_device_stop_ioeventfd_impl;
    k->legacy_only_features |= (uint64_t(1) << VIRTIO_F_NOTIFY_ON_EMPTY) | (uint64_t(1) << VIRTIO_F_ANY_LAYOUT) |
                               (uint64_t(1) << VIRTIO_F_BAD_FEATURE);
    device_class_set_props(k, virtio_device_properties);
}

const TypeRegistration<VirtIODevice, VirtioDeviceClass> virtio_device_type{{
    .name = TYPE_VIRTIO_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_finalize = hook<virtio_device_finalize>,
    .abstract = true,
    .class_init = hook<virtio_device_class_init>,
}};

// The path is that of the transport device which owns the bus, since a virtio device has no
// address of its own on it.
std::string virtio_bus_get_dev_path(Device* dev) { return zdev_get_dev_path(dev->parent_bus->parent); }
std::string virtio_bus_get_fw_dev_path(Device*) { return {}; }

void virtio_bus_class_init(VirtioBusClass* k) {
    k->get_dev_path = virtio_bus_get_dev_path;
    k->get_fw_dev_path = virtio_bus_get_fw_dev_path;
}

const TypeRegistration<VirtioBus, VirtioBusClass> virtio_bus_type{{
    .name = TYPE_VIRTIO_BUS,
    .parent = TYPE_BUS,
    .abstract = true,
    .class_init = hook<virtio_bus_class_init>,
}};

}  // namespace
}  // namespace zova
