// The L2TPv3 back end: each frame goes in one datagram behind a static session header; received
// datagrams are read in batches into a ring of buffers.

#include "host/net/l2tpv3.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "host/net/inet.h"
#include "host/net/net.h"
#include "schema/net.h"

namespace zova {

namespace {

constexpr int MAX_L2TPV3_MSGCNT = 64;
constexpr int MAX_L2TPV3_IOVCNT = MAX_L2TPV3_MSGCNT * 2;
constexpr size_t BUFFER_SIZE = 2048;
constexpr size_t IPV4_HEADER = 20;
constexpr uint32_t L2TPV3_DATA_PACKET = 0x00030000;
constexpr uint32_t MAX_OFFSET = 256;
constexpr int IPPROTO_L2TP = 115;

struct RingEntry {
    std::vector<uint8_t> header;
    sockaddr_storage source{};
    std::unique_ptr<uint8_t[]> frame = std::make_unique<uint8_t[]>(BUFFER_SIZE);
    std::array<iovec, 2> iov{};
};

struct NetL2tpv3State : NetClientState {
    int fd = -1;
    std::vector<uint8_t> header_buf;
    std::vector<RingEntry> ring;
    std::vector<mmsghdr> msgvec;
    sockaddr_storage dgram_dst{};
    socklen_t dst_size = 0;
    uint64_t rx_cookie = 0;
    uint64_t tx_cookie = 0;
    uint32_t rx_session = 0;
    uint32_t tx_session = 0;
    uint32_t header_size = 0;
    uint32_t counter = 0;
    bool header_mismatch = false;
    int queue_head = 0;
    int queue_tail = 0;
    int queue_depth = 0;
    uint32_t offset = 0;
    uint32_t cookie_offset = 0;
    uint32_t counter_offset = 0;
    uint32_t session_offset = 0;
    bool read_poll = false;
    bool write_poll = false;
    bool ipv6 = false;
    bool udp = false;
    bool has_counter = false;
    bool pin_counter = false;
    bool cookie = false;
    bool cookie_is_64 = false;
};

void l2tpv3_update_fd_handler(NetL2tpv3State* s);

void l2tpv3_read_poll(NetL2tpv3State* s, bool enable) {
    if (s->read_poll != enable) {
        s->read_poll = enable;
        l2tpv3_update_fd_handler(s);
    }
}

void l2tpv3_write_poll(NetL2tpv3State* s, bool enable) {
    if (s->write_poll != enable) {
        s->write_poll = enable;
        l2tpv3_update_fd_handler(s);
    }
}

void l2tpv3_writable(NetL2tpv3State* s) {
    l2tpv3_write_poll(s, false);
    zova_flush_queued_packets(s);
}

void net_l2tpv3_process_queue(NetL2tpv3State* s);

void l2tpv3_send_completed(NetClientState* nc, ssize_t) {
    auto* s = static_cast<NetL2tpv3State*>(nc);
    l2tpv3_read_poll(s, true);
    // What the ring still holds was read already, and the socket may never become readable again for it.
    if (s->queue_depth > 0) {
        net_l2tpv3_process_queue(s);
    }
}

void l2tpv3_poll(NetL2tpv3State* s, bool enable) {
    l2tpv3_read_poll(s, enable);
    l2tpv3_write_poll(s, enable);
}

void l2tpv3_form_header(NetL2tpv3State* s) {
    uint8_t* header = s->header_buf.data();
    if (s->udp) {
        store_be<uint32_t>(header, L2TPV3_DATA_PACKET);
    }
    store_be<uint32_t>(header + s->session_offset, s->tx_session);
    if (s->cookie) {
        if (s->cookie_is_64) {
            store_be<uint64_t>(header + s->cookie_offset, s->tx_cookie);
        } else {
            store_be<uint32_t>(header + s->cookie_offset, static_cast<uint32_t>(s->tx_cookie));
        }
    }
    if (s->has_counter) {
        store_be<uint32_t>(header + s->counter_offset, s->pin_counter ? 0 : ++s->counter);
    }
}

ssize_t l2tpv3_send_message(NetL2tpv3State* s, std::span<iovec> vec, size_t frame_length) {
    msghdr message{};
    message.msg_name = &s->dgram_dst;
    message.msg_namelen = s->dst_size;
    message.msg_iov = vec.data();
    message.msg_iovlen = vec.size();
    ssize_t sent;
    do {
        sent = sendmsg(s->fd, &message, 0);
    } while (sent == -1 && errno == EINTR);
    if (sent > 0) {
        return sent - static_cast<ssize_t>(s->offset);
    }
    if (sent == 0) {
        return static_cast<ssize_t>(frame_length);
    }
    if (errno == EAGAIN || errno == ENOBUFS) {
        l2tpv3_write_poll(s, true);
        return 0;
    }
    return -errno;
}

ssize_t net_l2tpv3_receive_dgram_iov(NetL2tpv3State* s, std::span<const iovec> iov) {
    if (iov.size() > MAX_L2TPV3_IOVCNT - 1) {
        error_report_msg("iovec too long %d > %d, change l2tpv3.h", static_cast<int>(iov.size()), MAX_L2TPV3_IOVCNT);
        return -1;
    }
    l2tpv3_form_header(s);
    std::array<iovec, MAX_L2TPV3_IOVCNT> vec;
    vec[0] = {s->header_buf.data(), s->offset};
    size_t length = 0;
    for (size_t i = 0; i < iov.size(); i++) {
        vec[i + 1] = iov[i];
        length += iov[i].iov_len;
    }
    return l2tpv3_send_message(s, {vec.data(), iov.size() + 1}, length);
}

ssize_t net_l2tpv3_receive_dgram(NetL2tpv3State* s, const uint8_t* data, size_t size) {
    l2tpv3_form_header(s);
    std::array<iovec, 2> vec{iovec{s->header_buf.data(), s->offset}, iovec{const_cast<uint8_t*>(data), size}};
    return l2tpv3_send_message(s, vec, size);
}

int l2tpv3_verify_header(NetL2tpv3State* s, const uint8_t* buf) {
    // A raw IPv4 socket hands over the IP header too.
    if (!s->udp && !s->ipv6) {
        buf += IPV4_HEADER;
    }
    if (s->cookie) {
        uint64_t cookie =
            s->cookie_is_64 ? load_be<uint64_t>(buf + s->cookie_offset) : load_be<uint32_t>(buf + s->cookie_offset);
        if (cookie != s->rx_cookie) {
            if (!s->header_mismatch) {
                error_report_msg("unknown cookie id");
            }
            return -1;
        }
    }
    if (load_be<uint32_t>(buf + s->session_offset) != s->rx_session) {
        if (!s->header_mismatch) {
            error_report_msg("session mismatch");
        }
        return -1;
    }
    return 0;
}

// Sends what the ring holds until a frame has to wait. A peer that cannot take a frame queues it and calls
// back once it has gone, which resumes the ring: only a frame that was tried can bring that callback.
void net_l2tpv3_process_queue(NetL2tpv3State* s) {
    ssize_t sent = 0;
    bool bad_read;
    do {
        bad_read = true;
        mmsghdr& msg = s->msgvec[s->queue_tail];
        RingEntry& entry = s->ring[s->queue_tail];
        const unsigned length = msg.msg_len;
        // A datagram cut short by the buffer would reach the guest as a corrupt frame.
        const bool truncated = msg.msg_hdr.msg_flags & MSG_TRUNC;
        // The tunnel has one remote end: a datagram from any other address (or, over UDP, any other port) is
        // dropped without a word, so that a stranger cannot use up the one report either.
        const bool from_peer =
            length > 0 && net_dgram_from_peer(entry.source, msg.msg_hdr.msg_namelen, s->dgram_dst, s->udp);
        if (from_peer && length > s->header_size && !truncated) {
            if (l2tpv3_verify_header(s, entry.header.data()) == 0) {
                bad_read = false;
                sent = zova_send_packet_async(s, entry.frame.get(), length - s->header_size, l2tpv3_send_completed);
                if (sent == 0) {
                    l2tpv3_read_poll(s, false);
                }
            }
        }
        if (bad_read && from_peer && !s->header_mismatch) {
            error_report_msg("l2tpv3 header verification failed");
            s->header_mismatch = true;
        }
        s->queue_tail = (s->queue_tail + 1) % MAX_L2TPV3_MSGCNT;
        s->queue_depth--;
    } while (s->queue_depth > 0 && (bad_read || sent > 0));
}

void net_l2tpv3_send(NetL2tpv3State* s) {
    int target_count;
    if (s->queue_depth > 0) {
        target_count = std::min(MAX_L2TPV3_MSGCNT - s->queue_depth, MAX_L2TPV3_MSGCNT - s->queue_head);
    } else {
        s->queue_head = 0;
        s->queue_tail = 0;
        target_count = MAX_L2TPV3_MSGCNT;
    }
    int count = 0;
    if (target_count > 0) {
        for (int i = 0; i < target_count; i++) {
            mmsghdr& msg = s->msgvec[s->queue_head + i];
            msg.msg_len = 0;
            msg.msg_hdr.msg_flags = 0;
            msg.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        do {
            count =
                recvmmsg(s->fd, &s->msgvec[s->queue_head], static_cast<unsigned>(target_count), MSG_DONTWAIT, nullptr);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            count = 0;
        }
    }
    s->queue_head = (s->queue_head + count) % MAX_L2TPV3_MSGCNT;
    s->queue_depth += count;
    if (s->queue_depth > 0) {
        net_l2tpv3_process_queue(s);
    }
}

void l2tpv3_update_fd_handler(NetL2tpv3State* s) {
    if (s->fd < 0) {
        return;
    }
    main_loop_set_fd_handler(s->fd, s->read_poll ? Callback<void()>(net_l2tpv3_send, s) : nullptr,
                             s->write_poll ? Callback<void()>(l2tpv3_writable, s) : nullptr);
}

void net_l2tpv3_cleanup(NetL2tpv3State* s) {
    zova_purge_queued_packets(s);
    s->read_poll = false;
    s->write_poll = false;
    if (s->fd >= 0) {
        main_loop_set_fd_handler(s->fd, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
    s->ring.clear();
    s->msgvec.clear();
    s->header_buf.clear();
}

constexpr NetClientInfo net_l2tpv3_info{
    .type = NET_CLIENT_DRIVER_L2TPV3,
    .size = sizeof(NetL2tpv3State),
    .receive = hook<net_l2tpv3_receive_dgram>,
    .receive_iov = hook<net_l2tpv3_receive_dgram_iov>,
    .cleanup = hook<net_l2tpv3_cleanup>,
    .poll = hook<l2tpv3_poll>,
};

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

int l2tpv3_setup(NetL2tpv3State* s, const NetdevL2TPv3Options* l2tpv3, Error** errp) {
    s->ipv6 = l2tpv3->ipv6.value_or(false);
    if (l2tpv3->offset && *l2tpv3->offset > MAX_OFFSET) {
        error_set_msg(errp, "offset must be less than 256 bytes");
        return -1;
    }
    if (l2tpv3->rxcookie.has_value() != l2tpv3->txcookie.has_value()) {
        error_set_msg(errp, "require both 'rxcookie' and 'txcookie' or neither");
        return -1;
    }
    s->cookie = l2tpv3->rxcookie.has_value();
    s->cookie_is_64 = l2tpv3->cookie64.value_or(false);
    s->udp = l2tpv3->udp.value_or(false);
    if (s->udp && (!l2tpv3->srcport || !l2tpv3->dstport)) {
        error_set_msg(errp, "need both src and dst port for udp");
        return -1;
    }
    s->offset = 4;
    s->session_offset = 0;
    s->cookie_offset = 4;
    s->counter_offset = 4;
    s->tx_session = l2tpv3->txsession;
    s->rx_session = l2tpv3->rxsession.value_or(l2tpv3->txsession);
    if (s->cookie) {
        s->rx_cookie = *l2tpv3->rxcookie;
        s->tx_cookie = *l2tpv3->txcookie;
        const uint32_t size = s->cookie_is_64 ? 8 : 4;
        s->offset += size;
        s->counter_offset += size;
    }
    addrinfo hints{};
    hints.ai_family = s->ipv6 ? AF_INET6 : AF_INET;
    if (s->udp) {
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = 0;
        s->offset += 4;
        s->counter_offset += 4;
        s->session_offset += 4;
        s->cookie_offset += 4;
    } else {
        hints.ai_socktype = SOCK_RAW;
        hints.ai_protocol = IPPROTO_L2TP;
    }
    const char* srcport = l2tpv3->srcport ? l2tpv3->srcport->c_str() : nullptr;
    const char* dstport = l2tpv3->dstport ? l2tpv3->dstport->c_str() : nullptr;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(l2tpv3->src.c_str(), srcport, &hints, &found);
    AddrInfoPtr local(found);
    if (gai || !local) {
        error_set_msg(errp, "could not resolve src, errno = %s", gai_strerror(gai));
        return -1;
    }
    s->fd = zova_socket_cloexec(local->ai_family, local->ai_socktype, local->ai_protocol);
    if (s->fd < 0) {
        error_set_msg(errp, "socket creation failed, errno = %d", errno);
        return -1;
    }
    if (bind(s->fd, local->ai_addr, local->ai_addrlen)) {
        error_set_msg(errp, "could not bind socket err=%i", errno);
        return -1;
    }
    found = nullptr;
    gai = getaddrinfo(l2tpv3->dst.c_str(), dstport, &hints, &found);
    AddrInfoPtr remote(found);
    if (gai || !remote) {
        error_set_msg(errp, "could not resolve dst, error = %s", gai_strerror(gai));
        return -1;
    }
    memcpy(&s->dgram_dst, remote->ai_addr, std::min<size_t>(remote->ai_addrlen, sizeof s->dgram_dst));
    s->dst_size = remote->ai_addrlen;
    if (l2tpv3->counter.value_or(false) || l2tpv3->pincounter.value_or(false)) {
        s->has_counter = true;
        s->offset += 4;
    }
    s->pin_counter = l2tpv3->pincounter.value_or(false);
    s->offset += l2tpv3->offset.value_or(0);
    s->header_size = s->offset + ((!s->ipv6 && !s->udp) ? IPV4_HEADER : 0);

    s->ring.resize(MAX_L2TPV3_MSGCNT);
    s->msgvec.assign(MAX_L2TPV3_MSGCNT, mmsghdr{});
    for (int i = 0; i < MAX_L2TPV3_MSGCNT; i++) {
        RingEntry& entry = s->ring[i];
        entry.header.assign(s->header_size, 0);
        entry.iov = {iovec{entry.header.data(), s->header_size}, iovec{entry.frame.get(), BUFFER_SIZE}};
        s->msgvec[i].msg_hdr.msg_name = &entry.source;
        s->msgvec[i].msg_hdr.msg_namelen = sizeof entry.source;
        s->msgvec[i].msg_hdr.msg_iov = entry.iov.data();
        s->msgvec[i].msg_hdr.msg_iovlen = entry.iov.size();
    }
    s->header_buf.assign(s->offset, 0);
    zova_socket_set_nonblock(s->fd);
    s->counter = 0;
    return 0;
}

}  // namespace

int net_init_l2tpv3(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* l2tpv3 = netdev->u.get_if<NetdevL2TPv3Options>();
    auto* s = zova_new_net_client<NetL2tpv3State>(&net_l2tpv3_info, peer, "l2tpv3", name);
    if (l2tpv3_setup(s, l2tpv3, errp) < 0) {
        zova_del_net_client(s);
        return -1;
    }
    l2tpv3_read_poll(s, true);
    zova_set_info_str(s, "l2tpv3: connected");
    return 0;
}

}  // namespace zova
