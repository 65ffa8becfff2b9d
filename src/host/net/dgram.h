// The datagram back end: each frame is one datagram over UDP, a Unix datagram socket, an IPv4
// multicast group or a descriptor passed in.

#pragma once

#include <netinet/in.h>

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;

/// A multicast socket for `group`, as the socket back end makes one.
int net_dgram_mcast_create(const sockaddr_in* group, const in_addr* local, Error** errp);

int net_init_dgram(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

}  // namespace zova
