// The server around a vhost-user back-end device: it listens on a socket, serves one front end at a time in a
// coroutine of its event-loop context, and keeps the front end's memory while requests are in flight.
//
// Start and stop run in the main thread; the client, its watches and its requests run in the server's context.

#pragma once

#include <cstdint>
#include <vector>

#include "base/async/bottom_half.h"
#include "host/vhost/libvhost_user.h"

namespace zova {

struct AioContext;
struct Error;
struct SocketAddress;
struct ZIOChannel;
struct ZIOChannelSocket;
struct ZIONetListener;
struct ZovaCoroutine;

struct VhostUserWatch {
    int fd = -1;
    VuWatchCb cb = nullptr;
    void* pvt = nullptr;
    VuDev* vu_dev = nullptr;
};

struct VhostUserServer {
    ZIONetListener* listener = nullptr;
    BottomHalfPtr restart_listener_bh;
    AioContext* ctx = nullptr;
    uint16_t max_queues = 0;
    const VuDevIface* vu_iface = nullptr;
    /// Requests in flight, and whether the client loop waits for them.
    unsigned refcount = 0;
    bool wait_idle = false;
    VuDev vu_dev;
    ZIOChannel* ioc = nullptr;
    ZIOChannelSocket* sioc = nullptr;
    std::vector<VhostUserWatch> vu_fd_watches;
    ZovaCoroutine* co_trip = nullptr;
};

/// The record is reset and filled. Only unix and fd addresses are accepted.
bool vhost_user_server_start(VhostUserServer* server, const SocketAddress& addr, AioContext* ctx, uint16_t max_queues,
                             const VuDevIface* vu_iface, Error** errp);
void vhost_user_server_stop(VhostUserServer* server);
void vhost_user_server_ref(VhostUserServer* server);
void vhost_user_server_unref(VhostUserServer* server);
void vhost_user_server_attach_context(VhostUserServer* server, AioContext* ctx);
void vhost_user_server_detach_context(VhostUserServer* server);

}  // namespace zova
