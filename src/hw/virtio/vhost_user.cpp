// The vhost-user front end: messages to the back-end process and its replies, the memory table in whole or
// slot by slot, the back-end channel with its IOTLB, configuration-change and host-notifier requests, and the
// delayed close of a device whose back end went away.

#include "hw/virtio/vhost_user.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/host_memory.h"
#include "base/util/unique_fd.h"
#include "host/chardev/char_fe.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/postcopy_notify.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vhost_user_write, "vhost_user_write req:%d flags:0x%x");
ZOVA_TRACE_EVENT(vhost_user_read, "vhost_user_read req:%d flags:0x%x");
ZOVA_TRACE_EVENT(vhost_user_create_notifier, "vhost_user_create_notifier idx:%d n:%p");
ZOVA_TRACE_EVENT(vhost_user_set_mem_table_withfd,
                 "%d:%s: size:0x%" PRIx64 " GPA:0x%" PRIx64 " ZVAD/userspace:0x%" PRIx64 " RB offset:0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_set_mem_table_postcopy, "client:0x%" PRIx64 " for hva: 0x%" PRIx64 " reply %d region %d");
ZOVA_TRACE_EVENT(vhost_user_postcopy_listen, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_end_entry, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_end_exit, "");
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler, "%s: @0x%" PRIx64 " nregions:%d");
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler_loop, "%d: client 0x%" PRIx64 " +0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_fault_handler_found, "%d: region_offset: 0x%" PRIx64 " rb_offset:0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker, "%s + 0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker_found, "0x%" PRIx64);
ZOVA_TRACE_EVENT(vhost_user_postcopy_waker_nomatch, "%s + 0x%" PRIx64);

constexpr size_t VHOST_USER_SLAVE_MAX_FDS = 8;

/// The private state of one group.
struct VhostUser {
    VhostDev* dev = nullptr;
    VhostUserState* user = nullptr;
    UniqueFd slave_fd;
    GSource* slave_src = nullptr;
    /// The regions the back end has, when it configures memory slots.
    std::vector<VhostMemoryRegion> shadow_regions;

    // Postcopy: the back end's userfault descriptor, and where it mapped each region of the table.
    PostcopyNotifier postcopy_notifier;
    PostcopySharedUfd postcopy_fd;
    std::array<uint64_t, VHOST_USER_MAX_RAM_SLOTS> postcopy_client_bases{};
    std::vector<RAMBlock*> region_rb;
    std::vector<ram_addr_t> region_rb_offset;
    bool postcopy_listen = false;
};

VhostUser* user_of(VhostDev* dev) { return static_cast<VhostUser*>(dev->opaque); }

bool has_protocol(VhostDev* dev, unsigned bit) { return virtio_has_feature(dev->protocol_features, bit); }

/// Sent only by the group that holds the device's first queue.
bool vhost_user_one_time_request(uint32_t request) {
    switch (request) {
    case VHOST_USER_SET_OWNER:
    case VHOST_USER_RESET_OWNER:
    case VHOST_USER_SET_MEM_TABLE:
    case VHOST_USER_GET_QUEUE_NUM:
    case VHOST_USER_NET_SET_MTU: return true;
    default: return false;
    }
}

// ---- Back-end channel ----

void slave_update_read_handler(VhostDev* dev, GMainContext* ctxt);
void close_slave_channel(VhostUser* u);

int vhost_user_slave_handle_config_change(VhostDev* dev) {
    if (!dev->config_ops || !dev->config_ops->vhost_dev_config_notifier) {
        error_report_msg("No config_ops for config change");
        return -ENOSYS;
    }
    return dev->config_ops->vhost_dev_config_notifier(dev);
}

struct HostNotifierMr {
    std::unique_ptr<MemoryRegion> mr;
};

VhostUserHostNotifier* fetch_or_create_notifier(VhostUserState* u, int idx) {
    if (size_t(idx) >= u->notifiers.size()) {
        u->notifiers.resize(size_t(idx) + 1, nullptr);
    }
    VhostUserHostNotifier*& n = u->notifiers[size_t(idx)];
    if (!n) {
        n = new VhostUserHostNotifier();
        n->idx = idx;
        trace_vhost_user_create_notifier(idx, static_cast<void*>(n));
    }
    return n;
}

void vhost_user_host_notifier_remove(VhostUserHostNotifier* n, VirtIODevice* vdev) {
    if (!n->addr) {
        return;
    }
    if (vdev) {
        virtio_queue_set_host_notifier_mr(vdev, n->idx, n->mr.get(), false);
    }
    // The region goes with its page: both stay until vCPUs can no longer be inside them.
    if (n->mr) {
        object_unparent(n->mr.get());
        auto* old = new HostNotifierMr{std::move(n->mr)};
        call_rcu([old] { delete old; });
    }
    vhost_user_host_notifier_unmap(n);
}

int vhost_user_slave_handle_vring_host_notifier(VhostDev* dev, VhostUserVringArea* area, int fd) {
    VhostUser* u = user_of(dev);
    VhostUserState* user = u->user;
    VirtIODevice* vdev = dev->vdev;
    const int queue_idx = int(area->u64 & VHOST_USER_VRING_IDX_MASK);
    const size_t page_size = zova_real_host_page_size();
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_HOST_NOTIFIER) || !vdev || !dev->started ||
        queue_idx >= virtio_get_num_queues(vdev)) {
        return -EINVAL;
    }
    VhostUserHostNotifier* n = fetch_or_create_notifier(user, queue_idx);
    vhost_user_host_notifier_remove(n, vdev);
    if (area->u64 & VHOST_USER_VRING_NOFD_MASK) {
        return 0;
    }
    if (area->size != page_size) {
        return -EINVAL;
    }
    void* addr = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(area->offset));
    if (addr == MAP_FAILED) {
        return -EFAULT;
    }
    char name[96];
    snprintf(name, sizeof(name), "vhost-user/host-notifier@%p mmaps[%d]", static_cast<void*>(user), queue_idx);
    n->mr = std::make_unique<MemoryRegion>();
    memory_region_init_ram_device_ptr(n->mr.get(), vdev, name, page_size, addr);
    if (virtio_queue_set_host_notifier_mr(vdev, queue_idx, n->mr.get(), true)) {
        object_unparent(n->mr.get());
        n->mr.reset();
        munmap(addr, page_size);
        return -ENXIO;
    }
    n->addr = addr;
    return 0;
}

/// Reads exactly `len` bytes, and the descriptors that come with them.
ssize_t slave_read_full(int fd, void* buf, size_t len, std::vector<int>* fds) {
    size_t done = 0;
    while (done < len) {
        iovec iov{static_cast<uint8_t*>(buf) + done, len - done};
        alignas(cmsghdr) char control[CMSG_SPACE(VHOST_USER_SLAVE_MAX_FDS * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = fds ? control : nullptr;
        msg.msg_controllen = fds ? sizeof(control) : 0;
        const ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN && done) {
                // The rest of the message is on its way.
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, -1);
                continue;
            }
            return -1;
        }
        if (fds) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    const int* p = reinterpret_cast<const int*>(CMSG_DATA(c));
                    fds->insert(fds->end(), p, p + n);
                }
            }
        }
        if (r == 0) {
            errno = ECONNRESET;
            return -1;
        }
        done += size_t(r);
    }
    return ssize_t(done);
}

gboolean slave_read(gint, GIOCondition, gpointer opaque) {
    auto* dev = static_cast<VhostDev*>(opaque);
    VhostUser* u = user_of(dev);
    VhostUserHeader hdr{};
    VhostUserPayload payload{};
    std::vector<int> fds;
    int ret = 0;
    bool close_channel = false;
    const int fd = u->slave_fd.get();

    if (slave_read_full(fd, &hdr, VHOST_USER_HDR_SIZE, &fds) < 0) {
        error_report_msg("Failed to read from slave.");
        close_channel = true;
        goto out;
    }
    if (hdr.size > VHOST_USER_PAYLOAD_SIZE) {
        error_report_msg("Failed to read msg header. Size %d exceeds the maximum %zu.", int(hdr.size),
                         VHOST_USER_PAYLOAD_SIZE);
        close_channel = true;
        goto out;
    }
    if (hdr.size && slave_read_full(fd, &payload, hdr.size, nullptr) < 0) {
        error_report_msg("Failed to read msg payload from slave.");
        close_channel = true;
        goto out;
    }
    switch (hdr.request) {
    case VHOST_USER_SLAVE_IOTLB_MSG: ret = vhost_backend_handle_iotlb_msg(dev, &payload.iotlb); break;
    case VHOST_USER_SLAVE_CONFIG_CHANGE_MSG: ret = vhost_user_slave_handle_config_change(dev); break;
    case VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG:
        ret = hdr.size >= sizeof(VhostUserVringArea)
                  ? vhost_user_slave_handle_vring_host_notifier(dev, &payload.area, fds.empty() ? -1 : fds[0])
                  : -EINVAL;
        break;
    default: error_report_msg("Received unexpected msg type: %d.", int(hdr.request)); ret = -EINVAL;
    }
    // Requests that asked for an answer get 0 for success and 1 for failure.
    if (hdr.flags & VHOST_USER_NEED_REPLY_MASK) {
        struct {
            VhostUserHeader hdr;
            uint64_t u64;
        } __attribute__((packed)) reply{};
        reply.hdr.request = hdr.request;
        reply.hdr.flags = (hdr.flags & ~VHOST_USER_NEED_REPLY_MASK) | VHOST_USER_REPLY_MASK;
        reply.hdr.size = sizeof(uint64_t);
        reply.u64 = ret ? 1 : 0;
        ssize_t w;
        do {
            w = write(fd, &reply, sizeof(reply));
        } while (w < 0 && errno == EINTR);
        if (w != ssize_t(sizeof(reply))) {
            error_report_msg("Failed to send msg reply to slave.");
            close_channel = true;
        }
    }
out:
    for (const int f : fds) {
        close(f);
    }
    if (close_channel) {
        close_slave_channel(u);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void slave_install_watch(VhostDev* dev, GMainContext* ctxt) {
    VhostUser* u = user_of(dev);
    GSource* src = g_unix_fd_source_new(u->slave_fd.get(), GIOCondition(G_IO_IN | G_IO_HUP));
    g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(slave_read)), dev, nullptr);
    g_source_attach(src, ctxt);
    u->slave_src = src;
}

void slave_update_read_handler(VhostDev* dev, GMainContext* ctxt) {
    VhostUser* u = user_of(dev);
    if (!u || !u->slave_fd) {
        return;
    }
    if (u->slave_src) {
        g_source_destroy(u->slave_src);
        g_source_unref(u->slave_src);
        u->slave_src = nullptr;
    }
    slave_install_watch(dev, ctxt);
}

void close_slave_channel(VhostUser* u) {
    if (u->slave_src) {
        g_source_destroy(u->slave_src);
        g_source_unref(u->slave_src);
        u->slave_src = nullptr;
    }
    u->slave_fd.reset();
}

// ---- Messages ----

struct VhostUserReadCB {
    VhostDev* dev;
    VhostUserMsg* msg;
    GMainLoop* loop;
    int ret;
};

int vhost_user_read_header(VhostDev* dev, VhostUserMsg* msg) {
    VhostUser* u = user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    const int r = zova_chr_fe_read_all(chr, reinterpret_cast<uint8_t*>(&msg->hdr), int(VHOST_USER_HDR_SIZE));
    if (r != int(VHOST_USER_HDR_SIZE)) {
        const int saved = errno;
        error_report_msg("Failed to read msg header. Read %d instead of %d. Original request %d.", r,
                         int(VHOST_USER_HDR_SIZE), int(msg->hdr.request));
        return r < 0 ? -saved : -EIO;
    }
    // Replies always have exactly the reply bit and the version.
    if (msg->hdr.flags != (VHOST_USER_REPLY_MASK | VHOST_USER_VERSION)) {
        error_report_msg("Failed to read msg header. Flags 0x%x instead of 0x%x.", msg->hdr.flags,
                         VHOST_USER_REPLY_MASK | VHOST_USER_VERSION);
        return -EPROTO;
    }
    trace_vhost_user_read(int(msg->hdr.request), msg->hdr.flags);
    return 0;
}

gboolean vhost_user_read_cb(void*, GIOCondition, void* opaque) {
    auto* data = static_cast<VhostUserReadCB*>(opaque);
    VhostDev* dev = data->dev;
    VhostUserMsg* msg = data->msg;
    CharFrontEnd* chr = user_of(dev)->user->chr;
    data->ret = vhost_user_read_header(dev, msg);
    if (data->ret < 0) {
        goto end;
    }
    if (msg->hdr.size > VHOST_USER_PAYLOAD_SIZE) {
        error_report_msg("Failed to read msg header. Size %d exceeds the maximum %zu.", int(msg->hdr.size),
                         VHOST_USER_PAYLOAD_SIZE);
        data->ret = -EPROTO;
        goto end;
    }
    if (msg->hdr.size) {
        const int size = int(msg->hdr.size);
        const int r = zova_chr_fe_read_all(chr, reinterpret_cast<uint8_t*>(&msg->payload), size);
        if (r != size) {
            const int saved = errno;
            error_report_msg("Failed to read msg payload. Read %d instead of %d.", r, size);
            data->ret = r < 0 ? -saved : -EIO;
            goto end;
        }
    }
end:
    g_main_loop_quit(data->loop);
    return G_SOURCE_REMOVE;
}

int process_message_reply(VhostDev* dev, const VhostUserMsg* msg) {
    if (!(msg->hdr.flags & VHOST_USER_NEED_REPLY_MASK)) {
        return 0;
    }
    VhostUserMsg msg_reply;
    const int ret = vhost_user_read(dev, &msg_reply);
    if (ret < 0) {
        return ret;
    }
    if (msg_reply.hdr.request != msg->hdr.request) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", int(msg->hdr.request),
                         int(msg_reply.hdr.request));
        return -EPROTO;
    }
    return msg_reply.payload.u64 ? -EIO : 0;
}

int vhost_user_get_features_raw(VhostDev* dev, uint64_t* features);

/// Makes sure the back end has processed `msg`: by its acknowledgement, or by the answer to a request that
/// every back end answers.
int enforce_reply(VhostDev* dev, const VhostUserMsg* msg) {
    if (msg->hdr.flags & VHOST_USER_NEED_REPLY_MASK) {
        return process_message_reply(dev, msg);
    }
    uint64_t dummy;
    return vhost_user_get_features_raw(dev, &dummy);
}

}  // namespace

int vhost_user_write(VhostDev* dev, VhostUserMsg* msg, const int* fds, int fd_num) {
    VhostUser* u = user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    const int size = int(VHOST_USER_HDR_SIZE + msg->hdr.size);
    // Requests for the whole device come from its first group only.
    if (vhost_user_one_time_request(msg->hdr.request) && dev->vq_index != 0) {
        msg->hdr.flags &= ~VHOST_USER_NEED_REPLY_MASK;
        return 0;
    }
    if (zova_chr_fe_set_msgfds(chr, const_cast<int*>(fds), fd_num) < 0) {
        error_report_msg("Failed to set msg fds.");
        return -EINVAL;
    }
    std::vector<uint8_t> wire(static_cast<size_t>(size));
    memcpy(wire.data(), &msg->hdr, VHOST_USER_HDR_SIZE);
    memcpy(wire.data() + VHOST_USER_HDR_SIZE, &msg->payload, msg->hdr.size);
    const int ret = zova_chr_fe_write_all(chr, wire.data(), size);
    if (ret != size) {
        const int saved = errno;
        error_report_msg("Failed to write msg. Wrote %d instead of %d.", ret, size);
        return ret < 0 ? -saved : -EIO;
    }
    trace_vhost_user_write(int(msg->hdr.request), msg->hdr.flags);
    return 0;
}

int vhost_user_read(VhostDev* dev, VhostUserMsg* msg) {
    VhostUser* u = user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    if (!chr->chr) {
        return -EIO;
    }
    GMainContext* prev_ctxt = chr->chr->gcontext;
    GMainContext* ctxt = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctxt, FALSE);
    VhostUserReadCB data{.dev = dev, .msg = msg, .loop = loop, .ret = -EIO};
    // Serve the back-end channel meanwhile, but nothing else of the main loop.
    slave_update_read_handler(dev, ctxt);
    zova_chr_be_update_read_handlers(chr->chr, ctxt);
    if (zova_chr_fe_add_watch(chr, GIOCondition(G_IO_IN | G_IO_HUP), vhost_user_read_cb, &data)) {
        g_main_loop_run(loop);
    }
    // A hang-up inside the nested loop may have unbound the chardev's socket; it comes back to the default
    // context, which drops the events the nested loop already consumed.
    if (chr->chr) {
        zova_chr_be_update_read_handlers(chr->chr, prev_ctxt);
    }
    slave_update_read_handler(dev, nullptr);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
    return data.ret;
}

int vhost_user_get_u64(VhostDev* dev, int request, uint64_t* u64) {
    if (vhost_user_one_time_request(uint32_t(request)) && dev->vq_index != 0) {
        return 0;
    }
    VhostUserMsg msg;
    msg.hdr.request = uint32_t(request);
    msg.hdr.flags = VHOST_USER_VERSION;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        return ret;
    }
    if (msg.hdr.request != uint32_t(request)) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", request, int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size != sizeof(msg.payload.u64)) {
        error_report_msg("Received bad msg size.");
        return -EPROTO;
    }
    *u64 = msg.payload.u64;
    return 0;
}

int vhost_user_set_u64(VhostDev* dev, int request, uint64_t u64, bool wait_for_reply) {
    VhostUserMsg msg;
    msg.hdr.request = uint32_t(request);
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = u64;
    if (wait_for_reply && has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK)) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return wait_for_reply ? enforce_reply(dev, &msg) : 0;
}

int vhost_user_gpu_set_socket(VhostDev* dev, int fd) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GPU_SET_SOCKET;
    msg.hdr.flags = VHOST_USER_VERSION;
    return vhost_user_write(dev, &msg, &fd, 1);
}

namespace {

int vhost_user_get_features_raw(VhostDev* dev, uint64_t* features) {
    return vhost_user_get_u64(dev, VHOST_USER_GET_FEATURES, features);
}

// ---- The VhostOps slots ----

int vhost_user_get_features(VhostDev* dev, uint64_t* features) {
    return vhost_user_get_features_raw(dev, features) < 0 ? -EPROTO : 0;
}

int vhost_user_set_status(VhostDev* dev, uint8_t status) {
    return vhost_user_set_u64(dev, VHOST_USER_SET_STATUS, status, false);
}

int vhost_user_get_status(VhostDev* dev, uint8_t* status) {
    uint64_t value = 0;
    const int ret = vhost_user_get_u64(dev, VHOST_USER_GET_STATUS, &value);
    if (ret < 0) {
        return ret;
    }
    *status = uint8_t(value);
    return 0;
}

int vhost_user_add_status(VhostDev* dev, uint8_t status) {
    uint8_t s = 0;
    int ret = vhost_user_get_status(dev, &s);
    if (ret < 0) {
        return ret;
    }
    if ((s & status) == status) {
        return 0;
    }
    s |= status;
    return vhost_user_set_status(dev, s);
}

int vhost_user_set_features(VhostDev* dev, uint64_t features) {
    // With logging, the back end must be logging before migration relies on it.
    const bool log_enabled = features & (1ull << VHOST_F_LOG_ALL);
    int ret = vhost_user_set_u64(dev, VHOST_USER_SET_FEATURES, features | dev->backend_features, log_enabled);
    if (has_protocol(dev, VHOST_USER_PROTOCOL_F_STATUS) && !ret) {
        return vhost_user_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
    }
    return ret;
}

int vhost_user_set_protocol_features(VhostDev* dev, uint64_t features) {
    return vhost_user_set_u64(dev, VHOST_USER_SET_PROTOCOL_FEATURES, features, false);
}

int vhost_user_dev_start(VhostDev* dev, bool started) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_STATUS)) {
        return 0;
    }
    // The status belongs to the whole device: only its last group sets it.
    if (dev->vq_index + int(dev->nvqs) != dev->vq_index_end) {
        return 0;
    }
    if (started) {
        return vhost_user_add_status(dev,
                                     VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK);
    }
    return vhost_user_set_status(dev, 0);
}

int vhost_user_set_vring(VhostDev* dev, uint32_t request, vhost_vring_state* ring) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.state);
    msg.payload.state = *ring;
    return vhost_user_write(dev, &msg, nullptr, 0);
}

int vhost_user_set_vring_num(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_user_set_vring(dev, VHOST_USER_SET_VRING_NUM, ring);
}

int vhost_user_set_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_user_set_vring(dev, VHOST_USER_SET_VRING_BASE, ring);
}

int vhost_user_set_vring_endian(VhostDev* dev, vhost_vring_state* ring) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CROSS_ENDIAN)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    return vhost_user_set_vring(dev, VHOST_USER_SET_VRING_ENDIAN, ring);
}

int vhost_user_set_vring_enable(VhostDev* dev, int enable) {
    if (!virtio_has_feature(dev->features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        return -EINVAL;
    }
    for (unsigned i = 0; i < dev->nvqs; ++i) {
        vhost_vring_state state{.index = uint32_t(dev->vq_index) + i, .num = uint32_t(enable)};
        const int ret = vhost_user_set_vring(dev, VHOST_USER_SET_VRING_ENABLE, &state);
        if (ret < 0) {
            // Restoring the previous state is likely to fail as well.
            return ret;
        }
    }
    return 0;
}

int vhost_user_set_vring_addr(VhostDev* dev, vhost_vring_addr* addr) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_VRING_ADDR;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.addr);
    msg.payload.addr = *addr;
    // With logging, the back end must have the log address before migration relies on it.
    const bool wait_for_reply = addr->flags & (1u << VHOST_VRING_F_LOG);
    if (wait_for_reply && has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK)) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return wait_for_reply ? enforce_reply(dev, &msg) : 0;
}

int vhost_user_get_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    VhostUser* u = user_of(dev);
    // No guest notification may reach a stopping back end through its page.
    if (size_t(ring->index) < u->user->notifiers.size() && u->user->notifiers[ring->index]) {
        vhost_user_host_notifier_remove(u->user->notifiers[ring->index], dev->vdev);
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_VRING_BASE;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.state);
    msg.payload.state = *ring;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_GET_VRING_BASE) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", VHOST_USER_GET_VRING_BASE,
                         int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size != sizeof(msg.payload.state)) {
        error_report_msg("Received bad msg size.");
        return -EPROTO;
    }
    *ring = msg.payload.state;
    return 0;
}

int vhost_set_vring_file(VhostDev* dev, uint32_t request, vhost_vring_file* file) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = file->index & VHOST_USER_VRING_IDX_MASK;
    int fds[1] = {-1};
    int fd_num = 0;
    if (file->fd > 0) {
        fds[fd_num++] = file->fd;
    } else {
        msg.payload.u64 |= VHOST_USER_VRING_NOFD_MASK;
    }
    return vhost_user_write(dev, &msg, fds, fd_num);
}

int vhost_user_set_vring_kick(VhostDev* dev, vhost_vring_file* file) {
    return vhost_set_vring_file(dev, VHOST_USER_SET_VRING_KICK, file);
}
int vhost_user_set_vring_call(VhostDev* dev, vhost_vring_file* file) {
    return vhost_set_vring_file(dev, VHOST_USER_SET_VRING_CALL, file);
}
int vhost_user_set_vring_err(VhostDev* dev, vhost_vring_file* file) {
    return vhost_set_vring_file(dev, VHOST_USER_SET_VRING_ERR, file);
}

int vhost_user_set_owner(VhostDev* dev) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_OWNER;
    msg.hdr.flags = VHOST_USER_VERSION;
    return vhost_user_write(dev, &msg, nullptr, 0);
}

int vhost_user_reset_device(VhostDev* dev) {
    VhostUserMsg msg;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.request =
        has_protocol(dev, VHOST_USER_PROTOCOL_F_RESET_DEVICE) ? VHOST_USER_RESET_DEVICE : VHOST_USER_RESET_OWNER;
    return vhost_user_write(dev, &msg, nullptr, 0);
}

int vhost_user_get_vq_index(VhostDev* dev, int idx) {
    assert(idx >= dev->vq_index && idx < dev->vq_index + int(dev->nvqs));
    return idx;
}

bool vhost_user_requires_shm_log(VhostDev* dev) { return has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD); }

int vhost_user_set_log_base(VhostDev* dev, uint64_t, VhostLog* log) {
    const bool shmfd = has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_LOG_BASE;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.log);
    msg.payload.log.mmap_size = log ? log->size * sizeof(uint64_t) : 0;
    msg.payload.log.mmap_offset = 0;
    int fds[1] = {-1};
    int fd_num = 0;
    if (shmfd && log && log->fd != -1) {
        fds[fd_num++] = log->fd;
    }
    int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    if (shmfd) {
        msg.hdr.size = 0;
        ret = vhost_user_read(dev, &msg);
        if (ret < 0) {
            return ret;
        }
        if (msg.hdr.request != VHOST_USER_SET_LOG_BASE) {
            error_report_msg("Received unexpected msg type. Expected %d received %d", VHOST_USER_SET_LOG_BASE,
                             int(msg.hdr.request));
            return -EPROTO;
        }
    }
    return 0;
}

// ---- Memory table ----

/// The memory region behind a table region, its backing descriptor and the offset in it.
MemoryRegion* vhost_user_get_mr_data(uint64_t addr, ram_addr_t* offset, int* fd) {
    MemoryRegion* mr = memory_region_from_host_ptr(reinterpret_cast<void*>(uintptr_t(addr)), offset);
    *fd = mr ? memory_region_backing_fd(mr) : -1;
    return mr;
}

VhostUserMemoryRegion vhost_user_fill_msg_region(const VhostMemoryRegion& src, uint64_t mmap_offset) {
    return {.guest_phys_addr = src.guest_phys_addr,
            .memory_size = src.memory_size,
            .userspace_addr = src.userspace_addr,
            .mmap_offset = mmap_offset};
}

int vhost_user_set_mem_table_whole(VhostDev* dev, VhostMemory* mem) {
    const bool reply_supported = has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_MEM_TABLE;
    msg.hdr.flags = VHOST_USER_VERSION;
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    int fds[VHOST_MEMORY_BASELINE_NREGIONS];
    int fd_num = 0;
    for (const VhostMemoryRegion& reg : mem->regions) {
        ram_addr_t offset = 0;
        int fd = -1;
        vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
        if (fd > 0) {
            if (fd_num == int(VHOST_MEMORY_BASELINE_NREGIONS)) {
                error_report_msg("Failed preparing vhost-user memory table msg");
                return -ENOBUFS;
            }
            msg.payload.memory.regions[fd_num] = vhost_user_fill_msg_region(reg, offset);
            fds[fd_num++] = fd;
        }
    }
    msg.payload.memory.nregions = uint32_t(fd_num);
    if (!fd_num) {
        error_report_msg("Failed initializing vhost-user memory map, consider using -object "
                         "memory-backend-file share=on");
        return -EINVAL;
    }
    msg.hdr.size = uint32_t(sizeof(msg.payload.memory.nregions) + sizeof(msg.payload.memory.padding) +
                            sizeof(VhostUserMemoryRegion) * size_t(fd_num));
    const int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? process_message_reply(dev, &msg) : 0;
}

bool same_region(const VhostMemoryRegion& a, const VhostMemoryRegion& b) {
    return a.guest_phys_addr == b.guest_phys_addr && a.userspace_addr == b.userspace_addr &&
           a.memory_size == b.memory_size;
}

int send_mem_reg(VhostDev* dev, uint32_t request, const VhostMemoryRegion& reg, uint64_t mmap_offset, int fd) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.mem_reg);
    const bool reply_supported = has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    msg.payload.mem_reg.padding = 0;
    msg.payload.mem_reg.region = vhost_user_fill_msg_region(reg, mmap_offset);
    const int ret = vhost_user_write(dev, &msg, fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? process_message_reply(dev, &msg) : 0;
}

// ---- Postcopy ----

/// A fault of the back end at `faultaddr` in its own address space: the page of the region it lies in.
int vhost_user_postcopy_fault_handler(PostcopySharedUfd* pcfd, uint64_t faultaddr) {
    auto* dev = static_cast<VhostDev*>(pcfd->data);
    VhostUser* u = user_of(dev);
    static const std::vector<VhostMemoryRegion> none;
    const std::vector<VhostMemoryRegion>& regions = dev->mem ? dev->mem->regions : none;
    trace_vhost_user_postcopy_fault_handler(pcfd->name, faultaddr, int(regions.size()));
    const size_t count = std::min({regions.size(), u->region_rb.size(), u->postcopy_client_bases.size()});
    for (size_t i = 0; i < count; ++i) {
        const uint64_t base = u->postcopy_client_bases[i];
        trace_vhost_user_postcopy_fault_handler_loop(int(i), base, regions[i].memory_size);
        if (faultaddr >= base && faultaddr - base < regions[i].memory_size && u->region_rb[i]) {
            const uint64_t region_offset = faultaddr - base;
            trace_vhost_user_postcopy_fault_handler_found(int(i), region_offset, u->region_rb_offset[i]);
            return postcopy_shared_hooks.request_shared_page(pcfd, u->region_rb[i], faultaddr,
                                                             region_offset + u->region_rb_offset[i]);
        }
    }
    error_report_msg("%s: Failed to find region for fault %" PRIx64, "vhost_user_postcopy_fault_handler", faultaddr);
    return -1;
}

/// A page arrived at `offset` of `rb`: the back end's threads that wait for it go on.
int vhost_user_postcopy_waker(PostcopySharedUfd* pcfd, RAMBlock* rb, uint64_t offset) {
    auto* dev = static_cast<VhostDev*>(pcfd->data);
    VhostUser* u = user_of(dev);
    trace_vhost_user_postcopy_waker(rb->idstr, offset);
    if (!u) {
        return 0;
    }
    static const std::vector<VhostMemoryRegion> none;
    const std::vector<VhostMemoryRegion>& regions = dev->mem ? dev->mem->regions : none;
    const size_t count = std::min({regions.size(), u->region_rb.size(), u->postcopy_client_bases.size()});
    for (size_t i = 0; i < count; ++i) {
        if (u->region_rb[i] == rb && offset >= u->region_rb_offset[i] &&
            offset < u->region_rb_offset[i] + regions[i].memory_size) {
            const uint64_t client_addr = offset - u->region_rb_offset[i] + u->postcopy_client_bases[i];
            trace_vhost_user_postcopy_waker_found(client_addr);
            return postcopy_shared_hooks.wake_shared(pcfd, client_addr, rb);
        }
    }
    trace_vhost_user_postcopy_waker_nomatch(rb->idstr, offset);
    return 0;
}

/// Postcopy no longer serves the back end's faults.
void vhost_user_postcopy_unregister(VhostUser* u) {
    if (u->postcopy_fd.fd < 0) {
        return;
    }
    postcopy_shared_hooks.shared_ufd_unregister(&u->postcopy_fd);
    close(std::exchange(u->postcopy_fd.fd, -1));
    u->postcopy_fd.on_fault = nullptr;
}

/// The RAM block behind a region that has a backing descriptor, and the region's offset in it.
void postcopy_region_block(VhostUser* u, size_t index, uint64_t userspace_addr) {
    if (u->region_rb.size() <= index) {
        u->region_rb.resize(index + 1, nullptr);
        u->region_rb_offset.resize(index + 1, 0);
    }
    ram_addr_t offset = 0;
    int fd = -1;
    MemoryRegion* mr = vhost_user_get_mr_data(userspace_addr, &offset, &fd);
    u->region_rb[index] = fd > 0 && mr ? mr->ram_block : nullptr;
    u->region_rb_offset[index] = fd > 0 ? offset : 0;
}

/// The back end's reply to a memory message in postcopy: where it mapped the region.
int postcopy_read_region_reply(VhostDev* dev, const VhostUserMsg& sent, uint32_t expected, VhostUserMsg* reply,
                               const char* function) {
    const int ret = vhost_user_read(dev, reply);
    if (ret < 0) {
        return ret;
    }
    if (reply->hdr.request != expected) {
        error_report_msg("%s: Received unexpected msg type.Expected %d received %d", function, int(expected),
                         int(reply->hdr.request));
        return -EPROTO;
    }
    if (reply->hdr.size != sent.hdr.size) {
        error_report_msg("%s: Unexpected size for postcopy reply %d vs %d", function, int(reply->hdr.size),
                         int(sent.hdr.size));
        return -EPROTO;
    }
    return 0;
}

/// Tells the back end that this side can now serve its faults: the last request again, with a u64 of 0.
int postcopy_ack_mem_table(VhostDev* dev, uint32_t request) {
    VhostUserMsg ack;
    ack.hdr.request = request;
    ack.hdr.flags = VHOST_USER_VERSION;
    ack.hdr.size = sizeof(ack.payload.u64);
    ack.payload.u64 = 0;
    return vhost_user_write(dev, &ack, nullptr, 0);
}

/// The whole table in postcopy: the back end answers with the addresses it mapped each region at.
int vhost_user_set_mem_table_postcopy(VhostDev* dev, VhostMemory* mem) {
    VhostUser* u = user_of(dev);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_MEM_TABLE;
    msg.hdr.flags = VHOST_USER_VERSION;
    int fds[VHOST_MEMORY_BASELINE_NREGIONS];
    int fd_num = 0;
    u->region_rb.resize(std::max(u->region_rb.size(), mem->regions.size()), nullptr);
    u->region_rb_offset.resize(u->region_rb.size(), 0);
    for (size_t i = 0; i < mem->regions.size(); ++i) {
        const VhostMemoryRegion& reg = mem->regions[i];
        ram_addr_t offset = 0;
        int fd = -1;
        MemoryRegion* mr = vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
        if (fd <= 0) {
            continue;
        }
        if (fd_num == int(VHOST_MEMORY_BASELINE_NREGIONS)) {
            error_report_msg("Failed preparing vhost-user memory table msg");
            return -ENOBUFS;
        }
        u->region_rb[i] = mr->ram_block;
        u->region_rb_offset[i] = offset;
        trace_vhost_user_set_mem_table_withfd(fd_num, memory_region_get_name(mr), reg.memory_size, reg.guest_phys_addr,
                                              reg.userspace_addr, offset);
        msg.payload.memory.regions[fd_num] = vhost_user_fill_msg_region(reg, offset);
        fds[fd_num++] = fd;
    }
    msg.payload.memory.nregions = uint32_t(fd_num);
    if (!fd_num) {
        error_report_msg("Failed initializing vhost-user memory map, consider using -object "
                         "memory-backend-file share=on");
        return -EINVAL;
    }
    msg.hdr.size = uint32_t(sizeof(msg.payload.memory.nregions) + sizeof(msg.payload.memory.padding) +
                            sizeof(VhostUserMemoryRegion) * size_t(fd_num));
    int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    VhostUserMsg reply;
    ret = postcopy_read_region_reply(dev, msg, VHOST_USER_SET_MEM_TABLE, &reply, "vhost_user_set_mem_table_postcopy");
    if (ret < 0) {
        return ret;
    }
    // The reply lists the sent regions in order; each table region takes the base of the one that matches it.
    u->postcopy_client_bases.fill(0);
    size_t cursor = 0;
    for (size_t i = 0; i < mem->regions.size() && i < u->postcopy_client_bases.size(); ++i) {
        if (cursor < size_t(fd_num) &&
            reply.payload.memory.regions[cursor].guest_phys_addr == mem->regions[i].guest_phys_addr) {
            u->postcopy_client_bases[i] = reply.payload.memory.regions[cursor].userspace_addr;
            trace_vhost_user_set_mem_table_postcopy(reply.payload.memory.regions[cursor].userspace_addr,
                                                    mem->regions[i].userspace_addr, int(cursor), int(i));
            ++cursor;
        }
    }
    if (cursor < size_t(fd_num)) {
        error_report_msg("%s: postcopy reply not fully consumed %d vs %zd", "vhost_user_set_mem_table_postcopy",
                         int(cursor), size_t(fd_num));
        return -EIO;
    }
    return postcopy_ack_mem_table(dev, VHOST_USER_SET_MEM_TABLE);
}

// The notifier of postcopy's steps.

int vhost_user_postcopy_advise(VhostDev* dev, Error** errp) {
    VhostUser* u = user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_POSTCOPY_ADVISE;
    msg.hdr.flags = VHOST_USER_VERSION;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_msg(errp, "Failed to send postcopy_advise to vhost");
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        error_set_msg(errp, "Failed to get postcopy_advise reply from vhost");
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_POSTCOPY_ADVISE) {
        error_set_msg(errp, "Unexpected msg type. Expected %d received %d", int(VHOST_USER_POSTCOPY_ADVISE),
                      int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size) {
        error_set_msg(errp, "Received bad msg size.");
        return -EPROTO;
    }
    const int ufd = zova_chr_fe_get_msgfd(chr);
    if (ufd < 0) {
        error_set_msg(errp, "%s: Failed to get ufd", "vhost_user_postcopy_advise");
        return -EIO;
    }
    zova_try_set_nonblock(ufd);
    u->postcopy_fd.fd = ufd;
    u->postcopy_fd.data = dev;
    u->postcopy_fd.on_fault = vhost_user_postcopy_fault_handler;
    u->postcopy_fd.on_placed = vhost_user_postcopy_waker;
    u->postcopy_fd.name = "vhost-user";
    postcopy_shared_hooks.shared_ufd_register(&u->postcopy_fd);
    return 0;
}

int vhost_user_postcopy_listen(VhostDev* dev, Error** errp) {
    VhostUser* u = user_of(dev);
    u->postcopy_listen = true;
    trace_vhost_user_postcopy_listen();
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_POSTCOPY_LISTEN;
    msg.hdr.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_msg(errp, "Failed to send postcopy_listen to vhost");
        return ret;
    }
    ret = process_message_reply(dev, &msg);
    if (ret) {
        error_set_msg(errp, "Failed to receive reply to postcopy_listen");
        return ret;
    }
    return 0;
}

int vhost_user_postcopy_end(VhostDev* dev, Error** errp) {
    VhostUser* u = user_of(dev);
    trace_vhost_user_postcopy_end_entry();
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_POSTCOPY_END;
    msg.hdr.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_msg(errp, "Failed to send postcopy_end to vhost");
        return ret;
    }
    ret = process_message_reply(dev, &msg);
    if (ret) {
        error_set_msg(errp, "Failed to receive reply to postcopy_end");
        return ret;
    }
    vhost_user_postcopy_unregister(u);
    trace_vhost_user_postcopy_end_exit();
    return 0;
}

int vhost_user_postcopy_notifier(PostcopyNotifier* notifier, PostcopyNotifyReason reason, Error** errp) {
    auto* u = static_cast<VhostUser*>(notifier->opaque);
    VhostDev* dev = u->dev;
    switch (reason) {
    case POSTCOPY_NOTIFY_PROBE:
        if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_PAGEFAULT)) {
            error_set_msg(errp, "vhost-user backend not capable of postcopy");
            return -ENOENT;
        }
        return 0;
    case POSTCOPY_NOTIFY_INBOUND_ADVISE: return vhost_user_postcopy_advise(dev, errp);
    case POSTCOPY_NOTIFY_INBOUND_LISTEN: return vhost_user_postcopy_listen(dev, errp);
    case POSTCOPY_NOTIFY_INBOUND_END: return vhost_user_postcopy_end(dev, errp);
    }
    return 0;
}

/// Sends one region to a back end that listens for postcopy, and reads where it mapped it.
int send_add_region_postcopy(VhostDev* dev, const VhostMemoryRegion& reg, uint64_t mmap_offset, int fd,
                             uint64_t* client_base) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_ADD_MEM_REG;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.mem_reg);
    msg.payload.mem_reg.padding = 0;
    msg.payload.mem_reg.region = vhost_user_fill_msg_region(reg, mmap_offset);
    int ret = vhost_user_write(dev, &msg, &fd, 1);
    if (ret < 0) {
        return ret;
    }
    VhostUserMsg reply;
    ret = postcopy_read_region_reply(dev, msg, VHOST_USER_ADD_MEM_REG, &reply, "send_add_regions");
    if (ret < 0) {
        return ret;
    }
    if (reply.payload.mem_reg.region.guest_phys_addr != reg.guest_phys_addr) {
        error_report_msg("%s: invalid postcopy reply for region. Got guest physical address %" PRIX64
                         ", expected %" PRIX64,
                         "send_add_regions", reply.payload.mem_reg.region.guest_phys_addr, reg.guest_phys_addr);
        return -EPROTO;
    }
    *client_base = reply.payload.mem_reg.region.userspace_addr;
    return 0;
}

/// Brings the back end's regions from the shadow table to `mem`, one region at a time. In postcopy the back end
/// says where it mapped each added one.
int vhost_user_add_remove_regions(VhostDev* dev, VhostMemory* mem, bool postcopy) {
    VhostUser* u = user_of(dev);
    std::vector<VhostMemoryRegion>& shadow = u->shadow_regions;
    std::vector<size_t> rem;  // Positions in the shadow table.
    std::vector<bool> matched(mem->regions.size(), false);
    std::array<uint64_t, VHOST_USER_MAX_RAM_SLOTS> bases{};
    for (size_t i = 0; i < shadow.size(); ++i) {
        bool found = false;
        for (size_t j = 0; j < mem->regions.size(); ++j) {
            if (!matched[j] && same_region(shadow[i], mem->regions[j])) {
                matched[j] = true;
                found = true;
                if (postcopy) {
                    // It stays where the back end mapped it, at its new place in the table.
                    postcopy_region_block(u, j, mem->regions[j].userspace_addr);
                    if (j < bases.size() && i < u->postcopy_client_bases.size()) {
                        bases[j] = u->postcopy_client_bases[i];
                    }
                }
                break;
            }
        }
        if (!found) {
            rem.push_back(i);
        }
    }
    const auto run = [&]() -> int {
        for (size_t k = rem.size(); k-- > 0;) {
            const size_t i = rem[k];
            ram_addr_t offset = 0;
            int fd = -1;
            vhost_user_get_mr_data(shadow[i].userspace_addr, &offset, &fd);
            if (fd > 0) {
                const int ret = send_mem_reg(dev, VHOST_USER_REM_MEM_REG, shadow[i], 0, -1);
                if (ret < 0) {
                    return ret;
                }
            }
            shadow.erase(shadow.begin() + ptrdiff_t(i));
        }
        for (size_t j = 0; j < mem->regions.size(); ++j) {
            if (matched[j]) {
                continue;
            }
            const VhostMemoryRegion& reg = mem->regions[j];
            ram_addr_t offset = 0;
            int fd = -1;
            MemoryRegion* mr = vhost_user_get_mr_data(reg.userspace_addr, &offset, &fd);
            if (postcopy) {
                postcopy_region_block(u, j, reg.userspace_addr);
            }
            if (fd > 0) {
                if (shadow.size() >= size_t(u->user->memory_slots)) {
                    error_report_msg("Failed preparing vhost-user memory table msg");
                    return -ENOBUFS;
                }
                int ret = 0;
                if (postcopy) {
                    trace_vhost_user_set_mem_table_withfd(int(shadow.size()), memory_region_get_name(mr),
                                                          reg.memory_size, reg.guest_phys_addr, reg.userspace_addr,
                                                          offset);
                    uint64_t base = 0;
                    ret = send_add_region_postcopy(dev, reg, offset, fd, &base);
                    if (ret == 0 && j < bases.size()) {
                        bases[j] = base;
                        trace_vhost_user_set_mem_table_postcopy(base, reg.userspace_addr, int(shadow.size()), int(j));
                    }
                } else {
                    ret = send_mem_reg(dev, VHOST_USER_ADD_MEM_REG, reg, offset, fd);
                }
                if (ret < 0) {
                    return ret;
                }
            }
            shadow.push_back(reg);
        }
        return 0;
    };
    const int ret = run();
    if (!postcopy) {
        return ret;
    }
    // What was learnt is kept even when a step failed.
    u->postcopy_client_bases = bases;
    if (ret < 0) {
        return ret;
    }
    return postcopy_ack_mem_table(dev, VHOST_USER_ADD_MEM_REG);
}

int vhost_user_set_mem_table(VhostDev* dev, VhostMemory* mem) {
    VhostUser* u = user_of(dev);
    // While postcopy listens, the back end says where it maps each region, so that its faults can be served.
    const bool postcopy = u->postcopy_listen && u->postcopy_fd.on_fault;
    if (has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS)) {
        if (dev->vq_index != 0) {
            return 0;
        }
        return vhost_user_add_remove_regions(dev, mem, postcopy);
    }
    if (postcopy) {
        return vhost_user_set_mem_table_postcopy(dev, mem);
    }
    return vhost_user_set_mem_table_whole(dev, mem);
}

bool vhost_user_mem_section_filter(VhostDev*, const MemoryRegionSection& section) {
    return memory_region_backing_fd(section.mr) >= 0;
}

bool vhost_user_can_merge(VhostDev*, uint64_t start1, uint64_t, uint64_t start2, uint64_t) {
    ram_addr_t offset = 0;
    int fd1 = -1, fd2 = -1;
    vhost_user_get_mr_data(start1, &offset, &fd1);
    vhost_user_get_mr_data(start2, &offset, &fd2);
    return fd1 == fd2;
}

int vhost_user_memslots_limit(VhostDev* dev) { return user_of(dev)->user->memory_slots; }

// ---- Other requests ----

int vhost_user_migration_done(VhostDev* dev, const uint8_t* mac_addr) {
    constexpr unsigned VIRTIO_NET_F_GUEST_ANNOUNCE = 21;
    // A guest that announces itself needs no help.
    if (virtio_has_feature(dev->acked_features, VIRTIO_NET_F_GUEST_ANNOUNCE)) {
        return 0;
    }
    if (has_protocol(dev, VHOST_USER_PROTOCOL_F_RARP)) {
        VhostUserMsg msg;
        msg.hdr.request = VHOST_USER_SEND_RARP;
        msg.hdr.flags = VHOST_USER_VERSION;
        msg.hdr.size = sizeof(msg.payload.u64);
        msg.payload.u64 = 0;
        memcpy(&msg.payload.u64, mac_addr, 6);
        return vhost_user_write(dev, &msg, nullptr, 0);
    }
    return -ENOTSUP;
}

int vhost_user_net_set_mtu(VhostDev* dev, uint16_t mtu) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_NET_MTU)) {
        return 0;
    }
    const bool reply_supported = has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_NET_SET_MTU;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = mtu;
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? process_message_reply(dev, &msg) : 0;
}

int vhost_user_send_device_iotlb_msg(VhostDev* dev, VhostIotlbMsg* imsg) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_IOTLB_MSG;
    msg.hdr.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    msg.hdr.size = sizeof(msg.payload.iotlb);
    msg.payload.iotlb = *imsg;
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return process_message_reply(dev, &msg);
}

void vhost_user_set_iotlb_callback(VhostDev*, int) {
    // The back end asks for translations on its channel.
}

int vhost_user_get_config(VhostDev* dev, uint8_t* config, uint32_t config_len, Error** errp) {
    assert(config_len <= VHOST_USER_MAX_CONFIG_SIZE);
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
        error_set_msg(errp, "VHOST_USER_PROTOCOL_F_CONFIG not supported");
        return -EINVAL;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_CONFIG;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = VHOST_USER_CONFIG_HDR_SIZE + config_len;
    msg.payload.config.offset = 0;
    msg.payload.config.size = config_len;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "vhost_get_config failed");
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "vhost_get_config failed");
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_GET_CONFIG) {
        error_set_msg(errp, "Received unexpected msg type. Expected %d received %d", VHOST_USER_GET_CONFIG,
                      int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size != VHOST_USER_CONFIG_HDR_SIZE + config_len) {
        error_set_msg(errp, "Received bad msg size.");
        return -EPROTO;
    }
    memcpy(config, msg.payload.config.region, config_len);
    return 0;
}

int vhost_user_set_config(VhostDev* dev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) {
    const bool reply_supported = has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
        return -ENOTSUP;
    }
    if (size > VHOST_USER_MAX_CONFIG_SIZE) {
        return -EINVAL;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_CONFIG;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = VHOST_USER_CONFIG_HDR_SIZE + size;
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    msg.payload.config.offset = offset;
    msg.payload.config.size = size;
    msg.payload.config.flags = flags;
    memcpy(msg.payload.config.region, data, size);
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return reply_supported ? process_message_reply(dev, &msg) : 0;
}

int vhost_user_crypto_create_session(VhostDev* dev, void* session_info, uint64_t* session_id) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CRYPTO_SESSION)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    // The record: six u32 (cipher algorithm, cipher key length, hash algorithm, result length, authentication
    // key length, additional data length), four u8, padding, and the front end's two key addresses.
    const auto* record = static_cast<const uint8_t*>(session_info);
    uint32_t cipher_key_len, auth_key_len;
    uint64_t cipher_key, auth_key;
    memcpy(&cipher_key_len, record + 4, 4);
    memcpy(&auth_key_len, record + 16, 4);
    memcpy(&cipher_key, record + 32, 8);
    memcpy(&auth_key, record + 40, 8);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_CREATE_CRYPTO_SESSION;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.session);
    memcpy(msg.payload.session.session_setup_data, record, VHOST_CRYPTO_SESSION_RECORD_SIZE);
    if (cipher_key_len && cipher_key) {
        memcpy(msg.payload.session.key, reinterpret_cast<const void*>(uintptr_t(cipher_key)),
               std::min<size_t>(cipher_key_len, VHOST_CRYPTO_SYM_CIPHER_MAX_KEY_LEN));
    }
    if (auth_key_len && auth_key) {
        memcpy(msg.payload.session.auth_key, reinterpret_cast<const void*>(uintptr_t(auth_key)),
               std::min<size_t>(auth_key_len, VHOST_CRYPTO_SYM_HMAC_MAX_KEY_LEN));
    }
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_report_msg("vhost_user_write() return %d, create session failed", ret);
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        error_report_msg("vhost_user_read() return %d, create session failed", ret);
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_CREATE_CRYPTO_SESSION) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", VHOST_USER_CREATE_CRYPTO_SESSION,
                         int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size != sizeof(msg.payload.session)) {
        error_report_msg("Received bad msg size.");
        return -EPROTO;
    }
    if (msg.payload.session.session_id < 0) {
        error_report_msg("Bad session id: %ld", long(msg.payload.session.session_id));
        return -EINVAL;
    }
    *session_id = uint64_t(msg.payload.session.session_id);
    return 0;
}

int vhost_user_crypto_close_session(VhostDev* dev, uint64_t session_id) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CRYPTO_SESSION)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_CLOSE_CRYPTO_SESSION;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = session_id;
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_report_msg("vhost_user_write() return %d, close session failed", ret);
    }
    return ret;
}

int vhost_user_get_inflight_fd(VhostDev* dev, uint16_t queue_size, VhostInflight* inflight) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD)) {
        return 0;
    }
    VhostUser* u = user_of(dev);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_INFLIGHT_FD;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.inflight);
    msg.payload.inflight.num_queues = uint16_t(dev->nvqs);
    msg.payload.inflight.queue_size = queue_size;
    int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    ret = vhost_user_read(dev, &msg);
    if (ret < 0) {
        return ret;
    }
    if (msg.hdr.request != VHOST_USER_GET_INFLIGHT_FD) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", VHOST_USER_GET_INFLIGHT_FD,
                         int(msg.hdr.request));
        return -EPROTO;
    }
    if (msg.hdr.size != sizeof(msg.payload.inflight)) {
        error_report_msg("Received bad msg size.");
        return -EPROTO;
    }
    if (!msg.payload.inflight.mmap_size) {
        return 0;
    }
    UniqueFd fd(zova_chr_fe_get_msgfd(u->user->chr));
    if (!fd) {
        error_report_msg("Failed to get mem fd");
        return -EIO;
    }
    void* addr = mmap(nullptr, msg.payload.inflight.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                      off_t(msg.payload.inflight.mmap_offset));
    if (addr == MAP_FAILED) {
        error_report_msg("Failed to mmap mem fd");
        return -EFAULT;
    }
    inflight->addr = addr;
    inflight->fd = fd.release();
    inflight->size = msg.payload.inflight.mmap_size;
    inflight->offset = msg.payload.inflight.mmap_offset;
    inflight->queue_size = queue_size;
    return 0;
}

int vhost_user_set_inflight_fd(VhostDev* dev, VhostInflight* inflight) {
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD)) {
        return 0;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_INFLIGHT_FD;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.inflight);
    msg.payload.inflight.mmap_size = inflight->size;
    msg.payload.inflight.mmap_offset = inflight->offset;
    msg.payload.inflight.num_queues = uint16_t(dev->nvqs);
    msg.payload.inflight.queue_size = inflight->queue_size;
    return vhost_user_write(dev, &msg, &inflight->fd, 1);
}

// ---- Initialisation ----

int vhost_setup_slave_channel(VhostDev* dev) {
    VhostUser* u = user_of(dev);
    if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_SLAVE_REQ)) {
        return 0;
    }
    int sv[2];
    if (socketpair(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
        const int saved = errno;
        error_report_msg("socketpair() failed");
        return -saved;
    }
    UniqueFd other(sv[1]);
    u->slave_fd.reset(sv[0]);
    slave_install_watch(dev, nullptr);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_SLAVE_REQ_FD;
    msg.hdr.flags = VHOST_USER_VERSION;
    const bool reply_supported = has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int fd = other.get();
    int ret = vhost_user_write(dev, &msg, &fd, 1);
    if (!ret && reply_supported) {
        ret = process_message_reply(dev, &msg);
    }
    if (ret) {
        close_slave_channel(u);
    }
    return ret;
}

int vhost_user_backend_init(VhostDev* dev, void* opaque, Error** errp) {
    auto* user = static_cast<VhostUserState*>(opaque);
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER);
    auto* u = new VhostUser();
    u->user = user;
    u->dev = dev;
    dev->opaque = u;

    uint64_t features = 0, protocol_features = 0, ram_slots = 0;
    int err = vhost_user_get_features(dev, &features);
    if (err < 0) {
        error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
        return -EPROTO;
    }
    if (virtio_has_feature(features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        dev->backend_features |= 1ull << VHOST_USER_F_PROTOCOL_FEATURES;
        err = vhost_user_get_u64(dev, VHOST_USER_GET_PROTOCOL_FEATURES, &protocol_features);
        if (err < 0) {
            error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
            return -EPROTO;
        }
        dev->protocol_features = protocol_features & VHOST_USER_PROTOCOL_FEATURE_MASK;
        if (!dev->config_ops || !dev->config_ops->vhost_dev_config_notifier) {
            if (!user->supports_config) {
                if (virtio_has_feature(dev->protocol_features, VHOST_USER_PROTOCOL_F_CONFIG)) {
                    warn_report_msg("vhost-user backend supports VHOST_USER_PROTOCOL_F_CONFIG but ZOVA does not.");
                }
                dev->protocol_features &= ~(1ull << VHOST_USER_PROTOCOL_F_CONFIG);
            }
        }
        if ((user->supports_config || (dev->config_ops && dev->config_ops->vhost_dev_config_notifier)) &&
            !has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
            error_set_msg(errp, "vhost-user device expecting VHOST_USER_PROTOCOL_F_CONFIG but the vhost-user "
                                "backend does not support it.");
            return -EPROTO;
        }
        err = vhost_user_set_protocol_features(dev, dev->protocol_features);
        if (err < 0) {
            error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
            return -EPROTO;
        }
        // The query for the number of queues is only valid with the multiqueue feature.
        if (has_protocol(dev, VHOST_USER_PROTOCOL_F_MQ)) {
            err = vhost_user_get_u64(dev, VHOST_USER_GET_QUEUE_NUM, &dev->max_queues);
            if (err < 0) {
                error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
                return -EPROTO;
            }
        } else {
            dev->max_queues = 1;
        }
        if (dev->num_queues && dev->max_queues < uint64_t(dev->num_queues)) {
            error_set_msg(errp, "The maximum number of queues supported by the backend is %lu", dev->max_queues);
            return -EINVAL;
        }
        if (virtio_has_feature(features, VIRTIO_F_IOMMU_PLATFORM) &&
            !(has_protocol(dev, VHOST_USER_PROTOCOL_F_SLAVE_REQ) &&
              has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK))) {
            error_set_msg(errp, "IOMMU support requires reply-ack and slave-req protocol features.");
            return -EINVAL;
        }
        if (!has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS)) {
            user->memory_slots = int(VHOST_MEMORY_BASELINE_NREGIONS);
        } else {
            err = vhost_user_get_u64(dev, VHOST_USER_GET_MAX_MEM_SLOTS, &ram_slots);
            if (err < 0) {
                error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
                return -EPROTO;
            }
            if (ram_slots < uint64_t(user->memory_slots)) {
                error_set_msg(errp,
                              "The backend specified a max ram slots limit of %lu, when the prior validated "
                              "limit was %d. This limit should never decrease.",
                              ram_slots, user->memory_slots);
                return -EINVAL;
            }
            user->memory_slots = int(std::min<uint64_t>(ram_slots, VHOST_USER_MAX_RAM_SLOTS));
        }
    }
    if (!dev->migration_blocker && !has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD)) {
        error_set_msg(&dev->migration_blocker,
                      "Migration disabled: vhost-user backend lacks VHOST_USER_PROTOCOL_F_LOG_SHMFD feature.");
    }
    if (dev->vq_index == 0) {
        err = vhost_setup_slave_channel(dev);
        if (err < 0) {
            error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
            return -EPROTO;
        }
    }
    u->postcopy_notifier.notify = vhost_user_postcopy_notifier;
    u->postcopy_notifier.opaque = u;
    postcopy_notifier_add(&u->postcopy_notifier);
    return 0;
}

int vhost_user_backend_cleanup(VhostDev* dev) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER);
    VhostUser* u = user_of(dev);
    if (!u) {
        return 0;
    }
    postcopy_notifier_remove(&u->postcopy_notifier);
    vhost_user_postcopy_unregister(u);
    close_slave_channel(u);
    delete u;
    dev->opaque = nullptr;
    return 0;
}

}  // namespace

const VhostOps user_ops{
    .backend_type = VHOST_BACKEND_TYPE_USER,
    .vhost_backend_init = vhost_user_backend_init,
    .vhost_backend_cleanup = vhost_user_backend_cleanup,
    .vhost_backend_memslots_limit = vhost_user_memslots_limit,
    .vhost_net_set_mtu = vhost_user_net_set_mtu,
    .vhost_set_log_base = vhost_user_set_log_base,
    .vhost_set_mem_table = vhost_user_set_mem_table,
    .vhost_set_vring_addr = vhost_user_set_vring_addr,
    .vhost_set_vring_endian = vhost_user_set_vring_endian,
    .vhost_set_vring_num = vhost_user_set_vring_num,
    .vhost_set_vring_base = vhost_user_set_vring_base,
    .vhost_get_vring_base = vhost_user_get_vring_base,
    .vhost_set_vring_kick = vhost_user_set_vring_kick,
    .vhost_set_vring_call = vhost_user_set_vring_call,
    .vhost_set_vring_err = vhost_user_set_vring_err,
    .vhost_set_features = vhost_user_set_features,
    .vhost_get_features = vhost_user_get_features,
    .vhost_set_owner = vhost_user_set_owner,
    .vhost_reset_device = vhost_user_reset_device,
    .vhost_get_vq_index = vhost_user_get_vq_index,
    .vhost_set_vring_enable = vhost_user_set_vring_enable,
    .vhost_requires_shm_log = vhost_user_requires_shm_log,
    .vhost_migration_done = vhost_user_migration_done,
    .vhost_backend_can_merge = vhost_user_can_merge,
    .vhost_set_iotlb_callback = vhost_user_set_iotlb_callback,
    .vhost_send_device_iotlb_msg = vhost_user_send_device_iotlb_msg,
    .vhost_get_config = vhost_user_get_config,
    .vhost_set_config = vhost_user_set_config,
    .vhost_crypto_create_session = vhost_user_crypto_create_session,
    .vhost_crypto_close_session = vhost_user_crypto_close_session,
    .vhost_backend_mem_section_filter = vhost_user_mem_section_filter,
    .vhost_get_inflight_fd = vhost_user_get_inflight_fd,
    .vhost_set_inflight_fd = vhost_user_set_inflight_fd,
    .vhost_dev_start_op = vhost_user_dev_start,
};

// ---- Delayed close ----

namespace {

struct VhostAsyncCallback {
    Device* dev;
    VhostDev* vhost;
    VhostUserAsyncCloseFn cb;
};

}  // namespace

void vhost_user_async_close(Device* dev, CharFrontEnd* chardev, VhostDev* hdev, VhostUserAsyncCloseFn callback) {
    if (runstate_is(RUN_STATE_SHUTDOWN)) {
        return;
    }
    // The teardown must not run inside the chardev's own event callback.
    zova_chr_fe_set_handlers(chardev, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    VhostAsyncCallback data{dev, hdev, callback};
    aio_bh_schedule_once(
        zova_get_current_aio_context(),
        [data] {
            // Another path may have cleaned up meanwhile.
            if (data.vhost->vdev || data.vhost->vhost_ops) {
                data.cb(data.dev);
            }
        },
        "vhost_user_async_close_bh");
    // Stop paths and migration must see a stopped device from now on.
    hdev->started = false;
}

}  // namespace zova
