// The datagram back end: each frame is one datagram over UDP, a Unix datagram socket, an IPv4
// multicast group or a descriptor passed in.

#include "host/net/dgram.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/main_loop.h"
#include "base/async/sockets.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "host/net/inet.h"
#include "host/net/net.h"
#include "schema/net.h"

namespace zova {

namespace {

struct NetDgramState : NetClientState {
    int fd = -1;
    std::unique_ptr<uint8_t[]> buf = std::make_unique<uint8_t[]>(NET_BUFSIZE);
    bool read_poll = false;
    bool write_poll = false;
    sockaddr_storage dest_addr{};
    socklen_t dest_len = 0;
    /// A unicast UDP pair takes datagrams from its remote end only.
    bool from_dest_only = false;
};

void net_dgram_update_fd_handler(NetDgramState* s);

void net_dgram_read_poll(NetDgramState* s, bool enable) {
    s->read_poll = enable;
    net_dgram_update_fd_handler(s);
}

void net_dgram_write_poll(NetDgramState* s, bool enable) {
    s->write_poll = enable;
    net_dgram_update_fd_handler(s);
}

void net_dgram_writable(NetDgramState* s) {
    net_dgram_write_poll(s, false);
    zova_flush_queued_packets(s);
}

void net_dgram_send_completed(NetClientState* nc, ssize_t) {
    net_dgram_read_poll(static_cast<NetDgramState*>(nc), true);
}

void net_dgram_send(NetDgramState* s) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t size = recvfrom(s->fd, s->buf.get(), NET_BUFSIZE, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    // An empty datagram carries no frame; anyone may send one, and it must not stop the back end. One longer
    // than the buffer would reach the guest cut short, a corrupt frame.
    if (size <= 0 || size > static_cast<ssize_t>(NET_BUFSIZE)) {
        return;
    }
    if (s->from_dest_only && !net_dgram_from_peer(from, from_len, s->dest_addr, true)) {
        return;
    }
    if (zova_send_packet_async(s, s->buf.get(), static_cast<size_t>(size), net_dgram_send_completed) == 0) {
        net_dgram_read_poll(s, false);
    }
}

void net_dgram_update_fd_handler(NetDgramState* s) {
    main_loop_set_fd_handler(s->fd, s->read_poll ? Callback<void()>(net_dgram_send, s) : nullptr,
                             s->write_poll ? Callback<void()>(net_dgram_writable, s) : nullptr);
}

ssize_t net_dgram_receive(NetDgramState* s, const uint8_t* data, size_t size) {
    ssize_t sent;
    do {
        if (s->dest_len) {
            sent = sendto(s->fd, data, size, 0, reinterpret_cast<const sockaddr*>(&s->dest_addr), s->dest_len);
        } else {
            sent = send(s->fd, data, size, 0);
        }
    } while (sent == -1 && errno == EINTR);
    if (sent == -1 && errno == EAGAIN) {
        net_dgram_write_poll(s, true);
        return 0;
    }
    return sent;
}

void net_dgram_cleanup(NetDgramState* s) {
    if (s->fd != -1) {
        s->read_poll = false;
        s->write_poll = false;
        net_dgram_update_fd_handler(s);
        close(s->fd);
        s->fd = -1;
    }
    s->dest_len = 0;
}

constexpr NetClientInfo net_dgram_info{
    .type = NET_CLIENT_DRIVER_DGRAM,
    .size = sizeof(NetDgramState),
    .receive = hook<net_dgram_receive>,
    .cleanup = hook<net_dgram_cleanup>,
};

NetDgramState* net_dgram_fd_init(NetClientState* peer, const char* name, int fd, const sockaddr* dest,
                                 socklen_t dest_len) {
    auto* s = zova_new_net_client<NetDgramState>(&net_dgram_info, peer, "dgram", name);
    s->fd = fd;
    if (dest) {
        memcpy(&s->dest_addr, dest, dest_len);
        s->dest_len = dest_len;
    }
    net_dgram_read_poll(s, true);
    return s;
}

int passed_fd(const std::string& text, Error** errp) {
    int fd = monitor_fd_param(monitor_cur(), text.c_str(), errp);
    if (fd < 0) {
        return -1;
    }
    if (zova_try_set_nonblock(fd) < 0) {
        error_set_errno_msg(errp, errno, "%s: Can't use file descriptor %d", text.c_str(), fd);
        return -1;
    }
    return fd;
}

}  // namespace

int net_dgram_mcast_create(const sockaddr_in* group, const in_addr* local, Error** errp) {
    return net_socket_mcast_create(group, local, errp);
}

namespace {

bool is_multicast(const sockaddr_in& address) { return IN_MULTICAST(ntohl(address.sin_addr.s_addr)); }

int net_dgram_mcast_init(NetClientState* peer, const char* name, const sockaddr_in& group, const SocketAddress* local,
                         Error** errp) {
    int fd;
    std::string info;
    char where[INET_ADDRSTRLEN + 16];
    snprintf(where, sizeof where, "%s:%d", inet_ntoa(group.sin_addr), ntohs(group.sin_port));
    if (!local) {
        fd = net_dgram_mcast_create(&group, nullptr, errp);
        info = std::string("mcast=") + where;
    } else if (const auto* inet = local->u.get_if<InetSocketAddress>()) {
        in_addr interface {};
        if (!inet_aton(inet->host.c_str(), &interface)) {
            error_set_msg(errp, "localaddr '%s' is not a valid IPv4 address", inet->host.c_str());
            return -1;
        }
        fd = net_dgram_mcast_create(&group, &interface, errp);
        info = std::string("mcast=") + where;
    } else if (const auto* passed = local->u.get_if<String>()) {
        int given = passed_fd(passed->str, errp);
        if (given < 0) {
            return -1;
        }
        fd = net_dgram_mcast_create(&group, nullptr, errp);
        if (fd < 0) {
            return -1;
        }
        // The socket takes the number that was passed in.
        if (dup2(fd, given) < 0) {
            error_set_errno_msg(errp, errno, "can't use file descriptor %d", given);
            close(fd);
            return -1;
        }
        close(fd);
        fd = given;
        info = "fd=" + std::to_string(fd) + " (cloned mcast=" + where + ")";
    } else {
        error_set_msg(errp, "only support inet or fd type for local");
        return -1;
    }
    if (fd < 0) {
        return -1;
    }
    NetDgramState* s = net_dgram_fd_init(peer, name, fd, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    zova_set_info_str(s, "%s", info.c_str());
    return 0;
}

bool unix_path_fits(const std::string& path, Error** errp) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error_set_msg(errp, "UNIX socket path '%s' is too long", path.c_str());
        error_append_hint(errp, "Path must be less than %zu bytes\n", sizeof(sockaddr_un::sun_path));
        return false;
    }
    return true;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace

int net_init_dgram(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* options = netdev->u.get_if<NetdevDgramOptions>();
    const SocketAddress* local = options->local ? &*options->local : nullptr;
    const SocketAddress* remote = options->remote ? &*options->remote : nullptr;

    if (remote && remote->type == SOCKET_ADDRESS_TYPE_INET) {
        const auto& inet = *remote->u.get_if<InetSocketAddress>();
        sockaddr_in group;
        if (convert_host_port(&group, inet.host.c_str(), inet.port.c_str(), errp) < 0) {
            return -1;
        }
        if (is_multicast(group)) {
            return net_dgram_mcast_init(peer, name, group, local, errp);
        }
    }
    if (!local) {
        error_set_msg(errp, "dgram requires local= parameter");
        return -1;
    }
    if (remote) {
        if (local->type == SOCKET_ADDRESS_TYPE_FD) {
            error_set_msg(errp, "don't set remote with local.fd");
            return -1;
        }
        if (remote->type != local->type) {
            error_set_msg(errp, "remote and local types must be the same");
            return -1;
        }
    } else if (local->type != SOCKET_ADDRESS_TYPE_FD) {
        error_set_msg(errp, "type=inet or type=unix requires remote parameter");
        return -1;
    }

    int fd = -1;
    sockaddr_storage dest{};
    socklen_t dest_len = 0;
    std::string info;
    bool from_dest_only = false;
    switch (local->type) {
    case SOCKET_ADDRESS_TYPE_INET: {
        const auto& from = *local->u.get_if<InetSocketAddress>();
        const auto& to = *remote->u.get_if<InetSocketAddress>();
        sockaddr_in local_address;
        sockaddr_in remote_address;
        if (convert_host_port(&local_address, from.host.c_str(), from.port.c_str(), errp) < 0 ||
            convert_host_port(&remote_address, to.host.c_str(), to.port.c_str(), errp) < 0) {
            return -1;
        }
        fd = net_socket_udp_bind(&local_address, errp);
        if (fd < 0) {
            return -1;
        }
        memcpy(&dest, &remote_address, sizeof remote_address);
        dest_len = sizeof remote_address;
        from_dest_only = true;
        char local_text[INET_ADDRSTRLEN];
        char remote_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &local_address.sin_addr, local_text, sizeof local_text);
        inet_ntop(AF_INET, &remote_address.sin_addr, remote_text, sizeof remote_text);
        info = std::string("udp=") + local_text + ":" + std::to_string(ntohs(local_address.sin_port)) + "/" +
               remote_text + ":" + std::to_string(ntohs(remote_address.sin_port));
        break;
    }
    case SOCKET_ADDRESS_TYPE_UNIX: {
        const std::string& from = local->u.get_if<UnixSocketAddress>()->path;
        const std::string& to = remote->u.get_if<UnixSocketAddress>()->path;
        if (!unix_path_fits(from, errp) || !unix_path_fits(to, errp)) {
            return -1;
        }
        if (unlink(from.c_str()) < 0 && errno != ENOENT) {
            error_set_errno_msg(errp, errno, "failed to unlink socket %s", from.c_str());
            return -1;
        }
        fd = socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_set_errno_msg(errp, errno, "can't create datagram socket");
            return -1;
        }
        const sockaddr_un local_address = unix_address(from);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local_address), sizeof local_address) < 0) {
            error_set_errno_msg(errp, errno, "can't bind unix=%s to socket", from.c_str());
            close(fd);
            return -1;
        }
        zova_socket_set_nonblock(fd);
        const sockaddr_un remote_address = unix_address(to);
        memcpy(&dest, &remote_address, sizeof remote_address);
        dest_len = sizeof remote_address;
        info = "udp=" + from + ":" + to;
        break;
    }
    case SOCKET_ADDRESS_TYPE_FD: {
        fd = passed_fd(local->u.get_if<String>()->str, errp);
        if (fd < 0) {
            return -1;
        }
        info = "fd=" + std::to_string(fd);
        if (std::optional<SocketAddress> bound = socket_local_address(fd, nullptr)) {
            info += " ";
            info += zapi_enum_lookup(zapi_enum_table(bound->type), static_cast<int>(bound->type));
        }
        break;
    }
    default: error_set_msg(errp, "only support inet or fd type for local"); return -1;
    }

    NetDgramState* s =
        net_dgram_fd_init(peer, name, fd, dest_len ? reinterpret_cast<const sockaddr*>(&dest) : nullptr, dest_len);
    s->from_dest_only = from_dest_only;
    zova_set_info_str(s, "%s", info.c_str());
    return 0;
}

}  // namespace zova
