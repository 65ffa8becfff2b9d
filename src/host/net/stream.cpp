// The stream back end: length-prefixed frames over one stream connection made through the channel
// layer, as server (one client at a time) or client (no reconnection). The link is up only while
// connected; frames offered without a connection are dropped.

#include "host/net/stream.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/sockets.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "host/net/framing.h"
#include "host/net/net.h"
#include "schema/net.h"

namespace zova {

namespace {

// Carries length-prefixed frames between the client's peer and a channel that an asynchronous
// listen or connect supplies later. net_init_stream creates the client with its link down and
// starts that task; the completion either sets up a listener or goes straight to
// net_stream_connected, which brings the link up and starts reading. Then net_stream_send cuts the
// input into frames for the peer, while net_stream_receive writes the peer's frames and leaves any
// remainder to net_stream_writable. net_stream_disconnect drops the channel and, on a server, lets
// the next client in. `ioc` is null whenever there is no connection.
struct NetStreamState;

// What an asynchronous listen or connect completes into. Deleting the client before then clears `s`.
struct NetStreamPending {
    NetStreamState* s = nullptr;
};

struct NetStreamState : NetClientState {
    // Set for a server only, and held until cleanup even when listening fails.
    ZIOChannelSocket* listen_ioc = nullptr;
    ZIONetListener* listener = nullptr;
    ZIOChannel* ioc = nullptr;
    // 0 means no watch. A tag must be cleared whenever its source ends, or a later g_source_remove
    // would name a source that is gone, and no new watch would be added.
    guint ioc_read_tag = 0;
    guint ioc_write_tag = 0;
    SocketReadState rs;
    // The rest of a frame that the socket took only in part, finished before any other frame.
    std::vector<uint8_t> unsent;
    // Counts the bytes of `unsent` already written, header included.
    size_t send_index = 0;
    // Points into the NetStreamConnect of the running task, and is null once that task has
    // completed.
    NetStreamPending* pending = nullptr;
    /// Frames that wait in the peer's queue. One read may hold many frames, so reading resumes only once all of
    /// them have gone: resuming at the first would let a peer that sends faster than the guest takes grow the
    /// queue without end.
    uint32_t frames_waiting = 0;
};

void net_stream_listen(ZIONetListener* listener, ZIOChannelSocket* cioc, NetStreamState* s);
gboolean net_stream_send(ZIOChannel* ioc, GIOCondition condition, NetStreamState* s);

void net_stream_watch_input(NetStreamState* s) {
    // Connecting and completed frames both lead here; a second watch would overwrite the tag of
    // the first, which could then not be removed.
    if (!s->ioc_read_tag) {
        s->ioc_read_tag = zio_channel_add_watch(s->ioc, G_IO_IN, hook<net_stream_send>, s, nullptr);
    }
}

void net_stream_send_completed(NetClientState* nc, ssize_t) {
    auto* s = static_cast<NetStreamState*>(nc);
    if (s->frames_waiting > 0) {
        s->frames_waiting--;
    }
    // Frames may outlive the connection they came from. With no channel there is nothing to watch,
    // and net_stream_connected starts reading on the next one.
    if (s->frames_waiting == 0 && s->ioc) {
        net_stream_watch_input(s);
    }
}

void net_stream_rs_finalize(NetStreamState* s, SocketReadState* rs) {
    if (zova_send_packet_async(s, rs->buf.get(), rs->packet_len, net_stream_send_completed) != 0) {
        return;
    }
    // The frame is queued and its callback will come. If one read yields 3 such frames, the count
    // reaches 3, the watch is removed at the first, and reading resumes after the third completes.
    s->frames_waiting++;
    if (s->ioc_read_tag) {
        g_source_remove(s->ioc_read_tag);
        s->ioc_read_tag = 0;
    }
}

void net_stream_disconnect(NetStreamState* s) {
    if (s->ioc_read_tag) {
        g_source_remove(s->ioc_read_tag);
        s->ioc_read_tag = 0;
    }
    if (s->ioc_write_tag) {
        g_source_remove(s->ioc_write_tag);
        s->ioc_write_tag = 0;
    }
    if (s->listener) {
        // Undoes the block that net_stream_listen puts on further clients. A client-side stream
        // has no listener and stays disconnected.
        zio_net_listener_set_client_func(s->listener, hook<net_stream_listen>, s, nullptr);
    }
    // `ioc` becomes null before the flush below, which is what makes net_stream_receive discard
    // the waiting frames rather than write them.
    object_unref(std::exchange(s->ioc, nullptr));
    // Drops a half-received frame, so the next connection starts at a frame boundary.
    net_socket_rs_init(&s->rs, {net_stream_rs_finalize, s}, false);
    s->unsent.clear();
    s->send_index = 0;
    s->link_down = 1;
    zova_set_info_str(s, "%s", "");
    zapi_event_emit_netdev_stream_disconnected(s->name);
    // What waited for the connection goes now, counted as sent.
    zova_flush_queued_packets(s);
}

gboolean net_stream_send(ZIOChannel*, GIOCondition, NetStreamState* s) {
    std::vector<uint8_t> buf(NET_BUFSIZE);
    ssize_t size = zio_channel_read(s->ioc, buf.data(), buf.size(), nullptr);
    if (size == ZIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    // End of stream, a read error and a stream that cannot be parsed all end the connection.
    if (size <= 0 || net_fill_rstate(&s->rs, buf.data(), static_cast<size_t>(size)) == -1) {
        // The watch ends by this return.
        s->ioc_read_tag = 0;
        net_stream_disconnect(s);
        return G_SOURCE_REMOVE;
    }
    // A finalized frame that had to queue ended reading until its completion.
    return s->ioc_read_tag ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Writes from `unsent`; true once it is all gone.
bool net_stream_write_unsent(NetStreamState* s, bool* failed) {
    // Two cases return false: a full channel, where the caller waits for the next writable event,
    // and an error, which only `failed` tells apart.
    while (s->send_index < s->unsent.size()) {
        ssize_t written =
            zio_channel_write(s->ioc, s->unsent.data() + s->send_index, s->unsent.size() - s->send_index, nullptr);
        if (written == ZIO_CHANNEL_ERR_BLOCK) {
            return false;
        }
        if (written < 0) {
            *failed = true;
            return false;
        }
        s->send_index += static_cast<size_t>(written);
    }
    s->unsent.clear();
    s->send_index = 0;
    return true;
}

gboolean net_stream_writable(ZIOChannel*, GIOCondition, NetStreamState* s) {
    bool failed = false;
    if (!net_stream_write_unsent(s, &failed) && !failed) {
        return G_SOURCE_CONTINUE;
    }
    // Cleared before the flush, not after: the flush may hand over a frame that goes out only in
    // part, and net_stream_receive adds a new watch for it only if the tag is 0. Clearing it later
    // would also lose that new watch's tag.
    s->ioc_write_tag = 0;
    // The remainder cannot be sent any more. It is dropped because a non-empty `unsent` would make
    // net_stream_receive refuse every later frame.
    if (failed) {
        s->unsent.clear();
        s->send_index = 0;
    }
    zova_flush_queued_packets(s);
    return G_SOURCE_REMOVE;
}

ssize_t net_stream_receive(NetStreamState* s, const uint8_t* data, size_t size) {
    if (!s->ioc) {
        return static_cast<ssize_t>(size);
    }
    // 0 keeps the frame in the client's queue: its bytes must not get in between those of the
    // unfinished frame. net_stream_writable flushes when that one is out.
    if (!s->unsent.empty()) {
        return 0;
    }
    uint8_t header[4];
    store_be<uint32_t>(header, static_cast<uint32_t>(size));
    const iovec iov[] = {{header, sizeof header}, {const_cast<uint8_t*>(data), size}};
    ssize_t written = zio_channel_writev(s->ioc, iov, 2, nullptr);
    if (written == ZIO_CHANNEL_ERR_BLOCK) {
        // A full channel is treated as a write of 0 bytes, so the whole frame is kept: for 60
        // bytes of data, all 64 with the header. If 10 had gone out, sending would resume at index
        // 10.
        written = 0;
    } else if (written < 0) {
        return -EIO;
    }
    const size_t total = sizeof header + size;
    if (static_cast<size_t>(written) < total) {
        // The frame is taken: its rest goes from a copy of our own, before anything else.
        s->unsent.resize(total);
        memcpy(s->unsent.data(), header, sizeof header);
        memcpy(s->unsent.data() + sizeof header, data, size);
        s->send_index = static_cast<size_t>(written);
        if (!s->ioc_write_tag) {
            s->ioc_write_tag = zio_channel_add_watch(s->ioc, G_IO_OUT, hook<net_stream_writable>, s, nullptr);
        }
    }
    return static_cast<ssize_t>(size);
}

// Takes over the caller's reference to `sioc`, which net_stream_disconnect or net_stream_cleanup
// releases.
void net_stream_connected(NetStreamState* s, ZIOChannelSocket* sioc, bool server) {
    s->ioc = sioc;
    s->link_down = 0;
    net_socket_rs_init(&s->rs, {net_stream_rs_finalize, s}, false);
    s->unsent.clear();
    s->send_index = 0;
    std::optional<SocketAddress> address;
    // A client of a Unix socket usually has no address of its own, so the server's path is
    // reported instead.
    if (server && s->listen_ioc->local_addr.ss_family == AF_UNIX) {
        address = zio_channel_socket_get_local_address(sioc, nullptr);
    } else {
        address = zio_channel_socket_get_remote_address(sioc, nullptr);
    }
    zova_set_info_str(s, "%s", address ? socket_address_to_text(*address).c_str() : "");
    net_stream_watch_input(s);
    if (address) {
        zapi_event_emit_netdev_stream_connected(s->name, *address);
    }
}

void net_stream_listen(ZIONetListener* listener, ZIOChannelSocket* cioc, NetStreamState* s) {
    // The connection needs a reference that lasts beyond this callback.
    object_ref(cioc);
    // One connection at a time.
    zio_net_listener_set_client_func(listener, nullptr, nullptr, nullptr);
    zio_channel_set_name(cioc, "stream-server");
    net_stream_connected(s, cioc, true);
}

// On failure the reason goes into the info string, as the task's completion has no caller to
// return an error to. The address names the descriptor only when it is of the kind that holds a
// string.
bool net_stream_nonblocking(NetStreamState* s, ZIOChannel* ioc, const SocketAddress& addr) {
    if (zio_channel_set_blocking(ioc, false, nullptr) < 0) {
        const auto* fd = addr.u.get_if<String>();
        zova_set_info_str(s, "can't use file descriptor %s (errno %d)", fd ? fd->str.c_str() : "", errno);
        return false;
    }
    return true;
}

// Belongs to the task, which frees it through the function given at its start. It has its own copy
// of the address, for messages after net_init_stream has returned.
struct NetStreamConnect {
    NetStreamPending pending;
    SocketAddress addr;
};

void net_stream_server_listening(ZIOTask* task, NetStreamConnect* connect) {
    NetStreamState* s = connect->pending.s;
    // The client was deleted while the task ran; net_stream_cleanup has already released the
    // listening channel.
    if (!s) {
        return;
    }
    // The task is about to free the struct this points into, and a later cleanup must not write
    // there.
    s->pending = nullptr;
    if (zio_task_propagate_error(task, nullptr) || s->listen_ioc->fd < 0) {
        zova_set_info_str(s, "connection error");
        // The client stays, with its link down and the reason in its info string.
        return;
    }
    if (!net_stream_nonblocking(s, s->listen_ioc, connect->addr)) {
        return;
    }
    s->link_down = 1;
    s->listener = zio_net_listener_new();
    zio_net_listener_set_name(s->listener, "stream-listener");
    net_socket_rs_init(&s->rs, {net_stream_rs_finalize, s}, false);
    // The accept function is in place before the socket is added, so no client can arrive without
    // a handler.
    zio_net_listener_set_client_func(s->listener, hook<net_stream_listen>, s, nullptr);
    zio_net_listener_add(s->listener, s->listen_ioc);
}

void net_stream_client_connected(ZIOTask* task, NetStreamConnect* connect) {
    auto* sioc = static_cast<ZIOChannelSocket*>(static_cast<Object*>(zio_task_get_source(task)));
    NetStreamState* s = connect->pending.s;
    if (!s) {
        // The reference made in net_init_stream has no other owner when the client is gone, so
        // each early return here has to release it.
        object_unref(sioc);
        return;
    }
    s->pending = nullptr;
    if (zio_task_propagate_error(task, nullptr)) {
        zova_set_info_str(s, "connection error");
        object_unref(sioc);
        return;
    }
    if (!net_stream_nonblocking(s, sioc, connect->addr)) {
        object_unref(sioc);
        return;
    }
    zio_channel_set_delay(sioc, false);
    net_stream_connected(s, sioc, false);
}

void net_stream_cleanup(NetStreamState* s) {
    if (s->pending) {
        // Tells a task still running that its client is gone; its completion then touches nothing
        // of the client.
        s->pending->s = nullptr;
        s->pending = nullptr;
    }
    if (s->ioc) {
        if (s->ioc_read_tag) {
            g_source_remove(s->ioc_read_tag);
            s->ioc_read_tag = 0;
        }
        if (s->ioc_write_tag) {
            g_source_remove(s->ioc_write_tag);
            s->ioc_write_tag = 0;
        }
        // With `ioc` null, a completion that comes after this does not add a new watch.
        object_unref(std::exchange(s->ioc, nullptr));
    }
    if (s->listener) {
        // Stops accepting before the listener is released, as its callback holds a plain pointer
        // to this client.
        zio_net_listener_disconnect(s->listener);
        object_unref(std::exchange(s->listener, nullptr));
    }
    if (s->listen_ioc) {
        object_unref(std::exchange(s->listen_ioc, nullptr));
    }
}

constexpr NetClientInfo net_stream_info{
    .type = NET_CLIENT_DRIVER_STREAM,
    .size = sizeof(NetStreamState),
    .receive = hook<net_stream_receive>,
    .cleanup = hook<net_stream_cleanup>,
};

}  // namespace

// Returns 0 without waiting for the task, so a failed listen or connect shows up only in the info
// string.
int net_init_stream(const Netdev* netdev, const char* name, NetClientState* peer, Error**) {
    const auto* options = netdev->u.get_if<NetdevStreamOptions>();
    auto* s = zova_new_net_client<NetStreamState>(&net_stream_info, peer, "stream", name);
    // Down until connected: there is no channel to write to before then.
    s->link_down = 1;
    net_socket_rs_init(&s->rs, {net_stream_rs_finalize, s}, false);
    // Freed by the function passed along with it below, not by the client, which keeps only the
    // pointer to `pending` inside it.
    auto* connect = new NetStreamConnect{{s}, options->addr};
    s->pending = &connect->pending;
    if (options->server.value_or(false)) {
        s->listen_ioc = zio_channel_socket_new();
        zio_channel_socket_listen_async(
            s->listen_ioc, options->addr, 0, hook<net_stream_server_listening>, connect,
            [](gpointer freed) { delete static_cast<NetStreamConnect*>(freed); }, nullptr);
    } else {
        // The new channel is not stored in the client yet: net_stream_client_connected gets it
        // back from the task, and either keeps it or releases it.
        zio_channel_socket_connect_async(
            zio_channel_socket_new(), options->addr, hook<net_stream_client_connected>, connect,
            [](gpointer freed) { delete static_cast<NetStreamConnect*>(freed); }, nullptr);
    }
    return 0;
}

}  // namespace zova
