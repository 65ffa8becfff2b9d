// The socket back end: a TCP connection carrying length-prefixed frames (one connection at a time when
// listening), an IPv4 multicast group, a unicast UDP pair, or a socket passed in.

#include "host/net/socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/main_loop.h"
#include "base/async/sockets.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "base/zapi/enum.h"
#include "host/net/framing.h"
#include "host/net/inet.h"
#include "host/net/net.h"
#include "schema/net.h"

namespace zova {

namespace {

// Moves frames between a host socket and the client's peer. Frames from the peer come in through
// one of two receive hooks, which write them to the socket and turn write polling on when it takes
// no more; net_socket_writable then finishes the remainder and flushes the client's queue. Data
// from the socket comes in through `send_fn`, is cut into frames if it is a stream, and goes to
// the peer, with reading off while frames wait there. The init functions open or adopt a socket,
// build one state object around it and register its handlers; net_init_socket chooses among them
// by option.
struct NetSocketState : NetClientState {
    // -1 unless the client listens. It stays open from one connection to the next, while `fd`
    // comes and goes with each of them.
    int listen_fd = -1;
    int fd = -1;
    // Gathers frames from a stream. A datagram socket uses only its buffer, as the place to
    // receive into.
    SocketReadState rs;
    // The rest of a frame that the socket took only in part, finished before any other frame.
    std::vector<uint8_t> unsent;
    // How much of `unsent` has gone out. The two are reset together, and an empty `unsent` means
    // that no frame is half written.
    size_t send_index = 0;
    // Family AF_UNSPEC, the zero value, means no destination was given: the socket passed in must
    // then be connected already.
    sockaddr_in dgram_dst{};
    /// A UDP pair takes datagrams from its remote end only.
    bool from_dgram_dst_only = false;
    // The read handler: net_socket_send for streams, net_socket_send_dgram for datagrams. It must
    // be set before read polling is turned on.
    void (*send_fn)(NetSocketState* s) = nullptr;
    bool read_poll = false;
    bool write_poll = false;
    /// Frames that wait in the peer's queue. One read may hold many frames, so reading resumes only once all of
    /// them have gone: resuming at the first would let a peer that sends faster than the guest takes grow the
    /// queue without end.
    uint32_t frames_waiting = 0;
};

void net_socket_accept(NetSocketState* s);

void net_socket_writable(NetSocketState* s);

// Registers both directions in one call, from the two flags. Change a flag and call this, rather
// than setting a handler for one direction directly, or the next update will overwrite it.
void net_socket_update_fd_handler(NetSocketState* s) {
    main_loop_set_fd_handler(s->fd, s->read_poll ? Callback<void()>(s->send_fn, s) : nullptr,
                             s->write_poll ? Callback<void()>(net_socket_writable, s) : nullptr);
}

void net_socket_read_poll(NetSocketState* s, bool enable) {
    s->read_poll = enable;
    net_socket_update_fd_handler(s);
}

void net_socket_write_poll(NetSocketState* s, bool enable) {
    s->write_poll = enable;
    net_socket_update_fd_handler(s);
}

// Writes from `unsent`; false while the socket takes no more. An error drops the rest.
bool net_socket_write_unsent(NetSocketState* s) {
    // For a 100-byte frame `unsent` holds 104 bytes with its header; if 60 have gone, this offers
    // the other 44, and repeats until all are out or the socket is full.
    while (s->send_index < s->unsent.size()) {
        ssize_t sent = send(s->fd, s->unsent.data() + s->send_index, s->unsent.size() - s->send_index, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            return false;
        }
        if (sent < 0) {
            // Leaves by the same path as success, so that write polling stops and the client's
            // queue moves on instead of waiting for a remainder that cannot be sent.
            break;
        }
        s->send_index += static_cast<size_t>(sent);
    }
    s->unsent.clear();
    s->send_index = 0;
    return true;
}

void net_socket_writable(NetSocketState* s) {
    if (!s->unsent.empty() && !net_socket_write_unsent(s)) {
        return;
    }
    // Polling goes off before the flush, because the flush may hand over a frame that again fits
    // only in part and turns polling back on. The other way round, that request would be lost and
    // the remainder would stay.
    net_socket_write_poll(s, false);
    zova_flush_queued_packets(s);
}

ssize_t net_socket_receive(NetSocketState* s, const uint8_t* data, size_t size) {
    if (s->fd < 0) {
        // Claiming the full size makes the queue drop the frame; 0 would pile frames up while
        // nobody is connected.
        return static_cast<ssize_t>(size);
    }
    // Another frame written now would land in the middle of the unfinished one and break the
    // framing for good. Returning 0 keeps it in the queue until net_socket_writable flushes.
    if (!s->unsent.empty()) {
        return 0;
    }
    uint8_t header[4];
    // The length goes first in network byte order and does not count itself: a 60-byte frame is
    // preceded by 00 00 00 3c.
    store_be<uint32_t>(header, static_cast<uint32_t>(size));
    iovec iov[] = {{header, sizeof header}, {const_cast<uint8_t*>(data), size}};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
        // Header and data go in one call, so they need no joining copy when the socket takes
        // everything. MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a
        // signal that would end the process.
        sent = sendmsg(s->fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN) {
        // A negative result counts as taken, so the queue does not offer this frame again.
        return -errno;
    }
    const size_t total = sizeof header + size;
    // A full socket counts as zero bytes written. With a 60-byte frame `total` is 64; if 10 bytes
    // went out, those are the header and 6 bytes of data, and sending resumes at index 10.
    const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (done < total) {
        // The frame is taken: its rest goes from a copy of our own, before anything else.
        s->unsent.resize(total);
        memcpy(s->unsent.data(), header, sizeof header);
        memcpy(s->unsent.data() + sizeof header, data, size);
        s->send_index = done;
        net_socket_write_poll(s, true);
    }
    return static_cast<ssize_t>(size);
}

// A datagram is sent whole or not at all, so there is no remainder to keep. When the socket is
// full, 0 leaves the frame in the client's queue, and net_socket_writable offers it again.
ssize_t net_socket_receive_dgram(NetSocketState* s, const uint8_t* data, size_t size) {
    ssize_t sent;
    do {
        if (s->dgram_dst.sin_family != AF_UNSPEC) {
            sent = sendto(s->fd, data, size, 0, reinterpret_cast<const sockaddr*>(&s->dgram_dst), sizeof s->dgram_dst);
        } else {
            sent = send(s->fd, data, size, 0);
        }
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == EAGAIN) {
        net_socket_write_poll(s, true);
        return 0;
    }
    return sent;
}

// Runs once for each frame that had to queue at the peer, whether it was delivered or purged. If
// one read left 3 frames waiting, the first two calls only count down to 1 and the third resumes
// reading.
void net_socket_send_completed(NetClientState* nc, ssize_t) {
    auto* s = static_cast<NetSocketState*>(nc);
    if (s->frames_waiting > 0) {
        s->frames_waiting--;
    }
    // The connection may have ended while its frames were still waiting; there is then no socket
    // to poll.
    if (s->frames_waiting == 0 && !s->read_poll && s->fd >= 0) {
        net_socket_read_poll(s, true);
    }
}

/// Sends a frame read from the socket; reading stops while it waits at the peer.
void net_socket_send_frame(NetSocketState* s, const uint8_t* data, size_t size) {
    // With a callback given, 0 can only mean queued, and the callback will come later. Any other
    // result means the frame is done and no callback follows, so it must not be counted.
    if (zova_send_packet_async(s, data, size, net_socket_send_completed) == 0) {
        s->frames_waiting++;
        // This stops further reads only. Frames already in the buffer of the current read still
        // come through here, each adding to the count if it queues.
        net_socket_read_poll(s, false);
    }
}

// Called for each complete frame that net_fill_rstate puts together from the stream.
void net_socket_rs_finalize(NetSocketState* s, SocketReadState* rs) {
    net_socket_send_frame(s, rs->buf.get(), rs->packet_len);
}

void net_socket_end_connection(NetSocketState* s) {
    s->read_poll = false;
    s->write_poll = false;
    // The handlers must go while `fd` is still valid: once closed, its number may be given to an
    // unrelated file.
    net_socket_update_fd_handler(s);
    if (s->listen_fd != -1) {
        // A listening client accepts again from here on. One that connected, or was given its
        // socket, has no way back and stays without a connection.
        main_loop_set_fd_handler(s->listen_fd, {net_socket_accept, s}, nullptr);
    }
    close(s->fd);
    s->fd = -1;
    // Bytes of a half-received frame must not be joined to the start of the next connection's
    // stream.
    net_socket_rs_init(&s->rs, {net_socket_rs_finalize, s}, false);
    s->unsent.clear();
    s->send_index = 0;
    s->link_down = 1;
    zova_set_info_str(s, "%s", "");
    // What waited for the connection goes now, counted as sent.
    zova_flush_queued_packets(s);
}

void net_socket_send(NetSocketState* s) {
    std::vector<uint8_t> buf(NET_BUFSIZE);
    ssize_t size = recv(s->fd, buf.data(), buf.size(), 0);
    // Nothing to read yet, or an interrupted call; the handler stays in place and runs again when
    // there is data.
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // A size of 0 is the other end closing the connection. A stream that cannot be parsed ends it
    // as well, since the next frame boundary can no longer be found.
    if (size <= 0 || net_fill_rstate(&s->rs, buf.data(), static_cast<size_t>(size)) == -1) {
        net_socket_end_connection(s);
    }
}

void net_socket_send_dgram(NetSocketState* s) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC the call returns the datagram's real length even when the buffer holds less,
    // which is how the check below can tell that one was cut.
    ssize_t size =
        recvfrom(s->fd, s->rs.buf.get(), NET_BUFSIZE, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    // An empty datagram carries no frame; anyone may send one, and it must not stop the back end. One longer
    // than the buffer would reach the guest cut short, a corrupt frame.
    if (size <= 0 || size > static_cast<ssize_t>(NET_BUFSIZE)) {
        return;
    }
    if (s->from_dgram_dst_only) {
        // Widened to the general address type, so that both sides of the comparison have the same
        // form.
        sockaddr_storage expected{};
        memcpy(&expected, &s->dgram_dst, sizeof s->dgram_dst);
        if (!net_dgram_from_peer(from, from_len, expected, true)) {
            return;
        }
    }
    net_socket_send_frame(s, s->rs.buf.get(), static_cast<size_t>(size));
}

void net_socket_connect(NetSocketState* s) {
    s->send_fn = net_socket_send;
    net_socket_read_poll(s, true);
}

// With both descriptors at -1, a completion that comes in afterwards finds no socket and leaves
// polling off.
void net_socket_cleanup(NetSocketState* s) {
    if (s->fd != -1) {
        s->read_poll = false;
        s->write_poll = false;
        net_socket_update_fd_handler(s);
        close(s->fd);
        s->fd = -1;
    }
    if (s->listen_fd != -1) {
        main_loop_set_fd_handler(s->listen_fd, nullptr, nullptr);
        close(s->listen_fd);
        s->listen_fd = -1;
    }
}

constexpr NetClientInfo net_socket_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetSocketState),
    .receive = hook<net_socket_receive>,
    .cleanup = hook<net_socket_cleanup>,
};

// Differs from the stream's table in the receive hook alone: datagrams carry no length header,
// since each one is a frame.
constexpr NetClientInfo net_dgram_socket_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetSocketState),
    .receive = hook<net_socket_receive_dgram>,
    .cleanup = hook<net_socket_cleanup>,
};

// The client takes over `fd`, which net_socket_cleanup closes. A listener passes -1, as it has no
// connection yet.
NetSocketState* net_socket_new(const NetClientInfo* info, NetClientState* peer, const char* name, int fd) {
    auto* s = zova_new_net_client<NetSocketState>(info, peer, "socket", name);
    s->fd = fd;
    net_socket_rs_init(&s->rs, {net_socket_rs_finalize, s}, false);
    return s;
}

NetSocketState* net_socket_fd_init_dgram(NetClientState* peer, const char* name, int fd, const char* kind) {
    NetSocketState* s = net_socket_new(&net_dgram_socket_info, peer, name, fd);
    zova_set_info_str(s, "socket: fd=%d %s", fd, kind);
    s->send_fn = net_socket_send_dgram;
    net_socket_read_poll(s, true);
    return s;
}

// The connect has completed: the socket became writable.
void net_socket_connected(NetSocketState* s) {
    main_loop_set_fd_handler(s->fd, nullptr, nullptr);
    net_socket_connect(s);
}

NetSocketState* net_socket_fd_init_stream(NetClientState* peer, const char* name, int fd, bool connected) {
    NetSocketState* s = net_socket_new(&net_socket_info, peer, name, fd);
    zova_set_info_str(s, "socket: fd=%d", fd);
    const int on = 1;
    // Sends small frames at once instead of holding them back to be merged. The result is ignored
    // on purpose: a stream socket passed in need not be TCP, and then the option simply fails.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connected) {
        net_socket_connect(s);
    } else {
        // Reading starts once the connect has completed and the socket is writable.
        s->send_fn = net_socket_send;
        main_loop_set_fd_handler(fd, nullptr, {net_socket_connected, s});
    }
    return s;
}

// Takes over `fd` in every case: on failure it is closed here, so callers must not close it again.
NetSocketState* net_socket_fd_init(NetClientState* peer, const char* name, int fd, bool connected, Error** errp) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) < 0) {
        error_set_errno_msg(errp, errno, "can't get socket option SO_TYPE");
        close(fd);
        return nullptr;
    }
    switch (type) {
    case SOCK_DGRAM: {
        std::string kind;
        // Only a label for the info string; it stays empty when the local address cannot be found.
        if (std::optional<SocketAddress> bound = socket_local_address(fd, nullptr)) {
            kind = zapi_enum_lookup(zapi_enum_table(bound->type), static_cast<int>(bound->type));
        }
        return net_socket_fd_init_dgram(peer, name, fd, kind.c_str());
    }
    case SOCK_STREAM: return net_socket_fd_init_stream(peer, name, fd, connected);
    default:
        error_set_msg(errp, "socket type=%d for fd=%d must be either SOCK_DGRAM or SOCK_STREAM", type, fd);
        close(fd);
        return nullptr;
    }
}

void net_socket_accept(NetSocketState* s) {
    int fd;
    do {
        fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // The listening handler is still set, so the next connection attempt comes here again.
        return;
    }
    zova_socket_set_nonblock(fd);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length);
    // One connection at a time: without this, a second client would replace `fd` while the first
    // is in use. net_socket_end_connection puts the handler back.
    main_loop_set_fd_handler(s->listen_fd, nullptr, nullptr);
    s->fd = fd;
    s->link_down = 0;
    net_socket_rs_init(&s->rs, {net_socket_rs_finalize, s}, false);
    net_socket_connect(s);
    zova_set_info_str(s, "socket: connection from %s:%d", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
}

int net_socket_listen_init(NetClientState* peer, const char* name, const char* text, Error** errp) {
    sockaddr_in address;
    if (parse_host_port(&address, text, errp) < 0) {
        return -1;
    }
    int fd = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "can't create stream socket");
        return -1;
    }
    zova_socket_set_nonblock(fd);
    const int on = 1;
    // Lets the port be bound again soon after an earlier run, while old connections on it are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        error_set_errno_msg(errp, errno, "can't bind ip=%s to socket", inet_ntoa(address.sin_addr));
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        error_set_errno_msg(errp, errno, "can't listen on socket");
        close(fd);
        return -1;
    }
    // The client exists from now on, but without a connection: `fd` is -1 and the link stays down
    // until net_socket_accept.
    NetSocketState* s = net_socket_new(&net_socket_info, peer, name, -1);
    s->listen_fd = fd;
    s->link_down = 1;
    main_loop_set_fd_handler(fd, {net_socket_accept, s}, nullptr);
    return 0;
}

int net_socket_connect_init(NetClientState* peer, const char* name, const char* text, Error** errp) {
    sockaddr_in address;
    if (parse_host_port(&address, text, errp) < 0) {
        return -1;
    }
    int fd = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "can't create stream socket");
        return -1;
    }
    zova_socket_set_nonblock(fd);
    bool connected = false;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        // The socket does not block, so the attempt usually goes on in the background; EALREADY is
        // the same state, met when the call is repeated after an interruption. `connected` stays
        // false, and the rest waits for the socket to become writable.
        if (errno == EINPROGRESS || errno == EALREADY) {
            break;
        }
        error_set_errno_msg(errp, errno, "can't connect socket");
        close(fd);
        return -1;
    }
    NetSocketState* s = net_socket_fd_init(peer, name, fd, connected, errp);
    // The descriptor has already been closed by net_socket_fd_init.
    if (!s) {
        return -1;
    }
    zova_set_info_str(s, "socket: connect to %s:%d", inet_ntoa(address.sin_addr), ntohs(address.sin_port));
    return 0;
}

int net_socket_mcast_init(NetClientState* peer, const char* name, const char* text, const char* localaddr,
                          Error** errp) {
    sockaddr_in group;
    if (parse_host_port(&group, text, errp) < 0) {
        return -1;
    }
    in_addr local{};
    if (localaddr && !inet_aton(localaddr, &local)) {
        error_set_msg(errp, "localaddr '%s' is not a valid IPv4 address", localaddr);
        return -1;
    }
    int fd = net_socket_mcast_create(&group, localaddr ? &local : nullptr, errp);
    if (fd < 0) {
        return -1;
    }
    NetSocketState* s = net_socket_fd_init_dgram(peer, name, fd, "");
    // Frames go to the group address. The sender check stays off, because members of the group
    // send from addresses of their own.
    s->dgram_dst = group;
    zova_set_info_str(s, "socket: mcast=%s:%d", inet_ntoa(group.sin_addr), ntohs(group.sin_port));
    return 0;
}

int net_socket_udp_init(NetClientState* peer, const char* name, const char* remote, const char* localaddr,
                        Error** errp) {
    sockaddr_in local;
    sockaddr_in destination;
    if (parse_host_port(&local, localaddr, errp) < 0 || parse_host_port(&destination, remote, errp) < 0) {
        return -1;
    }
    const int fd = net_socket_udp_bind(&local, errp);
    if (fd < 0) {
        return -1;
    }
    NetSocketState* s = net_socket_fd_init_dgram(peer, name, fd, "");
    s->dgram_dst = destination;
    // Unlike a group, a pair has exactly one valid sender: the address that frames are sent to.
    s->from_dgram_dst_only = true;
    zova_set_info_str(s, "socket: udp=%s:%d", inet_ntoa(destination.sin_addr), ntohs(destination.sin_port));
    return 0;
}

}  // namespace

int net_init_socket(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* options = netdev->u.get_if<NetdevSocketOptions>();
    // Counts the options present: none gives 0, listen= together with udp= gives 2, and both are
    // refused. The branches below can therefore test them one by one in any order.
    const int given = options->fd.has_value() + options->listen.has_value() + options->connect.has_value() +
                      options->mcast.has_value() + options->udp.has_value();
    if (given != 1) {
        error_set_msg(errp, "exactly one of listen=, connect=, mcast= or udp= is required");
        return -1;
    }
    if (options->localaddr && !options->mcast && !options->udp) {
        error_set_msg(errp, "localaddr= is only valid with mcast= or udp=");
        return -1;
    }
    const char* localaddr = options->localaddr ? options->localaddr->c_str() : nullptr;
    if (options->fd) {
        int fd = monitor_fd_param(monitor_cur(), options->fd->c_str(), errp);
        if (fd < 0) {
            return -1;
        }
        if (zova_try_set_nonblock(fd) < 0) {
            error_set_errno_msg(errp, errno, "%s: Can't use file descriptor %d", name, fd);
            return -1;
        }
        // A socket passed in is taken as connected, so reading starts at once.
        return net_socket_fd_init(peer, name, fd, true, errp) ? 0 : -1;
    }
    if (options->listen) {
        return net_socket_listen_init(peer, name, options->listen->c_str(), errp);
    }
    if (options->connect) {
        return net_socket_connect_init(peer, name, options->connect->c_str(), errp);
    }
    if (options->mcast) {
        return net_socket_mcast_init(peer, name, options->mcast->c_str(), localaddr, errp);
    }
    // For mcast= a local address is optional, but a UDP pair needs one to bind to, or the remote
    // end would not know where to send.
    if (!localaddr) {
        error_set_msg(errp, "localaddr= is mandatory with udp=");
        return -1;
    }
    return net_socket_udp_init(peer, name, options->udp->c_str(), localaddr, errp);
}

}  // namespace zova
