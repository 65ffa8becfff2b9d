// The device target's own TPM, for the TPM interface: a TPM 2.0 process as the emulator back end expects one. It
// answers the back end's control channel on one end of a socket pair (capabilities, start-up, buffer size,
// locality, the establishment flag, cancelling) and the commands on the data channel that the back end hands it,
// from a thread of the process. A command's answer is a success of the length that the command's bytes 10 to 13
// ask for (up to 64 KiB, every byte of it sent), so that the guest also reaches what answers too short for their
// header or too long for the interface's buffer do.
//
// The back end is set up while the machine is built, with the thread serving it; the thread is then stopped, and
// each input's child starts it again over the state that it inherited, both channels on fresh sockets in place of
// the inherited ones, so that what one child leaves unread stays its own.
//
// As a host's TPM device, for the passthrough back end, it is the same TPM on the master side of a pseudo-terminal
// in raw mode, whose other side the back end opens as its device: it reads each command as long as its header says
// and answers it as above, the probes of the back end's start-up (a TPM 2.0's ReadClock, and a GetCapability of the
// buffer sizes, which fails and leaves the back end's default) included. Each child gets a fresh terminal under
// both descriptors.

#pragma once

#include <string>

namespace zova::fuzz {

/// Makes a host's TPM device, a pseudo-terminal, and starts serving it as the TPM: its path, which the passthrough
/// back end opens, or empty, having said why.
std::string tpm_peer_open_device();

/// Makes the control channel and starts serving it. The back end's end, for the character device's "fd", or -1,
/// having said why.
int tpm_peer_open();

/// Once the machine is built: finds the back end's end of the data channel, which the back end made and handed
/// over (or its descriptor of the TPM device), and stops serving. False, having said why, when the back end never
/// handed it over.
bool tpm_peer_ready();

/// In an input's child, once: fresh sockets in place of the inherited ones, then serving again. Nothing when there
/// is no TPM.
void tpm_peer_restart_in_child();

}  // namespace zova::fuzz
