// The connections of an NBD client node. Each attempt (connect, TLS, handshake) runs on a detached
// "nbd-connect" thread, so that the node's event loop never blocks; a coroutine waits for it or returns at
// once, an attempt may be retried with back-off, and a connection made after its requester gave up is
// kept for the next request. The socket does not block once connected: the handshake waits for the server in a
// private loop that gives up when a termination signal comes, and so does the wait between attempts, so a server
// that accepts and then never answers cannot keep the process from ending.

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <memory>
#include <thread>

#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/channel_tls.h"
#include "host/nbd/nbd.h"
#include "machine/runstate/runstate.h"

namespace zova {

struct NBDClientConnection {
    SocketAddress saddr;
    ZCryptoTLSCreds* tlscreds = nullptr;  ///< Referenced.
    std::optional<std::string> tls_hostname;
    NBDExportDetails template_info;
    bool do_negotiation = false;
    bool do_retry = false;

    ZovaMutex mutex;
    // Under `mutex`; `result_info` is written by the thread without it, and read only once `running` is
    // clear.
    NBDExportDetails result_info;
    ZIOChannelSocket* sioc = nullptr;
    ZIOChannel* ioc = nullptr;  ///< The TLS channel over `sioc`, when TLS was negotiated.
    LocalError err;
    bool running = false;
    bool detached = false;
    ZovaCoroutine* wait_co = nullptr;

    ~NBDClientConnection();
};

namespace {

ZOVA_TRACE_EVENT(nbd_connect_thread_sleep, "timeout %lu");

/// How often the wait between attempts looks for a termination signal.
constexpr auto TERMINATION_CHECK = std::chrono::milliseconds(100);

/// Sleeps `seconds` between attempts, or less once a termination signal has come.
void nbd_connect_retry_delay(uint64_t seconds) {
    const auto delay = std::chrono::seconds(seconds);
    for (auto slept = std::chrono::milliseconds(0); slept < delay && !zova_termination_requested();
         slept += TERMINATION_CHECK) {
        std::this_thread::sleep_for(TERMINATION_CHECK);
    }
}

/// One attempt: 0 with `sioc` (and `ioc` with TLS) connected and negotiated, or -1.
int nbd_connect(NBDClientConnection* conn, Error** errp) {
    ZIOChannelSocket* sioc = conn->sioc;
    if (zio_channel_socket_connect_wait(sioc, conn->saddr, errp) < 0) {
        return -1;
    }
    zio_channel_set_delay(sioc, false);
    if (zio_channel_set_blocking(sioc, false, errp) < 0) {
        zio_channel_close(sioc, nullptr);
        return -1;
    }
    if (!conn->do_negotiation) {
        return 0;
    }
    ZIOChannel* outioc = nullptr;
    const int ret =
        nbd_receive_negotiate(nullptr, sioc, conn->tlscreds, conn->tls_hostname ? conn->tls_hostname->c_str() : nullptr,
                              conn->tlscreds ? &outioc : nullptr, &conn->result_info, errp);
    if (ret < 0) {
        if (outioc) {
            zio_channel_close(outioc, nullptr);
            object_unref(outioc);
        } else {
            zio_channel_close(sioc, nullptr);
        }
        return -1;
    }
    conn->ioc = outioc;
    return 0;
}

void connect_thread_func(NBDClientConnection* conn) {
    uint64_t timeout = 1;
    constexpr uint64_t max_timeout = 16;
    conn->mutex.lock();
    while (!conn->detached) {
        assert(!conn->sioc);
        conn->sioc = zio_channel_socket_new();
        conn->mutex.unlock();

        LocalError local_err;
        conn->result_info = conn->template_info;
        const int ret = nbd_connect(conn, local_err.out());

        conn->mutex.lock();
        conn->err = std::move(local_err);
        if (ret < 0) {
            object_unref(conn->sioc);
            conn->sioc = nullptr;
            if (conn->do_retry && !conn->detached && !zova_termination_requested()) {
                trace_nbd_connect_thread_sleep(timeout);
                conn->mutex.unlock();
                nbd_connect_retry_delay(timeout);
                if (timeout < max_timeout) {
                    timeout *= 2;
                }
                conn->mutex.lock();
                continue;
            }
        }
        break;
    }
    conn->running = false;
    if (ZovaCoroutine* co = std::exchange(conn->wait_co, nullptr)) {
        aio_co_schedule(zova_coroutine_get_aio_context(co), co);
    }
    const bool do_free = conn->detached;
    conn->mutex.unlock();
    if (do_free) {
        std::unique_ptr<NBDClientConnection> owner(conn);
    }
}

/// Hands out the connection of a finished attempt. Under the mutex.
ZIOChannel* nbd_hand_over(NBDClientConnection* conn, NBDExportDetails* info) {
    if (conn->do_negotiation) {
        *info = conn->result_info;
    }
    if (conn->ioc) {
        // The TLS channel holds its own reference to the socket.
        object_unref(std::exchange(conn->sioc, nullptr));
        return std::exchange(conn->ioc, nullptr);
    }
    return std::exchange(conn->sioc, nullptr);
}

}  // namespace

NBDClientConnection::~NBDClientConnection() {
    if (sioc) {
        zio_channel_close(sioc, nullptr);
        object_unref(sioc);
    }
    if (ioc) {
        object_unref(ioc);
    }
    if (tlscreds) {
        object_unref(tlscreds);
    }
}

NBDClientConnection* nbd_client_connection_new(const SocketAddress& saddr, bool do_negotiation, const char* export_name,
                                               const char* x_dirty_bitmap, ZCryptoTLSCreds* tlscreds,
                                               const char* tls_hostname) {
    auto* conn = std::make_unique<NBDClientConnection>().release();
    conn->saddr = saddr;
    conn->do_negotiation = do_negotiation;
    if (tlscreds) {
        conn->tlscreds = tlscreds;
        object_ref(tlscreds);
    }
    if (tls_hostname) {
        conn->tls_hostname = tls_hostname;
    }
    conn->template_info.request_sizes = true;
    conn->template_info.structured_reply = true;
    conn->template_info.base_allocation = true;
    if (x_dirty_bitmap) {
        conn->template_info.x_dirty_bitmap = x_dirty_bitmap;
    }
    conn->template_info.name = export_name ? export_name : "";
    return conn;
}

void nbd_client_connection_set_retry(NBDClientConnection* conn) { conn->do_retry = true; }

void nbd_client_connection_release(NBDClientConnection* conn) {
    if (!conn) {
        return;
    }
    bool do_free = false;
    {
        LockGuard guard(conn->mutex);
        assert(!conn->detached);
        if (conn->running) {
            conn->detached = true;
        } else {
            do_free = true;
        }
        if (conn->sioc) {
            // Makes a thread blocked in the handshake fail at once.
            zio_channel_shutdown(conn->sioc, ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
    }
    if (do_free) {
        std::unique_ptr<NBDClientConnection> owner(conn);
    }
}

ZIOChannel* nbd_co_establish_connection(NBDClientConnection* conn, NBDExportDetails* info, bool blocking,
                                        Error** errp) {
    assert(!conn->do_negotiation || info);
    {
        LockGuard guard(conn->mutex);
        // One waiter at a time.
        assert(!conn->wait_co);
        if (!conn->running) {
            if (conn->sioc) {
                // An earlier attempt finished in the background.
                return nbd_hand_over(conn, info);
            }
            conn->running = true;
            ZovaThread thread;
            zova_thread_create(
                &thread, "nbd-connect", [conn] { connect_thread_func(conn); }, ZOVA_THREAD_DETACHED);
        }
        if (!blocking) {
            if (conn->err) {
                error_forward(errp, error_duplicate(conn->err.get()));
            } else {
                error_set_msg(errp, "No connection at the moment");
            }
            return nullptr;
        }
        conn->wait_co = zova_coroutine_self();
    }
    zova_coroutine_yield();

    LockGuard guard(conn->mutex);
    if (conn->running) {
        // Cancelled before the thread finished; its result serves the next call.
        if (conn->err) {
            error_forward(errp, error_duplicate(conn->err.get()));
        } else {
            error_set_msg(errp, "Connection attempt cancelled by timeout");
        }
        return nullptr;
    }
    if (conn->err) {
        error_forward(errp, error_duplicate(conn->err.get()));
        return nullptr;
    }
    if (!conn->sioc) {
        error_set_msg(errp, "Connection attempt cancelled by timeout");
        return nullptr;
    }
    return nbd_hand_over(conn, info);
}

void nbd_co_cancel_establish(NBDClientConnection* conn) {
    ZovaCoroutine* co = nullptr;
    {
        LockGuard guard(conn->mutex);
        co = std::exchange(conn->wait_co, nullptr);
    }
    if (co) {
        aio_co_schedule(zova_coroutine_get_aio_context(co), co);
    }
}

}  // namespace zova
