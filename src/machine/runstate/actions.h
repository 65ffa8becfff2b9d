// What the user wants done when the guest reboots, shuts down, panics or lets its watchdog expire.

#pragma once

#include <atomic>

#include "schema/run_state_fwd.h"

namespace zova {

struct CPU;
struct GuestPanicInformation;

extern RebootAction on_reboot;
/// A termination signal overrides this from its handler.
extern std::atomic<ShutdownAction> on_shutdown;
extern PanicAction on_panic;
extern WatchdogAction on_watchdog;

/// The start-up step that applies -action and its shorthands.
void runstate_actions_configure();

// For panic devices and CPU models. `info` may be null.
void guest_panicked_handle(const GuestPanicInformation* info);
void guest_crash_loaded(const GuestPanicInformation* info);
/// For CPU models whose architecture has a lockup state: that CPU has stopped, and the machine runs on, whatever the
/// panic action. Needs the big lock.
void guest_cpu_locked_up(CPU* cpu, const char* reason);

}  // namespace zova
