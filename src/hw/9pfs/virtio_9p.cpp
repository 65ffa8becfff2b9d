// "virtio-9p-device": the virtio transport of the 9P server. Each request is one queue element whose device-
// readable buffers hold the message and whose writable buffers take the reply. "virtio-9p-pci" is its proxy.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zom/property.h"
#include "hw/9pfs/9p.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/cpu/accel.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr uint16_t VIRTIO_ID_9P = 9;
constexpr unsigned VIRTIO_9P_MOUNT_TAG = 0;
constexpr int MAX_QUEUE_SIZE = 128;
constexpr char TYPE_VIRTIO_9P[] = "virtio-9p-device";

struct V9fsVirtioState : VirtIODevice {
    VirtQueue* vq = nullptr;
    VirtQueueElement* elems[MAX_REQ] = {};
    /// Requests wait in the ring for a free request record, which those that a reset orphaned may hold beyond the
    /// ring's size: the next one to end runs the queue again.
    bool starved = false;
    V9fsState state;
};

inline constexpr ObjectCast<V9fsVirtioState> VIRTIO_9P{TYPE_VIRTIO_9P};

V9fsVirtioState* virtio_of(V9fsPDU* pdu) {
    return reinterpret_cast<V9fsVirtioState*>(reinterpret_cast<char*>(pdu->s) - offsetof(V9fsVirtioState, state));
}

void handle_9p_output(VirtIODevice* vdev, VirtQueue* vq) {
    auto* v = VIRTIO_9P(vdev);
    V9fsState* s = &v->state;
    // Requests that finish at once free their slots as they go: at most a ring's worth per notification.
    const int limit = virtio_queue_get_num(vdev, virtio_get_queue_index(vq));
    for (int taken = 0;; taken++) {
        if (taken == limit) {
            if (!virtio_queue_empty(vq)) {
                virtio_queue_notify_later(vdev, vq);
            }
            return;
        }
        V9fsPDU* pdu = pdu_alloc(s);
        if (!pdu) {
            // All requests are in flight: the rest wait in the ring.
            v->starved = !virtio_queue_empty(vq);
            return;
        }
        auto* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) {
            pdu_free(pdu);
            return;
        }
        if (iov_total_length(std::span(elem->in_segments, elem->in_num)) < 7) {
            virtio_error(vdev, "The guest sent a ZediVO request without space for the reply");
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            pdu_free(pdu);
            return;
        }
        P9MsgHeader out;
        const size_t len = iov_to_buf_full(std::span(elem->out_segments, elem->out_num), 0, &out, sizeof(out));
        if (len != 7) {
            virtio_error(vdev, "The guest sent a malformed ZediVO request: header size is %zd, should be 7",
                         ssize_t(len));
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            pdu_free(pdu);
            return;
        }
        v->elems[pdu->idx] = elem;
        pdu_submit(pdu, &out);
    }
}

/// Runs the queue again, after the record of the request that ends now is free, if requests wait for one.
void virtio_9p_run_starved(V9fsVirtioState* v) {
    if (std::exchange(v->starved, false)) {
        virtio_queue_notify_later(v, v->vq);
    }
}

void virtio_9p_push_and_notify(V9fsPDU* pdu) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = v->elems[pdu->idx];
    // The reply goes back in the element the request came in.
    virtqueue_push(v->vq, elem, pdu->size);
    virtqueue_element_free(elem);
    v->elems[pdu->idx] = nullptr;
    virtio_notify(v, v->vq);
    virtio_9p_run_starved(v);
}

/// The element of a request that a reset orphaned: the ring it came from is gone, so its buffers are unmapped
/// without being returned.
void virtio_9p_release(V9fsPDU* pdu) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = std::exchange(v->elems[pdu->idx], nullptr);
    for (const bool in : {true, false}) {
        const std::span<const iovec> segments =
            in ? std::span(elem->in_segments, elem->in_num) : std::span(elem->out_segments, elem->out_num);
        for (unsigned i = 0; i < segments.size(); i++) {
            if (segments[i].iov_base) {
                virtqueue_unmap_segment(v, elem, in, i);
            }
        }
    }
    virtqueue_element_free(elem);
    virtio_9p_run_starved(v);
}

// A request that a reset orphaned belongs to the driver before the reset: its faults do not break the device that
// the driver set up again since.

ssize_t virtio_pdu_vmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = v->elems[pdu->idx];
    if (pdu->orphaned) {
        // Its buffers may be the guest's again: the reply, which nobody reads, is put together in memory of its own.
        std::vector<uint8_t> scratch(
            std::min(iov_total_length(std::span(elem->in_segments, elem->in_num)), size_t(pdu->s->msize)));
        const iovec iov{scratch.data(), scratch.size()};
        return v9fs_iov_vmarshal(&iov, 1, offset, true, fmt, ap);
    }
    const ssize_t ret = v9fs_iov_vmarshal(elem->in_segments, elem->in_num, offset, true, fmt, ap);
    if (ret < 0) {
        virtio_error(v, "Failed to encode ZediVO reply type %d", pdu->id + 1);
    }
    return ret;
}

ssize_t virtio_pdu_vunmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = v->elems[pdu->idx];
    const ssize_t ret = v9fs_iov_vunmarshal(elem->out_segments, elem->out_num, offset, true, fmt, ap);
    if (ret < 0 && !pdu->orphaned) {
        virtio_error(v, "Failed to decode ZediVO request type %d", pdu->id);
    }
    return ret;
}

void virtio_init_in_iov_from_pdu(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t size) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = v->elems[pdu->idx];
    const size_t buf_size = iov_total_length(std::span(elem->in_segments, elem->in_num));
    if (buf_size < size && !pdu->orphaned) {
        virtio_error(v, "ZediVO reply type %d needs %zu bytes, buffer has %zu", pdu->id + 1, size, buf_size);
    }
    *piov = elem->in_segments;
    *pniov = elem->in_num;
}

void virtio_init_out_iov_from_pdu(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t size) {
    V9fsVirtioState* v = virtio_of(pdu);
    VirtQueueElement* elem = v->elems[pdu->idx];
    const size_t buf_size = iov_total_length(std::span(elem->out_segments, elem->out_num));
    if (buf_size < size && !pdu->orphaned) {
        virtio_error(v, "ZediVO request type %d needs %zu bytes, buffer has %zu", pdu->id, size, buf_size);
    }
    *piov = elem->out_segments;
    *pniov = elem->out_num;
}

constexpr V9fsTransport virtio_9p_transport = {
    .pdu_vmarshal = virtio_pdu_vmarshal,
    .pdu_vunmarshal = virtio_pdu_vunmarshal,
    .init_in_iov_from_pdu = virtio_init_in_iov_from_pdu,
    .init_out_iov_from_pdu = virtio_init_out_iov_from_pdu,
    .push_and_notify = virtio_9p_push_and_notify,
    .release = virtio_9p_release,
};

uint64_t virtio_9p_get_features(V9fsVirtioState*, uint64_t features, Error**) {
    return features | (1ull << VIRTIO_9P_MOUNT_TAG);
}

void virtio_9p_get_config(V9fsVirtioState* v, uint8_t* config) {
    const V9fsState* s = &v->state;
    const size_t len = s->tag.size();
    const uint16_t tag_len = virtio_tswap(static_cast<VirtIODevice*>(v), uint16_t(len));
    memcpy(config, &tag_len, 2);
    memcpy(config + 2, s->tag.data(), len);
}

void virtio_9p_device_realize(V9fsVirtioState* v, Error** errp) {
    V9fsState* s = &v->state;
    if (ztest_enabled()) {
        // Tests choose small messages on purpose.
        if (FsDriverEntry* fse = zova_fsdev_find(s->fsconf.fsdev_id.empty() ? nullptr : s->fsconf.fsdev_id.c_str())) {
            fse->export_flags |= FS_EXPORT_NO_PERF_WARN;
        }
    }
    if (v9fs_device_realize_common(s, &virtio_9p_transport, errp)) {
        return;
    }
    virtio_init(v, VIRTIO_ID_9P, s->tag.size() + 2);
    v->vq = virtio_add_queue(v, MAX_QUEUE_SIZE, handle_9p_output);
}

void virtio_9p_device_unrealize(V9fsVirtioState* v) {
    // First the server, which waits for the requests that a reset orphaned and that still hold their elements.
    v9fs_device_unrealize_common(&v->state);
    virtio_delete_queue(v->vq);
    virtio_cleanup(v);
}

void virtio_9p_reset(V9fsVirtioState* v) {
    v9fs_reset(&v->state);
    v->starved = false;
}

/// A queue reset orphans the requests taken from the queue, as a reset of the device does, so that none of their
/// replies goes into the ring set up after it. The session and its fids stay.
void virtio_9p_queue_reset(V9fsVirtioState* v, uint32_t) { v9fs_orphan_requests(&v->state); }

// A mounted export blocks migration itself (see the attach request).
constexpr VMStateField virtio_9p_fields[] = {VMSTATE_VIRTIO_DEVICE(V9fsVirtioState)};
constexpr VMStateDescription virtio_9p_vmstate{
    .name = "virtio-9p", .version_id = 1, .minimum_version_id = 1, .fields = virtio_9p_fields};

constexpr Property virtio_9p_properties[] = {
    PROPERTY(V9fsVirtioState, state.fsconf.tag, "mount_tag"),
    PROPERTY(V9fsVirtioState, state.fsconf.fsdev_id, "fsdev"),
};

void virtio_9p_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &virtio_9p_vmstate;
    device_class_set_props(vdc, virtio_9p_properties);
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    vdc->realize = hook<virtio_9p_device_realize>;
    vdc->unrealize = hook<virtio_9p_device_unrealize>;
    vdc->get_features = hook<virtio_9p_get_features>;
    vdc->get_config = hook<virtio_9p_get_config>;
    vdc->reset = hook<virtio_9p_reset>;
    vdc->queue_reset = hook<virtio_9p_queue_reset>;
}

const TypeRegistration<V9fsVirtioState> virtio_9p_type{{
    .name = TYPE_VIRTIO_9P,
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<virtio_9p_class_init>,
}};

// ---- virtio-9p-pci ----

struct V9fsPCIState : VirtioPCI {
    V9fsVirtioState vdev;
};

void virtio_9p_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<V9fsPCIState*>(proxy);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property virtio_9p_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", 2),
};

void virtio_9p_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_9p_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1009;
    k->revision = 0;
    k->class_id = PCI_CLASS_STORAGE_OTHER;
    k->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(k, virtio_9p_pci_properties);
}

void virtio_9p_pci_instance_init(V9fsPCIState* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_9P);
}

const TypeFamilyRegistration virtio_9p_pci_family{[] {
    virtio_pci_types_register({
        .base_name = "virtio-9p-pci-base",
        .generic_name = "virtio-9p-pci",
        .transitional_name = "virtio-9p-pci-transitional",
        .non_transitional_name = "virtio-9p-pci-non-transitional",
        .instance = &instance_layout<V9fsPCIState>,
        .instance_init = hook<virtio_9p_pci_instance_init>,
        .class_init = hook<virtio_9p_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
