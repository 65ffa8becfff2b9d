// The control queue of a vDPA network device with shadow virtqueues: guest commands go to the device and, once
// it accepts them, to the card's model too; at every start the model's address and queue pairs are replayed.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/util/module_init.h"
#include "host/vhost/vhost_net_hooks.h"
#include "hw/virtio/vhost_shadow_virtqueue.h"
#include "hw/virtio/vhost_vdpa.h"
#include "hw/virtio/virtio_net.h"

namespace zova {
namespace {

// Carries a guest's network control commands to a vDPA device through a command buffer and a
// status buffer, which the device reaches by mappings made at start and dropped at stop. A
// command, whether the guest's or replayed from the card's model, is laid in the command buffer,
// sent and waited for by polling, so one is in flight at a time. The answer is the first status
// byte. Start has to precede the replay and guest commands, since the device can reach neither
// buffer until then.
constexpr uint8_t VIRTIO_NET_OK = 0;
constexpr uint8_t VIRTIO_NET_ERR = 1;
constexpr uint8_t VIRTIO_NET_CTRL_MAC = 1;
constexpr uint8_t VIRTIO_NET_CTRL_MAC_ADDR_SET = 1;
constexpr uint8_t VIRTIO_NET_CTRL_MQ = 4;
constexpr uint8_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET = 0;
constexpr unsigned VIRTIO_NET_F_MQ = 22;
constexpr unsigned VIRTIO_NET_F_CTRL_MAC_ADDR = 23;
/// The largest command: its header, two MAC-table headers and 64 addresses.
constexpr size_t CVQ_MAX_COMMAND = 2 + 2 * 4 + 64 * 6;

// Whole host pages, because memory is mapped for the device by the page. CVQ_MAX_COMMAND is 2 + 8
// + 384 = 394, so with 4096-byte pages (394 + 4095) & ~4095 gives 4096.
size_t vhost_vdpa_net_cvq_cmd_page_len() {
    const size_t page = zova_real_host_page_size();
    return (CVQ_MAX_COMMAND + page - 1) & ~(page - 1);
}

// Owns its two buffers but only points to the VhostVdpa, which in turn keeps a raw pointer to this
// object as callback argument. The object must therefore outlive the shadow queue's callbacks.
struct VhostVdpaCvq {
    VhostVdpa* v = nullptr;
    AlignedBuffer cvq_cmd_out_buffer;
    AlignedBuffer status;
};

VhostShadowVirtqueue* cvq_svq(VhostVdpaCvq* s) { return s->v->shadow_vqs.at(0).get(); }

// Reserves an address range in the tree, then has the device map it; if that fails the reservation
// is given back. DMAMap holds the last offset, not the length: a 4096-byte buffer is stored with
// size 4095. The write flag is the device's view, hence its negation as readonly.
int vhost_vdpa_cvq_map_buf(VhostVdpa* v, void* buf, size_t size, bool write) {
    DMAMap map{.translated_addr = uint64_t(uintptr_t(buf)), .size = size - 1, .perm = write ? IOMMU_RW : IOMMU_RO};
    const int r = vhost_iova_tree_map_alloc(v->iova_tree, &map);
    if (r != IOVA_TREE_OK) {
        error_report_msg("Cannot map injected element");
        return r;
    }
    const int dma = vhost_vdpa_dma_map(v, map.iova, size, buf, !write);
    if (dma < 0) {
        vhost_iova_tree_remove(v->iova_tree, map);
        return dma;
    }
    return 0;
}

// Finds the mapping by host address, as no caller keeps the device address allocated for it. The
// stored size is inclusive, so 4095 unmaps 4096 bytes.
void vhost_vdpa_cvq_unmap_buf(VhostVdpa* v, void* addr) {
    const DMAMap needle{.translated_addr = uint64_t(uintptr_t(addr))};
    const DMAMap* found = vhost_iova_tree_find_iova(v->iova_tree, needle);
    if (!found) {
        error_report_msg("Cannot locate expected map");
        return;
    }
    const DMAMap map = *found;
    const int r = vhost_vdpa_dma_unmap(v, map.iova, map.size + 1);
    if (r < 0) {
        error_report_msg("Device cannot unmap: %s(%d)", strerror(-r), -r);
    }
    vhost_iova_tree_remove(v->iova_tree, map);
}

// Maps both buffers or neither: if the second mapping fails, the first is undone. The device may
// only read commands but must write the status.
int vhost_vdpa_net_cvq_start(VhostVdpaCvq* s) {
    if (!s->v->shadow_vqs_enabled) {
        return 0;
    }
    const size_t len = vhost_vdpa_net_cvq_cmd_page_len();
    int r = vhost_vdpa_cvq_map_buf(s->v, s->cvq_cmd_out_buffer.get(), len, false);
    if (r < 0) {
        return r;
    }
    r = vhost_vdpa_cvq_map_buf(s->v, s->status.get(), len, true);
    if (r < 0) {
        vhost_vdpa_cvq_unmap_buf(s->v, s->cvq_cmd_out_buffer.get());
    }
    return r;
}

void vhost_vdpa_net_cvq_stop(VhostVdpaCvq* s) {
    if (!s->v->shadow_vqs_enabled) {
        return;
    }
    vhost_vdpa_cvq_unmap_buf(s->v, s->cvq_cmd_out_buffer.get());
    vhost_vdpa_cvq_unmap_buf(s->v, s->status.get());
}

/// Sends the command buffer's first `out_len` bytes and waits for the device: the bytes it wrote, or a
/// negative errno.
ssize_t vhost_vdpa_net_cvq_add(VhostVdpaCvq* s, size_t out_len, size_t in_len) {
    VhostShadowVirtqueue* svq = cvq_svq(s);
    const iovec out{s->cvq_cmd_out_buffer.get(), out_len};
    const iovec in{s->status.get(), in_len};
    const int r = vhost_svq_add(svq, &out, 1, &in, 1, nullptr);
    if (r < 0) {
        if (r == -ENOSPC) {
            log_guest_error("vhost_vdpa_net_cvq_add: No space on device queue\n");
        }
        return r;
    }
    return ssize_t(vhost_svq_poll(svq));
}

// The header is two bytes, class then command, with the data directly behind: two bytes of queue
// pairs make a 4-byte command. One byte is offered for the answer.
ssize_t vhost_vdpa_net_load_cmd(VhostVdpaCvq* s, uint8_t cls, uint8_t cmd, const void* data, size_t data_size) {
    assert(data_size < vhost_vdpa_net_cvq_cmd_page_len() - 2);
    s->cvq_cmd_out_buffer[0] = cls;
    s->cvq_cmd_out_buffer[1] = cmd;
    memcpy(s->cvq_cmd_out_buffer.get() + 2, data, data_size);
    return vhost_vdpa_net_cvq_add(s, 2 + data_size, 1);
}

// Replays only what the negotiated features allow. Returns a negative errno when a command cannot
// be sent, 1 when the device answers the queue pair command with anything but OK, and 0 otherwise,
// also when there is nothing to replay.
int vhost_vdpa_net_load(VhostVdpaCvq* s) {
    if (!s->v->shadow_vqs_enabled) {
        return 0;
    }
    auto* n = static_cast<VirtioNet*>(cvq_svq(s)->vdev);
    if (!n) {
        return 0;
    }
    if (virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_MAC_ADDR)) {
        const ssize_t r =
            vhost_vdpa_net_load_cmd(s, VIRTIO_NET_CTRL_MAC, VIRTIO_NET_CTRL_MAC_ADDR_SET, n->mac.data(), n->mac.size());
        if (r < 0) {
            return int(r);
        }
    }
    if (virtio_vdev_has_feature(n, VIRTIO_NET_F_MQ)) {
        uint8_t pairs[2];
        store_le<uint16_t>(pairs, n->curr_queue_pairs);
        const ssize_t r =
            vhost_vdpa_net_load_cmd(s, VIRTIO_NET_CTRL_MQ, VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET, pairs, sizeof(pairs));
        if (r < 0) {
            return int(r);
        }
        return s->status[0] != VIRTIO_NET_OK ? 1 : 0;
    }
    return 0;
}

/// Answers every guest command itself: the element is completed here, also when sending failed.
int vhost_vdpa_net_handle_ctrl_avail(VhostShadowVirtqueue* svq, VirtQueueElement* elem, VhostVdpaCvq* s) {
    // Starts as an error, so a command that is too long, not sent, unanswered or refused is
    // answered with one; only the model can change it.
    uint8_t status = VIRTIO_NET_ERR;
    const std::span<const iovec> command(elem->out_segments, elem->out_num);
    // A longer command does not fit the buffer; cut short, the device (and then the model) would take another
    // command than the guest sent, and answer it.
    const size_t out_len = iov_total_length(command);
    ssize_t dev_written = -EMSGSIZE;
    if (out_len > CVQ_MAX_COMMAND) {
        log_guest_error("vhost-vdpa: a control command of %zu bytes is longer than the %zu of the command buffer\n",
                        out_len, CVQ_MAX_COMMAND);
    } else {
        // Guest memory is read once: device and model both work from this copy, so they see the
        // same bytes even if the guest alters its buffers meanwhile.
        iov_to_buf_full(command, 0, s->cvq_cmd_out_buffer.get(), out_len);
        dev_written = vhost_vdpa_net_cvq_add(s, out_len, 1);
    }
    if (dev_written >= 0) {
        if (dev_written < 1) {
            error_report_msg("Insufficient written data (%zu)", size_t(dev_written));
        } else if (s->status[0] == VIRTIO_NET_OK) {
            // The device took it: the model follows, and its answer is the guest's.
            const iovec out{s->cvq_cmd_out_buffer.get(), out_len};
            const iovec in{&status, 1};
            virtio_net_handle_ctrl_iov(static_cast<VirtioNet*>(svq->vdev), {&in, 1}, {&out, 1});
            if (status != VIRTIO_NET_OK) {
                error_report_msg("Bad CVQ processing in model");
            }
        }
    }
    const size_t in_len = iov_from_buf_full({elem->in_segments, elem->in_num}, 0, &status, sizeof(status));
    if (in_len < sizeof(status)) {
        error_report_msg("Bad device CVQ written length");
    }
    // The length is 1, or 0 when the guest left no room for the answer; the element is pushed
    // either way.
    vhost_svq_push_elem(svq, elem, uint32_t(std::min(in_len, sizeof(status))));
    virtqueue_element_free(elem);
    return 0;
}

constexpr VhostShadowVirtqueueOps vhost_vdpa_net_svq_ops{.avail_handler = hook<vhost_vdpa_net_handle_ctrl_avail>};

void* vhost_vdpa_cvq_new(void* vdpa_state) {
    auto s = std::make_unique<VhostVdpaCvq>();
    s->v = static_cast<VhostVdpa*>(vdpa_state);
    const size_t len = vhost_vdpa_net_cvq_cmd_page_len();
    s->cvq_cmd_out_buffer.reset(static_cast<uint8_t*>(zova_memalign(zova_real_host_page_size(), len)));
    s->status.reset(static_cast<uint8_t*>(zova_memalign(zova_real_host_page_size(), len)));
    // The device can read the whole mapped length, so leftovers of the host's heap are cleared
    // first.
    memset(s->cvq_cmd_out_buffer.get(), 0, len);
    memset(s->status.get(), 0, len);
    s->v->shadow_vq_ops = &vhost_vdpa_net_svq_ops;
    s->v->shadow_vq_ops_opaque = s.get();
    // Ownership passes to the caller, who ends it through vdpa_cvq_free; the pointer stored in
    // VhostVdpa does not own the object.
    return s.release();
}

const ModuleInit vhost_vdpa_cvq_hooks_init{
    MODINIT_ZOM, [] {
        vhost_net_hooks.vdpa_cvq_new = vhost_vdpa_cvq_new;
        vhost_net_hooks.vdpa_cvq_free = [](void* cvq) { delete static_cast<VhostVdpaCvq*>(cvq); };
        vhost_net_hooks.vdpa_cvq_start = [](void* cvq) {
            return vhost_vdpa_net_cvq_start(static_cast<VhostVdpaCvq*>(cvq));
        };
        vhost_net_hooks.vdpa_cvq_stop = [](void* cvq) { vhost_vdpa_net_cvq_stop(static_cast<VhostVdpaCvq*>(cvq)); };
        vhost_net_hooks.vdpa_cvq_load = [](void* cvq) { return vhost_vdpa_net_load(static_cast<VhostVdpaCvq*>(cvq)); };
    }};

}  // namespace
}  // namespace zova
