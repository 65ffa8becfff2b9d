// The vhost-user server: a listening socket, one front end at a time whose messages a coroutine reads, the
// descriptor watches that the device asks for, and a count of requests in flight that the client's teardown
// waits for.

#include "host/vhost/vhost_user_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/scope_guard.h"
#include "base/zom/object.h"
#include "host/io/channel.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "schema/sockets.h"

namespace zova {
namespace {

VhostUserServer* server_of(VuDev* dev) {
    return reinterpret_cast<VhostUserServer*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserServer, vu_dev));
}

void vhost_user_server_accept(ZIONetListener* listener, ZIOChannelSocket* sioc, VhostUserServer* server);

void vu_panic_report(VuDev*, const char* buf) { error_report_msg("vu_panic: %s", buf); }

void close_received(VhostUserMsgBackend* vmsg) {
    for (int i = 0; i < vmsg->fd_num; i++) {
        close(vmsg->fds[i]);
    }
    vmsg->fd_num = 0;
}

bool vu_message_read(VuDev* vu_dev, int, VhostUserMsgBackend* vmsg) {
    VhostUserServer* server = server_of(vu_dev);
    ZIOChannel* ioc = server->ioc;
    vmsg->fd_num = 0;
    if (!ioc) {
        error_report_msg("vu_message_read: %s", "no client channel");
        return false;
    }
    assert(zova_in_coroutine());
    // A message that is not read whole closes the descriptors that came with it.
    ScopeGuard close_fds([vmsg] { close_received(vmsg); });
    auto* header = reinterpret_cast<uint8_t*>(vmsg);
    size_t read_bytes = 0;
    while (read_bytes < 12) {
        iovec iov{header + read_bytes, 12 - read_bytes};
        std::vector<int> fds;
        LocalError err;
        const ssize_t rc = zio_channel_readv_full(ioc, &iov, 1, &fds, err.out());
        if (rc == ZIO_CHANNEL_ERR_BLOCK) {
            assert(!err);
            zio_channel_yield(ioc, G_IO_IN);
            continue;
        }
        if (rc < 0) {
            err.report();
            return false;
        }
        if (!fds.empty()) {
            if (size_t(vmsg->fd_num) + fds.size() > VHOST_USER_BACKEND_MAX_FDS) {
                error_report_msg("A maximum of %zu fds are allowed, however got %zu fds now",
                                 size_t(VHOST_USER_BACKEND_MAX_FDS), size_t(vmsg->fd_num) + fds.size());
                for (const int fd : fds) {
                    close(fd);
                }
                return false;
            }
            for (const int fd : fds) {
                vmsg->fds[vmsg->fd_num++] = fd;
            }
        }
        if (rc == 0) {
            // The peer closed the connection.
            return false;
        }
        read_bytes += size_t(rc);
    }
    for (int i = 0; i < vmsg->fd_num; i++) {
        // A descriptor that refuses (an O_PATH one) ends the connection rather than the process.
        if (zova_try_set_nonblock(vmsg->fds[i]) < 0) {
            error_report_msg("vu_message_read: %s", "a received descriptor cannot be made non-blocking");
            return false;
        }
    }
    if (vmsg->size > VHOST_USER_BACKEND_PAYLOAD_SIZE) {
        error_report_msg("Error: too big message request: %d, size: vmsg->size: %u, while sizeof(vmsg->payload) = %zu",
                         int(vmsg->request), vmsg->size, VHOST_USER_BACKEND_PAYLOAD_SIZE);
        return false;
    }
    if (vmsg->size) {
        LocalError err;
        iovec iov{vmsg->payload, vmsg->size};
        if (zio_channel_readv_all_eof(ioc, &iov, 1, err.out()) != 1) {
            if (err) {
                err.report();
            }
            return false;
        }
    }
    close_fds.dismiss();
    return true;
}

/// Writes a reply whole, the coroutine waiting while the front end leaves its socket full, as it waits for requests.
bool vu_message_write_co(VuDev* vu_dev, int, VhostUserMsgBackend* vmsg) {
    VhostUserServer* server = server_of(vu_dev);
    ZIOChannel* ioc = server->ioc;
    if (!ioc) {
        error_report_msg("vu_message_write: %s", "no client channel");
        return false;
    }
    assert(zova_in_coroutine());
    // The header is the message's first three words.
    constexpr size_t header_size = 3 * sizeof(uint32_t);
    uint8_t* payload = vmsg->data.empty() ? vmsg->payload : vmsg->data.data();
    const iovec iov[] = {{vmsg, header_size}, {payload, vmsg->size}};
    const std::span<const int> fds(vmsg->fds, size_t(std::clamp(vmsg->fd_num, 0, int(VHOST_USER_BACKEND_MAX_FDS))));
    LocalError err;
    if (zio_channel_writev_full_all(ioc, iov, vmsg->size ? 2 : 1, fds, 0, err.out()) < 0) {
        vu_panic(vu_dev, "Error while writing: %s", err ? err.message() : "the channel is closed");
        return false;
    }
    return true;
}

void remove_watch_handlers(VhostUserServer* server) {
    for (const VhostUserWatch& w : server->vu_fd_watches) {
        aio_context_set_fd_handler(server->ctx, w.fd, {});
    }
}

void vhost_user_watch_ready(VhostUserServer* server, int fd) {
    auto it = std::find_if(server->vu_fd_watches.begin(), server->vu_fd_watches.end(),
                           [fd](const VhostUserWatch& w) { return w.fd == fd; });
    if (it == server->vu_fd_watches.end()) {
        return;
    }
    const VhostUserWatch w = *it;
    w.cb(w.vu_dev, 0, w.pvt);
    // A device that broke ends the client loop.
    if (w.vu_dev->broken && server->ioc) {
        zio_channel_shutdown(server->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
}

void install_watch_handler(VhostUserServer* server, int fd) {
    AioFdHandlers handlers;
    handlers.read = [server, fd] { vhost_user_watch_ready(server, fd); };
    handlers.is_external = true;
    aio_context_set_fd_handler(server->ctx, fd, handlers);
}

void set_watch(VuDev* vu_dev, int fd, int, VuWatchCb cb, void* pvt) {
    assert(vu_dev);
    assert(fd >= 0);
    assert(cb);
    VhostUserServer* server = server_of(vu_dev);
    for (const VhostUserWatch& w : server->vu_fd_watches) {
        if (w.fd == fd) {
            return;
        }
    }
    server->vu_fd_watches.push_back({fd, cb, pvt, vu_dev});
    zova_socket_set_nonblock(fd);
    // While the client loop waits for requests to end, no new one may start.
    if (!server->wait_idle) {
        install_watch_handler(server, fd);
    }
}

void remove_watch(VuDev* vu_dev, int fd) {
    assert(vu_dev);
    assert(fd >= 0);
    VhostUserServer* server = server_of(vu_dev);
    auto it = std::find_if(server->vu_fd_watches.begin(), server->vu_fd_watches.end(),
                           [fd](const VhostUserWatch& w) { return w.fd == fd; });
    if (it == server->vu_fd_watches.end()) {
        return;
    }
    aio_context_set_fd_handler(server->ctx, fd, {});
    server->vu_fd_watches.erase(it);
}

void restart_listener(VhostUserServer* server) {
    zio_net_listener_set_client_func(server->listener, hook<vhost_user_server_accept>, server, nullptr);
}

/// Messages served in a row before the loop gets its turn again.
constexpr unsigned MESSAGES_PER_TURN = 32;

void vu_client_trip(VhostUserServer* server) {
    VuDev* vu_dev = &server->vu_dev;
    for (unsigned served = 1; !vu_dev->broken && vu_handle_message(vu_dev); served++) {
        // A front end that keeps the socket full would otherwise hold the loop for as long as it sends: the
        // coroutine waits for the socket as if it were empty, and the loop runs its other work first.
        if (served % MESSAGES_PER_TURN == 0 && server->ioc) {
            zio_channel_yield(server->ioc, G_IO_IN);
        }
    }
    if (server->refcount) {
        // The client's memory must stay until its requests end; none may start meanwhile.
        remove_watch_handlers(server);
        server->wait_idle = true;
        zova_coroutine_yield();
        server->wait_idle = false;
    }
    assert(server->refcount == 0);
    // The socket belongs to the channel, which closes it.
    vu_dev->sock = -1;
    vu_deinit(vu_dev);
    // Releasing the device removed every watch.
    assert(server->vu_fd_watches.empty());
    object_unref(server->sioc);
    server->sioc = nullptr;
    object_unref(server->ioc);
    server->ioc = nullptr;
    server->co_trip = nullptr;
    if (server->restart_listener_bh) {
        bh_schedule(server->restart_listener_bh);
    }
    aio_wait_wake_waiters();
}

void vhost_user_server_accept(ZIONetListener* listener, ZIOChannelSocket* sioc, VhostUserServer* server) {
    if (server->sioc) {
        warn_report_msg("Only one vhost-user client is allowed to connect the server one time");
        return;
    }
    if (!vu_init(&server->vu_dev, server->max_queues, sioc->fd, vu_panic_report, vu_message_read, set_watch,
                 remove_watch, server->vu_iface)) {
        error_report_msg("Failed to initialize the vhost-user back end");
        return;
    }
    server->vu_dev.write_msg = vu_message_write_co;
    // Further clients wait in the listen queue until this one has gone.
    zio_net_listener_set_client_func(listener, nullptr, nullptr, nullptr);
    server->sioc = sioc;
    object_ref(sioc);
    server->ioc = sioc;
    object_ref(sioc);
    zio_channel_set_name(sioc, "vhost-user client");
    zio_channel_set_blocking(server->ioc, false, nullptr);
    server->co_trip = zova_coroutine_new([server] { vu_client_trip(server); });
    vhost_user_server_attach_context(server, server->ctx);
}

}  // namespace

void vhost_user_server_ref(VhostUserServer* server) {
    assert(!server->wait_idle);
    server->refcount++;
}

void vhost_user_server_unref(VhostUserServer* server) {
    server->refcount--;
    if (server->wait_idle && !server->refcount) {
        aio_co_resume(server->co_trip);
    }
}

void vhost_user_server_attach_context(VhostUserServer* server, AioContext* ctx) {
    server->ctx = ctx;
    if (!server->sioc) {
        return;
    }
    zio_channel_attach_aio_context(server->ioc, ctx);
    if (!server->wait_idle) {
        for (const VhostUserWatch& w : server->vu_fd_watches) {
            install_watch_handler(server, w.fd);
        }
    }
    aio_co_schedule(ctx, server->co_trip);
}

void vhost_user_server_detach_context(VhostUserServer* server) {
    if (server->sioc) {
        remove_watch_handlers(server);
        zio_channel_detach_aio_context(server->ioc);
    }
    server->ctx = nullptr;
}

void vhost_user_server_stop(VhostUserServer* server) {
    server->restart_listener_bh.reset();
    if (server->sioc) {
        remove_watch_handlers(server);
        zio_channel_shutdown(server->ioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        AioContext* ctx = server->ctx;
        // The caller holds the context's lock once. An IOThread takes it to resume the client loop, so the main
        // thread lets go of it while it waits.
        aio_wait_while(ctx, [server] { return server->co_trip != nullptr; });
    }
    if (server->listener) {
        zio_net_listener_disconnect(server->listener);
        object_unref(server->listener);
        server->listener = nullptr;
    }
}

bool vhost_user_server_start(VhostUserServer* server, const SocketAddress& addr, AioContext* ctx, uint16_t max_queues,
                             const VuDevIface* vu_iface, Error** errp) {
    if (addr.type != SOCKET_ADDRESS_TYPE_UNIX && addr.type != SOCKET_ADDRESS_TYPE_FD) {
        error_set_msg(errp, "Only socket address types 'unix' and 'fd' are supported");
        return false;
    }
    ZIONetListener* listener = zio_net_listener_new();
    if (zio_net_listener_open_sync(listener, addr, 1, errp) < 0) {
        object_unref(listener);
        return false;
    }
    server->restart_listener_bh = main_loop_bh_create({restart_listener, server}, "restart_listener_bh");
    server->refcount = 0;
    server->wait_idle = false;
    server->ioc = nullptr;
    server->sioc = nullptr;
    server->co_trip = nullptr;
    server->vu_fd_watches.clear();
    server->listener = listener;
    server->vu_iface = vu_iface;
    server->max_queues = max_queues;
    server->ctx = ctx;
    zio_net_listener_set_name(server->listener, "vhost-user-backend-listener");
    zio_net_listener_set_client_func(server->listener, hook<vhost_user_server_accept>, server, nullptr);
    return true;
}

}  // namespace zova
