// The virtio target's own vhost character device, for the devices whose data path the host's kernel or a vDPA
// device serves: it stands in for the host calls of the kernel vhost and vhost-vdpa back ends, answers their
// ioctls and IOTLB messages as such a device would, and serves the rings that it is given from a thread of the
// process. It takes what is available in a ring, reads the chain through the memory table (kernel) or the IOTLB
// (vDPA), writes a device's answer into the device-writable buffers (a frame on a receive queue, a status on a
// request or control queue), puts the chain in the used ring and signals the ring's call descriptor as the
// driver's event index or flags say. A chain that it cannot read is used with nothing written, and on a kernel
// device its error descriptor is signalled.
//
// The device's descriptor is an eventfd that no one signals, or for a vDPA device that serves the guest's rings
// itself a file of its notification pages, which the front end maps; the machine is built with it, the thread is
// not running then, and each input's child starts the thread over the state that it inherited.

#pragma once

#include <vector>

namespace zova::fuzz {

/// What the device is: the kernel's vhost-net behind a tap, its SCSI target (one target, of any name), its
/// socket device, or a vDPA network device of two queue pairs and a control queue.
enum class VhostKernelPeerDevice { Net, Scsi, Socket, Vdpa };

/// Makes the device's descriptor and stands in for the host calls on it: the descriptor, or -1, having said why.
/// The SCSI and socket devices' character devices open to it too. With `shadow_rings` the front end relays the
/// guest's rings through rings of its own, which the guest cannot write: a chain there that the device cannot
/// read, or an available index past the ring's size, is the front end's fault and ends the run.
int vhost_kernel_peer_open(VhostKernelPeerDevice device, bool shadow_rings);

/// A tap of its own network namespace, for vhost-net or for a card of several queue pairs on a tap of as many
/// queues: a descriptor for each of its `queues` queues, or none, having said why.
std::vector<int> vhost_kernel_peer_open_tap(unsigned queues);

/// Which queues of a multiqueue tap are attached is the kernel's, shared by the parent and every child: notes it as
/// the machine was built, once it is.
void vhost_kernel_peer_note_tap_queues();

/// In an input's child, first: attaches and detaches the tap's queues as they were noted, whatever an earlier
/// input's child left them as.
void vhost_kernel_peer_restore_tap_queues();

/// Serves every ring once, in the calling thread, so that what an instruction set off is done before the next.
void vhost_kernel_peer_settle();

/// In an input's child, once: serves the kicks from a thread.
void vhost_kernel_peer_restart_in_child();

/// Stops the thread and waits for it; nothing if it does not run.
void vhost_kernel_peer_stop();

}  // namespace zova::fuzz
