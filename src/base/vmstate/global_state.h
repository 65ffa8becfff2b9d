// The run state that travels with a migration, so that the destination resumes the guest only if the source had
// it running. The migration core registers it once, and sets `global_state_hooks` at start-up.

#pragma once

#include "schema/run_state_fwd.h"

namespace zova {

struct GlobalStateHooks {
    /// The migration setting "store-global-state": send the state even when it is running or paused.
    bool (*store_global_state)() = [] { return true; };
    RunState (*current_runstate)() = [] { return RunState{}; };
};

extern GlobalStateHooks global_state_hooks;

/// Takes the current run state for the next save. Returns 0, or -EINVAL for a name that does not fit.
int global_state_store();
void global_state_store_running();
/// Whether the last stream loaded held the state.
bool global_state_received();
RunState global_state_get_runstate();
/// Forgets what an earlier stream stored or brought, and registers the "globalstate" section.
void global_state_setup();

}  // namespace zova
