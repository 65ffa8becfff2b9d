// The channel over a host socket: stream sockets that connect or listen on any address, datagram sockets,
// and adopted descriptors. Descriptors pass over Unix sockets; sends may be zero-copy.

#pragma once

#include <sys/socket.h>

#include "host/io/channel.h"
#include "host/io/task.h"
#include "schema/sockets.h"

namespace zova {

inline constexpr char TYPE_ZIO_CHANNEL_SOCKET[] = "zio-channel-socket";

struct ZIOChannelSocket : ZIOChannel {
    int fd = -1;
    sockaddr_storage local_addr{};
    socklen_t local_addr_len = 0;
    sockaddr_storage remote_addr{};  ///< All zero when not connected.
    socklen_t remote_addr_len = 0;
    uint64_t zero_copy_queued = 0;
    uint64_t zero_copy_sent = 0;
};

inline constexpr ObjectCast<ZIOChannelSocket> ZIO_CHANNEL_SOCKET{TYPE_ZIO_CHANNEL_SOCKET};

/// The most descriptors that one message carries.
inline constexpr size_t SOCKET_MAX_FDS = 16;

ZIOChannelSocket* zio_channel_socket_new();
/// Adopts `fd`; on failure the descriptor stays the caller's.
ZIOChannelSocket* zio_channel_socket_new_fd(int fd, Error** errp);
int zio_channel_socket_set_fd(ZIOChannelSocket* ioc, int fd, Error** errp);

int zio_channel_socket_connect_sync(ZIOChannelSocket* ioc, const SocketAddress& addr, Error** errp);
int zio_channel_socket_listen_sync(ZIOChannelSocket* ioc, const SocketAddress& addr, int num, Error** errp);
int zio_channel_socket_dgram_sync(ZIOChannelSocket* ioc, const SocketAddress* local_addr,
                                  const SocketAddress& remote_addr, Error** errp);

// The same in an "io-task-worker" thread; `callback` runs in `context` (null: the default one) and learns
// the outcome from zio_task_propagate_error(). The channel must not be used until then.
void zio_channel_socket_connect_async(ZIOChannelSocket* ioc, const SocketAddress& addr, ZIOTaskFunc callback,
                                      gpointer opaque, GDestroyNotify destroy, GMainContext* context);
void zio_channel_socket_listen_async(ZIOChannelSocket* ioc, const SocketAddress& addr, int num, ZIOTaskFunc callback,
                                     gpointer opaque, GDestroyNotify destroy, GMainContext* context);
void zio_channel_socket_dgram_async(ZIOChannelSocket* ioc, const SocketAddress* local_addr,
                                    const SocketAddress& remote_addr, ZIOTaskFunc callback, gpointer opaque,
                                    GDestroyNotify destroy, GMainContext* context);

/// Connects as zio_channel_socket_connect_sync() does, with the connect in an "io-task-worker" thread while the
/// caller waits in a private loop; the wait gives up with an error once a termination signal has come, so that a
/// connect that hangs cannot keep the process from ending. Any thread, outside coroutines.
int zio_channel_socket_connect_wait(ZIOChannelSocket* ioc, const SocketAddress& addr, Error** errp);

std::optional<SocketAddress> zio_channel_socket_get_local_address(ZIOChannelSocket* ioc, Error** errp);
std::optional<SocketAddress> zio_channel_socket_get_remote_address(ZIOChannelSocket* ioc, Error** errp);

/// A new connected channel, or null.
ZIOChannelSocket* zio_channel_socket_accept(ZIOChannelSocket* ioc, Error** errp);

}  // namespace zova
