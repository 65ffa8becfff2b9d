// RunningMachine: the machine runs while it lives, for a case whose input or devices act only on a running one.
// The run state is the process's: the one it had comes back after, so that the cases that follow find it as they
// would alone. (A later case that stops a machine left running waits for vCPUs that no thread runs.)

#pragma once

#include "machine/runstate/runstate.h"

namespace zova {

class RunningMachine {
public:
    RunningMachine() : before_(runstate_get()) { runstate_set(RUN_STATE_RUNNING); }
    ~RunningMachine() {
        if (runstate_get() == before_) {
            return;
        }
        // A running machine goes back to its start through a restore, as loading a snapshot takes it.
        if (!runstate_can_change_to(before_) && runstate_can_change_to(RUN_STATE_RESTORE_VM)) {
            runstate_set(RUN_STATE_RESTORE_VM);
        }
        runstate_set(before_);
    }
    RunningMachine(const RunningMachine&) = delete;
    RunningMachine& operator=(const RunningMachine&) = delete;

private:
    RunState before_;
};

}  // namespace zova
