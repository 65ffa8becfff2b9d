// The WebSocket transport of VNC: a connection from the WebSocket listener first goes through an optional TLS
// handshake and the WebSocket opening handshake, both run by the channel layer, and then speaks RFB over the
// WebSocket channel.

#include "host/io/channel_tls.h"
#include "host/io/channel_websock.h"
#include "ui/vnc/server.h"

namespace zova {
namespace {

constexpr GIOCondition VNC_WATCH_IN = GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR);

void vnc_ws_handshake_done(ZIOTask* task, VncState* vs) {
    if (zio_task_propagate_error(task, nullptr)) {
        vnc_client_fail(vs);
        return;
    }
    vnc_client_start_handshake(vs);
    vnc_client_set_io_watch(vs, VNC_WATCH_IN);
}

void vnc_ws_tls_done(ZIOTask* task, VncState* vs) {
    if (zio_task_propagate_error(task, nullptr)) {
        vnc_client_fail(vs);
        return;
    }
    vnc_client_remove_watch(vs);
    vs->ioc_tag = zio_channel_add_watch(vs->ioc, VNC_WATCH_IN, hook<vnc_ws_start_handshake>, vs, nullptr);
}

}  // namespace

int vnc_ws_start_tls(ZIOChannel*, GIOCondition condition, VncState* vs) {
    vs->ioc_tag = 0;
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        vnc_client_fail(vs);
        return G_SOURCE_REMOVE;
    }
    ZIOChannelTLS* tls = zio_channel_tls_new_server(vs->ioc, vs->vd->tlscreds,
                                                    vs->vd->has_tlsauthz ? vs->vd->tlsauthz.c_str() : nullptr, nullptr);
    if (!tls) {
        vnc_client_fail(vs);
        return G_SOURCE_REMOVE;
    }
    zio_channel_set_name(tls, "vnc-ws-server-tls");
    object_unref(vs->ioc);
    vs->ioc = tls;
    trace_vnc_client_io_wrap(static_cast<void*>(vs), static_cast<void*>(vs->ioc), "tls");
    vs->tls = zio_channel_tls_get_session(tls);
    zio_channel_tls_handshake(tls, hook<vnc_ws_tls_done>, vs, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

int vnc_ws_start_handshake(ZIOChannel*, GIOCondition condition, VncState* vs) {
    vs->ioc_tag = 0;
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        vnc_client_fail(vs);
        return G_SOURCE_REMOVE;
    }
    ZIOChannelWebsock* wioc = zio_channel_websock_new_server(vs->ioc);
    zio_channel_set_name(wioc, "vnc-ws-server-websock");
    object_unref(vs->ioc);
    vs->ioc = wioc;
    trace_vnc_client_io_wrap(static_cast<void*>(vs), static_cast<void*>(vs->ioc), "websock");
    zio_channel_websock_handshake(wioc, hook<vnc_ws_handshake_done>, vs, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace zova
