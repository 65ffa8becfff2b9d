// Descriptor sets let go of the copies that nothing holds only while the machine runs, which the process's monitor
// set-up asks of the run state. A case that checks that a set goes once its user has let its copy go holds a
// RunningFdsets, so that it finds a running machine whatever run state and monitor set-up an earlier case left.

#pragma once

#include "base/hmp/monitor_fds.h"
#include "tests/unit/support/hook_override.h"

namespace zova {

class RunningFdsets {
    HookOverride<bool (*)()> running_{monitor_fdsets_machine_running, [] { return true; }};
};

}  // namespace zova
