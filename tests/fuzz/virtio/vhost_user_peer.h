// The virtio target's own vhost-user back end, for the devices whose queues a back end serves: it answers the
// front end over one end of a socket pair with the project's back-end library, and completes every request of every
// queue with the device-writable bytes filled (an entropy source's answer, or a status of 0 in the last byte). It
// serves from two threads of the process, one for the connection's messages and one for the queues' kicks, which
// lets the messages in between two requests: a reset's messages come in the middle of a kick's work, as to a back
// end whose queues have a thread of their own. As a GPU it also speaks the display protocol over the socket that
// the front end hands it at the start, telling the front end of the scan-outs, updates and cursors that the guest's
// commands ask for, with the sizes and scanouts that the guest wrote; a command of a type that no GPU has goes to
// the front end as a display message as it stands.
//
// The front end's handshake runs while the machine is built, with the threads serving it; they are then
// stopped, and each input's child starts them again over the state that it inherited. A child first gives both ends
// fresh sockets in place of the inherited ones, so that what one child leaves unread in the connection, or breaks
// off, stays its own.

#pragma once

namespace zova::fuzz {

/// What the back end serves: an entropy source, a disk (which offers a disk's features and configuration), a GPIO
/// controller of eight lines, an input device whose configuration reads as zeros, a file system, a SCSI target
/// (which keeps its requests in an in-flight area and can reset the device), a socket device of context 3 with
/// sequential-packet sockets, a GPU with EDID and one scanout, or an I2C adapter that takes requests without data.
enum class VhostUserPeerDevice { Entropy, Block, Gpio, Input, FileSystem, Scsi, Socket, Gpu, I2c };

/// Makes the socket pair and starts serving its back-end end. The front end's end, for the character device's
/// "fd", or -1, having said why.
int vhost_user_peer_open(VhostUserPeerDevice device);

/// Stops serving and waits for the threads; nothing if they do not run.
void vhost_user_peer_stop();

/// Waits until the threads have served what the front end sent and kicked so far, so that what an instruction
/// set off in the back end is done before the next.
void vhost_user_peer_settle();

/// In an input's child, once: fresh sockets in place of the inherited ones, then serving again.
void vhost_user_peer_restart_in_child();

}  // namespace zova::fuzz
