// The UDP back end: each write is one datagram to the remote end, and each datagram received is input.

#include "base/async/sockets.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "host/chardev/char_io.h"
#include "host/io/channel_socket.h"

namespace zova {
namespace {

struct UdpChardev : Chardev {
    ZIOChannel* ioc = nullptr;
    uint8_t buf[CHR_READ_BUF_LEN] = {};
    int bufcnt = 0;
    int bufptr = 0;
    int max_size = 0;
};

inline constexpr ObjectCast<UdpChardev> UDP_CHARDEV{TYPE_CHARDEV_UDP};

int udp_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    UdpChardev* s = UDP_CHARDEV(chr);
    return int(zio_channel_write(s->ioc, buf, size_t(len), nullptr));
}

void udp_chr_flush_buffer(UdpChardev* s) {
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        const int n = std::min(s->max_size, s->bufcnt - s->bufptr);
        zova_chr_be_write(s, &s->buf[s->bufptr], n);
        s->bufptr += n;
        s->max_size = zova_chr_be_can_write(s);
    }
}

int udp_chr_read_poll(UdpChardev* s) {
    s->max_size = zova_chr_be_can_write(s);
    udp_chr_flush_buffer(s);
    return s->max_size;
}

gboolean udp_chr_read(ZIOChannel* chan, GIOCondition, UdpChardev* s) {
    if (s->max_size == 0) {
        return TRUE;
    }
    const ssize_t ret = zio_channel_read(chan, s->buf, sizeof(s->buf), nullptr);
    if (ret <= 0) {
        // An empty datagram, or the error that a datagram sent before the peer was up brings back: skip it
        // and go on listening.
        return TRUE;
    }
    s->bufcnt = int(ret);
    s->bufptr = 0;
    udp_chr_flush_buffer(s);
    return TRUE;
}

void udp_chr_update_read_handler(Chardev* chr) {
    UdpChardev* s = UDP_CHARDEV(chr);
    zova_chr_remove_fd_watch(chr);
    if (s->ioc) {
        chr->gsource = io_add_watch_poll(chr, s->ioc, hook<udp_chr_read_poll>, hook<udp_chr_read>, s, chr->gcontext);
    }
}

void zova_chr_parse_udp(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* host = zova_opt_value(opts, "host");
    const char* port = zova_opt_value(opts, "port");
    const char* localaddr = zova_opt_value(opts, "localaddr");
    const char* localport = zova_opt_value(opts, "localport");
    bool has_local = false;
    if (!host || !*host) {
        host = "localhost";
    }
    if (!port || !*port) {
        error_set_msg(errp, "chardev: udp: remote port not specified");
        return;
    }
    if (!localport || !*localport) {
        localport = "0";
    } else {
        has_local = true;
    }
    if (!localaddr || !*localaddr) {
        localaddr = "";
    } else {
        has_local = true;
    }
    ChardevUdp udp;
    zova_chr_parse_common(opts, &udp);
    InetSocketAddress remote;
    remote.host = host;
    remote.port = port;
    if (zova_opt_find(opts, "ipv4")) {
        remote.ipv4 = zova_opt_bool_value(opts, "ipv4", false);
    }
    if (zova_opt_find(opts, "ipv6")) {
        remote.ipv6 = zova_opt_bool_value(opts, "ipv6", false);
    }
    udp.remote = {.type = SOCKET_ADDRESS_TYPE_INET, .u = std::move(remote)};
    if (has_local) {
        InetSocketAddress local;
        local.host = localaddr;
        local.port = localport;
        udp.local = SocketAddressLegacy{.type = SOCKET_ADDRESS_TYPE_INET, .u = std::move(local)};
    }
    backend->type = CHARDEV_BACKEND_KIND_UDP;
    backend->u = std::move(udp);
}

void zmp_chardev_open_udp(Chardev* chr, ChardevBackend* backend, bool* be_opened, Error** errp) {
    const ChardevUdp& udp = backend->u.get<ChardevUdp>();
    const SocketAddress remote = *socket_address_from_legacy(&udp.remote);
    const std::optional<SocketAddress> local = udp.local ? socket_address_from_legacy(&*udp.local) : std::nullopt;
    ZIOChannelSocket* sioc = zio_channel_socket_new();
    if (zio_channel_socket_dgram_sync(sioc, local ? &*local : nullptr, remote, errp) < 0) {
        object_unref(sioc);
        return;
    }
    zio_channel_set_name(sioc, "chardev-udp-" + chr->label);
    UDP_CHARDEV(chr)->ioc = sioc;
    *be_opened = false;
}

void char_udp_finalize(UdpChardev* s) {
    zova_chr_remove_fd_watch(s);
    object_unref(s->ioc);
    zova_chr_be_event(s, CHAR_EVENT_CLOSED);
}

void char_udp_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_udp;
    cc->open = zmp_chardev_open_udp;
    cc->chr_write = udp_chr_write;
    cc->chr_update_read_handler = udp_chr_update_read_handler;
}

const TypeRegistration<UdpChardev> char_udp_type{{
    .name = TYPE_CHARDEV_UDP,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_udp_finalize>,
    .class_init = hook<char_udp_class_init>,
}};

}  // namespace
}  // namespace zova
