// Stopping and starting the whole machine. The caller holds the global lock.

#pragma once

#include "machine/runstate/runstate.h"

namespace zova {

// Stopping also drains and flushes the block devices, and returns the result of that: 0 or a negative errno.

/// Leaves the run state alone unless it is "running". On a vCPU thread this only posts a request to the main loop.
int vm_stop_to_state(RunState state);
/// Enters `state` even if the machine is already stopped.
int vm_stop_force_to_state(RunState state);
/// Sends no STOP event.
int vm_stop_for_shutdown();

/// Does everything but resume the vCPUs. Returns false when the machine is running already.
bool vm_start_prepare(bool step_pending);
void vm_start_running();

/// Filled by the block layer: drains and flushes every device.
extern int (*vm_stop_flush_hook)();

}  // namespace zova
