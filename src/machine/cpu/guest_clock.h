// The guest's tick counter and nanosecond clock, which stand still while the machine is stopped.

#pragma once

#include <cstdint>

namespace zova {

/// Called once at start-up.
void guest_clock_init();

/// For starting and stopping the machine, with the global lock held.
void guest_ticks_start();
void guest_ticks_stop();

// Any thread may read these.

/// Host processor ticks while the machine has run. Never goes backwards.
int64_t guest_ticks_get();
/// Host nanoseconds while the machine has run.
int64_t cpu_clock_get_ns();

/// The same two, unless the accelerator keeps time in its own way.
int64_t cpus_elapsed_ticks();
int64_t cpus_virtual_clock_ns();

}  // namespace zova
