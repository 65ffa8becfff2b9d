// The vhost-user back-end channel: the requests the back end sends on its own socket, for IOTLB misses,
// configuration changes and host notifiers, and their replies.

#include "hw/virtio/vhost_user_internal.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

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

ZOVA_TRACE_EVENT(vhost_user_create_notifier, "idx:%d n:%p");

int vhost_user_backend_handle_config_change(VhostDev* dev) {
    if (!dev->config_ops || !dev->config_ops->vhost_dev_config_notifier) {
        auto* u = static_cast<VhostUser*>(dev->opaque);
        error_report_once_cond(&u->backend_channel_config_change_reported, "No config_ops for config change");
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

}  // namespace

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

namespace {

int vhost_user_backend_handle_vring_host_notifier(VhostDev* dev, VhostUserVringArea* area, int fd) {
    VhostUser* u = vhost_user_of(dev);
    VhostUserState* user = u->user;
    VirtIODevice* vdev = dev->vdev;
    const int queue_idx = int(area->u64 & VHOST_USER_VRING_IDX_MASK);
    const size_t page_size = zova_real_host_page_size();
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_HOST_NOTIFIER) || !vdev || !dev->started ||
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
    // Mapped past the end of its file, the page would fault the process at the guest's first notification.
    if (!fd_holds_range(fd, area->offset, page_size)) {
        error_report_msg("The back end's host notifier reaches past the end of its file");
        return -EFAULT;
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

/// Reads what has come of at most `len` bytes, and the descriptors that came with them, without waiting: -1 with
/// errno EAGAIN when nothing has, and with another errno on a failure or at the end of the stream.
ssize_t backend_channel_read_some(int fd, void* buf, size_t len, std::vector<int>* fds) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(VHOST_USER_CHANNEL_MAX_FDS * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = fds ? control : nullptr;
    msg.msg_controllen = fds ? sizeof(control) : 0;
    ssize_t r;
    do {
        r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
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
    return r;
}

enum class Received { PART, WHOLE, FAILED };

/// Takes in what has come of the request being put together. A request can arrive in pieces: the loop goes on
/// meanwhile, rather than wait for a back end that may never send the rest.
Received backend_channel_receive(VhostUser* u) {
    VhostUserMsg& m = u->backend_channel_msg;
    for (;;) {
        const bool header = u->backend_channel_got < VHOST_USER_HDR_SIZE;
        uint8_t* at;
        size_t want;
        if (header) {
            at = reinterpret_cast<uint8_t*>(&m.hdr) + u->backend_channel_got;
            want = VHOST_USER_HDR_SIZE - u->backend_channel_got;
        } else {
            if (m.hdr.size > VHOST_USER_PAYLOAD_SIZE) {
                error_report_msg("Failed to read msg header. Size %d exceeds the maximum %zu.", int(m.hdr.size),
                                 VHOST_USER_PAYLOAD_SIZE);
                return Received::FAILED;
            }
            const size_t have = u->backend_channel_got - VHOST_USER_HDR_SIZE;
            if (have == m.hdr.size) {
                return Received::WHOLE;
            }
            at = reinterpret_cast<uint8_t*>(&m.payload) + have;
            want = m.hdr.size - have;
        }
        const ssize_t r = backend_channel_read_some(u->backend_channel_fd.get(), at, want,
                                                    header ? &u->backend_channel_fds : nullptr);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return Received::PART;
            }
            error_report_msg(header ? "Failed to read from the back-end channel."
                                    : "Failed to read msg payload from the back-end channel.");
            return Received::FAILED;
        }
        u->backend_channel_got += size_t(r);
    }
}

/// Serves one whole request of the back end's and answers it where asked. False when the channel is to be closed.
bool backend_channel_serve_request(VhostDev* dev, VhostUserMsg& msg, const std::vector<int>& fds) {
    const VhostUserHeader& hdr = msg.hdr;
    int ret = 0;
    switch (hdr.request) {
    case VHOST_USER_SLAVE_IOTLB_MSG: ret = vhost_backend_handle_iotlb_msg(dev, &msg.payload.iotlb); break;
    case VHOST_USER_SLAVE_CONFIG_CHANGE_MSG: ret = vhost_user_backend_handle_config_change(dev); break;
    case VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG:
        ret = hdr.size >= sizeof(VhostUserVringArea)
                  ? vhost_user_backend_handle_vring_host_notifier(dev, &msg.payload.area, fds.empty() ? -1 : fds[0])
                  : -EINVAL;
        break;
    default:
        error_report_once_cond(&static_cast<VhostUser*>(dev->opaque)->backend_channel_unexpected_reported,
                               "Received unexpected msg type: %d.", int(hdr.request));
        ret = -EINVAL;
    }
    // Requests that asked for an answer get 0 for success and 1 for failure.
    if (hdr.flags & VHOST_USER_NEED_REPLY_MASK) {
        // Serving may have waited for an answer on the request socket, and the channel may have been closed
        // meanwhile: its number may be another descriptor's by now.
        const int fd = vhost_user_of(dev)->backend_channel_fd.get();
        if (fd < 0) {
            return false;
        }
        struct {
            VhostUserHeader hdr;
            uint64_t u64;
        } __attribute__((packed)) reply{};
        reply.hdr.request = hdr.request;
        reply.hdr.flags = (hdr.flags & ~VHOST_USER_NEED_REPLY_MASK) | VHOST_USER_REPLY_MASK;
        reply.hdr.size = sizeof(uint64_t);
        reply.u64 = ret ? 1 : 0;
        // A back end that has not read its earlier answers is not waited for: the loop would be held for as long
        // as it reads none, and the failed answer closes the channel.
        ssize_t w;
        do {
            w = send(fd, &reply, sizeof(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w != ssize_t(sizeof(reply))) {
            error_report_msg("Failed to send msg reply on the back-end channel.");
            return false;
        }
    }
    return true;
}

void close_fds(std::vector<int>& fds) {
    for (const int f : fds) {
        close(f);
    }
    fds.clear();
}

gboolean backend_channel_read(gint, GIOCondition, VhostDev* dev) {
    VhostUser* u = vhost_user_of(dev);
    const Received received = backend_channel_receive(u);
    if (received == Received::PART) {
        return G_SOURCE_CONTINUE;
    }
    // The request is served from a copy: serving it may wait for a reply, and meanwhile take in the next one.
    // What a short request leaves out reads as zero, as in a fresh one.
    VhostUserMsg msg = std::exchange(u->backend_channel_msg, {});
    std::vector<int> fds = std::exchange(u->backend_channel_fds, {});
    u->backend_channel_got = 0;
    const bool keep = received == Received::WHOLE && backend_channel_serve_request(dev, msg, fds);
    close_fds(fds);
    if (!keep) {
        vhost_user_close_backend_channel(u);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void vhost_user_backend_install_watch(VhostDev* dev, GMainContext* ctxt) {
    VhostUser* u = vhost_user_of(dev);
    GSource* src = g_unix_fd_source_new(u->backend_channel_fd.get(), GIOCondition(G_IO_IN | G_IO_HUP));
    g_source_set_callback(
        src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(GUnixFDSourceFunc(hook<backend_channel_read>))),
        dev, nullptr);
    g_source_attach(src, ctxt);
    u->backend_channel_src = src;
}

void vhost_user_backend_update_read_handler(VhostDev* dev, GMainContext* ctxt) {
    VhostUser* u = vhost_user_of(dev);
    if (!u || !u->backend_channel_fd) {
        return;
    }
    if (u->backend_channel_src) {
        g_source_destroy(u->backend_channel_src);
        g_source_unref(u->backend_channel_src);
        u->backend_channel_src = nullptr;
    }
    vhost_user_backend_install_watch(dev, ctxt);
}

void vhost_user_close_backend_channel(VhostUser* u) {
    if (u->backend_channel_src) {
        g_source_destroy(u->backend_channel_src);
        g_source_unref(u->backend_channel_src);
        u->backend_channel_src = nullptr;
    }
    u->backend_channel_fd.reset();
    close_fds(u->backend_channel_fds);
    u->backend_channel_got = 0;
}

}  // namespace zova
