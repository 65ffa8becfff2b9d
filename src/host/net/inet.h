// IPv4 addresses and multicast sockets of the socket and datagram back ends.

#pragma once

#include <netinet/in.h>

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

}  // namespace zova
