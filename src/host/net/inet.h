// IPv4 addresses and multicast sockets of the socket and datagram back ends.

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace zova {

struct Error;

/// An empty host is any address; one beginning with a digit must be dotted; others are looked up.
int convert_host_port(sockaddr_in* address, const char* host, const char* port, Error** errp);
/// "host:port".
int parse_host_port(sockaddr_in* address, const char* text, Error** errp);
/// A non-blocking UDP socket bound to `address`, which others may bind too; -1 on failure.
int net_socket_udp_bind(const sockaddr_in* address, Error** errp);
/// A non-blocking UDP socket bound to `group` and joined to it on `local` (any interface when null).
int net_socket_mcast_create(const sockaddr_in* group, const in_addr* local, Error** errp);

/// Whether a datagram whose source is `from` (`length` bytes, as received) comes from the IPv4 or IPv6
/// endpoint `peer`: the same family and address, and with `with_port` the same port. A wildcard `peer`
/// address means the host itself, whose datagrams may come from any of its addresses.
bool net_dgram_from_peer(const sockaddr_storage& from, socklen_t length, const sockaddr_storage& peer, bool with_port);

}  // namespace zova
