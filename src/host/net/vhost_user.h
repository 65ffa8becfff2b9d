// The "vhost-user" network back end: a virtio network card's queues are served by another process over a Unix
// socket; this back end only follows the connection and keeps the acknowledged features across reconnects.

#pragma once

#include <cstdint>

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;
struct VhostNet;

int net_init_vhost_user(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);
/// Both require a client of this kind.
VhostNet* vhost_user_get_vhost_net(NetClientState* nc);
uint64_t vhost_user_get_acked_features(NetClientState* nc);

}  // namespace zova
