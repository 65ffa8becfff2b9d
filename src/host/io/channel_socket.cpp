// The socket channel.

#include "host/io/channel_socket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/sockets.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

/// How often a connect that waits looks for a termination signal.
constexpr guint CONNECT_TERMINATION_CHECK_MS = 100;

// The open paths trace a sync or async event first, then fail or complete. A complete event means
// that the descriptor was obtained. Adopting it in zio_channel_socket_set_fd comes afterwards and
// can still fail, so complete is no proof that the whole call succeeded.
ZOVA_TRACE_EVENT(zio_channel_socket_new, "Socket new ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_new_fd, "Socket new ioc=%p fd=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_connect_sync, "Socket connect sync ioc=%p addr=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_connect_async, "Socket connect async ioc=%p addr=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_connect_fail, "Socket connect fail ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_connect_complete, "Socket connect complete ioc=%p fd=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_listen_sync, "Socket listen sync ioc=%p addr=%p num=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_listen_async, "Socket listen async ioc=%p addr=%p num=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_listen_fail, "Socket listen fail ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_listen_complete, "Socket listen complete ioc=%p fd=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_dgram_sync, "Socket dgram sync ioc=%p localAddr=%p remoteAddr=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_dgram_async, "Socket dgram async ioc=%p localAddr=%p remoteAddr=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_dgram_fail, "Socket dgram fail ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_dgram_complete, "Socket dgram complete ioc=%p fd=%d");
ZOVA_TRACE_EVENT(zio_channel_socket_accept, "Socket accept start ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_accept_fail, "Socket accept fail ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_socket_accept_complete, "Socket accept complete ioc=%p cioc=%p fd=%d");

// Finds out whether zero copy works by trying to switch it on. A refusal isn't an error: the
// channel merely lacks the feature bit. Only zio_channel_socket_connect_sync calls this, so
// accepted, listening and datagram channels don't gain the feature here.
void enable_zero_copy(ZIOChannelSocket* ioc) {
#ifdef SO_ZEROCOPY
    const int on = 1;
    if (setsockopt(ioc->fd, SOL_SOCKET, SO_ZEROCOPY, &on, sizeof(on)) == 0) {
        zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY);
    }
#endif
}

// Owned copy of the arguments of an asynchronous listen, since the caller's address may be gone
// before the worker thread reads it.
struct ListenData {
    SocketAddress addr;
    int num;
};

struct DgramData {
    // Empty when the caller gave no local address. The worker turns that back into a null pointer.
    std::optional<SocketAddress> local;
    SocketAddress remote;
};

// Runs the blocking connect on the task's thread. The return code can be dropped because the error
// handed to the task, or its absence, carries the outcome. The other two workers follow the same
// scheme.
void connect_worker(ZIOTask* task, SocketAddress* addr) {
    auto* ioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    LocalError err;
    zio_channel_socket_connect_sync(ioc, *addr, err.out());
    zio_task_set_error(task, err.release());
}

void listen_worker(ZIOTask* task, ListenData* data) {
    auto* ioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    LocalError err;
    zio_channel_socket_listen_sync(ioc, data->addr, data->num, err.out());
    zio_task_set_error(task, err.release());
}

void dgram_worker(ZIOTask* task, DgramData* data) {
    auto* ioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    LocalError err;
    zio_channel_socket_dgram_sync(ioc, data->local ? &*data->local : nullptr, data->remote, err.out());
    zio_task_set_error(task, err.release());
}

template <class T>
void delete_data(gpointer data) {
    // The cast back to the real type is what lets the destructor run, so T must be the type that
    // was allocated with new.
    delete static_cast<T*>(data);
}

ssize_t zio_channel_socket_readv(ZIOChannelSocket* s, const iovec* iov, size_t niov, std::vector<int>* fds,
                                 Error** errp) {
    // Sized for SOCKET_MAX_FDS descriptors, the same limit that the write side enforces, and
    // aligned so that it can be walked as cmsghdr records.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * SOCKET_MAX_FDS)];
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = niov;
    int flags = 0;
    // Without a list to fill, no control buffer is offered and descriptors sent along with the
    // data aren't delivered. MSG_CMSG_CLOEXEC marks received ones close-on-exec as they are
    // installed, leaving no moment in which another thread's fork and exec could inherit them.
    if (fds) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        flags = MSG_CMSG_CLOEXEC;
    }
    ssize_t ret;
    for (;;) {
        ret = recvmsg(s->fd, &msg, flags);
        if (ret >= 0) {
            break;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to read from socket");
            return -1;
        }
    }
    if (fds) {
        // The list is replaced, not appended to, and only after a successful receive. On an error
        // or would-block return it keeps its old contents.
        fds->clear();
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(int)) || cmsg->cmsg_level != SOL_SOCKET ||
                cmsg->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // One record can carry several descriptors, so the count comes from the payload size.
            // For three 4-byte ints, cmsg_len minus the header part is 12, which gives 3.
            const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const auto* received = reinterpret_cast<const int*>(CMSG_DATA(cmsg));
            for (size_t i = 0; i < count; i++) {
                int fd;
                memcpy(&fd, received + i, sizeof(fd));
                if (fd >= 0) {
                    // The nonblocking flag belongs to the open file description shared with the
                    // sender, so a descriptor arrives in whatever mode the sender left it. This
                    // gives the receiver a known starting mode.
                    zova_socket_set_block(fd);
                }
                // From here on the caller owns the descriptor and has to close it.
                fds->push_back(fd);
            }
        }
    }
    return ret;
}

ssize_t zio_channel_socket_writev(ZIOChannelSocket* s, const iovec* iov, size_t niov, std::span<const int> fds,
                                  int flags, Error** errp) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * SOCKET_MAX_FDS)] = {};
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = niov;
    if (!fds.empty()) {
        // Checked before the copy below, because the control buffer on the stack has room for
        // SOCKET_MAX_FDS entries and no more.
        if (fds.size() > SOCKET_MAX_FDS) {
            error_set_errno_msg(errp, EINVAL, "Only %d FDs can be sent, got %zu", int(SOCKET_MAX_FDS), fds.size());
            return -1;
        }
        const size_t bytes = sizeof(int) * fds.size();
        msg.msg_control = control;
        // Must be set before CMSG_FIRSTHDR, which yields null when the length can't hold a header.
        // CMSG_SPACE includes trailing padding while cmsg_len doesn't: on 64-bit Linux one
        // descriptor gives 24 and 20.
        msg.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_len = CMSG_LEN(bytes);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(cmsg), fds.data(), bytes);
    }
    int sflags = 0;
#ifdef MSG_ZEROCOPY
    if (flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
        sflags = MSG_ZEROCOPY;
    }
#endif
    ssize_t ret;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it, SIGPIPE
        // could end the process.
        ret = sendmsg(s->fd, &msg, sflags | MSG_NOSIGNAL);
        if (ret >= 0) {
            break;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno == EINTR) {
            continue;
        }
        // Zero copy pins the caller's pages, which counts against the locked-memory limit, so
        // ENOBUFS gets a message that names this cause. For ordinary sends it falls to the general
        // error below.
        if (errno == ENOBUFS && (flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY)) {
            error_set_errno_msg(errp, ENOBUFS, "Process can't lock enough memory for using MSG_ZEROCOPY");
            return -1;
        }
        error_set_errno_msg(errp, errno, "Unable to write to socket");
        return -1;
    }
    if (flags & ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
        // Counts sends, not bytes, to match the kernel's completion notices, which number
        // zero-copy calls. The caller must leave the buffers unchanged until
        // zio_channel_socket_flush has seen the send complete.
        s->zero_copy_queued++;
    }
    return ret;
}

// Waits until the kernel is done with all queued zero-copy sends. The result is 0 if nothing was
// pending or at least one notice reports a send that avoided copying, 1 if all notices seen say
// that the data was copied anyway, and -1 on error.
int zio_channel_socket_flush(ZIOChannelSocket* s, Error** errp) {
    if (s->zero_copy_queued == s->zero_copy_sent) {
        return 0;
    }
    int result = 1;
    while (s->zero_copy_sent < s->zero_copy_queued) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err))];
        // Built afresh on each pass, because recvmsg overwrites the control length with the amount
        // it delivered.
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // Reading the error queue doesn't block, even on a blocking socket. An empty queue shows
        // up as EAGAIN, hence the explicit wait for G_IO_ERR below.
        const ssize_t ret = recvmsg(s->fd, &msg, MSG_ERRQUEUE);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (!zio_channel_wait(s, G_IO_ERR)) {
                    error_set_msg(errp, "Unable to read errqueue: the process is ending");
                    return -1;
                }
                continue;
            }
            error_set_errno_msg(errp, errno, "Unable to read errqueue");
            return -1;
        }
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        // The same notice arrives under a different level and type for IPv4 and IPv6, so either
        // pair is accepted. A message without a control record is refused before its data is
        // touched.
        if (!cm || ((cm->cmsg_level != SOL_IP || cm->cmsg_type != IP_RECVERR) &&
                    (cm->cmsg_level != SOL_IPV6 || cm->cmsg_type != IPV6_RECVERR))) {
            error_set_errno_msg(errp, EPROTOTYPE, "Wrong cmsg in errqueue");
            return -1;
        }
        sock_extended_err serr;
        // Copied into a local, so that the fields are read from a properly aligned object.
        memcpy(&serr, CMSG_DATA(cm), sizeof(serr));
        if (serr.ee_errno != 0) {
            error_set_errno_msg(errp, int(serr.ee_errno), "Error on socket");
            return -1;
        }
        if (serr.ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
            error_set_errno_msg(errp, serr.ee_origin, "Error not from zero copy");
            return -1;
        }
        // One notice can cover a range of sends, both ends included. With 5 queued and 2 sent, a
        // notice for 2 to 3 adds 2, and one for 4 to 4 adds 1, which ends the loop at 5.
        s->zero_copy_sent += serr.ee_data - serr.ee_info + 1;
        // A single send that really avoided the copy is enough to turn the overall result from 1
        // to 0, and later notices don't turn it back.
        if (serr.ee_code != SO_EE_CODE_ZEROCOPY_COPIED) {
            result = 0;
        }
    }
    return result;
}

int zio_channel_socket_set_blocking(ZIOChannelSocket* s, bool enabled, Error**) {
    if (enabled) {
        zova_socket_set_block(s->fd);
    } else {
        zova_socket_set_nonblock(s->fd);
    }
    return 0;
}

// Closing twice is harmless: the second call finds -1 and reports success.
int zio_channel_socket_close(ZIOChannelSocket* s, Error** errp) {
    if (s->fd == -1) {
        return 0;
    }
    int rc = 0;
    // The listen cleanup takes the descriptor as its argument, so it has to run before the close.
    // Its failure doesn't stop the close, but its error is the one reported.
    if (zio_channel_has_feature(s, ZIO_CHANNEL_FEATURE_LISTEN)) {
        LocalError err;
        socket_listen_cleanup(s->fd, err.out());
        if (err) {
            err.forward(errp);
            rc = -1;
        }
    }
    // The field is cleared before close is tried, so the finalizer won't close this number again
    // even if close reports an error. Linux releases the number in that case too, and another
    // thread may already have reused it.
    const int fd = std::exchange(s->fd, -1);
    if (close(fd) < 0 && rc == 0) {
        error_set_errno_msg(errp, errno, "Unable to close socket");
        return -1;
    }
    return rc;
}

int zio_channel_socket_shutdown(ZIOChannelSocket* s, ZIOChannelShutdown how, Error** errp) {
    // Shutting down both directions is the default, and the two one-way requests narrow it.
    int sockhow = SHUT_RDWR;
    if (how == ZIO_CHANNEL_SHUTDOWN_READ) {
        sockhow = SHUT_RD;
    } else if (how == ZIO_CHANNEL_SHUTDOWN_WRITE) {
        sockhow = SHUT_WR;
    }
    if (shutdown(s->fd, sockhow) < 0) {
        error_set_errno_msg(errp, errno, "Unable to shutdown socket");
        return -1;
    }
    return 0;
}

void zio_channel_socket_set_cork(ZIOChannelSocket* s, bool enabled) { socket_set_cork(s->fd, enabled); }

void zio_channel_socket_set_delay(ZIOChannelSocket* s, bool enabled) {
    // Inverted on purpose: TCP_NODELAY set to 1 turns delaying off. So enabled=false sends 1, and
    // small writes go out without waiting to be merged. The result isn't examined, so a socket
    // that isn't TCP carries on as before.
    const int value = enabled ? 0 : 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
}

GSource* zio_channel_socket_create_watch(ZIOChannelSocket* s, GIOCondition condition) {
    return zio_channel_create_socket_watch(s, s->fd, condition);
}

void zio_channel_socket_set_aio_fd_handler(ZIOChannelSocket* s, AioContext* ctx, Callback<void()> io_read,
                                           Callback<void()> io_write) {
    aio_context_set_fd_handler(ctx, s->fd, {.read = io_read, .write = io_write});
}

// The fallback for a channel dropped while still open. It repeats the cleanup done on close, but
// has no caller to hand an error to, so it reports the error itself.
void zio_channel_socket_finalize(ZIOChannelSocket* s) {
    if (s->fd == -1) {
        return;
    }
    if (zio_channel_has_feature(s, ZIO_CHANNEL_FEATURE_LISTEN)) {
        LocalError err;
        socket_listen_cleanup(s->fd, err.out());
        if (err) {
            err.report();
        }
    }
    close(s->fd);
    s->fd = -1;
}

void zio_channel_socket_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_socket_writev>;
    klass->io_readv = hook<zio_channel_socket_readv>;
    klass->io_close = hook<zio_channel_socket_close>;
    klass->io_create_watch = hook<zio_channel_socket_create_watch>;
    klass->io_set_blocking = hook<zio_channel_socket_set_blocking>;
    klass->io_shutdown = hook<zio_channel_socket_shutdown>;
    klass->io_set_cork = hook<zio_channel_socket_set_cork>;
    klass->io_set_delay = hook<zio_channel_socket_set_delay>;
    klass->io_set_aio_fd_handler = hook<zio_channel_socket_set_aio_fd_handler>;
    klass->io_flush = hook<zio_channel_socket_flush>;
}

const TypeRegistration<ZIOChannelSocket> zio_channel_socket_type{{
    .name = TYPE_ZIO_CHANNEL_SOCKET,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<zio_channel_socket_finalize>,
    .class_init = hook<zio_channel_socket_class_init>,
}};

}  // namespace

ZIOChannelSocket* zio_channel_socket_new() {
    auto* ioc = object_new<ZIOChannelSocket>(TYPE_ZIO_CHANNEL_SOCKET);
    // The -1 marks a channel that isn't open yet. zio_channel_socket_set_fd demands it, and the
    // finalizer relies on it when an open fails.
    ioc->fd = -1;
    zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN);
    trace_zio_channel_socket_new(ioc);
    return ioc;
}

// Adopts an open descriptor and records both of its addresses. On failure ownership stays with the
// caller: the field goes back to -1, and callers such as zio_channel_socket_connect_sync close the
// descriptor themselves. A channel that is already open keeps its present descriptor.
int zio_channel_socket_set_fd(ZIOChannelSocket* ioc, int fd, Error** errp) {
    if (ioc->fd != -1) {
        error_set_msg(errp, "Socket is already open");
        return -1;
    }
    ioc->fd = fd;
    // The lengths are inputs as well as outputs: they must hold the buffer size before the
    // queries, which replace them with the real address size.
    ioc->remote_addr_len = sizeof(ioc->remote_addr);
    ioc->local_addr_len = sizeof(ioc->local_addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ioc->remote_addr), &ioc->remote_addr_len) < 0) {
        // Having no peer is normal for a listening socket or an unconnected datagram socket. The
        // remote address is then cleared and the call goes on, while other errors are fatal.
        if (errno != ENOTCONN) {
            error_set_errno_msg(errp, errno, "Unable to query remote socket address");
            ioc->fd = -1;
            return -1;
        }
        ioc->remote_addr = {};
        ioc->remote_addr_len = sizeof(ioc->remote_addr);
    }
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ioc->local_addr), &ioc->local_addr_len) < 0) {
        error_set_errno_msg(errp, errno, "Unable to query local socket address");
        ioc->fd = -1;
        return -1;
    }
    // Descriptors can be passed over UNIX sockets only. The local address is tested because it is
    // known even when there is no peer.
    if (ioc->local_addr.ss_family == AF_UNIX) {
        zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS);
    }
    return 0;
}

ZIOChannelSocket* zio_channel_socket_new_fd(int fd, Error** errp) {
    ZIOChannelSocket* ioc = zio_channel_socket_new();
    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        // Doesn't close the caller's fd, because the failed adoption has already put the channel's
        // field back to -1.
        object_unref(ioc);
        return nullptr;
    }
    trace_zio_channel_socket_new_fd(ioc, fd);
    return ioc;
}

int zio_channel_socket_connect_sync(ZIOChannelSocket* ioc, const SocketAddress& addr, Error** errp) {
    trace_zio_channel_socket_connect_sync(ioc, &addr);
    const int fd = socket_connect_address(addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_connect_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_connect_complete(ioc, fd);
    // Reached with a live connection that the channel may still refuse, for instance because it is
    // already open. The new descriptor then belongs to nobody, so it is closed here.
    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    enable_zero_copy(ioc);
    return 0;
}

int zio_channel_socket_listen_sync(ZIOChannelSocket* ioc, const SocketAddress& addr, int num, Error** errp) {
    trace_zio_channel_socket_listen_sync(ioc, &addr, num);
    const int fd = socket_listen(addr, num, errp);
    if (fd < 0) {
        trace_zio_channel_socket_listen_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_listen_complete(ioc, fd);
    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    // Set only once the descriptor is adopted. Closing and finalizing look at this bit to decide
    // whether listen cleanup is due.
    zio_channel_set_feature(ioc, ZIO_CHANNEL_FEATURE_LISTEN);
    return 0;
}

int zio_channel_socket_dgram_sync(ZIOChannelSocket* ioc, const SocketAddress* local_addr,
                                  const SocketAddress& remote_addr, Error** errp) {
    trace_zio_channel_socket_dgram_sync(ioc, local_addr, &remote_addr);
    // The remote address comes first in this call, the reverse of this function's own parameter
    // order.
    const int fd = socket_dgram(remote_addr, local_addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_dgram_fail(ioc);
        return -1;
    }
    trace_zio_channel_socket_dgram_complete(ioc, fd);
    if (zio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

void zio_channel_socket_connect_async(ZIOChannelSocket* ioc, const SocketAddress& addr, ZIOTaskFunc callback,
                                      gpointer opaque, GDestroyNotify destroy, GMainContext* context) {
    ZIOTask* task = zio_task_new(ioc, callback, opaque, destroy);
    // The worker gets its own copy, as the caller's address need not outlive this call.
    // delete_data is passed along as the matching release function.
    auto* copy = new SocketAddress(addr);
    trace_zio_channel_socket_connect_async(ioc, copy);
    zio_task_run_in_thread(task, hook<connect_worker>, copy, delete_data<SocketAddress>, context);
}

namespace {

struct ConnectOutcome {
    bool done = false;
    Error* err = nullptr;
};

void connect_wait_done(ZIOTask* task, ConnectOutcome* outcome) {
    // The error is stored before done is set, so whoever sees done can rely on err being final.
    zio_task_propagate_error(task, &outcome->err);
    outcome->done = true;
}

}  // namespace

int zio_channel_socket_connect_wait(ZIOChannelSocket* ioc, const SocketAddress& addr, Error** errp) {
    // Left behind, with the context that would report it, when the wait gives up.
    auto outcome = std::make_unique<ConnectOutcome>();
    // A private context lets this function wait without running sources that belong to the
    // caller's main loop.
    GMainContext* context = g_main_context_new();
    // g_main_context_iteration below blocks until some source is ready, and a termination request
    // need not make one ready. This repeating timer does nothing but wake the loop, so the request
    // is noticed after about 100 ms at the latest.
    GSource* check = g_timeout_source_new(CONNECT_TERMINATION_CHECK_MS);
    g_source_set_callback(
        check, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(check, context);
    zio_channel_socket_connect_async(ioc, addr, hook<connect_wait_done>, outcome.get(), nullptr, context);
    while (!outcome->done && !zova_termination_requested()) {
        g_main_context_iteration(context, TRUE);
    }
    // The worker can't be cancelled and may still complete, with a pointer to the outcome in its
    // hands. Freeing the outcome would leave that pointer dangling, so ownership is given up
    // instead. A connect that finished is handled normally even if termination was requested
    // meanwhile.
    if (!outcome->done) {
        (void)outcome.release();
        error_set_msg(errp, "Connection ended by a termination signal");
        return -1;
    }
    // Destroying detaches the timer from the context, and the unref then drops the reference from
    // its creation. Both are needed to free it.
    g_source_destroy(check);
    g_source_unref(check);
    g_main_context_unref(context);
    if (outcome->err) {
        error_forward(errp, outcome->err);
        return -1;
    }
    return 0;
}

void zio_channel_socket_listen_async(ZIOChannelSocket* ioc, const SocketAddress& addr, int num, ZIOTaskFunc callback,
                                     gpointer opaque, GDestroyNotify destroy, GMainContext* context) {
    ZIOTask* task = zio_task_new(ioc, callback, opaque, destroy);
    // The address and backlog travel together in one allocation, because the worker receives a
    // single pointer.
    auto* data = new ListenData{addr, num};
    trace_zio_channel_socket_listen_async(ioc, &data->addr, num);
    zio_task_run_in_thread(task, hook<listen_worker>, data, delete_data<ListenData>, context);
}

void zio_channel_socket_dgram_async(ZIOChannelSocket* ioc, const SocketAddress* local_addr,
                                    const SocketAddress& remote_addr, ZIOTaskFunc callback, gpointer opaque,
                                    GDestroyNotify destroy, GMainContext* context) {
    ZIOTask* task = zio_task_new(ioc, callback, opaque, destroy);
    // A null local address is legal and becomes an empty optional. Otherwise the address is
    // copied, like the remote one.
    auto* data = new DgramData{local_addr ? std::optional(*local_addr) : std::nullopt, remote_addr};
    trace_zio_channel_socket_dgram_async(ioc, local_addr, &remote_addr);
    zio_task_run_in_thread(task, hook<dgram_worker>, data, delete_data<DgramData>, context);
}

std::optional<SocketAddress> zio_channel_socket_get_local_address(ZIOChannelSocket* ioc, Error** errp) {
    // Converts the address stored when the descriptor was adopted or accepted, without asking the
    // kernel again. Closing doesn't clear it, so it can still be read afterwards.
    return socket_sockaddr_to_address(&ioc->local_addr, ioc->local_addr_len, errp);
}

std::optional<SocketAddress> zio_channel_socket_get_remote_address(ZIOChannelSocket* ioc, Error** errp) {
    return socket_sockaddr_to_address(&ioc->remote_addr, ioc->remote_addr_len, errp);
}

ZIOChannelSocket* zio_channel_socket_accept(ZIOChannelSocket* ioc, Error** errp) {
    ZIOChannelSocket* cioc = zio_channel_socket_new();
    // accept needs the buffer size on entry. It fills in the peer's address itself, so no separate
    // getpeername call follows as it does in zio_channel_socket_set_fd.
    cioc->remote_addr_len = sizeof(cioc->remote_addr);
    cioc->local_addr_len = sizeof(cioc->local_addr);
    for (;;) {
        trace_zio_channel_socket_accept(ioc);
        cioc->fd =
            zova_accept_cloexec(ioc->fd, reinterpret_cast<sockaddr*>(&cioc->remote_addr), &cioc->remote_addr_len);
        if (cioc->fd >= 0) {
            break;
        }
        // Only an interrupted call is retried. For other errors the new channel is dropped with fd
        // still negative from the failed accept.
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to accept connection");
            trace_zio_channel_socket_accept_fail(ioc);
            object_unref(cioc);
            return nullptr;
        }
    }
    if (getsockname(cioc->fd, reinterpret_cast<sockaddr*>(&cioc->local_addr), &cioc->local_addr_len) < 0) {
        error_set_errno_msg(errp, errno, "Unable to query local socket address");
        // Here the accepted descriptor is already in the channel, so dropping the last reference
        // closes the connection through the finalizer.
        object_unref(cioc);
        return nullptr;
    }
    // The new channel doesn't inherit feature bits from the listener, so descriptor passing has to
    // be enabled again. LISTEN stays unset, which keeps closing a connection from running the
    // listener's cleanup.
    if (cioc->local_addr.ss_family == AF_UNIX) {
        zio_channel_set_feature(cioc, ZIO_CHANNEL_FEATURE_FD_PASS);
    }
    trace_zio_channel_socket_accept_complete(ioc, cioc, cioc->fd);
    return cioc;
}

}  // namespace zova
