// Signals whose handlers run from the main loop instead of interrupting some thread.

#pragma once

namespace zova {

struct Error;

/// Blocks SIGUSR1, SIGIO, SIGALRM and SIGBUS in this thread and so in all that it starts, and has the last
/// three read from a descriptor. Returns 0 or a negative errno.
int zova_signal_init(Error** errp);

}  // namespace zova
