// The transports of migration: sockets, shell commands and descriptors passed to the monitor, and the stream
// channel that carries a migration stream over any of their channels.

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "base/async/coroutine.h"
#include "base/async/sockets.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/never_destroyed.h"
#include "base/util/yank.h"
#include "base/vmstate/stream.h"
#include "host/io/channel.h"
#include "host/io/channel_command.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"
#include "host/io/net_listener.h"
#include "host/io/task.h"
#include "migration/migration.h"
#include "migration/multifd.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(migration_set_outgoing_channel, "ioc=%p ioctype=%s hostname=%s err=%p");
ZOVA_TRACE_EVENT(migration_set_incoming_channel, "ioc=%p ioctype=%s");
ZOVA_TRACE_EVENT(migration_socket_outgoing_connected, "hostname=%s");
ZOVA_TRACE_EVENT(migration_socket_outgoing_error, "error=%s");
ZOVA_TRACE_EVENT(migration_socket_incoming_accepted, "");
ZOVA_TRACE_EVENT(migration_exec_outgoing, "cmd=%s");
ZOVA_TRACE_EVENT(migration_exec_incoming, "cmd=%s");
ZOVA_TRACE_EVENT(migration_fd_outgoing, "fd=%d");
ZOVA_TRACE_EVENT(migration_fd_incoming, "fd=%d");
ZOVA_TRACE_EVENT(migration_tls_outgoing_handshake_start, "hostname=%s");
ZOVA_TRACE_EVENT(migration_tls_outgoing_handshake_complete, "");
ZOVA_TRACE_EVENT(migration_tls_outgoing_handshake_error, "err=%s");
ZOVA_TRACE_EVENT(migration_tls_incoming_handshake_start, "");
ZOVA_TRACE_EVENT(migration_tls_incoming_handshake_complete, "");
ZOVA_TRACE_EVENT(migration_tls_incoming_handshake_error, "err=%s");

/// A migration stream over a channel. In a coroutine a read that would block yields; elsewhere it waits.
class ZioStreamChannel : public StreamChannel {
public:
    // Takes its own reference, which the destructor drops, so a creator may unref the channel as
    // soon as the stream exists. The transports below do this after handing their channel on.
    explicit ZioStreamChannel(ZIOChannel* ioc) : ioc_(ioc) { object_ref(ioc); }
    ~ZioStreamChannel() override { object_unref(ioc_); }

    // Turns the channel helper's zero-on-success result into true; any other result is false, with
    // the reason left in errp.
    bool write_all(std::span<const iovec> buffers, Error** errp) override {
        return zio_channel_writev_all(ioc_, buffers.data(), buffers.size(), errp) == 0;
    }

    // Loops until the channel gives a result other than "would block". That result, an error
    // included, goes back unchanged, so a short read is possible: asked for 4096 bytes with 100
    // ready, it may return 100, and the caller must ask again for the rest.
    ssize_t read(std::span<uint8_t> buffer, Error** errp) override {
        for (;;) {
            const ssize_t length = zio_channel_read(ioc_, buffer.data(), buffer.size(), errp);
            if (length != ZIO_CHANNEL_ERR_BLOCK) {
                return length;
            }
            // Yielding lets the thread run other work until the channel is readable; blocking here
            // would stall everything else on that thread. Either way the loop reads again, since
            // becoming readable moves no data by itself.
            if (zova_in_coroutine()) {
                zio_channel_yield(ioc_, G_IO_IN);
            } else if (!zio_channel_wait(ioc_, G_IO_IN)) {
                // A wait that ends early has left no error behind, so one is set here to go with
                // the -1.
                error_set_msg(errp, "Channel wait ended by a termination signal");
                return -1;
            }
        }
    }

    // Closes the channel but keeps the object: the reference stays until destruction, so ioc()
    // still returns a valid pointer after close. The channel's error detail is dropped and the
    // caller sees just -EIO.
    int close() override { return zio_channel_close(ioc_, nullptr) < 0 ? -EIO : 0; }

    int shutdown() override {
        // Not every channel kind can be shut down, so -ENOSYS separates "cannot" from the -EIO of
        // an attempt that failed.
        if (!zio_channel_has_feature(ioc_, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
            return -ENOSYS;
        }
        return zio_channel_shutdown(ioc_, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr) < 0 ? -EIO : 0;
    }

    void set_blocking(bool blocking) override { zio_channel_set_blocking(ioc_, blocking, nullptr); }

    // Borrowed pointer: no reference is added for the caller. It lets
    // migration_file_unregister_yank find the channel beneath a stream.
    ZIOChannel* ioc() const { return ioc_; }

private:
    ZIOChannel* ioc_;
};

// Registration and unregistration both ask this function, so the two stay paired. Command channels
// and other non-socket kinds answer false and are skipped by both.
bool migration_channel_is_yankable(ZIOChannel* ioc) {
    return object_dynamic_cast(ioc, TYPE_ZIO_CHANNEL_SOCKET) || object_dynamic_cast(ioc, TYPE_ZIO_CHANNEL_TLS);
}

/// Cuts a hung connection from the monitor.
void migration_yank_channel(ZIOChannel* s) { zio_channel_shutdown(s, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr); }

/// The address that further channels of the outgoing migration connect to. Never destroyed.
std::optional<SocketAddress>& outgoing_address() {
    static constinit NeverDestroyed<std::optional<SocketAddress>> value;
    return *value;
}

// Runs when the asynchronous connect ends, whether it worked or not. A failure is passed on
// through migration_set_outgoing_channel too, so the migration state learns of it by the same path
// as a success.
void socket_outgoing_migration(ZIOTask* task, gpointer) {
    auto* ioc = ZIO_CHANNEL(zio_task_get_source(task));
    const std::string& hostname = migrate_get_current()->hostname;
    LocalError err;
    if (zio_task_propagate_error(task, err.out())) {
        trace_migration_socket_outgoing_error(err.message());
    } else {
        trace_migration_socket_outgoing_connected(hostname.c_str());
    }
    // The feature is tested on the finished connection, and not after a failed connect, whose
    // error must not be overwritten. An error set here makes migration_set_outgoing_channel skip
    // creating the stream.
    if (!err && migrate_capability(MIGRATION_CAPABILITY_ZERO_COPY_SEND) &&
        !zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
        error_set_msg(err.out(), "Zero copy send feature not detected in host kernel");
    }
    // An empty name means the address was not an inet one, as with a UNIX socket path, and becomes
    // null. release() passes the error on, so LocalError no longer holds it.
    migration_set_outgoing_channel(migrate_get_current(), ioc, hostname.empty() ? nullptr : hostname.c_str(),
                                   err.release());
}

// Called by the listener for the main connection and for the further channels alike. Once all
// expected channels are present, a late connection is reported and otherwise left alone, without
// failing the migration under way.
void socket_accept_incoming_migration(ZIONetListener*, ZIOChannelSocket* sioc, gpointer) {
    if (migration_has_all_channels()) {
        error_report_msg("%s: Extra incoming migration connection; ignoring", "socket_accept_incoming_migration");
        return;
    }
    trace_migration_socket_incoming_accepted();
    // The main stream arrives while from_src_file is still null, so it gets the plain name even
    // with multifd on; connections after it get the multifd one. The choice affects just the
    // label, as both go to the same call.
    const bool multifd =
        migration_incoming_get_current()->from_src_file && migrate_capability(MIGRATION_CAPABILITY_MULTIFD);
    zio_channel_set_name(sioc, multifd ? "multifd-incoming" : "migration-socket-incoming");
    migration_set_incoming_channel(sioc);
}

// One-shot watch callback. It drops the creation reference that the exec and fd transports left in
// place, after the incoming set-up has had the channel, and returns FALSE so that GLib removes the
// watch.
gboolean incoming_channel_ready(ZIOChannel* ioc, GIOCondition, gpointer) {
    migration_set_incoming_channel(ioc);
    object_unref(ioc);
    return FALSE;
}

}  // namespace

// The tls_creds parameter must hold a value on entry. The id is looked up among the user-created
// objects, then checked for type and for the requested end of the connection. No reference is
// taken here on the returned object.
ZCryptoTLSCreds* migration_tls_get_creds(ZCryptoTLSCredsEndpoint endpoint, Error** errp) {
    const std::string& id = *migrate_get_current()->parameters.tls_creds;
    Object* creds = object_resolve_path_component(object_get_objects_root(), id);
    if (!creds) {
        error_set_msg(errp, "No TLS credentials with id '%s'", id.c_str());
        return nullptr;
    }
    auto* tls = static_cast<ZCryptoTLSCreds*>(object_dynamic_cast(creds, TYPE_ZCRYPTO_TLS_CREDS));
    if (!tls) {
        error_set_msg(errp, "Object with id '%s' is not TLS credentials", id.c_str());
        return nullptr;
    }
    // Credentials are made for one end: the outgoing side asks for client ones and the incoming
    // side for server ones, and a mismatch is refused before any handshake starts.
    if (!zcrypto_tls_creds_check_endpoint(tls, endpoint, errp)) {
        return nullptr;
    }
    return tls;
}

// On success the caller owns the returned reference. Null means errp is set.
ZIOChannelTLS* migration_tls_client_new(ZIOChannel* ioc, const char* hostname, Error** errp) {
    ZCryptoTLSCreds* creds = migration_tls_get_creds(ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (!creds) {
        return nullptr;
    }
    const std::optional<std::string>& configured = migrate_get_current()->parameters.tls_hostname;
    if (configured && !configured->empty()) {
        hostname = configured->c_str();
    }
    return zio_channel_tls_new_client(ioc, creds, hostname, errp);
}

// The type test ends the recursion: a finished handshake calls the set-up functions again with the
// TLS channel, which answers false here and so goes on to become a stream instead of being wrapped
// twice.
bool migration_channel_needs_tls(ZIOChannel* ioc) {
    return migrate_use_tls() && !object_dynamic_cast(ioc, TYPE_ZIO_CHANNEL_TLS);
}

namespace {

// Re-enters the outgoing set-up with the TLS channel, on failure as well, so that the error
// reaches migrate_fd_connect. The host name is null because it has already served its purpose when
// the handshake began.
void migration_tls_outgoing_handshake(ZIOTask* task, gpointer) {
    auto* ioc = ZIO_CHANNEL(zio_task_get_source(task));
    LocalError err;
    if (zio_task_propagate_error(task, err.out())) {
        trace_migration_tls_outgoing_handshake_error(err.message());
    } else {
        trace_migration_tls_outgoing_handshake_complete();
    }
    migration_set_outgoing_channel(migrate_get_current(), ioc, nullptr, err.release());
}

void migration_tls_incoming_handshake(ZIOTask* task, gpointer) {
    auto* ioc = ZIO_CHANNEL(zio_task_get_source(task));
    LocalError err;
    if (zio_task_propagate_error(task, err.out())) {
        trace_migration_tls_incoming_handshake_error(err.message());
        // A failed handshake ends here with a report: the channel is not passed to the incoming
        // set-up.
        error_report_and_free(err.release());
    } else {
        trace_migration_tls_incoming_handshake_complete();
        migration_set_incoming_channel(ioc);
    }
}

/// Starts the client handshake over `ioc`; its completion hands the TLS channel back to the outgoing set-up.
bool migration_tls_channel_connect(MigrationState* s, ZIOChannel* ioc, const char* hostname, Error** errp) {
    ZIOChannelTLS* tioc = migration_tls_client_new(ioc, hostname, errp);
    if (!tioc) {
        return false;
    }
    // The channels that follow check the certificate against the same host name. `hostname` may be the state's own.
    if (hostname) {
        std::string copy = hostname;
        s->hostname = std::move(copy);
    }
    trace_migration_tls_outgoing_handshake_start(s->hostname.c_str());
    zio_channel_set_name(tioc, "migration-tls-outgoing");
    zio_channel_tls_handshake(tioc, migration_tls_outgoing_handshake, nullptr, nullptr, nullptr);
    // Drops the creation reference at once. The completion callback takes the channel from its
    // task, so nothing here needs to keep the pointer.
    object_unref(tioc);
    return true;
}

/// Wraps an accepted channel in a server TLS channel, which reaches the incoming set-up once its handshake
/// completes.
void migration_tls_channel_process_incoming(ZIOChannel* ioc, Error** errp) {
    ZCryptoTLSCreds* creds = migration_tls_get_creds(ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (!creds) {
        return;
    }
    // An absent or empty tls_authz becomes null, so an empty setting has the same effect as none.
    const std::optional<std::string>& authz = migrate_get_current()->parameters.tls_authz;
    ZIOChannelTLS* tioc =
        zio_channel_tls_new_server(ioc, creds, authz && !authz->empty() ? authz->c_str() : nullptr, errp);
    if (!tioc) {
        return;
    }
    trace_migration_tls_incoming_handshake_start();
    zio_channel_set_name(tioc, "migration-tls-incoming");
    zio_channel_tls_handshake(tioc, migration_tls_incoming_handshake, nullptr, nullptr, nullptr);
    object_unref(tioc);
}

}  // namespace

// The result arrives through `done` in both branches, so the caller handles success and failure in
// one place and gets no return value to check.
void socket_send_channel_create(void (*done)(ZIOTask* task, void* opaque), void* opaque) {
    ZIOChannelSocket* sioc = zio_channel_socket_new();
    zio_channel_set_name(sioc, "multifd-outgoing");
    if (!outgoing_address()) {
        // Only a socket migration has an address that further channels can connect to.
        ZIOTask* task = zio_task_new(sioc, done, opaque, nullptr);
        // The task is completed with an error in place of a connect, with the unconnected channel
        // as its source, so `done` can fetch a source as it would after a real attempt.
        Error* err = nullptr;
        error_set_msg(&err, "Initial sock address not set!");
        zio_task_set_error(task, err);
        zio_task_complete(task);
    } else {
        zio_channel_socket_connect_async(sioc, *outgoing_address(), done, opaque, nullptr, nullptr);
    }
    object_unref(sioc);
}

// Must be matched by migration_channel_unregister_yank on the same channel: an entry is identified
// by the function and channel pointer together, and one left behind would keep a pointer to a
// channel that may be gone.
void migration_channel_register_yank(ZIOChannel* ioc) {
    if (migration_channel_is_yankable(ioc)) {
        yank_register_function(migration_yank_instance(), {migration_yank_channel, ioc});
    }
}

void migration_channel_unregister_yank(ZIOChannel* ioc) {
    if (migration_channel_is_yankable(ioc)) {
        yank_unregister_function(migration_yank_instance(), {migration_yank_channel, ioc});
    }
}

// Finds the channel from the stream file, for callers that hold just that. Streams that are not a
// ZioStreamChannel have no entry made here and are skipped.
void migration_file_unregister_yank(ZOVAFile* f) {
    if (const auto* channel = dynamic_cast<const ZioStreamChannel*>(zova_file_get_ioc(f))) {
        migration_channel_unregister_yank(channel->ioc());
    }
}

Ref<StreamChannel> migration_channel_stream(ZIOChannel* ioc) { return make_ref<ZioStreamChannel>(ioc); }

// Every outgoing transport ends up here. With TLS on, a plain channel passes through twice: the
// first call starts the handshake and returns, and the second, from the handshake callback,
// carries the TLS channel and builds the stream. An error on entry, or one from starting TLS,
// skips the stream and goes straight to migrate_fd_connect.
void migration_set_outgoing_channel(MigrationState* s, ZIOChannel* ioc, const char* hostname, Error* error) {
    // The trace format prints the name with %s, so null is replaced by an empty string.
    trace_migration_set_outgoing_channel(ioc, object_get_typename(ioc), hostname ? hostname : "", error);
    if (!error && migration_channel_needs_tls(ioc)) {
        // The stream is made only on the TLS channel, when its handshake completes: nothing goes in the clear.
        if (migration_tls_channel_connect(s, ioc, hostname, &error)) {
            return;
        }
    }
    if (!error) {
        ZOVAFile* f = zova_file_new_output(make_ref<ZioStreamChannel>(ioc));
        migration_channel_register_yank(ioc);
        {
            // The stream is built and its yank entry registered before the pointer is published,
            // and the lock covers just the assignment. Other threads that take file_lock therefore
            // see either the old value or a complete stream.
            LockGuard guard(s->file_lock);
            s->to_dst_file = f;
        }
    }
    // Called outside the lock, and with the error when there is one, so this one call both starts
    // the migration and reports that it could not start.
    migrate_fd_connect(s, error);
}

// Counterpart of the outgoing set-up, used for the main channel and for further ones. The caller
// keeps its own reference.
void migration_set_incoming_channel(ZIOChannel* ioc) {
    trace_migration_set_incoming_channel(ioc, object_get_typename(ioc));
    if (migration_channel_needs_tls(ioc)) {
        LocalError err;
        migration_tls_channel_process_incoming(ioc, err.out());
        if (err) {
            error_report_and_free(err.release());
        }
        // Returns whether or not the handshake could be started. The plain channel gets no yank
        // entry; the TLS channel registers when the handshake callback calls this function again.
        return;
    }
    migration_channel_register_yank(ioc);
    migration_ioc_process_incoming(ioc);
}

// Returning without an error means just that the connect has begun. A bad address is reported
// through errp, whereas a refused connection reaches the migration state later, through
// socket_outgoing_migration.
void migration_socket_outgoing(MigrationState* s, const char* address, Error** errp) {
    std::optional<SocketAddress> addr = socket_parse(address, errp);
    if (!addr) {
        return;
    }
    ZIOChannelSocket* sioc = zio_channel_socket_new();
    zio_channel_set_name(sioc, "migration-socket-outgoing");
    // Cleared first so that a name from an earlier migration cannot survive when the new address
    // has no host, and later be used as the TLS host name.
    s->hostname.clear();
    if (const auto* inet = addr->u.get_if<InetSocketAddress>()) {
        s->hostname = inet->host;
    }
    // Stored before the connect starts, so that socket_send_channel_create can reach the same
    // destination for the additional channels.
    outgoing_address() = addr;
    zio_channel_socket_connect_async(sioc, *addr, socket_outgoing_migration, nullptr, nullptr, nullptr);
    object_unref(sioc);
}

void migration_socket_incoming(const char* address, Error** errp) {
    std::optional<SocketAddress> addr = socket_parse(address, errp);
    if (!addr) {
        return;
    }
    MigrationIncomingState* mis = migration_incoming_get_current();
    ZIONetListener* listener = zio_net_listener_new();
    zio_net_listener_set_name(listener, "migration-socket-listener");
    // Room for the further channels that connect while the first is being accepted.
    const int backlog = migrate_capability(MIGRATION_CAPABILITY_MULTIFD)
                            ? int(*migrate_get_current()->parameters.multifd_channels)
                        : migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT) ? 2
                                                                                    : 1;
    if (zio_net_listener_open_sync(listener, *addr, backlog, errp) < 0) {
        // Nothing in the incoming state refers to the listener yet, so dropping the creation
        // reference is all the clean-up needed.
        object_unref(listener);
        return;
    }
    zio_net_listener_set_client_func(listener, socket_accept_incoming_migration, nullptr, nullptr);
    // From here the incoming state holds the creation reference. The listener has to outlive this
    // function to accept connections, and transport_cleanup later disconnects it and drops that
    // reference.
    mis->transport_data = listener;
    mis->transport_cleanup = [](void* data) {
        auto* done = static_cast<ZIONetListener*>(data);
        zio_net_listener_disconnect(done);
        object_unref(done);
    };
    mis->multi_channel = true;
    for (ZIOChannelSocket* sioc : listener->sioc) {
        // Asks the bound sockets rather than reusing the requested address, because they can
        // differ: for port 0 the kernel picks the port, and the real one is what a source must
        // connect to. A socket whose address cannot be read is left out.
        if (auto local = zio_channel_socket_get_local_address(sioc, nullptr)) {
            migrate_add_address(*local);
        }
    }
}

void migration_exec_outgoing(MigrationState* s, const char* command, Error** errp) {
    trace_migration_exec_outgoing(command);
    // The shell gets the whole command as one argument, so pipes and redirections work: "gzip -c >
    // vm.gz" arrives as a single string after -c.
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    ZIOChannelCommand* ioc = zio_channel_command_new_spawn(argv, O_RDWR, errp);
    if (!ioc) {
        return;
    }
    zio_channel_set_name(ioc, "migration-exec-outgoing");
    // A command has no host name, so with TLS on the name to check comes from tls_hostname, if
    // set. Errors past this point go to the migration state, not to errp.
    migration_set_outgoing_channel(s, ioc, nullptr, nullptr);
    object_unref(ioc);
}

void migration_exec_incoming(const char* command, Error** errp) {
    trace_migration_exec_incoming(command);
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    ZIOChannelCommand* ioc = zio_channel_command_new_spawn(argv, O_RDWR, errp);
    if (!ioc) {
        return;
    }
    zio_channel_set_name(ioc, "migration-exec-incoming");
    // The set-up waits for the first data, or for a hang-up, so the caller is not blocked while
    // the command starts. No unref follows: the creation reference belongs to
    // incoming_channel_ready, which drops it when the watch fires.
    zio_channel_add_watch_full(ioc, GIOCondition(G_IO_IN | G_IO_HUP), incoming_channel_ready, nullptr, nullptr,
                               g_main_context_get_thread_default());
}

void migration_fd_outgoing(MigrationState* s, const char* fdname, Error** errp) {
    const int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    trace_migration_fd_outgoing(fd);
    ZIOChannel* ioc = zio_channel_new_fd(fd, errp);
    if (!ioc) {
        // While no channel exists, the descriptor is still this function's to close; leaving it
        // open would leak it.
        close(fd);
        return;
    }
    zio_channel_set_name(ioc, "migration-fd-outgoing");
    migration_set_outgoing_channel(s, ioc, nullptr, nullptr);
    // On success the stream holds its own reference by now, so this gives up just the creation
    // one.
    object_unref(ioc);
}

void migration_fd_incoming(const char* fdname, Error** errp) {
    const int fd = monitor_fd_param(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    trace_migration_fd_incoming(fd);
    ZIOChannel* ioc = zio_channel_new_fd(fd, errp);
    if (!ioc) {
        close(fd);
        return;
    }
    zio_channel_set_name(ioc, "migration-fd-incoming");
    // As with exec, the channel is handed over when the descriptor becomes readable or hangs up,
    // and its creation reference is released in the callback.
    zio_channel_add_watch_full(ioc, GIOCondition(G_IO_IN | G_IO_HUP), incoming_channel_ready, nullptr, nullptr,
                               g_main_context_get_thread_default());
}

}  // namespace zova
