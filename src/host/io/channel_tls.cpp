// The TLS channel.

#include "host/io/channel_tls.h"

#include <cerrno>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"

namespace zova {
namespace {

// Encrypts what a caller writes and decrypts what it reads with a session whose records travel
// over another channel, the master. The session reaches the master through two callbacks that turn
// channel results into errno values, and the read and write hooks turn errno back into channel
// results. The handshake comes first: it runs as a task that advances the session step by step,
// waits on the master in between and ends with the credentials check. Hooks that concern the
// transport itself, such as corking, watching and closing, go straight to the master.
ZOVA_TRACE_EVENT(zio_channel_tls_new_client, "TLS new client ioc=%p master=%p creds=%p hostname=%s");
ZOVA_TRACE_EVENT(zio_channel_tls_new_server, "TLS new client ioc=%p master=%p creds=%p acltname=%s");
ZOVA_TRACE_EVENT(zio_channel_tls_handshake_start, "TLS handshake start ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_tls_handshake_pending, "TLS handshake pending ioc=%p status=%d");
ZOVA_TRACE_EVENT(zio_channel_tls_handshake_complete, "TLS handshake complete ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_tls_handshake_fail, "TLS handshake fail ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_tls_credentials_allow, "TLS credentials allow ioc=%p");
ZOVA_TRACE_EVENT(zio_channel_tls_credentials_deny, "TLS credentials deny ioc=%p");

// The session calls this to send its encrypted bytes. It understands only a count or -1 with
// errno, so the master's error text is not asked for.
ssize_t zio_channel_tls_write_handler(const char* buf, size_t len, ZIOChannelTLS* tioc) {
    const ssize_t ret = zio_channel_write(tioc->master, buf, len, nullptr);
    // ZIO_CHANNEL_ERR_BLOCK is negative too, so it must be tested before the general failure, or a
    // full transport would be reported as EIO.
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// The receiving counterpart. A result of 0, the master's end of file, passes through unchanged and
// the session decides what it means.
ssize_t zio_channel_tls_read_handler(char* buf, size_t len, ZIOChannelTLS* tioc) {
    const ssize_t ret = zio_channel_read(tioc->master, buf, len, nullptr);
    if (ret == ZIO_CHANNEL_ERR_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// What a waiting handshake needs to go on. Every wait allocates a new one, which
// zio_channel_tls_handshake_io() deletes.
struct HandshakeData {
    ZIOTask* task;
    GMainContext* context;
};

void zio_channel_tls_handshake_task(ZIOChannelTLS* ioc, ZIOTask* task, GMainContext* context);

// Resumes the handshake once the master is ready. Returning FALSE ends this watch; if the session
// must wait again, the next step adds a new one, perhaps for the other direction.
gboolean zio_channel_tls_handshake_io(ZIOChannel*, GIOCondition, HandshakeData* data) {
    ZIOTask* task = data->task;
    GMainContext* context = data->context;
    delete data;
    zio_channel_tls_handshake_task(ZIO_CHANNEL_TLS(zio_task_get_source(task)), task, context);
    // The reference is dropped only after the step, which may have used the context for another
    // watch and taken its own reference.
    if (context) {
        g_main_context_unref(context);
    }
    return FALSE;
}

// Runs one handshake step. Each path either completes the task or leaves it to a new watch, so the
// task is completed once.
void zio_channel_tls_handshake_task(ZIOChannelTLS* ioc, ZIOTask* task, GMainContext* context) {
    LocalError err;
    if (zcrypto_tls_session_handshake(ioc->session, err.out()) < 0) {
        trace_zio_channel_tls_handshake_fail(ioc);
        zio_task_set_error(task, err.release());
        zio_task_complete(task);
        return;
    }
    const ZCryptoTLSSessionHandshakeStatus status = zcrypto_tls_session_get_handshake_status(ioc->session);
    if (status != ZCRYPTO_TLS_HANDSHAKE_COMPLETE) {
        auto* data = new HandshakeData{task, context ? g_main_context_ref(context) : nullptr};
        trace_zio_channel_tls_handshake_pending(ioc, int(status));
        // The direction follows what the session is stuck on: unsent handshake data waits for room
        // in the master, anything else for bytes from the peer.
        const GIOCondition condition = status == ZCRYPTO_TLS_HANDSHAKE_SENDING ? G_IO_OUT : G_IO_IN;
        zio_channel_add_watch_full(ioc->master, condition, hook<zio_channel_tls_handshake_io>, data, nullptr, context);
        return;
    }
    trace_zio_channel_tls_handshake_complete(ioc);
    // A finished exchange does not yet mean that the peer is accepted. A refusal is put on the
    // task as its error, and the task is completed either way.
    if (zcrypto_tls_session_check_credentials(ioc->session, err.out()) < 0) {
        trace_zio_channel_tls_credentials_deny(ioc);
        zio_task_set_error(task, err.release());
    } else {
        trace_zio_channel_tls_credentials_allow(ioc);
    }
    zio_task_complete(task);
}

// Fills the buffers in order and stops at the first short read: with buffers of 100 and 200 bytes,
// session reads of 100 and 50 return 150. The descriptor vector is ignored.
ssize_t zio_channel_tls_readv(ZIOChannelTLS* tioc, const iovec* iov, size_t niov, std::vector<int>*, Error** errp) {
    ssize_t got = 0;
    for (size_t i = 0; i < niov; i++) {
        const ssize_t ret =
            zcrypto_tls_session_read(tioc->session, static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
        if (ret < 0) {
            if (errno == EAGAIN) {
                // Bytes already placed in earlier buffers must be reported, or the caller would
                // lose them; the block shows up again on its next call.
                return got ? got : ZIO_CHANNEL_ERR_BLOCK;
            }
            // Once this side has asked to shut down reading, an aborted connection is the expected
            // outcome, so it counts as end of file.
            if (errno == ECONNABORTED && (tioc->shutdown.load() & ZIO_CHANNEL_SHUTDOWN_READ)) {
                return 0;
            }
            error_set_errno_msg(errp, errno, "Cannot read from TLS channel");
            return -1;
        }
        got += ret;
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return got;
}

// Hands the buffers to the session one by one. A partial write returns the bytes taken so far, and
// the caller must offer the rest again. Descriptors and flags are ignored.
ssize_t zio_channel_tls_writev(ZIOChannelTLS* tioc, const iovec* iov, size_t niov, std::span<const int>, int,
                               Error** errp) {
    ssize_t done = 0;
    for (size_t i = 0; i < niov; i++) {
        const ssize_t ret =
            zcrypto_tls_session_write(tioc->session, static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        if (ret <= 0) {
            if (errno == EAGAIN) {
                return done ? done : ZIO_CHANNEL_ERR_BLOCK;
            }
            error_set_errno_msg(errp, errno, "Cannot write to TLS channel");
            return -1;
        }
        done += ret;
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return done;
}

int zio_channel_tls_set_blocking(ZIOChannelTLS* tioc, bool enabled, Error** errp) {
    return zio_channel_set_blocking(tioc->master, enabled, errp);
}

void zio_channel_tls_set_delay(ZIOChannelTLS* tioc, bool enabled) { zio_channel_set_delay(tioc->master, enabled); }

void zio_channel_tls_set_cork(ZIOChannelTLS* tioc, bool enabled) { zio_channel_set_cork(tioc->master, enabled); }

int zio_channel_tls_shutdown(ZIOChannelTLS* tioc, ZIOChannelShutdown how, Error** errp) {
    // Recorded before the master is shut down, so that a reader woken by the shutdown already
    // finds the flag. The field is atomic and gathers directions across calls.
    tioc->shutdown.fetch_or(int(how));
    return zio_channel_shutdown(tioc->master, how, errp);
}

int zio_channel_tls_close(ZIOChannelTLS* tioc, Error** errp) { return zio_channel_close(tioc->master, errp); }

GSource* zio_channel_tls_create_watch(ZIOChannelTLS* tioc, GIOCondition condition) {
    return zio_channel_create_watch(tioc->master, condition);
}

void zio_channel_tls_set_aio_fd_handler(ZIOChannelTLS* tioc, AioContext* ctx, Callback<void()> io_read,
                                        Callback<void()> io_write) {
    zio_channel_set_aio_fd_handler(tioc->master, ctx, io_read, io_write);
}

// Also runs for a channel that tls_new() gives up on, when the session is still null.
void zio_channel_tls_finalize(ZIOChannelTLS* tioc) {
    object_unref(tioc->master);
    zcrypto_tls_session_free(tioc->session);
}

void zio_channel_tls_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<zio_channel_tls_writev>;
    klass->io_readv = hook<zio_channel_tls_readv>;
    klass->io_set_blocking = hook<zio_channel_tls_set_blocking>;
    klass->io_set_delay = hook<zio_channel_tls_set_delay>;
    klass->io_set_cork = hook<zio_channel_tls_set_cork>;
    klass->io_close = hook<zio_channel_tls_close>;
    klass->io_shutdown = hook<zio_channel_tls_shutdown>;
    klass->io_create_watch = hook<zio_channel_tls_create_watch>;
    klass->io_set_aio_fd_handler = hook<zio_channel_tls_set_aio_fd_handler>;
}

const TypeRegistration<ZIOChannelTLS> zio_channel_tls_type{{
    .name = TYPE_ZIO_CHANNEL_TLS,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<zio_channel_tls_finalize>,
    .class_init = hook<zio_channel_tls_class_init>,
}};

ZIOChannelTLS* tls_new(ZIOChannel* master, ZCryptoTLSCreds* creds, const char* hostname, const char* aclname,
                       ZCryptoTLSCredsEndpoint endpoint, Error** errp) {
    auto* tioc = object_new<ZIOChannelTLS>(TYPE_ZIO_CHANNEL_TLS);
    // This reference is taken before anything can fail, because the finalizer drops it on every
    // path.
    tioc->master = ZIO_CHANNEL(object_ref(master));
    if (endpoint == ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT &&
        zio_channel_has_feature(master, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(tioc, ZIO_CHANNEL_FEATURE_SHUTDOWN);
    }
    tioc->session = zcrypto_tls_session_new(creds, hostname, aclname, endpoint, errp);
    if (!tioc->session) {
        object_unref(tioc);
        return nullptr;
    }
    // The session gets a plain pointer to the channel, without a reference. The channel's
    // finalizer frees the session, so the pointer stays valid for as long as the session is used.
    zcrypto_tls_session_set_callbacks(tioc->session, hook<zio_channel_tls_write_handler>,
                                      hook<zio_channel_tls_read_handler>, tioc);
    return tioc;
}

}  // namespace

ZIOChannelTLS* zio_channel_tls_new_server(ZIOChannel* master, ZCryptoTLSCreds* creds, const char* aclname,
                                          Error** errp) {
    ZIOChannelTLS* tioc = tls_new(master, creds, nullptr, aclname, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (tioc) {
        trace_zio_channel_tls_new_server(tioc, master, creds, aclname ? aclname : "<none>");
    }
    return tioc;
}

ZIOChannelTLS* zio_channel_tls_new_client(ZIOChannel* master, ZCryptoTLSCreds* creds, const char* hostname,
                                          Error** errp) {
    ZIOChannelTLS* tioc = tls_new(master, creds, hostname, nullptr, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (tioc) {
        trace_zio_channel_tls_new_client(tioc, master, creds, hostname ? hostname : "<none>");
    }
    return tioc;
}

// The first step runs right here, in the caller's thread; `context` matters only for the steps
// that have to wait.
void zio_channel_tls_handshake(ZIOChannelTLS* ioc, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy,
                               GMainContext* context) {
    ZIOTask* task = zio_task_new(ioc, func, opaque, destroy);
    trace_zio_channel_tls_handshake_start(ioc);
    zio_channel_tls_handshake_task(ioc, task, context);
}

// The session still belongs to the channel, whose finalizer frees it, so the caller must not free
// it or keep it longer than the channel.
ZCryptoTLSSession* zio_channel_tls_get_session(ZIOChannelTLS* ioc) { return ioc->session; }

}  // namespace zova
