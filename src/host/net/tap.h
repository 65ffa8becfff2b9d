// The tap and bridge back ends: a guest card joined to a Linux TUN/TAP interface, opened here, passed in
// as descriptors, or obtained from the bridge helper program.

#pragma once

#include <cstddef>
#include <optional>

namespace zova {

struct Error;
struct NetClientState;
struct Netdev;
struct NetdevTapOptions;

int net_init_tap(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);
int net_init_bridge(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp);

// For card models and the in-kernel data path. Each checks that the client is of kind tap.

int tap_get_fd(NetClientState* nc);
/// The in-kernel data path (a VhostNet), or null.
void* tap_get_vhost_net(NetClientState* nc);
/// Attaches a queue of a multiqueue interface; 0 or the device's error.
int tap_enable(NetClientState* nc);
/// Detaches it, dropping what it queued at its peer; 0 or the device's error.
int tap_disable(NetClientState* nc);

// The device: Linux TUN/TAP ioctls.

/// Opens "/dev/net/tun" as a tap interface named `ifname` ("tap%d" when empty), which receives the name used.
/// `vnet_hdr` says on entry whether the virtio-net header is wanted and on return whether it is on.
int tap_open(char* ifname, size_t ifname_size, int* vnet_hdr, bool vnet_hdr_required, bool mq_required, Error** errp);
/// The send buffer limit: "sndbuf" when given and nonzero, else none.
bool tap_set_sndbuf(int fd, const NetdevTapOptions* tap, Error** errp);
/// Nonzero when the device carries the virtio-net header, 0 when not, -1 when it cannot be asked.
int tap_probe_vnet_hdr(int fd, Error** errp);
bool tap_probe_has_ufo(int fd);
bool tap_probe_vnet_hdr_len(int fd, int length);
void tap_fd_set_vnet_hdr_len(int fd, int length);
/// 0, or -EINVAL from a kernel without it.
int tap_fd_set_vnet_le(int fd, bool on);
int tap_fd_set_vnet_be(int fd, bool on);
void tap_fd_set_offload(int fd, int csum, int tso4, int tso6, int ecn, int ufo);
/// 0 or -errno.
int tap_fd_enable(int fd);
int tap_fd_disable(int fd);
/// Copies the interface's name into `ifname`; 0 or -1.
int tap_fd_get_ifname(int fd, char* ifname, Error** errp);
/// 0 or -1.
int tap_fd_set_steering_ebpf(int fd, int program_fd);

}  // namespace zova
