// The "vhost-vdpa" network back end: a virtio network card's data path given to a vDPA device of the host.

#pragma once

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;
struct VhostNet;

int net_init_vhost_vdpa(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);
/// Requires a client of this kind.
VhostNet* vhost_vdpa_get_vhost_net(NetClientState* nc);

}  // namespace zova
