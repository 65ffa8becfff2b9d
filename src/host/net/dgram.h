// The datagram back end: each frame is one datagram over UDP, a Unix datagram socket, an IPv4
// multicast group or a descriptor passed in.

#pragma once

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;

int net_init_dgram(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

}  // namespace zova
