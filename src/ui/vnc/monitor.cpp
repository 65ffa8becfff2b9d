// The monitor's view of the VNC server: query-vnc, query-vnc-servers, passwords and their expiry, new listening
// addresses, reloaded TLS credentials, clients handed over as sockets, and the connection events.

#include <unistd.h>

#include <cerrno>

#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "machine/device/device.h"
#include "schema/display.h"
#include "ui/vnc.h"
#include "ui/vnc/server.h"

namespace zova {

int vnc_display_start_listeners(VncDisplay* vd, const std::vector<SocketAddress>& saddr,
                                const std::vector<SocketAddress>& wsaddr, Error** errp);

namespace {

bool vnc_init_basic_info(const SocketAddress& addr, VncBasicInfo* info, Error** errp) {
    if (const auto* inet = addr.u.get_if<InetSocketAddress>()) {
        info->host = inet->host;
        info->service = inet->port;
        info->family = inet->ipv6.value_or(false) ? NETWORK_ADDRESS_FAMILY_IPV6 : NETWORK_ADDRESS_FAMILY_IPV4;
        return true;
    }
    if (const auto* unix_addr = addr.u.get_if<UnixSocketAddress>()) {
        info->host.clear();
        info->service = unix_addr->path;
        info->family = NETWORK_ADDRESS_FAMILY_UNIX;
        return true;
    }
    error_set_msg(errp, "Unsupported socket address type %s", zapi_enum_name(addr.type));
    return false;
}

bool vnc_init_basic_info_from_server_addr(ZIOChannelSocket* sioc, VncBasicInfo* info, Error** errp) {
    std::optional<SocketAddress> addr = zio_channel_socket_get_local_address(sioc, errp);
    return addr && vnc_init_basic_info(*addr, info, errp);
}

bool vnc_init_basic_info_from_peer(ZIOChannelSocket* sioc, VncBasicInfo* info, Error** errp) {
    std::optional<SocketAddress> addr = zio_channel_socket_get_remote_address(sioc, errp);
    return addr && vnc_init_basic_info(*addr, info, errp);
}

std::optional<VncServerInfo> vnc_server_info_build(VncDisplay* vd, Error** errp) {
    if (!vd->listener || vd->listener->sioc.empty()) {
        error_set_msg(errp, "No listener socket available");
        return std::nullopt;
    }
    VncServerInfo info;
    if (!vnc_init_basic_info_from_server_addr(vd->listener->sioc[0], &info, errp)) {
        return std::nullopt;
    }
    info.auth = vnc_auth_label(vd->auth, vd->subauth);
    return info;
}

std::vector<VncClientInfo> vnc_client_info_list(VncDisplay* vd) {
    std::vector<VncClientInfo> list;
    for (VncState* client : vd->clients) {
        if (client->info) {
            list.insert(list.begin(), *client->info);
        }
    }
    return list;
}

void vnc_auth_to_zapi(int auth, int subauth, VncPrimaryAuth* primary, std::optional<VncVencryptSubAuth>* vencrypt) {
    switch (auth) {
    case VNC_AUTH_VNC: *primary = VNC_PRIMARY_AUTH_VNC; break;
    case VNC_AUTH_RA2: *primary = VNC_PRIMARY_AUTH_RA2; break;
    case VNC_AUTH_RA2NE: *primary = VNC_PRIMARY_AUTH_RA2NE; break;
    case VNC_AUTH_TIGHT: *primary = VNC_PRIMARY_AUTH_TIGHT; break;
    case VNC_AUTH_ULTRA: *primary = VNC_PRIMARY_AUTH_ULTRA; break;
    case VNC_AUTH_TLS: *primary = VNC_PRIMARY_AUTH_TLS; break;
    case VNC_AUTH_VENCRYPT:
        *primary = VNC_PRIMARY_AUTH_VENCRYPT;
        switch (subauth) {
        case VNC_AUTH_VENCRYPT_PLAIN: *vencrypt = VNC_VENCRYPT_SUB_AUTH_PLAIN; break;
        case VNC_AUTH_VENCRYPT_TLSNONE: *vencrypt = VNC_VENCRYPT_SUB_AUTH_TLS_NONE; break;
        case VNC_AUTH_VENCRYPT_TLSVNC: *vencrypt = VNC_VENCRYPT_SUB_AUTH_TLS_VNC; break;
        case VNC_AUTH_VENCRYPT_TLSPLAIN: *vencrypt = VNC_VENCRYPT_SUB_AUTH_TLS_PLAIN; break;
        case VNC_AUTH_VENCRYPT_X509NONE: *vencrypt = VNC_VENCRYPT_SUB_AUTH_X509_NONE; break;
        case VNC_AUTH_VENCRYPT_X509VNC: *vencrypt = VNC_VENCRYPT_SUB_AUTH_X509_VNC; break;
        case VNC_AUTH_VENCRYPT_X509PLAIN: *vencrypt = VNC_VENCRYPT_SUB_AUTH_X509_PLAIN; break;
        case VNC_AUTH_VENCRYPT_X509SASL: *vencrypt = VNC_VENCRYPT_SUB_AUTH_X509_SASL; break;
        case VNC_AUTH_VENCRYPT_TLSSASL: *vencrypt = VNC_VENCRYPT_SUB_AUTH_TLS_SASL; break;
        default: break;
        }
        break;
    case VNC_AUTH_SASL: *primary = VNC_PRIMARY_AUTH_SASL; break;
    default: *primary = VNC_PRIMARY_AUTH_NONE; break;
    }
}

void vnc_server_entry_prepend(ZIONetListener* listener, bool websocket, int auth, int subauth,
                              std::vector<VncServerInfo2>* list) {
    if (!listener) {
        return;
    }
    for (ZIOChannelSocket* sioc : listener->sioc) {
        VncServerInfo2 info;
        if (!vnc_init_basic_info_from_server_addr(sioc, &info, nullptr)) {
            continue;
        }
        info.websocket = websocket;
        vnc_auth_to_zapi(auth, subauth, &info.auth, &info.vencrypt);
        list->insert(list->begin(), std::move(info));
    }
}

}  // namespace

VncClientInfo* vnc_client_info_new(VncState* vs) {
    auto* info = new VncClientInfo;
    if (!vnc_init_basic_info_from_peer(vs->sioc, info, nullptr)) {
        delete info;
        return nullptr;
    }
    info->websocket = vs->websocket;
    return info;
}

void vnc_client_emit_event(VncState* vs, int kind) {
    if (!vs->info) {
        return;
    }
    std::optional<VncServerInfo> server = vnc_server_info_build(vs->vd, nullptr);
    if (!server) {
        return;
    }
    switch (kind) {
    case VNC_EVENT_CONNECTED: zapi_event_emit_vnc_connected(*server, *vs->info); break;
    case VNC_EVENT_INITIALIZED: zapi_event_emit_vnc_initialized(*server, *vs->info); break;
    case VNC_EVENT_DISCONNECTED: zapi_event_emit_vnc_disconnected(*server, *vs->info); break;
    default: break;
    }
}

VncInfo zmp_query_vnc(Error** errp) {
    VncInfo info;
    VncDisplay* vd = vnc_display_find(nullptr);
    if (!vd || !vd->listener || vd->listener->sioc.empty()) {
        info.enabled = false;
        return info;
    }
    info.enabled = true;
    info.clients = vnc_client_info_list(vd);
    std::optional<SocketAddress> addr = zio_channel_socket_get_local_address(vd->listener->sioc[0], errp);
    if (!addr) {
        return {};
    }
    VncBasicInfo basic;
    if (!vnc_init_basic_info(*addr, &basic, errp)) {
        return {};
    }
    info.host = basic.host;
    info.service = basic.service;
    info.family = basic.family;
    info.auth = vnc_auth_label(vd->auth, vd->subauth);
    return info;
}

std::vector<VncInfo2> zmp_query_vnc_servers(Error**) {
    std::vector<VncInfo2> list;
    for (VncDisplay* vd : vnc_display_list()) {
        VncInfo2 info;
        info.id = vd->id;
        info.clients = vnc_client_info_list(vd);
        vnc_auth_to_zapi(vd->auth, vd->subauth, &info.auth, &info.vencrypt);
        if (vd->dcl.con && vd->dcl.con->device) {
            info.display = object_get_canonical_path_component(vd->dcl.con->device);
        }
        vnc_server_entry_prepend(vd->listener, false, vd->auth, vd->subauth, &info.server);
        vnc_server_entry_prepend(vd->wslistener, true, vd->ws_auth, vd->ws_subauth, &info.server);
        list.insert(list.begin(), std::move(info));
    }
    return list;
}

int vnc_display_set_password(const char* id, const char* password) {
    VncDisplay* vd = vnc_display_find(id);
    if (!vd) {
        return -EINVAL;
    }
    if (vd->auth == VNC_AUTH_NONE) {
        error_print_fmt("If you want use passwords please enable password auth using '-vnc ${dpy},password'.\n");
        return -EINVAL;
    }
    vnc_display_replace_password(vd, password);
    return 0;
}

int vnc_display_expire_password(const char* id, time_t expires) {
    VncDisplay* vd = vnc_display_find(id);
    if (!vd) {
        return -EINVAL;
    }
    vd->expires = expires;
    return 0;
}

bool vnc_display_update(const DisplayUpdateOptionsVNC& arg, Error** errp) {
    VncDisplay* vd = vnc_display_find(nullptr);
    if (!vd) {
        error_set_msg(errp, "Can not find vnc display");
        return false;
    }
    if (!arg.addresses) {
        return true;
    }
    if (vd->listener) {
        zio_net_listener_disconnect(vd->listener);
        object_unref(vd->listener);
        vd->listener = nullptr;
    }
    return vnc_display_start_listeners(vd, *arg.addresses, {}, errp) == 0;
}

bool vnc_display_reload_certs(const char* id, Error** errp) {
    VncDisplay* vd = vnc_display_find(id);
    if (!vd) {
        error_set_msg(errp, "Can not find vnc display");
        return false;
    }
    if (!vd->tlscreds) {
        error_set_msg(errp, "vnc tls is not enabled");
        return false;
    }
    auto* klass = static_cast<ZCryptoTLSCredsClass*>(object_get_class(vd->tlscreds));
    if (!klass->reload) {
        error_set_msg(errp, "%s doesn't support to reload TLS credential", object_get_typename(vd->tlscreds));
        return false;
    }
    return klass->reload(vd->tlscreds, errp);
}

bool vnc_display_accept_fd(const char* id, int fd, bool skipauth, Error** errp) {
    // The descriptor is the display's from here: one it does not take would never be closed.
    VncDisplay* vd = vnc_display_find(id);
    if (!vd) {
        close(fd);
        error_set_msg(errp, "Can not find vnc display");
        return false;
    }
    ZIOChannelSocket* sioc = zio_channel_socket_new_fd(fd, errp);
    if (!sioc) {
        close(fd);
        return false;
    }
    zio_channel_set_name(sioc, "vnc-server");
    vnc_client_new(vd, sioc, skipauth, false);
    object_unref(sioc);
    return true;
}

}  // namespace zova
