// IPv4 addresses and multicast sockets of the socket and datagram back ends.

#include "host/net/inet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/util/error.h"
#include "base/util/file.h"

namespace zova {

int convert_host_port(sockaddr_in* address, const char* host, const char* port, Error** errp) {
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    if (host[0] == '\0') {
        address->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (isdigit(static_cast<unsigned char>(host[0]))) {
        if (!inet_aton(host, &address->sin_addr)) {
            error_set_msg(errp, "host address '%s' is not a valid IPv4 address", host);
            return -1;
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
            error_set_msg(errp, "can't resolve host address '%s'", host);
            return -1;
        }
        address->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    char* end = nullptr;
    long number = strtol(port, &end, 0);
    if (end == port) {
        error_set_msg(errp, "port number '%s' is invalid", port);
        return -1;
    }
    address->sin_port = htons(static_cast<uint16_t>(number));
    return 0;
}

int parse_host_port(sockaddr_in* address, const char* text, Error** errp) {
    const char* colon = strchr(text, ':');
    if (!colon) {
        error_set_msg(errp, "host address '%s' doesn't contain ':' separating host from port", text);
        return -1;
    }
    const std::string host(text, colon);
    return convert_host_port(address, host.c_str(), colon + 1, errp);
}

int net_socket_udp_bind(const sockaddr_in* address, Error** errp) {
    const int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "can't create datagram socket");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        error_set_errno_msg(errp, errno, "can't set socket option SO_REUSEADDR");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) < 0) {
        error_set_errno_msg(errp, errno, "can't bind ip=%s to socket", inet_ntoa(address->sin_addr));
        close(fd);
        return -1;
    }
    zova_socket_set_nonblock(fd);
    return fd;
}

int net_socket_mcast_create(const sockaddr_in* group, const in_addr* local, Error** errp) {
    const uint32_t host_order = ntohl(group->sin_addr.s_addr);
    if (!IN_MULTICAST(host_order)) {
        error_set_msg(errp, "specified mcastaddr %s (0x%08x) does not contain a multicast address",
                      inet_ntoa(group->sin_addr), host_order);
        return -1;
    }
    const int fd = net_socket_udp_bind(group, errp);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ip_mreq membership{};
    membership.imr_multiaddr = group->sin_addr;
    membership.imr_interface.s_addr = local ? local->s_addr : htonl(INADDR_ANY);
    const char* failure = nullptr;
    char text[64];
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
        snprintf(text, sizeof text, "can't add socket to multicast group %s", inet_ntoa(group->sin_addr));
        failure = text;
    } else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) < 0) {
        failure = "can't force multicast message to loopback";
    } else if (local && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, local, sizeof *local) < 0) {
        failure = "can't set the default network send interface";
    }
    if (failure) {
        error_set_errno_msg(errp, errno, "%s", failure);
        close(fd);
        return -1;
    }
    return fd;
}

bool net_dgram_from_peer(const sockaddr_storage& from, socklen_t length, const sockaddr_storage& peer, bool with_port) {
    if (length < sizeof(sa_family_t) || from.ss_family != peer.ss_family) {
        return false;
    }
    if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& source = reinterpret_cast<const sockaddr_in&>(from);
        const auto& expected = reinterpret_cast<const sockaddr_in&>(peer);
        return (expected.sin_addr.s_addr == htonl(INADDR_ANY) || source.sin_addr.s_addr == expected.sin_addr.s_addr) &&
               (!with_port || source.sin_port == expected.sin_port);
    }
    if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& source = reinterpret_cast<const sockaddr_in6&>(from);
        const auto& expected = reinterpret_cast<const sockaddr_in6&>(peer);
        return (IN6_IS_ADDR_UNSPECIFIED(&expected.sin6_addr) ||
                memcmp(&source.sin6_addr, &expected.sin6_addr, sizeof source.sin6_addr) == 0) &&
               (!with_port || source.sin6_port == expected.sin6_port);
    }
    return false;
}

}  // namespace zova
