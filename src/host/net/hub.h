// Hubs: ports that repeat what one peer sends to the peers of all the others. Main loop thread, big lock held.

#pragma once

#include "host/net/net.h"

namespace zova {

class Monitor;
struct Netdev;

/// Creates hub `hub_id` on first use. Without a name the port is "hub%dport%d".
NetClientState* net_hub_add_port(int hub_id, const char* name, NetClientState* peer);
/// The newest port of the hub without a peer, else a new one.
NetClientState* net_hub_port_find(int hub_id);
/// The -netdev hubport kind.
int net_init_hubport(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);
/// 0 when the client or its peer is a hub port, writing the hub's id; else -2.
int net_hub_id_for_client(NetClientState* nc, int* id);
/// Flushes the queues of the port's siblings; true when one of them emptied.
bool net_hub_flush(NetClientState* nc);
/// The hubs and their ports, for info network.
void net_hub_info(Monitor* mon);
/// The warnings printed once the machine is built.
void net_hub_check_clients();

}  // namespace zova
