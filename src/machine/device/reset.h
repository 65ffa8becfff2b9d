// The functions that run, in the order of their registration, at every system reset. One of them resets the
// tree of devices below the main system bus; whatever is outside that tree registers its own.

#pragma once

#include "base/util/callback.h"

namespace zova {

enum class ShutdownCause;

using ResetHandler = Callback<void()>;

/// `zova_register_reset({board_reset, s})`.
void zova_register_reset(ResetHandler handler);
/// For a handler that must not run when the reset is part of loading a snapshot.
void zova_register_reset_skip_snapshot_load(ResetHandler handler);
/// Removes the first handler registered equal to `handler`. A handler may unregister itself while it runs.
void zova_unregister_reset(ResetHandler handler);

void zova_devices_reset(ShutdownCause cause);
/// Whether a system reset is running its handlers: every device then returns to its reset state, and none drives the
/// lines it held before, so a receiver drops what they held rather than keeping it.
bool zova_devices_resetting();

}  // namespace zova
