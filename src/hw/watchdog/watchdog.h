// What every guest watchdog does when it runs out: the one action that the user chose with -action
// watchdog=, -watchdog-action or the monitor. Big lock.

#pragma once

#include "schema/run_state_fwd.h"

namespace zova {

/// Emits WATCHDOG and carries out the chosen action. Called by a device whose last stage has expired.
void watchdog_perform_action();
WatchdogAction watchdog_get_action();

}  // namespace zova
