// The vhost-user front end: messages to the back-end process and its replies, the operations of the vhost
// back-end table that they carry, and the delayed close of a device whose back end went away.

#include "hw/virtio/vhost_user.h"
#include "hw/virtio/vhost_user_internal.h"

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

/// Sent only by the group that holds the device's first queue.
bool vhost_user_one_time_request(uint32_t request) {
    // vhost_user_write turns these requests into a successful no-op when dev->vq_index is not 0,
    // and vhost_user_get_u64 skips them before sending. A request added here therefore reports
    // success to the later groups of a device although nothing went out for them.
    switch (request) {
    case VHOST_USER_SET_OWNER:
    case VHOST_USER_RESET_OWNER:
    case VHOST_USER_SET_MEM_TABLE:
    case VHOST_USER_GET_QUEUE_NUM:
    case VHOST_USER_NET_SET_MTU: return true;
    default: return false;
    }
}

// ---- Messages ----

struct VhostUserReadCB {
    // The pointers refer to the locals and arguments of vhost_user_read, so this record is valid
    // only until its nested loop has ended.
    VhostDev* dev;
    VhostUserMsg* msg;
    GMainLoop* loop;
    // Preset to -EIO by vhost_user_read and overwritten by the callback, so a loop that could not
    // be started still reports a failure.
    int ret;
};

// Reads exactly the fixed-size header and leaves the payload in the stream for
// vhost_user_read_msg. It gives 0, the negated errno of a failed read, -EIO for a short one and
// -EPROTO for wrong flags.
int vhost_user_read_header(VhostDev* dev, VhostUserMsg* msg) {
    VhostUser* u = vhost_user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    const int r = zova_chr_fe_read_all(chr, reinterpret_cast<uint8_t*>(&msg->hdr), int(VHOST_USER_HDR_SIZE));
    if (r != int(VHOST_USER_HDR_SIZE)) {
        // Reporting the error may itself change errno, so the value is saved first.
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

/// Reads a whole answer: the header, checked, and the payload that it announces.
int vhost_user_read_msg(VhostDev* dev, VhostUserMsg* msg) {
    // The header has to be accepted before its size field is used, and the size has to be checked
    // before the payload is read, because the payload lands in a fixed-size member of msg.
    CharFrontEnd* chr = vhost_user_of(dev)->user->chr;
    const int ret = vhost_user_read_header(dev, msg);
    if (ret < 0) {
        return ret;
    }
    // The size comes from the other process. A size equal to VHOST_USER_PAYLOAD_SIZE still passes,
    // one byte more gives -EPROTO with the payload left unread.
    if (msg->hdr.size > VHOST_USER_PAYLOAD_SIZE) {
        error_report_msg("Failed to read msg header. Size %d exceeds the maximum %zu.", int(msg->hdr.size),
                         VHOST_USER_PAYLOAD_SIZE);
        return -EPROTO;
    }
    // An answer without payload ends here; asking the channel for more bytes would wait for data
    // that was not announced.
    if (msg->hdr.size) {
        const int size = int(msg->hdr.size);
        const int r = zova_chr_fe_read_all(chr, reinterpret_cast<uint8_t*>(&msg->payload), size);
        if (r != size) {
            const int saved = errno;
            error_report_msg("Failed to read msg payload. Read %d instead of %d.", r, size);
            return r < 0 ? -saved : -EIO;
        }
    }
    return 0;
}

/// Closes the descriptors that the socket holds from the back end's last answer (taking one closes the rest).
void vhost_user_drop_reply_fds(CharFrontEnd* chr) {
    int fd = -1;
    if (zova_chr_fe_get_msgfds(chr, &fd, 1) == 1) {
        close(fd);
    }
}

// Runs inside the nested loop of vhost_user_read, for incoming data as well as for a hang-up; in
// the second case the failed read becomes the result. The loop is stopped whatever the outcome,
// and removing the source makes sure that `data`, which lives on the caller's stack, is not used
// again.
gboolean vhost_user_read_cb(void*, GIOCondition, VhostUserReadCB* data) {
    data->ret = vhost_user_read_msg(data->dev, data->msg);
    g_main_loop_quit(data->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Waits for the acknowledgement of a message that was sent with the need-reply flag. The flag in
// `msg` decides, not the caller's intention: vhost_user_write clears it when it skips a request,
// and this then returns 0 instead of waiting for an answer that cannot come.
int vhost_user_process_message_reply(VhostDev* dev, const VhostUserMsg* msg) {
    if (!(msg->hdr.flags & VHOST_USER_NEED_REPLY_MASK)) {
        return 0;
    }
    VhostUserMsg msg_reply;
    const int ret = vhost_user_read(dev, &msg_reply);
    if (ret < 0) {
        return ret;
    }
    // Answers carry no sequence number here, so the request code is what ties an answer to its
    // message. A different code means that the two sides are out of step.
    if (msg_reply.hdr.request != msg->hdr.request) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", int(msg->hdr.request),
                         int(msg_reply.hdr.request));
        return -EPROTO;
    }
    // The back end acknowledges with 0 for success. A payload of 1, for instance, becomes -EIO;
    // the value itself is not passed on.
    return msg_reply.payload.u64 ? -EIO : 0;
}

namespace {

// Declared ahead because enforce_reply needs it, while its definition rests on vhost_user_get_u64
// further down.
int vhost_user_get_features_raw(VhostDev* dev, uint64_t* features);

/// Makes sure the back end has processed `msg`: by its acknowledgement, or by the answer to a request that
/// every back end answers.
int enforce_reply(VhostDev* dev, const VhostUserMsg* msg) {
    // The flag is set only when the back end negotiated acknowledgements, so the other path serves
    // back ends without them.
    if (msg->hdr.flags & VHOST_USER_NEED_REPLY_MASK) {
        return vhost_user_process_message_reply(dev, msg);
    }
    // The value is thrown away; what counts is that the answer arrives. Messages are handled in
    // the order they were sent, so an answer to this later request shows that `msg` has been dealt
    // with.
    uint64_t dummy;
    return vhost_user_get_features_raw(dev, &dummy);
}

}  // namespace

// Sends one message, with `fd_num` descriptors attached, and does not wait for an answer. A return
// of 0 means that the bytes were written or that the request was skipped for this group, not that
// the back end accepted it. The caller fills hdr.size first, since it decides how much of the
// payload goes out.
int vhost_user_write(VhostDev* dev, VhostUserMsg* msg, const int* fds, int fd_num) {
    VhostUser* u = vhost_user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    // Only the used part of the payload is sent: a message with a u64 takes VHOST_USER_HDR_SIZE +
    // 8 bytes, one without payload just the header.
    const int size = int(VHOST_USER_HDR_SIZE + msg->hdr.size);
    // Requests for the whole device come from its first group only.
    if (vhost_user_one_time_request(msg->hdr.request) && dev->vq_index != 0) {
        // Without this, a caller that asked for an acknowledgement would go on to wait in
        // vhost_user_process_message_reply for a message that was not sent.
        msg->hdr.flags &= ~VHOST_USER_NEED_REPLY_MASK;
        return 0;
    }
    // The descriptors are handed over before the write because they travel with the bytes written
    // next. Messages without descriptors pass a null pointer and a count of 0.
    if (zova_chr_fe_set_msgfds(chr, const_cast<int*>(fds), fd_num) < 0) {
        error_report_msg("Failed to set msg fds.");
        return -EINVAL;
    }
    // Header and payload are separate members of the message, so they are joined in one buffer and
    // leave in a single write call.
    std::vector<uint8_t> wire(static_cast<size_t>(size));
    memcpy(wire.data(), &msg->hdr, VHOST_USER_HDR_SIZE);
    memcpy(wire.data() + VHOST_USER_HDR_SIZE, &msg->payload, msg->hdr.size);
    const int ret = zova_chr_fe_write_all(chr, wire.data(), size);
    if (ret != size) {
        // Saved before the report, which may change errno.
        const int saved = errno;
        error_report_msg("Failed to write msg. Wrote %d instead of %d.", ret, size);
        return ret < 0 ? -saved : -EIO;
    }
    trace_vhost_user_write(int(msg->hdr.request), msg->hdr.flags);
    return 0;
}

// Waits for one message by running a nested main loop on a private context. Requests from the back
// end can still be served meanwhile, which matters because the back end may need one of them
// answered before it can reply. The handlers are put back on their former contexts before
// returning, on success and on failure.
int vhost_user_read(VhostDev* dev, VhostUserMsg* msg) {
    VhostUser* u = vhost_user_of(dev);
    CharFrontEnd* chr = u->user->chr;
    // The front end may have no chardev behind it, and the code below dereferences it.
    if (!chr->chr) {
        return -EIO;
    }
    // Descriptors still held came with an earlier answer that took none of them; they are not this answer's.
    vhost_user_drop_reply_fds(chr);
    // Remembered so that the chardev can go back to the context it was using, which need not be
    // the default one.
    GMainContext* prev_ctxt = chr->chr->gcontext;
    GMainContext* ctxt = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctxt, FALSE);
    // The result starts as a failure, since the callback may not get to run.
    VhostUserReadCB data{.dev = dev, .msg = msg, .loop = loop, .ret = -EIO};
    // Serve the back-end channel meanwhile, but nothing else of the main loop.
    vhost_user_backend_update_read_handler(dev, ctxt);
    // The chardev's own handlers move to the private context too, so that a disconnect is noticed
    // while the outer loop stands still.
    zova_chr_be_update_read_handlers(chr->chr, ctxt);
    // Watching for a hang-up as well as for input wakes the loop when the back end dies; with
    // input alone the wait might not end. If the watch cannot be added the loop is not entered, as
    // nothing would stop it, and data.ret stays -EIO.
    if (zova_chr_fe_add_watch(chr, GIOCondition(G_IO_IN | G_IO_HUP), hook<vhost_user_read_cb>, &data)) {
        g_main_loop_run(loop);
    }
    // A hang-up inside the nested loop may have unbound the chardev's socket; it comes back to the default
    // context, which drops the events the nested loop already consumed.
    if (chr->chr) {
        zova_chr_be_update_read_handlers(chr->chr, prev_ctxt);
    }
    // The back-end channel has to leave the private context before the last reference to that
    // context is dropped below.
    vhost_user_backend_update_read_handler(dev, nullptr);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
    return data.ret;
}

namespace {

/// Sends `msg` and reads the reply into it, which must answer the same request with a payload of `size` bytes.
int vhost_user_exchange(VhostDev* dev, VhostUserMsg* msg, size_t size) {
    // Kept apart because the reply is read into the same message and overwrites its header.
    const uint32_t request = msg->hdr.request;
    int ret = vhost_user_write(dev, msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    // The read follows unconditionally, so this helper must not be given a request that
    // vhost_user_write would skip for the group: it would wait for an answer to nothing.
    // vhost_user_get_u64 checks for that beforehand.
    ret = vhost_user_read(dev, msg);
    if (ret < 0) {
        return ret;
    }
    if (msg->hdr.request != request) {
        error_report_msg("Received unexpected msg type. Expected %d received %d", int(request), int(msg->hdr.request));
        return -EPROTO;
    }
    // An exact match is required. With a shorter answer, part of the payload would still hold the
    // bytes of the request.
    if (msg->hdr.size != size) {
        error_report_msg("Received bad msg size.");
        return -EPROTO;
    }
    return 0;
}

}  // namespace

// Asks the back end for a single number. On failure `*u64` keeps its former value.
int vhost_user_get_u64(VhostDev* dev, int request, uint64_t* u64) {
    // Success without a value: `*u64` is left as it was. For a group with vq_index 2,
    // VHOST_USER_GET_QUEUE_NUM returns 0 and does not touch the caller's variable, so that
    // variable needs a sensible content beforehand.
    if (vhost_user_one_time_request(uint32_t(request)) && dev->vq_index != 0) {
        return 0;
    }
    VhostUserMsg msg;
    msg.hdr.request = uint32_t(request);
    msg.hdr.flags = VHOST_USER_VERSION;
    if (const int ret = vhost_user_exchange(dev, &msg, sizeof(msg.payload.u64)); ret < 0) {
        return ret;
    }
    *u64 = msg.payload.u64;
    return 0;
}

// Sends a single number. With `wait_for_reply` it returns after the back end has processed the
// message; otherwise a return of 0 only says that the message was written.
int vhost_user_set_u64(VhostDev* dev, int request, uint64_t u64, bool wait_for_reply) {
    VhostUserMsg msg;
    msg.hdr.request = uint32_t(request);
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = u64;
    // The acknowledgement may be requested only if it was negotiated. Without it the flag stays
    // clear, and enforce_reply falls back to a round trip with VHOST_USER_GET_FEATURES.
    if (wait_for_reply && vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK)) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return wait_for_reply ? enforce_reply(dev, &msg) : 0;
}

// The socket travels as an attached descriptor and the message has no payload. No acknowledgement
// is requested, so a refusal by the back end does not show in the result.
int vhost_user_gpu_set_socket(VhostDev* dev, int fd) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GPU_SET_SOCKET;
    msg.hdr.flags = VHOST_USER_VERSION;
    return vhost_user_write(dev, &msg, &fd, 1);
}

namespace {

// Keeps the exact error code, unlike the table slot vhost_user_get_features.
int vhost_user_get_features_raw(VhostDev* dev, uint64_t* features) {
    return vhost_user_get_u64(dev, VHOST_USER_GET_FEATURES, features);
}

// ---- The VhostOps slots ----

int vhost_user_get_features(VhostDev* dev, uint64_t* features) {
    // Callers of the slot see -EPROTO for whatever went wrong, be it a lost connection or a
    // malformed answer.
    return vhost_user_get_features_raw(dev, features) < 0 ? -EPROTO : 0;
}

int vhost_user_set_status(VhostDev* dev, uint8_t status) {
    // The status is a single byte but travels in a u64 payload. No acknowledgement is awaited.
    return vhost_user_set_u64(dev, VHOST_USER_SET_STATUS, status, false);
}

int vhost_user_get_status(VhostDev* dev, uint8_t* status) {
    // The answer is a u64, of which the low eight bits are the status. The caller's variable is
    // written only after a successful exchange.
    uint64_t value = 0;
    const int ret = vhost_user_get_u64(dev, VHOST_USER_GET_STATUS, &value);
    if (ret < 0) {
        return ret;
    }
    *status = uint8_t(value);
    return 0;
}

// Adds bits to the status by reading it, merging and writing it back, so bits set earlier survive.
// With FEATURES_OK (8) already set, adding ACKNOWLEDGE, DRIVER and DRIVER_OK (1 | 2 | 4) writes
// 15.
int vhost_user_add_status(VhostDev* dev, uint8_t status) {
    uint8_t s = 0;
    int ret = vhost_user_get_status(dev, &s);
    if (ret < 0) {
        return ret;
    }
    // Every requested bit is present already, so the write is spared. Having some of them is not
    // enough: status 1 with a request for 3 still writes.
    if ((s & status) == status) {
        return 0;
    }
    s |= status;
    return vhost_user_set_status(dev, s);
}

int vhost_user_set_features(VhostDev* dev, uint64_t features) {
    // With logging, the back end must be logging before migration relies on it.
    const bool log_enabled = features & (1ull << VHOST_F_LOG_ALL);
    // backend_features brings in VHOST_USER_F_PROTOCOL_FEATURES, which vhost_user_backend_init
    // recorded when the back end offered it. It has to be sent back along with the features passed
    // in, or the back end would regard it as declined.
    int ret = vhost_user_set_u64(dev, VHOST_USER_SET_FEATURES, features | dev->backend_features, log_enabled);
    // FEATURES_OK states that the negotiation is finished, so it follows the features and is left
    // out when sending them failed.
    if (vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_STATUS) && !ret) {
        return vhost_user_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
    }
    return ret;
}

int vhost_user_set_protocol_features(VhostDev* dev, uint64_t features) {
    // Sent without waiting: acknowledgements are themselves one of the features being agreed on
    // here.
    return vhost_user_set_u64(dev, VHOST_USER_SET_PROTOCOL_FEATURES, features, false);
}

int vhost_user_dev_start(VhostDev* dev, bool started) {
    // Without the status feature there is nothing to tell the back end here, and that counts as
    // success.
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_STATUS)) {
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
    // In virtio, writing a status of 0 resets the device, so the bits are not removed one by one.
    return vhost_user_set_status(dev, 0);
}

// Shared by the requests whose payload is a ring index and a number. Nothing is read back, so an
// error found by the back end does not show here.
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
    // A back end that did not negotiate this feature would not know the request, so the caller
    // gets an error instead of a ring with the wrong byte order.
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CROSS_ENDIAN)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    return vhost_user_set_vring(dev, VHOST_USER_SET_VRING_ENDIAN, ring);
}

// Switches the rings of this group on or off. The request exists only with protocol features, and
// their absence is an error here, whereas vhost_user_set_single_vring_enable takes it as success.
int vhost_user_set_vring_enable(VhostDev* dev, int enable) {
    if (!virtio_has_feature(dev->features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        return -EINVAL;
    }
    for (unsigned i = 0; i < dev->nvqs; ++i) {
        // Ring numbers count over the whole device: a group with vq_index 4 and two queues
        // addresses rings 4 and 5. If the second message fails, ring 4 keeps its new state.
        vhost_vring_state state{.index = uint32_t(dev->vq_index) + i, .num = uint32_t(enable)};
        const int ret = vhost_user_set_vring(dev, VHOST_USER_SET_VRING_ENABLE, &state);
        if (ret < 0) {
            // Restoring the previous state is likely to fail as well.
            return ret;
        }
    }
    return 0;
}

int vhost_user_set_single_vring_enable(VhostDev* dev, int idx, int enable) {
    // Without protocol features a ring runs from its kick to the request for its base, enabled throughout.
    if (!virtio_has_feature(dev->features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        return 0;
    }
    // `idx` is already a device-wide number, so vq_index is not added as it is in
    // vhost_user_set_vring_enable.
    vhost_vring_state state{.index = uint32_t(idx), .num = uint32_t(enable)};
    return vhost_user_set_vring(dev, VHOST_USER_SET_VRING_ENABLE, &state);
}

int vhost_user_set_vring_addr(VhostDev* dev, vhost_vring_addr* addr) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_VRING_ADDR;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.addr);
    msg.payload.addr = *addr;
    // With logging, the back end must have the log address before migration relies on it.
    const bool wait_for_reply = addr->flags & (1u << VHOST_VRING_F_LOG);
    // Same scheme as in vhost_user_set_u64: an acknowledgement if it was negotiated, otherwise the
    // round trip made by enforce_reply.
    if (wait_for_reply && vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK)) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    return wait_for_reply ? enforce_reply(dev, &msg) : 0;
}

// Fetches the position at which a ring stopped. The request also stops the ring in the back end,
// so this is no mere query. `*ring` supplies the index and is overwritten only on success.
int vhost_user_get_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    VhostUser* u = vhost_user_of(dev);
    // No guest notification may reach a stopping back end through its page.
    if (size_t(ring->index) < u->user->notifiers.size() && u->user->notifiers[ring->index]) {
        vhost_user_host_notifier_remove(u->user->notifiers[ring->index], dev->vdev);
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_VRING_BASE;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.state);
    msg.payload.state = *ring;
    if (const int ret = vhost_user_exchange(dev, &msg, sizeof(msg.payload.state)); ret < 0) {
        return ret;
    }
    *ring = msg.payload.state;
    return 0;
}

// Shared by the kick, call and error requests, each of which binds an event descriptor to a ring.
// The ring index and the no-descriptor flag share one u64.
int vhost_set_vring_file(VhostDev* dev, uint32_t request, vhost_vring_file* file) {
    VhostUserMsg msg;
    msg.hdr.request = request;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    // The mask keeps the index clear of the flag. Ring 3 with a descriptor sends 3; without one it
    // sends 3 | VHOST_USER_VRING_NOFD_MASK and attaches nothing.
    msg.payload.u64 = file->index & VHOST_USER_VRING_IDX_MASK;
    int fds[1] = {-1};
    int fd_num = 0;
    if (file->fd > 0) {
        fds[fd_num++] = file->fd;
    } else {
        // The flag tells the back end not to expect a descriptor with this message.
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

// A one-time request: groups other than the first get 0 without a message.
int vhost_user_set_owner(VhostDev* dev) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_OWNER;
    msg.hdr.flags = VHOST_USER_VERSION;
    return vhost_user_write(dev, &msg, nullptr, 0);
}

int vhost_user_reset_device(VhostDev* dev) {
    VhostUserMsg msg;
    msg.hdr.flags = VHOST_USER_VERSION;
    // The two choices differ in reach. VHOST_USER_RESET_OWNER is a one-time request, sent by the
    // first group alone, whereas VHOST_USER_RESET_DEVICE goes out for whichever group calls this.
    msg.hdr.request = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_RESET_DEVICE) ? VHOST_USER_RESET_DEVICE
                                                                                       : VHOST_USER_RESET_OWNER;
    return vhost_user_write(dev, &msg, nullptr, 0);
}

int vhost_user_get_vq_index(VhostDev* dev, int idx) {
    // Ring numbers are device-wide in this protocol, so the index needs no translation. The
    // assertion checks that it belongs to the group: with vq_index 2 and two queues, 2 and 3 are
    // accepted.
    assert(idx >= dev->vq_index && idx < dev->vq_index + int(dev->nvqs));
    return idx;
}

bool vhost_user_requires_shm_log(VhostDev* dev) {
    // With this feature the dirty log is handed over as a descriptor in vhost_user_set_log_base,
    // so it must live in memory that another process can map.
    return vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD);
}

// Announces the dirty log. The numeric base address is ignored, since an address of this process
// has no meaning in the back end; the size and a descriptor take its place.
int vhost_user_set_log_base(VhostDev* dev, uint64_t, VhostLog* log) {
    const bool shmfd = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_LOG_BASE;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.log);
    // log->size counts 64-bit words while the message wants bytes: 1024 words give 8192. A null
    // log is announced with size 0.
    msg.payload.log.mmap_size = log ? log->size * sizeof(uint64_t) : 0;
    msg.payload.log.mmap_offset = 0;
    int fds[1] = {-1};
    int fd_num = 0;
    // A descriptor is attached only if the feature was agreed on and the log has one; otherwise
    // the message goes out without.
    if (shmfd && log && log->fd != -1) {
        fds[fd_num++] = log->fd;
    }
    int ret = vhost_user_write(dev, &msg, fds, fd_num);
    if (ret < 0) {
        return ret;
    }
    // With the shared-memory feature the back end answers this request even though the need-reply
    // flag is not set. The answer has to be consumed here, or the next read would take it for its
    // own.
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

// ---- Other requests ----

int vhost_user_migration_done(VhostDev* dev, const uint8_t* mac_addr) {
    constexpr unsigned VIRTIO_NET_F_GUEST_ANNOUNCE = 21;
    // A guest that announces itself needs no help.
    if (virtio_has_feature(dev->acked_features, VIRTIO_NET_F_GUEST_ANNOUNCE)) {
        return 0;
    }
    // The back end sends the announcement in the guest's place, so that the network learns where
    // the guest now lives.
    if (vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_RARP)) {
        VhostUserMsg msg;
        msg.hdr.request = VHOST_USER_SEND_RARP;
        msg.hdr.flags = VHOST_USER_VERSION;
        msg.hdr.size = sizeof(msg.payload.u64);
        msg.payload.u64 = 0;
        // The six address bytes are copied in memory order and the last two bytes stay 0. On a
        // little-endian host 52:54:00:12:34:56 becomes 0x0000563412005452.
        memcpy(&msg.payload.u64, mac_addr, 6);
        return vhost_user_write(dev, &msg, nullptr, 0);
    }
    // Neither the guest nor the back end can make the announcement, and the caller is told so.
    return -ENOTSUP;
}

int vhost_user_net_set_mtu(VhostDev* dev, uint16_t mtu) {
    // The MTU is advice to the back end; one that cannot take it is left alone, and the call
    // succeeds.
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_NET_MTU)) {
        return 0;
    }
    const bool reply_supported = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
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
    // For later groups the message is skipped and its need-reply flag cleared, so this returns 0
    // at once.
    return reply_supported ? vhost_user_process_message_reply(dev, &msg) : 0;
}

int vhost_user_send_device_iotlb_msg(VhostDev* dev, VhostIotlbMsg* imsg) {
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_IOTLB_MSG;
    // The acknowledgement is requested without testing for the feature. vhost_user_backend_init
    // turns away a back end that negotiates protocol features and offers VIRTIO_F_IOMMU_PLATFORM
    // without reply-ack, so the flag can be relied on there.
    msg.hdr.flags = VHOST_USER_VERSION | VHOST_USER_NEED_REPLY_MASK;
    msg.hdr.size = sizeof(msg.payload.iotlb);
    msg.payload.iotlb = *imsg;
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    // Waiting here means that the back end has taken in the update or invalidation before the
    // caller goes on.
    return vhost_user_process_message_reply(dev, &msg);
}

void vhost_user_set_iotlb_callback(VhostDev*, int) {
    // The back end asks for translations on its channel.
}

// Reads the first `config_len` bytes of the device's configuration space. `config` is written only
// after the answer passed the checks, and `errp` is filled on each failure path. The length limit
// is the caller's duty and is asserted, whereas vhost_user_set_config returns an error for it.
int vhost_user_get_config(VhostDev* dev, uint8_t* config, uint32_t config_len, Error** errp) {
    assert(config_len <= VHOST_USER_MAX_CONFIG_SIZE);
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
        error_set_msg(errp, "VHOST_USER_PROTOCOL_F_CONFIG not supported");
        return -EINVAL;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_CONFIG;
    msg.hdr.flags = VHOST_USER_VERSION;
    // The size covers the fixed fields in front of the region plus the requested bytes. The answer
    // must have the same size, so a back end cannot return fewer bytes unnoticed.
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
    const bool reply_supported = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
        return -ENOTSUP;
    }
    // Checked before the copy below, whose target has a fixed size.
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
    // Without acknowledgements, success only means that the new contents were sent.
    return reply_supported ? vhost_user_process_message_reply(dev, &msg) : 0;
}

// Sets up a crypto session in the back end and returns its number. The keys are copied into the
// message itself, because the record refers to them by addresses that hold only in this process.
int vhost_user_crypto_create_session(VhostDev* dev, void* session_info, uint64_t* session_id) {
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CRYPTO_SESSION)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    // The record: six u32 (cipher algorithm, cipher key length, hash algorithm, result length, authentication
    // key length, additional data length), four u8, padding, and the front end's two key addresses.
    const auto* record = static_cast<const uint8_t*>(session_info);
    uint32_t cipher_key_len, auth_key_len;
    uint64_t cipher_key, auth_key;
    // The offsets follow from the layout above: the second u32 is at 4 and the fifth at 16. Six
    // u32 take 24 bytes, the four u8 end at 28, and padding brings the first 8-byte address to 32
    // and the second to 40. memcpy avoids assumptions about alignment.
    memcpy(&cipher_key_len, record + 4, 4);
    memcpy(&auth_key_len, record + 16, 4);
    memcpy(&cipher_key, record + 32, 8);
    memcpy(&auth_key, record + 40, 8);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_CREATE_CRYPTO_SESSION;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.session);
    memcpy(msg.payload.session.session_setup_data, record, VHOST_CRYPTO_SESSION_RECORD_SIZE);
    // A key is copied only if it has both a length and an address. The copy is limited to the room
    // that the message has for it.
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
    // The session number is signed in the message: a negative one is the back end's way of
    // reporting that it created no session.
    if (msg.payload.session.session_id < 0) {
        error_report_msg("Bad session id: %ld", long(msg.payload.session.session_id));
        return -EINVAL;
    }
    *session_id = uint64_t(msg.payload.session.session_id);
    return 0;
}

int vhost_user_crypto_close_session(VhostDev* dev, uint64_t session_id) {
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CRYPTO_SESSION)) {
        error_report_msg("vhost-user trying to send unhandled ioctl");
        return -ENOTSUP;
    }
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_CLOSE_CRYPTO_SESSION;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.u64);
    msg.payload.u64 = session_id;
    // No answer is awaited, so the result tells only whether the request was sent.
    const int ret = vhost_user_write(dev, &msg, nullptr, 0);
    if (ret < 0) {
        error_report_msg("vhost_user_write() return %d, close session failed", ret);
    }
    return ret;
}

// Obtains from the back end a shared area that records the requests in progress, and maps it.
// `inflight` is filled only after the mapping succeeded; a return of 0 may also mean that there is
// no area and that `inflight` is unchanged.
int vhost_user_get_inflight_fd(VhostDev* dev, uint16_t queue_size, VhostInflight* inflight) {
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD)) {
        return 0;
    }
    VhostUser* u = vhost_user_of(dev);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_GET_INFLIGHT_FD;
    msg.hdr.flags = VHOST_USER_VERSION;
    msg.hdr.size = sizeof(msg.payload.inflight);
    // Counts the queues of this group, not those of the whole device.
    msg.payload.inflight.num_queues = uint16_t(dev->nvqs);
    msg.payload.inflight.queue_size = queue_size;
    if (const int ret = vhost_user_exchange(dev, &msg, sizeof(msg.payload.inflight)); ret < 0) {
        return ret;
    }
    // A size of 0 means that the back end provides no area. This is checked before taking the
    // descriptor, since none is expected then.
    if (!msg.payload.inflight.mmap_size) {
        return 0;
    }
    // Taken right after the exchange, because the next vhost_user_read drops descriptors still
    // held by the chardev. Until release() below, an early return closes it.
    UniqueFd fd(zova_chr_fe_get_msgfd(u->user->chr));
    if (!fd) {
        error_report_msg("Failed to get mem fd");
        return -EIO;
    }
    // Mapped past the end of its file, the area would fault the process at its first touch there.
    if (!fd_holds_range(fd.get(), msg.payload.inflight.mmap_offset, msg.payload.inflight.mmap_size)) {
        error_report_msg("The back end's inflight area reaches past the end of its file");
        return -EINVAL;
    }
    void* addr = mmap(nullptr, msg.payload.inflight.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                      off_t(msg.payload.inflight.mmap_offset));
    if (addr == MAP_FAILED) {
        error_report_msg("Failed to mmap mem fd");
        return -EFAULT;
    }
    inflight->addr = addr;
    // From here on the descriptor and the mapping belong to `inflight`. The descriptor is kept
    // because vhost_user_set_inflight_fd passes it on later.
    inflight->fd = fd.release();
    inflight->size = msg.payload.inflight.mmap_size;
    inflight->offset = msg.payload.inflight.mmap_offset;
    inflight->queue_size = queue_size;
    return 0;
}

// Hands an existing area back to a back end, for example one that was restarted, so that it can
// pick up unfinished requests. `inflight` keeps its descriptor.
int vhost_user_set_inflight_fd(VhostDev* dev, VhostInflight* inflight) {
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD)) {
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

int vhost_setup_backend_channel(VhostDev* dev) {
    VhostUser* u = vhost_user_of(dev);
    if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_SLAVE_REQ)) {
        return 0;
    }
    // sv[0] stays here as the back-end channel; sv[1] is for the back end.
    int sv[2];
    if (socketpair(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
        const int saved = errno;
        error_report_msg("socketpair() failed");
        return -saved;
    }
    // Closes this process's copy of the far end on return. If it stayed open, the channel would
    // not show a hang-up when the back end closes its own copy.
    UniqueFd other(sv[1]);
    u->backend_channel_fd.reset(sv[0]);
    // The watch has to be in place before the message goes out: the back end may send requests as
    // soon as it has the descriptor, even before it acknowledges it.
    vhost_user_backend_install_watch(dev, nullptr);
    VhostUserMsg msg;
    msg.hdr.request = VHOST_USER_SET_SLAVE_REQ_FD;
    msg.hdr.flags = VHOST_USER_VERSION;
    const bool reply_supported = vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
    if (reply_supported) {
        msg.hdr.flags |= VHOST_USER_NEED_REPLY_MASK;
    }
    const int fd = other.get();
    int ret = vhost_user_write(dev, &msg, &fd, 1);
    if (!ret && reply_supported) {
        ret = vhost_user_process_message_reply(dev, &msg);
    }
    if (ret) {
        // If the back end did not take its end, the channel is of no use and is taken down again.
        vhost_user_close_backend_channel(u);
    }
    return ret;
}

// Negotiates with the back end and prepares the front end's state for one group of queues. The
// order matters: features come first, then protocol features, then the queries that depend on
// them, and last the channel and the notifier.
int vhost_user_backend_init(VhostDev* dev, VhostUserState* user, Error** errp) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER);
    auto* u = new VhostUser();
    u->user = user;
    u->dev = dev;
    // Stored before the first message, since vhost_user_write and vhost_user_read find the
    // connection through the device.
    dev->opaque = u;

    uint64_t features = 0, protocol_features = 0, ram_slots = 0;
    int err = vhost_user_get_features(dev, &features);
    if (err < 0) {
        error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
        return -EPROTO;
    }
    if (virtio_has_feature(features, VHOST_USER_F_PROTOCOL_FEATURES)) {
        // Remembered so that vhost_user_set_features adds the bit to what it sends.
        dev->backend_features |= 1ull << VHOST_USER_F_PROTOCOL_FEATURES;
        err = vhost_user_get_u64(dev, VHOST_USER_GET_PROTOCOL_FEATURES, &protocol_features);
        if (err < 0) {
            error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
            return -EPROTO;
        }
        // Keeps just the features that both sides know; the later vhost_user_has_protocol tests go
        // by this result.
        dev->protocol_features = protocol_features & VHOST_USER_PROTOCOL_FEATURE_MASK;
        if (!dev->config_ops || !dev->config_ops->vhost_dev_config_notifier) {
            if (!user->supports_config) {
                if (virtio_has_feature(dev->protocol_features, VHOST_USER_PROTOCOL_F_CONFIG)) {
                    warn_report_msg("vhost-user backend supports VHOST_USER_PROTOCOL_F_CONFIG but ZOVA does not.");
                }
                // Dropped before the set is sent, so the back end does not count on a feature that
                // this device will not use.
                dev->protocol_features &= ~(1ull << VHOST_USER_PROTOCOL_F_CONFIG);
            }
        }
        // The reverse case: a device that depends on the back end for its configuration cannot
        // work without the feature, so initialisation fails.
        if ((user->supports_config || (dev->config_ops && dev->config_ops->vhost_dev_config_notifier)) &&
            !vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIG)) {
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
        if (vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_MQ)) {
            // For groups after the first this returns 0 and leaves max_queues as it was, because
            // the query is a one-time request.
            err = vhost_user_get_u64(dev, VHOST_USER_GET_QUEUE_NUM, &dev->max_queues);
            if (err < 0) {
                error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
                return -EPROTO;
            }
        } else {
            dev->max_queues = 1;
        }
        // A num_queues of 0 means that no number was demanded. With 4 wanted and 2 supported,
        // initialisation fails.
        if (dev->num_queues && dev->max_queues < uint64_t(dev->num_queues)) {
            error_set_msg(errp, "The maximum number of queues supported by the backend is %lu", dev->max_queues);
            return -EINVAL;
        }
        // Translation misses arrive over the back-end channel and updates have to be acknowledged,
        // so an IOMMU needs both features.
        if (virtio_has_feature(features, VIRTIO_F_IOMMU_PLATFORM) &&
            !(vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_SLAVE_REQ) &&
              vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK))) {
            error_set_msg(errp, "IOMMU support requires reply-ack and slave-req protocol features.");
            return -EINVAL;
        }
        if (!vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS)) {
            // Without the feature the back end cannot be asked, so the baseline number of regions
            // applies.
            user->memory_slots = int(VHOST_MEMORY_BASELINE_NREGIONS);
        } else {
            err = vhost_user_get_u64(dev, VHOST_USER_GET_MAX_MEM_SLOTS, &ram_slots);
            if (err < 0) {
                error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
                return -EPROTO;
            }
            // memory_slots lives in `user`, which outlasts this VhostUser, so it may hold a limit
            // from an earlier initialisation. If that was 32, an answer of 16 is refused, because
            // memory may already have been laid out for 32.
            if (ram_slots < uint64_t(user->memory_slots)) {
                error_set_msg(errp,
                              "The backend specified a max ram slots limit of %lu, when the prior validated "
                              "limit was %d. This limit should never decrease.",
                              ram_slots, user->memory_slots);
                return -EINVAL;
            }
            // A larger answer is capped at what the front end can handle.
            user->memory_slots = int(std::min<uint64_t>(ram_slots, VHOST_USER_MAX_RAM_SLOTS));
        }
    }
    // A blocker that is already set is kept, so its reason is not replaced.
    if (!dev->migration_blocker && !vhost_user_has_protocol(dev, VHOST_USER_PROTOCOL_F_LOG_SHMFD)) {
        error_set_msg(&dev->migration_blocker,
                      "Migration disabled: vhost-user backend lacks VHOST_USER_PROTOCOL_F_LOG_SHMFD feature.");
    }
    // One channel serves the whole device, and the first group sets it up.
    if (dev->vq_index == 0) {
        err = vhost_setup_backend_channel(dev);
        if (err < 0) {
            error_set_errno_msg(errp, EPROTO, "vhost_backend_init failed");
            return -EPROTO;
        }
    }
    // Registered last, after the steps that can fail, so an error return above leaves no
    // registered notifier behind.
    u->postcopy_notifier.notify = vhost_user_postcopy_notifier;
    u->postcopy_notifier.opaque = u;
    postcopy_notifier_add(&u->postcopy_notifier);
    return 0;
}

// Undoes vhost_user_backend_init. Calling it again does nothing, as `opaque` is null by then.
int vhost_user_backend_cleanup(VhostDev* dev) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_USER);
    VhostUser* u = vhost_user_of(dev);
    if (!u) {
        return 0;
    }
    // The notifier is a member of `u`, so it has to leave the list before `u` is deleted. The
    // channel is closed before that as well, since its watch works on this state.
    postcopy_notifier_remove(&u->postcopy_notifier);
    vhost_user_postcopy_unregister(u);
    vhost_user_close_backend_channel(u);
    delete u;
    dev->opaque = nullptr;
    return 0;
}

}  // namespace

// The generic vhost code reaches the functions above through this table, which is why most of them
// can stay local to this file. Those behind optional protocol features are listed regardless and
// test for the feature themselves when called.
const VhostOps user_ops{
    .backend_type = VHOST_BACKEND_TYPE_USER,
    .vhost_backend_init = hook<vhost_user_backend_init>,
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
    .vhost_set_single_vring_enable = vhost_user_set_single_vring_enable,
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

void vhost_user_async_close(Device* dev, CharFrontEnd* chardev, VhostDev* hdev, VhostUserAsyncCloseFn callback) {
    // While the machine shuts down, the delayed close is not scheduled; the handlers and the
    // `started` flag stay as they are.
    if (runstate_is(RUN_STATE_SHUTDOWN)) {
        return;
    }
    // The teardown must not run inside the chardev's own event callback.
    zova_chr_fe_set_handlers(chardev, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    // The device may be unplugged before the bottom half runs: it holds the device, whose member `hdev` is, and
    // its unrealize has cleaned up `hdev` by then.
    aio_bh_schedule_once(
        zova_get_current_aio_context(),
        [held = Ref<Device>(dev), hdev, callback] {
            // Another path may have cleaned up meanwhile.
            if (hdev->vdev || hdev->vhost_ops) {
                // Runs from the bottom half, after the chardev's event callback has returned. The
                // reference in `held` keeps the device alive through this call and is dropped
                // together with the closure.
                callback(held.get());
            }
        },
        "vhost_user_async_close_bh");
    // Stop paths and migration must see a stopped device from now on.
    hdev->started = false;
}

}  // namespace zova
