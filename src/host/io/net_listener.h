// A set of listening sockets, one for each address that a listening address stands for, with one client
// callback. The watches may be armed and disarmed from another thread than the one whose main context carries them.

#pragma once

#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "host/io/channel_socket.h"

namespace zova {

inline constexpr char TYPE_ZIO_NET_LISTENER[] = "zio-net-listener";

struct ZIONetListener;

/// Receives each accepted client; it takes its own reference if it keeps it.
using ZIONetListenerClientFunc = void (*)(ZIONetListener* listener, ZIOChannelSocket* sioc, gpointer data);

struct ZIONetListener : Object {
    std::string name;
    std::vector<ZIOChannelSocket*> sioc;  ///< Referenced.
    std::vector<GSource*> io_source;      ///< The accept watch of each channel, null while not armed.
    size_t nsioc = 0;
    bool connected = false;
    ZIONetListenerClientFunc io_func = nullptr;
    gpointer io_data = nullptr;
    GDestroyNotify io_notify = nullptr;
    /// Guards the watches and the callback against a thread that arms or disarms them while one fires.
    ZovaMutex lock;
};

inline constexpr ObjectCast<ZIONetListener> ZIO_NET_LISTENER{TYPE_ZIO_NET_LISTENER};

ZIONetListener* zio_net_listener_new();
void zio_net_listener_set_name(ZIONetListener* listener, std::string_view name);
int zio_net_listener_open_sync(ZIONetListener* listener, const SocketAddress& addr, int num, Error** errp);
void zio_net_listener_add(ZIONetListener* listener, ZIOChannelSocket* sioc);
/// Arms the accept watches in `context` (null: the default main context), or disarms them for a null func.
void zio_net_listener_set_client_func_full(ZIONetListener* listener, ZIONetListenerClientFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext* context);
void zio_net_listener_set_client_func(ZIONetListener* listener, ZIONetListenerClientFunc func, gpointer data,
                                      GDestroyNotify notify);
/// Blocks until a client connects, and returns it with a reference for the caller.
ZIOChannelSocket* zio_net_listener_wait_client(ZIONetListener* listener);
void zio_net_listener_disconnect(ZIONetListener* listener);
bool zio_net_listener_is_connected(const ZIONetListener* listener);

}  // namespace zova
