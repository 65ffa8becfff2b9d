// "virtio-rng-device": fills the guest's buffers with bytes from an entropy back end, at most "max-bytes" in
// each "period" of milliseconds on the virtual clock.

#include <algorithm>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/rng/rng_backend.h"
#include "hw/virtio/virtio_rng.h"
#include "machine/device/properties.h"
#include "machine/device/state_change.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr uint16_t VIRTIO_ID_RNG = 4;
constexpr int RNG_QUEUE_SIZE = 8;
/// The most one request to the back end asks for, which it allocates and fills before the guest's buffers are
/// mapped: a descriptor can say 4 GiB. A larger buffer gets this much and goes back to the guest.
constexpr unsigned RNG_MAX_REQUEST = 64 * 1024;

ZOVA_TRACE_EVENT(virtio_rng_guest_not_ready, "rng %p: guest not ready");
ZOVA_TRACE_EVENT(virtio_rng_cpu_is_stopped, "rng %p: cpu is stopped, dropping %d bytes");
ZOVA_TRACE_EVENT(virtio_rng_popped, "rng %p: elem popped");
ZOVA_TRACE_EVENT(virtio_rng_pushed, "rng %p: %zd bytes pushed");
ZOVA_TRACE_EVENT(virtio_rng_request, "rng %p: %zd bytes requested, %u bytes quota left");
ZOVA_TRACE_EVENT(virtio_rng_vm_state_change, "rng %p: state change to running %d state %d");

bool is_guest_ready(VirtioRng* vrng) {
    if (virtio_queue_ready(vrng->vq) && (vrng->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return true;
    }
    trace_virtio_rng_guest_not_ready(static_cast<void*>(vrng));
    return false;
}

void virtio_rng_process(VirtioRng* vrng);

/// Starts the rate-limit period unless one runs: its end refills the quota and asks for the guest's buffers again.
void start_period(VirtioRng* vrng) {
    if (vrng->activate_timer) {
        timer_arm(&vrng->rate_limit_timer, zova_clock_now_ms(ZovaClockType::Virtual) + vrng->period_ms);
        vrng->activate_timer = false;
    }
}

void chr_read(VirtioRng* vrng, const uint8_t* buf, size_t size) {
    vrng->request_pending = false;
    if (!is_guest_ready(vrng)) {
        return;
    }
    // The queue must not change while its state may be migrating.
    if (!runstate_running()) {
        trace_virtio_rng_cpu_is_stopped(static_cast<void*>(vrng), int(size));
        return;
    }
    vrng->quota_remaining -= int64_t(size);
    if (size == 0) {
        // The back end had nothing. Asking again at once would go round the main loop for as long as it has
        // nothing: the guest's next notification asks again, and so does the end of the period.
        start_period(vrng);
        return;
    }
    size_t offset = 0;
    // At most a ring's worth of buffers for one answer. The bytes were counted in the guest's writable buffers,
    // but another vCPU can post buffers that take none (read-only ones, or ones it made so after the count) as
    // fast as they come back, and this loop would then never end, with the big lock held.
    for (unsigned left = unsigned(virtio_queue_get_num(vrng, 0)); left && offset < size; left--) {
        VirtQueueElement* elem = virtqueue_pop(vrng->vq, sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        trace_virtio_rng_popped(static_cast<void*>(vrng));
        const size_t len =
            iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, buf + offset, size - offset);
        offset += len;
        virtqueue_push(vrng->vq, elem, unsigned(len));
        trace_virtio_rng_pushed(static_cast<void*>(vrng), len);
        virtqueue_element_free(elem);
    }
    virtio_notify(vrng, vrng->vq);
    if (!virtio_queue_empty(vrng->vq)) {
        // More buffers than this batch could fill, served by the next answer.
        virtio_rng_process(vrng);
    }
}

void virtio_rng_process(VirtioRng* vrng) {
    if (!is_guest_ready(vrng)) {
        return;
    }
    start_period(vrng);
    const unsigned quota =
        vrng->quota_remaining < 0 ? 0 : unsigned(std::min<int64_t>(vrng->quota_remaining, UINT32_MAX));
    unsigned size = 0;
    virtqueue_get_avail_bytes(vrng->vq, &size, nullptr, quota, 0);
    trace_virtio_rng_request(static_cast<void*>(vrng), size_t(size), quota);
    size = unsigned(std::min<int64_t>({size, std::max<int64_t>(vrng->quota_remaining, 0), RNG_MAX_REQUEST}));
    // One request at a time: each notify would otherwise add one more, and the answer to the one in flight
    // serves the queue again while it has buffers.
    if (size && !vrng->request_pending) {
        vrng->request_pending = true;
        rng_backend_request_entropy(vrng->rng, size, {chr_read, vrng});
    }
}

void handle_input(VirtIODevice* vdev, VirtQueue*) { virtio_rng_process(VIRTIO_RNG(vdev)); }

uint64_t get_features(VirtioRng*, uint64_t f, Error**) { return f; }

void virtio_rng_set_status(VirtioRng* vrng, uint8_t status) {
    if (!vrng->vm_running) {
        return;
    }
    vrng->status = status;
    // Something changed; try to serve what the guest asked for.
    virtio_rng_process(vrng);
}

void check_rate_limit(VirtioRng* vrng) {
    vrng->quota_remaining = int64_t(vrng->max_bytes);
    virtio_rng_process(vrng);
    vrng->activate_timer = true;
}

void virtio_rng_vm_state_change(VirtioRng* vrng, bool running, RunState state) {
    trace_virtio_rng_vm_state_change(static_cast<void*>(vrng), running, int(state));
    // Requests held back while the machine was stopped.
    if (running && is_guest_ready(vrng)) {
        virtio_rng_process(vrng);
    }
}

void virtio_rng_device_realize(VirtioRng* vrng, Error** errp) {
    if (vrng->period_ms <= 0) {
        error_set_msg(errp, "'period' parameter expects a positive integer");
        return;
    }
    // Kept below 2^63 so that the signed quota can hold it.
    if (vrng->max_bytes > MAX_BYTES_LIMIT) {
        error_set_msg(errp, "'max-bytes' parameter must be non-negative, and less than 2^63");
        return;
    }
    if (!vrng->rng_link) {
        Object* builtin = object_new(TYPE_RNG_BUILTIN);
        if (!user_creatable_complete(builtin, errp)) {
            object_unref(builtin);
            return;
        }
        object_property_add_child(vrng, "default-backend", builtin);
        // The child property holds the reference now.
        object_unref(builtin);
        object_property_set_link(vrng, "rng", builtin, &error_abort);
    }
    vrng->rng = vrng->rng_link ? RNG_BACKEND(vrng->rng_link) : nullptr;
    if (!vrng->rng) {
        error_set_msg(errp, "'rng' parameter expects a valid object");
        return;
    }
    virtio_init(vrng, VIRTIO_ID_RNG, 0);
    vrng->vq = virtio_add_queue(vrng, RNG_QUEUE_SIZE, handle_input);
    vrng->quota_remaining = int64_t(vrng->max_bytes);
    timer_setup(&vrng->rate_limit_timer, ZovaClockType::Virtual, SCALE_MS, {check_rate_limit, vrng});
    vrng->activate_timer = true;
    vrng->vmstate = zdev_add_vm_change_state_handler(vrng, VMStateChangeHandler(virtio_rng_vm_state_change, vrng));
}

void virtio_rng_device_unrealize(VirtioRng* vrng) {
    // The back end outlives the device: what it still owes goes to nobody.
    rng_backend_cancel_requests(vrng->rng, {chr_read, vrng});
    vm_state_change_handler_remove(vrng->vmstate);
    timer_cancel(&vrng->rate_limit_timer);
    virtio_del_queue(vrng, 0);
    virtio_cleanup(vrng);
}

constexpr VMStateField virtio_rng_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioRng)};
constexpr VMStateDescription virtio_rng_vmstate{
    .name = "virtio-rng", .version_id = 1, .minimum_version_id = 1, .fields = virtio_rng_fields};

constexpr Property virtio_rng_properties[] = {
    PROPERTY(VirtioRng, max_bytes, "max-bytes", MAX_BYTES_LIMIT),
    PROPERTY(VirtioRng, period_ms, "period", 1 << 16),
    PROPERTY_LINK(VirtioRng, rng_link, "rng", TYPE_RNG_BACKEND),
};

void virtio_rng_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &virtio_rng_vmstate;
    vdc->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(vdc, virtio_rng_properties);
    vdc->realize = hook<virtio_rng_device_realize>;
    vdc->unrealize = hook<virtio_rng_device_unrealize>;
    vdc->get_features = hook<get_features>;
    vdc->set_status = hook<virtio_rng_set_status>;
}

const TypeRegistration<VirtioRng> virtio_rng_type{{
    .name = TYPE_VIRTIO_RNG,
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<virtio_rng_class_init>,
}};

}  // namespace
}  // namespace zova
