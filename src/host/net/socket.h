// The socket back end: a TCP connection carrying length-prefixed frames, an IPv4 multicast group, a
// unicast UDP pair, or a socket passed in.

#pragma once

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;

int net_init_socket(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

}  // namespace zova
