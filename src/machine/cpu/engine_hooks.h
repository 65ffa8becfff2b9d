// What the CPU layer asks of later layers. Each of them fills its table at start-up; the defaults do nothing.

#pragma once

#include <cstdint>

#include "schema/replay_fwd.h"

namespace zova {

struct AddressSpace;
struct CPU;

/// Filled by the execution engine when it becomes the accelerator.
struct EngineHooks {
    /// Before the CPU is listed, and then once it has its index.
    void (*realize)(CPU* cpu) = [](CPU*) {};
    void (*listed)(CPU* cpu) = [](CPU*) {};
    void (*unrealize)(CPU* cpu) = [](CPU*) {};
    void (*address_space_added)(CPU* cpu, AddressSpace* as) = [](CPU*, AddressSpace*) {};
    void (*reset)(CPU* cpu) = [](CPU*) {};
    void (*trace_state_changed)(CPU* cpu) = [](CPU*) {};
    /// The CPU's state, and guest RAM with it, was replaced from a stream.
    void (*state_loaded)(CPU* cpu) = [](CPU*) {};
    /// The vCPU's thread goes to sleep, and wakes again.
    void (*idle)(CPU* cpu) = [](CPU*) {};
    void (*resume)(CPU* cpu) = [](CPU*) {};
};

/// Filled when recording or replaying, beside the event loop's ReplayLoopHooks, which has the mutex and the clocks.
struct ReplayCpuHooks {
    ReplayMode mode = REPLAY_MODE_NONE;

    /// Whether the next event to be replayed is of that kind.
    bool (*has_exception)() = [] { return false; };
    bool (*has_interrupt)() = [] { return false; };
    /// Records or consumes the event; false when it is not yet due.
    bool (*exception)() = [] { return true; };
    bool (*interrupt)() = [] { return true; };

    /// How many instructions may run before the next event.
    int64_t (*get_instructions)() = [] { return int64_t{0}; };
    void (*account_executed_instructions)() = [] {};

    /// Passes a checkpoint of the instruction-counting clock; false when it is not yet due.
    bool (*warp_start_checkpoint)() = [] { return true; };
    bool (*warp_account_checkpoint)() = [] { return true; };
    bool (*has_event)() = [] { return false; };
    void (*async_events)() = [] {};
    /// Logs a reading of the virtual real-time clock, or returns the logged one. The clock's lock is held, so the
    /// instruction count is passed in.
    int64_t (*virtual_rt_clock_locked)(int64_t reading, int64_t icount) = [](int64_t reading, int64_t) {
        return reading;
    };

    /// Whether a reverse step or continue is replaying, and the note that it has passed a breakpoint.
    bool (*running_debug)() = [] { return false; };
    void (*breakpoint)() = [] {};

    /// Completes the log before the program aborts.
    void (*finish)() = [] {};
    /// Checks the log's place against the instruction count once every section of a load is in: 0, or a negative
    /// errno with a message.
    int (*state_loaded)() = [] { return 0; };
};

/// Filled by the debugger stub and by the monitor.
struct DebuggerHooks {
    /// The index of the CPU that the current monitor has selected.
    int (*monitor_cpu_index)() = [] { return 0; };
    /// Names the CPU that the next stop is reported for.
    void (*select_stop_cpu)(CPU* cpu) = [](CPU*) {};
};

extern constinit EngineHooks engine_hooks;
extern constinit ReplayCpuHooks replay_cpu_hooks;
extern constinit DebuggerHooks debugger_hooks;

}  // namespace zova
