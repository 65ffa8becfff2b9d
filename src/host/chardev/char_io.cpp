// The read watch of channel-based back ends, the send loop, and the null back end.

#include "host/chardev/char_io.h"

#include <cerrno>

#include "base/util/format.h"

namespace zova {
namespace {

// Keeps a channel's input watch in step with the room in the front end, and sends buffers over
// channels that may block. An outer GSource stays attached to the context; before each poll its
// prepare step asks fd_can_read and adds or removes a child watch, whose callback fd_read does the
// reading. The outer source does not own the channel, so the back end must destroy the source
// before it lets the channel go.
struct IOWatchPoll {
    GSource parent;
    ZIOChannel* ioc;  ///< Not referenced: the back end holds it.
    GSource* src;     ///< The input watch, while the front end can take input.
    IOWatchCanRead fd_can_read;
    ZIOChannelFunc fd_read;
    void* opaque;
};

gboolean io_watch_poll_prepare(GSource* source, gint*) {
    auto* iwp = reinterpret_cast<IOWatchPoll*>(source);
    const bool now_active = iwp->fd_can_read(iwp->opaque) > 0;
    const bool was_active = iwp->src != nullptr;
    if (now_active == was_active) {
        return FALSE;
    }
    if (now_active) {
        // Errors and hang-ups are watched along with input, so that fd_read also runs when the
        // peer goes away.
        iwp->src = zio_channel_create_watch(iwp->ioc, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
        g_source_set_callback(iwp->src, zio_source_func(iwp->fd_read), iwp->opaque, nullptr);
        g_source_add_child_source(source, iwp->src);
        // The outer source holds its own reference to the child, so iwp->src stays valid until the
        // child is removed.
        g_source_unref(iwp->src);
    } else {
        // If the watch stayed while there was no room, unread input would keep the descriptor
        // ready and the loop would spin.
        g_source_remove_child_source(source, iwp->src);
        iwp->src = nullptr;
    }
    return FALSE;
}

// TRUE keeps the outer source attached; FALSE would make GLib destroy it and end all reading.
gboolean io_watch_poll_dispatch(GSource*, GSourceFunc, gpointer) { return TRUE; }

GSourceFuncs io_watch_poll_funcs{io_watch_poll_prepare, nullptr, io_watch_poll_dispatch, nullptr, {}, {}};

void null_chr_open(Chardev*, ChardevBackend*, bool* be_opened, Error**) { *be_opened = false; }

void char_null_class_init(ChardevClass* cc) { cc->open = null_chr_open; }

const TypeRegistration<Chardev> char_null_type{{
    .name = TYPE_CHARDEV_NULL,
    .parent = TYPE_CHARDEV,
    .class_init = hook<char_null_class_init>,
}};

}  // namespace

GSource* io_add_watch_poll(Chardev* chr, ZIOChannel* ioc, IOWatchCanRead fd_can_read, ZIOChannelFunc fd_read,
                           void* user_data, GMainContext* context) {
    GSource* source = g_source_new(&io_watch_poll_funcs, sizeof(IOWatchPoll));
    auto* iwp = reinterpret_cast<IOWatchPoll*>(source);
    iwp->ioc = ioc;
    iwp->src = nullptr;
    iwp->fd_can_read = fd_can_read;
    iwp->fd_read = fd_read;
    iwp->opaque = user_data;
    g_source_set_name(source, string_printf("chardev-iowatch-%s", chr->label.c_str()).c_str());
    g_source_attach(source, context);
    // Only the context's reference remains, so the returned pointer must not be used once the
    // source is destroyed.
    g_source_unref(source);
    return source;
}

void zova_chr_remove_fd_watch(Chardev* chr) {
    if (chr->gsource) {
        g_source_destroy(chr->gsource);
        chr->gsource = nullptr;
    }
}

int io_channel_send_full(ZIOChannel* ioc, const void* buf, size_t len, const int* fds, size_t nfds) {
    size_t offset = 0;
    std::span<const int> pending(fds, fds ? nfds : 0);
    // With len 0 the channel is not touched: the result is 0 and no descriptors are sent.
    while (offset < len) {
        const iovec iov{const_cast<char*>(static_cast<const char*>(buf)) + offset, len - offset};
        const ssize_t ret = zio_channel_writev_full(ioc, &iov, 1, pending, 0, nullptr);
        if (ret == ZIO_CHANNEL_ERR_BLOCK) {
            // Progress is reported before blocking: if 6 of 10 bytes went out, the result is 6 and
            // the caller sends the other 4 later.
            if (offset) {
                return int(offset);
            }
            errno = EAGAIN;
            return -1;
        }
        // Unlike blocking, a hard error returns -1 even when earlier rounds sent some bytes.
        if (ret < 0) {
            errno = EINVAL;
            return -1;
        }
        // The descriptors went with these bytes; a retry after a short write must not send them again.
        pending = {};
        offset += size_t(ret);
    }
    return int(offset);
}

int io_channel_send(ZIOChannel* ioc, const void* buf, size_t len) {
    return io_channel_send_full(ioc, buf, len, nullptr, 0);
}

}  // namespace zova
