// The network listener.

#include "host/io/net_listener.h"

#include "base/async/lock_guard.h"
#include "base/util/error.h"
#include "base/util/hook.h"

namespace zova {
namespace {

// Keeps a set of listening channels and hands each client accepted on them to one callback, or to
// a caller that blocks for it. Channels come in ready-made or by resolving an address, and each
// has a slot for its accept watch at the same index. Setting a callback arms the watches, and a
// null callback, a disconnect or a blocking wait takes them down. The lock covers the callback
// fields and the arming, but is released before the callback runs.
gboolean zio_net_listener_channel_func(ZIOChannel* ioc, GIOCondition, ZIONetListener* listener) {
    ZIONetListenerClientFunc func = nullptr;
    gpointer data = nullptr;
    ZIOChannelSocket* sioc = nullptr;
    {
        // A watch that fires while another thread re-arms the listener waits until that is done. One that fires as
        // it is disarmed leaves the client waiting for the next callback, rather than accept and drop it.
        LockGuard guard(listener->lock);
        if (!listener->io_func) {
            return FALSE;
        }
        sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
        func = listener->io_func;
        data = listener->io_data;
    }
    if (!sioc) {
        return TRUE;
    }
    // Unlocked: the callback usually disarms the listener while it has a client.
    func(listener, sioc, data);
    object_unref(sioc);
    return TRUE;
}

void listener_unref(Object* s) { object_unref(s); }

// Each armed watch holds a reference to the listener, given back through listener_unref. A
// listener with armed watches therefore cannot be finalized: they must be disarmed before the last
// outside reference can end it.
GSource* arm_watch(ZIONetListener* listener, ZIOChannelSocket* sioc, GMainContext* context) {
    object_ref(listener);
    return zio_channel_add_watch_source(sioc, G_IO_IN, hook<zio_net_listener_channel_func>, listener,
                                        hook<listener_unref>, context);
}

void disarm_watches(ZIONetListener* listener) {
    for (GSource*& source : listener->io_source) {
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
            // The slot stays, so its index still matches the channel, and null makes a second
            // disarm do nothing.
            source = nullptr;
        }
    }
}

struct WaitData {
    GMainLoop* loop;
    ZIOChannelSocket* client;
};

gboolean wait_client_func(ZIOChannel* ioc, GIOCondition, WaitData* data) {
    ZIOChannelSocket* sioc = zio_channel_socket_accept(ZIO_CHANNEL_SOCKET(ioc), nullptr);
    if (!sioc) {
        return TRUE;
    }
    // Quitting the loop does not stop watches already being dispatched. If two channels are ready
    // in the same round, the first client is kept and the second is dropped, since only one can be
    // returned.
    if (data->client) {
        object_unref(sioc);
    } else {
        data->client = sioc;
        g_main_loop_quit(data->loop);
    }
    return TRUE;
}

void zio_net_listener_finalize(ZIONetListener* listener) {
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    // Closes the channels while the listener still holds its references, which are dropped below.
    zio_net_listener_disconnect(listener);
    for (ZIOChannelSocket* sioc : listener->sioc) {
        object_unref(sioc);
    }
}

const TypeRegistration<ZIONetListener> zio_net_listener_type{{
    .name = TYPE_ZIO_NET_LISTENER,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<zio_net_listener_finalize>,
}};

}  // namespace

ZIONetListener* zio_net_listener_new() { return object_new<ZIONetListener>(TYPE_ZIO_NET_LISTENER); }

void zio_net_listener_set_name(ZIONetListener* listener, std::string_view name) { listener->name = name; }

int zio_net_listener_open_sync(ZIONetListener* listener, const SocketAddress& addr, int num, Error** errp) {
    std::vector<SocketAddress> resolved;
    if (zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), addr, &resolved, errp) < 0) {
        return -1;
    }
    LocalError first_err;
    bool success = false;
    // One address that can be listened on is enough. If a name gives two addresses and the first
    // fails, the call still returns 0 and that error is discarded; only when none works does the
    // caller get the first error.
    for (const SocketAddress& one : resolved) {
        ZIOChannelSocket* sioc = zio_channel_socket_new();
        LocalError err;
        if (zio_channel_socket_listen_sync(sioc, one, num, err.out()) < 0) {
            if (!first_err) {
                first_err = std::move(err);
            }
        } else {
            zio_net_listener_add(listener, sioc);
            success = true;
        }
        // Adding took a reference of its own, so this drops the one from creation. For a channel
        // that failed, it is the last.
        object_unref(sioc);
    }
    if (success) {
        return 0;
    }
    first_err.forward(errp);
    return -1;
}

void zio_net_listener_add(ZIONetListener* listener, ZIOChannelSocket* sioc) {
    if (!listener->name.empty()) {
        // A listener named "web" gives its channels the name "web-listen".
        zio_channel_set_name(sioc, listener->name + "-listen");
    }
    object_ref(sioc);
    listener->sioc.push_back(sioc);
    // The empty slot keeps both vectors the same length, which the arming loops rely on when they
    // index them together.
    listener->io_source.push_back(nullptr);
    listener->connected = true;
    if (listener->io_func) {
        listener->io_source.back() = arm_watch(listener, sioc, nullptr);
    }
    listener->nsioc++;
}

void zio_net_listener_set_client_func_full(ZIONetListener* listener, ZIONetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext* context) {
    LockGuard guard(listener->lock);
    // The old data goes to its own notify before the fields are overwritten, as nothing remembers
    // it afterwards. This call runs with the lock held.
    if (listener->io_notify) {
        listener->io_notify(listener->io_data);
    }
    listener->io_func = func;
    listener->io_data = data;
    listener->io_notify = notify;
    // Old watches must go before the slots are refilled, or their pointers would be lost while
    // they stay attached.
    disarm_watches(listener);
    if (func) {
        for (size_t i = 0; i < listener->nsioc; i++) {
            listener->io_source[i] = arm_watch(listener, listener->sioc[i], context);
        }
    }
}

void zio_net_listener_set_client_func(ZIONetListener* listener, ZIONetListenerClientFunc func, gpointer data,
                                      GDestroyNotify notify) {
    zio_net_listener_set_client_func_full(listener, func, data, notify, nullptr);
}

ZIOChannelSocket* zio_net_listener_wait_client(ZIONetListener* listener) {
    // A private context dispatches only the watches added below, so no unrelated source of the
    // default context runs while the caller blocks.
    GMainContext* ctxt = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctxt, TRUE);
    WaitData data{loop, nullptr};
    {
        LockGuard guard(listener->lock);
        // Otherwise the regular watches could take the client first. The callback fields stay set,
        // which is how the end of this function knows to arm again.
        disarm_watches(listener);
    }
    std::vector<GSource*> sources;
    for (ZIOChannelSocket* sioc : listener->sioc) {
        GSource* source = zio_channel_create_watch(sioc, G_IO_IN);
        g_source_set_callback(source, zio_source_func(hook<wait_client_func>), &data, nullptr);
        g_source_attach(source, ctxt);
        sources.push_back(source);
    }
    // Only an accepted client ends the loop, so at least one channel must have been added before.
    g_main_loop_run(loop);
    for (GSource* source : sources) {
        // The watches point at data on this stack frame, so they must be detached before
        // returning.
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
    LockGuard guard(listener->lock);
    if (listener->io_func) {
        for (size_t i = 0; i < listener->nsioc; i++) {
            listener->io_source[i] = arm_watch(listener, listener->sioc[i], nullptr);
        }
    }
    return data.client;
}

void zio_net_listener_disconnect(ZIONetListener* listener) {
    // Makes a repeated call harmless, as when finalizing follows an explicit disconnect. Adding a
    // channel sets the flag again.
    if (!listener->connected) {
        return;
    }
    {
        LockGuard guard(listener->lock);
        disarm_watches(listener);
    }
    for (ZIOChannelSocket* sioc : listener->sioc) {
        zio_channel_close(sioc, nullptr);
    }
    listener->connected = false;
}

bool zio_net_listener_is_connected(const ZIONetListener* listener) { return listener->connected; }

}  // namespace zova
