// The L2TPv3 back end: Ethernet frames in static L2TPv3 data sessions, over IP or UDP, to one remote end.

#pragma once

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;

int net_init_l2tpv3(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

}  // namespace zova
